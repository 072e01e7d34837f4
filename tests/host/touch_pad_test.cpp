// The on-screen touch pad: its layout and hit test on a window state built by
// hand, and pointer routing, the toggle and the [Touch] section of config.ini
// on an open window (SDL's dummy video driver).
#include "host/touch_pad.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "host/touch_input.h"
#include "support/temp_dir.h"
#include "window_test_support.h"

namespace {

using namespace ostrel;

// Pixels per millimetre at 96 dots per inch, about 3.78; an inch is 25.4 mm.
constexpr float kPxPerMm96 = 96.0f / 25.4f;

// Key bits with a set bit meaning pressed, the sense used by the hit test and by pointer slots.
// The window's poll reports the opposite sense, which pressed() in the window fixture turns round.
constexpr uint16_t kA = 1 << 0, kB = 1 << 1, kSelect = 1 << 2, kStart = 1 << 3, kRight = 1 << 4, kLeft = 1 << 5,
                   kUp = 1 << 6, kDown = 1 << 7, kR = 1 << 8, kL = 1 << 9;

// A window state and the pad it must produce. Insets are given as left, top, right and bottom, and
// the toggle position as fractions, used when toggle_saved is set.
struct LayoutCase {
    const char* name;
    int32_t w, h;
    int32_t view[4];
    int32_t insets[4];
    float px_per_mm;
    bool toggle_saved;
    float toggle_x, toggle_y;
    // d-pad x, y, radius, arm; A x, y, r; B x, y; L x, y, w, h; R x, y;
    // Select x, y, w, h; Start x, y; toggle x, y, w, h.
    float want[25];
};

// Copies just the fields a layout depends on; the rest of the state keeps its defaults. No window
// is opened.
void fill(HostWindow::Impl& im, const LayoutCase& c)
{
    im.drawable_w = c.w;
    im.drawable_h = c.h;
    im.view_x = c.view[0];
    im.view_y = c.view[1];
    im.view_w = c.view[2];
    im.view_h = c.view[3];
    im.inset_left = c.insets[0];
    im.inset_top = c.insets[1];
    im.inset_right = c.insets[2];
    im.inset_bottom = c.insets[3];
    im.px_per_mm = c.px_per_mm;
    im.toggle_position_saved = c.toggle_saved ? 1 : 0;
    im.toggle_x = c.toggle_x;
    im.toggle_y = c.toggle_y;
}

TEST(TouchPadLayout, PlacesThePartsInMillimetresAroundTheView)
{
    // In portrait the d-pad is centred between the view and the bottom, (213 + 640) / 2 = 426.5,
    // and the parts shrink when space is short. A gap of 151 pixels, 39.95 mm, gives a scale of
    // 0.799 and a radius of 34.73. The toggle keeps its size at any scale. If too little room is
    // left below the view, the rows are stacked up from the bottom and overlap it, as with L at
    // 368.09 over a view that ends at 580.
    const LayoutCase cases[] = {
        {"landscape, narrow side bars",
         1280,
         720,
         {100, 0, 1080, 720},
         {0, 0, 0, 0},
         kPxPerMm96,
         false,
         0,
         0,
         {58.58f, 638.74f, 43.46f,  34.02f,   1240.31f, 616.63f, 24.57f,  1183.81f, 660.85f,
          15.12f, 15.12f,  68.03f,  28.35f,   1196.85f, 15.12f,  587.09f, 687.87f,  41.57f,
          17.01f, 651.34f, 687.87f, 1238.43f, 686.89f,  30.24f,  21.77f}},
        {"landscape, wide side bars, insets",
         1280,
         720,
         {320, 0, 640, 720},
         {20, 10, 30, 40},
         kPxPerMm96,
         false,
         0,
         0,
         {170.00f, 598.74f, 43.46f,  34.02f,   1133.25f, 576.63f, 24.57f,  1076.75f, 620.85f,
          35.12f,  25.12f,  68.03f,  28.35f,   1166.85f, 25.12f,  582.09f, 647.87f,  41.57f,
          17.01f,  646.34f, 647.87f, 1208.43f, 646.89f,  30.24f,  21.77f}},
        {"portrait, room below the view",
         320,
         640,
         {0, 0, 320, 213},
         {0, 0, 0, 0},
         kPxPerMm96,
         false,
         0,
         0,
         {58.58f, 426.50f, 43.46f,  34.02f,  280.31f, 404.39f, 24.57f,  223.81f, 448.61f,
          15.12f, 213.00f, 68.03f,  28.35f,  236.85f, 213.00f, 107.09f, 611.65f, 41.57f,
          17.01f, 171.34f, 611.65f, 278.43f, 606.89f, 30.24f,  21.77f}},
        {"portrait, narrow: scale 0.65",
         150,
         400,
         {0, 0, 150, 100},
         {0, 0, 0, 0},
         kPxPerMm96,
         false,
         0,
         0,
         {38.08f, 250.00f, 28.25f,  22.11f,  124.20f, 235.63f, 15.97f, 87.48f,  264.37f,
          9.83f,  100.00f, 44.22f,  18.43f,  95.95f,  100.00f, 36.64f, 381.57f, 27.02f,
          11.06f, 86.34f,  381.57f, 108.43f, 366.89f, 30.24f,  21.77f}},
        {"portrait, 40 mm below: scale 0.8",
         320,
         640,
         {0, 0, 320, 489},
         {0, 0, 0, 0},
         kPxPerMm96,
         false,
         0,
         0,
         {46.81f, 564.50f, 34.73f,  27.18f,  288.29f, 546.83f, 19.63f,  243.14f, 582.17f,
          12.08f, 489.00f, 54.36f,  22.65f,  253.56f, 489.00f, 115.44f, 617.35f, 33.22f,
          13.59f, 171.34f, 617.35f, 278.43f, 606.89f, 30.24f,  21.77f}},
        {"portrait, 200 dpi, little room: rows from the bottom",
         320,
         640,
         {0, 100, 320, 480},
         {0, 24, 0, 16},
         200.0f / 25.4f,
         false,
         0,
         0,
         {79.33f, 496.05f, 58.86f,  46.06f,  266.26f, 466.11f, 33.27f, 189.74f, 525.99f,
          20.47f, 368.09f, 92.13f,  38.39f,  207.40f, 368.09f, 80.08f, 585.61f, 56.30f,
          23.03f, 183.62f, 585.61f, 233.39f, 555.02f, 62.99f,  45.35f}},
        {"saved toggle past the corner stays inside the safe area",
         1280,
         720,
         {100, 0, 1080, 720},
         {20, 10, 30, 40},
         kPxPerMm96,
         true,
         1.0f,
         0.0f,
         {78.58f, 598.74f, 43.46f,  34.02f,   1210.31f, 576.63f, 24.57f,  1153.81f, 620.85f,
          35.12f, 25.12f,  68.03f,  28.35f,   1166.85f, 25.12f,  582.09f, 647.87f,  41.57f,
          17.01f, 646.34f, 647.87f, 1219.76f, 10.00f,   30.24f,  21.77f}},
    };
    for (const LayoutCase& c : cases) {
        HostWindow::Impl im;
        fill(im, c);
        TouchPadLayout p;
        touch_pad_layout(&p, &im);
        const float got[25] = {p.dpad_x,   p.dpad_y,   p.dpad_radius, p.dpad_arm, p.a_x,      p.a_y,     p.a_radius,
                               p.b_x,      p.b_y,      p.l_x,         p.l_y,      p.l_w,      p.l_h,     p.r_x,
                               p.r_y,      p.select_x, p.select_y,    p.select_w, p.select_h, p.start_x, p.start_y,
                               p.toggle_x, p.toggle_y, p.toggle_w,    p.toggle_h};
        // The table holds two decimals, so the tolerance is just above one unit in the last place.
        // The last case puts the toggle at 1280 - 30 - 30.24 = 1219.76, against the right inset
        // and not the window edge.
        for (int i = 0; i < 25; ++i) EXPECT_NEAR(got[i], c.want[i], 0.011f) << c.name << " field " << i;
        // Sizes that follow from the others.
        EXPECT_FLOAT_EQ(p.b_radius, p.a_radius) << c.name;
        EXPECT_FLOAT_EQ(p.r_w, p.l_w) << c.name;
        EXPECT_FLOAT_EQ(p.start_w, p.select_w) << c.name;
    }
}

// The window is tall enough that width alone decides the scale.
TEST(TouchPadLayout, PortraitScaleStaysBetweenTheLimits)
{
    // Safe widths from 30 mm to 200 mm, with plenty of room below the view.
    for (int width = 113; width <= 756; width += 37) {
        HostWindow::Impl im;
        im.drawable_w = width;
        im.drawable_h = 2000;
        im.view_w = width;
        im.view_h = 100;
        im.px_per_mm = kPxPerMm96;
        TouchPadLayout p;
        touch_pad_layout(&p, &im);
        // Recovers the scale from the d-pad, whose radius is 11.5 mm at full size.
        const float s = p.dpad_radius / (11.5f * kPxPerMm96);
        const float mm = static_cast<float>(width) / kPxPerMm96;
        EXPECT_GE(s, 0.65f - 1e-5f) << width;
        EXPECT_LE(s, 1.0f + 1e-5f) << width;
        // Below this width the scale rests on its lower limit, and from 63.95 mm on it is at full
        // size. For widths between the two, only the limits are checked.
        if (mm < 41.6f) {
            EXPECT_NEAR(s, 0.65f, 1e-4f) << width;
        }
        if (mm >= 63.95f) {
            EXPECT_NEAR(s, 1.0f, 1e-4f) << width;
        }
    }
}

TEST(TouchPadHitTest, PressesTheKeysOfThePartsUnderThePoint)
{
    // Round numbers set by hand, so that distances can be read off the cases: the d-pad and both
    // buttons have a radius of 20, and the buttons lie 45 apart, close enough for their touch
    // areas to overlap.
    TouchPadLayout p;
    p.dpad_x = 100, p.dpad_y = 100, p.dpad_radius = 20, p.dpad_arm = 16;
    p.a_x = 200, p.a_y = 100, p.a_radius = 20;
    p.b_x = 200, p.b_y = 145, p.b_radius = 20;
    p.l_x = 10, p.l_y = 10, p.l_w = 30, p.l_h = 10;
    p.r_x = 300, p.r_y = 10, p.r_w = 30, p.r_h = 10;
    p.select_x = 100, p.select_y = 200, p.select_w = 20, p.select_h = 10;
    p.start_x = 140, p.start_y = 200, p.start_w = 20, p.start_h = 10;
    // The d-pad ignores offsets up to 0.18 R (3.6) and answers at 0.2 R (4). It reaches 1.35 R, or
    // 27, on each axis separately, so the corner (127, 127) still counts. Buttons reach 1.3 radii,
    // or 26: the point 22.5 from both A and B presses both.
    const struct {
        float x, y;
        uint16_t keys;
    } cases[] = {
        {100, 100, 0},     // dead zone
        {103.6f, 100, 0},  // 0.18 R
        {104, 100, kRight}, {80, 100, kLeft},       {100, 80, kUp},
        {100, 120, kDown},  {127, 100, kRight},  // 1.35 R along an axis
        {127.5f, 100, 0},   {100, 72.5f, 0},        {100, 73, kUp},
        {110, 110, kDown},  // |dx| = |dy|: up or down
        {110, 90, kUp},     {90, 110, kDown},       {127, 127, kDown},
        {73, 73, kUp},      {112, 105, kRight},     {95, 120, kDown},
        {226, 100, kA},  // 1.3 radii from A
        {174, 100, kA},     {226.5f, 100, 0},       {200, 171, kB},
        {200, 171.5f, 0},   {200, 122.5f, kA | kB},  // both buttons at once
        {8, 8, kL},         {7.9f, 10, 0},          {42, 22, kL},
        {42.1f, 15, 0},     {298, 15, kR},          {332, 15, kR},
        {332.1f, 15, 0},    {110, 198, kSelect},    {110, 212, kSelect},
        {110, 212.1f, 0},   {150, 205, kStart},     {130, 205, 0},  // between Select and Start
        {400, 400, 0},
    };
    // The last argument is the density. At 1 px per mm the rectangles grow by 2 pixels on each
    // side, so L, which starts at 10, answers from 8.
    for (const auto& c : cases) EXPECT_EQ(touch_pad_hit_test(&p, c.x, c.y, 1.0f), c.keys) << c.x << "," << c.y;
    // The slop grows the rectangles only.
    EXPECT_EQ(touch_pad_hit_test(&p, 6, 15, 2.0f), kL);
    // At double density L answers from 10 - 4 = 6, but A still ends 26 pixels from its centre, so
    // a point 29 away misses.
    EXPECT_EQ(touch_pad_hit_test(&p, 229, 100, 2.0f), 0);
}

// The result combines the keys of several pointers, so two fingers can hold different parts at
// once. A slot counts only while it is both active and on the pad: stale keys in a released slot,
// or keys in a forwarded one, must not leak through.
TEST(TouchPadHitTest, PressedKeysAreThoseOfActivePointersOnThePad)
{
    HostWindow::Impl im;
    im.pointers[0].active = 1, im.pointers[0].on_pad = 1, im.pointers[0].pad_keys = kA;
    im.pointers[3].active = 1, im.pointers[3].on_pad = 1, im.pointers[3].pad_keys = kUp | kL;
    im.pointers[4].active = 0, im.pointers[4].on_pad = 1, im.pointers[4].pad_keys = kB;         // not down
    im.pointers[5].active = 1, im.pointers[5].forwarded = 1, im.pointers[5].pad_keys = kStart;  // not on the pad
    EXPECT_EQ(touch_pad_pressed_keys(&im), kA | kUp | kL);
    // A missing window state means no keys pressed.
    EXPECT_EQ(touch_pad_pressed_keys(nullptr), 0);
}

// Every primitive the pad asks of an overlay, in order.
struct DrawCall {
    // The name of the primitive, compared as text by expect_call.
    std::string op;
    // Position, size and thickness in the order the overlay receives them. It stays empty for
    // lines, polylines and arcs, which are recorded by name and colour.
    std::vector<float> args;
    uint32_t colour = 0;
    std::string text;
};

// Stands in for the real renderer and keeps the calls for inspection. Its size and density queries
// return 0, so a pad that took its measures from the overlay instead of the window state would be
// drawn wrongly and fail the comparisons.
class RecordingOverlay final : public HostOverlay {
public:
    // The flag decides what can_draw_text() answers, which lets a test see the pad both with and
    // without labels.
    explicit RecordingOverlay(bool text) : text_(text) {}
    std::vector<DrawCall> calls;

