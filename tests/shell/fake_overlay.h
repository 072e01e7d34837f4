// A HostOverlay that records what is drawn: a drawable of a chosen size with
// a view that shows the frame at an integer scale from (view_x, view_y).
#pragma once

#include <cstdint>
#include <vector>

#include "host/host_overlay.h"

namespace korvs_test {

// Serves drawing code under test with geometry and time taken from plain fields that a test sets
// beforehand, and keeps its filled rectangles in call order for comparison; the other drawing
// calls leave no trace.
struct DrawnRect {
    float x, y, w, h;
    uint32_t colour;
    bool window_space;
    // Floats compare exactly, so an expected rectangle needs the very same values, with no
    // tolerance for rounding.
    bool operator==(const DrawnRect&) const = default;
};

class FakeOverlay : public ostrel::HostOverlay {
public:
    int32_t width = 1280, height = 720;
    int32_t frame_w = 240, frame_h = 160;
    // Independent of the drawable size: changing width or height neither moves nor rescales the
    // view.
    int32_t view_x = 0, view_y = 0, scale = 3;
    ostrel::OverlayInsets insets{};
    uint32_t now = 0;
    // Grows with each fill_rect and is not emptied here, so a test that draws twice sees both
    // passes unless it clears the list.
    std::vector<DrawnRect> rects;

    int32_t drawable_width() const override { return width; }
    int32_t drawable_height() const override { return height; }
    ostrel::OverlayViewRect view_rect() const override
    {
        // With the defaults this is a 720 by 480 view at (0, 0).
        return {view_x, view_y, frame_w * scale, frame_h * scale, scale};
    }
    int32_t frame_width() const override { return frame_w; }
    int32_t frame_height() const override { return frame_h; }
    float px_per_mm() const override { return 4.0f; }
    ostrel::OverlayInsets safe_insets() const override { return insets; }
    uint32_t now_ms() const override { return now; }
    // Window coordinates pass through; frame coordinates are scaled, then shifted: with view_x 40
    // and scale 3, x = 10 gives 70.
    void to_window(float x, float y, bool window_space, float* out_x, float* out_y) const override
    {
        *out_x = window_space ? x : static_cast<float>(view_x) + x * static_cast<float>(scale);
        *out_y = window_space ? y : static_cast<float>(view_y) + y * static_cast<float>(scale);
    }
    void draw_line(float, float, float, float, float, uint32_t, bool) override {}
    void draw_polyline(const ostrel::OverlayPoint*, size_t, float, uint32_t, bool) override {}
    void fill_rect(float x, float y, float w, float h, float, uint32_t colour, bool window_space) override
    {
        // Stored as passed, without to_window, so frame and window rectangles differ by their
        // flag; the unnamed fifth float is dropped.
        rects.push_back({x, y, w, h, colour, window_space});
    }
    void draw_rect(float, float, float, float, float, float, uint32_t, bool) override {}
    void fill_circle(float, float, float, uint32_t, bool) override {}
    void draw_circle(float, float, float, float, uint32_t, bool) override {}
    void draw_arc(float, float, float, float, float, float, uint32_t, bool) override {}
    bool can_draw_text() const override { return false; }
    void draw_text(float, float, float, uint32_t, const char*, bool, bool) override {}
    ostrel::OverlayReserved reserved_19() const override { return {}; }
};

}  // namespace korvs_test
