// A real HostWindow on SDL's dummy video driver with the software renderer
// (set by CTest), so presented pixels can be read back.
#include "host/host_window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_window_impl.h"
#include "host/touch_input.h"
#include "host/touch_pad.h"
#include "support/temp_dir.h"
#include "window_test_support.h"

namespace ostrel {
namespace {

using ostrel_test::coordinate_frame;
using ostrel_test::frame_pixel;
using ostrel_test::kBackdrop;
using ostrel_test::Picture;
using ostrel_test::read_back;
using ostrel_test::Rgb;

// Drives a HostWindow through its public calls and checks the results four ways: getters, fields
// of its Impl, text captured from stderr, and pixels read back from the renderer. Most tests share
// a fixture that opens the window from WindowOptions, resizes it through SDL, presents a tightly
// packed RGB frame and closes everything again. Layout fields and pixels are checked after a
// present, because that is when a new window size is turned into a view. Variables that configure
// the window are set before the open that should see them. Tests that need a special process
// environment look for it first and skip themselves otherwise.
struct WindowOptions {
    int32_t scale = 1;
    int32_t frame_w = 240;
    int32_t frame_h = 160;
    bool linear = false;
    bool sharp = false;
    bool resizable = false;
};

// Each test gets a fresh window and a temporary directory, whose paths come from at(). The window
// starts closed, so a test can set environment variables before it calls open.
class HostWindowTest : public ostrel_test::TempDirTest {
protected:
    void TearDown() override
    {
        // Closing comes before the base class teardown because close can still write the cadence
        // CSV, and that file lives in the temporary directory.
        window.close();
        // The variables belong to the process, not to the fixture, so one left set would change
        // how the window opens in a later test of the same run.
        for (const char* name : {"OSTREL_PRESENT_CADENCE", "OSTREL_PRESENT_CADENCE_DUMP", "OSTREL_SAFE_INSETS",
                                 "OSTREL_TOUCH_CONTROLS", "OSTREL_TOUCH_DPI", "OSTREL_SCREEN"})
            unsetenv(name);
        TempDirTest::TearDown();
    }
    // Passes no screen name, which leaves colours raw while OSTREL_SCREEN is unset. The pixel
    // tests rely on this when they compare the output with the source frame directly.
    bool open(const WindowOptions& o)
    {
        return window.open(o.scale, o.frame_w, o.frame_h, "ostrel window test", nullptr, o.linear, o.sharp, o.resizable,
                           false);
    }
    // Goes straight to SDL and past HostWindow, as a user's resize would. The view fields in Impl
    // describe the new size only after the next present.
    void set_size(int w, int h) { SDL_SetWindowSize(window.impl()->window, w, h); }
    // Only the pointer is handed over, so the vector must hold frame_w * frame_h * 3 bytes for the
    // window's current frame size.
    void present(const std::vector<uint8_t>& frame) { window.present(frame.data()); }

