// The resize-driven view: the game's logical screen follows the shape (or,
// in density mode, the physical size) of the window's drawable area by
// widening or heightening the frame with margins.
#pragma once

#include <cstdint>

namespace ostrel {

struct ViewSize {
    uint32_t width = 240;
    uint32_t height = 160;
};

// What the logical size is computed from.
struct ViewRequest {
    int32_t drawable_w = 0;
    int32_t drawable_h = 0;
    float px_per_mm = 0.0f;
    bool keep_faithful = false;  // the game's preference: always 240 x 160
    bool density = false;        // size from a game pixel's physical size
    float view_zoom = 1.0f;
    float density_pixel_mm = 0.0f;
    uint16_t width_max = 0;   // the game's largest logical size, held to
    uint16_t height_max = 0;  // 240..896 and 160..864
};

ViewSize resize_view_size(const ViewRequest& request);

struct Session;

// Applies the logical size for the window's current drawable (PPU and window
// margins, view_width, the game's installer and frame hook, the frame
// buffer); true when the size changed. Nothing without an open window or
// with the resize-driven view off.
bool resize_view_update(Session& s);

}  // namespace ostrel
