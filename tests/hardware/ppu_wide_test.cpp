// Extended-view rendering: margins continue the wrapped tile maps and the affine transforms,
// the margin-tile provider, pillarbox and blank flags, the screen extent, objects in the
// margins, window state in the margins, the depth map and the frame geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

constexpr uint16_t kRed = bgr(31, 0, 0);
constexpr uint16_t kGreen = bgr(0, 31, 0);
constexpr uint16_t kBackdrop = bgr(2, 3, 4);
constexpr uint16_t kProviderColour = bgr(5, 25, 15);

// Colour of map column cell k of BG0 in the column-coded map below.
constexpr uint16_t cell_colour(uint32_t k)
{
    return bgr(k, 1, 0);
}

// Margins 80/80, no top or bottom: frame rows are 400 columns, the screen at column 80.
constexpr uint32_t kWidth = 400;
constexpr uint32_t kLeft = 80;

// Records provider calls and answers with fixed results (1: tile 40 in palette bank 0).
struct ProviderLog {
    int result = 1;        // answer for BG0
    int other_result = 2;  // answer for every other background
    int calls = 0;
    int bad_calls = 0;  // calls for positions on the screen
    int last_layer = -1, last_x = 0, last_y = 0;
    uint16_t seen_entry = 0;
};
ProviderLog g_log;

int test_provider(int layer, int x, int y, uint16_t* entry)
{
    ++g_log.calls;
    if (x >= 0 && x < 240 && y >= 0 && y < 160) ++g_log.bad_calls;
    g_log.last_layer = layer;
    g_log.last_x = x;
    g_log.last_y = y;
    g_log.seen_entry = *entry;
    const int result = layer == 0 ? g_log.result : g_log.other_result;
    if (result == 1) *entry = 40;
    return result;
}

class WideTest : public PpuSceneTest {
protected:
    // BG0: 256 x 256, 256 colours, map cell column k holds tile k + 1 (solid index k + 1,
    // colour cell_colour(k)) on every map row. BG1: solid green, priority 1, off unless enabled.
    void SetUp() override
    {
        PpuSceneTest::SetUp();
        g_log = ProviderLog{};
        s.backdrop(kBackdrop);
        for (uint32_t k = 0; k < 32; ++k) {
            s.solid_tile8(0, k + 1, static_cast<uint8_t>(k + 1));
            s.bg_color(k + 1, cell_colour(k));
            for (uint32_t cy = 0; cy < 32; ++cy) s.map(8, k, cy, static_cast<uint16_t>(k + 1));
        }
        s.reg(0x08, 0x0080 | (8 << 8));
        // Tile 40 (provider's tile) solid index 100; BG1 uses tile 41, solid index 101.
        s.solid_tile8(0, 40, 100);
        s.solid_tile8(0, 41, 101);
        s.bg_color(100, kProviderColour);
        s.bg_color(101, kGreen);
        s.fill_map(9, 41);
        s.reg(0x0A, 0x0080 | 1 | (9 << 8));
        s.dispcnt = 0x0100;
    }
    void draw(int32_t row) { s.draw_wide(row, kWidth, kLeft, 0); }
    Rgb at(int32_t row, uint32_t col) const { return s.wide_px(row, kWidth, 0, col); }
};

TEST_F(WideTest, MarginsContinueTheWrappedMap)
{
    draw(20);
    // Left margin: map columns 176-255; right margin: 240-255 then 0-63.
    EXPECT_EQ(at(20, 0), rgb(cell_colour(176 / 8)));
    EXPECT_EQ(at(20, 79), rgb(cell_colour(255 / 8)));
    EXPECT_EQ(at(20, 80), rgb(cell_colour(0)));
    EXPECT_EQ(at(20, 320), rgb(cell_colour(240 / 8)));
    EXPECT_EQ(at(20, 335), rgb(cell_colour(255 / 8)));
    EXPECT_EQ(at(20, 336), rgb(cell_colour(0)));
    EXPECT_EQ(at(20, 399), rgb(cell_colour(63 / 8)));
    for (uint32_t c = 0; c < kWidth; ++c) ASSERT_EQ(at(20, c), rgb(cell_colour(((c + 256 - kLeft) & 255) / 8))) << c;
}

