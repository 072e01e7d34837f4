// The guest step and the main loop of window and headless sessions.
#pragma once

#include <cstdint>
#include <functional>

#include "session/start/machine_setup.h"
#include "session/start/session_config.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace ostrel {

// Cycles of one frame: the most one halted step advances.
inline constexpr uint32_t kHaltedStepBudget = 280896;
// The host is pumped on every kPumpInterval-th step in a window.
inline constexpr uint32_t kPumpInterval = 512;
// Frames between periodic save flushes of a dirty save memory.
inline constexpr uint64_t kSaveFlushIntervalFrames = 60;

// One step: installs finished compiles, then either advances a halted CPU
// to its next event (at most one frame) or runs guest code from R15.
void run_one_step(GuestStepContext& ctx);

// The step limit of a session: all-ones without --steps, else the count (0
// for none at all).
uint64_t loop_step_limit(const SessionConfig& config);

// What the loop calls around the steps; an empty member is not called.
struct LoopHooks {
    std::function<void()> replay_apply;       // input replay (replaces demo input)
    std::function<void()> demo_apply;         // demo input, headless only
    std::function<void()> host_pump;          // window mode
    std::function<void()> frame_work;         // window mode: a new frame to present
    std::function<void()> present_paused;     // window mode, while paused
    std::function<void()> memory_trace_diff;  // the memory-write trace is open
    std::function<bool()> save_flush;
};

// Loop state shared with the frame work, the hooks and the host pump.
struct LoopState {
    bool quit_requested = false;
    bool paused = false;
    bool fast_forward_active = false;
    int32_t fast_forward_multiplier = 4;
    uint64_t step_limit = UINT64_MAX;
    uint64_t start_frame = 0;
    uint64_t last_flush_frame = 0;
    uint64_t last_trace_frame = 0;
    uint64_t last_sidecar_frame = UINT64_MAX;
    uint32_t pump_counter = 0;
    uint64_t steps_run = 0;  // the loop's own step index when it ended
};

struct LoopContext {
    GuestStepContext step;
    gba::GbaBus& bus;
    gba::GbaPpu& ppu;
    const SessionConfig& config;
    LoopState& state;
    uint64_t& last_presented_frame;
    LoopHooks hooks;
    bool window = false;
};

// Runs steps until the step limit, a quit request, a stop request
// (stop_request.h) or (headless) the frame limit. Before the first step the replay and, in a window, the host pump
// run once.
void run_main_loop(LoopContext& ctx);

}  // namespace ostrel
