// Placement of the game frame in the window's drawable: the view rectangle,
// its integer scale and the sharp scaler's enlargement factor. Pure
// arithmetic, no SDL.
#pragma once

#include <cstdint>

namespace ostrel {

inline constexpr int32_t kDefaultFrameW = 240;
inline constexpr int32_t kDefaultFrameH = 160;

struct PresentLayoutInput {
    int32_t drawable_w = 0;  // window size when resizable, else renderer output
    int32_t drawable_h = 0;
    int32_t frame_w = kDefaultFrameW;
    int32_t frame_h = kDefaultFrameH;
    bool resizable = false;
    bool top_aligned = false;
    int32_t top_inset = 0;
};

// All zero when no view can be placed.
struct PresentLayout {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t integer_scale = 0;  // w / frame_w when the view is an exact multiple, else 0
};

inline bool operator==(const PresentLayout& a, const PresentLayout& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h && a.integer_scale == b.integer_scale;
}

uint32_t binary_gcd(uint32_t a, uint32_t b);

// True when the view fits the frame's reduced ratio or the resizable window;
// false for the default frame in a fixed window, which is letterboxed in the
// drawable's own aspect and scaled plainly (never by the sharp scaler).
inline bool layout_fits_view(int32_t frame_w, int32_t frame_h, bool resizable)
{
    return resizable || frame_w != kDefaultFrameW || frame_h != kDefaultFrameH;
}

PresentLayout present_layout(const PresentLayoutInput& in);

// The sharp scaler's whole-number enlargement (at least 2), or 0 when the
// plain copy is used instead.
int32_t sharp_scale_factor(const PresentLayout& view, int32_t frame_w, int32_t frame_h);

}  // namespace ostrel