    int32_t drawable_width() const override { return 0; }
    int32_t drawable_height() const override { return 0; }
    OverlayViewRect view_rect() const override { return {}; }
    int32_t frame_width() const override { return 240; }
    int32_t frame_height() const override { return 160; }
    float px_per_mm() const override { return 0; }
    OverlayInsets safe_insets() const override { return {}; }
    uint32_t now_ms() const override { return 0; }
    void to_window(float x, float y, bool, float* ox, float* oy) const override
    {
        *ox = x;
        *oy = y;
    }
    // The coordinates are dropped, but the call is still recorded, so an unexpected line would
    // upset the call counts.
    void draw_line(float, float, float, float, float, uint32_t c, bool ws) override { add("line", {}, c, ws); }
    void draw_polyline(const OverlayPoint*, size_t, float, uint32_t c, bool ws) override { add("polyline", {}, c, ws); }
    void fill_rect(float x, float y, float w, float h, float corner, uint32_t c, bool ws) override
    {
        add("fill_rect", {x, y, w, h, corner}, c, ws);
    }
    void draw_rect(float x, float y, float w, float h, float corner, float t, uint32_t c, bool ws) override
    {
        add("draw_rect", {x, y, w, h, corner, t}, c, ws);
    }
    void fill_circle(float x, float y, float r, uint32_t c, bool ws) override { add("fill_circle", {x, y, r}, c, ws); }
    void draw_circle(float x, float y, float r, float t, uint32_t c, bool ws) override
    {
        add("draw_circle", {x, y, r, t}, c, ws);
    }
    void draw_arc(float, float, float, float, float, float, uint32_t c, bool ws) override { add("arc", {}, c, ws); }
    bool can_draw_text() const override { return text_; }
    void draw_text(float x, float y, float size, uint32_t c, const char* text, bool centred, bool ws) override
    {
        // Labels are placed by the middle of their part, so text that is not centred would sit to
        // one side.
        EXPECT_TRUE(centred) << text;
        add("text", {x, y, size}, c, ws);
        // add() has just appended the entry, so back() is this call's record.
        calls.back().text = text;
    }
    OverlayReserved reserved_19() const override { return {}; }

private:
    void add(const char* op, std::vector<float> args, uint32_t colour, bool window_space)
    {
        // The pad is laid out in window pixels. A primitive sent in view space would be scaled and
        // shifted with the game picture.
        EXPECT_TRUE(window_space) << op;
        calls.push_back({op, std::move(args), colour, {}});
    }
    bool text_;
};

// The 1280 x 720 landscape window state at a density of `dpi`.
void drawn_state(HostWindow::Impl& im, float dpi)
{
    im.drawable_w = 1280;
    im.drawable_h = 720;
    im.view_x = 100;
    im.view_w = 1080;
    im.view_h = 720;
    // Dots per inch divided by 25.4 gives pixels per millimetre: 7.87 at 200 dpi.
    im.px_per_mm = dpi / 25.4f;
    im.touch_controls = 1;
    im.pad_visible = 1;
}

// Compares one recorded call. The count is asserted before the loop because a shorter argument
// list would be read past its end; the assertion leaves this helper, and the calling test goes on.
void expect_call(const DrawCall& got, const char* op, std::vector<float> args, uint32_t colour, const char* what)
{
    EXPECT_EQ(got.op, op) << what;
    EXPECT_EQ(got.colour, colour) << what << std::hex << " got 0x" << got.colour;
    ASSERT_EQ(got.args.size(), args.size()) << what;
    for (size_t i = 0; i < args.size(); ++i) EXPECT_NEAR(got.args[i], args[i], 1e-3f) << what << " arg " << i;
}

// Follows the drawing order from back to front. The pressed keys come from two pointers on
// purpose, so the colours must be taken from the combined state.
TEST(TouchPadDraw, PartsInTheirRestAndPressedColours)
{
    HostWindow::Impl im;
    drawn_state(im, 200.0f);
    // Up and A are held by one finger, Start and Right by the other.
    im.pointers[2].active = 1, im.pointers[2].on_pad = 1, im.pointers[2].pad_keys = kUp | kA;
    im.pointers[6].active = 1, im.pointers[6].on_pad = 1, im.pointers[6].pad_keys = kStart | kRight;
    TouchPadLayout p;
    touch_pad_layout(&p, &im);
    const float a = im.px_per_mm;
    // The outline is 0.45 mm thick, here 3.54 pixels.
    const float T = 0.45f * a;  // above the 2-pixel floor at 200 dpi
    const float R = p.dpad_radius, w = p.dpad_arm, h = w / 2, cx = p.dpad_x, cy = p.dpad_y;
    RecordingOverlay o(true);
    touch_pad_draw(im, o);
    // Six calls for the d-pad with two arms pressed, three for each of the two buttons and three
    // for each of the four rectangles: 6 + 6 + 12 = 24.
    ASSERT_EQ(o.calls.size(), 24u);
    const std::vector<DrawCall>& c = o.calls;
    expect_call(c[0], "fill_rect", {cx - h, cy - R, w, 2 * R, 0.2f * w}, kPadRestColour, "vertical arm");
    expect_call(c[1], "fill_rect", {cx - R, cy - h, 2 * R, w, 0.2f * w}, kPadRestColour, "horizontal arm");
    // A pressed arm is laid over the resting cross, from its tip to the edge of the centre square,
    // so it is R - h long. The outlines follow it, otherwise the highlight would cover them.
    expect_call(c[2], "fill_rect", {cx - h, cy - R, w, R - h, 0.2f * w}, kPadPressedColour, "Up");
    expect_call(c[3], "fill_rect", {cx + h, cy - h, R - h, w, 0.2f * w}, kPadPressedColour, "Right");
    expect_call(c[4], "draw_rect", {cx - h, cy - R, w, 2 * R, 0.2f * w, T}, kPadOutlineColour, "vertical outline");
    expect_call(c[5], "draw_rect", {cx - R, cy - h, 2 * R, w, 0.2f * w, T}, kPadOutlineColour, "horizontal outline");
    expect_call(c[6], "fill_circle", {p.a_x, p.a_y, p.a_radius}, kPadPressedColour, "A");
    expect_call(c[7], "draw_circle", {p.a_x, p.a_y, p.a_radius, T}, kPadOutlineColour, "A outline");
    // The text position is the top of the line, so the label moves up by half its 5.2 mm height to
    // sit in the middle of the button.
    expect_call(c[8], "text", {p.a_x, p.a_y - 2.6f * a, 5.2f * a}, kPadLabelColour, "A label");
    EXPECT_EQ(c[8].text, "A");
    // An unpressed B has a colour of its own and not the general resting one.
    expect_call(c[9], "fill_circle", {p.b_x, p.b_y, p.b_radius}, kPadBColour, "B");
    EXPECT_EQ(c[11].text, "B");
    const struct {
        const char* label;
        float x, y, w, h, corner;
        uint32_t colour;
    } rects[] = {
        {"L", p.l_x, p.l_y, p.l_w, p.l_h, 2 * a, kPadRestColour},
        {"R", p.r_x, p.r_y, p.r_w, p.r_h, 2 * a, kPadRestColour},
        {"SELECT", p.select_x, p.select_y, p.select_w, p.select_h, p.select_h / 2, kPadRestColour},
        {"START", p.start_x, p.start_y, p.start_w, p.start_h, p.start_h / 2, kPadPressedColour},
    };
    for (size_t i = 0; i < std::size(rects); ++i) {
        const auto& r = rects[i];
        // The label is 3.4 mm high unless the part is too low for that. A rectangle 4.5 mm high
        // gets 0.62 x 4.5 = 2.79 mm, while one of 7.5 mm stays at 3.4.
        const float size = std::min(3.4f * a, 0.62f * r.h);
        // Each rectangle takes three calls, fill, outline and label, after the twelve of the d-pad
        // and buttons: START, the fourth, begins at 12 + 9 = 21.
        expect_call(c[12 + 3 * i], "fill_rect", {r.x, r.y, r.w, r.h, r.corner}, r.colour, r.label);
        expect_call(c[13 + 3 * i], "draw_rect", {r.x, r.y, r.w, r.h, r.corner, T}, kPadOutlineColour, r.label);
        expect_call(c[14 + 3 * i], "text", {r.x + r.w / 2, r.y + (r.h - size) / 2, size}, kPadLabelColour, r.label);
        EXPECT_EQ(c[14 + 3 * i].text, r.label);
    }

    // Without text the labels are left out; at 96 dpi the outline is 2 pixels.
    HostWindow::Impl low;
    drawn_state(low, 96.0f);
    RecordingOverlay plain(false);
    touch_pad_draw(low, plain);
    // With no finger down the two pressed arms are gone, and without text so are the six labels:
    // 24 - 2 - 6 = 16.
    ASSERT_EQ(plain.calls.size(), 16u);
    for (const DrawCall& call : plain.calls) {
        EXPECT_NE(call.op, "text");
        if (call.op == "draw_rect" || call.op == "draw_circle") {
            // At this density 0.45 mm would be 1.7 pixels, which the floor raises to 2.
            EXPECT_FLOAT_EQ(call.args.back(), 2.0f);
        }
    }
}

// The toggle needs a game that claims touch, plus touch controls or emulation. Its colour tells
// whether the pad is shown, and a finger on it takes precedence over that.
TEST(TouchPadDraw, ToggleShowsWhenTheGameClaimsTouch)
{
    const struct {
        const char* name;
        uint8_t controls, visible, claims, emulation, touched;
        size_t pad_calls;  // before the toggle's
        uint32_t fill;     // 0: no toggle
    } cases[] = {
        {"pad, no claim", 1, 1, 0, 0, 0, 16, 0},
        {"hidden pad, no claim", 1, 0, 0, 0, 0, 0, 0},
        {"claim without controls", 0, 0, 1, 0, 0, 0, 0},
        {"claim, pad shown", 1, 1, 1, 0, 0, 16, kToggleShownColour},
        {"claim, pad hidden", 1, 0, 1, 0, 0, 0, kToggleHiddenColour},
        {"claim, emulation only", 0, 0, 1, 1, 0, 0, kToggleHiddenColour},
        {"claim, toggle touched", 1, 1, 1, 0, 1, 16, kToggleTouchedColour},
    };
    for (const auto& c : cases) {
        HostWindow::Impl im;
        drawn_state(im, 96.0f);
        im.touch_controls = c.controls;
        im.pad_visible = c.visible;
        im.game_claims_touch = c.claims;
        im.touch_emulation = c.emulation;
        // on_toggle is set in all the cases, so the touched colour has to depend on the slot being
        // active as well.
        im.pointers[4].active = c.touched;
        im.pointers[4].on_toggle = 1;
        TouchPadLayout p;
        touch_pad_layout(&p, &im);
        RecordingOverlay o(false);
        touch_pad_draw(im, o);
        if (c.fill == 0) {
            EXPECT_EQ(o.calls.size(), c.pad_calls) << c.name;
            continue;
        }
        // The toggle adds six calls after the pad's: body, outline, the two bars of a small cross
        // and two dots.
        ASSERT_EQ(o.calls.size(), c.pad_calls + 6) << c.name;
        const DrawCall* t = &o.calls[c.pad_calls];
        const float x = p.toggle_x, y = p.toggle_y, w = p.toggle_w, h = p.toggle_h;
        // The icon is measured from the toggle's own size, so it follows when the density changes.
        // With a height of 21.77, S is 3.92.
        const float S = 0.18f * h, mid = y + h / 2, x0 = x + 0.32f * w;
        expect_call(t[0], "fill_rect", {x, y, w, h, 0.3f * h}, c.fill, c.name);
        expect_call(t[1], "draw_rect", {x, y, w, h, 0.3f * h, 1.5f}, kToggleOutlineColour, c.name);
        // The vertical bar of the cross, 0.8 S wide and 2.4 S high, centred on (x0, mid). The next
        // call is the same bar lying flat.
        expect_call(t[2], "fill_rect", {x0 - 0.4f * S, mid - 1.2f * S, 0.8f * S, 2.4f * S, 0}, kToggleIconColour,
                    c.name);
        expect_call(t[3], "fill_rect", {x0 - 1.2f * S, mid - 0.4f * S, 2.4f * S, 0.8f * S, 0}, kToggleIconColour,
                    c.name);
        expect_call(t[4], "fill_circle", {x + 0.68f * w, mid - 0.5f * S, 0.55f * S}, kToggleIconColour, c.name);
        expect_call(t[5], "fill_circle", {x + 0.8f * w, mid + 0.5f * S, 0.55f * S}, kToggleIconColour, c.name);
    }
}

// An open window whose stored layout is the 1280 x 720 landscape case.
class TouchPadWindow : public ostrel_test::TempDirTest {
protected:
    // The environment has to be ready before open(), which picks up the drivers, the density and
    // the touch-controls switch. The fixed 96 dpi makes pad positions the same on any machine.
    void SetUp() override
    {
        TempDirTest::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("OSTREL_TOUCH_DPI", "96", 1);
        if (controls_) {
            setenv("OSTREL_TOUCH_CONTROLS", "1", 1);
        } else {
            unsetenv("OSTREL_TOUCH_CONTROLS");
        }
        ASSERT_TRUE(win_.open(3, 240, 160, "ostrel touch pad test", nullptr, false, false, false, false));
        // Cleared again at once, so that a later window in the same process does not inherit the
        // switch.
        unsetenv("OSTREL_TOUCH_CONTROLS");
        // The touch model is one instance shared by the whole process, so events from an earlier
        // test would still be in it.
        TouchInput::instance()->reset();
        // Handles what opening the window has queued, before the layout is set by hand.
        poll();
        ostrel_test::set_layout(win_, 1280, 720, 100, 0, 1080, 720);
        // A snapshot for aiming fingers. It does not follow later changes, so a test that moves
        // the toggle computes a new layout.
        touch_pad_layout(&layout_, win_.impl());
    }
    void TearDown() override
    {
        win_.close();
        TouchInput::instance()->reset();
        TempDirTest::TearDown();
    }

