// Objects: position wrap, sizes, disable and double size, 1D/2D tile mapping in both colour
// depths, flips, affine sampling, priorities against backgrounds, bitmap-mode tile limit,
// VRAM end, the object window and the absence of a per-line limit.
#include <gtest/gtest.h>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

constexpr uint16_t kRed = bgr(31, 0, 0);
constexpr uint16_t kGreen = bgr(0, 31, 0);
constexpr uint16_t kBlue = bgr(0, 0, 31);
constexpr uint16_t kBackdrop = bgr(2, 4, 6);

// Attribute helpers.
constexpr uint16_t a0(uint32_t y, uint32_t shape, uint32_t extra = 0)
{
    return static_cast<uint16_t>((y & 0xFF) | (shape << 14) | extra);
}
constexpr uint16_t a1(uint32_t x, uint32_t size, uint32_t extra = 0)
{
    return static_cast<uint16_t>((x & 0x1FF) | (size << 14) | extra);
}
constexpr uint16_t a2(uint32_t tile, uint32_t prio = 0, uint32_t bank = 0)
{
    return static_cast<uint16_t>(tile | (prio << 10) | (bank << 12));
}

// Texel (tx, ty) of an object whose first tile is `base` and which is `wt` tiles wide,
// laid out for one- or two-dimensional mapping.
void put_texel4(Scene& sc, bool one_d, uint32_t base, uint32_t wt, uint32_t tx, uint32_t ty, uint32_t nibble)
{
    const uint32_t tile = one_d ? base + (ty >> 3) * wt + (tx >> 3) : base + (ty >> 3) * 32 + (tx >> 3);
    sc.obj_tile4(tile, tx & 7, ty & 7, nibble);
}

// 256-colour tiles take two 32-byte units each.
void put_texel8(Scene& sc, bool one_d, uint32_t base, uint32_t wt, uint32_t tx, uint32_t ty, uint8_t index)
{
    const uint32_t tile = one_d ? base + ((ty >> 3) * wt + (tx >> 3)) * 2 : base + (ty >> 3) * 32 + (tx >> 3) * 2;
    sc.obj_tile8(tile, tx & 7, ty & 7, index);
}

class ObjectTest : public PpuSceneTest {
protected:
    void SetUp() override
    {
        PpuSceneTest::SetUp();
        s.backdrop(kBackdrop);
        s.dispcnt = 0x1040;  // objects, 1D mapping
    }
    void texel4(bool one_d, uint32_t base, uint32_t wt, uint32_t tx, uint32_t ty, uint32_t nibble)
    {
        put_texel4(s, one_d, base, wt, tx, ty, nibble);
    }
};

TEST_F(ObjectTest, PositionsWrapAroundTheScreen)
{
    // 32 x 64 (vertical, size 3) at Y = 200 (-56) and X = 500 (-12): rows 56-63 on lines 0-7.
    texel4(true, 10, 4, 12, 56, 1);
    texel4(true, 10, 4, 13, 63, 2);
    s.obj_color(1, kRed);
    s.obj_color(2, kGreen);
    s.object(0, a0(200, 2), a1(500, 3), a2(10));
    EXPECT_EQ(s.line_px(0, 0), rgb(kRed));
    EXPECT_EQ(s.line_px(7, 1), rgb(kGreen));
    EXPECT_EQ(s.line_px(8, 0), rgb(kBackdrop)) << "row 64 is past the object";

    // Columns past the right edge are dropped, not wrapped to the left.
    Scene t;
    t.hide_all_objects();
    t.dispcnt = 0x1040;
    t.solid_obj_tile4(20, 3);
    t.obj_color(3, kBlue);
    t.object(0, a0(0, 0), a1(236, 0), a2(20));
    t.draw(0);
    EXPECT_EQ(t.px(0, 236), rgb(kBlue));
    EXPECT_EQ(t.px(0, 239), rgb(kBlue));
    EXPECT_EQ(t.px(0, 0), kBlack);
    EXPECT_EQ(t.px(0, 3), kBlack);
}

