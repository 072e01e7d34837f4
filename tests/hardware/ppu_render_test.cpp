// Scanline renderer: backdrop, forced blank, text backgrounds (scrolling, wrap, map sizes,
// 4/8 bpp, flips, priorities), affine backgrounds and the bitmap modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

constexpr uint16_t kRed = bgr(31, 0, 0);
constexpr uint16_t kGreen = bgr(0, 31, 0);
constexpr uint16_t kBlue = bgr(0, 0, 31);
constexpr uint16_t kBackdrop = bgr(3, 5, 7);

class RenderTest : public PpuSceneTest {
protected:
    void SetUp() override
    {
        PpuSceneTest::SetUp();
        s.backdrop(kBackdrop);
    }
};

// --- forced blank, line range, backdrop --------------------------------------------------

TEST_F(RenderTest, ForcedBlankIsWhiteAndLinesPastTheScreenAreIgnored)
{
    s.solid_tile4(0, 1, 1);
    s.bg_color(1, kRed);
    s.fill_map(8, 1);
    s.reg(0x08, 8 << 8);
    s.dispcnt = 0x1F80;  // forced blank with every layer on
    s.draw(5);
    for (uint32_t x = 0; x < 240; ++x) ASSERT_EQ(s.px(5, x), kWhite) << x;

    std::fill(s.frame.begin(), s.frame.end(), uint8_t{0xA5});
    s.dispcnt = 0x0100;
    for (uint32_t line : {160u, 161u, 227u, 1000u}) {
        s.draw(line);
        for (size_t i = 0; i < s.frame.size(); i += 997) ASSERT_EQ(s.frame[i], 0xA5) << "line " << line;
    }
}

TEST_F(RenderTest, ModeZeroWithNothingEnabledShowsTheBackdrop)
{
    s.solid_tile4(0, 1, 1);
    s.fill_map(8, 1);
    s.reg(0x08, 8 << 8);
    for (uint16_t dispcnt : {uint16_t{0x0000}, uint16_t{0x1000}}) {  // objects on, but none visible
        s.dispcnt = dispcnt;
        s.draw(42);
        for (uint32_t x = 0; x < 240; ++x) ASSERT_EQ(s.px(42, x), rgb(kBackdrop)) << x;
    }
}

// --- text backgrounds --------------------------------------------------------------------

struct ScrollCase {
    const char* name;
    uint16_t size_bits;  // BG0CNT bits 14-15
    uint16_t hofs, vofs;
    uint32_t block, cx, cy;  // where the marker tile sits
    uint32_t line;
    uint32_t x0, x1;  // marker expected at columns [x0, x1) of that line
};

TEST_F(RenderTest, TextBackgroundScrollingWrapAndMapSizes)
{
    const ScrollCase cases[] = {
        {"256x256 unscrolled", 0x0000, 0, 0, 8, 3, 2, 16, 24, 32},
        {"hofs wraps at 256 (right edge of map)", 0x0000, 250, 0, 8, 31, 0, 0, 0, 6},
        {"hofs wraps at 256 (left edge of map)", 0x0000, 250, 0, 8, 0, 0, 0, 6, 14},
        {"vofs uses the whole halfword", 0x0000, 0, 0xFF08, 8, 0, 1, 0, 0, 8},
        {"vofs wraps at 256", 0x0000, 0, 250, 8, 0, 0, 10, 0, 8},
        {"512 wide: second block", 0x4000, 300, 0, 9, 6, 0, 0, 4, 12},
        {"512 wide: wraps at 512", 0x4000, 300, 0, 8, 0, 0, 0, 212, 220},
        {"hofs uses bits 0-8 only", 0x4000, 300 | 0xFE00, 0, 9, 6, 0, 0, 4, 12},
        {"512 tall: second block", 0x8000, 0, 264, 9, 0, 1, 0, 0, 8},
        {"512x512: bottom-right block", 0xC000, 256, 256, 11, 0, 0, 0, 0, 8},
        {"512x512: bottom-left block after wrap", 0xC000, 500, 256, 10, 0, 0, 0, 12, 20},
    };
    for (const ScrollCase& c : cases) {
        Scene sc;
        sc.hide_all_objects();
        sc.backdrop(kBackdrop);
        sc.solid_tile4(0, 1, 1);
        sc.bg_color(1, kRed);
        sc.map(c.block, c.cx, c.cy, 1);
        sc.reg(0x08, static_cast<uint16_t>(c.size_bits | (8 << 8)));
        sc.reg(0x10, c.hofs);
        sc.reg(0x12, c.vofs);
        sc.dispcnt = 0x0100;
        sc.draw(c.line);
        for (uint32_t x = 0; x < 240; ++x) {
            const bool marker = x >= c.x0 && x < c.x1;
            ASSERT_EQ(sc.px(c.line, x), rgb(marker ? kRed : kBackdrop)) << c.name << " x=" << x;
        }
    }
}

struct FlipCase {
    uint16_t flips;  // entry bits 10-11
    uint32_t line, x;
    uint16_t expected;
};

