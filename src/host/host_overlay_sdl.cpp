/*
 * Builds overlay shapes from triangles and rectangles and hands them to an SDL renderer.
 * OverlayBase maps positions with map_point and sizes with length_scale, then passes the result to
 * emit_geometry or emit_rect, which SdlOverlay implements with renderer calls. Compound shapes
 * reuse simpler ones: outlines and polylines go through draw_line, circles through draw_arc, and
 * strokes end in quad. Callers of these helpers pass unscaled coordinates and widths, since
 * scaling happens once, at the lowest shape method. Without a layout, sizes read as zero and frame
 * coordinates collapse to the origin.
 */
#include "host/host_overlay_sdl.h"

#include <cmath>

namespace ostrel {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kHalfPi = 1.57079632679489661923f;

// floor(v) limited to lo..hi, lo for anything below lo (and for NaN).
int segment_count(float v, int lo, int hi)
{
    const float f = std::floor(v);
    // Written as a negated comparison so that NaN also takes the lower limit. Both limits are
    // applied before the cast, because converting an out-of-range float to int is undefined.
    if (!(f >= static_cast<float>(lo + 1))) return lo;
    if (f > static_cast<float>(hi)) return hi;
    return static_cast<int>(f);
}

SDL_Vertex vertex(float x, float y, SDL_Color c)
{
    SDL_Vertex v;
    v.position = SDL_FPoint{x, y};
    v.color = c;
    v.tex_coord = SDL_FPoint{0.0f, 0.0f};
    return v;
}

}  // namespace

int32_t OverlayBase::drawable_width() const
{
    return layout_ != nullptr ? layout_->drawable_w : 0;
}

int32_t OverlayBase::drawable_height() const
{
    return layout_ != nullptr ? layout_->drawable_h : 0;
}

OverlayViewRect OverlayBase::view_rect() const
{
    if (layout_ == nullptr) return {};
    return OverlayViewRect{layout_->view_x, layout_->view_y, layout_->view_w, layout_->view_h, layout_->integer_scale};
}

int32_t OverlayBase::frame_width() const
{
    return layout_ != nullptr ? layout_->frame_w : 0;
}

int32_t OverlayBase::frame_height() const
{
    return layout_ != nullptr ? layout_->frame_h : 0;
}

float OverlayBase::px_per_mm() const
{
    return layout_ != nullptr ? layout_->px_per_mm : OverlayLayout::kDefaultPxPerMm;
}

OverlayInsets OverlayBase::safe_insets() const
{
    if (layout_ == nullptr) return {};
    return OverlayInsets{layout_->inset_left, layout_->inset_top, layout_->inset_right, layout_->inset_bottom};
}

void OverlayBase::map_point(float x, float y, bool window_space, float* ox, float* oy) const
{
    if (window_space) {
        *ox = x;
        *oy = y;
        return;
    }
    // Rejects empty frames before the divisions below, and empty views along with them. For a view
    // at x 100, 960 wide, over a frame 240 wide, x = 10 maps to 100 + 10 * 960 / 240 = 140.
    if (layout_ == nullptr || layout_->view_w <= 0 || layout_->view_h <= 0 || layout_->frame_w <= 0 ||
        layout_->frame_h <= 0) {
        *ox = 0.0f;
        *oy = 0.0f;
        return;
    }
    *ox = static_cast<float>(layout_->view_x) +
          x * static_cast<float>(layout_->view_w) / static_cast<float>(layout_->frame_w);
    *oy = static_cast<float>(layout_->view_y) +
          y * static_cast<float>(layout_->view_h) / static_cast<float>(layout_->frame_h);
}

float OverlayBase::length_scale(bool window_space) const
{
    if (window_space || layout_ == nullptr || layout_->frame_w <= 0) return 1.0f;
    // The widths alone give the scale, so lengths agree with map_point vertically only while the
    // view keeps the frame's aspect ratio.
    return static_cast<float>(layout_->view_w) / static_cast<float>(layout_->frame_w);
}