TEST_F(ObjectTest, DisableBitAndDoubleSize)
{
    s.obj_tile4(4, 0, 0, 1);
    s.obj_color(1, kRed);
    s.object(0, a0(20, 0, 0x0200), a1(40, 0), a2(4));  // regular, disabled
    EXPECT_EQ(s.line_px(20, 40), rgb(kBackdrop));

    // Affine 8 x 8 with identity parameters and the double-size bit: a 16 x 16 box with the
    // texels centred, so texel (0, 0) lands at (X + 4, Y + 4).
    s.affine_group(2, 0x100, 0, 0, 0x100);
    s.object(0, a0(20, 0, 0x0300), a1(40, 0, 2 << 9), a2(4));
    EXPECT_EQ(s.line_px(24, 44), rgb(kRed));
    EXPECT_EQ(s.line_px(24, 43), rgb(kBackdrop));
    EXPECT_EQ(s.line_px(20, 40), rgb(kBackdrop));

    // Without double size the same object sits at (X, Y).
    s.object(0, a0(20, 0, 0x0100), a1(40, 0, 2 << 9), a2(4));
    EXPECT_EQ(s.line_px(20, 40), rgb(kRed));
}

TEST_F(ObjectTest, SizeTable)
{
    const struct {
        uint32_t shape, size, w, h;
    } sizes[] = {{0, 0, 8, 8},   {0, 1, 16, 16}, {0, 2, 32, 32}, {0, 3, 64, 64}, {1, 0, 16, 8},  {1, 1, 32, 8},
                 {1, 2, 32, 16}, {1, 3, 64, 32}, {2, 0, 8, 16},  {2, 1, 8, 32},  {2, 2, 16, 32}, {2, 3, 32, 64}};
    // Every texel of object VRAM opaque: the drawn box is exactly the object's size.
    for (uint32_t a = 0x10000; a < 0x18000; ++a) s.vram[a] = 0x11;
    s.obj_color(1, kRed);
    for (const auto& c : sizes) {
        s.object(0, a0(10, c.shape), a1(20, c.size), a2(0));
        s.draw(10);
        EXPECT_EQ(s.px(10, 20 + c.w - 1), rgb(kRed)) << c.shape << "/" << c.size;
        EXPECT_EQ(s.px(10, 20 + c.w), rgb(kBackdrop)) << c.shape << "/" << c.size;
        EXPECT_EQ(s.line_px(10 + c.h - 1, 20), rgb(kRed)) << c.shape << "/" << c.size;
        EXPECT_EQ(s.line_px(10 + c.h, 20), rgb(kBackdrop)) << c.shape << "/" << c.size;
    }
    s.object(0, a0(10, 3), a1(20, 0), a2(0));  // shape 3 is not drawn
    EXPECT_EQ(s.line_px(10, 20), rgb(kBackdrop));
}

TEST_F(ObjectTest, OneAndTwoDimensionalMappingInBothDepths)
{
    const struct {
        bool one_d, c256;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& c : cases) {
        for (bool written_one_d : {true, false}) {
            Scene t;
            t.hide_all_objects();
            t.backdrop(kBackdrop);
            t.dispcnt = static_cast<uint16_t>(0x1000 | (c.one_d ? 0x40 : 0));
            // 16 x 16 object at tile 2, palette bank 3, texel (9, 10).
            if (c.c256) {
                put_texel8(t, written_one_d, 2, 2, 9, 10, 77);
                t.obj_color(77, kGreen);
            } else {
                put_texel4(t, written_one_d, 2, 2, 9, 10, 5);
                t.obj_color(3 * 16 + 5, kGreen);
            }
            t.object(0, a0(30, 0, c.c256 ? 0x2000 : 0), a1(60, 1), a2(2, 0, 3));
            const bool match = written_one_d == c.one_d;
            EXPECT_EQ(t.line_px(40, 69), rgb(match ? kGreen : kBackdrop))
                << "1D " << c.one_d << " 256 " << c.c256 << " written 1D " << written_one_d;
        }
    }
}

