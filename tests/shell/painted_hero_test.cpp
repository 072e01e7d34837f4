// The painted hero: its options, frames.txt, the hero found in OAM of a
// machine in the field, paintings missing from the folder, the occlusion
// against the depth map, the placement in the window, and a real draw on
// SDL's software renderer read back.
#include "shell/painted_hero.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_overlay.h"
#include "hardware/ppu/ppu.h"
#include "shell/mods.h"
#include "shell/settings.h"
#include "shell_machine.h"
#include "support/png_file.h"

namespace {

using namespace korvs;
using korvs_test::rgba_of;

namespace fs = std::filesystem;

void write_png(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba)
{
    std::string error;
    ASSERT_TRUE(ostrel_test::write_png_file(path, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                            PNG_COLOR_TYPE_RGB_ALPHA, rgba.data(), &error))
        << error;
}

// A fully transparent w x h RGBA picture, written a row at a time, so its
// pixels are never whole in memory here either: zlib squeezes it to about a
// megabyte of file even at the largest size the loader takes.
void write_blank_png(const std::string& path, uint32_t w, uint32_t h)
{
    const std::vector<uint8_t> row(size_t{w} * 4, 0);
    std::string error;
    ASSERT_TRUE(ostrel_test::write_png_rows(
        path, w, h, PNG_COLOR_TYPE_RGB_ALPHA, [&](uint32_t) { return row.data(); }, &error,
        ostrel_test::PngPacking::kFastest))
        << error;
}

std::vector<uint8_t> solid(int w, int h, std::vector<uint8_t> c)
{
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), c.begin(), c.end());
    return px;
}

class HeroTest : public korvs_test::ShellMachineTest {
protected:
    void SetUp() override
    {
        ShellMachineTest::SetUp();
        painted_hero() = PaintedHero{};
        g_ppu_wide_extent = -1;
    }
};

using HeroArgs = HeroTest;

TEST_F(HeroArgs, OptionsAreConsumed)
{
    const std::string exe = root_.string();
    const std::string def = (root_ / "mods" / "hires-hero").string();
    struct Case {
        std::vector<std::string> args, left;
        std::string dir;
        float scale;
        bool enabled;
    } cases[] = {
        {{"p", "--hires-hero", "--battle-speed", "2"}, {"p", "--battle-speed", "2"}, def, 0.85f, true},
        {{"p", "--hires-hero", "art", "x.toml"}, {"p", "x.toml"}, "art", 0.85f, true},
        {{"p", "--hires-hero"}, {"p"}, def, 0.85f, true},
        {{"p", "--hires-hero=some/dir", "--hires-hero", "b"}, {"p", "--hires-hero", "b"}, "some/dir", 0.85f, true},
        {{"p", "--hires-hero-scale", "1.2", "--rom", "r"}, {"p", "--rom", "r"}, def, 1.2f, false},
        {{"p", "--hires-hero-scale", "9", "--hires-hero-scale=0.1"}, {"p"}, def, 0.3f, false},
        {{"p", "--hires-hero-scale=2"}, {"p"}, def, 1.5f, false},
        {{"p", "--hires-hero-scale"}, {"p", "--hires-hero-scale"}, def, 0.85f, false},
        {{"--hires-hero"}, {"--hires-hero"}, def, 0.85f, false},  // the program path is not an option
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        painted_hero() = PaintedHero{};
        std::vector<std::string> args = c.args;
        hires_hero_parse_args(args, exe);
        EXPECT_EQ(args, c.left);
        EXPECT_EQ(painted_hero().dir, c.dir);
        EXPECT_FLOAT_EQ(painted_hero().scale, c.scale);
        EXPECT_EQ(painted_hero().enabled, c.enabled);
    }
}

