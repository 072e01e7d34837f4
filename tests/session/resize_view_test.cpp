// The resize-driven view: the logical size for a drawable (aspect and
// density modes, the game's limits and preferences) as a table, and its
// application to a session with a window on SDL's dummy video driver.
#include "session/loop/resize_view.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "machine_fixture.h"
#include "session/loop/frame_hooks.h"
#include "session/loop/frame_work.h"
#include "session/record/session.h"
#include "session/start/machine_setup.h"

namespace {

using namespace ostrel;

TEST(ResizeViewSize, LogicalSizeForTheDrawable)
{
    struct Case {
        const char* name;
        ViewRequest request;
        uint32_t width, height;
    };
    // A request in aspect mode. The default limits of 426 x 160 leave the height no room to grow,
    // so most of the aspect cases vary the width alone.
    auto aspect = [](int32_t w, int32_t h, uint16_t max_w = 426, uint16_t max_h = 160) {
        ViewRequest r;
        r.drawable_w = w;
        r.drawable_h = h;
        r.width_max = max_w;
        r.height_max = max_h;
        return r;
    };
    auto density = [](int32_t w, int32_t h, float px_per_mm, float zoom, float pixel_mm, uint16_t max_w,
                      uint16_t max_h) {
        ViewRequest r;
        r.drawable_w = w;
        r.drawable_h = h;
        r.density = true;
        r.px_per_mm = px_per_mm;
        r.view_zoom = zoom;
        r.density_pixel_mm = pixel_mm;
        r.width_max = max_w;
        r.height_max = max_h;
        return r;
    };
    // The same drawable gives 284 x 160 in the first case below, so the 240 x 160 expected here
    // can come only from keep_faithful.
    ViewRequest faithful = aspect(1920, 1080);
    faithful.keep_faithful = true;
    // In aspect mode the shorter side is kept and the other follows the drawable: 1000 x 2000
    // keeps 240 wide and gets 2000 x 240 / 1000 = 480 lines. In density mode k is the number of
    // drawable pixels for each logical one. Its upper bounds, width / 240 and height / 160, keep
    // the view from falling below 240 x 160; its lower bounds, width / width_max and height /
    // height_max, keep the view within the game's limits.
    const Case cases[] = {
        // (1920 x 160 + 540) / 1080 = 284
        {"16:9", aspect(1920, 1080), 284, 160},
        {"21:9, rounded", aspect(2560, 1080), 379, 160},
        {"wider than the game allows", aspect(4000, 1000), 426, 160},
        {"square: 240 wide, height held to 160", aspect(1000, 1000), 240, 160},
        {"tall with room to grow", aspect(1000, 2000, 426, 864), 240, 480},
        {"minimised", aspect(0, 0), 240, 160},
        {"negative height", aspect(1920, -1), 240, 160},
        {"limits raised to at least 240 x 160", aspect(1920, 1080, 0, 0), 240, 160},
        {"limits held to 896 x 864", aspect(10000, 100, 2000, 2000), 896, 160},
        {"the game keeps the faithful view", faithful, 240, 160},
        // k = min(8, 6.75, max(1.13, 4.51, 6.75)) = 6.75: 1920 / 6.75 = 284.4
        {"density, this game's limits", density(1920, 1080, 96.0f / 25.4f, 1.0f, 0.3f, 426, 160), 284, 160},
        // k = 1920 / 426: 1080 / k = 239.6
        {"density, taller limit", density(1920, 1080, 96.0f / 25.4f, 1.0f, 0.3f, 426, 864), 426, 240},
        // s = 12 > 4: k = min(4, 4, 12) = 4
        {"density, big pixels", density(960, 640, 40.0f, 1.0f, 0.3f, 896, 864), 240, 160},
        // k = max(0.3, 2400 / 896, 1600 / 864) = 2.68: 896 x 597
        {"density, small pixels", density(2400, 1600, 1.0f, 1.0f, 0.3f, 896, 864), 896, 597},
        // zoom, pixel size and density below their floors: s = 0.25 x 0.05 x 0.25
        {"density floors", density(2400, 1600, 0.0f, 0.0f, 0.0f, 896, 864), 896, 597},
        {"density, minimised", density(0, 100, 3.0f, 1.0f, 0.3f, 896, 864), 240, 160},
    };
    for (const Case& c : cases) {
        const ViewSize size = resize_view_size(c.request);
        EXPECT_EQ(size.width, c.width) << c.name;
        EXPECT_EQ(size.height, c.height) << c.name;
    }
}

// ---- applied to a session ---------------------------------------------------

struct HookCalls {
    std::vector<GameFrameInfo> frames;
    std::vector<std::pair<int32_t, int32_t>> installs;
    int preferences = 0;
    uint8_t top_align = 0;
};
// The hooks installed in SetUp are lambdas without captures, so they have no way to reach the
// fixture and record their calls in this global.
HookCalls g_calls;

class ResizeViewSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The record outlives each fixture, so it is emptied here; the call counts of one test
        // would otherwise add to those of the next.
        g_calls = HookCalls{};
        m.options.resize_width_max = 426;
        m.options.resize_height_max = 160;
        m.options.frame_hook = [](const GameFrameInfo* info) { g_calls.frames.push_back(*info); };
        m.options.extended_view_installer = [](int32_t l, int32_t r) { g_calls.installs.emplace_back(l, r); };
        m.options.view_preferences = [](uint8_t prefs[2]) {
            ++g_calls.preferences;
            // The second entry carries the top-align preference. The first is left as it was
            // passed in.
            prefs[1] = g_calls.top_align;
        };
        s.flags.resize_view_enabled = true;
        s.config().quiet = true;
        ASSERT_TRUE(s.window.open(2, 240, 160, "ostrel-resize-view", nullptr, false, false, true, false))
            << "needs SDL_VIDEODRIVER=dummy";
    }

    // One test closes the window itself, so this call may be the second one and close has to bear
    // that.
    void TearDown() override { s.window.close(); }

    // Resizes through SDL directly and hands the session no event. The update has to notice the
    // new size by itself when it reads the drawable.
    void resize_window(int w, int h) { SDL_SetWindowSize(s.window.impl()->window, w, h); }

    ostrel_test::TestMachine m{{ostrel_test::kArmBranchSelf}};
    Session& s = m.session;
};