TEST_F(RenderTest, SixteenColourTilesFlipsAndPaletteBanks)
{
    // Tile 1: nibble 1 at (1, 0), nibble 2 at (0, 2); the entry uses palette bank 3.
    s.tile4(0, 1, 1, 0, 1);
    s.tile4(0, 1, 0, 2, 2);
    s.bg_color(3 * 16 + 1, kRed);
    s.bg_color(3 * 16 + 2, kGreen);
    s.bg_color(1, kBlue);  // bank 0 would show blue: must not appear
    s.reg(0x08, 8 << 8);
    s.dispcnt = 0x0100;
    const FlipCase cases[] = {
        {0x000, 0, 1, kRed},      {0x000, 2, 0, kGreen},    {0x000, 0, 0, kBackdrop}, {0x000, 0, 6, kBackdrop},
        {0x400, 0, 6, kRed},      {0x400, 2, 7, kGreen},    {0x400, 0, 1, kBackdrop}, {0x800, 7, 1, kRed},
        {0x800, 5, 0, kGreen},    {0x800, 0, 1, kBackdrop}, {0xC00, 7, 6, kRed},      {0xC00, 5, 7, kGreen},
        {0xC00, 0, 1, kBackdrop},
    };
    for (const FlipCase& c : cases) {
        s.map(8, 0, 0, static_cast<uint16_t>(1 | c.flips | (3 << 12)));
        EXPECT_EQ(s.line_px(c.line, c.x), rgb(c.expected)) << "flips " << c.flips << " at " << c.x << "," << c.line;
    }
}

TEST_F(RenderTest, TwoHundredFiftySixColourTiles)
{
    // Tile 2 of char block 1: index 200 at (3, 4), index 0 elsewhere. Palette bank bits are ignored.
    s.tile8(1, 2, 3, 4, 200);
    s.bg_color(200, kGreen);
    s.bg_color(5 * 16 + 8, kRed);
    s.reg(0x08, (1 << 2) | 0x80 | (16 << 8));
    s.dispcnt = 0x0100;
    s.map(16, 1, 0, 2 | (5 << 12));
    EXPECT_EQ(s.line_px(4, 8 + 3), rgb(kGreen));
    EXPECT_EQ(s.line_px(4, 8 + 4), rgb(kBackdrop)) << "index 0 is transparent";
    s.map(16, 1, 0, 2 | 0x400 | 0x800);
    EXPECT_EQ(s.line_px(3, 8 + 4), rgb(kGreen)) << "flipped: (7-3, 7-4)";
}

TEST_F(RenderTest, TileDataEndsAtTheEndOfVram)
{
    // Char base 3 starts at 0xC000. A 256-colour tile starting at 0x18000 (tile 768) is cut;
    // tile 767 ends exactly at 0x17FFF.
    for (uint32_t a = 0x17FC0; a < 0x18000; ++a) s.vram[a] = 9;
    s.bg_color(9, kRed);
    s.reg(0x08, (3 << 2) | 0x80 | (8 << 8));
    s.dispcnt = 0x0100;
    s.map(8, 0, 0, 767);
    s.map(8, 1, 0, 768);
    s.map(8, 2, 0, 1023);
    s.draw(7);
    EXPECT_EQ(s.px(7, 7), rgb(kRed));
    EXPECT_EQ(s.px(7, 8), rgb(kBackdrop));
    EXPECT_EQ(s.px(7, 16), rgb(kBackdrop));

    // A 16-colour tile is never cut that way: tile 1023 of char base 3 lies at 0x13FE0.
    s.reg(0x08, (3 << 2) | (8 << 8));
    s.vram[0xC000 + 1023 * 32] = 0x01;
    s.bg_color(1, kBlue);
    s.draw(0);
    EXPECT_EQ(s.px(0, 16), rgb(kBlue));
}

TEST_F(RenderTest, BackgroundPriorityAndTies)
{
    // Four full-screen backgrounds, each a solid tile of its own colour.
    const uint16_t colours[4] = {kRed, kGreen, kBlue, bgr(31, 31, 0)};
    for (uint32_t n = 0; n < 4; ++n) {
        s.solid_tile4(0, 1 + n, 1 + n);
        s.bg_color(1 + n, colours[n]);
        s.fill_map(8 + n, static_cast<uint16_t>(1 + n));
    }
    auto set_priorities = [&](uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3) {
        const uint16_t p[4] = {p0, p1, p2, p3};
        for (uint32_t n = 0; n < 4; ++n) s.reg(0x08 + 2 * n, static_cast<uint16_t>(p[n] | ((8 + n) << 8)));
    };
    const struct {
        uint16_t dispcnt;
        uint16_t p[4];
        uint16_t expected;
    } cases[] = {
        {0x0F00, {0, 0, 0, 0}, kRed},        // equal priority: the lower number in front
        {0x0300, {1, 1, 1, 1}, kRed},        // BG0 covers BG1
        {0x0F00, {1, 1, 1, 0}, colours[3]},  // BG3 at priority 0 in front of the others
        {0x0F00, {3, 2, 2, 3}, kGreen},      // BG1 and BG2 tie: BG1 in front
        {0x0E00, {0, 3, 3, 3}, kGreen},      // BG0 disabled
        {0x0800, {0, 0, 0, 3}, colours[3]},
    };
    for (const auto& c : cases) {
        set_priorities(c.p[0], c.p[1], c.p[2], c.p[3]);
        s.dispcnt = c.dispcnt;
        s.draw(80);
        EXPECT_EQ(s.px(80, 0), rgb(c.expected)) << c.dispcnt << " " << c.p[0] << c.p[1] << c.p[2] << c.p[3];
        EXPECT_EQ(s.px(80, 239), rgb(c.expected));
    }
}

