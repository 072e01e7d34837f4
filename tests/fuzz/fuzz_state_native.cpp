// State files that the loader accepts must run natively too: each accepted
// state is loaded into a session of the demo game, translated into this
// program, on our test BIOS, and runs as a headless `--frames 60` session
// runs it: the session's main loop with its step, its frame-limit hook
// (which asks the runtime for a frame stop) and its present hook. The
// runtime's own fatal stop is an outcome, not a crash: its hook leaves the
// run by an exception, through translated code built with unwind tables.
// A session that goes on more than a few frames past its limit is a
// finding: the run stops with a line that says so. One that never gets
// there is left to libFuzzer's timeout. Inputs are read as fuzz_state_run
// reads them (fuzz_container_edits.h), the edits made to a container saved
// from the running game. Before every load the runtime starts a clean
// session. The outcomes are counted (among them the ends the runtime had to
// force: no boundary came to stop at) and printed every 2^k inputs and at
// exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_container_edits.h"
#include "hardware/machine.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/flow/bios_hle.h"
#include "runtime/flow/swi.h"
#include "runtime/flow/yield.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"
#include "session/files/state_files.h"
#include "session/loop/frame_work.h"
#include "session/loop/main_loop.h"
#include "session/record/run_options.h"
#include "session/record/session.h"
#include "session/start/machine_setup.h"
#include "support/runtime_machine.h"
#include "tools/snapshot/snapshot.h"

namespace {

constexpr int32_t kFramesRun = 60;
constexpr int32_t kBootFrames = 120;
// Frames past the limit after which a session that has not ended is a finding.
constexpr uint64_t kFramesPastLimit = 4;

// How a run ended early: the runtime's fatal stop.
struct RunLeft {};

struct Outcomes {
    uint64_t inputs = 0;
    uint64_t accepted = 0;
    uint64_t fatal_stops = 0;
    uint64_t at_limit = 0;  // ended on the frame the limit was reached
    uint64_t late = 0;      // ended at a boundary a frame or more past it
    uint64_t forced = 0;    // no boundary came: the runtime forced the end
};

struct Harness {
    ostrel::RunOptions options{};
    ostrel::Session s{options};
    std::vector<uint8_t> base;
    Outcomes outcomes;

    Harness()
    {
        s.machine.emplace();
        gba::GbaBus& bus = s.bus();
        ostrel::test::load_bios(s.images.bios, ostrel_fuzz::read_fixture("fuzz_state_native", OSTREL_FUZZ_BIOS));
        if (!s.images.bios.loaded) std::abort();
        bus.bios = &s.images.bios;
        s.images.rom = ostrel_fuzz::read_fixture("fuzz_state_native", OSTREL_FUZZ_NATIVE_CART);
        bus.attach_rom(s.images.rom.data(), s.images.rom.size());
        bus.save_memory.init_sram(32768);  // no save path: nothing is flushed
        ostrel::SessionConfig& c = s.config();
        c.quiet = true;
        c.bios_hle = true;
        runtime_set_bios_mode(RUNTIME_BIOS_HLE);
        g_force_interp = 0;

        // Booted straight into the cartridge, run a while, then saved.
        clean_session();
        ostrel::machine_reset_cpu();
        runtime_direct_boot(ostrel::kCartridgeEntry);
        if (run_session(kBootFrames) != 0 || g_runtime_translated_insns[0] == 0) {
            std::fprintf(stderr, "fuzz_state_native: the translated demo game did not run its %d frames\n",
                         kBootFrames);
            std::abort();
        }
        if (!ostrel::snapshot_serialize(&base, ostrel::session_snapshot_context(s), nullptr)) std::abort();
    }

    // What a session start leaves of the runtime: no interrupt or call
    // nesting, nothing pending, empty caches and rings.
    void clean_session()
    {
        gba::GbaMachine& m = *s.machine;
        ostrel::test::make_machine_current(m);
        ostrel::test::begin_clean_session(m.bus);
        // A run left from inside the device catch-up did not finish it.
        g_runtime_in_sync = 0;
        runtime_set_fatal_hook([](void*) { throw RunLeft{}; }, nullptr);
        runtime_set_frame_start_hook({});
        s.counters = ostrel::SessionCounters{};
    }

