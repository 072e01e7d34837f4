// The overlay's primitives: colour order, the view mapping, tessellation
// (segment counts, quad corners, arc direction) through a recording output,
// and the SDL output read back from a software renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "host/host_overlay_sdl.h"
#include "host/host_window_impl.h"

namespace {

using namespace ostrel;

// One recorded output call. When rect is set, r holds the rectangle and the two vectors stay
// empty; otherwise the vectors hold the triangles and r stays zero.
struct Emitted {
    bool rect = false;
    std::vector<SDL_Vertex> vertices;
    std::vector<int> indices;
    SDL_FRect r{};
    SDL_Color colour{};
};

// Overrides the two output hooks of OverlayBase, so the drawing calls run their real mapping and
// tessellation and the result lands in a list in drawable pixels, with no renderer involved.
class RecordingOverlay : public OverlayBase {
public:
    using OverlayBase::OverlayBase;
    // In drawing order. A further draw call may reallocate this vector, so references to its
    // elements must not be used after one.
    std::vector<Emitted> calls;

protected:
    void emit_geometry(const SDL_Vertex* v, int n, const int* idx, int ni) override
    {
        Emitted e;
        // The arrays are copied because the pointers belong to the caller and need not stay valid
        // after the call.
        e.vertices.assign(v, v + n);
        // Null indices mean a plain triangle list, three vertices per triangle, and leave
        // e.indices empty; the circle tests rely on that to tell a fan from a line quad.
        if (idx != nullptr) e.indices.assign(idx, idx + ni);
        if (n > 0) e.colour = v[0].color;
        calls.push_back(std::move(e));
    }
    void emit_rect(const SDL_FRect& r, SDL_Color c) override
    {
        Emitted e;
        e.rect = true;
        e.r = r;
        e.colour = c;
        calls.push_back(std::move(e));
    }
};

// A window state as presentation leaves it: a 240 x 160 frame shown in a
// 960 x 640 view at (20, 0) of a 1000 x 640 drawable.
std::unique_ptr<HostWindow::Impl> laid_out()
{
    auto im = std::make_unique<HostWindow::Impl>();
    im->frame_w = 240;
    im->frame_h = 160;
    im->drawable_w = 1000;
    im->drawable_h = 640;
    im->view_x = 20;
    im->view_y = 0;
    im->view_w = 960;
    im->view_h = 640;
    // 960 / 240 and 640 / 160 both give 4, and (1000 - 960) / 2 gives the 20 pixel margin on the
    // left. Most expected numbers below follow from this scale and offset.
    im->integer_scale = 4;
    return im;
}

constexpr float kEps = 1e-3f;

float dist(float x0, float y0, float x1, float y1)
{
    return std::hypot(x1 - x0, y1 - y0);
}

// Centre of a quad's first edge end (p0) and second (p1): the corners are
// p0 + n, p1 + n, p1 - n, p0 - n.
void quad_ends(const Emitted& e, float* x0, float* y0, float* x1, float* y1)
{
    *x0 = (e.vertices[0].position.x + e.vertices[3].position.x) / 2;
    *y0 = (e.vertices[0].position.y + e.vertices[3].position.y) / 2;
    *x1 = (e.vertices[1].position.x + e.vertices[2].position.x) / 2;
    *y1 = (e.vertices[1].position.y + e.vertices[2].position.y) / 2;
}

// Corners 0 and 3 are p0 + n and p0 - n, so their distance is twice the length of n, the full line
// width.
float quad_width(const Emitted& e)
{
    return dist(e.vertices[0].position.x, e.vertices[0].position.y, e.vertices[3].position.x, e.vertices[3].position.y);
}

TEST(Overlay, ColourIsRgbaWithRedInTheLowByte)
{
    auto im = laid_out();
    RecordingOverlay ov(im.get(), 0);
    // Read from the low byte up, 0xE64AD6FF is FF, D6, 4A, E6: red 255, green 214, blue 74, alpha
    // 230. The second colour has four different small bytes, so any swapped pair of channels
    // shows.
    ov.fill_rect(1, 2, 3, 4, 0, 0xE64AD6FFu, true);
    ov.draw_line(0, 0, 10, 0, 2, 0x04030201u, true);
    ASSERT_EQ(ov.calls.size(), 2u);
    const SDL_Color a = ov.calls[0].colour;
    EXPECT_EQ((std::vector<int>{a.r, a.g, a.b, a.a}), (std::vector<int>{255, 214, 74, 230}));
    // SDL blends vertex colours across a triangle, so one wrong corner would tint the line; each
    // vertex is checked, not just the first.
    for (const SDL_Vertex& v : ov.calls[1].vertices) {
        EXPECT_EQ((std::vector<int>{v.color.r, v.color.g, v.color.b, v.color.a}), (std::vector<int>{1, 2, 3, 4}));
    }
}

TEST(Overlay, QueriesReturnTheWindowsStoredValues)
{
    auto im = laid_out();
    im->px_per_mm = 5.5f;
    // Four different insets, so that two exchanged sides cannot pass.
    im->inset_left = 1;
    im->inset_top = 2;
    im->inset_right = 3;
    im->inset_bottom = 4;
    RecordingOverlay ov(im.get(), 1234);
    EXPECT_EQ(ov.drawable_width(), 1000);
    EXPECT_EQ(ov.drawable_height(), 640);
    const OverlayViewRect v = ov.view_rect();
    EXPECT_EQ((std::vector<int>{v.x, v.y, v.w, v.h, v.integer_scale}), (std::vector<int>{20, 0, 960, 640, 4}));
    EXPECT_EQ(ov.frame_width(), 240);
    EXPECT_EQ(ov.frame_height(), 160);
    EXPECT_FLOAT_EQ(ov.px_per_mm(), 5.5f);
    const OverlayInsets in = ov.safe_insets();
    EXPECT_EQ((std::vector<int>{in.left, in.top, in.right, in.bottom}), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(ov.now_ms(), 1234u);
    EXPECT_FALSE(ov.can_draw_text());
    // With can_draw_text() false, the call must be accepted and produce no output at all.
    ov.draw_text(10, 10, 12, 0xFFFFFFFFu, "A", true, true);
    EXPECT_TRUE(ov.calls.empty());
    const OverlayReserved r = ov.reserved_19();
    EXPECT_EQ(r.lo, 0u);
    EXPECT_EQ(r.hi, 0u);
}

TEST(Overlay, ViewSpaceMapsOntoTheViewAndScalesLengths)
{
    auto im = laid_out();
    RecordingOverlay ov(im.get(), 0);
    float x = 0, y = 0;
    // x = 20 + 120 * 4 = 500 and y = 0 + 80 * 4 = 320. With the window-space flag set, the same
    // point passes through unchanged.
    ov.to_window(120, 80, false, &x, &y);
    EXPECT_FLOAT_EQ(x, 500.0f);
    EXPECT_FLOAT_EQ(y, 320.0f);
    ov.to_window(120, 80, true, &x, &y);
    EXPECT_FLOAT_EQ(x, 120.0f);
    EXPECT_FLOAT_EQ(y, 80.0f);
    ov.to_window(240, 160, false, &x, nullptr);  // either output may be null
    EXPECT_FLOAT_EQ(x, 980.0f);

    // Width 1.5 in view pixels is 6 drawable pixels.
    ov.draw_line(10, 20, 110, 20, 1.5f, 0xFFFFFFFFu, false);
    ASSERT_EQ(ov.calls.size(), 1u);
    float x0, y0, x1, y1;
    quad_ends(ov.calls[0], &x0, &y0, &x1, &y1);
    // Line ends map to 20 + 10 * 4 = 60 and 20 + 110 * 4 = 460; y is 20 * 4 = 80, as the view has
    // no offset from the top.
    EXPECT_NEAR(x0, 60.0f, kEps);
    EXPECT_NEAR(y0, 80.0f, kEps);
    EXPECT_NEAR(x1, 460.0f, kEps);
    EXPECT_NEAR(quad_width(ov.calls[0]), 6.0f, kEps);

    // Rectangles: position mapped, both sides times the length scale.
    ov.fill_rect(30, 40, 10, 5, 3, 0xFFFFFFFFu, false);
    const SDL_FRect r = ov.calls[1].r;
    EXPECT_TRUE(ov.calls[1].rect);
    // Only the position gets the view offset: x is 20 + 30 * 4 = 140, while the width is just 10 *
    // 4 = 40.
    EXPECT_FLOAT_EQ(r.x, 140.0f);
    EXPECT_FLOAT_EQ(r.y, 160.0f);
    EXPECT_FLOAT_EQ(r.w, 40.0f);
    EXPECT_FLOAT_EQ(r.h, 20.0f);
}

TEST(Overlay, FramesWithMarginsMapByTheirOwnSize)
{
    // A 300 x 200 frame (margins included) shown 600 x 400 at (100, 50).
    auto im = laid_out();
    im->frame_w = 300;
    im->frame_h = 200;
    im->view_x = 100;
    im->view_y = 50;
    im->view_w = 600;
    im->view_h = 400;
    RecordingOverlay ov(im.get(), 0);
    float x = 0, y = 0;
    ov.to_window(0, 0, false, &x, &y);
    EXPECT_FLOAT_EQ(x, 100.0f);
    EXPECT_FLOAT_EQ(y, 50.0f);
    // The scale is 600 / 300 = 2, so x = 100 + 300 * 2 = 700 and y = 50 + 100 * 2 = 250. Dividing
    // by a fixed 240 would give 2.5 and put x at 850.
    ov.to_window(300, 100, false, &x, &y);
    EXPECT_FLOAT_EQ(x, 700.0f);
    EXPECT_FLOAT_EQ(y, 250.0f);
}

TEST(Overlay, BeforeTheFirstLayoutViewSpaceCollapsesToTheOrigin)
{
    HostWindow::Impl im;  // no present yet: view 0 x 0
    RecordingOverlay ov(&im, 0);
    // Starting at -1 proves that the zeros below were written by the call and are not left over.
    float x = -1, y = -1;
    ov.to_window(120, 80, false, &x, &y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    ov.fill_rect(50, 60, 10, 10, 0, 0xFFFFFFFFu, false);
    // The rectangle is still sent on, at the origin, so an unlaid view does not suppress
    // rectangles. The line further down is dropped and leaves the count at 1.
    ASSERT_EQ(ov.calls.size(), 1u);
    EXPECT_EQ(ov.calls[0].r.x, 0.0f);
    EXPECT_EQ(ov.calls[0].r.y, 0.0f);
    // Window space is not affected.
    ov.to_window(120, 80, true, &x, &y);
    EXPECT_EQ(x, 120.0f);
    // Both end points collapse onto the origin: a zero-length line, nothing drawn.
    ov.draw_line(10, 10, 100, 100, 2, 0xFFFFFFFFu, false);
    EXPECT_EQ(ov.calls.size(), 1u);
}

TEST(Overlay, LineQuadCornersAndMinimumWidth)
{
    auto im = laid_out();
    RecordingOverlay ov(im.get(), 0);
    // A line of no length has no direction, so its normal would need a division by zero; it is
    // skipped before that.
    ov.draw_line(10, 10, 10, 10, 4, 0xFFFFFFFFu, true);  // zero length
    EXPECT_TRUE(ov.calls.empty());

    ov.draw_line(10, 20, 40, 60, 10, 0xFFFFFFFFu, true);  // length 50
    ASSERT_EQ(ov.calls.size(), 1u);
    const Emitted& q = ov.calls[0];
    ASSERT_EQ(q.vertices.size(), 4u);
    // Two triangles that share the diagonal from corner 0 to corner 2.
    EXPECT_EQ(q.indices, (std::vector<int>{0, 1, 2, 0, 2, 3}));
    // n = (-(40), 30) / 50 * 5 = (-4, 3).
    const float want[4][2] = {{6, 23}, {36, 63}, {44, 57}, {14, 17}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(q.vertices[i].position.x, want[i][0], kEps) << i;
        EXPECT_NEAR(q.vertices[i].position.y, want[i][1], kEps) << i;
    }

    // Widths are raised to at least one drawable pixel, so 0.25 is drawn as 1 and a thin line does
    // not vanish.
    ov.draw_line(0, 0, 10, 0, 0.25f, 0xFFFFFFFFu, true);  // below 1 drawable pixel
    EXPECT_NEAR(quad_width(ov.calls[1]), 1.0f, kEps);
}

TEST(Overlay, PolylineJointsOnlyAtInteriorPoints)
{
    auto im = laid_out();
    RecordingOverlay ov(im.get(), 0);
    const OverlayPoint two[2] = {{0, 0}, {10, 0}};
    ov.draw_polyline(two, 1, 4, 0xFFFFFFFFu, true);
    EXPECT_TRUE(ov.calls.empty());
    ov.draw_polyline(two, 2, 4, 0xFFFFFFFFu, true);
    ASSERT_EQ(ov.calls.size(), 1u);
    EXPECT_EQ(ov.calls[0].vertices.size(), 4u);

    ov.calls.clear();
    const OverlayPoint four[4] = {{0, 0}, {10, 0}, {10, 10}, {20, 10}};
    ov.draw_polyline(four, 4, 4, 0xFFFFFFFFu, true);
    // Joints are drawn after the lines, so calls 3 and 4 belong to the interior points four[1] and
    // four[2]; the two outer ends get none.
    ASSERT_EQ(ov.calls.size(), 5u);  // three lines, then two joints
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ov.calls[i].vertices.size(), 4u) << i;
    for (int j = 0; j < 2; ++j) {
        const Emitted& fan = ov.calls[3 + j];
        // 12 segments of three vertices each, without indices. The joint radius is half the line
        // width, 4 / 2 = 2, so the disc just fills the gap between two quads.
        ASSERT_EQ(fan.vertices.size(), 36u);  // radius 2: the 12-segment minimum
        const float cx = four[1 + j].x, cy = four[1 + j].y;
        EXPECT_NEAR(fan.vertices[0].position.x, cx, kEps);
        EXPECT_NEAR(fan.vertices[0].position.y, cy, kEps);
        EXPECT_NEAR(dist(cx, cy, fan.vertices[1].position.x, fan.vertices[1].position.y), 2.0f, kEps);
    }
}

TEST(Overlay, RectangleOutlineIsFourLinesTopRightBottomLeft)
{
    auto im = laid_out();
    RecordingOverlay ov(im.get(), 0);
    // The 2 is the line width; the 5 before it does not shorten the sides, which still meet at the
    // corners. Lines are centred on the edges, so half of the width lies outside the rectangle.
    ov.draw_rect(10, 20, 30, 40, 5, 2, 0xFFFFFFFFu, true);
    ASSERT_EQ(ov.calls.size(), 4u);
    const float want[4][4] = {{10, 20, 40, 20}, {40, 20, 40, 60}, {40, 60, 10, 60}, {10, 60, 10, 20}};
    for (int i = 0; i < 4; ++i) {
        float x0, y0, x1, y1;
        quad_ends(ov.calls[i], &x0, &y0, &x1, &y1);
        EXPECT_NEAR(x0, want[i][0], kEps) << i;
        EXPECT_NEAR(y0, want[i][1], kEps) << i;
        EXPECT_NEAR(x1, want[i][2], kEps) << i;
        EXPECT_NEAR(y1, want[i][3], kEps) << i;
        EXPECT_NEAR(quad_width(ov.calls[i]), 2.0f, kEps) << i;
    }
}

TEST(Overlay, FilledCircleSegments)
{
    struct Case {
        float r;
        bool window_space;
        size_t segments;
    };
    // The counts follow four fifths of the radius in drawable pixels, rounded down and held within
    // 12 to 64: 16 gives 12.8 and so 12, 16.25 gives 13, 50 gives 40, and 100 gives 80, cut to 64.
    // The two view-space rows show that the radius is scaled first, 25 * 4 = 100.
    const Case cases[] = {
        {5, true, 12},  {16, true, 12},  {16.25f, true, 13}, {17, true, 13},  {50, true, 40},
        {80, true, 64}, {100, true, 64}, {0, true, 12},      {25, false, 64},  // 100 drawable pixels in the 4x view
        {4, false, 12},                                                        // 16 drawable pixels
    };
    auto im = laid_out();
    for (const Case& c : cases) {
        RecordingOverlay ov(im.get(), 0);
        ov.fill_circle(60, 40, c.r, 0xFFFFFFFFu, c.window_space);
        ASSERT_EQ(ov.calls.size(), 1u) << c.r;  // one fan
        const Emitted& fan = ov.calls[0];
        ASSERT_EQ(fan.vertices.size(), 3 * c.segments) << c.r;
        EXPECT_TRUE(fan.indices.empty());
        float cx = 60, cy = 40;
        ov.to_window(60, 40, c.window_space, &cx, &cy);
        const float rr = c.window_space ? c.r : c.r * 4;
        // Triangle i is (centre, p_i, p_i+1), starting at angle 0, closing at p_0.
        for (size_t i = 0; i < c.segments; ++i) {
            const SDL_Vertex* t = &fan.vertices[3 * i];
            EXPECT_NEAR(t[0].position.x, cx, kEps);
            EXPECT_NEAR(t[0].position.y, cy, kEps);
            const float a = 6.2831853f * static_cast<float>(i) / static_cast<float>(c.segments);
            EXPECT_NEAR(t[1].position.x, cx + rr * std::cos(a), 1e-2f) << c.r << " " << i;
            EXPECT_NEAR(t[1].position.y, cy + rr * std::sin(a), 1e-2f) << c.r << " " << i;
            // First rim point of the following triangle; the modulo leads the last triangle back
            // to number 0, so a gap at the closing seam would be caught.
            const SDL_Vertex& next = fan.vertices[3 * ((i + 1) % c.segments) + 1];
            EXPECT_NEAR(t[2].position.x, next.position.x, 1e-2f);
            EXPECT_NEAR(t[2].position.y, next.position.y, 1e-2f);
        }
    }
}

TEST(Overlay, CircleOutlineAndArcSegments)
{
    struct Case {
        float r;
        float start, end;
        size_t segments;
    };
    // Here the count is the radius times the fraction of a turn, rounded down and held within 8 to
    // 96: 8.9 gives 8, 200 is cut to 96, and half a turn at 50 gives 25. Each segment is drawn as
    // a line of its own.
    const Case cases[] = {
        {50, 0, 1, 50},  {5, 0, 1, 8},      {9, 0, 1, 9},          {8.9f, 0, 1, 8},
        {200, 0, 1, 96}, {50, 0, 0.5f, 25}, {50, 0.25f, 0.25f, 8},
    };
    auto im = laid_out();
    for (const Case& c : cases) {
        RecordingOverlay ov(im.get(), 0);
        if (c.start == 0 && c.end == 1) {
            ov.draw_circle(100, 100, c.r, 2, 0xFFFFFFFFu, true);
        } else {
            ov.draw_arc(100, 100, c.r, 2, c.start, c.end, 0xFFFFFFFFu, true);
        }
        const size_t drawn = ov.calls.size();
        // A sweep of zero puts every point on one spot: its quads are empty.
        EXPECT_EQ(drawn, c.start == c.end ? 0u : c.segments) << c.r << " " << c.start << ".." << c.end;
        for (const Emitted& q : ov.calls) EXPECT_EQ(q.vertices.size(), 4u);
    }

    // Arcs start straight up and run clockwise on screen: a quarter turn from
    // 0 ends at the right of the centre; the thickness is scaled (view space).
    RecordingOverlay ov(im.get(), 0);
    ov.draw_arc(100, 100, 10, 0.5f, 0, 0.25f, 0xFFFFFFFFu, false);  // r' = 40, t' = 2
    // 40 drawable pixels times a quarter turn gives 10 segments.
    ASSERT_EQ(ov.calls.size(), 10u);
    float cx, cy;
    ov.to_window(100, 100, false, &cx, &cy);
    float x0, y0, x1, y1;
    quad_ends(ov.calls.front(), &x0, &y0, &x1, &y1);
    EXPECT_NEAR(x0, cx, 1e-2f);
    // Screen y grows downwards, so the top of the circle is cy - 40.
    EXPECT_NEAR(y0, cy - 40, 1e-2f);
    EXPECT_GT(x1, x0);  // moving right from the top
    quad_ends(ov.calls.back(), &x0, &y0, &x1, &y1);
    EXPECT_NEAR(x1, cx + 40, 1e-2f);
    EXPECT_NEAR(y1, cy, 1e-2f);
    EXPECT_NEAR(quad_width(ov.calls.front()), 2.0f, 1e-3f);
}

TEST(Overlay, NonFiniteSizesStayBounded)
{
    auto im = laid_out();
    RecordingOverlay ov(im.get(), 0);
    // Converting NaN or infinity to an integer is undefined in C++, so the segment count must be
    // bounded before the conversion. NaN ends at the minimum of 12 (36 vertices), infinity at the
    // maximum of 64.
    ov.fill_circle(10, 10, NAN, 0xFFFFFFFFu, true);
    ov.fill_circle(10, 10, INFINITY, 0xFFFFFFFFu, true);
    ov.draw_arc(10, 10, INFINITY, 1, 0, 1, 0xFFFFFFFFu, true);
    ov.draw_arc(10, 10, 5, 1, 0, NAN, 0xFFFFFFFFu, true);
    ASSERT_GE(ov.calls.size(), 2u);
    EXPECT_EQ(ov.calls[0].vertices.size(), 36u);
    EXPECT_EQ(ov.calls[1].vertices.size(), 3u * 64u);
    // An upper bound only: two fans, at most 96 lines from the infinite arc and at most 8 from the
    // NaN one. How many of those lines with non-finite ends get drawn is left open.
    EXPECT_LE(ov.calls.size(), 2u + 96u + 8u);
}

// SdlOverlay on a software renderer: what reaches the pixels.
class SdlOverlayPixels : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RGBA32 names a byte order in memory, red first, so the reads in pixel() mean the same on
        // little- and big-endian machines.
        surface_ = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_RGBA32);
        ASSERT_NE(surface_, nullptr) << SDL_GetError();
        // Draws straight into the surface, so no window is needed.
        renderer_ = SDL_CreateSoftwareRenderer(surface_);
        ASSERT_NE(renderer_, nullptr) << SDL_GetError();
        // Blending is left off on purpose for what follows: the half-transparent case comes out at
        // 128 only if the overlay switches blending on for itself.
        SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        // A 240 x 160 frame shown at 1/4 in a 60 x 40 view at (2, 4).
        im_.frame_w = 240;
        im_.frame_h = 160;
        im_.view_x = 2;
        im_.view_y = 4;
        im_.view_w = 60;
        im_.view_h = 40;
    }
    void TearDown() override
    {
        // The renderer goes first because it draws into the surface. Both checks are needed, since
        // TearDown also runs when an assertion in SetUp has failed.
        if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
        if (surface_ != nullptr) SDL_FreeSurface(surface_);
    }
    std::vector<int> pixel(int x, int y)
    {
        uint8_t p[4] = {};
        SDL_Rect r{x, y, 1, 1};
        // One pixel is read, so the row pitch is its 4 bytes. Alpha is read too but dropped from
        // the result.
        EXPECT_EQ(SDL_RenderReadPixels(renderer_, &r, SDL_PIXELFORMAT_RGBA32, p, 4), 0) << SDL_GetError();
        return {p[0], p[1], p[2]};
    }

    SDL_Surface* surface_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    HostWindow::Impl im_;
};

