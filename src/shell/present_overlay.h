// The shell's drawing over each presented frame: the painted hero, the
// battle-speed keys with their toast, and the frame-rate counter.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_overlay.h"

namespace ostrel {
struct RunOptions;
}

namespace korvs {

// SDL scancodes of the overlay's keys.
inline constexpr int kSpeedDownScancode = 47;  // "["
inline constexpr int kSpeedUpScancode = 48;    // "]"
inline constexpr int kFpsScancode = 9;         // "F"

// Presents a toast stays on screen after a speed change.
inline constexpr int32_t kToastPresents = 120;

struct OverlayState {
    bool speed_down_was_down = false;
    bool speed_up_was_down = false;
    bool fps_was_down = false;
    int32_t toast = 0;          // presents left; 0 hidden
    uint32_t fps_start_ms = 0;  // 0: not started
    int32_t fps_frames = 0;
    double fps_value = 0.0;
};

// RunOptions.present_overlay := shell_present_overlay.
void overlay_install_hooks(ostrel::RunOptions& options);

// Called by the host window at every present, in window-pixel space.
void shell_present_overlay(ostrel::HostOverlay& o);

// One present with the given keyboard state (indexed by scancode; null: no
// key state) over `state`.
void overlay_present(ostrel::HostOverlay& o, const uint8_t* keys, OverlayState& state);

// The built-in 3x5 font: five row bytes (bit 2 the left column) of a
// character; null for a character without a glyph.
const uint8_t* overlay_glyph(char c);

// Draws `text` as a box at (x, y) of window space with pixel size `p`.
void overlay_draw_text_box(ostrel::HostOverlay& o, float x, float y, int32_t p, const std::string& text);

// Pixel size of the boxes on a drawable `drawable_height` pixels tall.
int32_t overlay_pixel_size(int32_t drawable_height);

// Box width and height of a text of `chars` characters at pixel size p.
inline int32_t overlay_box_width(int32_t p, int32_t chars)
{
    return 4 * p * chars + 4 * p - p;
}
inline int32_t overlay_box_height(int32_t p)
{
    return 9 * p;
}

}  // namespace korvs
