// The touch pad in a real X11 window (run under xvfb-run with the software
// renderer, touch controls on, 96 DPI): finger events pushed to SDL press the
// pad's keys, and the pressed colour reads back at the layout's positions.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