TEST_F(RenderTest, MosaicSettingsHaveNoEffect)
{
    s.tile4(0, 1, 1, 1, 1);
    s.bg_color(1, kRed);
    s.map(8, 0, 0, 1);
    s.reg(0x4C, 0xFFFF);             // MOSAIC: largest blocks
    s.reg(0x08, 0x0040 | (8 << 8));  // BG0 mosaic bit
    s.dispcnt = 0x0100;
    s.draw(1);
    EXPECT_EQ(s.px(1, 1), rgb(kRed));
    EXPECT_EQ(s.px(1, 0), rgb(kBackdrop));
    EXPECT_EQ(s.px(1, 2), rgb(kBackdrop));
}

// --- affine backgrounds ---------------------------------------------------------------

class AffineTest : public RenderTest {
protected:
    // BG2 of size 128 at screen block 8 (16 KiB), char base 0: map cell (0,0) is tile 1
    // (index 1, red), cell (15,15) tile 2 (index 2, green); every other cell is tile 0 (clear).
    void SetUp() override
    {
        RenderTest::SetUp();
        s.solid_tile8(0, 1, 1);
        s.solid_tile8(0, 2, 2);
        s.bg_color(1, kRed);
        s.bg_color(2, kGreen);
        s.vram[16384 + 0] = 1;
        s.vram[16384 + 15 * 16 + 15] = 2;
        s.affine_identity(2);
        s.reg32(0x28, 0x0FFFF800);  // BG2X = -8.0 (28-bit)
        s.reg32(0x2C, 0);
        s.dispcnt = 0x0402;  // mode 2, BG2
    }
    void wrap(bool on) { s.reg(0x0C, static_cast<uint16_t>((8 << 8) | (on ? 0x2000 : 0))); }
};

TEST_F(AffineTest, SizeOneHundredTwentyEightWithAndWithoutWrap)
{
    const struct {
        bool wrap;
        uint32_t line, x;
        uint16_t expected;
    } cases[] = {
        {false, 0, 7, kBackdrop},                                                            // tx = -1
        {false, 0, 8, kRed},                                                                 // tx = 0
        {false, 0, 15, kRed},         {false, 0, 16, kBackdrop}, {false, 120, 135, kGreen},  // tx = ty = 127
        {false, 120, 136, kBackdrop},                                                        // tx = 128
        {false, 0, 136, kBackdrop},   {true, 0, 136, kRed},                                  // repeats every 128 pixels
        {true, 0, 143, kRed},         {true, 120, 7, kGreen},                                // tx = -1 wraps to 127
        {true, 0, 7, kBackdrop},                                                             // cell (15, 0) is clear
        {true, 128, 8, kRed},                                                                // ty = 128 wraps to 0
    };
    for (const auto& c : cases) {
        wrap(c.wrap);
        EXPECT_EQ(s.line_px(c.line, c.x), rgb(c.expected)) << "wrap " << c.wrap << " at " << c.x << "," << c.line;
    }
}

TEST_F(AffineTest, NegativeReferenceAndScaling)
{
    wrap(false);
    s.reg32(0x2C, 0x0FFFFF00);  // BG2Y = -1.0: line 0 samples ty = -1
    EXPECT_EQ(s.line_px(0, 8), rgb(kBackdrop));
    EXPECT_EQ(s.line_px(1, 8), rgb(kRed));

    s.reg32(0x2C, 0);
    s.reg(0x20, 0x200);  // PA = 2.0: column x samples tx = 2x - 8
    EXPECT_EQ(s.line_px(0, 3), rgb(kBackdrop));
    EXPECT_EQ(s.line_px(0, 4), rgb(kRed));
    EXPECT_EQ(s.line_px(0, 7), rgb(kRed));
    EXPECT_EQ(s.line_px(0, 8), rgb(kBackdrop));

    // PC steps Y per column, PB steps X per line: PA = 0, PC = 1.0 makes column x sample ty = x.
    s.reg(0x20, 0);
    s.reg(0x24, 0x100);
    s.reg(0x22, 0x100);  // line n samples tx = n - 8
    s.reg(0x26, 0);
    EXPECT_EQ(s.line_px(8, 0), rgb(kRed));
    EXPECT_EQ(s.line_px(8, 7), rgb(kRed));
    EXPECT_EQ(s.line_px(8, 8), rgb(kBackdrop));
    EXPECT_EQ(s.line_px(7, 0), rgb(kBackdrop));
}

