// Windows (WIN0, WIN1, object window, outside) and colour effects (alpha blending and
// brightness up/down with 6-bit green), with expected colours worked out by hand.
#include <gtest/gtest.h>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

constexpr uint16_t kRed = bgr(31, 0, 0);
constexpr uint16_t kGreen = bgr(0, 31, 0);
constexpr uint16_t kBackdrop = bgr(1, 2, 3);

// BG0 (priority 0), BG1 (priority 1) and BG2 (priority 2): solid full-screen text layers
// whose colours each test sets.
class EffectsTest : public PpuSceneTest {
protected:
    void SetUp() override
    {
        PpuSceneTest::SetUp();
        s.backdrop(kBackdrop);
        for (uint32_t n = 0; n < 3; ++n) {
            s.solid_tile4(0, 1 + n, 1 + n);
            s.fill_map(8 + n, static_cast<uint16_t>(1 + n));
            s.reg(0x08 + 2 * n, static_cast<uint16_t>(n | ((8 + n) << 8)));
        }
        colours(kRed, kGreen, bgr(0, 0, 31));
    }
    void colours(uint16_t bg0, uint16_t bg1, uint16_t bg2)
    {
        s.bg_color(1, bg0);
        s.bg_color(2, bg1);
        s.bg_color(3, bg2);
    }
    void blend(uint16_t bldcnt, uint16_t bldalpha, uint16_t bldy)
    {
        s.reg(0x50, bldcnt);
        s.reg(0x52, bldalpha);
        s.reg(0x54, bldy);
    }
};

// --- windows ---------------------------------------------------------------------------

TEST_F(EffectsTest, WindowZeroRectangleSelectsLayers)
{
    s.reg(0x40, 0x10F0);  // X1 16, X2 240
    s.reg(0x44, 0x0850);  // Y1 8, Y2 80
    s.reg(0x48, 0x0001);  // inside: BG0
    s.reg(0x4A, 0x0002);  // outside: BG1
    s.dispcnt = 0x2300;
    const struct {
        uint32_t line, x;
        uint16_t expected;
    } cases[] = {
        {8, 16, kRed}, {8, 15, kGreen}, {79, 239, kRed}, {80, 239, kGreen}, {7, 16, kGreen}, {40, 100, kRed},
    };
    for (const auto& c : cases) EXPECT_EQ(s.line_px(c.line, c.x), rgb(c.expected)) << c.x << "," << c.line;
}

struct WindowEdgeCase {
    const char* name;
    uint16_t winh, winv;
    uint32_t line, x;
    bool inside;
};

TEST_F(EffectsTest, WindowEdgesThatCrossReachTheScreenEdge)
{
    s.reg(0x48, 0x0001);
    s.reg(0x4A, 0x0002);
    s.dispcnt = 0x2300;
    const WindowEdgeCase cases[] = {
        {"X1 200 > X2 40: only 200-239", 0xC828, 0x00A0, 10, 200, true},
        {"X1 200 > X2 40: 239 inside", 0xC828, 0x00A0, 10, 239, true},
        {"X1 200 > X2 40: 199 outside", 0xC828, 0x00A0, 10, 199, false},
        {"X1 200 > X2 40: no wrap to 0-39", 0xC828, 0x00A0, 10, 0, false},
        {"X1 200 > X2 40: no wrap to 39", 0xC828, 0x00A0, 10, 39, false},
        {"Y2 200 reaches line 159", 0x00F0, 0x00C8, 159, 5, true},
        {"Y1 80 > Y2 16: lines 80-159", 0x00F0, 0x5010, 159, 5, true},
        {"Y1 80 > Y2 16: line 10 outside", 0x00F0, 0x5010, 10, 5, false},
        {"X1 = X2 is empty", 0x4040, 0x00A0, 10, 64, false},
        {"X2 past 240 acts as 240", 0x00FF, 0x00A0, 10, 239, true},
    };
    for (const WindowEdgeCase& c : cases) {
        s.reg(0x40, c.winh);
        s.reg(0x44, c.winv);
        EXPECT_EQ(s.line_px(c.line, c.x), rgb(c.inside ? kRed : kGreen)) << c.name;
    }
}