TEST_F(WideTest, PillarboxAndBlankFlags)
{
    // An object at X = -20 lies in the left margin (frame columns 60-67).
    s.solid_obj_tile4(600, 1);
    s.obj_color(1, kRed);
    s.object(0, 10, 0x1EC, 600);
    g_ppu_pillarbox = 1;
    s.dispcnt = 0x1100;
    draw(10);
    EXPECT_EQ(at(10, 0), kBlack);
    EXPECT_EQ(at(10, 62), kBlack) << "margin columns are black while a background is enabled";
    EXPECT_EQ(at(10, 399), kBlack);
    EXPECT_EQ(at(10, 80), rgb(cell_colour(0)));
    EXPECT_EQ(at(10, 319), rgb(cell_colour(239 / 8)));

    s.dispcnt = 0x1000;  // no background: margins show the backdrop and objects
    draw(10);
    EXPECT_EQ(at(10, 0), rgb(kBackdrop));
    EXPECT_EQ(at(10, 60), rgb(kRed));
    EXPECT_EQ(at(10, 67), rgb(kRed));
    EXPECT_EQ(at(10, 68), rgb(kBackdrop));

    g_ppu_pillarbox = 0;
    g_ppu_blank_left = 1;
    s.dispcnt = 0x1100;
    draw(10);
    EXPECT_EQ(at(10, 79), kBlack);
    EXPECT_EQ(at(10, 80), rgb(cell_colour(0)));
    EXPECT_EQ(at(10, 320), rgb(cell_colour(30)));
    g_ppu_blank_left = 0;
    g_ppu_blank_right = 1;
    draw(10);
    EXPECT_EQ(at(10, 79), rgb(cell_colour(31)));
    EXPECT_EQ(at(10, 320), kBlack);
}

