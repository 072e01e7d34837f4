// Render extension hooks: object transform (validity, placement, drawing), sprite overlay,
// frame override with kept background pixels, margin objects, background remapping,
// affine filtering and the object X hooks of the extended frame.
#include <gtest/gtest.h>

#include <vector>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;
using gba::PpuObjectAction;
using gba::PpuObjectTransform;

// These four colours differ from one another, so an expected value of kBackdrop can only mean that
// no layer or object put a pixel there.
constexpr uint16_t kRed = bgr(31, 0, 0);
constexpr uint16_t kBlue = bgr(0, 0, 31);
constexpr uint16_t kGreen = bgr(0, 31, 0);
constexpr uint16_t kBackdrop = bgr(2, 3, 4);

// --- object transform ---------------------------------------------------------------------

PpuObjectTransform base_transform()
{
    // A source region centred on (100, 50) with half sizes of 16, carried to a destination centred
    // on (20, 10). An unscaled position therefore shifts by (-80, -40): 96, 46 becomes 16, 6. The
    // expected positions in the placement and drawing tests are derived from these numbers.
    PpuObjectTransform t;
    t.src_x = 100;
    t.src_y = 50;
    t.dst_x = 20;
    t.dst_y = 10;
    t.half_width = 16;
    t.half_height = 16;
    return t;
}

// Each row changes a fresh valid record in place and states whether the result must still be
// accepted. Rows that expect true sit on the outer limits, so a check that is one too strict fails
// here as well.
TEST(PpuObjectTransform, Validity)
{
    using Mutate = void (*)(PpuObjectTransform&);
    const struct {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, which lets the table
        // hold them directly.
        Mutate mutate;
        bool valid;
    } cases[] = {
        {"plain record", [](PpuObjectTransform&) {}, true},
        {"largest halves",
         [](PpuObjectTransform& t) {
             t.half_width = 240;
             t.half_height = 160;
         },
         true},
        {"tile lists with scale 128",
         [](PpuObjectTransform& t) {
             // Bit 2 turns the tile lists on. It is needed for a non-zero scale, and it requires a
             // non-empty list A, so these fields must change together.
             t.flags = 4;
             t.tiles_a_count = 1024;
             t.scale = 128;
         },
         true},
        {"scale 256, list B",
         [](PpuObjectTransform& t) {
             t.flags = 0x24;
             // Start 1023 plus count 1 ends exactly at 1024, the highest end that a list may have.
             t.tiles_a_start = 1023;
             t.tiles_a_count = 1;
             t.tiles_b_start = 0;
             t.tiles_b_count = 8;
             t.scale = 256;
         },
         true},
        {"kept background",
         [](PpuObjectTransform& t) {
             t.bg_mask = 15;
             t.bg_keep = 1;
             // Both rectangles are as large as they may be: 64 x 64 tiles and 240 x 160 screen
             // pixels, each starting at 0.
             t.tile_rect_w = 64;
             t.tile_rect_h = 64;
             t.screen_rect_w = 240;
             t.screen_rect_h = 160;
         },
         true},
        {"version", [](PpuObjectTransform& t) { t.version = 8; }, false},
        {"half width", [](PpuObjectTransform& t) { t.half_width = 241; }, false},
        {"half height", [](PpuObjectTransform& t) { t.half_height = 161; }, false},
        {"flags", [](PpuObjectTransform& t) { t.flags = 64; }, false},
        {"scale without bit 2", [](PpuObjectTransform& t) { t.scale = 200; }, false},
        {"scale below 128",
         [](PpuObjectTransform& t) {
             t.flags = 4;
             t.tiles_a_count = 1;
             t.scale = 127;
         },
         false},
        {"scale above 256",
         [](PpuObjectTransform& t) {
             t.flags = 4;
             t.tiles_a_count = 1;
             t.scale = 257;
         },
         false},
        {"reserved after scale", [](PpuObjectTransform& t) { t.reserved0 = 1; }, false},
        {"reserved after bg_keep", [](PpuObjectTransform& t) { t.reserved1 = 1; }, false},
        {"bg mask above 15",
         [](PpuObjectTransform& t) {
             t.bg_mask = 16;
             t.bg_keep = 1;
         },
         false},
        {"keep without mask",
         [](PpuObjectTransform& t) {
             t.bg_keep = 1;
             // The rectangles are filled in so that the missing mask is the only thing left to
             // reject; the next two records are built the same way.
             t.tile_rect_w = t.tile_rect_h = 1;
             t.screen_rect_w = t.screen_rect_h = 1;
         },
         false},
        {"mask without keep",
         [](PpuObjectTransform& t) {
             t.bg_mask = 1;
             t.tile_rect_w = t.tile_rect_h = 1;
             t.screen_rect_w = t.screen_rect_h = 1;
         },
         false},
        {"keep of 2",
         [](PpuObjectTransform& t) {
             t.bg_mask = 1;
             t.bg_keep = 2;
             t.tile_rect_w = t.tile_rect_h = 1;
             t.screen_rect_w = t.screen_rect_h = 1;
         },
         false},
        {"rectangles without keep", [](PpuObjectTransform& t) { t.screen_rect_w = 1; }, false},
        {"empty tile rect",
         [](PpuObjectTransform& t) {
             t.bg_mask = 1;
             t.bg_keep = 1;
             // A zero width is an error once a background is kept, although a record that keeps
             // nothing must leave its rectangles at zero.
             t.tile_rect_w = 0;
             t.tile_rect_h = 1;
             t.screen_rect_w = t.screen_rect_h = 1;
         },
         false},
        {"tile rect past 64",
         [](PpuObjectTransform& t) {
             t.bg_mask = 1;
             t.bg_keep = 1;
             // Origin and size are checked together: 60 + 5 = 65 passes the limit of 64, though
             // each value alone is in range.
             t.tile_rect_x = 60;
             t.tile_rect_w = 5;
             t.tile_rect_h = 1;
             t.screen_rect_w = t.screen_rect_h = 1;
         },
         false},
        {"screen rect past 160",
         [](PpuObjectTransform& t) {
             t.bg_mask = 1;
             t.bg_keep = 1;
             t.tile_rect_w = t.tile_rect_h = 1;
             // 100 + 61 = 161, one line past the bottom of the screen.
             t.screen_rect_y = 100;
             t.screen_rect_w = 1;
             t.screen_rect_h = 61;
         },
         false},
        {"screen rect x 240",
         [](PpuObjectTransform& t) {
             t.bg_mask = 1;
             t.bg_keep = 1;
             t.tile_rect_w = t.tile_rect_h = 1;
             // Even the smallest width does not fit here: 240 + 1 = 241.
             t.screen_rect_x = 240;
             t.screen_rect_w = t.screen_rect_h = 1;
         },
         false},
        {"bit 5 needs bit 2", [](PpuObjectTransform& t) { t.flags = 0x20; }, false},
        {"bit 2 needs list A", [](PpuObjectTransform& t) { t.flags = 4; }, false},
        {"list A start",
         [](PpuObjectTransform& t) {
             t.flags = 4;
             t.tiles_a_start = 1024;
             t.tiles_a_count = 1;
         },
         false},
        {"list A end",
         [](PpuObjectTransform& t) {
             t.flags = 4;
             // 1000 + 25 = 1025, one past the last permitted end.
             t.tiles_a_start = 1000;
             t.tiles_a_count = 25;
         },
         false},
        {"list B end",
         [](PpuObjectTransform& t) {
             t.flags = 4;
             // List A is made valid first, so that only list B's end, 1 + 1024 = 1025, can cause
             // the rejection.
             t.tiles_a_count = 1;
             t.tiles_b_start = 1;
             t.tiles_b_count = 1024;
         },
         false},
    };
    for (const auto& c : cases) {
        // Start again from the valid record for each case, otherwise the changes of earlier rows
        // would add up.
        PpuObjectTransform t = base_transform();
        c.mutate(t);
        EXPECT_EQ(gba::ppu_object_transform_valid(&t), c.valid) << c.name;
    }
    // A null record counts as invalid, so the validity check can be called without testing the
    // pointer first.
    EXPECT_FALSE(gba::ppu_object_transform_valid(nullptr));
}