TEST_F(EffectsTest, WindowZeroTakesPrecedenceOverWindowOne)
{
    s.reg(0x40, 0x0065);  // WIN0: 0-100
    s.reg(0x42, 0x3297);  // WIN1: 50-150
    s.reg(0x44, 0x00A0);
    s.reg(0x46, 0x00A0);
    s.reg(0x48, 0x0201);  // WIN0: BG0, WIN1: BG1
    s.reg(0x4A, 0x0000);  // outside: nothing but the backdrop
    s.dispcnt = 0x6300;
    EXPECT_EQ(s.line_px(20, 75), rgb(kRed)) << "overlap takes WININ's low byte";
    EXPECT_EQ(s.line_px(20, 120), rgb(kGreen));
    EXPECT_EQ(s.line_px(20, 200), rgb(kBackdrop));
    s.dispcnt = 0x4300;  // WIN1 alone
    EXPECT_EQ(s.line_px(20, 75), rgb(kGreen));
    EXPECT_EQ(s.line_px(20, 20), rgb(kBackdrop));
}

// --- alpha blending --------------------------------------------------------------------

struct BlendCase {
    const char* name;
    uint16_t bg0, bg2;
    uint16_t bldcnt, bldalpha, bldy;
    uint16_t expected;
};

TEST_F(EffectsTest, ColourEffectArithmetic)
{
    s.dispcnt = 0x0500;  // BG0 over BG2
    const BlendCase cases[] = {
        // (20*8 + 4*8 + 8) >> 4 = 12; G6 (20*8 + 60*8 + 8) >> 4 = 40 -> 20; (6*8 + 17*8 + 8) >> 4 = 12.
        {"alpha 8/8", bgr(20, 10, 6), bgr(4, 30, 17), 0x0441, 0x0808, 0, bgr(12, 20, 12)},
        // Saturation at 31: (31*12 + 31*12 + 8) >> 4 = 47 -> 31.
        {"alpha saturates", bgr(31, 31, 31), bgr(31, 31, 31), 0x0441, 0x0C0C, 0, bgr(31, 31, 31)},
        // EVA/EVB of 31 act as 16: (10*16 + 10*16 + 8) >> 4 = 20; green G6 10 -> 20 -> 10.
        {"EVA/EVB above 16", bgr(10, 5, 10), bgr(10, 5, 10), 0x0441, 0x1F1F, 0, bgr(20, 10, 20)},
        // Colour bit 15 is green's lowest bit: G6 3 -> (3*8 + 8) >> 4 = 2 -> 1.
        {"green bit 15 counts", static_cast<uint16_t>(bgr(0, 1, 0) | 0x8000), 0, 0x0441, 0x0008, 0, bgr(0, 1, 0)},
        {"without bit 15", bgr(0, 1, 0), 0, 0x0441, 0x0008, 0, bgr(0, 0, 0)},
        {"second layer not a second target", bgr(20, 10, 6), bgr(4, 30, 17), 0x0241, 0x0808, 0, bgr(20, 10, 6)},
        {"front layer not a first target", bgr(20, 10, 6), bgr(4, 30, 17), 0x0444, 0x0808, 0, bgr(20, 10, 6)},
        // Brightness increase, EVY 8: 10 + ((21*8 + 8) >> 4) = 21; G6 40 + ((23*8 + 8) >> 4) = 52 -> 26;
        // 0 + ((31*8 + 8) >> 4) = 16.
        {"increase EVY 8", bgr(10, 20, 0), 0, 0x0081, 0, 8, bgr(21, 26, 16)},
        // Brightness decrease, EVY 8: 10 - ((80 + 7) >> 4) = 5; G6 40 - ((320 + 7) >> 4) = 20 -> 10.
        {"decrease EVY 8", bgr(10, 20, 0), 0, 0x00C1, 0, 8, bgr(5, 10, 0)},
        // Rounding: decrease adds 7: 1 - ((8 + 7) >> 4) = 1; G6 2 - ((16 + 7) >> 4) = 1 -> 0; 3 - 1 = 2.
        {"decrease rounds with +7", bgr(1, 1, 3), 0, 0x00C1, 0, 8, bgr(1, 0, 2)},
        // Increase adds 8: 30 + ((1*8 + 8) >> 4) = 31; G6 62 + 1 = 63 -> 31; 29 + ((2*8 + 8) >> 4) = 30.
        {"increase rounds with +8", bgr(30, 31, 29), 0, 0x0081, 0, 8, bgr(31, 31, 30)},
        {"increase EVY 1 on black", 0, 0, 0x0081, 0, 1, bgr(2, 2, 2)},
        {"decrease EVY 16 on white", bgr(31, 31, 31), 0, 0x00C1, 0, 16, 0},
        {"BLDY 20 acts as 16: white", bgr(7, 9, 11), 0, 0x0081, 0, 20, bgr(31, 31, 31)},
        {"BLDY 20 acts as 16: black", bgr(7, 9, 11), 0, 0x00C1, 0, 20, 0},
        {"BLDY 0 changes nothing", bgr(7, 9, 11), 0, 0x0081, 0, 0, bgr(7, 9, 11)},
        {"BLDY bit 5 and up ignored", bgr(7, 9, 11), 0, 0x0081, 0, 0x20, bgr(7, 9, 11)},
        {"brightness only for first targets", bgr(7, 9, 11), 0, 0x0082, 0, 16, bgr(7, 9, 11)},
        {"mode 0 does nothing", bgr(20, 10, 6), bgr(4, 30, 17), 0x0401, 0x0808, 16, bgr(20, 10, 6)},
    };
    for (const BlendCase& c : cases) {
        colours(c.bg0, kGreen, c.bg2);
        blend(c.bldcnt, c.bldalpha, c.bldy);
        EXPECT_EQ(s.line_px(30, 100), rgb(c.expected)) << c.name;
    }
}