TEST_F(WideTest, TopMarginRowsComeFromTheProviderAtLineZero)
{
    auto ppu = std::make_unique<gba::GbaPpu>();
    ppu->set_margins(0, 0, 16, 0);
    auto row_px = [&](uint32_t frame_row, uint32_t col) {
        const uint8_t* p = ppu->back_buffer.data() + (frame_row * 240 + col) * 3;
        return Rgb{p[0], p[1], p[2]};
    };
    g_ppu_margin_tile_hook = test_provider;
    g_ppu_margin_tiles_enabled = 1;
    ppu->render_scanline(0, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    for (uint32_t r = 0; r < 16; ++r) EXPECT_EQ(row_px(r, 100), rgb(kProviderColour)) << "margin row " << r;
    EXPECT_EQ(row_px(16, 100), rgb(cell_colour(100 / 8))) << "screen line 0 is the map";
    EXPECT_EQ(g_log.bad_calls, 0);
    EXPECT_EQ(g_log.calls, 16 * 240) << "once per enabled text background and margin pixel";
    EXPECT_EQ(g_log.last_layer, 0);
    EXPECT_EQ(g_log.last_y, -1);
    EXPECT_EQ(g_log.last_x, 239);
    // The entry handed over is the map's own wrapped entry (row -1 is map row 255: cell 31 of column 239).
    EXPECT_EQ(g_log.seen_entry, 29 + 1);

    // Later lines do not redraw the margin rows.
    g_log.calls = 0;
    ppu->render_scanline(1, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    EXPECT_EQ(g_log.calls, 0);

    // Provider unset, or pillarbox on: margin rows are black.
    for (int variant = 0; variant < 2; ++variant) {
        g_ppu_margin_tile_hook = variant == 0 ? nullptr : test_provider;
        g_ppu_pillarbox = variant;
        ppu->render_scanline(0, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
        EXPECT_EQ(row_px(0, 100), kBlack) << variant;
        EXPECT_EQ(row_px(15, 239), kBlack) << variant;
        EXPECT_EQ(row_px(16, 100), rgb(cell_colour(100 / 8))) << variant;
    }
}

TEST_F(WideTest, ProviderResultsAndCallSites)
{
    g_ppu_margin_tile_hook = test_provider;
    s.dispcnt = 0x0300;  // BG0 over BG1
    const struct {
        int result;
        uint16_t expected;
    } cases[] = {{1, kProviderColour}, {2, cell_colour(22)}, {0, kGreen}, {-1, kGreen}, {3, kGreen}};
    for (const auto& c : cases) {
        g_log.result = c.result;
        g_log.calls = 0;
        draw(5);
        EXPECT_EQ(at(5, 0), rgb(c.expected)) << "result " << c.result;
        EXPECT_EQ(at(5, 80), rgb(cell_colour(0))) << "the screen never asks the provider";
        EXPECT_EQ(g_log.calls, 2 * 160) << "two text backgrounds, 160 margin columns";
        EXPECT_EQ(g_log.bad_calls, 0);
    }

    // Never called for affine or bitmap backgrounds.
    g_log.calls = 0;
    s.affine_identity(2);
    s.dispcnt = 0x0402;
    draw(5);
    s.dispcnt = 0x0403;
    draw(5);
    EXPECT_EQ(g_log.calls, 0);
}

TEST_F(WideTest, ScreenExtentMovesTheScreenInsideTheRow)
{
    s.solid_obj_tile4(600, 1);
    s.obj_color(1, kRed);
    s.object(0, 10, 0, 600);  // object at screen (0, 10)
    s.dispcnt = 0x1100;
    g_ppu_pillarbox = 1;
    const struct {
        int32_t extent;
        uint32_t screen_col;
    } cases[] = {{-1, 80}, {0, 0}, {40, 40}, {160, 160}, {500, 160}};
    for (const auto& c : cases) {
        g_ppu_wide_extent = c.extent;
        draw(10);
        EXPECT_EQ(at(10, c.screen_col), rgb(kRed)) << c.extent;
        EXPECT_EQ(at(10, c.screen_col + 8), rgb(cell_colour(1))) << c.extent;
        EXPECT_EQ(at(10, c.screen_col + 239), rgb(cell_colour(29))) << c.extent;
        if (c.screen_col > 0) {
            EXPECT_EQ(at(10, c.screen_col - 1), kBlack) << c.extent;
        }
        if (c.screen_col + 240 < kWidth) {
            EXPECT_EQ(at(10, c.screen_col + 240), kBlack) << c.extent;
        }
    }
}

TEST_F(WideTest, ObjectsInTheMarginsAndScreenClip)
{
    // 16 x 16 objects: X = 250 lies in the right margin, X = 230 straddles the screen edge.
    for (uint32_t t = 0; t < 4; ++t) s.solid_obj_tile4(600 + t, 1);
    s.obj_color(1, kRed);
    s.object(0, 10, 250 | (1 << 14), 600);
    s.object(1, 40, 230 | (1 << 14), 600);
    s.dispcnt = 0x1040;
    draw(10);
    EXPECT_EQ(at(10, kLeft + 249), rgb(kBackdrop));
    EXPECT_EQ(at(10, kLeft + 250), rgb(kRed));
    EXPECT_EQ(at(10, kLeft + 265), rgb(kRed));
    EXPECT_EQ(at(10, kLeft + 266), rgb(kBackdrop));
    draw(40);
    EXPECT_EQ(at(40, kLeft + 245), rgb(kRed));

    g_ppu_obj_screen_clip = 1;
    draw(10);
    EXPECT_EQ(at(10, kLeft + 250), rgb(kBackdrop));
    draw(40);
    EXPECT_EQ(at(40, kLeft + 239), rgb(kRed));
    EXPECT_EQ(at(40, kLeft + 240), rgb(kBackdrop));

    // Objects are drawn on visible rows only.
    g_ppu_obj_screen_clip = 0;
    g_ppu_margin_tile_hook = test_provider;
    g_ppu_margin_tiles_enabled = 1;
    g_log.result = 0;
    s.object(2, 0xF8, 0, 600);  // Y = -8: rows -8..7
    s.dispcnt = 0x1000;
    s.draw_wide(-4, kWidth, kLeft, 8);
    EXPECT_EQ(s.wide_px(-4, kWidth, 8, kLeft + 2), rgb(kBackdrop));
}

TEST_F(WideTest, WindowStateInTheMargins)
{
    // BG0 (column-coded) inside WIN0 = screen columns 0-119; BG1 (green) outside.
    s.reg(0x40, 0x0078);
    s.reg(0x44, 0x00A0);
    s.reg(0x48, 0x0001);
    s.reg(0x4A, 0x0002);
    s.dispcnt = 0x2300;

    draw(10);  // no provider: margins are outside every window
    EXPECT_EQ(at(10, 0), rgb(kGreen));
    EXPECT_EQ(at(10, 80), rgb(cell_colour(0)));
    EXPECT_EQ(at(10, 399), rgb(kGreen));

    g_ppu_margin_tile_hook = test_provider;
    g_log.result = 2;
    draw(10);  // provider set, margin tiles off, non-uniform row: margins black
    EXPECT_EQ(at(10, 0), kBlack);
    EXPECT_EQ(at(10, 399), kBlack);
    EXPECT_EQ(at(10, 80 + 119), rgb(cell_colour(14)));
    EXPECT_EQ(at(10, 80 + 120), rgb(kGreen));

    g_ppu_margin_tiles_enabled = 1;
    g_ppu_margin_window_clamp = 1;
    draw(10);  // clamp: left margin takes column 0 (WIN0), right margin column 239 (outside)
    EXPECT_EQ(at(10, 0), rgb(cell_colour(22)));
    EXPECT_EQ(at(10, 399), rgb(kGreen));

    g_ppu_margin_window_clamp = 0;
    draw(10);  // margin tiles without clamp: margin text pixels pass the window test
    EXPECT_EQ(at(10, 0), rgb(cell_colour(22)));
    EXPECT_EQ(at(10, 399), rgb(cell_colour(7)));

    // A row whose screen columns all share one control passes it to the margins.
    g_ppu_margin_tiles_enabled = 0;
    s.reg(0x40, 0x00F0);
    s.reg(0x44, 0x0050);  // WIN0: whole width, lines 0-79
    draw(10);
    EXPECT_EQ(at(10, 0), rgb(cell_colour(22)));
    draw(100);
    EXPECT_EQ(at(100, 0), rgb(kGreen));
}

TEST_F(WideTest, AffineAndBitmapBackgroundsContinueTheirTransform)
{
    // BG2 affine, size 128, identity, reference (0, 0): frame column c samples tx = c - 80.
    s.solid_tile8(0, 50, 60);
    s.bg_color(60, kRed);
    s.vram[0x8000 + 6] = 50;  // map cell (6, 0): texels 48-55
    s.affine_identity(2);
    s.reg(0x0C, 16 << 8);
    s.dispcnt = 0x0402;
    draw(3);
    EXPECT_EQ(at(3, 0), rgb(kBackdrop)) << "tx = -80 without wrap";
    EXPECT_EQ(at(3, 128), rgb(kRed));
    s.reg(0x0C, 0x2000 | (16 << 8));
    draw(3);
    EXPECT_EQ(at(3, 0), rgb(kRed)) << "tx = -80 wraps to 48";
    EXPECT_EQ(at(3, 7), rgb(kRed));
    EXPECT_EQ(at(3, 8), rgb(kBackdrop));

    // Bitmap mode 3: columns left of the screen sample x < 0 and stay clear.
    s.vram16(3 * 480, kGreen);
    s.dispcnt = 0x0403;
    draw(3);
    EXPECT_EQ(at(3, 79), rgb(kBackdrop));
    EXPECT_EQ(at(3, 80), rgb(kGreen));
    EXPECT_EQ(at(3, 320), rgb(kBackdrop));

    // Margin rows draw no affine background.
    g_ppu_margin_tile_hook = test_provider;
    g_ppu_margin_tiles_enabled = 1;
    s.dispcnt = 0x0402;
    s.draw_wide(-2, kWidth, kLeft, 4);
    EXPECT_EQ(s.wide_px(-2, kWidth, 4, 0), rgb(kBackdrop));
}

TEST_F(WideTest, ForcedBlankAndRowsWithoutPlace)
{
    s.dispcnt = 0x0180;
    draw(7);
    for (uint32_t c = 0; c < kWidth; ++c) ASSERT_EQ(at(7, c), kWhite) << c;

    // A row above the frame's first row writes nothing.
    std::fill(s.frame.begin(), s.frame.end(), uint8_t{0xA5});
    s.dispcnt = 0x0100;
    s.draw_wide(-3, kWidth, kLeft, 2);
    EXPECT_TRUE(std::all_of(s.frame.begin(), s.frame.end(), [](uint8_t b) { return b == 0xA5; }));
}

TEST_F(WideTest, DepthMapHoldsTheFrontMostKey)
{
    // BG1 at priority 2 everywhere, one object of priority 0 at OAM index 5 on columns 30-37.
    s.reg(0x0A, 0x0080 | 2 | (9 << 8));
    s.solid_obj_tile4(600, 1);
    s.obj_color(1, kRed);
    s.object(5, 20, 30, 600);
    s.dispcnt = 0x1200;
    g_ppu_depth_map_enabled = 1;
    std::fill(&g_ppu_depth_map[0][0], &g_ppu_depth_map[0][0] + 160 * 896, uint16_t{0x1234});

    s.draw(20);
    EXPECT_EQ(g_ppu_depth_map[20][0], 0x0281);
    EXPECT_EQ(g_ppu_depth_map[20][30], 0x0005);
    EXPECT_EQ(g_ppu_depth_map[20][37], 0x0005);
    EXPECT_EQ(g_ppu_depth_map[20][38], 0x0281);
    EXPECT_EQ(g_ppu_depth_map[20][240], 0x1234) << "the screen renderer touches columns 0-239";

    draw(20);  // wide: frame columns
    EXPECT_EQ(g_ppu_depth_map[20][0], 0x0281);
    EXPECT_EQ(g_ppu_depth_map[20][kLeft + 30], 0x0005);
    EXPECT_EQ(g_ppu_depth_map[20][kLeft + 29], 0x0281);
    EXPECT_EQ(g_ppu_depth_map[20][399], 0x0281);
    EXPECT_EQ(g_ppu_depth_map[20][400], 0x1234);

    s.dispcnt = 0x0000;  // nothing drawn: reset to 0x7FFF
    draw(20);
    EXPECT_EQ(g_ppu_depth_map[20][kLeft + 30], 0x7FFF);
    EXPECT_EQ(g_ppu_depth_map[21][0], 0x1234) << "only the drawn row is reset";
}

TEST_F(WideTest, LargestFrameStaysInsideItsBuffer)
{
    auto ppu = std::make_unique<gba::GbaPpu>();
    ppu->set_margins(400, 400, 400, 400);
    ASSERT_EQ(ppu->frame_width(), 896u);
    ASSERT_EQ(ppu->frame_height(), 864u);
    g_ppu_margin_tile_hook = test_provider;
    g_ppu_margin_tiles_enabled = 1;
    g_log.result = 1;
    const size_t bytes = ppu->frame_bytes();
    std::vector<uint8_t> out(bytes + 4096, 0xA5);
    ppu->render_frame(out.data(), s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    auto px = [&](uint32_t row, uint32_t col) {
        const uint8_t* p = out.data() + (size_t{row} * 896 + col) * 3;
        return Rgb{p[0], p[1], p[2]};
    };
    EXPECT_EQ(px(0, 0), rgb(kProviderColour));
    EXPECT_EQ(px(863, 895), rgb(kProviderColour));
    EXPECT_EQ(px(352, 328), rgb(cell_colour(0)));
    EXPECT_EQ(px(352 + 159, 328 + 239), rgb(cell_colour(29)));
    EXPECT_TRUE(
        std::all_of(out.begin() + static_cast<std::ptrdiff_t>(bytes), out.end(), [](uint8_t b) { return b == 0xA5; }));

    // Through the scanline path as well: line 0 draws all 704 margin rows.
    ppu->render_scanline(0, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    EXPECT_EQ(ppu->back_buffer[0], rgb(kProviderColour)[0]);
    const size_t last = size_t{863} * 896 * 3 + 895 * 3;
    EXPECT_EQ(ppu->back_buffer[last + 1], rgb(kProviderColour)[1]);
}

TEST_F(WideTest, NarrowFrameMatchesTheScreenRenderer)
{
    // A row of a 240-wide frame without margins draws what the screen renderer draws.
    s.reg(0x10, 37);
    s.reg(0x12, 11);
    s.solid_obj_tile4(600, 1);
    s.obj_color(1, kRed);
    s.object(3, 5, 100, 600 | (1 << 10));
    s.reg(0x50, 0x3F41);
    s.reg(0x52, 0x0A06);
    s.dispcnt = 0x1300;
    std::vector<uint8_t> wide(160 * 240 * 3);
    for (uint32_t line : {0u, 7u, 100u, 159u}) {
        s.draw(line);
        gba::ppu_draw_line_wide(wide.data(), static_cast<int32_t>(line), s.dispcnt, s.io.data(), s.vram.data(),
                                s.oam.data(), s.palette.data(), 240, 0, 0);
        EXPECT_TRUE(
            std::equal(wide.begin() + line * 720, wide.begin() + (line + 1) * 720, s.frame.begin() + line * 720))
            << line;
    }
}

// --- arbitrary register and memory images -----------------------------------------------

std::mt19937 g_rng(12345);

int random_provider(int, int, int, uint16_t* entry)
{
    *entry = static_cast<uint16_t>(g_rng());
    return static_cast<int>(g_rng() % 4);
}
int random_row_remap(uint32_t, int32_t, int32_t, int32_t* sx, int32_t* y)
{
    const int32_t extremes[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1, 1 << 30};
    *sx = (g_rng() & 1) ? extremes[g_rng() % 4] : static_cast<int32_t>(g_rng() % 2000) - 1000;
    *y = (g_rng() & 1) ? extremes[g_rng() % 4] : static_cast<int32_t>(g_rng() % 2000) - 1000;
    return static_cast<int>(g_rng() % 3) - 1;
}
int random_pixel_remap(uint32_t, int32_t, int32_t, int32_t* sx)
{
    *sx = static_cast<int32_t>(g_rng());
    return static_cast<int>(g_rng() % 3) - 1;
}
int random_place(uint32_t, uint16_t, uint16_t, uint16_t, int32_t* x)
{
    *x = (g_rng() & 1) ? static_cast<int32_t>(g_rng()) : static_cast<int32_t>(g_rng() % 1400) - 700;
    return static_cast<int>(g_rng() & 1);
}
int always_filter(uint32_t, int32_t)
{
    return 1;
}
std::vector<gba::PpuMarginObjectPixel> g_random_margin(900);
const gba::PpuMarginObjectPixel* random_margin(int32_t, int32_t* x0, int32_t* count)
{
    for (auto& p : g_random_margin)
        p = {static_cast<uint16_t>(g_rng()), static_cast<uint8_t>(g_rng() % 6), static_cast<uint8_t>(g_rng()), 1, 0};
    *x0 = static_cast<int32_t>(g_rng() % 2000) - 1000;
    *count = static_cast<int32_t>(g_rng() % 1000);
    return g_random_margin.data();
}

// Whatever the registers, memories and hooks say, every read stays inside VRAM, OAM and
// palette RAM and every write inside the frame (the sanitizer build checks the bounds).
TEST(PpuArbitraryImages, ReadsAndWritesStayInsideTheirArrays)
{
    clear_ppu_globals();
    std::vector<uint8_t> io(1024), vram(0x18000), oam(1024), palette(1024);
    auto randomise = [](std::vector<uint8_t>& v) {
        for (uint8_t& b : v) b = static_cast<uint8_t>(g_rng());
    };
    static uint16_t override_image[160][240];
    gba::PpuSpriteOverlay overlay;
    std::vector<uint16_t> colours(64 * 64);
    std::vector<uint8_t> alphas(64 * 64);
    for (size_t i = 0; i < colours.size(); ++i) {
        colours[i] = static_cast<uint16_t>(g_rng());
        alphas[i] = static_cast<uint8_t>(g_rng() % 20);
    }
    overlay.colors = colours.data();
    overlay.alphas = alphas.data();
    overlay.width = overlay.height = overlay.stride = 64;
    gba::PpuObjectTransform transform;
    transform.flags = 0x04;
    transform.scale = 128;
    transform.tiles_a_count = 1024;
    transform.half_width = 240;
    transform.half_height = 160;
    transform.dst_x = -300;
    transform.dst_y = 200;
    transform.bg_mask = 15;
    transform.bg_keep = 1;
    transform.tile_rect_w = transform.tile_rect_h = 64;
    transform.screen_rect_w = 240;
    transform.screen_rect_h = 160;
    ASSERT_TRUE(gba::ppu_object_transform_valid(&transform));

    auto ppu = std::make_unique<gba::GbaPpu>();
    const struct {
        uint32_t l, r, t, b;
    } margins[] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {8, 8, 4, 4}, {100, 3, 0, 20}, {328, 328, 352, 352}};
    for (int iteration = 0; iteration < 5; ++iteration) {
        randomise(io);
        randomise(vram);
        randomise(oam);
        randomise(palette);
        uint16_t dispcnt = static_cast<uint16_t>(g_rng() & ~0x80u);
        const bool hooks = iteration % 2 == 1;
        g_ppu_margin_tile_hook = random_provider;
        g_ppu_margin_tiles_enabled = iteration != 3;
        g_ppu_margin_window_clamp = iteration & 1;
        g_ppu_wide_extent = iteration == 4 ? 1000 : -1;
        g_ppu_depth_map_enabled = 1;
        g_ppu_bg_row_remap_hook = hooks ? random_row_remap : nullptr;
        g_ppu_bg_pixel_remap_hook = hooks ? random_pixel_remap : nullptr;
        g_ppu_obj_place_hook = hooks ? random_place : nullptr;
        g_ppu_margin_object_hook = hooks ? random_margin : nullptr;
        g_ppu_affine_filter = 1;
        g_ppu_affine_filter_hook = always_filter;
        g_ppu_object_transform = hooks ? &transform : nullptr;
        g_ppu_frame_override = iteration == 1 ? &override_image : nullptr;
        overlay.x = static_cast<int16_t>(g_rng() % 400) - 100;
        overlay.y = static_cast<int16_t>(g_rng() % 200) - 20;
        g_ppu_sprite_overlay = &overlay;

        ppu->set_margins(margins[iteration].l, margins[iteration].r, margins[iteration].t, margins[iteration].b);
        std::vector<uint8_t> frame(ppu->frame_bytes());
        for (uint16_t mode = 0; mode < 8; ++mode) {
            dispcnt = static_cast<uint16_t>((dispcnt & ~7u) | mode);
            ppu->render_frame(frame.data(), dispcnt, io.data(), vram.data(), oam.data(), palette.data());
            if (!ppu->has_margins()) {
                std::vector<uint8_t> screen(240 * 160 * 3);
                for (uint32_t line = 0; line < 160; ++line)
                    gba::ppu_draw_line(screen.data(), line, dispcnt, io.data(), vram.data(), oam.data(),
                                       palette.data());
            }
        }
    }
    clear_ppu_globals();
}

}  // namespace
