// The widescreen rules on synthetic guest memory: the per-frame view decision
// from the mode word and the registers, the screen's place inside the
// extended frame, and the margin tiles the provider supplies from tile maps
// and metatile maps built here.
#include "shell/widescreen.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "hardware/ppu/ppu.h"
#include "session/loop/frame_hooks.h"
#include "session/record/run_options.h"
#include "shell/menu_patches.h"
#include "shell/settings.h"
#include "shell_bus.h"

namespace {

constexpr uint32_t kIoDispcnt = 0x00;
constexpr uint32_t kIoBldcnt = 0x50;
constexpr uint32_t kIoBldy = 0x54;
uint32_t io_bgcnt(int n)
{
    return 0x08 + 2 * n;
}
uint32_t io_hofs(int n)
{
    return 0x10 + 4 * n;
}
uint32_t io_vofs(int n)
{
    return 0x12 + 4 * n;
}
uint32_t camera_x(int n)
{
    return korvs::kCameraWords + 8 * n;
}
uint32_t camera_y(int n)
{
    return korvs::kCameraWords + 8 * n + 4;
}

class Frame : public shell_test::ShellBus {
public:
    Frame() : ShellBus(0x400)
    {
        std::remove(korvs::settings_path().c_str());
        io.fill(0);
    }

    void reg(uint32_t offset, uint16_t value)
    {
        io[offset] = static_cast<uint8_t>(value);
        io[offset + 1] = static_cast<uint8_t>(value >> 8);
    }
    void camera(int n, int32_t x_px, int32_t y_px)
    {
        put32(camera_x(n), static_cast<uint32_t>(x_px * 256));
        put32(camera_y(n), static_cast<uint32_t>(y_px * 256));
    }
    // Text map entry at (column, row) of a 32x32 map in screen block `block`.
    void map(uint32_t block, uint32_t column, uint32_t row, uint16_t entry)
    {
        put16(0x06000000 + block * 2048 + (row * 32 + column) * 2, entry);
    }
    void run(uint32_t mode, uint32_t left = 93, uint32_t right = 93)
    {
        put32(korvs::kGameModeWord, mode);
        ostrel::GameFrameInfo info{};
        info.frame = ++frame;
        info.width = 240 + left + right;
        info.left = left;
        info.right = right;
        info.height = 160;
        info.io_regs = io.data();
        info.io_size = io.size();
        testing::internal::CaptureStderr();  // the menu patch finds no menus here
        korvs::shell_frame_hook(&info);
        testing::internal::GetCapturedStderr();
    }
    // The provider's answer; -1 when it supplies nothing.
    int32_t provide(int layer, int x, int y)
    {
        uint16_t entry = 0xEEEE;
        const int result = korvs::widescreen_tile_provider(layer, x, y, &entry);
        if (result == 0) {
            EXPECT_EQ(entry, 0xEEEE) << "entry written without supplying it";
            return -1;
        }
        EXPECT_EQ(result, 1);
        return entry;
    }

