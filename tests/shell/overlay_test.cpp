// The present overlay through a recording HostOverlay: the boxes' geometry,
// the text they show (read back from the drawn squares), the speed and FPS
// keys, and the battle speed factor by game mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fake_overlay.h"
#include "session/loop/audio_resampler.h"
#include "session/record/run_options.h"
#include "shell/battle_speed.h"
#include "shell/present_overlay.h"
#include "shell/settings.h"

namespace {

using namespace korvs;
using korvs_test::DrawnRect;
using korvs_test::FakeOverlay;

constexpr uint32_t kBox = 0xAA000000;
constexpr uint32_t kWhite = 0xFFFFFFFF;

// The 3x5 font as the player sees it: '#' a lit pixel.
const std::map<char, std::vector<std::string>> kFont = {
    {'0', {"###", "#.#", "#.#", "#.#", "###"}}, {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"###", "..#", "###", "#..", "###"}}, {'3', {"###", "..#", "###", "..#", "###"}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}}, {'5', {"###", "#..", "###", "..#", "###"}},
    {'6', {"###", "#..", "###", "#.#", "###"}}, {'7', {"###", "..#", "..#", "..#", "..#"}},
    {'8', {"###", "#.#", "###", "#.#", "###"}}, {'9', {"###", "#.#", "###", "..#", "###"}},
    {'.', {"...", "...", "...", "...", ".#."}}, {'F', {"###", "#..", "###", "#..", "#.."}},
    {'P', {"###", "#.#", "###", "#..", "#.."}}, {'X', {"#.#", "#.#", ".#.", "#.#", "#.#"}},
};

struct Box {
    DrawnRect rect;
    std::string text;
};

// The boxes drawn, each with the text its white squares spell: cells of 4p
// from the box corner + 2p; an empty cell reads as a space. ('S' and '5'
// share a glyph; the reader answers '5'.)
std::vector<Box> boxes_of(const std::vector<DrawnRect>& rects, int32_t p)
{
    std::vector<Box> boxes;
    for (size_t i = 0; i < rects.size(); ++i) {
        if (rects[i].colour != kBox) continue;
        Box box{rects[i], ""};
        EXPECT_TRUE(box.rect.window_space);
        const auto cells = static_cast<int>((box.rect.w + p) / (4 * p)) - 1;
        std::vector<std::vector<std::string>> grid(cells, std::vector<std::string>(5, "..."));
        for (size_t j = i + 1; j < rects.size() && rects[j].colour == kWhite; ++j) {
            const DrawnRect& r = rects[j];
            EXPECT_EQ(r.w, p);
            EXPECT_EQ(r.h, p);
            EXPECT_TRUE(r.window_space);
            const int dx = static_cast<int>(r.x - box.rect.x) - 2 * p;
            const int dy = static_cast<int>(r.y - box.rect.y) - 2 * p;
            const int cell = dx / (4 * p), col = dx % (4 * p) / p, row = dy / p;
            EXPECT_TRUE(cell < cells && col < 3 && row < 5 && dx % p == 0 && dy % p == 0) << dx << "," << dy;
            if (cell < cells && col < 3 && row < 5) grid[cell][row][col] = '#';
        }
        for (const auto& g : grid) {
            char c = '?';
            if (g == std::vector<std::string>(5, "...")) c = ' ';
            for (const auto& [ch, rows] : kFont) {
                if (rows == g) c = ch;
            }
            if (g == kFont.at('5')) c = '5';
            box.text += c;
        }
        boxes.push_back(box);
    }
    return boxes;
}

// One present; `held` are the keys down at that moment.
void present(FakeOverlay& o, OverlayState& state, std::initializer_list<int> held)
{
    uint8_t keys[512] = {};
    for (int k : held) keys[k] = 1;
    o.rects.clear();
    overlay_present(o, keys, state);
}

constexpr int kDown = kSpeedDownScancode, kUp = kSpeedUpScancode, kF = kFpsScancode;

class PresentOverlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_set_fps_counter(false);
        settings_set_battle_speed(1.0);
    }
    FakeOverlay o;
    OverlayState state;
};