TEST_F(SdlOverlayPixels, ChannelsAndBlending)
{
    SdlOverlay ov(&im_, 0, renderer_);
    ov.fill_rect(0, 0, 10, 10, 0, 0xFF4AD6FFu, true);   // opaque
    ov.fill_rect(20, 0, 10, 10, 0, 0x800000FFu, true);  // half-transparent red
    EXPECT_EQ(pixel(5, 5), (std::vector<int>{255, 214, 74}));
    const std::vector<int> half = pixel(25, 5);
    // Alpha 0x80 is 128 of 255, so full red over black gives about 128; the tolerance of 2 allows
    // for rounding in the blend.
    EXPECT_NEAR(half[0], 128, 2);
    EXPECT_EQ(half[1], 0);
    EXPECT_EQ(half[2], 0);
    EXPECT_EQ(pixel(15, 5), (std::vector<int>{0, 0, 0}));
}

TEST_F(SdlOverlayPixels, GeometryLandsInTheView)
{
    SdlOverlay ov(&im_, 0, renderer_);
    // View-space disc of radius 20 (5 drawable pixels) at the frame centre,
    // which lies at (32, 24) in the drawable.
    ov.fill_circle(120, 80, 20, 0xFF00FF00u, false);
    // A window-space line across the bottom.
    ov.draw_line(0, 60, 64, 60, 3, 0xFFFF0000u, true);
    EXPECT_EQ(pixel(32, 24), (std::vector<int>{0, 255, 0}));
    // 3 pixels from the centre is inside the radius of 5, while the next two points, 7 and 8
    // pixels away, are outside. A disc drawn with the unscaled radius of 20 would cover them.
    EXPECT_EQ(pixel(35, 24), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(pixel(39, 24), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(pixel(32, 32), (std::vector<int>{0, 0, 0}));
    // 0xFFFF0000 is blue here, since red is the low byte. A width of 3 around y = 60 reaches from
    // 58.5 to 61.5, so row 60 is covered and row 56 is not.
    EXPECT_EQ(pixel(10, 60), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ(pixel(10, 56), (std::vector<int>{0, 0, 0}));
}

}  // namespace
