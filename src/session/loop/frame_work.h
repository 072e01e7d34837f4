// Per-frame work of a window session (picture, present, dump, sound, host
// pump, pacing), done either by the main loop or in place by the windowed
// present hook, and the headless present hook that lets a frame-limited run
// go through vblanks without unwinding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/files/frame_dump.h"
#include "session/start/session_config.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace ostrel {

class HostWindow;
struct FramePacer;

// Samples moved to the host per presented frame.
inline constexpr size_t kFrameSampleMax = 2048;

struct FrameWorkContext {
    gba::GbaPpu& ppu;
    gba::GbaBus& bus;
    const SessionConfig& config;
    HostWindow& window;
    std::vector<uint8_t>& frame_buffer;
    uint64_t& last_presented_frame;
    int32_t& frames_presented;
    bool& quit_requested;
    const bool& fast_forward_active;
    const int32_t& fast_forward_multiplier;
    std::optional<FramePacer>& pacer;
    FrameDumpSettings& dump;
    // Resize-driven view; true when the view size changed. Empty: no change.
    std::function<bool()> resize_view_update;
    std::function<void()> host_pump;
    // Input replay for the current frame (present hook only); empty: none.
    std::function<void()> replay_apply;
    FramePhaseRing& phase;
};

// The picture of the current frame into the frame buffer; false when the
// frame gets none (fast-forward skips it).
bool frame_picture(FrameWorkContext& ctx, uint64_t frame);

// The main loop's work for a new frame (window mode).
void loop_frame_work(FrameWorkContext& ctx);

// The windowed present hook: the same work in place; true asks to unwind.
bool windowed_present_hook(FrameWorkContext& ctx);

struct HeadlessPresentClosure {
    const gba::GbaPpu& ppu;
    const uint64_t& start_frame;
    const SessionConfig& config;
};

// True once the frame limit is reached (frames counted from the loop's start).
bool headless_present_hook(const HeadlessPresentClosure& closure);

}  // namespace ostrel