    // Queued SDL events take effect here. After finger(), nothing has happened yet until a poll,
    // so tests poll before they look at the model or at the window.
    HostInputState poll()
    {
        HostInputState s;
        win_.poll_input(&s);
        return s;
    }
    void finger(uint32_t type, int64_t id, float x, float y)
    {
        SDL_Event e{};
        e.type = type;
        e.tfinger.touchId = 1;
        e.tfinger.fingerId = id;
        // SDL gives finger positions as fractions of the window, hence the division by the size
        // set in SetUp.
        e.tfinger.x = x / 1280.0f;
        e.tfinger.y = y / 720.0f;
        // SDL_PushEvent returns 1 when the event was queued, 0 when a filter dropped it and a
        // negative value on an error.
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    // Active-high keys of one poll.
    uint16_t pressed() { return static_cast<uint16_t>(~poll().keys & 0x3FF); }
    // The file's text as it is on disk, for exact comparison after a save.
    std::string config() const { return read(at("config.ini")); }
    // The folder handed to the window. Tests write and read the file through at(), so both have to
    // name the same place.
    static std::string dir() { return std::filesystem::current_path().string(); }

    // Read by SetUp, so a derived fixture has to change it before calling the base version.
    bool controls_ = true;
    HostWindow win_;
    TouchPadLayout layout_;
};

// Where a finger goes down decides who owns it until it is lifted. One that starts on the pad may
// slide from key to key, and off the pad it presses nothing but does not become a touch for the
// game.
TEST_F(TouchPadWindow, FingersOnThePadPressKeysAndSlide)
{
    TouchInput& touch = *TouchInput::instance();
    ASSERT_TRUE(win_.touch_pad_visible());
    finger(SDL_FINGERDOWN, 1, layout_.a_x, layout_.a_y);
    EXPECT_EQ(pressed(), kA);
    finger(SDL_FINGERMOTION, 1, layout_.b_x, layout_.b_y);
    EXPECT_EQ(pressed(), kB);
    // A second finger on the d-pad's left arm.
    finger(SDL_FINGERDOWN, 2, layout_.dpad_x - layout_.dpad_radius * 0.8f, layout_.dpad_y);
    EXPECT_EQ(pressed(), kB | kLeft);
    finger(SDL_FINGERMOTION, 1, 640, 300);  // slid off the pad: nothing, still the pad's
    EXPECT_EQ(pressed(), kLeft);
    EXPECT_TRUE(touch.active_pointers().empty());
    finger(SDL_FINGERUP, 1, 640, 300);
    // Lifted at (0, 0), far from where it was pressed: the release goes by the finger's id and not
    // by its position.
    finger(SDL_FINGERUP, 2, 0, 0);
    EXPECT_EQ(pressed(), 0);
    // The model's log shows no pointer at all, so both pad fingers were kept from it from start to
    // end.
    EXPECT_EQ(touch.events_json(0, 0).find("\"pointer\":"), std::string::npos);

    // Elsewhere the pointer belongs to the touch model.
    finger(SDL_FINGERDOWN, 3, 640, 300);
    EXPECT_EQ(pressed(), 0);
    ASSERT_EQ(touch.active_pointers().size(), 1u);
    finger(SDL_FINGERMOTION, 3, layout_.a_x, layout_.a_y);  // onto A: still not a key
    EXPECT_EQ(pressed(), 0);
    finger(SDL_FINGERUP, 3, layout_.a_x, layout_.a_y);
    poll();
    EXPECT_TRUE(touch.active_pointers().empty());
    const std::string events = touch.events_json(0, 0);
    EXPECT_NE(events.find("\"phase\":\"up\""), std::string::npos) << events;
}

// Uses the stored layout, in which 240 view pixels span 1080, a scale of 4.5.
TEST_F(TouchPadWindow, ForwardedPointersCarryViewPositionAndSource)
{
    SDL_Event e{};
    e.type = SDL_FINGERDOWN;
    // SDL marks touches it makes from the mouse with this touch id, and the model has to report
    // them with the source mouse.
    e.tfinger.touchId = SDL_MOUSE_TOUCHID;
    // The value is 2^32 + 5, so its low 31 bits are 5.
    e.tfinger.fingerId = 0x100000005;  // the id the model sees keeps 31 bits
    // Half the window is (640, 360), which maps to (640 - 100) / 4.5 = 120 and 360 / 4.5 = 80.
    e.tfinger.x = 0.5f;
    e.tfinger.y = 0.5f;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    // The view starts at x = 100, so this finger is at (50 - 100) / 4.5 = -11.11. It is forwarded
    // all the same, marked as not in view.
    finger(SDL_FINGERDOWN, 7, 50, 300);  // left of the view
    poll();
    const std::string events = TouchInput::instance()->events_json(0, 0);
    EXPECT_NE(events.find("\"pointer\":5,\"phase\":\"down\",\"source\":\"mouse\",\"dx\":640.0,\"dy\":360.0,"
                          "\"vx\":120.00,\"vy\":80.00,\"in_view\":true}"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("\"pointer\":7,\"phase\":\"down\",\"source\":\"finger\",\"dx\":50.0,\"dy\":300.0,"
                          "\"vx\":-11.11,\"vy\":66.67,\"in_view\":false}"),
              std::string::npos)
        << events;
}

TEST_F(TouchPadWindow, LogsPolicyVisibilityAndLayout)
{
    testing::internal::CaptureStderr();
    // A pad default of 0 hides the pad, which the line reports as hidden(default), as there is no
    // saved setting yet.
    win_.set_touch_policy(true, 0x22, 0, false);
    win_.load_touch_config(dir().c_str());
    win_.set_touch_pad_visible(true);
    // The log rounds to whole pixels: the d-pad centre at 58.58, 638.74 reads 59,639.
    touch_pad_log_layout(*win_.impl());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "host_window: touch policy=game claims=0x22 pad=hidden(default) emulation=off px_per_mm=3.78 "
              "insets=0,0,0,0\n"
              "host_window: touch pad shown\n"
              "host_window: pad insets=0,0,0,0 dpad=59,639 r=43 a=1240,617 b=1184,661 r=25 select=608,696 "
              "start=672,696\n");

    write("config.ini", "[Touch]\npad_visible = 0\n");
    testing::internal::CaptureStderr();
    // The policy asks for a visible pad, but the saved 0 wins, and the line names the file's
    // setting as the source.
    win_.set_touch_policy(false, 0, 1, true);
    win_.load_touch_config(dir().c_str());
    win_.set_touch_pad_visible(false);  // already so, and saved: no line
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "host_window: touch policy=none claims=0x0 pad=hidden(saved) emulation=on px_per_mm=3.78 "
              "insets=0,0,0,0\n");
    // Emulation works by having SDL turn mouse input into touch events, which this hint controls.
    EXPECT_STREQ(SDL_GetHint(SDL_HINT_MOUSE_TOUCH_EVENTS), "1");

