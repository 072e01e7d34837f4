// The touch pad in a real X11 window (run under xvfb-run with the software
// renderer, touch controls on, 96 DPI): finger events pushed to SDL press the
// pad's keys, and the pressed colour reads back at the layout's positions.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "host/touch_input.h"
#include "host/touch_pad.h"
#include "support/temp_dir.h"
#include "window_test_support.h"

namespace ostrel {
namespace {

using ostrel_test::Rgb;

// An 0xAABBGGRR colour blended over `under` as the renderer's alpha blend.
Rgb over(uint32_t colour, const Rgb& under)
{
    const double a = static_cast<double>(colour >> 24) / 255.0;
    Rgb out{};
    for (int i = 0; i < 3; ++i) {
        const double src = static_cast<double>((colour >> (8 * i)) & 0xFF);
        out[i] = static_cast<uint8_t>(std::lround(src * a + under[i] * (1.0 - a)));
    }
    return out;
}

::testing::AssertionResult near(const Rgb& got, const Rgb& want)
{
    for (int i = 0; i < 3; ++i) {
        if (std::abs(got[i] - want[i]) > 3) {
            return ::testing::AssertionFailure()
                   << "got " << int(got[0]) << "," << int(got[1]) << "," << int(got[2]) << " want " << int(want[0])
                   << "," << int(want[1]) << "," << int(want[2]);
        }
    }
    return ::testing::AssertionSuccess();
}

class TouchPadX11 : public ostrel_test::TempDirTest {};

TEST_F(TouchPadX11, FingersPressKeysAndLightTheirParts)
{
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    ASSERT_TRUE(HostWindow::available());
    write("config.ini", "[KeyMap]\n\n[Touch]\npad_visible = 1\n");
    HostWindow window;
    ASSERT_TRUE(window.open(3, 240, 160, "ostrel touch pad x11 test", nullptr, false, false, false, false));
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
    HostWindow::Impl& im = *window.impl();
    ASSERT_EQ(im.touch_controls, 1) << "run with OSTREL_TOUCH_CONTROLS=1";
    ASSERT_NEAR(im.px_per_mm, 96.0f / 25.4f, 1e-4f) << "run with OSTREL_TOUCH_DPI=96";
    window.load_touch_config(std::filesystem::current_path().string().c_str());
    window.set_touch_policy(false, 0, 0, false);  // the saved visibility wins over the default
    ASSERT_TRUE(window.touch_pad_visible());

    // A frame in the backdrop's colour, so every pad part lies on one colour.
    const Rgb bg = ostrel_test::kBackdrop;
    std::vector<uint8_t> frame(240 * 160 * 3);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = bg[i % 3];
    const auto present = [&] {
        window.present(frame.data());
        SDL_PumpEvents();
    };
    present();
    HostInputState in;
    window.poll_input(&in);
    ASSERT_GT(im.drawable_w, 0);
    TouchPadLayout p;
    touch_pad_layout(&p, &im);
    const float R = p.dpad_radius, half = p.dpad_arm / 2.0f;
    const float up_x = p.dpad_x, up_y = p.dpad_y - R + (R - half) / 2.0f;
    const float down_y = p.dpad_y + half + (R - half) / 2.0f;
    const float start_x = p.start_x + p.start_w / 2.0f, start_y = p.start_y + p.start_h / 2.0f;
    const float select_x = p.select_x + p.select_w / 2.0f;

    const auto finger = [&](uint32_t type, int64_t id, float x, float y) {
        SDL_Event e{};
        e.type = type;
        e.tfinger.touchId = 1;
        e.tfinger.fingerId = id;
        e.tfinger.x = x / static_cast<float>(im.drawable_w);
        e.tfinger.y = y / static_cast<float>(im.drawable_h);
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    };
    finger(SDL_FINGERDOWN, 1, p.a_x, p.a_y);
    finger(SDL_FINGERDOWN, 2, up_x, up_y);
    finger(SDL_FINGERDOWN, 3, start_x, start_y);
    window.poll_input(&in);
    EXPECT_EQ(in.keys, 0x3FF & ~(1 << 0 | 1 << 6 | 1 << 3)) << std::hex << in.keys;  // A, Up, Start held
    EXPECT_TRUE(TouchInput::instance()->active_pointers().empty());
    present();

    const auto pixel = [&](float x, float y) {
        const ostrel_test::Picture pic = ostrel_test::read_back(window);
        return pic.at(static_cast<int>(x), static_cast<int>(y));
    };
    const Rgb rest_arm = over(kPadRestColour, bg);
    EXPECT_TRUE(near(pixel(p.a_x, p.a_y), over(kPadPressedColour, bg))) << "A";
    EXPECT_TRUE(near(pixel(p.b_x, p.b_y), over(kPadBColour, bg))) << "B";
    EXPECT_TRUE(near(pixel(up_x, up_y), over(kPadPressedColour, rest_arm))) << "Up";
    EXPECT_TRUE(near(pixel(up_x, down_y), rest_arm)) << "Down";
    EXPECT_TRUE(near(pixel(start_x, start_y), over(kPadPressedColour, bg))) << "Start";
    EXPECT_TRUE(near(pixel(select_x, start_y), rest_arm)) << "Select";

    // Sliding from A to B, then letting go.
    finger(SDL_FINGERMOTION, 1, p.b_x, p.b_y);
    finger(SDL_FINGERUP, 2, up_x, up_y);
    finger(SDL_FINGERUP, 3, start_x, start_y);
    window.poll_input(&in);
    EXPECT_EQ(in.keys, 0x3FF & ~(1 << 1)) << std::hex << in.keys;
    present();
    EXPECT_TRUE(near(pixel(p.a_x, p.a_y), over(kPadAColour, bg))) << "A released";
    EXPECT_TRUE(near(pixel(p.b_x, p.b_y), over(kPadPressedColour, bg))) << "B";
    EXPECT_TRUE(near(pixel(up_x, up_y), rest_arm)) << "Up released";
    finger(SDL_FINGERUP, 1, p.b_x, p.b_y);
    window.poll_input(&in);
    EXPECT_EQ(in.keys, 0x3FF);
    window.close();
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// Mouse presses under touch emulation, through XTEST, in each way a frame is
// presented: the pointer reaches the touch model at its view position, the
// right and middle clicks' gestures lie there too, and a press on the
// d-pad's right arm (in the letterbox, when there is one) holds Right.
struct PresentPath {
    const char* name;
    bool resizable;
    int32_t window_w, window_h;  // a resizable window's new size; 0: as opened
    int32_t frame_w, frame_h;
    int32_t fullscreen;
    SDL_Rect view;  // where the layout rules put the view in the drawable
};

void PrintTo(const PresentPath& c, std::ostream* os)
{
    *os << c.name;
}

class TouchPlacesX11 : public ostrel_test::TempDirTest, public testing::WithParamInterface<PresentPath> {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
        xdotool_ = ostrel_test::find_in_path("xdotool");
        ASSERT_FALSE(xdotool_.empty()) << "xdotool is not installed";
        TouchInput::instance()->reset();
    }
    void TearDown() override
    {
        window_.close();
        TouchInput::instance()->reset();
        TempDirTest::TearDown();
    }

    // Moves the mouse to drawable (x, y) of our window (the window's own
    // coordinates: no display scaling here), then does `then`.
    bool mouse(int x, int y, std::vector<std::string> then)
    {
        std::vector<std::string> args = {"search", "--name",          title_,           "mousemove", "--window",
                                         "%1",     std::to_string(x), std::to_string(y)};
        args.insert(args.end(), then.begin(), then.end());
        return ostrel_test::run_xdotool(xdotool_, args, at("."));
    }

    // Polls (5 ms apart) until `done` holds, at most two seconds, gathering
    // the touch model's frames on the way.
    template <typename Done>
    HostInputState poll_until(TouchFrameState* gathered, Done done)
    {
        HostInputState in;
        for (int i = 0; i < 400; ++i) {
            window_.poll_input(&in);
            TouchFrameState f = TouchInput::instance()->update_frame(++frame_, touch_now_ms());
            gathered->events.insert(gathered->events.end(), f.events.begin(), f.events.end());
            gathered->gestures.insert(gathered->gestures.end(), f.gestures.begin(), f.gestures.end());
            if (done(in, *gathered)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return in;
    }

    std::string xdotool_;
    std::string title_;
    HostWindow window_;
    uint64_t frame_ = 0;
};

TEST_P(TouchPlacesX11, PointersGesturesAndPadPressesLandWhereTheMouseIs)
{
    const PresentPath& c = GetParam();
    title_ = std::string("ostrel touch places ") + c.name + " " + std::to_string(getpid());
    ASSERT_TRUE(window_.open(3, 240, 160, title_.c_str(), nullptr, false, false, c.resizable, false));
    HostWindow::Impl& im = *window_.impl();
    window_.set_touch_policy(false, 0, 1, true);  // emulation, the pad shown
    ASSERT_TRUE(window_.touch_pad_visible());
    if (c.frame_w != 240 || c.frame_h != 160) {
        ASSERT_TRUE(window_.resize_frame(c.frame_w, c.frame_h));
    }
    if (c.window_w > 0) SDL_SetWindowSize(im.window, c.window_w, c.window_h);
    if (c.fullscreen != 0) {
        window_.set_fullscreen(c.fullscreen);
        // There is no window manager under Xvfb to honour SDL's full-screen
        // request: do what one would, and give the window the whole screen.
        SDL_Rect screen{};
        ASSERT_EQ(SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(im.window), &screen), 0) << SDL_GetError();
        ASSERT_TRUE(
            ostrel_test::run_xdotool(xdotool_,
                                     {"search", "--name", title_, "windowmove", "--sync", "%1", "0", "0", "windowsize",
                                      "--sync", "%1", std::to_string(screen.w), std::to_string(screen.h)},
                                     at(".")));
    }
    const std::vector<uint8_t> frame(static_cast<size_t>(c.frame_w) * c.frame_h * 3, 40);
    const auto at_view = [&] {
        return im.view_x == c.view.x && im.view_y == c.view.y && im.view_w == c.view.w && im.view_h == c.view.h;
    };
    HostInputState in;
    for (int i = 0; i < 400 && !at_view(); ++i) {
        window_.present(frame.data());
        window_.poll_input(&in);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(at_view()) << "view " << im.view_x << "," << im.view_y << " " << im.view_w << "x" << im.view_h;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(im.window, &ww, &wh);
    ASSERT_EQ(ww, im.drawable_w);
    ASSERT_EQ(wh, im.drawable_h);
    TouchPadLayout pad;
    touch_pad_layout(&pad, &im);

    // A point in the upper middle of the view, away from the pad's parts.
    const int px = c.view.x + c.view.w / 2 + 1;
    const int py = c.view.y + c.view.h * 3 / 8;
    ASSERT_EQ(touch_pad_hit_test(&pad, static_cast<float>(px), static_cast<float>(py), im.px_per_mm), 0);
    const float want_x = static_cast<float>(px - c.view.x) * static_cast<float>(c.frame_w) / c.view.w;
    const float want_y = static_cast<float>(py - c.view.y) * static_cast<float>(c.frame_h) / c.view.h;

    TouchFrameState got;
    ASSERT_TRUE(mouse(px, py, {"click", "1"}));
    poll_until(&got, [](const HostInputState&, const TouchFrameState& f) { return f.events.size() >= 2; });
    ASSERT_GE(got.events.size(), 2u);
    for (const TouchEvent& e : got.events) {
        EXPECT_EQ(e.source, kTouchSourceMouse);
        EXPECT_NEAR(e.vx, want_x, 0.05f) << "phase " << int(e.phase);
        EXPECT_NEAR(e.vy, want_y, 0.05f) << "phase " << int(e.phase);
        EXPECT_EQ(e.in_view, 1);
    }
    EXPECT_EQ(got.events.front().phase, kTouchDown);
    EXPECT_EQ(got.events.back().phase, kTouchUp);

    for (const auto& [button, kind] : {std::pair{"3", kGestureTwoFingerTap}, std::pair{"2", kGestureThreeFingerTap}}) {
        got = TouchFrameState{};
        ASSERT_TRUE(mouse(px, py, {"click", button}));
        poll_until(&got, [kind = kind](const HostInputState&, const TouchFrameState& f) {
            return std::any_of(f.gestures.begin(), f.gestures.end(),
                               [&](const TouchGesture& g) { return g.kind == kind; });
        });
        const auto g = std::find_if(got.gestures.begin(), got.gestures.end(),
                                    [kind = kind](const TouchGesture& t) { return t.kind == kind; });
        ASSERT_NE(g, got.gestures.end()) << "button " << button;
        EXPECT_NEAR(g->x, want_x, 0.05f) << "button " << button;
        EXPECT_NEAR(g->y, want_y, 0.05f) << "button " << button;
        EXPECT_EQ(g->start_in_view, 1) << "button " << button;
    }

    // The d-pad's right arm; in the letterboxed full screen it lies below the view.
    constexpr uint16_t kRight = 1u << 4;  // KEYINPUT bit 4
    const int rx = static_cast<int>(std::lround(pad.dpad_x + 0.9f * pad.dpad_radius));
    const int ry = static_cast<int>(std::lround(pad.dpad_y));
    ASSERT_EQ(touch_pad_hit_test(&pad, static_cast<float>(rx), static_cast<float>(ry), im.px_per_mm), kRight);
    if (c.fullscreen != 0 && !c.resizable) {
        EXPECT_GE(ry, c.view.y + c.view.h) << "in the letterbox";
    }
    constexpr uint16_t kRightHeld = 0x3FF & ~kRight;
    ASSERT_TRUE(mouse(rx, ry, {"mousedown", "1"}));
    in = poll_until(&got, [](const HostInputState& s, const TouchFrameState&) { return s.keys == kRightHeld; });
    EXPECT_EQ(in.keys, kRightHeld) << std::hex << in.keys;
    ASSERT_TRUE(mouse(rx, ry, {"mouseup", "1"}));
    in = poll_until(&got, [](const HostInputState& s, const TouchFrameState&) { return s.keys == 0x3FF; });
    EXPECT_EQ(in.keys, 0x3FF) << std::hex << in.keys;
}

// Layout rules: a fixed window shows the view whole; a resizable one fits it
// in, centred; the fixed window's full screen letterboxes 3:2 into 5:4
// (1280 x floor(1280 / 240 x 160) = 853, 85 rows above); the resizable full
// screen with a 5:4 frame (the view widened by margins) fills the screen.
const PresentPath kPaths[] = {
    {"fixed", false, 0, 0, 240, 160, 0, {0, 0, 720, 480}},
    {"resizable", true, 1000, 500, 240, 160, 0, {125, 0, 750, 500}},
    {"letterboxed_fullscreen", false, 0, 0, 240, 160, 1, {0, 85, 1280, 853}},
    {"stretched_fullscreen", true, 0, 0, 320, 256, 1, {0, 0, 1280, 1024}},
};

INSTANTIATE_TEST_SUITE_P(Paths, TouchPlacesX11, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<PresentPath>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