    HostWindow window;
};

// Counts the picture's pixels whose red channel in row y is a pure 0 or 255
// of the column pattern.
double pure_fraction(const Picture& pic, int x0, int x1, int y)
{
    // The range is half open and must not be empty, since its width is the divisor below.
    int pure = 0;
    for (int x = x0; x < x1; ++x) {
        const uint8_t r = pic.at(x, y)[0];
        // A tolerance of 8 at each end absorbs rounding in the renderer: 8 and 247 still count as
        // pure, while 9 to 246 count as blended.
        if (r <= 8 || r >= 247) ++pure;
    }
    return static_cast<double>(pure) / (x1 - x0);
}

// Red alternates 0 / 255 by column, green is the row.
std::vector<uint8_t> column_frame(int w, int h)
{
    // The cast comes first so that the whole product is computed in size_t rather than in int.
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows follow each other without padding, three bytes to a pixel. At width 240, pixel
            // (1, 2) starts at byte (2 * 240 + 1) * 3 = 1443.
            uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = x % 2 ? 255 : 0;
            // Exact for rows 0 to 255. The frames used here have 160 rows, so green identifies the
            // source row without wrapping.
            p[1] = static_cast<uint8_t>(y);
            p[2] = 0;
        }
    return f;
}

TEST(HostWindowClosed, EveryOperationReturnsItsDefault)
{
    // A local window rather than the fixture's: this test never opens it, so nothing needs closing
    // or cleaning up.
    HostWindow window;
    EXPECT_FALSE(window.is_open());
    EXPECT_EQ(window.impl(), nullptr);
    EXPECT_EQ(window.option, 0u);
    int32_t w = -1, h = -1;
    EXPECT_FALSE(window.drawable_size(&w, &h));
    EXPECT_FALSE(window.resize_frame(320, 160));
    // Without a window the density falls back to 96 dots per inch, which at 25.4 mm to the inch is
    // about 3.78 pixels per mm.
    EXPECT_FLOAT_EQ(window.px_per_mm(), 96.0f / 25.4f);
    EXPECT_EQ(window.scale(), 1);
    EXPECT_EQ(window.volume(), 100);
    EXPECT_EQ(window.fullscreen_mode(), 0);
    EXPECT_FALSE(window.linear_filter());
    EXPECT_FALSE(window.title_fps());
    EXPECT_FALSE(window.touch_pad_visible());
    EXPECT_FALSE(window.wait_while_backgrounded());
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    // These calls must tolerate having no Impl behind them. The volume check shows that a setter
    // is dropped, not remembered: it still reads 100 after set_volume(5).
    window.present(frame.data());
    window.set_fullscreen(1);
    window.step_scale(2);
    window.set_volume(5);
    EXPECT_EQ(window.volume(), 100);
    window.close();
    EXPECT_FALSE(window.is_open());
}

TEST_F(HostWindowTest, OpenClampsTheScaleAndSizesTheWindow)
{
    // Pairs of requested and expected scale. The accepted range is 1 to 8, with values just
    // outside both ends and far beyond the upper one.
    const int32_t cases[][2] = {{-4, 1}, {0, 1}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {1000, 8}};
    for (const auto& c : cases) {
        WindowOptions o;
        o.scale = c[0];
        ASSERT_TRUE(open(o)) << c[0];
        EXPECT_EQ(window.scale(), c[1]) << c[0];
        int w = 0, h = 0;
        SDL_GetWindowSize(window.impl()->window, &w, &h);
        EXPECT_EQ(w, 240 * c[1]);
        EXPECT_EQ(h, 160 * c[1]);
        // Needed before the next round, because open on an open window keeps the existing one and
        // would ignore the new scale.
        window.close();
        EXPECT_FALSE(window.is_open());
    }
}

TEST_F(HostWindowTest, OpenTwiceKeepsTheFirstWindowAndBadFrameSizesFallBack)
{
    WindowOptions o;
    // A zero or negative frame size is replaced by 240 x 160, and the result counts as the default
    // frame, not as a custom one.
    o.frame_w = 0;
    o.frame_h = -3;
    o.scale = 2;
    ASSERT_TRUE(open(o));
    SDL_Window* first = window.impl()->window;
    EXPECT_EQ(window.impl()->frame_w, 240);
    EXPECT_EQ(window.impl()->frame_h, 160);
    EXPECT_EQ(window.impl()->non_default_frame, 0);
    EXPECT_EQ(window.impl()->title, "ostrel window test");
    o.scale = 5;
    // A repeated open reports success but applies none of its arguments: the SDL window is the
    // same and the scale stays 2 rather than 5.
    EXPECT_TRUE(open(o));
    EXPECT_EQ(window.impl()->window, first);
    EXPECT_EQ(window.scale(), 2);
    window.close();
    // A null title is allowed and becomes the plain program name.
    ASSERT_TRUE(window.open(1, 240, 160, nullptr, nullptr, false, false, false, false));
    EXPECT_EQ(window.impl()->title, "ostrel");
}

TEST_F(HostWindowTest, StepScaleClampsAndStaysPutInFullscreen)
{
    WindowOptions o;
    o.scale = 3;
    ASSERT_TRUE(open(o));
    // The steps build on each other. From 3, -5 would give -2 and stops at 1; +20 would give 21
    // and stops at 8; then 7, 1, 1 and finally 3. Reordering the rows changes the expected values.
    const struct {
        int32_t delta, want;
    } steps[] = {{-5, 1}, {+20, 8}, {-1, 7}, {-6, 1}, {0, 1}, {+2, 3}};
    for (const auto& s : steps) {
        window.step_scale(s.delta);
        EXPECT_EQ(window.scale(), s.want) << s.delta;
        int w = 0, h = 0;
        SDL_GetWindowSize(window.impl()->window, &w, &h);
        EXPECT_EQ(w, 240 * s.want);
        EXPECT_EQ(h, 160 * s.want);
    }
    // The last step left the scale at 3, and in fullscreen both directions must leave it there.
    window.set_fullscreen(1);
    ASSERT_EQ(window.fullscreen_mode(), 1);
    window.step_scale(+2);
    EXPECT_EQ(window.scale(), 3);
    window.step_scale(-5);
    EXPECT_EQ(window.scale(), 3);
}

TEST_F(HostWindowTest, SetFullscreenClampsTheMode)
{
    ASSERT_TRUE(open({}));
    // Modes run from 0 to 2, and requests outside are pulled to the nearer end. The order also
    // moves directly between modes 1 and 2 and back to windowed.
    const int32_t cases[][2] = {{7, 2}, {-1, 0}, {1, 1}, {2, 2}, {0, 0}, {100, 2}, {-100, 0}};
    for (const auto& c : cases) {
        window.set_fullscreen(c[0]);
        EXPECT_EQ(window.fullscreen_mode(), c[1]) << c[0];
        const uint32_t flags = SDL_GetWindowFlags(window.impl()->window);
        // SDL's desktop fullscreen flag contains the SDL_WINDOW_FULLSCREEN bit, so this mask is
        // non-zero for either kind of fullscreen.
        EXPECT_EQ((flags & SDL_WINDOW_FULLSCREEN) != 0, c[1] != 0) << c[0];
    }
}

TEST_F(HostWindowTest, VolumeIsClamped)
{
    ASSERT_TRUE(open({}));
    // The range is 0 to 100 inclusive, with one value just past each end.
    const int32_t cases[][2] = {{50, 50}, {-1, 0}, {101, 100}, {0, 0}, {100, 100}};
    for (const auto& c : cases) {
        window.set_volume(c[0]);
        EXPECT_EQ(window.volume(), c[1]) << c[0];
    }
}

TEST_F(HostWindowTest, ResizeFrameRejectsBadSizesAndSwapsTheTexture)
{
    ASSERT_TRUE(open({}));
    // Kept to show that a resize to the current size succeeds without replacing the texture. It is
    // compared only before the real resize, after which the pointer may no longer be valid.
    SDL_Texture* old = window.impl()->frame_texture;
    EXPECT_FALSE(window.resize_frame(0, 160));
    EXPECT_FALSE(window.resize_frame(240, -1));
    EXPECT_TRUE(window.resize_frame(240, 160));
    EXPECT_EQ(window.impl()->frame_texture, old);
    ASSERT_TRUE(window.resize_frame(320, 160));
    EXPECT_EQ(window.impl()->frame_w, 320);
    EXPECT_EQ(window.impl()->non_default_frame, 1);
    int tw = 0, th = 0;
    // Asks SDL for the texture's own size, so the check does not depend on the frame_w field
    // having been updated alone.
    SDL_QueryTexture(window.impl()->frame_texture, nullptr, nullptr, &tw, &th);
    EXPECT_EQ(tw, 320);
    EXPECT_EQ(th, 160);
}

TEST_F(HostWindowTest, DrawableSizeIsTheWindowSize)
{
    if (std::getenv("OSTREL_FORCE_DRAWABLE")) GTEST_SKIP() << "drawable size forced for this process";
    WindowOptions o;
    o.resizable = true;
    ASSERT_TRUE(open(o));
    int32_t w = 0, h = 0;
    // Both output pointers are required; one null pointer makes the call fail even though the
    // window is open.
    EXPECT_FALSE(window.drawable_size(&w, nullptr));
    EXPECT_FALSE(window.drawable_size(nullptr, &h));
    set_size(1000, 700);
    ASSERT_TRUE(window.drawable_size(&w, &h));
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 700);
}