// Without options the saved switch decides, and only when frames.txt is
// there; the mod's own switch writes the setting.
TEST_F(HeroArgs, SavedSwitchNeedsTheFramesList)
{
    settings_set_mod_enabled("hires_hero", true);
    std::vector<std::string> args{"p"};
    hires_hero_parse_args(args, root_.string());
    EXPECT_FALSE(painted_hero().enabled);
    EXPECT_FALSE(hires_hero_available());

    write("mods/hires-hero/frames.txt", "");
    hires_hero_parse_args(args, root_.string());
    EXPECT_TRUE(painted_hero().enabled);
    EXPECT_TRUE(hires_hero_available());

    hires_hero_set_enabled(false);
    EXPECT_FALSE(hires_hero_enabled());
    EXPECT_FALSE(settings_mod_enabled("hires_hero", true));
    hires_hero_parse_args(args, root_.string());
    EXPECT_FALSE(painted_hero().enabled);

    // The registry lists the mod while its frames.txt exists.
    const ModList list = mod_registry_available();
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.entries[0]->id, "hires_hero");
    EXPECT_STREQ(list.entries[0]->display_name, "Painted hero");
    list.entries[0]->set_enabled(true);
    EXPECT_TRUE(list.entries[0]->enabled());
    EXPECT_TRUE(settings_mod_enabled("hires_hero", false));
}

TEST(HeroFramesList, CommentsShortLinesAndBadKeysAreSkipped)
{
    const std::vector<HeroFrameEntry> got = hero_parse_frames_list(
        "# key file\n"
        "#1234 commented.png\n"
        "onlyonetoken\n"
        "\n"
        "1f2e hero.png trailing words\n"
        "  0000ABCD\tb.png\r\n"
        "zz bad.png\n"
        "-5 neg.png\n"
        "123456789 toolong.png\n"
        "1f2e later.png");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].key, 0x1f2eu);
    EXPECT_EQ(got[0].file, "hero.png");
    EXPECT_EQ(got[1].key, 0xABCDu);
    EXPECT_EQ(got[1].file, "b.png");
    EXPECT_EQ(got[2].file, "later.png");
}

// The hero: a 32x32 4-bpp sprite of tile 0, palette bank 0, drawn in colour 1
// with a transparent corner; `variant` changes one pixel.
class HeroInField : public HeroTest {
protected:
    static constexpr uint16_t kColour = 0x2A1F;

    void SetUp() override
    {
        HeroTest::SetUp();
        set_dispcnt(0x1000 | 0x0040);
        set_obj_colour(1, kColour);
        set_obj_colour(2, 0x7FFF);
        draw_hero(false);
        for (int i = 0; i < 128; ++i) set_oam(i, 0x0200, 0, 0);  // hidden
        set_mode(3);
    }

    void set_mode(uint32_t mode) { std::memcpy(bus().ewram() + 0x21690, &mode, 4); }

    // key_ is that of the picture as shown (mirrored with `hflip`).
    void draw_hero(bool variant, bool hflip = false)
    {
        std::vector<uint8_t> want(32 * 32 * 4, 0);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                uint8_t index = (x == 0 && y == 0) ? 0 : 1;
                if (variant && x == 5 && y == 6) index = 2;
                set_tile4_pixel(static_cast<uint32_t>((y / 8) * 4 + x / 8), x % 8, y % 8, index);
                if (index != 0) {
                    const auto c = rgba_of(index == 1 ? kColour : 0x7FFF);
                    std::copy(c.begin(), c.end(), want.begin() + (y * 32 + (hflip ? 31 - x : x)) * 4);
                }
            }
        }
        key_ = 32u ^ (32u << 8) ^ static_cast<uint32_t>(::crc32(0, want.data(), static_cast<uInt>(want.size())));
    }

    // frames.txt with the hero's key, an image that will not load and a comment.
    void write_folder()
    {
        make_dir("art");
        write_png(at("art/hero.png"), 4, 6, solid(4, 6, {255, 0, 0, 255}));
        char line[64];
        std::snprintf(line, sizeof line, "%08x hero.png\n", key_);
        write("art/frames.txt", std::string("# painted frames\n") + line + "00000001 gone.png\n");
        std::vector<std::string> args{"p", "--hires-hero", at("art")};
        hires_hero_parse_args(args, root_.string());
    }

    uint32_t key_ = 0;
};

