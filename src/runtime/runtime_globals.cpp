// Process-wide runtime state that translated code, overlays and tools name.
#include <cstring>

#include "runtime/cpu_state.h"
#include "runtime/runtime_arm.h"

extern "C" {

GuestCpuState g_cpu = {};
GbaWaitStates g_runtime_waits = {};

uint32_t g_runtime_resume_pc = 0;
void (*g_runtime_fn_entry_hook)(uint32_t entry) = nullptr;
int g_runtime_insn_trace = 0;
int g_runtime_trace_on = 0;
uint64_t g_runtime_cycles = 0;
uint32_t g_runtime_break_pc = 0;
int32_t g_runtime_shadow_run = 0;
uint64_t g_runtime_shadow_cycles = 0;

uint32_t g_runtime_irq_depth = 0;
uint32_t g_runtime_irq_return_depth = 0;

}  // extern "C"

namespace {

// The wait-state table starts at the power-on defaults (WAITCNT 0 and the
// reset memory control value) before main runs.
struct WaitStatesInit {
    WaitStatesInit()
    {
        std::memset(&g_runtime_waits, 0, sizeof(g_runtime_waits));
        GbaWaitStates::reset(g_runtime_waits);
    }
};

const WaitStatesInit g_wait_states_init;

}  // namespace