TEST_F(ObjectTest, HorizontalAndVerticalFlip)
{
    // 16 x 8 (horizontal, size 0), texel (1, 2).
    texel4(true, 6, 2, 1, 2, 1);
    s.obj_color(1, kRed);
    const struct {
        uint16_t flips;
        uint32_t x, y;
    } cases[] = {{0, 1, 2}, {0x1000, 14, 2}, {0x2000, 1, 5}, {0x3000, 14, 5}};
    for (const auto& c : cases) {
        s.object(0, a0(50, 1), a1(100, 0, c.flips), a2(6));
        s.draw(50 + c.y);
        for (uint32_t x = 100; x < 116; ++x)
            EXPECT_EQ(s.px(50 + c.y, x), rgb(x == 100 + c.x ? kRed : kBackdrop)) << c.flips << " x " << x;
    }
}

TEST_F(ObjectTest, AffineSamplingFollowsTheParameters)
{
    // Row 4 of an 8 x 8 object holds index x + 1 in column x.
    for (uint32_t x = 0; x < 8; ++x) {
        s.obj_tile8(8, x, 4, static_cast<uint8_t>(x + 1));
        s.obj_color(x + 1, bgr(x + 1, 0, 0));
    }
    // Box column j samples tx = ((j - 4) * PA >> 8) + 4 on the box's middle row.
    const struct {
        int16_t pa;
        int expected[8];  // texel column per box column, -1: transparent
    } cases[] = {
        {0x100, {0, 1, 2, 3, 4, 5, 6, 7}},
        {0x080, {2, 2, 3, 3, 4, 4, 5, 5}},
        {-0x100, {-1, 7, 6, 5, 4, 3, 2, 1}},
        {0x200, {-1, -1, 0, 2, 4, 6, -1, -1}},
    };
    for (const auto& c : cases) {
        s.affine_group(1, c.pa, 0, 0, 0x100);
        s.object(0, a0(60, 0, 0x2100), a1(30, 0, 1 << 9), a2(8));
        s.draw(64);
        for (uint32_t j = 0; j < 8; ++j) {
            const Rgb want = c.expected[j] < 0 ? rgb(kBackdrop) : rgb(bgr(c.expected[j] + 1, 0, 0));
            EXPECT_EQ(s.px(64, 30 + j), want) << "PA " << c.pa << " j " << j;
        }
    }
    // PC and PD move the sampled row: PD = 0 keeps every line on the middle row (4).
    s.affine_group(1, 0x100, 0, 0, 0);
    s.object(0, a0(60, 0, 0x2100), a1(30, 0, 1 << 9), a2(8));
    EXPECT_EQ(s.line_px(60, 33), rgb(bgr(4, 0, 0)));
    EXPECT_EQ(s.line_px(67, 37), rgb(bgr(8, 0, 0)));
}

TEST_F(ObjectTest, PriorityAgainstObjectsAndBackgrounds)
{
    // BG0 priority 1 and BG1 priority 0, each solid over the screen, selected per case.
    s.solid_tile4(0, 1, 1);
    s.solid_tile4(0, 2, 2);
    s.bg_color(1, kBlue);
    s.bg_color(2, bgr(31, 31, 0));
    s.fill_map(8, 1);
    s.fill_map(9, 2);
    s.reg(0x08, 1 | (8 << 8));
    s.reg(0x0A, 0 | (9 << 8));
    // Objects 3 (red) and 7 (green), both priority 1, overlapping at columns 104-107.
    s.solid_obj_tile4(30, 1);
    s.solid_obj_tile4(31, 2);
    s.obj_color(1, kRed);
    s.obj_color(2, kGreen);
    s.object(3, a0(0, 0), a1(100, 0), a2(30, 1));
    s.object(7, a0(0, 0), a1(104, 0), a2(31, 1));
    const struct {
        uint16_t dispcnt;
        uint32_t x;
        uint16_t expected;
    } cases[] = {
        {0x1100, 104, kRed},    // lower OAM index in front
        {0x1100, 108, kGreen},  // object in front of a background of the same priority
        {0x1100, 99, kBlue},           {0x1300, 104, bgr(31, 31, 0)},  // priority-0 background in front of both
        {0x1300, 108, bgr(31, 31, 0)},
    };
    for (const auto& c : cases) {
        s.dispcnt = c.dispcnt;
        EXPECT_EQ(s.line_px(3, c.x), rgb(c.expected)) << c.dispcnt << " x " << c.x;
    }
}