// Runs the placement decision on its own, without drawing: each object is moved, drawn unchanged
// or hidden, depending on region, flags, tile lists and object mask.
TEST(PpuObjectTransform, Placement)
{
    struct Case {
        const char* name;
        // As the rows show, bit 1 stops a centre inside the region from being enough, and bit 2
        // enables the tile lists. For unlisted tiles, bit 3 hides big objects, bit 4 hides those
        // inside the region, and bit 5 lets the object mask decide.
        uint8_t flags;
        uint16_t scale;
        int32_t x, y;
        uint32_t w, h, tile, index;
        bool affine;
        PpuObjectAction action;
        // Position and scale are compared only when the action is kMove; the zeros in the other
        // rows are fillers.
        int32_t nx, ny;
        uint32_t nscale;
    };
    // The object's corner or its centre can place it in the region. At x 80, width 32, the corner
    // lies left of the region's edge at 84, but the centre 80 + 16 = 96 is inside, so the object
    // moves to 20 + (80 - 100) = 0.
    const Case cases[] = {
        {"corner inside: moved", 0, 0, 96, 46, 8, 8, 0, 0, false, PpuObjectAction::kMove, 16, 6, 256},
        {"region edge is inside", 0, 0, 116, 66, 8, 8, 0, 0, false, PpuObjectAction::kMove, 36, 26, 256},
        {"centre inside only: moved", 0, 0, 80, 46, 32, 8, 0, 0, false, PpuObjectAction::kMove, 0, 6, 256},
        {"centre inside, bit 1: unchanged", 2, 0, 80, 46, 32, 8, 0, 0, false, PpuObjectAction::kDraw, 0, 0, 256},
        {"outside: unchanged", 0, 0, 0, 0, 8, 8, 0, 0, false, PpuObjectAction::kDraw, 0, 0, 256},
        // Listed tile with scale 128: (96 - 100) * 128 / 256 = -2; (97 - 100) -> -1.5 -> -2; (103 - 100) -> 2.
        {"scaled", 4, 128, 96, 46, 8, 8, 5, 0, false, PpuObjectAction::kMove, 18, 8, 128},
        {"scaled, halves away from zero (neg)", 4, 128, 97, 47, 8, 8, 5, 0, false, PpuObjectAction::kMove, 18, 8, 128},
        {"scaled, halves away from zero (pos)", 4, 128, 103, 53, 8, 8, 5, 0, false, PpuObjectAction::kMove, 22, 12,
         128},
        {"affine objects keep scale 256", 4, 128, 96, 46, 8, 8, 5, 0, true, PpuObjectAction::kMove, 16, 6, 256},
        {"scale 0 counts as 256", 4, 0, 96, 46, 8, 8, 5, 0, false, PpuObjectAction::kMove, 16, 6, 256},
        {"unlisted, bit 5, masked in", 0x24, 0, 96, 46, 8, 8, 900, 70, false, PpuObjectAction::kDraw, 0, 0, 256},
        {"unlisted, bit 5, masked out", 0x24, 0, 96, 46, 8, 8, 900, 3, false, PpuObjectAction::kHide, 0, 0, 256},
        {"unlisted, bit 4, inside: hidden", 0x14, 0, 96, 46, 8, 8, 900, 0, false, PpuObjectAction::kHide, 0, 0, 256},
        {"unlisted, bit 4, outside: unchanged", 0x14, 0, 0, 0, 8, 8, 900, 0, false, PpuObjectAction::kDraw, 0, 0, 256},
        {"unlisted, bit 3, big: hidden", 0x0C, 0, 96, 46, 32, 8, 900, 0, false, PpuObjectAction::kHide, 0, 0, 256},
        {"unlisted, bit 3, small: unchanged", 0x0C, 0, 96, 46, 8, 8, 900, 0, false, PpuObjectAction::kDraw, 0, 0, 256},
        {"list B", 4, 0, 96, 46, 8, 8, 600, 0, false, PpuObjectAction::kMove, 16, 6, 256},
    };
    for (const Case& c : cases) {
        PpuObjectTransform t = base_transform();
        t.flags = c.flags;
        t.scale = c.scale;
        // The lists are filled only when bit 2 is set. Tile 5 is then in list A, tiles 600 and 601
        // are in list B, and tile 900 is in neither.
        if (c.flags & 4) {
            t.tiles_a_start = 5;
            t.tiles_a_count = 1;
            t.tiles_b_start = 600;
            t.tiles_b_count = 2;
        }
        // The mask is split into 64-bit halves, so object 70 is bit 6 of the high half. Object 3
        // is not selected, which gives the masked-out case.
        t.obj_mask_hi = uint64_t{1} << (70 - 64);
        // An invalid record makes the apply call answer kDraw, so without this check a badly built
        // row that expects kDraw would pass for the wrong reason.
        ASSERT_TRUE(gba::ppu_object_transform_valid(&t)) << c.name;
        const gba::PpuObjectPlacement p =
            gba::ppu_object_transform_apply(&t, c.x, c.y, c.w, c.h, c.tile, c.affine, c.index);
        EXPECT_EQ(p.action, c.action) << c.name;
        if (c.action == PpuObjectAction::kMove) {
            EXPECT_EQ(p.x, c.nx) << c.name;
            EXPECT_EQ(p.y, c.ny) << c.name;
            EXPECT_EQ(p.scale, c.nscale) << c.name;
        }
    }
    // The same object position was moved in the first row of the table; with a bad version it has
    // to stay where it is.
    PpuObjectTransform bad = base_transform();
    bad.version = 1;
    EXPECT_EQ(gba::ppu_object_transform_apply(&bad, 96, 46, 8, 8, 0, false, 0).action, PpuObjectAction::kDraw);
}