TEST_F(HeroInField, MatchedFrameIsPlacedAndHiddenAfterTheFirstDraw)
{
    write_folder();
    set_oam(0, 0x0000, 0x8000, 0x1000);              // palette bank 1: not the hero
    set_oam(1, 0x4000, 0x8000, 0x0000);              // wide: not the hero
    set_oam(2, 0x0000 | 170, 0x8000 | 100, 0x0800);  // the hero, priority 2, y 170
    testing::internal::CaptureStderr();
    hires_hero_update();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[hires-hero] cannot load " + at("art/gone.png") + ": missing\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[hires-hero] 1 painted frames loaded from " + at("art") + "\n"), std::string::npos) << err;

    const PaintedHero& h = painted_hero();
    EXPECT_TRUE(h.visible);
    EXPECT_EQ(h.frame_current, 0);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].width, 4);
    EXPECT_EQ(h.frames[0].height, 6);
    EXPECT_EQ(h.draw_key, 2 * 256 + 2);
    EXPECT_EQ(h.x, 100);
    EXPECT_EQ(h.y, 170 - 256);
    EXPECT_EQ(g_ppu_depth_map_enabled, 1);
    EXPECT_EQ(oam_attr0(2), 170) << "shown until a painting is drawn";

    // A present without any window: the sprite is hidden from then on.
    korvs_test::FakeOverlay o;
    hires_hero_draw(o);
    EXPECT_EQ(h.draw_count, 1u);
    hires_hero_update();
    EXPECT_EQ(oam_attr0(2), 170 | 0x0200);

    // Outside the field, or with objects off, the hero is not looked for.
    set_oam(2, 170, 0x8000 | 100, 0x0800);
    set_mode(9);
    hires_hero_update();
    EXPECT_FALSE(h.visible);
    set_mode(3);
    set_dispcnt(0x0040);
    hires_hero_update();
    EXPECT_FALSE(h.visible);
    EXPECT_EQ(oam_attr0(2), 170);
    EXPECT_EQ(h.frame_current, 0) << "the last match stays";
}

TEST_F(HeroInField, FrameWithoutPaintingIsSavedOnce)
{
    write_folder();
    draw_hero(true, true);
    const uint32_t variant = key_;
    set_oam(0, 40, 0x8000 | 0x1000 | 60, 0);  // the hero, flipped
    testing::internal::CaptureStderr();
    hires_hero_update();
    hires_hero_update();
    const std::string err = testing::internal::GetCapturedStderr();
    char name[40];
    std::snprintf(name, sizeof name, "sp_%08x_32x32.png", variant);
    const std::string line =
        std::string("[hires-hero] hero frame without art saved: _missing/") + name + " (hflip=1 vflip=0)\n";
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_FALSE(painted_hero().visible);
    EXPECT_TRUE(fs::is_regular_file(at("art/_missing/") + name));
    EXPECT_EQ(oam_attr0(0), 40);
}

TEST_F(HeroInField, MissingListOrNoLoadableFrameDisablesTheMod)
{
    std::vector<std::string> args{"p", "--hires-hero=" + at("empty")};
    hires_hero_parse_args(args, root_.string());
    testing::internal::CaptureStderr();
    hires_hero_update();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hires-hero] " + at("empty") + " has no frames.txt; mod disabled\n");
    EXPECT_FALSE(hires_hero_enabled());
    EXPECT_EQ(g_ppu_depth_map_enabled, 0);
    hires_hero_set_enabled(true);
    testing::internal::CaptureStderr();
    hires_hero_update();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "loaded once per process";

    painted_hero() = PaintedHero{};
    write("broken/frames.txt", "00000001 nothing.png\n");
    args = {"p", "--hires-hero=" + at("broken")};
    hires_hero_parse_args(args, root_.string());
    testing::internal::CaptureStderr();
    hires_hero_update();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("0 painted frames loaded"), std::string::npos);
    EXPECT_FALSE(hires_hero_enabled());

    // A frame list that may not be read is refused at once and says why.
    painted_hero() = PaintedHero{};
    make_dir("fifo");
    ASSERT_EQ(mkfifo(at("fifo/frames.txt").c_str(), 0644), 0);
    args = {"p", "--hires-hero=" + at("fifo")};
    hires_hero_parse_args(args, root_.string());
    testing::internal::CaptureStderr();
    hires_hero_update();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hires-hero] " + at("fifo/frames.txt") + ": not a regular file; mod disabled\n");
    EXPECT_FALSE(hires_hero_enabled());
}