    // A present that changes the layout logs the pad with it; the next one
    // does not.
    const std::vector<uint8_t> frame(240 * 160 * 3, 0);
    testing::internal::CaptureStderr();
    // Presenting works out the real layout of the window, which differs from the one SetUp stored
    // by hand, so the pad must be logged once.
    win_.present(frame.data());
    std::string log = testing::internal::GetCapturedStderr();
    const size_t at = log.find("host_window: pad insets=");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("host_window: pad insets=", at + 1), std::string::npos) << log;
    testing::internal::CaptureStderr();
    win_.present(frame.data());
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("host_window: pad insets="), std::string::npos) << log;
}

// The policy's line, in the session's order (policy, then config.ini),
// names the visibility the pad starts with and where it came from.
TEST_F(TouchPadWindow, StartupLineNamesTheVisibilityThePadStartsWith)
{
    // A saved setting beats the default, and a default of -1 leaves the pad hidden. In the last
    // row neither controls nor emulation are on, so the pad stays hidden even though the file says
    // visible, and the line still gives saved as the origin.
    const struct {
        bool controls;  // OSTREL_TOUCH_CONTROLS=1
        int32_t pad_default;
        bool emulation;
        const char* config;  // nullptr: no config.ini
        const char* pad;     // the line's pad=...
    } cases[] = {
        {true, -1, false, nullptr, "pad=hidden(default)"},
        {true, 1, false, nullptr, "pad=visible(default)"},
        {true, -1, false, "[Touch]\npad_visible = 1\n", "pad=visible(saved)"},
        {true, 1, false, "[Touch]\npad_visible = 0\n", "pad=hidden(saved)"},
        {false, -1, true, "[Touch]\npad_visible = 1\n", "pad=visible(saved)"},
        {false, -1, false, "[Touch]\npad_visible = 1\n", "pad=hidden(saved)"},
    };
    for (const auto& c : cases) {
        // Each row needs a newly opened window, because the switch is read when it opens and the
        // state left by the row before would count as a setting.
        win_.close();
        if (c.controls) setenv("OSTREL_TOUCH_CONTROLS", "1", 1);
        ASSERT_TRUE(win_.open(3, 240, 160, "ostrel touch pad test", nullptr, false, false, false, false));
        unsetenv("OSTREL_TOUCH_CONTROLS");
        // A file from the row before would make a default look saved.
        std::filesystem::remove(at("config.ini"));
        if (c.config != nullptr) write("config.ini", c.config);
        testing::internal::CaptureStderr();
        win_.set_touch_policy(false, 0, c.pad_default, c.emulation);
        win_.load_touch_config(dir().c_str());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("host_window: touch policy=none claims=0x0 ") + c.pad +
                           " emulation=" + (c.emulation ? "on" : "off") + " "),
                  std::string::npos)
            << log;
        // The logged word and the window's actual state have to agree.
        EXPECT_EQ(win_.touch_pad_visible(), std::string(c.pad).find("visible") != std::string::npos) << log;
    }
}