TEST_F(AffineTest, LargerMapsAndBackgroundThree)
{
    // Size 1 (256): map 32 x 32 bytes; cell (31, 0) at tx 248.
    s.reg(0x0C, (1 << 14) | (8 << 8));
    s.vram[16384 + 31] = 1;
    s.reg32(0x28, 200 << 8);
    EXPECT_EQ(s.line_px(0, 48), rgb(kRed));
    EXPECT_EQ(s.line_px(0, 47), rgb(kBackdrop));

    // BG3 in mode 2 uses its own registers; in mode 1 it is not drawn.
    s.reg(0x0E, 8 << 8);
    s.affine_identity(3);
    s.reg32(0x38, 0);
    s.reg32(0x3C, 0);
    s.dispcnt = 0x0802;
    EXPECT_EQ(s.line_px(0, 0), rgb(kRed));
    s.dispcnt = 0x0801;
    EXPECT_EQ(s.line_px(0, 0), rgb(kBackdrop));
}

TEST_F(AffineTest, ModeOneDrawsAffineBg2WithTextBackgrounds)
{
    wrap(false);
    // BG0 text, priority 1, solid blue over the whole screen; BG2 at priority 0 in front.
    s.solid_tile4(2, 1, 3);
    s.bg_color(3, kBlue);
    s.fill_map(20, 1);
    s.reg(0x08, 1 | (2 << 2) | (20 << 8));
    s.reg(0x0C, 8 << 8);
    s.dispcnt = 0x0501;
    s.draw(0);
    EXPECT_EQ(s.px(0, 8), rgb(kRed));
    EXPECT_EQ(s.px(0, 7), rgb(kBlue));
    EXPECT_EQ(s.px(0, 200), rgb(kBlue));
}