// All painted frames together decode to at most kHeroFramesMaxBytes. A frame
// that would pass it is refused from its header, before its pixels take any
// memory; one line names the first, and the frames that still fit are used.
// Every entry decodes a copy of its own, so a file listed twice counts twice.
TEST_F(HeroInField, PaintedFramesAreBoundedInTotal)
{
    make_dir("art");
    write_png(at("art/hero.png"), 4, 6, solid(4, 6, {255, 0, 0, 255}));
    write_blank_png(at("art/vast.png"), 8192, 8192);  // the whole budget on its own
    ASSERT_LT(fs::file_size(at("art/vast.png")), size_t{2} << 20);
    char line[64];
    std::snprintf(line, sizeof line, "%08x hero.png\n", key_);
    write("art/frames.txt", std::string(line) + "00000002 vast.png\n00000003 hero.png\n00000004 vast.png\n");
    std::vector<std::string> args{"p", "--hires-hero", at("art")};
    hires_hero_parse_args(args, root_.string());
    set_oam(0, 40, 0x8000 | 60, 0);
    testing::internal::CaptureStderr();
    hires_hero_update();
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string over = "[hires-hero] " + at("art/vast.png") +
                             ": painted frames may take 256 MiB of pixels together; this frame and the later ones "
                             "that do not fit are not used\n";
    EXPECT_NE(err.find(over), std::string::npos) << err;
    EXPECT_EQ(err.find(over), err.rfind(over)) << err;
    EXPECT_NE(err.find("[hires-hero] 2 painted frames loaded from " + at("art") + "\n"), std::string::npos) << err;
    const PaintedHero& h = painted_hero();
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].pixels.size(), 4u * 6u * 4u);
    EXPECT_EQ(h.frame_index.count(2), 0u);
    EXPECT_EQ(h.frame_index.count(4), 0u);
    EXPECT_EQ(h.frame_index.at(3), 1);
    EXPECT_TRUE(h.enabled);
    EXPECT_TRUE(h.visible);
    EXPECT_EQ(h.frame_current, 0);
}

// The depth map with key `front` over a block of frame columns and lines.
struct DepthMap {
    uint16_t map[160][896];
    DepthMap()
    {
        for (auto& line : map)
            for (auto& v : line) v = 0x7FFF;
    }
    void cover(int x0, int x1, int y0, int y1, uint16_t key)
    {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) map[y][x] = key;
    }
};

int transparent_count(const std::vector<uint8_t>& px)
{
    int n = 0;
    for (size_t i = 3; i < px.size(); i += 4) n += px[i] == 0;
    return n;
}

TEST(HeroOcclusion, CoveredTexelsAreCutAway)
{
    auto depth = std::make_unique<DepthMap>();
    // A tree on BG1 (priority 1) over the right half of the sprite cell at
    // (100, 50) of a screen placed at column 93 of the frame.
    const uint16_t tree = 1 * 256 + 128 + 1;
    depth->cover(93 + 116, 93 + 131, 50, 81, tree);
    depth->cover(93 + 100, 93 + 115, 50, 65, 2 * 256 + 5);  // the hero's own sprite
    depth->cover(93 + 100, 93 + 115, 66, 81, 2 * 256 + 9);  // behind the hero
    std::vector<uint8_t> px = solid(64, 64, {1, 2, 3, 255});
    for (int y = 0; y < 64; ++y) px[(y * 64 + 40) * 4 + 3] = 0;  // a column already clear
    const int32_t n = hero_occlude(px, 64, 64, 1.0f, 100, 50, 93, 2 * 256 + 5, depth->map);
    EXPECT_EQ(n, 32 * 64 - 64);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            EXPECT_EQ(px[(y * 64 + x) * 4 + 3], x >= 32 ? 0 : 255) << x << "," << y;
            if (HasFailure()) return;
        }
    }
}