TEST_F(TouchPadWindow, HiddenPadPassesTouchesOnAndReleasesHeldKeys)
{
    // Loading also tells the window which folder to save to, even when there is no file in it yet.
    win_.load_touch_config(dir().c_str());
    finger(SDL_FINGERDOWN, 1, layout_.a_x, layout_.a_y);
    EXPECT_EQ(pressed(), kA);
    // Hiding the pad has to release A straight away, or the key would stay pressed with nothing on
    // screen to release it.
    win_.set_touch_pad_visible(false);
    EXPECT_FALSE(win_.touch_pad_visible());
    EXPECT_EQ(pressed(), 0);
    finger(SDL_FINGERMOTION, 1, layout_.b_x, layout_.b_y);  // the held finger presses nothing more
    EXPECT_EQ(pressed(), 0);
    finger(SDL_FINGERUP, 1, layout_.b_x, layout_.b_y);
    finger(SDL_FINGERDOWN, 2, layout_.a_x, layout_.a_y);
    EXPECT_EQ(pressed(), 0);
    // One pointer, the second finger: with the pad hidden, a touch where A used to be goes to the
    // model. The first finger began on the pad and is not passed on.
    EXPECT_EQ(TouchInput::instance()->active_pointers().size(), 1u);
    EXPECT_EQ(config(), "[Touch]\npad_visible = 0\n");
}