// Run by CTest with OSTREL_FORCE_DRAWABLE set (see CMakeLists.txt); skipped
// otherwise.
TEST_F(HostWindowTest, ForcedDrawableHoldsForTheProcess)
{
    if (std::getenv("OSTREL_FORCE_DRAWABLE") == nullptr) GTEST_SKIP() << "OSTREL_FORCE_DRAWABLE not set";
    // Copied into a string because the setenv in the loop may invalidate the pointer that getenv
    // returned.
    const std::string forced = std::getenv("OSTREL_FORCE_DRAWABLE");
    WindowOptions o;
    o.resizable = true;
    ASSERT_TRUE(open(o));
    // Only this value is expected to take effect. With any other setting the drawable size must
    // follow the real window.
    const bool valid = forced == "1920x1080";
    // The second pass runs after the variable was changed to 800x600 and still expects the first
    // result, which shows that the value is read once. Two window sizes also show that a forced
    // size does not follow the window.
    for (const auto& size : {std::pair{640, 480}, std::pair{333, 222}}) {
        set_size(size.first, size.second);
        int32_t w = 0, h = 0;
        ASSERT_TRUE(window.drawable_size(&w, &h));
        EXPECT_EQ(w, valid ? 1920 : size.first) << forced;
        EXPECT_EQ(h, valid ? 1080 : size.second) << forced;
        // A change of the variable after the first read changes nothing.
        setenv("OSTREL_FORCE_DRAWABLE", "800x600", 1);
    }
}

TEST_F(HostWindowTest, NearestPresentIsExactAtAWholeScale)
{
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    // The two window kinds scale differently: a resizable one computes a view with an integer
    // scale of 2, while a fixed one uses the renderer's logical size and leaves integer_scale at
    // 0. The pixels must be the same.
    for (bool resizable : {true, false}) {
        WindowOptions o;
        o.scale = 2;
        o.resizable = resizable;
        ASSERT_TRUE(open(o));
        present(frame);
        EXPECT_EQ(window.impl()->integer_scale, resizable ? 2 : 0);
        const Picture pic = read_back(window);
        ASSERT_EQ(pic.w, 480);
        ASSERT_EQ(pic.h, 320);
        // Every output pixel is compared, since at 2x each source pixel covers exactly a 2 x 2
        // block: output (5, 3) shows source (2, 1).
        for (int y = 0; y < pic.h; ++y)
            for (int x = 0; x < pic.w; ++x)
                ASSERT_EQ(pic.at(x, y), frame_pixel(frame, 240, x / 2, y / 2))
                    << "resizable " << resizable << " at " << x << "," << y;
        window.close();
    }
}

TEST_F(HostWindowTest, FixedWindowLetterboxesTheDefaultFrame)
{
    // A fixed window of another shape: the renderer's logical size places a
    // 3x picture at (0, 80) and leaves bands of the backdrop; sharp is plain
    // nearest here.
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    WindowOptions o;
    o.sharp = true;
    ASSERT_TRUE(open(o));
    // The width allows 720 / 240 = 3 and the height 640 / 160 = 4, so the smaller, 3, wins. The
    // picture is 720 x 480 and (640 - 480) / 2 = 80 rows remain above and below.
    set_size(720, 640);
    present(frame);
    const HostWindow::Impl& s = *window.impl();
    EXPECT_EQ(s.view_x, 0);
    EXPECT_EQ(s.view_y, 80);
    EXPECT_EQ(s.view_w, 720);
    EXPECT_EQ(s.view_h, 480);
    EXPECT_EQ(s.sharp_target, nullptr);
    const Picture pic = read_back(window);
    ASSERT_EQ(pic.w, 720);
    ASSERT_EQ(pic.h, 640);
    for (int y = 0; y < pic.h; ++y)
        for (int x = 0; x < pic.w; ++x) {
            // The picture covers rows 80 to 559. Taking off the 80 rows before dividing by 3 maps
            // row 85 to source row 1.
            const Rgb want = (y < 80 || y >= 560) ? kBackdrop : frame_pixel(frame, 240, x / 3, (y - 80) / 3);
            ASSERT_EQ(pic.at(x, y), want) << x << "," << y;
        }
}

