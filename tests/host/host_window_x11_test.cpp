// One real X11 window (run under xvfb-run with the software renderer):
// frames presented into it read back exactly, and the X server knows the
// window by its title.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "support/subprocess.h"
#include "window_test_support.h"

namespace ostrel {
namespace {

using ostrel_test::coordinate_frame;
using ostrel_test::frame_pixel;

TEST(HostWindowX11, PresentsFramesIntoARealWindow)
{
    // Without a display the test skips here, before the availability check, which would otherwise
    // count as a failure.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    ASSERT_TRUE(HostWindow::available());
    HostWindow window;
    const char* title = "ostrel x11 window test";
    ASSERT_TRUE(window.open(2, 240, 160, title, nullptr, false, false, false, false));
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");

    std::vector<uint8_t> frame = coordinate_frame(240, 160);
    for (int i = 0; i < 30; ++i) {
        // The loop ends with 29 in this byte. The check on the first byte read back therefore
        // tells the last frame from an older one left in the window.
        frame[0] = static_cast<uint8_t>(i);  // a changing first pixel
        window.present(frame.data());
        SDL_PumpEvents();
    }
    const ostrel_test::Picture pic = ostrel_test::read_back(window);
    ASSERT_EQ(pic.w, 480);
    ASSERT_EQ(pic.h, 320);
    // At scale 2 a frame pixel fills a 2 x 2 block, so window pixel (479, 319) must show frame
    // pixel (239, 159).
    for (int y = 0; y < pic.h; ++y)
        for (int x = 0; x < pic.w; ++x) ASSERT_EQ(pic.at(x, y), frame_pixel(frame, 240, x / 2, y / 2)) << x << "," << y;
    EXPECT_EQ(pic.at(0, 0)[0], 29);

    // The title check is optional: where this program is not installed, the rest of the test still
    // runs.
    if (access("/usr/bin/xdotool", X_OK) == 0) {
        // One search at a time, pumping the window's events in between.
        ostrel_test::ProcessSpec spec;
        spec.args = {"/usr/bin/xdotool", "search", "--name", title};
        spec.env = ostrel_test::environment_without("OSTREL_");
        // The process id keeps test runs that share a temporary directory from writing to the same
        // output file.
        spec.out_path = ::testing::TempDir() + "xdotool_out_" + std::to_string(getpid());
        spec.err_path = spec.out_path + ".err";
        spec.timeout = std::chrono::seconds(5);
        ostrel_test::ProcessResult found;
        // Stops at the first search that prints something. If none does, the delays alone add up
        // to ten seconds.
        for (int attempt = 0; attempt < 40 && found.out.empty(); ++attempt) {
            SDL_PumpEvents();
            found = ostrel_test::run_process(spec);
            if (found.out.empty()) SDL_Delay(250);
        }
        EXPECT_FALSE(found.out.empty()) << found.err;
    }

    // One step up takes the scale from 2 to 3, so 240 x 160 becomes 720 x 480.
    window.step_scale(+1);
    SDL_PumpEvents();
    window.present(frame.data());
    int32_t w = 0, h = 0;
    ASSERT_TRUE(window.drawable_size(&w, &h));
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 480);
    window.close();
    EXPECT_FALSE(window.is_open());
}

// The platform's own renderer: pixels are read in the overlay phase, before
// the present.
ostrel_test::Picture g_before_present;
// Lets the overlay callback, a plain function without captures, reach the window. It must be set
// before the first present and is cleared once the window is closed.
HostWindow* g_window = nullptr;

// Runs inside present(). SDL does not keep the back buffer's contents valid after presenting, so
// the picture has to be taken here.
void read_before_present(HostOverlay&)
{
    g_before_present = ostrel_test::read_back(*g_window);
}

TEST(HostWindowX11, DefaultRendererShowsTheFrameBeforePresent)
{
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    // SDL reads this variable when it creates a renderer, so it must be gone before the window
    // opens.
    unsetenv("SDL_RENDER_DRIVER");
    HostWindow window;
    g_window = &window;
    ASSERT_TRUE(window.open(3, 240, 160, "ostrel x11 default renderer", nullptr, false, false, true, false));
    window.set_overlay_callback(read_before_present);
    const std::vector<uint8_t> frame = coordinate_frame(240, 160);
    window.present(frame.data());
    const ostrel_test::Picture& pic = g_before_present;
    ASSERT_EQ(pic.w, 720);
    ASSERT_EQ(pic.h, 480);
    EXPECT_EQ(window.impl()->integer_scale, 3);
    for (int y = 0; y < pic.h; ++y)
        for (int x = 0; x < pic.w; ++x) ASSERT_EQ(pic.at(x, y), frame_pixel(frame, 240, x / 3, y / 3)) << x << "," << y;
    window.close();
    g_window = nullptr;
}

}  // namespace
}  // namespace ostrel
