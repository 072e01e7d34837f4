// The guest step and the main loop of window and headless sessions.
#pragma once

#include <cstdint>

#include "session/record/session_config.h"

namespace gba {
class GbaMachine;
}  // namespace gba

namespace ostrel {

struct Session;
struct SessionCounters;

// Cycles of one frame: the most one halted step advances.
inline constexpr uint32_t kHaltedStepBudget = 280896;
// The host is pumped on every kPumpInterval-th step in a window.
inline constexpr uint32_t kPumpInterval = 512;
// Frames between periodic save flushes of a dirty save memory.
inline constexpr uint64_t kSaveFlushIntervalFrames = 60;

// One step: installs finished compiles, then either advances a halted CPU
// to its next event (at most one frame) or runs guest code from R15.
void run_one_step(gba::GbaMachine& machine, SessionCounters& counters);

// The step limit of a session: all-ones without --steps, else the count (0
// for none at all).
uint64_t loop_step_limit(const SessionConfig& config);

// One pass of a paused window session: false once a quit or a stop request
// has arrived; else the host pump runs and the last frame is shown again.
bool pause_pass(Session& s);

// Runs steps until the step limit, a quit request, a stop request
// (stop_request.h) or (headless) the frame limit. Before the first step the
// replay and, in a window, the host pump run once. After each step: the
// replay (or else the demo input), the sidecar upkeep, in a window the host
// pump and the frame work of a new frame, the memory trace once per frame
// and the periodic save flush.
void run_main_loop(Session& s);

}  // namespace ostrel