TEST_F(AffineTest, PpuLatchesStepTheReferencePointPerLine)
{
    // Drawn through GbaPpu: line n samples ty = n (PD = 1.0); a reload request on line 3
    // after a write of BG2Y = 120.0 jumps to map row 15.
    auto ppu = std::make_unique<gba::GbaPpu>();
    wrap(false);
    for (uint32_t line = 0; line < 3; ++line)
        ppu->render_scanline(line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    s.reg32(0x2C, 120 << 8);
    ppu->request_affine_reload(2, true);
    ppu->render_scanline(3, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    auto at = [&](uint32_t line, uint32_t x) {
        const uint8_t* p = ppu->back_buffer.data() + (line * 240 + x) * 3;
        return Rgb{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(0, 8), rgb(kRed));
    EXPECT_EQ(at(2, 8), rgb(kRed));
    EXPECT_EQ(at(3, 8), rgb(kBackdrop)) << "row 120 of column 0 is clear";
    EXPECT_EQ(at(3, 135), rgb(kGreen)) << "cell (15, 15)";
}

// --- bitmap modes --------------------------------------------------------------------

TEST_F(RenderTest, ModeThreeIsNeverTransparent)
{
    s.affine_identity(2);
    s.vram16((5 * 240 + 10) * 2, kRed);
    s.vram16((5 * 240 + 239) * 2, kGreen);
    s.dispcnt = 0x0403;
    s.draw(5);
    EXPECT_EQ(s.px(5, 10), rgb(kRed));
    EXPECT_EQ(s.px(5, 239), rgb(kGreen));
    EXPECT_EQ(s.px(5, 11), kBlack) << "colour 0 is black, not the backdrop";

    s.dispcnt = 0x0003;  // BG2 off
    s.draw(5);
    EXPECT_EQ(s.px(5, 10), rgb(kBackdrop));
}

TEST_F(RenderTest, ModeFourPaletteIndicesAndPageFlip)
{
    s.affine_identity(2);
    s.vram[3 * 240 + 20] = 7;
    s.vram[0xA000 + 3 * 240 + 20] = 8;
    s.bg_color(7, kRed);
    s.bg_color(8, kGreen);
    s.dispcnt = 0x0404;
    s.draw(3);
    EXPECT_EQ(s.px(3, 20), rgb(kRed));
    EXPECT_EQ(s.px(3, 21), rgb(kBackdrop)) << "index 0 shows what lies behind";
    s.dispcnt = 0x0414;
    s.draw(3);
    EXPECT_EQ(s.px(3, 20), rgb(kGreen));
}

TEST_F(RenderTest, ModeFiveIsSmallerAndCanBeScaled)
{
    s.affine_identity(2);
    s.vram16((10 * 160 + 100) * 2, kRed);
    s.vram16((127 * 160 + 159) * 2, kGreen);
    s.vram16(0xA000 + (10 * 160 + 100) * 2, kBlue);
    for (uint32_t i = 0; i < 160 * 128; ++i)
        if (s.vram[i * 2] == 0 && s.vram[i * 2 + 1] == 0) s.vram16(i * 2, bgr(1, 1, 1));
    s.dispcnt = 0x0405;
    s.draw(10);
    EXPECT_EQ(s.px(10, 100), rgb(kRed));
    EXPECT_EQ(s.px(10, 159), rgb(bgr(1, 1, 1)));
    EXPECT_EQ(s.px(10, 160), rgb(kBackdrop));
    EXPECT_EQ(s.px(10, 239), rgb(kBackdrop));
    s.draw(127);
    EXPECT_EQ(s.px(127, 159), rgb(kGreen));
    s.draw(128);
    EXPECT_EQ(s.px(128, 0), rgb(kBackdrop));

    s.reg(0x20, 0x80);  // PA = 0.5: column 200 samples x = 100
    s.draw(10);
    EXPECT_EQ(s.px(10, 200), rgb(kRed));
    EXPECT_EQ(s.px(10, 239), rgb(bgr(1, 1, 1)));

    s.reg(0x20, 0x100);
    s.dispcnt = 0x0415;  // second page at 0xA000
    s.draw(10);
    EXPECT_EQ(s.px(10, 100), rgb(kBlue));
}

TEST_F(RenderTest, ModesSixAndSevenShowOnlyBackdropAndObjects)
{
    s.affine_identity(2);
    for (uint32_t i = 0; i < 0x10000; ++i) s.vram[i] = 0x11;  // every background source is opaque
    s.bg_color(0x11, kRed);
    s.reg(0x0C, 0x0000);
    s.solid_obj_tile4(600, 2);
    s.obj_color(2, kGreen);
    s.object(0, 0, 30, 600);  // 8x8 at (30, 0)
    for (uint16_t mode : {uint16_t{6}, uint16_t{7}}) {
        s.dispcnt = static_cast<uint16_t>(0x1F00 | mode);
        s.draw(2);
        EXPECT_EQ(s.px(2, 0), rgb(kBackdrop)) << mode;
        EXPECT_EQ(s.px(2, 30), rgb(kGreen)) << mode;
    }
}

// --- bitmap rows, layer order and per-line changes ----------------------------------------

// Fills a bitmap page with varied colours, bit 15 included (it takes part in blending).
void fill_bitmap(Scene& s, uint32_t base, uint32_t pixels, bool indexed)
{
    uint32_t seed = 12345 + base;
    for (uint32_t i = 0; i < pixels; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (indexed)
            s.vram[base + i] = static_cast<uint8_t>(seed >> 24);  // index 0 now and then
        else
            s.vram16(base + i * 2, static_cast<uint16_t>(seed >> 16));
    }
}

uint16_t ppu_test_bitmap_colour(const Scene& s, uint32_t x, uint32_t y)
{
    const uint32_t at = (y * 240 + x) * 2;
    return static_cast<uint16_t>(s.vram[at] | (s.vram[at + 1] << 8));
}

// Every bitmap scene drawn twice: as is, and under a window that covers the whole screen
// and enables everything. The window changes nothing on the screen, so both frames are equal.
TEST_F(RenderTest, BitmapScenesLookTheSameUnderANeutralWindow)
{
    for (uint32_t i = 1; i < 256; ++i) s.bg_color(i, static_cast<uint16_t>(i * 0x0123));
    fill_bitmap(s, 0, 240 * 160, false);  // modes 3 and 5 page 0; mode 4 pages 0 and 1 alike
    fill_bitmap(s, 0xA000, 160 * 128, false);
    s.solid_obj_tile4(600, 3);
    s.obj_color(3, kGreen);
    s.object(5, 40, 60, 600);  // 8x8 at (60, 40): drawn in modes 3-5 (tile 600 >= 512)
    s.object(6, 90, 60, 100);  // tile below 512: not drawn in a bitmap mode
    struct Case {
        const char* name;
        uint16_t dispcnt;
        int16_t pa, pb, pc, pd;
        int32_t x, y;  // reference point, 8 fractional bits
        uint16_t bldcnt, bldy;
    };
    const Case cases[] = {
        {"mode 3 identity", 0x0403, 256, 0, 0, 256, 0, 0, 0, 0},
        {"mode 3 shifted left and down", 0x0403, 256, 0, 0, 256, -20 * 256 - 128, 7 * 256, 0, 0},
        {"mode 3 shifted right", 0x0403, 256, 0, 0, 256, 30 * 256, -3 * 256, 0, 0},
        {"mode 3 rotated and scaled", 0x0403, 200, -60, 40, 230, 12 * 256, -5 * 256, 0, 0},
        {"mode 3 with objects", 0x1403, 256, 0, 0, 256, 0, 0, 0, 0},
        {"mode 3 BG2 off", 0x0003, 256, 0, 0, 256, 0, 0, 0, 0},
        {"mode 3 brightness on BG3 only", 0x0403, 256, 0, 0, 256, 0, 0, 0x00C8, 9},
        {"mode 3 alpha, BG2 first, no second", 0x0403, 256, 0, 0, 256, 0, 0, 0x0044, 0},
        {"mode 4 page 0", 0x0404, 256, 0, 0, 256, 0, 0, 0, 0},
        {"mode 4 page 1", 0x0414, 256, 0, 0, 256, 0, 0, 0, 0},
        {"mode 4 page 1 scaled", 0x1414, 128, 0, 0, 384, 3 * 256, 0, 0, 0},
        {"mode 5 page 0", 0x0405, 256, 0, 0, 256, 0, 0, 0, 0},
        {"mode 5 page 1 scaled", 0x1415, 170, 20, 0, 200, -8 * 256, 4 * 256, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.reg(0x20, static_cast<uint16_t>(c.pa));
        s.reg(0x22, static_cast<uint16_t>(c.pb));
        s.reg(0x24, static_cast<uint16_t>(c.pc));
        s.reg(0x26, static_cast<uint16_t>(c.pd));
        s.reg32(0x28, static_cast<uint32_t>(c.x) & 0x0FFFFFFF);
        s.reg32(0x2C, static_cast<uint32_t>(c.y) & 0x0FFFFFFF);
        s.reg(0x50, c.bldcnt);
        s.reg(0x54, c.bldy);
        s.reg(0x40, 0x00F0);  // WIN0 X 0-240
        s.reg(0x44, 0x00A0);  // WIN0 Y 0-160
        s.reg(0x48, 0x003F);  // inside: everything
        std::vector<uint8_t> plain(240 * 160 * 3), windowed(240 * 160 * 3);
        s.dispcnt = c.dispcnt;
        for (uint32_t y = 0; y < 160; ++y) s.draw(y);
        std::copy_n(s.frame.begin(), plain.size(), plain.begin());
        s.dispcnt = static_cast<uint16_t>(c.dispcnt | 0x2000);
        for (uint32_t y = 0; y < 160; ++y) s.draw(y);
        std::copy_n(s.frame.begin(), windowed.size(), windowed.begin());
        for (uint32_t y = 0; y < 160; ++y)
            for (uint32_t x = 0; x < 240; ++x) {
                const size_t at = (size_t{y} * 240 + x) * 3;
                ASSERT_TRUE(std::equal(plain.begin() + at, plain.begin() + at + 3, windowed.begin() + at))
                    << "line " << y << " column " << x;
            }
    }
}

// Busy tile scenes drawn twice: as is, and under a window that covers the whole screen and
// enables everything, which changes nothing on the screen. Random tiles, maps (both flips,
// all palette banks), scrolling, 16 and 256 colours, priorities, and objects of both depths,
// flipped, semi-transparent and partly off the screen, under blending and brightness.
TEST_F(RenderTest, TileScenesLookTheSameUnderANeutralWindow)
{
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (uint32_t a = 0; a < 0x18000; ++a) {
        const uint32_t v = next() >> 24;
        s.vram[a] = static_cast<uint8_t>((v & 0x0F) == 0 ? 0 : v);  // some texels transparent
    }
    for (uint32_t a = 0; a < 0x400; ++a) s.vram[0x4000 + a] = 0;  // a fully transparent stretch of tiles
    for (uint32_t i = 0; i < 512; ++i) s.bg_color(i, static_cast<uint16_t>(next() >> 16));
    for (uint32_t i = 0; i < 128; ++i) {
        const uint32_t r = next();
        const uint16_t y = static_cast<uint16_t>((i * 53 + (r & 7)) % 256);
        const uint16_t x = static_cast<uint16_t>((i * 37 + 500) % 512);  // some past the left edge
        const uint16_t a0 = static_cast<uint16_t>(y | ((r >> 8) & 1 ? 0x2000 : 0) | ((r >> 9) & 1 ? 0x0400 : 0) |
                                                  (i % 11 == 0 ? 0x0100 : 0) | ((r >> 10) & 1 ? 0x4000 : 0));
        const uint16_t a1 = static_cast<uint16_t>(x | (((r >> 12) & 3) << 14) | (((r >> 14) & 3) << 12));
        const uint16_t a2 =
            static_cast<uint16_t>(((r >> 16) & 0x3FF) | (((r >> 26) & 3) << 10) | (((r >> 28) & 15) << 12));
        s.object(i, a0, a1, a2);
    }
    for (uint32_t g = 0; g < 32; ++g)
        s.affine_group(g, 0x100, static_cast<int16_t>(g * 5), static_cast<int16_t>(-static_cast<int>(g * 3)), 0xC0);
    struct Case {
        const char* name;
        uint16_t dispcnt;
        uint16_t bldcnt, bldalpha, bldy;
    };
    const Case cases[] = {
        {"four backgrounds and objects, alpha", 0x1F40, 0x3E41, 0x0A06, 0},
        {"four backgrounds, no effects", 0x0F00, 0, 0, 0},
        {"two backgrounds and objects, brightness up", 0x1540, 0x00BF, 0, 7},
        {"one background, brightness down, 2D objects", 0x1200, 0x00FF, 0, 11},
        {"objects over the backdrop, alpha", 0x1040, 0x3F50, 0x0C04, 0},
        {"mode 1 with the affine BG2", 0x1741, 0x3E42, 0x0808, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t n = 0; n < 4; ++n) {
            const uint16_t cnt =
                static_cast<uint16_t>(((n * 3 + 1) & 3) | ((n & 1) << 2) | (n == 2 ? 0x80 : 0) | ((24 + 2 * n) << 8) |
                                      ((n & 2) ? 0x4000 : 0) | (n == 1 ? 0x8000 : 0));
            s.reg(0x08 + 2 * n, cnt);
            s.reg(0x10 + 4 * n, static_cast<uint16_t>(13 * n + 5 + (c.dispcnt & 0x0F00) / 64));
            s.reg(0x12 + 4 * n, static_cast<uint16_t>(7 * n + 3));
        }
        s.affine_identity(2);
        s.reg(0x50, c.bldcnt);
        s.reg(0x52, c.bldalpha);
        s.reg(0x54, c.bldy);
        s.reg(0x40, 0x00F0);  // WIN0 X 0-240
        s.reg(0x44, 0x00A0);  // WIN0 Y 0-160
        s.reg(0x48, 0x003F);  // inside: everything
        std::vector<uint8_t> plain(240 * 160 * 3), windowed(240 * 160 * 3);
        s.dispcnt = c.dispcnt;
        for (uint32_t y = 0; y < 160; ++y) s.draw(y);
        std::copy_n(s.frame.begin(), plain.size(), plain.begin());
        s.dispcnt = static_cast<uint16_t>(c.dispcnt | 0x2000);
        for (uint32_t y = 0; y < 160; ++y) s.draw(y);
        std::copy_n(s.frame.begin(), windowed.size(), windowed.begin());
        for (uint32_t y = 0; y < 160; ++y)
            for (uint32_t x = 0; x < 240; ++x) {
                const size_t at = (size_t{y} * 240 + x) * 3;
                ASSERT_TRUE(std::equal(plain.begin() + at, plain.begin() + at + 3, windowed.begin() + at))
                    << "line " << y << " column " << x;
            }
    }
}

// Mode 3 where something besides BG2 and the backdrop takes part: windows, blending,
// brightness, mosaic and objects, each against colours worked out by hand.
TEST_F(RenderTest, BitmapRowsWithWindowsEffectsAndObjects)
{
    constexpr uint16_t kGrey = bgr(16, 16, 16);
    s.affine_identity(2);
    for (uint32_t i = 0; i < 240 * 160; ++i) s.vram16(i * 2, kGrey);
    s.solid_obj_tile4(520, 4);
    s.obj_color(4, kRed);
    struct Case {
        const char* name;
        uint16_t dispcnt;
        std::vector<std::pair<uint32_t, uint16_t>> regs;
        uint16_t oam_a0;  // object 0 (8x8, x 40, tile 520): attribute 0, 0x0200 hides it
        uint32_t line, x;
        Rgb expected;
    };
    const Case cases[] = {
        {"window inside shows BG2",
         0x2403,
         {{0x40, 0x3264}, {0x44, 0x00A0}, {0x48, 0x0004}},
         0x0200,
         5,
         50,
         rgb(kGrey)},
        {"window outside shows the backdrop",
         0x2403,
         {{0x40, 0x3264}, {0x44, 0x00A0}, {0x48, 0x0004}},
         0x0200,
         5,
         49,
         rgb(kBackdrop)},
        {"alpha with the backdrop", 0x0403, {{0x50, 0x2044}, {0x52, 0x0808}}, 0x0200, 5, 0, rgb(bgr(10, 10, 12))},
        {"alpha without a second target", 0x0403, {{0x50, 0x0044}, {0x52, 0x0808}}, 0x0200, 5, 0, rgb(kGrey)},
        {"brightness down", 0x0403, {{0x50, 0x00C4}, {0x54, 8}}, 0x0200, 5, 0, rgb(bgr(8, 8, 8))},
        {"brightness up", 0x0403, {{0x50, 0x0084}, {0x54, 8}}, 0x0200, 5, 0, rgb(bgr(24, 24, 24))},
        {"mosaic changes nothing", 0x0403, {{0x0C, 0x0040}, {0x4C, 0x3333}}, 0x0200, 5, 0, rgb(kGrey)},
        {"object over the bitmap", 0x1403, {}, 8, 10, 43, rgb(kRed)},
        {"bitmap beside the object", 0x1403, {}, 8, 10, 48, rgb(kGrey)},
        {"bitmap on a line without the object", 0x1403, {}, 8, 16, 43, rgb(kGrey)},
        {"semi-transparent object blends with BG2",
         0x1403,
         {{0x50, 0x0400}, {0x52, 0x0808}},
         0x0408,
         10,
         43,
         rgb(bgr(24, 8, 8))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t off = 0x40; off < 0x56; off += 2) s.reg(off, 0);
        s.reg(0x0C, 0);
        for (const auto& [off, v] : c.regs) s.reg(off, v);
        s.object(0, c.oam_a0, 40, 520);
        s.dispcnt = c.dispcnt;
        EXPECT_EQ(s.line_px(c.line, c.x), c.expected);
    }
}

// Four solid backgrounds under every order of priorities: the front layer shows with
// EVA 16 / EVB 0 and the one behind it with EVA 0 / EVB 16 (all layers first and second targets).
TEST_F(RenderTest, FrontTwoLayersFollowPriorityThenNumber)
{
    const uint16_t colours[4] = {kRed, kGreen, kBlue, bgr(31, 31, 0)};
    for (uint32_t n = 0; n < 4; ++n) {
        s.solid_tile4(0, 1 + n, 1 + n);
        s.fill_map(8 + n, static_cast<uint16_t>(1 + n));
        s.bg_color(1 + n, colours[n]);
    }
    s.dispcnt = 0x0F00;
    s.reg(0x50, 0x0F4F);
    uint32_t prio[4] = {0, 1, 2, 3};
    std::vector<uint32_t> seen;
    do {
        for (uint32_t n = 0; n < 4; ++n) s.reg(0x08 + 2 * n, static_cast<uint16_t>(prio[n] | ((8 + n) << 8)));
        uint32_t order[4] = {0, 1, 2, 3};
        std::sort(order, order + 4, [&](uint32_t a, uint32_t b) { return prio[a] < prio[b]; });
        s.reg(0x52, 0x0010);
        EXPECT_EQ(s.line_px(3, 17), rgb(colours[order[0]])) << prio[0] << prio[1] << prio[2] << prio[3];
        s.reg(0x52, 0x1000);
        EXPECT_EQ(s.line_px(3, 17), rgb(colours[order[1]])) << prio[0] << prio[1] << prio[2] << prio[3];
    } while (std::next_permutation(prio, prio + 4));
    // Equal priorities: the lower number is in front.
    for (uint32_t n = 0; n < 4; ++n) s.reg(0x08 + 2 * n, static_cast<uint16_t>(1 | ((8 + n) << 8)));
    s.reg(0x0E, static_cast<uint16_t>(0 | (11 << 8)));  // BG3 priority 0
    s.reg(0x52, 0x0010);
    EXPECT_EQ(s.line_px(3, 17), rgb(colours[3]));
    s.reg(0x52, 0x1000);
    EXPECT_EQ(s.line_px(3, 17), rgb(colours[0]));
}

// An extended frame of a mode 3 picture: the screen area is the bitmap, the margin columns
// of screen lines lie outside it (backdrop), and the margin rows stay black.
TEST_F(RenderTest, BitmapInAnExtendedFrame)
{
    s.affine_identity(2);
    fill_bitmap(s, 0, 240 * 160, false);
    s.dispcnt = 0x0403;
    auto ppu = std::make_unique<gba::GbaPpu>();
    ppu->set_margins(16, 24, 4, 2);
    const uint32_t width = ppu->frame_width();
    ppu->render_frame(s.frame.data(), s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    auto at = [&](uint32_t row, uint32_t col) {
        const uint8_t* p = s.frame.data() + (size_t{row} * width + col) * 3;
        return Rgb{p[0], p[1], p[2]};
    };
    for (uint32_t col = 0; col < width; ++col) {
        EXPECT_EQ(at(0, col), kBlack) << col;
        EXPECT_EQ(at(4 + 160 + 1, col), kBlack) << col;
    }
    for (uint32_t y : {0u, 77u, 159u})
        for (uint32_t col = 0; col < width; ++col) {
            const bool screen = col >= 16 && col < 16 + 240;
            const uint16_t expected = screen ? ppu_test_bitmap_colour(s, col - 16, y) : kBackdrop;
            ASSERT_EQ(at(4 + y, col), rgb(expected)) << "line " << y << " column " << col;
        }
}

// Layers switched on and off between lines (DISPCNT written mid-frame): each line is drawn
// from its own settings.
TEST_F(RenderTest, LayersSwitchedBetweenLines)
{
    s.affine_identity(2);
    for (uint32_t i = 0; i < 240 * 160; ++i) s.vram16(i * 2, kRed);
    s.solid_tile4(2, 1, 1);  // mode 0: BG0 tile 1 from char base 2 (0x8000), map block 31
    s.fill_map(31, 1);
    s.bg_color(1, kBlue);
    s.reg(0x08, static_cast<uint16_t>((2 << 2) | (31 << 8)));
    auto ppu = std::make_unique<gba::GbaPpu>();
    const uint16_t settings[4] = {0x0403, 0x0003, 0x0100, 0x0000};  // BG2 on/off, then mode 0 BG0 on/off
    for (uint32_t line = 0; line < 160; ++line)
        ppu->render_scanline(line, settings[line / 40], s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    ppu->end_frame();
    const uint16_t expected[4] = {kRed, kBackdrop, kBlue, kBackdrop};
    for (uint32_t line = 0; line < 160; ++line)
        for (uint32_t x : {0u, 119u, 239u}) {
            const uint8_t* p = ppu->front_buffer.data() + (size_t{line} * 240 + x) * 3;
            ASSERT_EQ((Rgb{p[0], p[1], p[2]}), rgb(expected[line / 40])) << "line " << line << " column " << x;
        }
}

}  // namespace