TEST_F(HostWindowTest, ResizableWindowCentresTheViewOnTheBackdrop)
{
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    WindowOptions o;
    o.resizable = true;
    ASSERT_TRUE(open(o));
    // The width limits the scale: 1000 / 240 is about 4.17, against 4.375 for the height. The view
    // is 1000 wide and 160 * 4.17 = 667 rows high, which leaves 33 spare rows: 16 above and 17
    // below.
    set_size(1000, 700);
    testing::internal::CaptureStderr();
    present(frame);
    present(frame);
    const std::string log = testing::internal::GetCapturedStderr();
    // Logged once, on the first present of the new layout.
    const std::string line =
        "host_window: presentation drawable=1000x700 output=1000x700 window=1000x700 viewport=0,0 1000x700 "
        "logical=240x160 layout=0,16 1000x667\n";
    // Comparing the whole capture, not searching in it, proves that the second present with an
    // unchanged layout added nothing.
    EXPECT_EQ(log, line);
    const HostWindow::Impl& s = *window.impl();
    EXPECT_EQ(s.drawable_w, 1000);
    EXPECT_EQ(s.drawable_h, 700);
    EXPECT_EQ(s.integer_scale, 0);
    const Picture pic = read_back(window);
    // Samples both sides of each border: rows 15 and 683 lie just outside the view, 16 and 682 are
    // its first and last rows.
    for (int x = 0; x < 1000; x += 37) {
        EXPECT_EQ(pic.at(x, 15), kBackdrop) << x;
        EXPECT_EQ(pic.at(x, 683), kBackdrop) << x;
        EXPECT_NE(pic.at(x, 16), kBackdrop) << x;
        EXPECT_NE(pic.at(x, 682), kBackdrop) << x;
    }
    // The corners of the view show the corners of the frame.
    EXPECT_EQ(pic.at(0, 16), frame_pixel(frame, 240, 0, 0));
    EXPECT_EQ(pic.at(999, 682), frame_pixel(frame, 240, 239, 159));
}

TEST_F(HostWindowTest, ScalersBlendAsTheirKindAllows)
{
    // Alternating columns at a 4.17x enlargement: nearest keeps every pixel
    // pure, sharp blends only at the edges between source columns, linear
    // ramps across them. Every blended value stays between its neighbours.
    const std::vector<uint8_t> frame = column_frame(240, 160);
    // The bounds are wide because the exact blend depends on the renderer, but the ranges do not
    // overlap, so one scaler cannot pass as another.
    const struct {
        const char* name;
        bool linear, sharp;
        double min_pure, max_pure;
    } cases[] = {
        {"nearest", false, false, 1.0, 1.0},
        {"sharp", false, true, 0.6, 0.95},
        {"linear", true, false, 0.0, 0.4},
    };
    for (const auto& c : cases) {
        WindowOptions o;
        o.resizable = true;
        o.linear = c.linear;
        o.sharp = c.sharp;
        ASSERT_TRUE(open(o)) << c.name;
        set_size(1000, 700);
        present(frame);
        const Picture pic = read_back(window);
        if (c.sharp) {
            int tw = 0, th = 0;
            ASSERT_NE(window.impl()->sharp_target, nullptr);
            SDL_QueryTexture(window.impl()->sharp_target, nullptr, nullptr, &tw, &th);
            // The sharp target is the frame enlarged by the whole part of the scale, 4 of 4.17,
            // giving 240 * 4 = 960 by 160 * 4 = 640. Only the remaining stretch to 1000 x 667
            // blends.
            EXPECT_EQ(tw, 960);
            EXPECT_EQ(th, 640);
        } else {
            EXPECT_EQ(window.impl()->sharp_target, nullptr) << c.name;
        }
        const int y = 16 + 333;  // a middle row of the 1000 x 667 view
        // Eight columns at each side are left out, so that sampling at the picture's edge does not
        // affect the fraction.
        const double pure = pure_fraction(pic, 8, 992, y);
        EXPECT_GE(pure, c.min_pure) << c.name;
        EXPECT_LE(pure, c.max_pure) << c.name;
        // Green is the source row: close to the row this output row samples.
        const double v = (y - 16 + 0.5) * 160.0 / 667.0 - 0.5;
        // For row 349 the formula gives 333.5 * 160 / 667 - 0.5 = 79.5. A scaler that picks a
        // whole row near 80 and one that mixes rows 79 and 80 both fall within 1.5.
        EXPECT_NEAR(pic.at(500, y)[1], v, 1.5) << c.name;
        // The filter choice is an argument of open, so the window must be closed for the next case
        // to take effect.
        window.close();
    }
}

