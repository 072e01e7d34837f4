// State files that the loader accepts must run: each accepted state is
// loaded into a machine with our test BIOS and cartridge (state_cart.s),
// as the session loads one, and runs 60 frames through the session's own
// step in force-interpret mode. The runtime's own fatal stop (its line
// printed, where the session flushes its save) is an outcome, not a crash:
// its hook leaves the run by an exception. A state whose guest runs past the
// frames it was given (inside an interrupt handler or a bridged call that
// does not return) is left the same way at the next frame start, so no
// input runs much longer than its frames. The first byte picks what the rest
// is: bits 0-1 the mode,
//   mode 0: a container as it is;
//   mode 1: edits of a container saved from the running cartridge (4 bytes
//           each: a 24-bit offset and a value to store; a byte left over
//           cuts the container to that many 256ths);
//   mode 2 and 3: the same with bit flips (the value is XORed in).
// Before every load the runtime starts a clean session, so an input runs
// the same however often and in whatever order it is given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_container_edits.h"
#include "hardware/bios/bios_image.h"
#include "hardware/machine.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/flow/bios_hle.h"
#include "runtime/flow/swi.h"
#include "runtime/flow/yield.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"
#include "runtime/time/scheduler.h"
#include "session/loop/main_loop.h"
#include "session/record/session.h"
#include "session/start/machine_setup.h"
#include "support/runtime_machine.h"
#include "tools/snapshot/snapshot.h"

namespace {

constexpr uint64_t kFramesRun = 60;
constexpr uint64_t kBootFrames = 8;
constexpr uint64_t kForceInterpBatch = 256;  // as the session's loop
// Frame starts after a load past which the run is left.
constexpr uint64_t kFrameStartsAllowed = kFramesRun + 2;

// How a run ended early: the runtime's fatal stop, or the frames spent.
struct RunLeft {};

struct Harness {
    gba::GbaMachine machine;
    gba::GbaBiosImage bios;
    std::vector<uint8_t> rom = ostrel_fuzz::read_fixture("fuzz_state_run", OSTREL_FUZZ_CART);
    ostrel::SessionCounters counters;
    uint64_t steps = 0, cycles = 0, frames = 0;
    ostrel::SnapshotContext ctx;
    std::vector<uint8_t> base;
    uint64_t frame_starts = 0;

    Harness()
    {
        const std::vector<uint8_t> image = ostrel_fuzz::read_fixture("fuzz_state_run", OSTREL_FUZZ_BIOS);
        if (image.size() != bios.data.size()) std::abort();
        std::copy(image.begin(), image.end(), bios.data.begin());
        bios.loaded = true;
        machine.bus.bios = &bios;
        rom.resize(0x10000, 0);
        machine.bus.attach_rom(rom.data(), rom.size());
        machine.bus.save_memory.init_sram(32768);
        runtime_set_bios_mode(RUNTIME_BIOS_HLE);
        g_force_interp = 1;
        ctx.bus = &machine.bus;
        ctx.ppu = &machine.ppu;
        ctx.rom_sha1 = "";
        ctx.steps = &steps;
        ctx.cycles = &cycles;
        ctx.frames = &frames;

        // Booted straight into the cartridge, which then settles into its loop.
        clean_session();
        ostrel::machine_reset_cpu();
        runtime_direct_boot(0x08000000);
        run_frames(kBootFrames);
        if (!ostrel::snapshot_serialize(&base, ctx, nullptr)) std::abort();
    }

    // What a session start leaves of the runtime: no interrupt or call
    // nesting, nothing pending, empty caches and rings.
    void clean_session()
    {
        ostrel::test::make_machine_current(machine);
        ostrel::test::begin_clean_session(machine.bus);
        // A run left from inside the device catch-up did not finish it.
        g_runtime_in_sync = 0;
        runtime_set_fatal_hook([](void*) { throw RunLeft{}; }, nullptr);
        frame_starts = 0;
        runtime_set_frame_start_hook([this] {
            if (++frame_starts > kFrameStartsAllowed) throw RunLeft{};
        });
    }

    // The session's bookkeeping after a load.
    void after_load()
    {
        counters.step_frame = machine.ppu.frame_counter;
        runtime_settle_ticks();
        g_runtime_cycles = 0;
        runtime_insn_fp_reset();
        g_runtime_load_generation += 1;
    }

    // As the headless session's loop: a halted CPU through the session's
    // step, else force-interpreted steps in batches.
    void run_frames(uint64_t n)
    {
        const uint64_t start = machine.ppu.frame_counter;
        while (machine.ppu.frame_counter - start < n) {
            if (machine.bus.io.halted) {
                ostrel::run_one_step(machine, counters);
            } else {
                runtime_force_interpret_steps(kForceInterpBatch);
            }
        }
    }
};

Harness& harness()
{
    static Harness* h = new Harness;
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    Harness& h = harness();
    const unsigned mode = data[0] & 3;
    const std::vector<uint8_t> input = mode == 0 ? std::vector<uint8_t>(data + 1, data + size)
                                                 : ostrel_fuzz::edited(h.base, data + 1, size - 1, mode >= 2);
    h.clean_session();
    if (!ostrel::snapshot_deserialize(input.data(), input.size(), h.ctx, nullptr)) return 0;
    h.after_load();
    try {
        h.run_frames(kFramesRun);
    } catch (const RunLeft&) {
    }
    return 0;
}
