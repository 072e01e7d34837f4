#include "session/loop/main_loop.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "platform/stop_request.h"
#include "runtime/flow/dispatch.h"
#include "runtime/heal/self_heal.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "tools/tools_stubs.h"

namespace ostrel {

namespace {

constexpr auto kPauseSleep = std::chrono::milliseconds(10);

void run_halted(GuestStepContext& ctx)
{
    gba::GbaBus& bus = *ctx.bus;
    *ctx.halted_step_count += 1;
    uint32_t budget = kHaltedStepBudget;
    for (;;) {
        uint32_t next =
            std::min({ctx.ppu->cycles_until_event(), bus.io.cycles_to_timer_event(), bus.apu.cycles_until_event()});
        if (next == 0 || next == 0xFFFFFFFFu) next = 1;
        next = std::min(next, budget);
        runtime_tick(next);
        *ctx.halted_cycle_count += next;
        *ctx.step_halted_cycles += next;
        if (!bus.io.halted || next == budget) break;
        budget -= next;
    }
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
void sidecar_upkeep(LoopContext& ctx)
{
    if (!ws_sidecar_armed()) return;
    const uint64_t frame = ctx.ppu.frame_counter;
    if (frame == ctx.state.last_sidecar_frame) return;
    if (ws_sidecar_active()) {
        if (ctx.config.view_width >= 241) ws_sidecar_fill_cache();
    } else {
        ws_sidecar_sync_frame();
    }
    ctx.state.last_sidecar_frame = frame;
}

// Window mode: idles while paused; false when a quit arrived meanwhile.
bool wait_while_paused(LoopContext& ctx)
{
    if (!ctx.window) return true;
    while (ctx.state.paused) {
        if (ctx.state.quit_requested || stop_requested()) return false;
        if (ctx.hooks.host_pump) ctx.hooks.host_pump();
        if (ctx.hooks.present_paused) ctx.hooks.present_paused();
        std::this_thread::sleep_for(kPauseSleep);
    }
    return !ctx.state.quit_requested;
}

void window_service(LoopContext& ctx)
{
    LoopState& st = ctx.state;
    if (st.pump_counter >= kPumpInterval - 1) {
        st.pump_counter = 0;
        if (ctx.hooks.host_pump) ctx.hooks.host_pump();
    } else {
        st.pump_counter += 1;
    }
    if (ctx.ppu.frame_counter != ctx.last_presented_frame) {
        if (ctx.hooks.frame_work) ctx.hooks.frame_work();
        st.pump_counter = 0;
    }
}

void after_step(LoopContext& ctx)
{
    LoopState& st = ctx.state;
    if (ctx.hooks.replay_apply) {
        ctx.hooks.replay_apply();
    } else if (ctx.hooks.demo_apply) {
        ctx.hooks.demo_apply();
    }
    sidecar_upkeep(ctx);
    if (ctx.window) window_service(ctx);
    const uint64_t frame = ctx.ppu.frame_counter;
    if (ctx.hooks.memory_trace_diff && frame != st.last_trace_frame) {
        ctx.hooks.memory_trace_diff();
        st.last_trace_frame = frame;
    }
    if (ctx.bus.save_memory.dirty && frame - st.last_flush_frame >= kSaveFlushIntervalFrames) {
        if (ctx.hooks.save_flush) ctx.hooks.save_flush();
        st.last_flush_frame = frame;
    }
}

bool headless_frame_limit_reached(const LoopContext& ctx)
{
    if (ctx.window || ctx.config.frames < 0) return false;
    return ctx.ppu.frame_counter - ctx.state.start_frame >= static_cast<uint64_t>(ctx.config.frames);
}

}  // namespace

void run_one_step(GuestStepContext& ctx)
{
    *ctx.step_halted_cycles = 0;
    self_heal_drain();
    if (ctx.bus->io.halted) {
        run_halted(ctx);
    } else {
        run_guest();
    }
    *ctx.step_count += 1;
    *ctx.step_frame = ctx.ppu->frame_counter;
}

uint64_t loop_step_limit(const SessionConfig& config)
{
    if (!config.steps_set) return UINT64_MAX;
    return config.steps > 0 ? static_cast<uint64_t>(config.steps) : 0;
}

void run_main_loop(LoopContext& ctx)
{
    LoopState& st = ctx.state;
    if (ctx.hooks.replay_apply) ctx.hooks.replay_apply();
    if (ctx.window && ctx.hooks.host_pump) ctx.hooks.host_pump();

    uint64_t index = 0;
    // A stop request (a signal) ends the session like its frame limit does.
    while (index < st.step_limit && !st.quit_requested && !stop_requested()) {
        if (!wait_while_paused(ctx)) break;
        run_one_step(ctx.step);
        after_step(ctx);
        index += 1;
        if (headless_frame_limit_reached(ctx)) break;
    }
    st.steps_run = index;
}

}  // namespace ostrel