TEST_F(ObjectTest, BitmapModesSkipLowTiles)
{
    s.solid_obj_tile4(500, 1);
    s.solid_obj_tile4(512, 2);
    s.obj_color(1, kRed);
    s.obj_color(2, kGreen);
    s.object(0, a0(0, 0), a1(10, 0), a2(500));
    s.object(1, a0(0, 0), a1(20, 0), a2(512));
    for (uint16_t mode : {uint16_t{3}, uint16_t{4}, uint16_t{5}}) {
        s.dispcnt = static_cast<uint16_t>(0x1040 | mode);
        s.draw(0);
        EXPECT_EQ(s.px(0, 10), rgb(kBackdrop)) << mode;
        EXPECT_EQ(s.px(0, 20), rgb(kGreen)) << mode;
    }
    s.dispcnt = 0x1040;
    EXPECT_EQ(s.line_px(0, 10), rgb(kRed)) << "mode 0 draws every tile";
}

TEST_F(ObjectTest, TexelsPastVramAreTransparent)
{
    // 64 x 64, 256 colours, 1D, first tile 1000 (0x17D00): tile 1024 would start at 0x18000.
    for (uint32_t a = 0x10000; a < 0x18000; ++a) s.vram[a] = 5;
    s.obj_color(5, kRed);
    s.object(0, a0(0, 0, 0x2000), a1(0, 3), a2(1000));
    const struct {
        uint32_t row, col;
        bool visible;
    } cases[] = {
        {0, 63, true},                    // tile 1014
        {7, 63, true},   {8, 31, true},   // tile 1022
        {8, 32, false},                   // tile 1024
        {15, 40, false}, {63, 0, false},  // tile 1112
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.line_px(c.row, c.col), rgb(c.visible ? kRed : kBackdrop)) << c.row << "," << c.col;
}

TEST_F(ObjectTest, ObjectWindowComesFromOpaqueTexelsOfModeTwoObjects)
{
    // BG0 solid red; the object window shows objects only, outside shows BG0 only.
    s.solid_tile4(0, 1, 1);
    s.bg_color(1, kRed);
    s.fill_map(8, 1);
    s.reg(0x08, 8 << 8);
    s.reg(0x4A, 0x1001);
    // Mode-2 object at x 50 whose texel columns 0-3 are opaque, 4-7 transparent.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 4; ++x) s.obj_tile4(40, x, y, 1);
    s.obj_color(1, kGreen);
    s.object(0, a0(10, 0, 0x0800), a1(50, 0), a2(40));
    s.dispcnt = 0x9140;
    s.draw(12);
    EXPECT_EQ(s.px(12, 49), rgb(kRed));
    for (uint32_t x = 50; x < 54; ++x) EXPECT_EQ(s.px(12, x), rgb(kBackdrop)) << x;
    for (uint32_t x = 54; x < 58; ++x) EXPECT_EQ(s.px(12, x), rgb(kRed)) << "transparent texel: outside, " << x;

    // Without the object-window enable the mode-2 object neither draws nor masks.
    s.dispcnt = 0x1140;
    EXPECT_EQ(s.line_px(12, 50), rgb(kRed));
    // Only the object window enabled and no mode-2 object on the line: WINOUT bits 0-5.
    s.dispcnt = 0x9140;
    EXPECT_EQ(s.line_px(30, 50), rgb(kRed));
}

TEST_F(ObjectTest, AllObjectsOnOneLineAreDrawn)
{
    // 128 objects, each opaque only at texel (0, 0): object i shows at column i.
    s.obj_tile4(50, 0, 0, 1);
    for (uint32_t i = 0; i < 128; ++i) {
        s.obj_color(16 * (i & 15) + 1, bgr(1 + (i & 15), 31, 0));
        s.object(i, a0(90, 0), a1(i, 0), a2(50, 0, i & 15));
    }
    s.draw(90);
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(s.px(90, i), rgb(bgr(1 + (i & 15), 31, 0))) << i;
    EXPECT_EQ(s.px(90, 128), rgb(kBackdrop));
}