    // The headless session from its set-up after the load to the end of its
    // loop; returns the frames it ran past `frames`.
    uint64_t run_session(int32_t frames)
    {
        ostrel::SessionConfig& c = s.config();
        c.frames = frames;
        c.frames_set = true;
        const gba::GbaPpu& ppu = s.ppu();
        s.counters.last_presented_frame = ppu.frame_counter;
        s.loop = ostrel::LoopState{};
        s.loop.step_limit = ostrel::loop_step_limit(c);
        s.loop.start_frame = ppu.frame_counter;
        s.loop.last_flush_frame = ppu.frame_counter;
        runtime_set_frame_start_hook([this] {
            ostrel::headless_frame_start_hook(s);
            check_frames_past_limit();
        });
        runtime_set_present_hook([this] { return ostrel::headless_present_hook(s); });
        ostrel::run_main_loop(s);
        runtime_set_present_hook({});
        runtime_set_frame_start_hook({});
        return s.ppu().frame_counter - s.loop.start_frame - static_cast<uint64_t>(frames);
    }

    void check_frames_past_limit()
    {
        const uint64_t ran = s.ppu().frame_counter - s.loop.start_frame;
        const auto limit = static_cast<uint64_t>(s.config().frames);
        if (ran <= limit + kFramesPastLimit) return;
        std::fprintf(stderr,
                     "fuzz_state_native: the session is at frame %llu of a %llu-frame run and has not ended "
                     "(pc=0x%08X cpsr=0x%08X irq_depth=%u halted=%d)\n",
                     static_cast<unsigned long long>(ran), static_cast<unsigned long long>(limit), g_cpu.R[15],
                     g_cpu.cpsr, g_runtime_irq_depth, s.bus().io.halted ? 1 : 0);
        print_outcomes();
        std::abort();
    }

    void print_outcomes() const
    {
        const Outcomes& o = outcomes;
        std::fprintf(stderr,
                     "fuzz_state_native: inputs=%llu accepted=%llu fatal_stops=%llu ended_at_limit=%llu "
                     "ended_past_limit=%llu end_forced=%llu\n",
                     static_cast<unsigned long long>(o.inputs), static_cast<unsigned long long>(o.accepted),
                     static_cast<unsigned long long>(o.fatal_stops), static_cast<unsigned long long>(o.at_limit),
                     static_cast<unsigned long long>(o.late), static_cast<unsigned long long>(o.forced));
    }

    void run_input(const uint8_t* data, size_t size)
    {
        outcomes.inputs += 1;
        const unsigned mode = data[0] & 3;
        const std::vector<uint8_t> input = mode == 0 ? std::vector<uint8_t>(data + 1, data + size)
                                                     : ostrel_fuzz::edited(base, data + 1, size - 1, mode >= 2);
        clean_session();
        if (ostrel::snapshot_deserialize(input.data(), input.size(), ostrel::session_snapshot_context(s), nullptr)) {
            outcomes.accepted += 1;
            ostrel::session_after_load(s, true);
            try {
                const uint64_t past = run_session(kFramesRun);
                (runtime_end_forced() ? outcomes.forced : past == 0 ? outcomes.at_limit : outcomes.late) += 1;
            } catch (const RunLeft&) {
                runtime_set_present_hook({});
                runtime_set_frame_start_hook({});
                outcomes.fatal_stops += 1;
            }
        }
        if ((outcomes.inputs & (outcomes.inputs - 1)) == 0) print_outcomes();
    }
};

Harness* g_harness = nullptr;

Harness& harness()
{
    if (g_harness == nullptr) {
        g_harness = new Harness;
        std::atexit([] { g_harness->print_outcomes(); });
    }
    return *g_harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    harness().run_input(data, size);
    return 0;
}