TEST(OverlayBoxes, PixelSizeAndBoxSize)
{
    struct Case {
        int32_t height, p;
    } cases[] = {{160, 2}, {479, 2}, {480, 2}, {719, 2}, {720, 3}, {1080, 4}, {2160, 9}};
    for (const Case& c : cases) EXPECT_EQ(overlay_pixel_size(c.height), c.p) << c.height;
    // "59.7 FPS" at 1080 lines: p 4, 140 x 36.
    EXPECT_EQ(overlay_box_width(4, 8), 140);
    EXPECT_EQ(overlay_box_height(4), 36);
}

TEST(OverlayBoxes, GlyphSquaresSpellTheText)
{
    FakeOverlay o;
    overlay_draw_text_box(o, 10, 20, 3, "0123456789.FPX S");
    const std::vector<Box> boxes = boxes_of(o.rects, 3);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "0123456789.FPX 5");
    EXPECT_EQ(boxes[0].rect, (DrawnRect{10, 20, 4 * 3 * 16 + 9, 27, kBox, true}));
    EXPECT_EQ(overlay_glyph(' '), nullptr);
    EXPECT_EQ(overlay_glyph('a'), nullptr);
}

TEST_F(PresentOverlay, SpeedKeysStepOncePerPressAndShowTheToast)
{
    o.width = 1000;
    o.height = 600;  // p = 2, border 4
    o.insets = {5, 7, 11, 0};
    struct Step {
        std::initializer_list<int> held;
        double speed;
    } steps[] = {
        {{kDown}, 1.0},       // clamped at the bottom
        {{}, 1.0},            //
        {{kUp}, 1.25},        //
        {{kUp}, 1.25},        // held: no repeat
        {{kUp}, 1.25},        //
        {{kUp, kDown}, 1.5},  // "[" goes down while "]" is held: up
        {{kDown}, 1.5},       // "]" released, "[" still held
        {{}, 1.5},            //
        {{kDown}, 1.25},      //
    };
    for (const Step& s : steps) {
        present(o, state, s.held);
        EXPECT_DOUBLE_EQ(settings_battle_speed(), s.speed);
    }
    const std::vector<Box> boxes = boxes_of(o.rects, 2);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "X1.25");
    // 5 characters: 4*2*5 + 6 = 46 wide, 18 high; right edge at 1000 - 4 - 11.
    EXPECT_EQ(boxes[0].rect, (DrawnRect{1000 - 46 - 4 - 11, 7 + 4, 46, 18, kBox, true}));

    for (int i = 0; i < 3; ++i) {
        present(o, state, {kDown});
        EXPECT_DOUBLE_EQ(settings_battle_speed(), 1.25) << "a held key never repeats";
    }
    // The toast shows for 120 presents after the last change, that one included.
    for (int i = 0; i < 3; ++i) present(o, state, {});
    present(o, state, {kUp});  // a change: 120 presents with the toast
    for (int i = 1; i < 120; ++i) {
        present(o, state, {});
        ASSERT_EQ(boxes_of(o.rects, 2).size(), 1u) << i;
    }
    present(o, state, {});
    EXPECT_TRUE(o.rects.empty());
}

TEST_F(PresentOverlay, SpeedStopsAtThreeAndTheToastShowsTwoDecimals)
{
    settings_set_battle_speed(2.75);
    present(o, state, {kUp});
    present(o, state, {});
    present(o, state, {kUp});
    EXPECT_DOUBLE_EQ(settings_battle_speed(), 3.0);
    ASSERT_EQ(boxes_of(o.rects, 3).size(), 1u);
    EXPECT_EQ(boxes_of(o.rects, 3)[0].text, "X3.00");
}