void OverlayBase::to_window(float x, float y, bool window_space, float* out_x, float* out_y) const
{
    // map_point writes through both pointers, so locals stand in and either output may be null.
    float mx = 0.0f, my = 0.0f;
    map_point(x, y, window_space, &mx, &my);
    if (out_x != nullptr) *out_x = mx;
    if (out_y != nullptr) *out_y = my;
}

void OverlayBase::quad(float x0, float y0, float x1, float y1, float w, SDL_Color colour)
{
    const float ex = x1 - x0;
    const float ey = y1 - y0;
    const float d = std::sqrt(ex * ex + ey * ey);
    // A zero-length segment has no direction and would divide by zero; the negated test drops NaN
    // lengths as well.
    if (!(d > 0.0f)) return;
    // The normal is half the width long, which centres the stroke on the segment. From (0, 0) to
    // (10, 0) with width 2 it is (0, 1), giving corners at y = 1 and y = -1.
    const float nx = -ey / d * w * 0.5f;
    const float ny = ex / d * w * 0.5f;
    const SDL_Vertex v[4] = {
        vertex(x0 + nx, y0 + ny, colour),
        vertex(x1 + nx, y1 + ny, colour),
        vertex(x1 - nx, y1 - ny, colour),
        vertex(x0 - nx, y0 - ny, colour),
    };
    // Two triangles sharing the diagonal from corner 0 to corner 2.
    static constexpr int kIndices[6] = {0, 1, 2, 0, 2, 3};
    emit_geometry(v, 4, kIndices, 6);
}

void OverlayBase::draw_line(float x0, float y0, float x1, float y1, float width, uint32_t colour, bool window_space)
{
    float ax = 0.0f, ay = 0.0f, bx = 0.0f, by = 0.0f;
    map_point(x0, y0, window_space, &ax, &ay);
    map_point(x1, y1, window_space, &bx, &by);
    float w = width * length_scale(window_space);
    // Strokes are at least one drawable pixel wide, so thin lines survive a small view; NaN widths
    // become 1 too.
    if (!(w >= 1.0f)) w = 1.0f;
    quad(ax, ay, bx, by, w, colour_of(colour));
}

void OverlayBase::draw_polyline(const OverlayPoint* points, size_t count, float width, uint32_t colour,
                                bool window_space)
{
    if (points == nullptr || count < 2) return;
    for (size_t i = 1; i < count; ++i) {
        draw_line(points[i - 1].x, points[i - 1].y, points[i].x, points[i].y, width, colour, window_space);
    }
    // Discs of the line's own width fill the wedge-shaped gaps at interior points. The two end
    // points get none, so the ends stay flat.
    for (size_t i = 1; i + 1 < count; ++i) fill_circle(points[i].x, points[i].y, width * 0.5f, colour, window_space);
}

void OverlayBase::fill_rect(float x, float y, float w, float h, float, uint32_t colour, bool window_space)
{
    float mx = 0.0f, my = 0.0f;
    map_point(x, y, window_space, &mx, &my);
    const float s = length_scale(window_space);
    emit_rect(SDL_FRect{mx, my, w * s, h * s}, colour_of(colour));
}

void OverlayBase::draw_rect(float x, float y, float w, float h, float, float thickness, uint32_t colour,
                            bool window_space)
{
    // Each stroke is centred on its edge, so half the thickness lies outside the given rectangle.
    draw_line(x, y, x + w, y, thickness, colour, window_space);
    draw_line(x + w, y, x + w, y + h, thickness, colour, window_space);
    draw_line(x + w, y + h, x, y + h, thickness, colour, window_space);
    draw_line(x, y + h, x, y, thickness, colour, window_space);
}