class HooksTest : public PpuSceneTest {
protected:
    void SetUp() override
    {
        // GoogleTest calls only the overriding SetUp, so the base fixture has to be set up
        // explicitly, before the scene is changed.
        PpuSceneTest::SetUp();
        s.backdrop(kBackdrop);
    }
    // BG0: solid full-screen tile of colour `c`, priority 0.
    void solid_bg0(uint16_t c)
    {
        s.solid_tile4(0, 1, 1);
        s.bg_color(1, c);
        s.fill_map(8, 1);
        // Screen block 8 matches the map filled above. The remaining bits are zero, which selects
        // priority 0, character block 0 and 4-bit tiles.
        s.reg(0x08, 8 << 8);
    }
};

TEST_F(HooksTest, TransformMovesAndScalesDrawnObjects)
{
    // 16 x 16 object, 256 colours, 1D: texel (x, y) has index y * 16 + x (so (0, 0) is clear),
    // red = x, blue = y.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            // A 256-colour tile takes up two tile numbers, so the four quarters of the object
            // start at 100, 102, 104 and 106.
            const uint32_t tile = 100 + ((y >> 3) * 2 + (x >> 3)) * 2;
            s.obj_tile8(tile, x & 7, y & 7, static_cast<uint8_t>(y * 16 + x));
            // Green is 1 in every texel but 3 in the backdrop, so no texel can be mistaken for the
            // backdrop.
            s.obj_color(y * 16 + x, bgr(x, 1, y));
        }
    // 0x2000 selects 256 colours and size 1 in the top bits of the second attribute gives 16 x 16,
    // placed at X 96, Y 46.
    s.object(0, 46 | 0x2000, 96 | (1 << 14), 100);
    s.dispcnt = 0x1040;
    PpuObjectTransform t = base_transform();
    // The hook keeps this address rather than a copy, as the next check shows. Later edits to t
    // take effect without setting it again, and t must outlive every draw that uses it.
    ppu_set_object_transform(&t);
    EXPECT_EQ(ppu_object_transform(), &t);
    // Screen column 17 is one right of the moved corner at 16, so it shows texel (1, 0).
    EXPECT_EQ(s.line_px(6, 17), rgb(bgr(1, 1, 0))) << "moved to (16, 6)";
    EXPECT_EQ(s.line_px(46, 96), rgb(kBackdrop));

    // Scale 128: drawn 8 x 8 at (18, 8); destination pixel j samples texel 2j + 1.
    t.flags = 4;
    t.scale = 128;
    t.tiles_a_start = 100;
    // Tiles 100 to 107 cover the whole object. The corner offset (-4, -4) is halved to (-2, -2),
    // which puts the object at (18, 8).
    t.tiles_a_count = 8;
    s.draw(8);
    EXPECT_EQ(s.px(8, 18), rgb(bgr(1, 1, 1)));
    // Column 25 is the last one drawn: j = 7 samples texel 2 * 7 + 1 = 15. Column 26 already shows
    // the backdrop.
    EXPECT_EQ(s.px(8, 25), rgb(bgr(15, 1, 1)));
    EXPECT_EQ(s.px(8, 26), rgb(kBackdrop));
    EXPECT_EQ(s.line_px(15, 20), rgb(bgr(5, 1, 15)));
    EXPECT_EQ(s.line_px(16, 20), rgb(kBackdrop));

    // Hidden objects are not drawn; the object window ignores the transform.
    t.flags = 0x24;
    // Tile 100 is no longer listed, and bit 5 then hides the object because the mask does not
    // select it.
    t.tiles_a_start = 900;
    t.tiles_a_count = 1;
    t.scale = 0;
    EXPECT_EQ(s.line_px(50, 100), rgb(kBackdrop));
    // Clearing the hooks detaches t, and the object returns to its own place: (100, 50) is texel
    // (4, 4), palette index 4 * 16 + 4 = 68.
    ppu_clear_render_hooks();
    EXPECT_EQ(ppu_object_transform(), nullptr);
    EXPECT_EQ(s.line_px(50, 100), rgb(bgr(4, 1, 4)));
}