TEST_F(ObjectTest, OamAndModeWrittenBetweenLinesShowFromTheNextLine)
{
    // Object 0: 8x8 at (10, 0), low tile 10; object 1 (high tile 600) hidden at first.
    s.solid_obj_tile4(10, 1);
    s.solid_obj_tile4(600, 2);
    s.obj_color(1, kRed);
    s.obj_color(2, kGreen);
    s.object(0, a0(0, 0), a1(10, 0), a2(10));
    s.object(1, a0(0, 0, 0x0200), a1(100, 0), a2(600));
    s.draw(0);
    EXPECT_EQ(s.px(0, 10), rgb(kRed));
    EXPECT_EQ(s.px(0, 100), rgb(kBackdrop));

    // Moved, and the other one shown, before line 1.
    s.object(0, a0(0, 0), a1(50, 0), a2(10));
    s.object(1, a0(0, 0), a1(100, 0), a2(600));
    s.draw(1);
    EXPECT_EQ(s.px(1, 10), rgb(kBackdrop));
    EXPECT_EQ(s.px(1, 50), rgb(kRed));
    EXPECT_EQ(s.px(1, 100), rgb(kGreen));

    // Moved down past line 2 (its box now covers lines 3-10).
    s.object(0, a0(3, 0), a1(50, 0), a2(10));
    EXPECT_EQ(s.line_px(2, 50), rgb(kBackdrop));
    EXPECT_EQ(s.line_px(3, 50), rgb(kRed));

    // The same OAM in a bitmap mode drops the low tile, and back in mode 0 it shows again.
    s.dispcnt = 0x1043;
    s.draw(4);
    EXPECT_EQ(s.px(4, 50), rgb(kBackdrop));
    EXPECT_EQ(s.px(4, 100), rgb(kGreen)) << "high tiles stay";
    s.dispcnt = 0x1040;
    EXPECT_EQ(s.line_px(5, 50), rgb(kRed));

    // Turned into an object-window object: it no longer draws, and its texels open WINOUT's
    // object window (objects only) over BG0.
    s.solid_tile4(0, 1, 1);
    s.bg_color(1, kBlue);
    s.fill_map(8, 1);
    s.reg(0x08, 8 << 8);
    s.reg(0x4A, 0x1001);
    s.dispcnt = 0x9140;
    EXPECT_EQ(s.line_px(6, 50), rgb(kBlue));
    s.object(0, a0(3, 0, 0x0800), a1(50, 0), a2(10));
    s.draw(7);
    EXPECT_EQ(s.px(7, 50), rgb(kBackdrop));
    EXPECT_EQ(s.px(7, 49), rgb(kBlue));
    EXPECT_EQ(s.px(7, 100), rgb(kBlue)) << "object 1 lies outside the object window";
}

TEST_F(ObjectTest, PaletteWrittenBetweenLinesShowsFromTheNextLine)
{
    // Object 0: 16 colours, bank 3, nibble 5; object 1: 256 colours, index 0x35 (the same
    // entry). Both 8x8 on lines 0-7.
    s.solid_obj_tile4(10, 5);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) s.obj_tile8(20, x, y, 0x35);
    s.object(0, a0(0, 0), a1(10, 0), a2(10, 0, 3));
    s.object(1, a0(0, 0, 0x2000), a1(40, 0), a2(20));
    s.obj_color(0x35, kRed);
    s.draw(0);
    EXPECT_EQ(s.px(0, 10), rgb(kRed));
    EXPECT_EQ(s.px(0, 40), rgb(kRed));
    s.obj_color(0x35, kBlue);
    s.draw(1);
    EXPECT_EQ(s.px(1, 10), rgb(kBlue));
    EXPECT_EQ(s.px(1, 40), rgb(kBlue));
    // Entry 0x30 is bank 3's transparent entry in 16 colours, a colour in 256.
    s.obj_color(0x30, kGreen);
    s.solid_obj_tile4(10, 0);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) s.obj_tile8(20, x, y, 0x30);
    s.draw(2);
    EXPECT_EQ(s.px(2, 10), rgb(kBackdrop));
    EXPECT_EQ(s.px(2, 40), rgb(kGreen));
}

}  // namespace