// Scale 1.5: the painting covers 48 game pixels, 8 beyond each side of the
// cell and 16 above it; texels over lines outside the screen stay.
TEST(HeroOcclusion, LargeScaleReachesBeyondTheCell)
{
    auto depth = std::make_unique<DepthMap>();
    depth->cover(0, 895, 0, 159, 0);  // everything in front
    std::vector<uint8_t> px = solid(48, 48, {9, 9, 9, 255});
    // Texel rows 0-5 lie over lines -6 .. -1.
    EXPECT_EQ(hero_occlude(px, 48, 48, 1.5f, 300, 10, 0, 100, depth->map), 48 * 48 - 48 * 6);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(px[(j * 48 + 20) * 4 + 3], j < 6 ? 255 : 0) << "row " << j;

    // Texel (k, j) lies over column 300 - 8 + k and line 100 - 16 + j.
    depth = std::make_unique<DepthMap>();
    depth->cover(292, 292, 94, 94, 0);
    depth->cover(339, 339, 94, 94, 0);
    depth->cover(310, 310, 84, 84, 0);
    depth->cover(291, 291, 84, 131, 0);  // just left of the painting
    depth->cover(340, 340, 84, 131, 0);  // just right of it
    px = solid(48, 48, {9, 9, 9, 255});
    EXPECT_EQ(hero_occlude(px, 48, 48, 1.5f, 300, 100, 0, 100, depth->map), 3);
    EXPECT_EQ(px[(10 * 48 + 0) * 4 + 3], 0);
    EXPECT_EQ(px[(10 * 48 + 47) * 4 + 3], 0);
    EXPECT_EQ(px[(0 * 48 + 18) * 4 + 3], 0);
    EXPECT_EQ(transparent_count(px), 3);
}

// Columns outside the 896 of the frame are left alone.
TEST(HeroOcclusion, ColumnsOutsideTheFrameStay)
{
    auto depth = std::make_unique<DepthMap>();
    depth->cover(0, 895, 0, 159, 0);
    std::vector<uint8_t> px = solid(32, 32, {9, 9, 9, 255});
    EXPECT_EQ(hero_occlude(px, 32, 32, 1.0f, -10, 0, 0, 100, depth->map), 22 * 32);
    px = solid(32, 32, {9, 9, 9, 255});
    EXPECT_EQ(hero_occlude(px, 32, 32, 1.0f, 880, 0, 0, 100, depth->map), 16 * 32);
}

TEST(HeroPlacement, ScaledPaintingStandsOnTheCellBottom)
{
    korvs_test::FakeOverlay o;
    o.frame_w = 426;
    o.scale = 3;
    o.view_x = 17;
    o.view_y = 5;
    struct Case {
        float scale;
        float left, top, size;  // in game pixels from the cell's corner
    } cases[] = {{1.0f, 0, 0, 32}, {1.5f, -8, -16, 48}, {0.5f, 8, 16, 16}};
    for (const Case& c : cases) {
        const HeroRect r = hero_placement(o, 93, 100, 40, c.scale);
        EXPECT_FLOAT_EQ(r.x, 17 + 3 * (93 + 100 + c.left)) << c.scale;
        EXPECT_FLOAT_EQ(r.y, 5 + 3 * (40 + c.top)) << c.scale;
        EXPECT_FLOAT_EQ(r.w, 3 * c.size);
        EXPECT_FLOAT_EQ(r.h, 3 * c.size);
    }
    o.frame_w = 0;
    EXPECT_EQ(hero_placement(o, 0, 0, 0, 1.0f).w, 0.0f);
}

TEST(HeroPlacement, ScreenExtentDefaultsToTheCentre)
{
    g_ppu_wide_extent = -1;
    EXPECT_EQ(hero_screen_extent(426), 93);
    g_ppu_wide_extent = 40;
    EXPECT_EQ(hero_screen_extent(426), 40);
    g_ppu_wide_extent = -1;
}