TEST_F(EffectsTest, BackdropTakesPartInEffects)
{
    s.backdrop(bgr(8, 8, 8));
    s.dispcnt = 0x0000;
    blend(0x00A0, 0, 16);  // backdrop first target, brightness up
    EXPECT_EQ(s.line_px(0, 0), rgb(bgr(31, 31, 31)));
    // BG0 first target, backdrop second: (31*8 + 8*8 + 8) >> 4 = 20; G6 16 -> (0 + 128 + 8) >> 4 = 8 -> 4.
    colours(kRed, kGreen, 0);
    s.dispcnt = 0x0100;
    blend(0x2041, 0x0808, 0);
    EXPECT_EQ(s.line_px(0, 0), rgb(bgr(20, 4, 4)));
}

TEST_F(EffectsTest, WindowControlGatesEffects)
{
    colours(bgr(20, 10, 6), kGreen, bgr(4, 30, 17));
    blend(0x0441, 0x0808, 0);
    s.reg(0x40, 0x0064);  // WIN0: columns 0-99
    s.reg(0x44, 0x00A0);
    s.reg(0x48, 0x0005);  // inside: BG0, BG2, no effects
    s.reg(0x4A, 0x0025);  // outside: BG0, BG2, effects
    s.dispcnt = 0x2500;
    EXPECT_EQ(s.line_px(30, 50), rgb(bgr(20, 10, 6)));
    EXPECT_EQ(s.line_px(30, 150), rgb(bgr(12, 20, 12)));
}

// --- objects in colour effects ---------------------------------------------------------