// --- sprite overlay -----------------------------------------------------------------------

TEST_F(HooksTest, SpriteOverlayBlendsOverBackgroundsAndUnderObjects)
{
    solid_bg0(kBlue);
    const uint16_t colours[4] = {kRed, kRed, kRed, kRed};
    // Alpha runs from 0 to 16, where 16 replaces the pixel completely. 0 and 17 stand just outside
    // the values that draw something.
    const uint8_t alphas[4] = {8, 16, 0, 17};
    gba::PpuSpriteOverlay o;
    o.colors = colours;
    o.alphas = alphas;
    o.x = 10;
    o.y = 5;
    o.width = 4;
    o.height = 1;
    o.stride = 4;
    // The overlay is also kept by address, and it points on to the two arrays, so all three must
    // stay alive while it is set.
    ppu_set_sprite_overlay(&o);
    EXPECT_EQ(ppu_sprite_overlay(), &o);
    s.dispcnt = 0x1100;
    s.draw(5);
    // (31*8 + 0*8 + 8) >> 4 = 16 in red, (0 + 31*8 + 8) >> 4 = 16 in blue.
    EXPECT_EQ(s.px(5, 10), rgb(bgr(16, 0, 16)));
    EXPECT_EQ(s.px(5, 11), rgb(kRed));
    EXPECT_EQ(s.px(5, 12), rgb(kBlue)) << "alpha 0 skips";
    EXPECT_EQ(s.px(5, 13), rgb(kBlue)) << "alpha 17 skips";
    EXPECT_EQ(s.line_px(6, 10), rgb(kBlue)) << "one row only";

    // The old top moves below: as first target it blends with BG0 (EVA = EVB = 8).
    s.reg(0x50, 0x0144);
    s.reg(0x52, 0x0808);
    // BLDCNT 0x0144 makes BG2 the first target and BG0 the second, so the overlay is treated as
    // BG2. It already holds (16, 0, 16); red gives (16*8 + 0 + 8) >> 4 = 8 and blue (16*8 + 31*8 +
    // 8) >> 4 = 24.
    EXPECT_EQ(s.line_px(5, 10), rgb(bgr(8, 0, 24)));
    // Switch blending off again so that the following checks see the unblended colours.
    s.reg(0x50, 0);

    // Objects are drawn in front of it.
    s.solid_obj_tile4(600, 1);
    s.obj_color(1, kGreen);
    s.object(0, 5, 11, 600);
    EXPECT_EQ(s.line_px(5, 11), rgb(kGreen));
    // Attribute 0 bit 9 turns a non-affine object off, which uncovers the overlay for the window
    // checks.
    s.object(0, 0x0200, 0, 0);

    // The pixel's window control must allow BG2 (bit 2).
    s.reg(0x40, 0x00F0);
    s.reg(0x44, 0x00A0);
    // WIN0 covers the whole screen and lets through only BG0 and objects. Value 0x0015 below adds
    // BG2, although BG2 itself stays disabled in DISPCNT: the overlay needs only the window bit.
    s.reg(0x48, 0x0011);
    s.dispcnt = 0x3100;
    EXPECT_EQ(s.line_px(5, 11), rgb(kBlue));
    s.reg(0x48, 0x0015);
    EXPECT_EQ(s.line_px(5, 11), rgb(kRed));
    s.dispcnt = 0x1100;

    // Invalid records and a frame override disable it.
    o.stride = 3;
    // A stride of 3 is shorter than the width of 4, so the record is refused and nothing of it is
    // drawn.
    EXPECT_EQ(s.line_px(5, 11), rgb(kBlue));
    o.stride = 4;
    // Reserved fields must be zero; a single non-zero one disables the whole overlay.
    o.reserved32 = 1;
    EXPECT_EQ(s.line_px(5, 11), rgb(kBlue));
    o.reserved32 = 0;
    static uint16_t image[160][240] = {};
    g_ppu_frame_override = &image;
    s.draw_wide(5, 300, 30, 0);
    // With 30 columns to the left of the screen, screen column 11 is frame column 41.
    EXPECT_EQ(s.wide_px(5, 300, 0, 41), rgb(kBlue)) << "override suppresses the overlay in the wide frame";
    g_ppu_frame_override = nullptr;
    s.draw_wide(5, 300, 30, 0);
    EXPECT_EQ(s.wide_px(5, 300, 0, 41), rgb(kRed)) << "overlay x is screen-relative";
}