// A real window of SDL's dummy driver with the software renderer: the
// painting lands in its rectangle, scaled, and vanishes where covered.
class HeroDraw : public HeroTest {
protected:
    void SetUp() override
    {
        HeroTest::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("hero", 0, 0, 720, 480, 0);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    }
    void TearDown() override
    {
        if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        HeroTest::TearDown();
    }
    std::vector<uint8_t> read_back()
    {
        std::vector<uint8_t> px(720 * 480 * 4);
        EXPECT_EQ(SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ABGR8888, px.data(), 720 * 4), 0);
        return px;
    }
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
};

TEST_F(HeroDraw, PaintingIsDrawnScaledAndCutWhereCovered)
{
    PaintedHero& h = painted_hero();
    h.enabled = true;
    h.loaded = true;
    h.scale = 1.0f;
    HeroFrame f;
    f.width = 8;
    f.height = 8;
    f.pixels = solid(8, 8, {250, 20, 10, 255});
    h.frames.push_back(f);
    h.visible = true;
    h.frame_current = 0;
    h.x = 50;
    h.y = 40;
    h.draw_key = 0x100;
    for (auto& line : g_ppu_depth_map)
        for (auto& v : line) v = 0x7FFF;

    korvs_test::FakeOverlay o;  // 240 x 160 at 3x from (0, 0)
    auto draw = [&] {
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        hires_hero_draw(o);
        return read_back();
    };
    auto pixel = [](const std::vector<uint8_t>& px, int x, int y) {
        return std::vector<uint8_t>(px.begin() + (y * 720 + x) * 4, px.begin() + (y * 720 + x) * 4 + 3);
    };
    const std::vector<uint8_t> red{250, 20, 10}, black{0, 0, 0};
    std::vector<uint8_t> px = draw();
    // The cell is (150, 120) .. (246, 216) in window pixels.
    EXPECT_EQ(pixel(px, 151, 121), red);
    EXPECT_EQ(pixel(px, 244, 214), red);
    EXPECT_EQ(pixel(px, 148, 150), black);
    EXPECT_EQ(pixel(px, 248, 150), black);
    EXPECT_EQ(pixel(px, 200, 118), black);
    EXPECT_EQ(h.occluded, 0);
    EXPECT_TRUE(h.hide_oam);

    // The left half of the cell covered by something in front.
    for (int y = 40; y < 72; ++y)
        for (int x = 0; x < 16; ++x) g_ppu_depth_map[y][50 + x] = 0x80;
    px = draw();
    EXPECT_EQ(h.occluded, 32);
    EXPECT_EQ(pixel(px, 160, 150), black);
    EXPECT_EQ(pixel(px, 230, 150), red);
    EXPECT_EQ(h.frames[0].pixels[3], 255) << "the frame's own pixels are kept";
    EXPECT_EQ(h.draw_count, 2u);
}

// KORVS_HIRES_SHOT is read once per process: its own process with
// KORVS_HIRES_SHOT_AT=2 (CMakeLists.txt).
TEST_F(HeroDraw, ScreenshotOnceAtTheThreshold)
{
    const char* shot = std::getenv("KORVS_HIRES_SHOT");
    if (shot == nullptr) GTEST_SKIP() << "runs with KORVS_HIRES_SHOT set";
    fs::remove(shot);
    painted_hero().enabled = true;
    painted_hero().loaded = true;
    korvs_test::FakeOverlay o;
    SDL_SetRenderDrawColor(renderer_, 0, 200, 0, 255);
    SDL_RenderClear(renderer_);
    hires_hero_draw(o);
    EXPECT_FALSE(fs::exists(shot));
    hires_hero_draw(o);
    ASSERT_TRUE(fs::exists(shot));
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, shot));
    EXPECT_EQ(image.width, 720u);
    EXPECT_EQ(image.height, 480u);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{0, 200, 0, 255}));
    fs::remove(shot);
    hires_hero_draw(o);
    EXPECT_FALSE(fs::exists(shot)) << "once per process";
}

}  // namespace