TEST_F(HostWindowTest, SharpScalerFallsBackToNearestAndReportsOnce)
{
    const std::vector<uint8_t> frame = column_frame(240, 160);
    WindowOptions o;
    o.resizable = true;
    o.sharp = true;
    ASSERT_TRUE(open(o));
    set_size(1000, 700);
    // Lowering the limits in Impl provokes the refusal without needing a renderer that really has
    // such small textures: the 960 x 640 target is larger than 512 both ways.
    window.impl()->sharp_limit_w = 512;
    window.impl()->sharp_limit_h = 512;
    const std::string over =
        "host_window: sharp scaler target 960x640 exceeds renderer limit 512x512; using nearest fallback\n";
    testing::internal::CaptureStderr();
    present(frame);
    present(frame);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(over), std::string::npos) << log;
    // The first and last occurrence are the same position only if the message appears exactly once
    // across the two presents.
    EXPECT_EQ(log.find(over), log.rfind(over)) << "reported twice: " << log;
    EXPECT_EQ(window.impl()->sharp_target, nullptr);
    // The fallback must be true nearest, so no column in the row may be blended.
    EXPECT_DOUBLE_EQ(pure_fraction(read_back(window), 8, 992, 349), 1.0);

    // A created target clears the report; the next refusal is reported again.
    window.impl()->sharp_limit_w = 0;
    window.impl()->sharp_limit_h = 0;
    present(frame);
    ASSERT_NE(window.impl()->sharp_target, nullptr);
    EXPECT_EQ(window.impl()->sharp_fallback_reported, 0);
    // Only the width is too small this time: 1440 exceeds 1024 while 960 is well under 4096. One
    // side over its limit is enough to refuse.
    window.impl()->sharp_limit_w = 1024;
    window.impl()->sharp_limit_h = 4096;
    set_size(1500, 1000);  // k = 6: 1440 x 960
    testing::internal::CaptureStderr();
    present(frame);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("host_window: sharp scaler target 1440x960 exceeds renderer limit 1024x4096; using nearest "
                       "fallback\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(window.impl()->sharp_target, nullptr);

    // One whole step only: the plain copy, no target.
    window.impl()->sharp_limit_w = 0;
    window.impl()->sharp_limit_h = 0;
    // The scale is 400 / 240, about 1.67, whose whole part is 1. Enlarging by 1 would only copy
    // the frame, so the view is still 400 x 267 but no target is made.
    set_size(400, 267);
    present(frame);
    EXPECT_EQ(window.impl()->sharp_target, nullptr);
    EXPECT_EQ(window.impl()->view_w, 400);
    EXPECT_EQ(window.impl()->view_h, 267);
}

TEST_F(HostWindowTest, LinearFilterTurnsSharpOff)
{
    const std::vector<uint8_t> frame = column_frame(240, 160);
    WindowOptions o;
    o.resizable = true;
    o.sharp = true;
    ASSERT_TRUE(open(o));
    set_size(1000, 700);
    present(frame);
    ASSERT_NE(window.impl()->sharp_target, nullptr);
    // The target is released by this call itself, not at the next present, and the sharp flag is
    // cleared with it.
    window.set_linear_filter(true);
    EXPECT_TRUE(window.linear_filter());
    EXPECT_EQ(window.impl()->sharp, 0);
    EXPECT_EQ(window.impl()->sharp_target, nullptr);
    present(frame);
    // A present after the switch must not bring the target back; the low pure fraction then shows
    // that linear filtering is really in use.
    EXPECT_EQ(window.impl()->sharp_target, nullptr);
    EXPECT_LE(pure_fraction(read_back(window), 8, 992, 349), 0.4);
}

TEST_F(HostWindowTest, NonDefaultFrameFillsItsReducedRatio)
{
    const std::vector<uint8_t> frame = coordinate_frame(320, 160);
    WindowOptions o;
    // The frame is 320 x 160, a 2:1 ratio. In 1000 x 700 it fills the width, is 500 rows high and
    // leaves (700 - 500) / 2 = 100 rows above and below.
    o.frame_w = 320;
    ASSERT_TRUE(open(o));
    set_size(1000, 700);
    present(frame);
    const HostWindow::Impl& s = *window.impl();
    EXPECT_EQ(s.view_x, 0);
    EXPECT_EQ(s.view_y, 100);
    EXPECT_EQ(s.view_w, 1000);
    EXPECT_EQ(s.view_h, 500);
    // 1000 / 320 is 3.125, not a whole multiple, so no integer scale is recorded.
    EXPECT_EQ(s.integer_scale, 0);
    const Picture pic = read_back(window);
    EXPECT_EQ(pic.at(500, 99), kBackdrop);
    EXPECT_EQ(pic.at(500, 600), kBackdrop);
    EXPECT_EQ(pic.at(0, 100), frame_pixel(frame, 320, 0, 0));
    EXPECT_EQ(pic.at(999, 599), frame_pixel(frame, 320, 319, 159));

    // Back to a whole multiple after a frame resize: exact nearest.
    set_size(640, 320);
    present(frame);
    // Here the fixed window does record an integer scale, unlike one with the default frame, where
    // the field stays 0.
    EXPECT_EQ(window.impl()->integer_scale, 2);
    const Picture two = read_back(window);
    // The odd step of 3 saves time yet still lands on both halves of the 2-pixel blocks in each
    // direction.
    for (int y = 0; y < 320; y += 3)
        for (int x = 0; x < 640; x += 3)
            ASSERT_EQ(two.at(x, y), frame_pixel(frame, 320, x / 2, y / 2)) << x << "," << y;
}

// What the overlay callback saw during a present. The logical size starts at -1 because 0 is a
// real answer from SDL and must differ from never having been asked.
struct OverlayProbe {
    int calls = 0;
    int logical_w = -1, logical_h = -1;
    int32_t drawable_w = 0;
    SDL_Renderer* renderer = nullptr;
};
// Global because the callback is a plain function that receives only the overlay, so there is no
// argument through which a test could pass its own state.
OverlayProbe g_probe;

void probe_overlay(HostOverlay& overlay)
{
    ++g_probe.calls;
    // A logical size of 0 x 0 means SDL applies no logical scaling at this moment, so overlay
    // coordinates are window pixels although the frame itself was drawn scaled.
    SDL_RenderGetLogicalSize(g_probe.renderer, &g_probe.logical_w, &g_probe.logical_h);
    g_probe.drawable_w = overlay.drawable_width();
    overlay.fill_rect(0, 0, 10, 10, 0, 0xFF0000FFu, true);  // red, in window pixels
}