// --- frame override -----------------------------------------------------------------------

TEST_F(HooksTest, FrameOverrideReplacesBackgroundsAndKeepsChosenPixels)
{
    // BG0 column-coded: tile column 2 (u 16-23) is red, everything else blue.
    s.solid_tile4(0, 1, 1);
    s.solid_tile4(0, 2, 2);
    s.bg_color(1, kBlue);
    s.bg_color(2, kRed);
    s.fill_map(8, 1);
    // Writing tile 2 into all 32 rows makes the result depend only on the column, whatever line is
    // drawn.
    for (uint32_t cy = 0; cy < 32; ++cy) s.map(8, 2, cy, 2);
    s.reg(0x08, 8 << 8);
    static uint16_t image[160][240];
    for (auto& row : image)
        for (uint16_t& px : row) px = bgr(9, 9, 9);
    // A single odd pixel shows that the image is indexed by line first and then by column.
    image[3][100] = bgr(1, 20, 1);
    ppu_set_frame_override(&image);
    EXPECT_EQ(ppu_frame_override(), &image);
    s.solid_obj_tile4(600, 1);
    s.obj_color(1, kGreen);
    s.object(0, 3, 200, 600);
    s.dispcnt = 0x1100;
    s.draw(3);
    EXPECT_EQ(s.px(3, 0), rgb(bgr(9, 9, 9)));
    EXPECT_EQ(s.px(3, 100), rgb(bgr(1, 20, 1)));
    // BG0 would be red here, so this proves that the override replaces it. The same pixel is
    // checked again once keeping is switched on.
    EXPECT_EQ(s.px(3, 16), rgb(bgr(9, 9, 9)));
    EXPECT_EQ(s.px(3, 200), rgb(kGreen)) << "objects are drawn over the override";

    // Override pixels are first targets with BLDCNT bit 2.
    s.reg(0x50, 0x0084);
    s.reg(0x54, 16);
    // BLDCNT 0x0084 selects a brightness increase with only BG2 as first target, and EVY 16 takes
    // it all the way to white. The override thus takes part in effects as BG2.
    EXPECT_EQ(s.line_px(3, 0), kWhite);
    s.reg(0x50, 0);

    // Kept BG0 pixels of tile column 2 inside screen columns 0-119 stay in front.
    PpuObjectTransform t;
    t.bg_mask = 1;
    t.bg_keep = 1;
    // The tile rectangle counts map tiles while the screen rectangle counts pixels. A background
    // pixel is kept only if it lies in both.
    t.tile_rect_x = 2;
    t.tile_rect_w = 1;
    t.tile_rect_h = 64;
    t.screen_rect_w = 120;
    t.screen_rect_h = 160;
    g_ppu_object_transform = &t;
    s.reg(0x10, 0);
    s.draw(3);
    EXPECT_EQ(s.px(3, 16), rgb(kRed));
    EXPECT_EQ(s.px(3, 23), rgb(kRed));
    EXPECT_EQ(s.px(3, 24), rgb(bgr(9, 9, 9)));
    // The scroll is 56, so screen column 216 reads map column 272, which wraps at 256 to 16, the
    // start of tile column 2.
    s.reg(0x10, 256 - 200);  // tile column 2 now at screen columns 216-223: outside the rectangle
    s.draw(3);
    EXPECT_EQ(s.px(3, 216), rgb(bgr(9, 9, 9)));

    // The extended frame draws the backgrounds, not the override.
    s.reg(0x10, 0);
    // At width 240 with no left margin the frame has the screen's own layout, so px can read it.
    s.draw_wide(3, 240, 0, 0);
    EXPECT_EQ(s.px(3, 0), rgb(kBlue));
    ppu_clear_render_hooks();
    EXPECT_EQ(ppu_frame_override(), nullptr);
}

// --- extended-frame hooks ------------------------------------------------------------------

