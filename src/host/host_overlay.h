// The game's drawing pass over the host window's picture: the window calls
// the game's callback with the overlay of the frame being presented. The
// overlay is valid only during that call.
//
// Colours are RGBA with red in the lowest byte (0xAABBGGRR), drawn with
// alpha blending. With window_space true coordinates are drawable pixels;
// otherwise they are pixels of the current frame (margins included), mapped
// onto the game view, and lengths scale with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

class HostOverlay;

using PresentOverlayFn = void (*)(HostOverlay& overlay);

struct OverlayPoint {
    float x = 0.0f;
    float y = 0.0f;
};

// The game view in drawable pixels; integer_scale is 0 when the view is not
// an exact multiple of the frame.
struct OverlayViewRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t integer_scale = 0;
};

struct OverlayInsets {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct OverlayReserved {
    uint64_t lo = 0, hi = 0;
};

class HostOverlay {
public:
    virtual ~HostOverlay() = default;

    virtual int32_t drawable_width() const = 0;
    virtual int32_t drawable_height() const = 0;
    virtual OverlayViewRect view_rect() const = 0;
    virtual int32_t frame_width() const = 0;
    virtual int32_t frame_height() const = 0;
    virtual float px_per_mm() const = 0;
    virtual OverlayInsets safe_insets() const = 0;
    virtual uint32_t now_ms() const = 0;
    virtual void to_window(float x, float y, bool window_space, float* out_x, float* out_y) const = 0;

    virtual void draw_line(float x0, float y0, float x1, float y1, float width, uint32_t colour, bool window_space) = 0;
    // Connected lines with round joints.
    virtual void draw_polyline(const OverlayPoint* points, size_t count, float width, uint32_t colour,
                               bool window_space) = 0;
    // The corner radius is not drawn.
    virtual void fill_rect(float x, float y, float w, float h, float corner_radius, uint32_t colour,
                           bool window_space) = 0;
    virtual void draw_rect(float x, float y, float w, float h, float corner_radius, float thickness, uint32_t colour,
                           bool window_space) = 0;
    virtual void fill_circle(float cx, float cy, float r, uint32_t colour, bool window_space) = 0;
    virtual void draw_circle(float cx, float cy, float r, float thickness, uint32_t colour, bool window_space) = 0;
    // start and end in turns: 0 is straight up, positive runs clockwise.
    virtual void draw_arc(float cx, float cy, float r, float thickness, float start, float end, uint32_t colour,
                          bool window_space) = 0;
    // Draw text only after this answered true.
    virtual bool can_draw_text() const = 0;
    // x is the centre, y the top.
    virtual void draw_text(float x, float y, float size, uint32_t colour, const char* text, bool centred,
                           bool window_space) = 0;
    virtual OverlayReserved reserved_19() const = 0;
};

}  // namespace ostrel