TEST_F(HostWindowTest, OverlayDrawsInDrawablePixelsOverTheLetterbox)
{
    ASSERT_TRUE(open({}));
    set_size(720, 640);
    // Reset first and then given the renderer: the callback dereferences nothing else, but it
    // needs the renderer of the window opened above.
    g_probe = OverlayProbe{};
    g_probe.renderer = window.impl()->renderer;
    window.set_overlay_callback(probe_overlay);
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    present(frame);
    EXPECT_EQ(g_probe.calls, 1);
    EXPECT_EQ(g_probe.logical_w, 0);
    EXPECT_EQ(g_probe.logical_h, 0);
    EXPECT_EQ(g_probe.drawable_w, 720);
    const Picture pic = read_back(window);
    // Point (5, 5) is inside the 10 x 10 square and (15, 5) is beside it in the upper band. Point
    // (15, 85) is in the picture at 3x, where 15 / 3 = 5 and (85 - 80) / 3 = 1.
    EXPECT_EQ(pic.at(5, 5), (Rgb{255, 0, 0}));
    EXPECT_EQ(pic.at(15, 5), kBackdrop);
    EXPECT_EQ(pic.at(15, 85), frame_pixel(frame, 240, 5, 1));
    // A null callback removes the overlay: the count stays at 1 and the square is gone from the
    // next frame.
    window.set_overlay_callback(nullptr);
    present(frame);
    EXPECT_EQ(g_probe.calls, 1);
    EXPECT_EQ(read_back(window).at(5, 5), kBackdrop);
}

TEST_F(HostWindowTest, ScreenColourModelMapsThePresentedFrame)
{
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    // The variable takes precedence over the argument when it names a known mode, as in the row
    // with unlit and classic. An unknown argument or none at all gives the raw mode.
    const struct {
        const char* screen;
        const char* env;  // OSTREL_SCREEN, or null
        int32_t mode;
    } cases[] = {
        {"unlit", nullptr, gba::kLcdModeUnlit},     {"unlit", "classic", gba::kLcdModeClassic},
        {"Unlit", nullptr, gba::kLcdModeRaw},        // names are case-sensitive
        {"backlit", "bogus", gba::kLcdModeBacklit},  // an unknown override changes nothing
        {nullptr, nullptr, gba::kLcdModeRaw},
    };
    for (const auto& c : cases) {
        if (c.env)
            setenv("OSTREL_SCREEN", c.env, 1);
        else
            unsetenv("OSTREL_SCREEN");
        // A whole scale of 2 without filtering keeps colours unmixed, so each output pixel can be
        // compared with one converted source pixel.
        ASSERT_TRUE(window.open(2, 240, 160, "colour", c.screen, false, false, true, false));
        gba::LcdColorSettings settings;
        settings.mode = c.mode;
        gba::LcdColorLut lut;
        gba::lcd_color_lut_build(&lut, settings);
        std::vector<uint8_t> want(frame.size());
        // The expected picture comes from the colour functions applied directly to the frame, so
        // the test checks which mode the window chose and that it was applied, not the colour
        // values themselves.
        gba::lcd_color_apply(lut, frame.data(), want.data(), 240, 160);
        present(frame);
        const Picture pic = read_back(window);
        for (int y = 0; y < 320; y += 7)
            for (int x = 0; x < 480; x += 5)
                ASSERT_EQ(pic.at(x, y), frame_pixel(want, 240, x / 2, y / 2))
                    << (c.screen ? c.screen : "null") << " at " << x << "," << y;
        if (c.mode != gba::kLcdModeRaw) {
            // The converted frame needs a buffer that grows with the frame size, or a wider frame
            // would overrun it: 248 * 160 * 3 = 119040 bytes. The raw case is left out of this
            // check.
            ASSERT_TRUE(window.resize_frame(248, 160));
            EXPECT_EQ(window.impl()->color_buffer.size(), 248u * 160u * 3u);
        }
        window.close();
    }
    unsetenv("OSTREL_SCREEN");
}

// Run by CTest with SDL_VIDEODRIVER naming no driver; skipped otherwise.
TEST(HostWindowNoVideo, OpenFailsWithSdlsReason)
{
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    // Skipped unless the exact name is set, because with a usable driver the open would succeed.
    if (driver == nullptr || std::string(driver) != "no-such-driver") GTEST_SKIP() << "needs a missing video driver";
    EXPECT_FALSE(HostWindow::available());
    HostWindow window;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(window.open(2, 240, 160, "none", nullptr, false, false, false, false));
    const std::string log = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(log.rfind("host_window: SDL_InitSubSystem(VIDEO) failed: ", 0), 0u) << log;
    // Anything longer than the prefix and its newline means that SDL's own error text was
    // included.
    EXPECT_GT(log.size(), std::string("host_window: SDL_InitSubSystem(VIDEO) failed: \n").size()) << log;
    EXPECT_FALSE(window.is_open());
    // A failed open leaves the object as if it had never been opened.
    EXPECT_EQ(window.impl(), nullptr);
}