gba::PpuMarginObjectPixel g_margin_pixels[4];
// The hook is a plain function without a context argument, so the test passes its inputs and reads
// the received row through globals.
int32_t g_margin_x0 = 0;
int32_t g_margin_count = 0;
int32_t g_margin_row = 0;

// Supplies one row of object pixels: the returned array starts at screen column x0 and holds count
// entries. The renderer reads the array after the call, so it must not be local to the hook.
const gba::PpuMarginObjectPixel* margin_objects(int32_t row, int32_t* x0, int32_t* count)
{
    g_margin_row = row;
    *x0 = g_margin_x0;
    *count = g_margin_count;
    return g_margin_pixels;
}

TEST_F(HooksTest, MarginObjectPixelsOutsideTheScreen)
{
    solid_bg0(kBlue);
    s.reg(0x08, 1 | (8 << 8));  // BG0 priority 1
    // The 0 is the priority and the 5 the object number. Together they order the pixel against
    // other objects, which matters for the tie with object 5 below.
    g_margin_pixels[0] = {kRed, 0, 5, 0, 0};
    g_margin_pixels[1] = {static_cast<uint16_t>(0x8000 | kRed), 0, 5, 0, 0};  // no pixel
    g_margin_pixels[2] = {kGreen, 2, 0, 0, 0};                                // priority 2: behind BG0
    g_margin_pixels[3] = {kRed, 0, 5, 0, 0};                                  // screen column 1: not drawn
    // Screen columns -3 to 0 become frame columns 27 to 30 with a left margin of 30, so the last
    // entry falls on the first screen column and must be ignored.
    g_margin_x0 = -3;
    g_margin_count = 4;
    g_ppu_margin_object_hook = margin_objects;
    s.dispcnt = 0x1100;
    const uint32_t width = 300, left = 30;
    s.draw_wide(10, width, left, 0);
    EXPECT_EQ(g_margin_row, 10);
    EXPECT_EQ(s.wide_px(10, width, 0, 27), rgb(kRed));
    EXPECT_EQ(s.wide_px(10, width, 0, 28), rgb(kBlue));
    EXPECT_EQ(s.wide_px(10, width, 0, 29), rgb(kBlue));
    EXPECT_EQ(s.wide_px(10, width, 0, 30), rgb(kBlue));

    // Ties never displace: an object of the same key already there stays in front.
    s.solid_obj_tile4(600, 2);
    s.obj_color(2, kGreen);
    // 0x1F8 is 504, which as a signed 9-bit X is 504 - 512 = -8. The object covers frame column
    // 27, where the first margin pixel wants to go.
    s.object(5, 10, 0x1F8, 600);  // X = -8: frame columns 22-29
    s.draw_wide(10, width, left, 0);
    EXPECT_EQ(s.wide_px(10, width, 0, 27), rgb(kGreen));
    s.object(5, 0x0200, 0, 0);

    // Semi-transparent margin pixels are first targets: blend with BG0 (second target).
    g_margin_pixels[0].semi_transparent = 1;
    s.reg(0x50, 0x0100);
    s.reg(0x52, 0x0808);
    s.draw_wide(10, width, left, 0);
    // BLDCNT is in mode 0 and names only BG0 as second target, so the blend comes from the
    // semi-transparent flag alone: (31*8 + 0 + 8) >> 4 = 16 in both red and blue.
    EXPECT_EQ(s.wide_px(10, width, 0, 27), rgb(bgr(16, 0, 16)));
    s.reg(0x50, 0);

    // Bad counts or origins, objects off, or pillarbox: nothing.
    for (int variant = 0; variant < 4; ++variant) {
        // A count of 897 is far more than the four entries that exist, so the renderer has to
        // reject it before reading the array.
        g_margin_count = variant == 0 ? 0 : (variant == 1 ? 897 : 4);
        g_margin_x0 = variant == 2 ? 897 : -3;
        s.dispcnt = variant == 3 ? 0x0100 : 0x1100;
        s.draw_wide(10, width, left, 0);
        EXPECT_EQ(s.wide_px(10, width, 0, 27), rgb(kBlue)) << variant;
    }
    g_margin_count = 4;
    g_margin_x0 = -3;
    s.dispcnt = 0x1100;
    g_ppu_pillarbox = 1;
    s.draw_wide(10, width, left, 0);
    // Pillarboxing blacks out the margins, so here even BG0 is missing, unlike in the four
    // variants above.
    EXPECT_EQ(s.wide_px(10, width, 0, 27), kBlack);
}

int g_remap_result = 0;
int32_t g_remap_shift = 0;
// The return value decides what happens: positive takes the source written through the pointer,
// zero declines and keeps the normal source, and negative leaves the pixel out. The test changes
// the result and the shift between draws.
int row_remap(uint32_t, int32_t sx, int32_t, int32_t* sx_out, int32_t*)
{
    *sx_out = sx + g_remap_shift;
    return g_remap_result;
}
int pixel_remap(uint32_t, int32_t column, int32_t, int32_t* sx_out)
{
    *sx_out = column;  // frame column as screen column
    return g_remap_result;
}