    std::array<uint8_t, 1024> io{};
    uint64_t frame = 0;
};

// ---- The view decision ---------------------------------------------------------

struct DecisionCase {
    const char* name;
    uint32_t mode;
    uint16_t dispcnt;
    uint16_t bldcnt;
    uint16_t bldy;
    uint8_t wipe;
    uint16_t layout;
    int32_t pillarbox;
    int32_t extent;
    int32_t clamp;
};

// Margins 93 + 93, a 100-tile map and BG0 at 400: the computed extent is 93.
const DecisionCase kDecisionCases[] = {
    {"FieldPlain", 3, 0x1F00, 0, 0, 0, 1, 0, 93, 0},
    {"FieldWindow0", 3, 0x3F00, 0, 0, 0, 1, 1, -1, 0},
    {"FieldWindow1", 3, 0x5F00, 0, 0, 0, 1, 1, -1, 0},
    {"FieldBgMode1", 3, 0x1F01, 0, 0, 0, 1, 1, -1, 0},
    {"FieldWipeBit1", 3, 0x1F00, 0, 0, 2, 1, 1, -1, 0},
    {"FieldWipeBit2", 3, 0x1F00, 0, 0, 4, 1, 1, -1, 0},
    {"FieldWipeOtherBits", 3, 0x1F00, 0, 0, 9, 1, 0, 93, 0},
    {"FieldDarkenAtBldy0", 3, 0x1F00, 0xC0, 0, 0, 1, 0, 93, 0},
    {"FieldDarkenAtBldy8", 3, 0x1F00, 0xC0, 8, 0, 1, 1, -1, 0},
    {"FieldDarkenBldyHighBitsOnly", 3, 0x1F00, 0xC0, 0x20, 0, 1, 0, 93, 0},
    {"FieldBrightenAtBldy8", 3, 0x1F00, 0x40, 8, 0, 1, 0, 93, 0},
    {"FieldUnboundedMap", 3, 0x1F00, 0, 0, 0, 0, 0, -1, 0},
    {"BattleIgnoresThePicture", 9, 0x7F01, 0xC0, 16, 6, 0, 0, -1, 1},
    {"BattleWithBoundedMap", 10, 0x1F00, 0, 0, 0, 1, 0, 93, 1},
    {"Mode4", 4, 0x1F00, 0, 0, 0, 1, 1, -1, 0},
    {"Mode0", 0, 0x1F00, 0, 0, 0, 1, 1, -1, 0},
    {"Mode11", 11, 0x1F00, 0, 0, 0, 1, 1, -1, 0},
};

void PrintTo(const DecisionCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(FrameDecisionTest, SetsTheViewGlobals)
{
    const DecisionCase& c = GetParam();
    Frame f;
    f.reg(kIoDispcnt, c.dispcnt);
    f.reg(kIoBldcnt, c.bldcnt);
    f.reg(kIoBldy, c.bldy);
    f.put8(korvs::kWipeStateByte, c.wipe);
    f.put16(korvs::kMapLayoutWord, c.layout);
    f.put16(korvs::kFieldMapWidth, 100);
    f.camera(0, 400, 0);
    f.reg(io_hofs(0), 400);
    g_ppu_pillarbox = 7;
    g_ppu_wide_extent = 7;
    g_ppu_margin_window_clamp = 7;
    f.run(c.mode);
    EXPECT_EQ(g_ppu_pillarbox, c.pillarbox);
    EXPECT_EQ(g_ppu_wide_extent, c.extent);
    EXPECT_EQ(g_ppu_margin_window_clamp, c.clamp);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameDecisionTest, ::testing::ValuesIn(kDecisionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WidescreenExtent, CentresSlidesAndStopsAtTheMapEdges)
{
    const struct {
        int32_t margins, scroll, map_pixels, extent;
    } cases[] = {
        {186, 0, 800, 0},                           // the screen at the frame's left edge
        {186, 400, 800, 93},                        // centred
        {186, 540, 800, 166},                       // 20 map pixels right of the screen
        {186, 560, 800, 186},                       // at the right edge
        {186, 700, 800, 186},                       // beyond it
        {186, 50, 800, 50},                         // only 50 map pixels on the left
        {186, -20, 800, 0},   {185, 400, 800, 92},  // odd margins: the smaller half
        {0, 400, 800, 0},     {186, 0, 200, 0},     // a map narrower than the screen
    };
    for (const auto& c : cases)
        EXPECT_EQ(korvs::widescreen_extent(c.margins, c.scroll, c.map_pixels), c.extent)
            << c.margins << " " << c.scroll << " " << c.map_pixels;
}

TEST(FrameHook, ExtentFollowsTheCorrectedScroll)
{
    Frame f;
    f.put16(korvs::kMapLayoutWord, 1);
    f.put16(korvs::kFieldMapWidth, 100);
    f.camera(0, 540, 0);
    f.reg(io_hofs(0), 540 & 511);
    f.run(3);
    EXPECT_EQ(g_ppu_wide_extent, 166);
    // Uneven margins: M = 120.
    f.camera(0, 400, 0);
    f.reg(io_hofs(0), 400);
    f.run(3, 100, 20);
    EXPECT_EQ(g_ppu_wide_extent, 60);
}

TEST(WidescreenScroll, CameraCorrectedToTheNineBitRegister)
{
    const struct {
        int32_t camera;
        uint16_t reg;
        int32_t scroll;
    } cases[] = {
        {400, 400, 400}, {600, 600 & 511, 600}, {600, 90, 602}, {600, 86, 598},
        {-8, 504, -8},   {0, 255, 255},         {0, 256, -256}, {1000, 0xFE00 | (1003 & 511), 1003},
    };
    for (const auto& c : cases) {
        Frame f;
        f.camera(1, c.camera, c.camera + 5);
        f.reg(io_hofs(1), c.reg);
        f.reg(io_vofs(1), static_cast<uint16_t>((c.reg & 511) + 5));
        f.run(4);
        EXPECT_EQ(korvs::ws_bg_hofs(1), c.scroll) << c.camera << " " << c.reg;
        EXPECT_EQ(korvs::ws_bg_vofs(1), c.scroll + 5) << c.camera << " " << c.reg;
    }
}

TEST(Widescreen, InstallsItsHooks)
{
    ostrel::RunOptions options{};
    korvs::widescreen_install_hooks(options);
    EXPECT_EQ(options.frame_hook, &korvs::shell_frame_hook);
    EXPECT_EQ(options.extended_view_installer, &korvs::widescreen_enable_tile_provider);
    g_ppu_obj_screen_clip = 1;
    korvs::widescreen_enable_tile_provider(93, 93);
    EXPECT_EQ(g_ppu_margin_tile_hook, &korvs::widescreen_tile_provider);
    EXPECT_EQ(g_ppu_margin_tiles_enabled, 1);
    EXPECT_EQ(g_ppu_obj_screen_clip, 0);
    g_ppu_margin_tile_hook = nullptr;
    g_ppu_margin_tiles_enabled = 0;
}

TEST(FrameHook, WidescreenSettingOffPillarboxes)
{
    REQUIRE_OWN_PROCESS();
    Frame f;
    f.put16(korvs::kMapLayoutWord, 1);
    f.put16(korvs::kFieldMapWidth, 100);
    korvs::settings_set_widescreen(false);
    for (const uint32_t mode : {3u, 9u, 10u}) {
        f.run(mode);
        EXPECT_EQ(g_ppu_pillarbox, 1) << mode;
        EXPECT_EQ(g_ppu_wide_extent, -1) << mode;
    }
    korvs::settings_set_widescreen(true);
    f.run(3);
    EXPECT_EQ(g_ppu_pillarbox, 0);
    std::remove(korvs::settings_path().c_str());
}

// KORVS_WS_LOG is latched when the hooks are installed, KORVS_WS_TRANS on
// the first logged frame.
TEST(WidescreenLog, ModeAndTransitionLines)
{
    REQUIRE_OWN_PROCESS();
    setenv("KORVS_WS_LOG", "", 1);
    setenv("KORVS_WS_TRANS", "0", 1);
    ostrel::RunOptions options{};
    korvs::widescreen_install_hooks(options);
    Frame f;
    f.reg(kIoDispcnt, 0x1F00);
    f.reg(io_bgcnt(0), 0x0800);
    f.reg(io_hofs(0), 400);
    f.reg(0x20, 0x0100);
    f.put16(korvs::kMapLayoutWord, 1);
    f.put16(korvs::kFieldMapWidth, 100);
    f.camera(0, 400, -16);
    f.camera(2, 0, 7);
    f.put32(camera_x(2), static_cast<uint32_t>(-0x2C0));  // -2.75 px: floors to -3
    f.put16(korvs::kTileOrigins, 12);
    f.put16(korvs::kTileOrigins + 6, 34);
    f.put8(korvs::kWipeStateByte, 0x09);

    testing::internal::CaptureStdout();
    f.run(3);
    f.run(3);  // nothing changed
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[korvs-trans] frame 1 mode 3 mapstate 1 DISPCNT 1F00 (bgmode 0) BLDCNT 0000 BLDY 0 BG2PA 0100 pillar 0 "
              "left 93 wipe 1\n"
              "[korvs-ws] frame 1 mode 3 DISPCNT 1F00 BGCNT 0800 0000 0000 0000 HOFS 0190 0000 0000 0000 VOFS 0000 "
              "0000 0000 0000\n"
              "[korvs-ws]   camera px x/y: L0 400/-16 L1 0/0 L2 -3/7  tile origins L0 12,0 L1 0,34\n");

    // In the field the mode line repeats every 120 frames.
    testing::internal::CaptureStdout();
    while (f.frame < 120) f.run(3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    f.run(3);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("[korvs-ws] frame 121 mode 3 ", 0), 0u);

    // A battle with a fade: both lines, and no camera line.
    f.reg(kIoBldcnt, 0x00C0);
    f.reg(kIoBldy, 0x0010);
    testing::internal::CaptureStdout();
    f.run(9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[korvs-trans] frame 122 mode 9 mapstate 1 DISPCNT 1F00 (bgmode 0) BLDCNT 00C0 BLDY 16 BG2PA 0100 "
              "pillar 0 left 93 wipe 1\n"
              "[korvs-ws] frame 122 mode 9 DISPCNT 1F00 BGCNT 0800 0000 0000 0000 HOFS 0190 0000 0000 0000 VOFS 0000 "
              "0000 0000 0000\n");
}

// The tile report of frame 1700: per background its scroll, then for three
// lines the wrapped ring entry and the provider's answer left and right of
// the screen's left edge.
TEST(WidescreenLog, TileReportAtFrame1700)
{
    REQUIRE_OWN_PROCESS();
    setenv("KORVS_WS_LOG", "", 1);
    setenv("KORVS_WS_TILES", "", 1);
    ostrel::RunOptions options{};
    korvs::widescreen_install_hooks(options);
    Frame f;
    // BG0: block 8, scroll 8; BG1: block 9, its entries marked 0x7000. The
    // entries name their own tile position.
    f.reg(io_bgcnt(0), 8 << 8);
    f.reg(io_hofs(0), 8);
    f.camera(0, 8, 0);
    f.reg(io_bgcnt(1), 9 << 8);
    for (uint32_t row = 0; row < 32; ++row)
        for (uint32_t column = 0; column < 32; ++column) {
            f.map(8, column, row, static_cast<uint16_t>(row << 5 | column));
            f.map(9, column, row, static_cast<uint16_t>(0x7000 | row << 5 | column));
        }
    f.frame = 1698;
    testing::internal::CaptureStdout();
    f.run(4);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("[korvs-ws-tiles]"), std::string::npos);
    testing::internal::CaptureStdout();
    f.run(9);
    const std::string out = testing::internal::GetCapturedStdout();
    std::string bg23;
    for (int n = 2; n < 4; ++n) {
        bg23 += "[korvs-ws-tiles] bg" + std::to_string(n) + " cnt 0000 scroll 0,0 mapstate 0\n";
        for (const char* y : {"y100", "y140", "y152"})
            bg23 += std::string("  ") + y +
                    ": [hx-24 ring 0000 prov FFFF] [hx-16 ring 0000 prov FFFF] [hx-8 ring 0000 prov FFFF] [hx+0 ring "
                    "0000 prov FFFF] [hx+8 ring 0000 prov FFFF] [hx+16 ring 0000 prov FFFF]\n";
    }
    const std::string expected =
        "[korvs-ws-tiles] bg0 cnt 0800 scroll 8,0 mapstate 0\n"
        "  y100: [hx-24 ring 019E prov 019E] [hx-16 ring 019F prov 019F] [hx-8 ring 0180 prov 0180] [hx+0 ring 0181 "
        "prov 0181] [hx+8 ring 0182 prov 0182] [hx+16 ring 0183 prov 0183]\n"
        "  y140: [hx-24 ring 023E prov 023E] [hx-16 ring 023F prov 023F] [hx-8 ring 0220 prov 0220] [hx+0 ring 0221 "
        "prov 0221] [hx+8 ring 0222 prov 0222] [hx+16 ring 0223 prov 0223]\n"
        "  y152: [hx-24 ring 027E prov 027E] [hx-16 ring 027F prov 027F] [hx-8 ring 0260 prov 0260] [hx+0 ring 0261 "
        "prov 0261] [hx+8 ring 0262 prov 0262] [hx+16 ring 0263 prov 0263]\n"
        "[korvs-ws-tiles] bg1 cnt 0900 scroll 0,0 mapstate 0\n"
        "  y100: [hx-24 ring 719D prov FFFF] [hx-16 ring 719E prov FFFF] [hx-8 ring 719F prov FFFF] [hx+0 ring 7180 "
        "prov FFFF] [hx+8 ring 7181 prov FFFF] [hx+16 ring 7182 prov FFFF]\n"
        "  y140: [hx-24 ring 723D prov FFFF] [hx-16 ring 723E prov FFFF] [hx-8 ring 723F prov FFFF] [hx+0 ring 7220 "
        "prov FFFF] [hx+8 ring 7221 prov FFFF] [hx+16 ring 7222 prov FFFF]\n"
        "  y152: [hx-24 ring 727D prov FFFF] [hx-16 ring 727E prov FFFF] [hx-8 ring 727F prov FFFF] [hx+0 ring 7260 "
        "prov FFFF] [hx+8 ring 7261 prov FFFF] [hx+16 ring 7262 prov FFFF]\n" +
        bg23;
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    // The frame's other lines follow; the report is of that one frame only.
    EXPECT_EQ(out.find("[korvs-ws] frame 1700 mode 9 ", expected.size()), expected.size());
    testing::internal::CaptureStdout();
    f.run(9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Without KORVS_WS_LOG the other log switches print nothing.
TEST(WidescreenLog, SilentWithoutTheLogSwitch)
{
    REQUIRE_OWN_PROCESS();
    unsetenv("KORVS_WS_LOG");
    setenv("KORVS_WS_TILES", "", 1);
    setenv("KORVS_WS_TRANS", "", 1);
    ostrel::RunOptions options{};
    korvs::widescreen_install_hooks(options);
    Frame f;
    f.frame = 1698;
    testing::internal::CaptureStdout();
    for (const uint32_t mode : {3u, 9u, 3u}) f.run(mode);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- Margin tiles in battle ---------------------------------------------------------

// BG0: screen block 8, characters at 0, 4 bits per pixel, 32x32.
void battle_bg0(Frame& f)
{
    f.reg(kIoDispcnt, 0x0100);
    f.reg(io_bgcnt(0), 8 << 8);
    for (uint32_t row = 0; row < 32; ++row)
        for (uint32_t column = 0; column < 32; ++column) f.map(8, column, row, 0x4000);
    // Row 0: edge tiles 5 and 6; the wrapped neighbours carry their position.
    f.map(8, 0, 0, 5);
    f.map(8, 29, 0, 6);
    f.map(8, 31, 0, 0x2031);
    f.map(8, 30, 0, 0x3030);
    f.map(8, 31, 1, 0x2131);
    f.map(8, 30, 1, 0x3130);
}

TEST(MarginTiles, BattleContinuesBg0WhereItsEdgeHasContent)
{
    Frame f;
    battle_bg0(f);
    f.run(9);
    // Row 0: the edge tiles are not blank, so BG0's own wrap-around is supplied.
    EXPECT_EQ(f.provide(0, -8, 3), 0x2031);
    EXPECT_EQ(f.provide(0, 240, 7), 0x3030);
    // Row 1: the edge entries name tile 0, which has no pixels: nothing.
    EXPECT_EQ(f.provide(0, -8, 8), -1);
    EXPECT_EQ(f.provide(0, 247, 15), -1);
    // Only BG0 in battles.
    for (int layer = 1; layer < 4; ++layer) EXPECT_EQ(f.provide(layer, -8, 3), -1) << layer;

    // Next frame tile 0 has a pixel: row 1's edges now count as content.
    f.put32(0x06000000 + 28, 0x00000100);
    f.run(9);
    EXPECT_EQ(f.provide(0, -8, 8), 0x2131);
    EXPECT_EQ(f.provide(0, 240, 8), 0x3130);

    // Lines whose BG0 position leaves 0..255 get nothing.
    f.reg(io_vofs(0), 100);
    f.run(10);
    EXPECT_NE(f.provide(0, -8, 155), -1);  // line 255
    EXPECT_EQ(f.provide(0, -8, 156), -1);
    EXPECT_EQ(f.provide(0, -8, -101), -1);
    EXPECT_NE(f.provide(0, -8, -100), -1);
}

TEST(MarginTiles, BattleBg2ReachesUpForAPicture)
{
    Frame f;
    f.reg(io_bgcnt(2), 16 << 8);
    // Column 31 (left of the screen): tile rows 2-10 blank (their palette
    // bits tell them apart), row 1 shows tile 9.
    f.map(16, 31, 1, 0x0009);
    for (uint16_t row = 2; row <= 10; ++row) f.map(16, 31, row, static_cast<uint16_t>(row << 12));
    f.map(16, 31, 12, 0x0007);
    f.map(16, 31, 13, 0xA000);
    f.run(10);
    EXPECT_EQ(f.provide(2, -8, 80), 0x2000);   // 8 rows up at most: row 2, still blank
    EXPECT_EQ(f.provide(2, -8, 72), 0x0009);   // row 9 up to row 1
    EXPECT_EQ(f.provide(2, -8, 104), 0x0007);  // row 13 up to row 12
    EXPECT_EQ(f.provide(2, -8, 96), 0x0007);
    EXPECT_EQ(f.provide(2, -8, 7), 0x0000);   // row 0 blank: nothing above line 0
    EXPECT_EQ(f.provide(2, -8, 23), 0x0009);  // row 2 to row 1, not beyond line 0
    // Mode 9 does not do this for BG2.
    f.run(9);
    EXPECT_EQ(f.provide(2, -8, 80), -1);
}

// ---- Margin tiles in the field ------------------------------------------------------

constexpr uint32_t kLayer0Map = 0x02010000;
constexpr uint32_t kLayer1Map = 0x02012000;
constexpr uint32_t kMetatiles = 0x02014000;
constexpr uint32_t kMapWidth = 100;  // tiles, 50 metatiles per row
constexpr uint32_t kMapHeight = 60;

uint16_t metatile_number(int layer, uint32_t column, uint32_t row)
{
    return static_cast<uint16_t>(layer == 0 ? (column + row * 3) & 0xFF : 0x100 + ((column * 5 + row) & 0xFF));
}
uint16_t metatile_entry(uint32_t number, uint32_t quadrant)
{
    return static_cast<uint16_t>(0x8000 | number << 2 | quadrant);
}

void field_maps(Frame& f, uint16_t layout)
{
    f.put16(korvs::kMapLayoutWord, layout);
    f.put16(korvs::kFieldMapWidth, kMapWidth);
    f.put16(korvs::kFieldMapHeight, kMapHeight);
    f.put32(korvs::kLayerMapPointers, kLayer0Map);
    f.put32(korvs::kLayer1MapPointer, kLayer1Map);
    f.put32(korvs::kMetatileTablePointer, kMetatiles);
    for (int layer = 0; layer < 2; ++layer)
        for (uint32_t row = 0; row < kMapHeight / 2; ++row)
            for (uint32_t column = 0; column < kMapWidth / 2; ++column)
                f.put16((layer == 0 ? kLayer0Map : kLayer1Map) + (row * (kMapWidth / 2) + column) * 2,
                        metatile_number(layer, column, row));
    for (uint32_t number = 0; number < 0x200; ++number)
        for (uint32_t q = 0; q < 4; ++q) f.put16(kMetatiles + number * 8 + q * 2, metatile_entry(number, q));
    f.camera(0, 64, 32);
    f.reg(io_hofs(0), 64);
    f.reg(io_vofs(0), 32);
    f.camera(1, 8, 0);
    f.reg(io_hofs(1), 8);
}

TEST(MarginTiles, BoundedFieldMapFromMetatiles)
{
    Frame f;
    field_maps(f, 1);
    f.run(3);
    // Layer 0 at (-8, 0): tile (7, 4), metatile (3, 2), top-right quarter.
    EXPECT_EQ(f.provide(0, -8, 0), metatile_entry(metatile_number(0, 3, 2), 1));
    // (-16, 9): tile (6, 5), bottom-left.
    EXPECT_EQ(f.provide(0, -16, 9), metatile_entry(metatile_number(0, 3, 2), 2));
    // Right margin (247, 15): tile (38, 5), metatile (19, 2), bottom-left.
    EXPECT_EQ(f.provide(0, 247, 15), metatile_entry(metatile_number(0, 19, 2), 2));
    // Layer 1 at (-8, 100): tile (0, 12), metatile (0, 6), top-left.
    EXPECT_EQ(f.provide(1, -8, 100), metatile_entry(metatile_number(1, 0, 6), 0));
    // Left of the map (tile -1 is 511) and below it: the blank entry 0.
    EXPECT_EQ(f.provide(0, -72, 0), 0);
    EXPECT_EQ(f.provide(0, -8, (int)kMapHeight * 8), 0);
    EXPECT_EQ(f.provide(1, -24, 0), 0);
    // Higher layers of a bounded map are not supplied.
    EXPECT_EQ(f.provide(2, -8, 0), -1);
    EXPECT_EQ(f.provide(3, -8, 0), -1);
}

TEST(MarginTiles, UnboundedFieldUsesTheWindowAndTextMaps)
{
    Frame f;
    field_maps(f, 0);
    // Layer 1's special window: tiles 364..443 x 260..339, its own metatile table.
    constexpr uint32_t kWindowTable = korvs::kWindowMetatileTable;
    for (uint32_t row = 0; row < 40; ++row)
        for (uint32_t column = 0; column < 40; ++column)
            f.put16(kLayer1Map + row * 80 + column * 2, static_cast<uint16_t>(row * 40 + column));
    for (uint32_t number = 0; number < 1600; number += 1)
        for (uint32_t q = 0; q < 4; ++q)
            f.put16(kWindowTable + number * 8 + q * 2, static_cast<uint16_t>(0x4000 | (number * 4 + q)));
    f.camera(1, 364 * 8, 260 * 8);
    f.reg(io_hofs(1), (364 * 8) & 511);
    f.reg(io_vofs(1), (260 * 8) & 511);
    // BG2: a text map in screen block 20.
    f.reg(io_bgcnt(2), 20 << 8);
    f.camera(2, 16, 0);
    f.reg(io_hofs(2), 16);
    f.map(20, 31, 0, 0x1234);
    f.map(20, 1, 2, 0x0567);
    f.run(3);

    // Layer 0 is the metatile map as before.
    EXPECT_EQ(f.provide(0, -8, 0), metatile_entry(metatile_number(0, 3, 2), 1));
    // Layer 1 of an unbounded map is its text map: (240, 9) is tile (394, 261).
    f.reg(io_bgcnt(1), 24 << 8);
    f.map(24, 394 & 31, 261 & 31, 0x0ABC);
    EXPECT_EQ(f.provide(1, 240, 9), 0x0ABC);
    // Its special window, read at tile coordinates: (394, 261) is window
    // metatile (15, 0), bottom-left; (395, 262) is (15, 1), top-right.
    EXPECT_EQ(korvs::ws_field_map_entry(1, 394, 261), 0x4000 | (15 * 4 + 2));
    EXPECT_EQ(korvs::ws_field_map_entry(1, 395, 262), 0x4000 | ((40 + 15) * 4 + 1));
    EXPECT_EQ(korvs::ws_field_map_entry(1, 364 + 512, 260 - 512), 0x4000 | 0);  // taken mod 512
    EXPECT_EQ(korvs::ws_field_map_entry(1, 443, 339), 0x4000 | ((39 * 40 + 39) * 4 + 3));
    const struct {
        int32_t tx, ty;
    } outside[] = {{363, 300}, {444, 300}, {400, 259}, {400, 340}};
    for (const auto& o : outside) EXPECT_EQ(korvs::ws_field_map_entry(1, o.tx, o.ty), 0) << o.tx << "," << o.ty;
    // Layer 2 at (-24, 0): tile (-1, 0) wraps to column 31; (-8, 16): tile (1, 2).
    EXPECT_EQ(f.provide(2, -24, 0), 0x1234);
    EXPECT_EQ(f.provide(2, -8, 16), 0x0567);
    EXPECT_EQ(f.provide(3, -8, 0), -1);
}

TEST(MarginTiles, OtherModesSupplyNothing)
{
    Frame f;
    field_maps(f, 1);
    battle_bg0(f);
    for (const uint32_t mode : {0u, 1u, 2u, 4u, 8u, 11u, 0x103u}) {
        f.run(mode);
        for (int layer = 0; layer < 4; ++layer) EXPECT_EQ(f.provide(layer, -8, 0), -1) << mode << " " << layer;
    }
}

}  // namespace
