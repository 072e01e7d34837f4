// Per-frame work of a window session (picture, present, dump, sound, host
// pump, pacing), done either by the main loop or in place by the windowed
// present hook, and the headless present hook that lets a frame-limited run
// go through vblanks without unwinding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

// Samples moved to the window per presented frame, at the host rate.
inline constexpr size_t kFrameSampleMax = 2048;

struct Session;

// The picture of the current frame into the frame buffer; false when the
// frame gets none (fast-forward skips it). The resize-driven view is updated
// first; a changed view size draws the frame anew instead of copying the
// PPU's completed one.
bool frame_picture(Session& s, uint64_t frame, bool view_changed = false);

// The main loop's work for a new frame (window mode): picture, present,
// periodic dump, sound, host pump, pacing.
void loop_frame_work(Session& s);

// The windowed present hook: the same work in place (no dump, the replay
// applied after the pump); true asks to unwind (a quit, or a load the pump
// deferred to the main loop).
bool windowed_present_hook(Session& s);

// Installs the windowed present hook (again after a deferred load: that is
// what clears the runtime's unwind request).
void install_windowed_present_hook(Session& s);

// True once the frame limit is reached (frames counted from the loop's start).
bool headless_present_hook(const Session& s);

// The frame-start slot of a frame-limited headless run: the game's frame
// hook, then, once the limit is reached, a frame stop, so translated code
// ends where the main loop's test after each step would.
void headless_frame_start_hook(Session& s);

// Serves a load the pump deferred inside the present hook and installs the
// windowed present hook again (which clears the runtime's unwind request);
// false when nothing was deferred.
bool host_pump_apply_deferred(Session& s);

}  // namespace ostrel
