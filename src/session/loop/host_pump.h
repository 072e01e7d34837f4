// The host pump: the window session's service routine for host input,
// hotkeys, savestate slots, rewind and suspend files. Outside window mode the
// pump does nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "session/record/loop_state.h"

namespace ostrel {

struct SessionConfig;
struct HostInputState;

// Frames between rewind captures (0 counts as 1) and the history length
// (0 without rewind seconds).
uint64_t rewind_interval_frames(uint8_t interval);
uint64_t rewind_capacity(uint8_t seconds, uint8_t interval);
// The newest entry taken at or before one second (60 frames) before
// `frame` (0 at the start), searched newest first; npos when there is none.
inline constexpr size_t kNoRewindEntry = static_cast<size_t>(-1);
size_t rewind_target(const std::deque<RewindEntry>& history, uint64_t frame);

// The window's fast-forward multiplier held to 2..10.
int32_t clamp_fast_forward_multiplier(int32_t multiplier);
// The solar override level (-1 none, else 0..8) after one brighter or
// dimmer press; both or neither pressed leave it as it is.
int32_t solar_override_step(int32_t level, bool brighter, bool dimmer);

struct Session;

// The rewind parameters and the first capture frame of a starting session.
void host_pump_setup(Session& s);

// One service pass; returns at once unless the session runs in window mode.
void host_pump(Session& s);

// A slot load and a rewind as the pump serves them outside the present hook.
void host_pump_load_slot(Session& s, int32_t slot);
void host_pump_rewind(Session& s);

// The periodic hook of a window session: keeps the host's events flowing
// while translated code runs for long stretches.
void window_pump_hook(Session& s);

}  // namespace ostrel