class ObjectEffectsTest : public EffectsTest {
protected:
    void SetUp() override
    {
        EffectsTest::SetUp();
        s.solid_obj_tile4(10, 1);
        s.solid_obj_tile4(11, 2);
        s.obj_color(1, bgr(20, 10, 6));
        s.obj_color(2, bgr(4, 30, 17));
    }
    // 8x8 object at (100, 30), priority 0, tile 10 or 11; `semi` selects mode 1.
    void object(uint32_t i, uint32_t tile, bool semi, uint32_t x = 100)
    {
        s.object(i, static_cast<uint16_t>(30 | (semi ? 0x0400 : 0)), static_cast<uint16_t>(x),
                 static_cast<uint16_t>(tile));
    }
};

TEST_F(ObjectEffectsTest, NormalObjectsAreNeverFirstTargets)
{
    // Brightness up with BG0 and objects as first targets: BG0 brightens, the object does not.
    colours(bgr(10, 10, 10), kGreen, 0);
    object(0, 10, false);
    s.dispcnt = 0x1100;
    blend(0x0091, 0, 16);
    EXPECT_EQ(s.line_px(30, 100), rgb(bgr(20, 10, 6)));
    EXPECT_EQ(s.line_px(30, 50), rgb(bgr(31, 31, 31)));
}

TEST_F(ObjectEffectsTest, SemiTransparentObjectsBlendInEveryMode)
{
    // Object (20,10,6) over BG2 (4,30,17) as second target: 8/8 gives (12,20,12) whatever the mode.
    colours(kRed, kGreen, bgr(4, 30, 17));
    object(0, 10, true);
    s.dispcnt = 0x1400;
    for (uint16_t mode : {uint16_t{0x00}, uint16_t{0x40}, uint16_t{0x80}, uint16_t{0xC0}}) {
        blend(static_cast<uint16_t>(0x0400 | mode), 0x0808, 16);
        EXPECT_EQ(s.line_px(30, 100), rgb(bgr(12, 20, 12))) << "mode bits " << mode;
    }
    // Over the backdrop with BLDCNT bit 13 in mode 0: (20*8 + 8*8 + 8) >> 4 = 14; G6 20/16 -> 18 -> 9; 7.
    s.backdrop(bgr(8, 8, 8));
    s.dispcnt = 0x1000;
    blend(0x2000, 0x0808, 0);
    EXPECT_EQ(s.line_px(30, 100), rgb(bgr(14, 9, 7)));
    // Without a second target below, brightness applies in modes 2 and 3; mode 1 shows the object.
    blend(0x0080, 0x0808, 16);
    EXPECT_EQ(s.line_px(30, 100), rgb(bgr(31, 31, 31)));
    blend(0x0040, 0x0808, 16);
    EXPECT_EQ(s.line_px(30, 100), rgb(bgr(20, 10, 6)));
}

TEST_F(ObjectEffectsTest, NoBlendBetweenTwoObjects)
{
    // Semi-transparent object 0 in front of normal object 1; object second-target bit set.
    object(0, 10, true);
    object(1, 11, false);
    s.dispcnt = 0x1000;
    blend(0x1040, 0x0808, 0);
    EXPECT_EQ(s.line_px(30, 100), rgb(bgr(20, 10, 6)));
    blend(0x10C0, 0x0808, 8);  // decrease: 20 - 10 = 10; G6 20 - 10 = 10 -> 5; 6 - 3 = 3
    EXPECT_EQ(s.line_px(30, 100), rgb(bgr(10, 5, 3)));
}

TEST_F(ObjectEffectsTest, WindowWithoutEffectsStopsSemiTransparency)
{
    colours(kRed, kGreen, bgr(4, 30, 17));
    object(0, 10, true);
    s.reg(0x40, 0x00F0);
    s.reg(0x44, 0x00A0);
    s.reg(0x48, 0x0014);  // WIN0 everywhere: BG2 and objects, no effects
    s.dispcnt = 0x3400;
    blend(0x0400, 0x0808, 0);
    EXPECT_EQ(s.line_px(30, 100), rgb(bgr(20, 10, 6)));
    s.reg(0x48, 0x0004);  // objects hidden
    EXPECT_EQ(s.line_px(30, 100), rgb(bgr(4, 30, 17)));
}

}  // namespace