// Pad and forwarded fingers share ten slots. The eleventh finger finds none free and is ignored,
// as is its release, which must not end someone else's touch.
TEST_F(TouchPadWindow, TenPointersAtMost)
{
    TouchInput& touch = *TouchInput::instance();
    for (int i = 0; i < 11; ++i) finger(SDL_FINGERDOWN, 10 + i, 300 + 20.0f * i, 300);
    poll();
    EXPECT_EQ(touch.active_pointers().size(), 10u);
    finger(SDL_FINGERUP, 20, 500, 300);  // never taken: dropped
    finger(SDL_FINGERUP, 10, 300, 300);
    // Lifting finger 10 has freed a slot, and this finger takes it. It lands on the pad, so the
    // model counts nine.
    finger(SDL_FINGERDOWN, 21, layout_.a_x, layout_.a_y);
    EXPECT_EQ(pressed(), kA);
    EXPECT_EQ(touch.active_pointers().size(), 9u);
}

// A touch on the toggle acts at its release: a short one switches the pad, a longer move drags the
// toggle. Both save to config.ini, and neither reaches the touch model.
TEST_F(TouchPadWindow, TogglePadByTapAndMoveItByDrag)
{
    win_.load_touch_config(dir().c_str());
    win_.set_touch_policy(true, 0x2, 1, false);
    EXPECT_EQ(TouchInput::instance()->claims(), 0x2u);
    // With a game that claims touch the long press takes 450 ms; without one it is 650.
    EXPECT_EQ(TouchInput::instance()->gesture_timing().long_press_ms, 450u);
    const float cx = layout_.toggle_x + layout_.toggle_w / 2.0f;
    const float cy = layout_.toggle_y + layout_.toggle_h / 2.0f;
    ASSERT_TRUE(win_.touch_pad_visible());
    // Setting the policy alone writes no file, since a default is not the player's choice.
    EXPECT_FALSE(std::filesystem::exists(at("config.ini")));

    // A tap that wanders less than 2.5 mm toggles.
    finger(SDL_FINGERDOWN, 1, cx, cy);
    // 9 pixels are 2.38 mm at 96 dpi, just under the limit.
    finger(SDL_FINGERMOTION, 1, cx - 9, cy);
    finger(SDL_FINGERUP, 1, cx - 9, cy);
    poll();
    EXPECT_FALSE(win_.touch_pad_visible());
    EXPECT_EQ(config(), "[Touch]\npad_visible = 0\n");
    finger(SDL_FINGERDOWN, 1, cx, cy);
    finger(SDL_FINGERUP, 1, cx, cy);
    poll();
    EXPECT_TRUE(win_.touch_pad_visible());
    EXPECT_EQ(config(), "[Touch]\npad_visible = 1\n");
    EXPECT_TRUE(TouchInput::instance()->active_pointers().empty());

    // A drag moves it and writes the file once, at the release.
    std::filesystem::remove(at("config.ini"));
    finger(SDL_FINGERDOWN, 2, cx, cy);
    finger(SDL_FINGERMOTION, 2, cx - 100, cy - 50);
    finger(SDL_FINGERMOTION, 2, 2000, -500);  // past the corner
    poll();
    EXPECT_FALSE(std::filesystem::exists(at("config.ini")));
    finger(SDL_FINGERUP, 2, 2000, -500);
    poll();
    // The drag has left the pad's visibility alone.
    EXPECT_TRUE(win_.touch_pad_visible());
    // The position far outside the window is limited to the range 0 to 1 before it is stored, so
    // the corner becomes exactly 1 and 0.
    EXPECT_EQ(config(), "[Touch]\npad_visible = 1\ntoggle_x = 1\ntoggle_y = 0\n");
    TouchPadLayout moved;
    touch_pad_layout(&moved, win_.impl());
    EXPECT_NEAR(moved.toggle_x + moved.toggle_w, 1280.0f, 0.01f);
    EXPECT_NEAR(moved.toggle_y, 0.0f, 0.01f);

    // Half way across.
    finger(SDL_FINGERDOWN, 3, moved.toggle_x + 5, moved.toggle_y + 5);
    finger(SDL_FINGERMOTION, 3, 640 - moved.toggle_w / 2 + 5, 360 - moved.toggle_h / 2 + 5);
    finger(SDL_FINGERUP, 3, 640 - moved.toggle_w / 2 + 5, 360 - moved.toggle_h / 2 + 5);
    poll();
    EXPECT_EQ(config(), "[Touch]\npad_visible = 1\ntoggle_x = 0.5\ntoggle_y = 0.5\n");
}