// Run by CTest without any display; skipped where SDL finds a real one.
TEST(HostWindowAvailability, OffscreenFallbackCountsOnlyWhenAskedFor)
{
    if (std::getenv("OSTREL_TEST_NO_DISPLAY") == nullptr) GTEST_SKIP() << "needs a run without a display";
    // Finds out which driver SDL picks when left alone, then shuts video down again so that
    // available() starts from an uninitialised subsystem.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    const std::string fallback = SDL_GetCurrentVideoDriver();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (fallback != "offscreen") GTEST_SKIP() << "SDL found a video device: " << fallback;
    EXPECT_FALSE(HostWindow::available());
    // The same kind of driver counts as available once it is requested by name, since the caller
    // then evidently wants a window nobody sees.
    for (const char* asked : {"offscreen", "dummy"}) {
        setenv("SDL_VIDEODRIVER", asked, 1);
        EXPECT_TRUE(HostWindow::available()) << asked;
    }
    unsetenv("SDL_VIDEODRIVER");
    // The availability check must undo any video initialisation it makes, otherwise the subsystem
    // would still be reported as running here.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

// Run by CTest without any display: the failure says why before SDL's words,
// whether the drivers were left to us or an X11 or Wayland one was named.
TEST(HostWindowAvailability, NoDisplayIsNamedAsTheReason)
{
    if (std::getenv("OSTREL_TEST_NO_DISPLAY") == nullptr) GTEST_SKIP() << "needs a run without a display";
    for (const char* asked : {"", "x11"}) {
        SCOPED_TRACE(asked);
        // The empty entry stands for no request: the variable is left unset rather than set to an
        // empty string.
        if (asked[0] != '\0') setenv("SDL_VIDEODRIVER", asked, 1);
        HostWindow window;
        testing::internal::CaptureStderr();
        const bool opened = window.open(2, 240, 160, "none", nullptr, false, false, false, false);
        const std::string log = testing::internal::GetCapturedStderr();
        // Cleared before the skip below, because GTEST_SKIP returns from the test and would
        // otherwise leave the variable set for later ones.
        unsetenv("SDL_VIDEODRIVER");
        if (opened) GTEST_SKIP() << "SDL found a video device without a display server";
        const std::string head =
            "host_window: SDL_InitSubSystem(VIDEO) failed: neither DISPLAY nor WAYLAND_DISPLAY is set (";
        EXPECT_EQ(log.rfind(head, 0), 0u) << log;
        // The 2 accounts for the closing bracket and newline, so a longer log has SDL's reason
        // between the brackets.
        EXPECT_GT(log.size(), head.size() + 2) << log;
        EXPECT_EQ(log.substr(log.size() - 2), ")\n") << log;
    }
}

TEST_F(HostWindowTest, TouchGeometryFollowsTheLayoutAndTheSafeInsets)
{
    setenv("OSTREL_TOUCH_CONTROLS", "1", 1);
    setenv("OSTREL_SAFE_INSETS", "-3,40,5,x", 1);  // not four numbers: ignored
    // 254 dots per inch divided by 25.4 gives exactly 10 pixels per mm.
    setenv("OSTREL_TOUCH_DPI", "254", 1);
    WindowOptions o;
    o.resizable = true;
    ASSERT_TRUE(open(o));
    EXPECT_EQ(window.impl()->insets_from_env, 0);
    EXPECT_TRUE(window.touch_pad_visible());
    EXPECT_FLOAT_EQ(window.px_per_mm(), 10.0f);
    // The insets variable is taken up when the window opens, so the corrected value needs a close
    // and a second open.
    window.close();

    // Four numbers are accepted in the order left, top, right, bottom. The negative left inset is
    // raised to 0 while the others are kept.
    setenv("OSTREL_SAFE_INSETS", "-3,40,5,0", 1);
    ASSERT_TRUE(open(o));
    const HostWindow::Impl& s = *window.impl();
    EXPECT_EQ(s.insets_from_env, 1);
    EXPECT_EQ(s.inset_left, 0);
    EXPECT_EQ(s.inset_top, 40);
    EXPECT_EQ(s.inset_right, 5);
    window.set_margins(4, 4, 0, 0);
    window.set_top_aligned_view(true);
    set_size(720, 1280);
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    present(frame);
    // At 3x the picture is 720 x 480. Centring would put it at (1280 - 480) / 2 = 400; aligned to
    // the top it starts right below the inset of 40.
    EXPECT_EQ(s.view_y, 40);  // 400 when centred
    // Read after the present so that it describes the new size. Touch handling has to use the same
    // rectangle as the drawing, or touches would map to the wrong place.
    const TouchViewGeometry g = TouchInput::instance()->view_geometry();
    EXPECT_EQ(g.drawable_w, 720);
    EXPECT_EQ(g.drawable_h, 1280);
    EXPECT_EQ(g.layout_x, 0);
    EXPECT_EQ(g.layout_y, 40);
    EXPECT_EQ(g.layout_w, 720);
    // The view keeps the full width of 720: neither the right inset of 5 nor the side margins of 4
    // narrow it. They are passed along as separate values.
    EXPECT_EQ(g.layout_h, 480);
    EXPECT_EQ(g.scale, 3);
    EXPECT_EQ(g.margin_left, 4);
    EXPECT_EQ(g.margin_right, 4);
    EXPECT_FLOAT_EQ(g.px_per_mm, 10.0f);
    EXPECT_EQ(g.insets[1], 40);
    EXPECT_EQ(g.insets[2], 5);
    // No finger has touched the window, so a visible pad must report no keys.
    EXPECT_EQ(touch_pad_pressed_keys(window.impl()), 0);
    window.set_touch_pad_visible(false);
    EXPECT_FALSE(window.touch_pad_visible());
}

TEST_F(HostWindowTest, TouchPolicyAndConfigAreOnlyStored)
{
    ASSERT_TRUE(open({}));
    // The flags and the claims value are read back from Impl unchanged; with no touch controls
    // enabled they have no other effect checked here.
    window.set_touch_policy(true, 0x22, 1, false);
    window.load_touch_config(at("cfg").c_str());
    const HostWindow::Impl& s = *window.impl();
    EXPECT_EQ(s.game_claims_touch, 1);
    EXPECT_EQ(s.claims, 0x22u);
    EXPECT_EQ(s.touch_emulation, 0);
    EXPECT_EQ(s.config_dir, at("cfg"));
    // Without touch controls the pad stays hidden.
    window.set_touch_pad_visible(true);
    EXPECT_FALSE(window.touch_pad_visible());
    // With touch controls off, saving writes nothing and does not even create the configured
    // directory.
    window.save_touch_config();
    EXPECT_FALSE(std::filesystem::exists(at("cfg")));
}

TEST_F(HostWindowTest, CadenceSummaryAndCsv)
{
    setenv("OSTREL_PRESENT_CADENCE", "1", 1);
    setenv("OSTREL_PRESENT_CADENCE_DUMP", at("cadence.csv").c_str(), 1);
    ASSERT_TRUE(open({}));
    // Makes the fullscreen count and the last CSV column non-zero, so they can be told from
    // defaults.
    window.set_fullscreen(1);
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    testing::internal::CaptureStderr();
    // The summary is due at 360 presents. Stopping one short proves that it does not come early,
    // and the single present below triggers it.
    for (int i = 0; i < 359; ++i) present(frame);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("[present-cadence]"), std::string::npos) << log;
    testing::internal::CaptureStderr();
    present(frame);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[present-cadence] n=360 fps="), std::string::npos) << log;
    // No refresh counter is available here, so all 360 presents fall under na and the rate is
    // 0.00, while all of them count as fullscreen.
    EXPECT_NE(log.find(" rdel{0:0 1:0 2:0 3:0 4:0 5+:0 na:360} dwm_hz=0.00 fs=360/360\n"), std::string::npos) << log;
    testing::internal::CaptureStderr();
    // The CSV is written by close, not during the presents, so the file can be read only after
    // this.
    window.close();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[present-cadence] dumped 360 presents -> " + at("cadence.csv") + "\n");

    std::ifstream csv(at("cadence.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen");
    int rows = 0;
    while (std::getline(csv, line)) {
        // stoi stops at the first comma and so reads the index column, which must count up from 0
        // without gaps.
        EXPECT_EQ(std::stoi(line), rows) << line;
        // These are the last three columns: refresh counter 0, refresh difference -1 for not
        // available, and fullscreen 1.
        EXPECT_NE(line.find(",0,-1,1"), std::string::npos) << line;
        if (rows == 0) {
            // The first present has none before it, so both its time and its gap are zero.
            EXPECT_EQ(line.rfind("0,0.000,0,", 0), 0u) << line;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 360);
}

TEST_F(HostWindowTest, CadenceCsvThatCannotBeWritten)
{
    setenv("OSTREL_PRESENT_CADENCE", "1", 1);
    // The parent directories do not exist and are not created, so opening the file fails and close
    // has to report it.
    setenv("OSTREL_PRESENT_CADENCE_DUMP", at("missing/dir/cadence.csv").c_str(), 1);
    ASSERT_TRUE(open({}));
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    // At least one present is needed: without any there is nothing to dump and close would not try
    // to open the file.
    present(frame);
    testing::internal::CaptureStderr();
    window.close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[present-cadence] cannot write " + at("missing/dir/cadence.csv") + "\n");
}

TEST_F(HostWindowTest, CadenceOffOrWithoutPresentsWritesNothing)
{
    // Both a value of 0 and an empty value mean off, even though the variable is set.
    for (const char* value : {"0", ""}) {
        setenv("OSTREL_PRESENT_CADENCE", value, 1);
        ASSERT_TRUE(open({}));
        present(coordinate_frame(240, 160));
        window.close();
    }
    // Recording is on this time but nothing is presented, so close has no rows to write.
    setenv("OSTREL_PRESENT_CADENCE", "1", 1);
    ASSERT_TRUE(open({}));
    window.close();
    EXPECT_FALSE(std::filesystem::exists(at("_present_cadence.csv")));
}

TEST_F(HostWindowTest, BackgroundWaitEndsOnForegroundOrQuit)
{
    ASSERT_TRUE(open({}));
    const struct {
        uint32_t type;
        bool want;
        const char* line;
    } cases[] = {
        {SDL_APP_DIDENTERFOREGROUND, true, "host_window: foreground \xE2\x80\x94 emulation resumed\n"},
        {SDL_QUIT, false, "host_window: terminated while suspended\n"},
        {SDL_APP_TERMINATING, false, "host_window: terminated while suspended\n"},
    };
    for (const auto& c : cases) {
        // Opening the window and the previous case can leave events in the queue; clearing them
        // makes the two pushed below the ones that decide the result.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        SDL_Event other{};
        other.type = SDL_USEREVENT;
        SDL_PushEvent(&other);  // dropped
        SDL_Event e{};
        e.type = c.type;
        // Queued before the wait starts, so the wait finds its ending event at once and the single
        // thread of the test does not block.
        SDL_PushEvent(&e);
        // Set by hand to put the window into the suspended state; when it is 0 the wait has
        // nothing to do.
        window.impl()->backgrounded = 1;
        // Stands for a finger that was down when the app was suspended. It must be cleared by the
        // wait, or it would still count as pressed after the return.
        window.impl()->pointers[3].active = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(window.wait_while_backgrounded(), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("host_window: background \xE2\x80\x94 emulation suspended\n") + c.line);
        // The flag is cleared on quit and termination too, not only on a return to the foreground.
        EXPECT_EQ(window.impl()->backgrounded, 0);
        EXPECT_EQ(window.impl()->pointers[3].active, 0);
    }
}

}  // namespace
}  // namespace ostrel
