#include "session/loop/main_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "hardware/machine.h"
#include "platform/stop_request.h"
#include "runtime/flow/dispatch.h"
#include "runtime/heal/self_heal.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/scheduler.h"
#include "session/files/save_flush.h"
#include "session/files/scripted_input.h"
#include "session/files/session_traces.h"
#include "session/loop/frame_work.h"
#include "session/loop/host_pump.h"
#include "session/record/session.h"
#include "tools/widescreen/ws_sidecar.h"

namespace ostrel {

namespace {

constexpr auto kPauseSleep = std::chrono::milliseconds(10);

void run_halted(gba::GbaMachine& machine, SessionCounters& counters)
{
    counters.halted_step_count += 1;
    const uint32_t advanced = runtime_run_halted(&machine.bus, &machine.ppu, kHaltedStepBudget);
    counters.halted_cycle_count += advanced;
    counters.step_halted_cycles += advanced;
}

void run_guest(void)
{
    if (g_force_interp) {
        runtime_force_interpret();
        return;
    }
    const uint32_t pc = g_cpu.R[15];
    if (g_runtime_interp_pc_hook != nullptr &&
        g_runtime_interp_pc_hook(pc & ~1u, (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u) != 0) {
        runtime_force_interpret();
        return;
    }
    runtime_dispatch(g_cpu.R[15]);
}

// Once per new frame while the sidecar is armed.
void sidecar_upkeep(Session& s)
{
    if (!ws_sidecar_armed()) return;
    const uint64_t frame = s.ppu().frame_counter;
    if (frame == s.loop.last_sidecar_frame) return;
    if (ws_sidecar_active()) {
        if (s.config().view_width >= 241) ws_sidecar_fill_cache();
    } else {
        ws_sidecar_sync_frame();
    }
    s.loop.last_sidecar_frame = frame;
}

// Window mode: idles while paused; false when a quit arrived meanwhile.
bool wait_while_paused(Session& s)
{
    if (!s.config().window) return true;
    while (s.loop.paused) {
        if (!pause_pass(s)) return false;
        std::this_thread::sleep_for(kPauseSleep);
    }
    return !s.loop.quit_requested;
}

void window_service(Session& s)
{
    LoopState& st = s.loop;
    if (st.pump_counter >= kPumpInterval - 1) {
        st.pump_counter = 0;
        host_pump(s);
    } else {
        st.pump_counter += 1;
    }
    if (s.ppu().frame_counter != s.counters.last_presented_frame) {
        loop_frame_work(s);
        st.pump_counter = 0;
    }
}

void after_step(Session& s)
{
    LoopState& st = s.loop;
    gba::GbaMachine& m = *s.machine;
    // The step ended at a clean boundary: a load the present hook deferred
    // takes effect from here.
    host_pump_apply_deferred(s);
    if (s.input.replay.active) {
        input_replay_apply(s.input.replay, m.ppu, m.bus.io);
    } else if (s.input.demo.active) {
        demo_input_apply(s.input.demo, m.ppu, m.bus.io);
    }
    sidecar_upkeep(s);
    if (s.config().window) window_service(s);
    const uint64_t frame = m.ppu.frame_counter;
    if (s.trace.open() && frame != st.last_trace_frame) {
        m.bus.io.settle_timers();
        wram_trace_diff(s.trace);
        st.last_trace_frame = frame;
    }
    if (m.bus.save_memory.dirty && frame - st.last_flush_frame >= kSaveFlushIntervalFrames) {
        // A failure that repeats is said once: the bytes stay dirty in
        // memory, and a later attempt may find the way clear.
        if (!session_save_flush(s, FlushReport::kOnChange) && !st.flush_retry_noted) {
            std::fprintf(stderr,
                         "[ostrel:runtime] the save stays in memory and is tried again every %llu frames; the same "
                         "failure is not reported again until the session ends (--save-path chooses another save "
                         "file)\n",
                         static_cast<unsigned long long>(kSaveFlushIntervalFrames));
            st.flush_retry_noted = true;
        }
        st.last_flush_frame = frame;
    }
}

bool headless_frame_limit_reached(const Session& s)
{
    const SessionConfig& c = s.config();
    if (c.window || c.frames < 0) return false;
    return s.ppu().frame_counter - s.loop.start_frame >= static_cast<uint64_t>(c.frames);
}

}  // namespace

void run_one_step(gba::GbaMachine& machine, SessionCounters& counters)
{
    counters.step_halted_cycles = 0;
    self_heal_drain();
    if (machine.bus.io.halted) {
        run_halted(machine, counters);
    } else {
        run_guest();
    }
    // The clock holds every cycle of the step.
    runtime_settle_ticks();
    counters.step_count += 1;
    counters.step_frame = machine.ppu.frame_counter;
}

namespace {

// The most force-interpreted steps run in a row between two passes of the
// loop's own work.
constexpr uint64_t kForceInterpBatch = 256;

// One step, or force-interpreted steps in a row while the loop's work
// between two of them would do nothing: headless, no input replay or demo
// input, no sidecar, no trace (the steps stop at every frame start, yield,
// halt and I/O event). Returns the steps run, at most `limit`.
uint64_t run_steps(Session& s, uint64_t limit)
{
    gba::GbaMachine& m = *s.machine;
    if (!g_force_interp || limit <= 1 || m.bus.io.halted || s.config().window || s.input.replay.active ||
        s.input.demo.active || s.trace.open() || ws_sidecar_armed()) {
        run_one_step(m, s.counters);
        return 1;
    }
    SessionCounters& counters = s.counters;
    counters.step_halted_cycles = 0;
    self_heal_drain();
    const uint64_t steps = runtime_force_interpret_steps(std::min(limit, kForceInterpBatch));
    counters.step_count += steps;
    counters.step_frame = m.ppu.frame_counter;
    return steps;
}

}  // namespace

bool pause_pass(Session& s)
{
    if (s.loop.quit_requested || stop_requested()) return false;
    host_pump(s);
    if (!s.frame_buffer.empty()) {
        s.window.present(s.frame_buffer.data());
        s.paused_presents += 1;
    }
    return true;
}

uint64_t loop_step_limit(const SessionConfig& config)
{
    if (!config.steps_set) return UINT64_MAX;
    return config.steps > 0 ? static_cast<uint64_t>(config.steps) : 0;
}

void run_main_loop(Session& s)
{
    LoopState& st = s.loop;
    if (s.input.replay.active) input_replay_apply(s.input.replay, s.ppu(), s.bus().io);
    if (s.config().window) host_pump(s);

    uint64_t index = 0;
    // A stop request (a signal) ends the session like its frame limit does.
    while (index < st.step_limit && !st.quit_requested && !stop_requested()) {
        if (!wait_while_paused(s)) break;
        const uint64_t steps = run_steps(s, st.step_limit - index);
        after_step(s);
        index += steps;
        if (headless_frame_limit_reached(s)) break;
    }
    st.steps_run = index;
}

}  // namespace ostrel