// Without a game that handles touch there is nothing to switch between, so the same spot is
// ordinary screen and the tap goes to the model. The claims given are dropped to 0 as well.
TEST_F(TouchPadWindow, NoToggleUnlessTheGameClaimsTouch)
{
    win_.load_touch_config(dir().c_str());
    win_.set_touch_policy(false, 0x2, 1, false);
    EXPECT_EQ(TouchInput::instance()->claims(), 0u);
    EXPECT_EQ(TouchInput::instance()->gesture_timing().long_press_ms, 650u);
    const float cx = layout_.toggle_x + layout_.toggle_w / 2.0f;
    const float cy = layout_.toggle_y + layout_.toggle_h / 2.0f;
    finger(SDL_FINGERDOWN, 1, cx, cy);
    finger(SDL_FINGERUP, 1, cx, cy);
    poll();
    EXPECT_TRUE(win_.touch_pad_visible());
    EXPECT_FALSE(std::filesystem::exists(at("config.ini")));
    EXPECT_NE(TouchInput::instance()->events_json(0, 0).find("\"phase\":\"down\""), std::string::npos);
}

TEST_F(TouchPadWindow, ConfigSectionIsReadWithoutRegardToCase)
{
    // A pad_visible other than 0 means shown. Positions are limited to 0 to 1, and nan becomes 0.
    // One coordinate is enough to mark the position as saved, the other keeping its 0. Key names
    // match in full, so pad_visiblex is ignored, and so are keys of other sections.
    const struct {
        const char* text;
        bool visible;
        uint8_t visibility_saved;
        uint8_t position_saved;
        float x, y;
    } cases[] = {
        {"", true, 0, 0, 0, 0},
        {"[touch]\npad_visible = 0\n", false, 1, 0, 0, 0},
        {"[TOUCH]\r\npad_visible = 2\r\ntoggle_x = 0.25\r\ntoggle_y = 1.5\r\n", true, 1, 1, 0.25f, 1.0f},
        {"[Touch]\ntoggle_x = -3\ntoggle_y = nan\n", true, 0, 1, 0.0f, 0.0f},
        {"[Other]\npad_visible = 0\n", true, 0, 0, 0, 0},
        {"[touch]\nPAD_VISIBLE = 0\nToggle_Y = 0.75\n", false, 1, 1, 0, 0.75f},
        {"[Touch]\npad_visiblex = 0\ntoggle = 0.5\n", true, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        HostWindow::Impl& im = *win_.impl();
        // Set by hand because loading changes only what the file mentions, so a value from the row
        // before would otherwise remain.
        im.pad_visible = 1;
        im.pad_visibility_saved = 0;
        im.toggle_position_saved = 0;
        im.toggle_x = im.toggle_y = 0;
        write("config.ini", c.text);
        win_.load_touch_config(dir().c_str());
        EXPECT_EQ(win_.touch_pad_visible(), c.visible) << c.text;
        EXPECT_EQ(im.pad_visibility_saved, c.visibility_saved) << c.text;
        EXPECT_EQ(im.toggle_position_saved, c.position_saved) << c.text;
        EXPECT_FLOAT_EQ(im.toggle_x, c.x) << c.text;
        EXPECT_FLOAT_EQ(im.toggle_y, c.y) << c.text;
        EXPECT_EQ(im.config_dir, dir()) << c.text;
    }
    // Saved visibility outlasts the policy's default.
    write("config.ini", "[Touch]\npad_visible = 0\n");
    win_.load_touch_config(dir().c_str());
    // The default of 1 asks for a visible pad, and the setting read before it still holds.
    win_.set_touch_policy(false, 0, 1, false);
    EXPECT_FALSE(win_.touch_pad_visible());
}

// A save drops sections headed [Touch], with or without indent or a comment after the name, up to
// the next header, and writes one new section at the end. [Touchpad] and [touch] stay as they are,
// line ends become plain newlines, and the blank lines at the end shrink to one.
TEST_F(TouchPadWindow, SavingReplacesOnlyTheTouchSection)
{
    write("config.ini",
          "# settings\r\n[KeyMap]\r\nturbo = Tab\r\n\r\n[Touch]\r\npad_visible = 0\r\nstale = 1\r\n\r\n"
          "  [Launcher]\r\nrom = a.gba\r\n[Touchpad]\r\nx = 1\r\n[touch]\r\ny = 2\r\n\t[Touch] # again\r\nz = 3\r\n"
          "\r\n\r\n");
    win_.load_touch_config(dir().c_str());
    EXPECT_FALSE(win_.touch_pad_visible());
    win_.set_touch_pad_visible(true);
    EXPECT_EQ(config(),
              "# settings\n[KeyMap]\nturbo = Tab\n\n  [Launcher]\nrom = a.gba\n[Touchpad]\nx = 1\n[touch]\ny = 2\n\n"
              "[Touch]\npad_visible = 1\n");
    // The same state again changes nothing on disk.
    write("config.ini", "kept\n");
    win_.set_touch_pad_visible(true);
    EXPECT_EQ(config(), "kept\n");
    // No temporary file may be left next to the real one.
    EXPECT_FALSE(std::filesystem::exists(at("config.ini.tmp")));
}

// A save that cannot keep the rest of the file must not happen at all, and the pad still works
// without it.
TEST_F(TouchPadWindow, UnreadableOrUnwritableConfigIsLeftAlone)
{
    // No such folder: nothing is created, nothing fails.
    win_.load_touch_config(at("missing").c_str());
    win_.set_touch_pad_visible(false);
    EXPECT_FALSE(std::filesystem::exists(at("missing")));
    // A config.ini that cannot be read (here a FIFO) is not replaced: its
    // other sections would be lost.
    ASSERT_EQ(mkfifo(at("config.ini").c_str(), 0644), 0);
    win_.load_touch_config(dir().c_str());
    win_.set_touch_pad_visible(true);
    struct stat st {};
    ASSERT_EQ(lstat(at("config.ini").c_str(), &st), 0);
    // Replacing the file would have left a regular one in its place. lstat looks at the entry
    // itself, without following a link.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The same window opened without the touch-controls switch.
class TouchPadWindowNoControls : public TouchPadWindow {
protected:
    void SetUp() override
    {
        // Has to come first, because the base SetUp reads the flag as it opens the window.
        controls_ = false;
        TouchPadWindow::SetUp();
    }
};

TEST_F(TouchPadWindowNoControls, PadStaysHiddenWithoutTouchControls)
{
    // No pad line with a changed layout while touch controls are off.
    const std::vector<uint8_t> frame(240 * 160 * 3, 0);
    testing::internal::CaptureStderr();
    win_.present(frame.data());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("host_window: pad insets="), std::string::npos) << log;

    write("config.ini", "[Touch]\npad_visible = 1\n");
    // The saved setting is read and remembered while the controls are off, but it does not show
    // the pad, and neither does the direct call that follows.
    win_.load_touch_config(dir().c_str());
    EXPECT_FALSE(win_.touch_pad_visible());
    EXPECT_EQ(win_.impl()->pad_visibility_saved, 1);
    win_.set_touch_pad_visible(true);
    EXPECT_FALSE(win_.touch_pad_visible());
    // Emulation switches touch controls on; the saved visibility holds.
    win_.set_touch_policy(false, 0, 1, true);
    EXPECT_EQ(win_.impl()->touch_controls, 1);
    EXPECT_FALSE(win_.touch_pad_visible());
    // With the controls on, the same call that had no effect before now shows the pad.
    win_.set_touch_pad_visible(true);
    EXPECT_TRUE(win_.touch_pad_visible());
    // The file still holds one section with the same setting.
    EXPECT_EQ(config(), "[Touch]\npad_visible = 1\n");
}

}  // namespace