TEST_F(HooksTest, BackgroundRemapHooks)
{
    // BG0 column-coded in 8-pixel cells (cell k: red k), BG1 solid green behind it.
    for (uint32_t k = 0; k < 32; ++k) {
        // Numbers start at k + 1 because palette index 0 is transparent. Cell 0 is thus opaque
        // black, not a hole that shows BG1.
        s.solid_tile8(0, k + 1, static_cast<uint8_t>(k + 1));
        s.bg_color(k + 1, bgr(k, 0, 0));
        for (uint32_t cy = 0; cy < 32; ++cy) s.map(8, k, cy, static_cast<uint16_t>(k + 1));
    }
    s.reg(0x08, 0x80 | (8 << 8));
    // Palette index 100 lies beyond the 1 to 32 used by the cells, so the green cannot overwrite
    // one of their colours.
    s.solid_tile8(0, 40, 100);
    s.bg_color(100, kGreen);
    s.fill_map(9, 40);
    s.reg(0x0A, 0x80 | 1 | (9 << 8));
    s.dispcnt = 0x0300;
    const uint32_t width = 240;

    g_ppu_bg_row_remap_hook = row_remap;
    g_ppu_bg_row_remap_mask = 0x1;  // BG0 only
    g_remap_shift = 16;
    g_remap_result = 1;
    s.draw_wide(0, width, 0, 0);
    EXPECT_EQ(s.wide_px(0, width, 0, 0), rgb(bgr(2, 0, 0))) << "source 16 columns right";
    g_remap_result = -1;
    s.draw_wide(0, width, 0, 0);
    // Skipping affects only the one background, so the green BG1 behind it becomes visible.
    EXPECT_EQ(s.wide_px(0, width, 0, 0), rgb(kGreen)) << "negative result skips the pixel";
    g_ppu_bg_row_remap_mask = 0x2;  // BG0 not selected
    g_remap_result = 1;
    s.draw_wide(0, width, 0, 0);
    // With BG0 out of the mask the hook has no effect on it, although it would still shift by 16:
    // column 0 shows its own cell 0.
    EXPECT_EQ(s.wide_px(0, width, 0, 0), rgb(bgr(0, 0, 0)));

    // A remapped source on the screen needs the background's bit at the source column:
    // WIN0 hides BG0 in columns 0-99.
    g_ppu_bg_row_remap_mask = 0x1;
    s.reg(0x40, 0x0064);
    s.reg(0x44, 0x00A0);
    s.reg(0x48, 0x0002);
    s.reg(0x4A, 0x0003);
    s.dispcnt = 0x2300;
    g_remap_shift = -40;
    s.draw_wide(0, width, 0, 0);
    // Column 160 reads from 160 - 40 = 120, which is cell 15.
    EXPECT_EQ(s.wide_px(0, width, 0, 160), rgb(bgr(15, 0, 0))) << "source 120 is outside WIN0";
    // Column 130 itself lies outside WIN0, but its source 90 is within columns 0-99, so the window
    // at the source decides and BG1 shows.
    EXPECT_EQ(s.wide_px(0, width, 0, 130), rgb(kGreen)) << "source 90 is inside WIN0";

    // The pixel remap gets the frame column.
    g_ppu_bg_row_remap_hook = nullptr;
    g_ppu_bg_pixel_remap_hook = pixel_remap;
    s.reg(0x40, 0);
    s.dispcnt = 0x0300;
    s.draw_wide(0, 300, 30, 0);
    // Frame column 40 is screen column 10 and would normally show cell 1. The hook returns 40 as
    // the source, which is cell 40 / 8 = 5.
    EXPECT_EQ(s.wide_px(0, 300, 0, 40), rgb(bgr(5, 0, 0))) << "frame column 40 read as source 40";
}

// Leaves the output pointers unwritten, which is allowed because a result of 0 means that they are
// not used.
int decline_row_remap(uint32_t, int32_t, int32_t, int32_t*, int32_t*)
{
    return 0;
}

TEST_F(HooksTest, DecliningRemapHookChangesNothing)
{
    // Arbitrary tile data, maps with flips and banks, both depths, scrolled: a remap hook that
    // declines every pixel takes the per-pixel path and must draw the same row.
    uint32_t seed = 7;
    // A fixed seed and wrapping unsigned arithmetic give the same data on every run, so a failure
    // can be reproduced.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (uint32_t a = 0; a < 0x10000; ++a) s.vram[a] = static_cast<uint8_t>(next() >> 16);
    for (uint32_t i = 0; i < 512; ++i) s.bg_color(i, static_cast<uint16_t>(next() >> 8));
    // The four values cover all four map sizes, all four character blocks and both colour depths
    // (bit 7). The loop below adds n as the priority, so that the layers have a fixed order.
    const uint16_t cnt[4] = {0x1C00, 0x5D84, 0x9E08, 0xDC8C};
    for (uint32_t n = 0; n < 4; ++n) {
        s.reg(0x08 + 2 * n, static_cast<uint16_t>(cnt[n] | n));
        s.reg(0x10 + 4 * n, static_cast<uint16_t>(next() >> 16));
        s.reg(0x12 + 4 * n, static_cast<uint16_t>(next() >> 16));
    }
    s.dispcnt = 0x0F00;
    const uint32_t width = 500, left = 130;
    for (int32_t row : {0, 1, 77, 159}) {
        s.draw_wide(row, width, left, 0);
        // Three bytes per pixel. The row is copied because the second draw writes to the same
        // place in the frame.
        const std::vector<uint8_t> fast(s.frame.begin() + row * width * 3, s.frame.begin() + (row + 1) * width * 3);
        g_ppu_bg_row_remap_hook = decline_row_remap;
        s.draw_wide(row, width, left, 0);
        // Remove the hook before the next row, or its first draw would take the per-pixel path too
        // and the comparison would prove nothing.
        g_ppu_bg_row_remap_hook = nullptr;
        const std::vector<uint8_t> slow(s.frame.begin() + row * width * 3, s.frame.begin() + (row + 1) * width * 3);
        EXPECT_EQ(fast, slow) << row;
    }
}

