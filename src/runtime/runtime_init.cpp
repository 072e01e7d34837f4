// The runtime's start-up. Everything the runtime prepares before main lives
// in this one unit, because C++ runs the dynamic initialisers of a unit in
// declaration order (and destroys in the reverse order at exit), while the
// order between units is unspecified:
//   1. the periodic, frame-start and vblank hook slots, empty;
//   2. OSTREL_PHASE_PROF, and its exit report;
//   3. the wait-state table at its power-on defaults;
//   4. the sampling profiler's thread state and sample map;
//   5. the idle-elision records, 6. OSTREL_IDLE_ELISION and the "[idle]" report;
//   7. the present-hook slot, empty.
// Exit reports registered here therefore print "[idle]" before "[phase]".
// The two slots through which dispatch reaches the miss path above it, and
// the one through which idle elision asks the yield test, are
// constant-initialised here too, so they are filled before any code runs.
// Separate initialisers set g_runtime_trace_on (trace.cpp) and install the
// guest name table (the generated code). None starts a thread or reads a
// file.
#include <cstring>
#include <functional>

#include "runtime/core/profilers.h"
#include "runtime/flow/globals.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/miss_path.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/idle_elision.h"

extern "C" {
// Constant-initialised to zeros; the start-up below applies the defaults.
GbaWaitStates g_runtime_waits = {};
}

constinit RuntimeDispatchMissSlot g_runtime_dispatch_miss_slot = ostrel::dispatch_not_found;
constinit RuntimeBridgeSlot g_runtime_bridge_slot = ostrel::self_heal_bridge;
constinit RuntimeYieldQuietSlot g_runtime_yield_quiet_slot = runtime_yield_pass_quietly;

std::function<void()> g_runtime_periodic_hook;
std::function<void()> g_runtime_frame_start_hook;
std::function<void()> g_runtime_vblank_hook;

namespace {

struct RuntimeStartUp {
    RuntimeStartUp()
    {
        ostrel::phase_profiler_init();
        std::memset(&g_runtime_waits, 0, sizeof(g_runtime_waits));
        GbaWaitStates::reset(g_runtime_waits);
        ostrel::sampler_init();
        runtime_idle_elision_startup();
    }
};

const RuntimeStartUp g_runtime_start_up;

}  // namespace

std::function<bool()> g_runtime_present_hook;