void OverlayBase::fill_circle(float cx, float cy, float r, uint32_t colour, bool window_space)
{
    float mx = 0.0f, my = 0.0f;
    map_point(cx, cy, window_space, &mx, &my);
    const float rr = r * length_scale(window_space);
    // The segment count grows with the radius in drawable pixels: a radius of 50 asks for 40, and
    // one of 10 asks for 8 but gets 12. The upper limit also sizes the vertex array, so the two
    // must stay tied.
    const int n = segment_count(0.8f * rr, 12, kMaxCircleSegments);
    const SDL_Color c = colour_of(colour);
    SDL_Vertex v[3 * kMaxCircleSegments];
    float px = mx + rr, py = my;
    for (int i = 0; i < n; ++i) {
        // Using i + 1 makes the last angle a full turn, which brings the rim back to its starting
        // point at the right of the centre.
        const float a = kTwoPi * static_cast<float>(i + 1) / static_cast<float>(n);
        const float qx = mx + rr * std::cos(a);
        const float qy = my + rr * std::sin(a);
        v[3 * i] = vertex(mx, my, c);
        v[3 * i + 1] = vertex(px, py, c);
        v[3 * i + 2] = vertex(qx, qy, c);
        px = qx;
        py = qy;
    }
    // Without indices the vertices are read in threes, each a triangle of the centre and two
    // neighbouring rim points.
    emit_geometry(v, 3 * n, nullptr, 0);
}

void OverlayBase::draw_circle(float cx, float cy, float r, float thickness, uint32_t colour, bool window_space)
{
    draw_arc(cx, cy, r, thickness, 0.0f, 1.0f, colour, window_space);
}

void OverlayBase::draw_arc(float cx, float cy, float r, float thickness, float start, float end, uint32_t colour,
                           bool window_space)
{
    float mx = 0.0f, my = 0.0f;
    map_point(cx, cy, window_space, &mx, &my);
    const float s = length_scale(window_space);
    const float rr = r * s;
    float t = thickness * s;
    if (!(t >= 1.0f)) t = 1.0f;
    const float sweep = end - start;
    // About one piece per pixel of radius for a full turn, within the limits: a quarter turn at
    // radius 100 asks for 25.
    const int n = segment_count(sweep * rr, 8, kMaxArcSegments);
    const SDL_Color c = colour_of(colour);
    float px = 0.0f, py = 0.0f;
    for (int i = 0; i <= n; ++i) {
        // Subtracting a quarter turn puts 0 at the top, since y grows downward: start 0 gives (mx,
        // my - rr). A value of 0.25 gives the rightmost point, hence clockwise.
        const float theta = (start + sweep * static_cast<float>(i) / static_cast<float>(n)) * kTwoPi - kHalfPi;
        const float qx = mx + rr * std::cos(theta);
        const float qy = my + rr * std::sin(theta);
        // n pieces need n + 1 points; the first only sets the starting position.
        if (i > 0) quad(px, py, qx, qy, t, c);
        px = qx;
        py = qy;
    }
}

SdlOverlay::SdlOverlay(const OverlayLayout* layout, uint32_t now_ms, SDL_Renderer* renderer)
    : OverlayBase(layout, now_ms), renderer_(renderer)
{
    // The blend mode is renderer state and stays set after this overlay is gone. It covers both
    // the filled rectangles and the untextured geometry.
    if (renderer_ != nullptr) SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

void SdlOverlay::emit_geometry(const SDL_Vertex* vertices, int vertex_count, const int* indices, int index_count)
{
    if (renderer_ == nullptr || vertex_count <= 0) return;
    // With no texture, the colour comes from the vertices alone, so the renderer's draw colour
    // does not matter here.
    SDL_RenderGeometry(renderer_, nullptr, vertices, vertex_count, indices, index_count);
}

void SdlOverlay::emit_rect(const SDL_FRect& rect, SDL_Color colour)
{
    if (renderer_ == nullptr) return;
    // Filled rectangles take the renderer's draw colour, so it is set before each fill and remains
    // changed afterwards.
    SDL_SetRenderDrawColor(renderer_, colour.r, colour.g, colour.b, colour.a);
    SDL_RenderFillRectF(renderer_, &rect);
}

}  // namespace ostrel