int filter_bg2(uint32_t bg, int32_t)
{
    return bg == 2 ? 1 : 0;
}

TEST_F(HooksTest, AffineFilterMixesNeighbouringTexels)
{
    // Size-128 BG2; tile 1 has red 16 in even columns, red 0 (opaque) in odd columns, on
    // rows 0 and 1; row 2 is transparent.
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 8; ++x) s.tile8(0, 1, x, y, static_cast<uint8_t>((x & 1) ? 2 : 1));
    s.bg_color(1, bgr(16, 0, 0));
    s.bg_color(2, bgr(0, 0, 8));
    // Affine maps use one byte per entry, and screen block 16 starts at 0x8000, so this sets the
    // top left map cell to tile 1.
    s.vram[0x8000] = 1;
    s.reg(0x0C, 16 << 8);
    s.affine_identity(2);
    // The reference point has 8 fraction bits, so 0x80 is half a texel: column 0 falls midway
    // between texel 0 and texel 1.
    s.reg32(0x28, 0x80);  // X = 0.5
    s.reg32(0x2C, 0);
    s.dispcnt = 0x0402;
    g_ppu_affine_filter_hook = filter_bg2;
    const uint32_t width = 240;
    s.draw_wide(0, width, 0, 0);
    EXPECT_EQ(s.wide_px(0, width, 0, 0), rgb(bgr(16, 0, 0))) << "filter flag off: nearest texel";

    // Filtering needs both this flag and a hook that accepts the background; the hook alone left
    // the nearest texel above.
    g_ppu_affine_filter = 1;
    s.draw_wide(0, width, 0, 0);
    // fx = 128, fy = 0: (16 * 32768 + 0x8000) >> 16 = 8 red, (8 * 32768 + 0x8000) >> 16 = 4 blue.
    EXPECT_EQ(s.wide_px(0, width, 0, 0), rgb(bgr(8, 0, 4)));
    s.draw_wide(1, width, 0, 0);
    // Row 1 has the transparent row 2 below it. One transparent neighbour is enough to give up
    // mixing, even though its weight is 0 here.
    EXPECT_EQ(s.wide_px(1, width, 0, 0), rgb(bgr(16, 0, 0))) << "lower neighbour transparent: own colour";
    s.draw_wide(2, width, 0, 0);
    EXPECT_EQ(s.wide_px(2, width, 0, 0), rgb(kBackdrop)) << "transparent texel";
    s.draw(0);
    EXPECT_EQ(s.px(0, 0), rgb(bgr(16, 0, 0))) << "the screen renderer never filters";
}

// Chooses by object number: only object 1 is given a new X, and returning 0 leaves the others
// where they are.
int place_hook(uint32_t index, uint16_t, uint16_t, uint16_t, int32_t* x)
{
    if (index != 1) return 0;
    *x = 300;
    return 1;
}
// Chooses by the raw 9-bit X instead of the object number, before it is read as signed: 0x1F0 is
// 496, normally 496 - 512 = -16.
int x_hook(uint32_t x9, int32_t* x)
{
    if (x9 != 0x1F0) return 0;
    *x = 400;  // instead of -16
    return 1;
}

TEST_F(HooksTest, ObjectXHooksOfTheExtendedFrame)
{
    s.solid_obj_tile4(600, 1);
    s.obj_color(1, kRed);
    s.object(0, 0, 0x1F0, 600);  // X = -16
    s.object(1, 20, 50, 600);
    s.dispcnt = 0x1000;
    const uint32_t width = 600, left = 100;
    g_ppu_obj_place_hook = place_hook;
    g_ppu_obj_x_hook = x_hook;
    s.draw_wide(0, width, left, 0);
    // The hooks return screen columns, so the left margin of 100 is added: X 400 is frame column
    // 500, and the old place -16 is column 84.
    EXPECT_EQ(s.wide_px(0, width, 0, left + 400), rgb(kRed));
    EXPECT_EQ(s.wide_px(0, width, 0, left - 16), rgb(kBackdrop));
    s.draw_wide(20, width, left, 0);
    EXPECT_EQ(s.wide_px(20, width, 0, left + 300), rgb(kRed));
    EXPECT_EQ(s.wide_px(20, width, 0, left + 50), rgb(kBackdrop));
    g_ppu_obj_place_hook = nullptr;
    g_ppu_obj_x_hook = nullptr;
    s.draw_wide(0, width, left, 0);
    // Without the hooks the object is back at X -16, in the left margin, where the extended frame
    // can show it.
    EXPECT_EQ(s.wide_px(0, width, 0, left - 16), rgb(kRed));
    s.draw(0);
    EXPECT_EQ(s.px(0, 0), rgb(kBackdrop)) << "the screen renderer ignores the hooks";
}

}  // namespace