TEST_F(PresentOverlay, FpsKeyTogglesTheCounterOverHalfSecondWindows)
{
    o.height = 1080;  // p = 4
    o.insets = {9, 3, 0, 0};
    o.now = 1000;
    present(o, state, {kF});
    EXPECT_TRUE(settings_fps_counter());
    std::vector<Box> boxes = boxes_of(o.rects, 4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "0.0 FP5");
    EXPECT_EQ(boxes[0].rect, (DrawnRect{9 + 8, 3 + 8, 4 * 4 * 7 + 12, 36, kBox, true}));

    // Presents every 16 ms: the window closes at the first present more than
    // 499 ms after it opened, at 1512 ms with 33 frames counted.
    for (int n = 1; n <= 31; ++n) {
        o.now = 1000 + 16 * n;
        present(o, state, {kF});  // held: no toggle
        EXPECT_EQ(boxes_of(o.rects, 4)[0].text, "0.0 FP5");
    }
    o.now = 1512;
    present(o, state, {});
    EXPECT_DOUBLE_EQ(state.fps_value, 33 * 1000.0 / 512);
    boxes = boxes_of(o.rects, 4);
    EXPECT_EQ(boxes[0].text, "64.5 FP5");
    EXPECT_EQ(boxes[0].rect.w, 140);
    EXPECT_EQ(state.fps_frames, 0);
    EXPECT_EQ(state.fps_start_ms, 1512u);

    present(o, state, {kF});
    EXPECT_FALSE(settings_fps_counter());
    EXPECT_TRUE(o.rects.empty());
}

TEST_F(PresentOverlay, WithoutKeyStateNothingChanges)
{
    o.rects.clear();
    overlay_present(o, nullptr, state);
    EXPECT_DOUBLE_EQ(settings_battle_speed(), 1.0);
    EXPECT_TRUE(o.rects.empty());
}

TEST(OverlayHooks, InstallSetsThePresentOverlay)
{
    ostrel::RunOptions options{};
    overlay_install_hooks(options);
    EXPECT_EQ(options.present_overlay, &shell_present_overlay);
}

TEST(BattleSpeed, NearestStepPrefersTheLowerOnATie)
{
    struct Case {
        double speed;
        int step;
    } cases[] = {{1.0, 0},  {1.1, 0}, {1.125, 0}, {1.13, 1}, {1.375, 1}, {1.6, 2},
                 {1.75, 3}, {2.2, 4}, {2.5, 4},   {2.51, 5}, {3.0, 5},   {0.0, 0}};
    for (const Case& c : cases) EXPECT_EQ(battle_speed_nearest_step(c.speed), c.step) << c.speed;
    EXPECT_STREQ(kBattleSpeedLabels[battle_speed_nearest_step(1.6)], "1.5x");
}

// Runs where KORVS_BATTLE_SPEED_ALWAYS is unset (the main run of this
// program) and, in a process of its own, where it is set.
TEST(BattleSpeed, FactorFollowsTheGameMode)
{
    const bool always = std::getenv("KORVS_BATTLE_SPEED_ALWAYS") != nullptr;
    settings_set_battle_speed(1.75);
    for (uint32_t mode : {0u, 3u, 8u, 9u, 10u, 11u}) {
        g_emulation_speed = 0.0;
        battle_speed_apply(mode);
        EXPECT_DOUBLE_EQ(g_emulation_speed, (always || mode == 9 || mode == 10) ? 1.75 : 1.0) << mode;
    }
    EXPECT_EQ(battle_speed_step_index(), 3);
}

// The override lasts for the process: its own process (CMakeLists.txt).
TEST(BattleSpeedOverride, KeysChangeTheStoredSpeedWhileBattlesKeepTheOverride)
{
    if (std::getenv("KORVS_TEST_OVERRIDE_PROCESS") == nullptr) GTEST_SKIP() << "runs in its own process";
    settings_set_battle_speed(2.0);
    battle_speed_set_override(1.25);
    FakeOverlay o;
    OverlayState state;
    present(o, state, {kUp});
    EXPECT_DOUBLE_EQ(settings_battle_speed(), 2.25);
    ASSERT_EQ(boxes_of(o.rects, 3).size(), 1u);
    EXPECT_EQ(boxes_of(o.rects, 3)[0].text, "X2.25");
    battle_speed_apply(9);
    EXPECT_DOUBLE_EQ(g_emulation_speed, 1.25);
    EXPECT_EQ(battle_speed_step_index(), 1);
    battle_speed_apply(3);
    EXPECT_DOUBLE_EQ(g_emulation_speed, 1.0);
}

}  // namespace
