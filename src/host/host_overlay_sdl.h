// The host window's overlay: the drawing arithmetic over the window's stored
// layout (OverlayBase) and its output on the SDL renderer (SdlOverlay). Only
// src/host includes this.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "host/host_overlay.h"

namespace ostrel {

// What the overlay maps through: the window's frame, density, safe area and
// layout as last presented. The window's state is one.
struct OverlayLayout {
    static constexpr float kDefaultPxPerMm = 96.0f / 25.4f;

    // Frame.
    int32_t frame_w = 240;
    int32_t frame_h = 160;

    // Density.
    float px_per_mm = kDefaultPxPerMm;

    // Safe-area insets (each >= 0).
    int32_t inset_left = 0, inset_top = 0, inset_right = 0, inset_bottom = 0;

    // Layout as last presented.
    int32_t drawable_w = 0, drawable_h = 0;
    int32_t view_x = 0, view_y = 0, view_w = 0, view_h = 0;
    int32_t integer_scale = 0;
};

// Maps, scales and tessellates; every primitive ends in emit_geometry (one
// call per quad or fan) or emit_rect.
class OverlayBase : public HostOverlay {
public:
    static constexpr int kMaxCircleSegments = 64;
    static constexpr int kMaxArcSegments = 96;

    OverlayBase(const OverlayLayout* layout, uint32_t now_ms) : layout_(layout), now_ms_(now_ms) {}

    int32_t drawable_width() const override;
    int32_t drawable_height() const override;
    OverlayViewRect view_rect() const override;
    int32_t frame_width() const override;
    int32_t frame_height() const override;
    float px_per_mm() const override;
    OverlayInsets safe_insets() const override;
    uint32_t now_ms() const override { return now_ms_; }
    void to_window(float x, float y, bool window_space, float* out_x, float* out_y) const override;

    void draw_line(float x0, float y0, float x1, float y1, float width, uint32_t colour, bool window_space) override;
    void draw_polyline(const OverlayPoint* points, size_t count, float width, uint32_t colour,
                       bool window_space) override;
    void fill_rect(float x, float y, float w, float h, float corner_radius, uint32_t colour,
                   bool window_space) override;
    void draw_rect(float x, float y, float w, float h, float corner_radius, float thickness, uint32_t colour,
                   bool window_space) override;
    void fill_circle(float cx, float cy, float r, uint32_t colour, bool window_space) override;
    void draw_circle(float cx, float cy, float r, float thickness, uint32_t colour, bool window_space) override;
    void draw_arc(float cx, float cy, float r, float thickness, float start, float end, uint32_t colour,
                  bool window_space) override;
    bool can_draw_text() const override { return false; }
    void draw_text(float, float, float, uint32_t, const char*, bool, bool) override {}
    OverlayReserved reserved_19() const override { return {}; }

    // The RGBA colour of an 0xAABBGGRR value.
    static SDL_Color colour_of(uint32_t c)
    {
        return SDL_Color{static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                         static_cast<uint8_t>((c >> 16) & 0xFF), static_cast<uint8_t>(c >> 24)};
    }

protected:
    virtual void emit_geometry(const SDL_Vertex* vertices, int vertex_count, const int* indices, int index_count) = 0;
    virtual void emit_rect(const SDL_FRect& rect, SDL_Color colour) = 0;

private:
    void map_point(float x, float y, bool window_space, float* ox, float* oy) const;
    float length_scale(bool window_space) const;
    // A quad of width w between two drawable points.
    void quad(float x0, float y0, float x1, float y1, float w, SDL_Color colour);

    const OverlayLayout* layout_;
    uint32_t now_ms_;
};

// Built on the stack for the overlay phase of one present.
class SdlOverlay final : public OverlayBase {
public:
    SdlOverlay(const OverlayLayout* layout, uint32_t now_ms, SDL_Renderer* renderer);

protected:
    void emit_geometry(const SDL_Vertex* vertices, int vertex_count, const int* indices, int index_count) override;
    void emit_rect(const SDL_FRect& rect, SDL_Color colour) override;

private:
    SDL_Renderer* renderer_;
};

}  // namespace ostrel