// Walks the drawable through four updates: a new size, the same size again, a width that leaves an
// odd margin, and a return to 240 x 160.
TEST_F(ResizeViewSession, AppliesANewSizeOnceAndTellsTheGame)
{
    resize_window(1920, 1080);
    ASSERT_TRUE(resize_view_update(s));
    // 1920 x 1080 gives a view 284 wide. The 284 - 240 = 44 added columns are split into 22 on
    // each side.
    EXPECT_EQ(m.ppu->margin_left, 22u);
    EXPECT_EQ(m.ppu->margin_right, 22u);
    EXPECT_EQ(m.ppu->margin_top, 0u);
    EXPECT_EQ(s.config().view_width, 284);
    EXPECT_EQ(g_view_margin_max, 22u);
    EXPECT_EQ(s.frame_buffer.size(), 284u * 160 * 3);
    ASSERT_EQ(g_calls.frames.size(), 1u);
    EXPECT_EQ(g_calls.frames[0].width, 284u);
    EXPECT_EQ(g_calls.frames[0].left, 22u);
    EXPECT_EQ(g_calls.frames[0].right, 22u);
    EXPECT_EQ(g_calls.frames[0].height, 160u);
    EXPECT_EQ(g_calls.installs, (std::vector<std::pair<int32_t, int32_t>>{{22, 22}}));

    EXPECT_FALSE(resize_view_update(s)) << "the same drawable again";
    EXPECT_EQ(g_calls.frames.size(), 1u);

    resize_window(2560, 1080);  // 379: margins 69 / 70
    ASSERT_TRUE(resize_view_update(s));
    EXPECT_EQ(m.ppu->margin_left, 69u);
    // 379 - 240 = 139 columns cannot be halved, so the odd one goes to the right, and the maximum
    // below takes the larger side.
    EXPECT_EQ(m.ppu->margin_right, 70u);
    EXPECT_EQ(g_view_margin_max, 70u);
    resize_window(480, 320);  // back to 3:2, no margins
    ASSERT_TRUE(resize_view_update(s));
    EXPECT_EQ(m.ppu->frame_width(), 240u);
    EXPECT_EQ(s.frame_buffer.size(), 240u * 160 * 3);
    EXPECT_EQ(g_calls.frames.size(), 3u);
    EXPECT_EQ(g_calls.installs.size(), 1u) << "the game's installer runs once per session";
    // Three updates changed the view and one did not, yet the game was asked in each, while its
    // frame hook ran for the three changes only.
    EXPECT_EQ(g_calls.preferences, 4) << "asked at every update";
}

TEST_F(ResizeViewSession, PreferencesAreAskedEvenWithTheViewOff)
{
    s.flags.resize_view_enabled = false;
    // Set before the update, because the preference hook reads it at the moment it is called.
    g_calls.top_align = 1;
    resize_window(1920, 1080);
    EXPECT_FALSE(resize_view_update(s));
    EXPECT_EQ(g_calls.preferences, 1);
    EXPECT_EQ(s.window.impl()->top_aligned, 1) << "the game's top-align preference reaches the window";
    EXPECT_EQ(m.ppu->frame_width(), 240u);
    EXPECT_TRUE(g_calls.frames.empty());

    s.window.close();
    EXPECT_FALSE(resize_view_update(s)) << "no window: nothing";
    // Still 1 from the update before the close: without a window the update returns before it asks
    // the game.
    EXPECT_EQ(g_calls.preferences, 1);
}

TEST_F(ResizeViewSession, AViewChangeRendersTheFrameAnew)
{
    // The PPU's completed frame is stale after the change: the picture is
    // drawn from the registers instead of copied.
    std::memset(m.ppu->front_buffer.data(), 0x5A, m.ppu->frame_bytes());
    m.ppu->frame_ready = 1;
    resize_window(1920, 1080);
    // No separate update is made here. frame_picture applies the new size itself, finds the view
    // changed and so does not copy the 0x5A frame.
    ASSERT_TRUE(frame_picture(s, 1));
    EXPECT_EQ(s.frame_buffer.size(), 284u * 160 * 3);
    EXPECT_NE(s.frame_buffer[0], 0x5A);

    // frame_bytes now covers the wider view, so the completed frame is filled anew at its new size
    // before it is marked ready.
    std::memset(m.ppu->front_buffer.data(), 0x5A, m.ppu->frame_bytes());
    m.ppu->frame_ready = 1;
    ASSERT_TRUE(frame_picture(s, 2)) << "unchanged: the completed frame is copied";
    EXPECT_EQ(s.frame_buffer[0], 0x5A);
    // The first byte and the last are both checked, so a copy of only the old, smaller size would
    // be noticed.
    EXPECT_EQ(s.frame_buffer.back(), 0x5A);
}

}  // namespace
