// The quick ways of drawing plain text rows (straight to the output, one background from
// cached tile rows) against the general path, and the lines a PPU keeps from frame to frame:
// a line is drawn again when anything it reads changes between two lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "ppu_scene.h"

namespace {

using namespace ppu_test;

constexpr size_t kRowBytes = gba::kPpuScreenWidth * 3;

// Random scenes of text backgrounds and objects: every map entry, tile byte and palette
// entry random (some texels transparent), random scrolls, priorities, depths and sizes.
void random_scene(Scene& s, std::mt19937& rng, bool objects)
{
    auto next = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (uint32_t a = 0; a < 0x18000; ++a) {
        const uint32_t r = next(256);
        s.vram[a] = static_cast<uint8_t>((r & 0x0F) == 0 || (r & 0xF0) == 0 ? r & 0xF0 : r);
    }
    for (uint32_t i = 0; i < 512; ++i) s.bg_color(i, static_cast<uint16_t>(next(0x10000)));
    uint16_t layers = 0;
    for (uint32_t n = 0; n < 4; ++n) {
        if (next(3) == 0) continue;
        layers = static_cast<uint16_t>(layers | (0x100 << n));
        const uint16_t cnt =
            static_cast<uint16_t>(next(4) | (next(4) << 2) | (next(2) << 7) | ((24 + 2 * n) << 8) | (next(4) << 14));
        s.reg(0x08 + 2 * n, cnt);
        s.reg(0x10 + 4 * n, static_cast<uint16_t>(next(512)));
        s.reg(0x12 + 4 * n, static_cast<uint16_t>(next(512)));
    }
    s.hide_all_objects();
    if (objects) {
        for (uint32_t i = 0; i < 128; ++i) {
            if (next(3) == 0) continue;
            const uint32_t shape = next(3);
            uint16_t a0 = static_cast<uint16_t>(next(256) | (shape << 14) | (next(2) << 13) | (next(2) << 10));
            if (next(6) == 0) a0 = static_cast<uint16_t>(a0 | 0x0100 | (next(2) << 9));  // affine
            const uint16_t a1 = static_cast<uint16_t>(next(512) | (next(4) << 14) | (next(4) << 12) | (next(32) << 9));
            const uint16_t a2 = static_cast<uint16_t>(next(1024) | (next(4) << 10) | (next(16) << 12));
            s.object(i, a0, a1, a2);
        }
        for (uint32_t g = 0; g < 32; ++g) {
            const auto v = [&] { return static_cast<int16_t>(static_cast<int32_t>(next(768)) - 384); };
            s.affine_group(g, v(), v(), v(), v());
        }
        layers = static_cast<uint16_t>(layers | 0x1000 | (next(2) << 6));
    }
    s.dispcnt = static_cast<uint16_t>(layers | (next(2) ? 0 : 1));  // mode 0, or mode 1 without BG2
    if ((s.dispcnt & 7) == 1) s.dispcnt = static_cast<uint16_t>(s.dispcnt & ~0x0C00);
    s.reg(0x50, static_cast<uint16_t>(next(0x4000)));
    s.reg(0x52, static_cast<uint16_t>(next(0x2000)));
    s.reg(0x54, static_cast<uint16_t>(next(32)));
}

std::vector<uint8_t> draw_frame(const Scene& s, uint16_t dispcnt, const std::vector<uint8_t>& io)
{
    std::vector<uint8_t> frame(gba::kPpuScreenBytes);
    for (uint32_t y = 0; y < gba::kPpuScreenHeight; ++y)
        gba::ppu_draw_line(frame.data(), y, dispcnt, io.data(), s.vram.data(), s.oam.data(), s.palette.data());
    return frame;
}

// The same scene through the general path: window 0 over the whole screen with everything
// on inside it, which draws what no window draws.
std::vector<uint8_t> draw_frame_windowed(const Scene& s)
{
    std::vector<uint8_t> io = s.io;
    io[0x40] = 240;  // WIN0H: 0 .. 240
    io[0x41] = 0;
    io[0x44] = 160;  // WIN0V: 0 .. 160
    io[0x45] = 0;
    io[0x48] = 0x3F;  // WININ: everything inside window 0
    return draw_frame(s, static_cast<uint16_t>(s.dispcnt | 0x2000), io);
}

struct QuickCase {
    const char* name;
    bool objects;
    uint32_t seeds;
    bool portable;  // the portable line kernels, even where the CPU has wider vectors
};

class QuickRowsTest : public PpuSceneTest, public ::testing::WithParamInterface<QuickCase> {};

TEST_P(QuickRowsTest, DrawWhatTheGeneralPathDraws)
{
    const QuickCase c = GetParam();
    gba::ppu_use_portable_kernels(c.portable);
    for (uint32_t seed = 1; seed <= c.seeds; ++seed) {
        std::mt19937 rng(seed);
        Scene scene;
        random_scene(scene, rng, c.objects);
        const std::vector<uint8_t> quick = draw_frame(scene, scene.dispcnt, scene.io);
        const std::vector<uint8_t> general = draw_frame_windowed(scene);
        for (uint32_t y = 0; y < gba::kPpuScreenHeight; ++y) {
            ASSERT_EQ(std::memcmp(quick.data() + y * kRowBytes, general.data() + y * kRowBytes, kRowBytes), 0)
                << c.name << ": seed " << seed << " line " << y << " dispcnt " << std::hex << scene.dispcnt;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, QuickRowsTest,
                         ::testing::Values(QuickCase{"backgrounds alone", false, 60, false},
                                           QuickCase{"backgrounds and objects", true, 60, false},
                                           QuickCase{"backgrounds alone, portable kernels", false, 60, true},
                                           QuickCase{"backgrounds and objects, portable kernels", true, 60, true}),
                         [](const ::testing::TestParamInfo<QuickCase>& info) {
                             return std::string(info.param.objects ? "WithObjects" : "Backgrounds") +
                                    (info.param.portable ? "Portable" : "");
                         });

// One background alone, drawn twice while its tile row, a palette entry or the scroll changes:
// the cached tile rows must never show what the layer no longer holds.
TEST_F(PpuSceneTest, SingleBackgroundFollowsEveryChange)
{
    for (const bool c256 : {false, true}) {
        std::mt19937 rng(c256 ? 7 : 3);
        Scene scene;
        random_scene(scene, rng, false);
        scene.dispcnt = 0x0100;
        scene.reg(0x08, static_cast<uint16_t>((c256 ? 0x80 : 0) | (24 << 8)));
        scene.reg(0x50, 0);
        const auto expect_general = [&](const char* what) {
            const std::vector<uint8_t> quick = draw_frame(scene, scene.dispcnt, scene.io);
            const std::vector<uint8_t> general = draw_frame_windowed(scene);
            ASSERT_EQ(quick, general) << what << (c256 ? " (256 colours)" : " (16 colours)");
        };
        expect_general("first drawing");
        // Tile of the map's first entry, palette entries of its bank (and of index 0).
        const uint16_t entry = static_cast<uint16_t>(scene.vram[24 * 2048] | scene.vram[24 * 2048 + 1] << 8);
        const uint32_t tile = entry & 0x3FF;
        for (uint32_t b = 0; b < (c256 ? 64u : 32u); ++b) scene.vram[tile * (c256 ? 64 : 32) + b] ^= 0x11;
        expect_general("tile rows written");
        for (uint32_t i = 0; i < 256; ++i) scene.bg_color(i, static_cast<uint16_t>(i * 0x0421));
        expect_general("palette written");
        scene.reg(0x10, 3);
        scene.reg(0x12, 250);
        expect_general("scroll written");
    }
}

// --- lines kept from frame to frame -------------------------------------------------------

// A PPU that draws whole frames line by line from a scene; `between` runs before line 80.
struct LineRun {
    gba::GbaPpu ppu;

    template <typename F>
    std::vector<uint8_t> frame(Scene& s, F&& between)
    {
        for (uint32_t y = 0; y < gba::kPpuScreenHeight; ++y) {
            if (y == 80) between();
            ppu.render_scanline(y, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
        }
        ppu.end_frame();
        return std::vector<uint8_t>(ppu.front_buffer.begin(), ppu.front_buffer.begin() + gba::kPpuScreenBytes);
    }
};

// Lines 0-79 as drawn from `before`, lines 80-159 from `after`.
std::vector<uint8_t> expected_halves(const Scene& before, const Scene& after)
{
    std::vector<uint8_t> top = draw_frame(before, before.dispcnt, before.io);
    const std::vector<uint8_t> bottom = draw_frame(after, after.dispcnt, after.io);
    std::memcpy(top.data() + 80 * kRowBytes, bottom.data() + 80 * kRowBytes, 80 * kRowBytes);
    return top;
}

struct WriteCase {
    const char* name;
    bool c256;
    bool objects;
    void (*write)(Scene& s);
};

// Byte offsets inside the first tile of BG0's map, and of object 0.
uint32_t bg0_tile_bytes(const Scene& s, bool c256)
{
    const uint16_t cnt = static_cast<uint16_t>(s.io[0x08] | s.io[0x09] << 8);
    const uint32_t block = (cnt >> 8) & 31;
    const uint16_t entry = static_cast<uint16_t>(s.vram[block * 2048] | s.vram[block * 2048 + 1] << 8);
    return ((cnt >> 2) & 3) * 0x4000 + (entry & 0x3FF) * (c256 ? 64 : 32);
}

const WriteCase kWrites[] = {
    {"a tile of the background", false, false,
     [](Scene& s) {
         const uint32_t at = bg0_tile_bytes(s, false);
         for (uint32_t b = 0; b < 32; ++b) s.vram[at + b] = static_cast<uint8_t>(~s.vram[at + b]);
     }},
    {"a tile of the background", true, false,
     [](Scene& s) {
         const uint32_t at = bg0_tile_bytes(s, true);
         for (uint32_t b = 0; b < 64; ++b) s.vram[at + b] = static_cast<uint8_t>(s.vram[at + b] + 1);
     }},
    {"a palette entry", false, false, [](Scene& s) { s.bg_color(s.vram[0] & 15 ? 0 : 1, 0x7C1F); }},
    {"a palette entry", true, false, [](Scene& s) { s.bg_color(s.vram[0] | 1, 0x03E0); }},
    {"a scroll register", false, false, [](Scene& s) { s.reg(0x10, 77); }},
    {"a scroll register", true, false, [](Scene& s) { s.reg(0x12, 301); }},
    {"the map", false, false, [](Scene& s) { s.fill_map(24, 0x0C05); }},
    {"an object's attributes", false, true, [](Scene& s) { s.object(0, 85, 30, 17); }},
    {"an object's tile", true, true,
     [](Scene& s) {
         for (uint32_t b = 0; b < 32 * 64; ++b) s.vram[0x10000 + b] ^= 0x5A;
     }},
    {"an object palette entry", false, true,
     [](Scene& s) {
         for (uint32_t i = 0; i < 256; ++i) s.obj_color(i, static_cast<uint16_t>(0x7FFF - i));
     }},
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name << (c.c256 ? " (256 colours)" : " (16 colours)");
}

class KeptLinesTest : public PpuSceneTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(KeptLinesTest, AWriteBetweenTwoLinesShowsFromTheNextLineOn)
{
    const WriteCase c = GetParam();
    std::mt19937 rng(11);
    Scene scene;
    random_scene(scene, rng, c.objects);
    // BG0 in the colour depth of the case, with the scene's other layers.
    scene.reg(0x08, static_cast<uint16_t>((scene.io[0x08] & ~0x80) | (c.c256 ? 0x80 : 0)));
    scene.dispcnt = static_cast<uint16_t>(scene.dispcnt | 0x0100);
    if (c.objects) {
        scene.hide_all_objects();
        scene.object(0, 75, 20, 3);  // an 8x8 object across lines 75-82
        scene.dispcnt = static_cast<uint16_t>(scene.dispcnt | 0x1000);
    }
    LineRun run;
    const std::vector<uint8_t> first = run.frame(scene, [] {});
    ASSERT_EQ(first, draw_frame(scene, scene.dispcnt, scene.io)) << "the frame before any write";
    ASSERT_EQ(run.frame(scene, [] {}), first) << "the same frame kept";

    Scene after = scene;
    c.write(after);
    const std::vector<uint8_t> expected = expected_halves(scene, after);
    ASSERT_NE(expected, first) << c.name << ": the write must change the picture";
    const std::vector<uint8_t> written = run.frame(scene, [&] { c.write(scene); });
    EXPECT_EQ(written, expected) << c.name << (c.c256 ? " (256 colours)" : " (16 colours)");
    // And from the top of the next frame on.
    EXPECT_EQ(run.frame(scene, [] {}), draw_frame(after, after.dispcnt, after.io)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Writes, KeptLinesTest, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name + (info.param.c256 ? "256" : "16") + "_" + std::to_string(info.index);
                         });

// Lines drawn from something the PPU does not keep (an affine background) follow every write
// too, and a frame whose lines were all kept is published as the same picture.
TEST_F(PpuSceneTest, LinesThatAreNotKeptAreDrawnEveryFrame)
{
    std::mt19937 rng(5);
    Scene scene;
    random_scene(scene, rng, false);
    scene.dispcnt = 0x0401 | 0x0100;  // mode 1: BG0 and the affine BG2
    scene.affine_identity(2);
    scene.reg(0x0C, 26 << 8);
    LineRun run;
    const std::vector<uint8_t> first = run.frame(scene, [] {});
    EXPECT_EQ(run.frame(scene, [] {}), first);
    const Scene before = scene;
    Scene after = scene;
    for (uint32_t b = 0; b < 0x4000; ++b) after.vram[b] = static_cast<uint8_t>(after.vram[b] + 3);
    EXPECT_EQ(run.frame(scene, [&] { scene.vram = after.vram; }), expected_halves(before, after));
}

// A PPU that keeps lines and one that keeps none (it draws every line the general way) go
// through the same frames: after every line they hold the same affine latches, and every
// frame is the same picture. Between lines the affine registers change, with and without a
// reload, BG2 is shown for a frame, and a snapshot is loaded.

struct AffineChange {
    const char* what;
    void (*apply)(Scene& s, gba::GbaPpu& ppu);
};

void reload_bg2x(Scene& s, gba::GbaPpu& ppu)
{
    s.reg32(0x28, 0x0FFF8000);  // negative 28-bit X
    ppu.request_affine_reload(2, false);
}

void reload_bg3y(Scene& s, gba::GbaPpu& ppu)
{
    s.reg32(0x3C, 0x00123456);
    ppu.request_affine_reload(3, true);
}

void load_snapshot(Scene&, gba::GbaPpu& ppu)
{
    std::vector<uint8_t> payload;
    ppu.save_state(payload);
    ostrel::SectionReader in(payload.data(), payload.size());
    ppu.load_state(in);
}

const AffineChange kAffineChanges[] = {
    {"nothing", [](Scene&, gba::GbaPpu&) {}},
    {"nothing, the lines kept", [](Scene&, gba::GbaPpu&) {}},
    {"BG2PB and BG3PD, no reload",
     [](Scene& s, gba::GbaPpu&) {
         s.reg(0x22, 0xFFF0);
         s.reg(0x36, 0x0123);
     }},
    {"BG2X written, no reload", [](Scene& s, gba::GbaPpu&) { s.reg32(0x28, 0x00440000); }},
    {"BG2X reloaded", reload_bg2x},
    {"BG3Y reloaded", reload_bg3y},
    {"BG2 shown", [](Scene& s, gba::GbaPpu&) { s.dispcnt = static_cast<uint16_t>(0x0401 | 0x0100); }},
    {"BG2 hidden again", [](Scene& s, gba::GbaPpu&) { s.dispcnt = 0x0100; }},
    {"a snapshot loaded", load_snapshot},
    {"nothing after the snapshot", [](Scene&, gba::GbaPpu&) {}},
};

TEST_F(PpuSceneTest, KeptLinesStepTheAffineLatchesAsDrawnLinesDo)
{
    // Lines of BG0 (they read map rows as well as words), and lines of the backdrop alone.
    for (const uint16_t layers : {uint16_t{0x0100}, uint16_t{0}}) {
        SCOPED_TRACE(layers != 0 ? "BG0" : "the backdrop");
        std::mt19937 rng(17);
        Scene scene;
        random_scene(scene, rng, false);
        scene.dispcnt = layers;  // mode 0
        scene.reg(0x08, static_cast<uint16_t>(scene.io[0x08] & ~0x80));
        scene.reg(0x0C, 26 << 8);  // BG2's map, shown in mode 1
        scene.affine_identity(2);
        scene.reg(0x22, 0x0040);  // BG2PB
        scene.reg32(0x28, 0x00001000);
        scene.reg32(0x2C, 0x0FFFF000);
        scene.reg(0x32, 0x0003);  // BG3PB, BG3PD
        scene.reg(0x36, 0xFF00);
        scene.reg32(0x38, 0x08000000);
        scene.reg32(0x3C, 0x00000200);

        gba::GbaPpu kept, drawn;
        drawn.keep_lines(false);
        for (const AffineChange& c : kAffineChanges) {
            SCOPED_TRACE(c.what);
            Scene kept_scene = scene;
            for (uint32_t y = 0; y < gba::kPpuScreenHeight; ++y) {
                if (y == 80) {
                    c.apply(kept_scene, kept);
                    c.apply(scene, drawn);
                }
                kept.render_scanline(y, kept_scene.dispcnt, kept_scene.io.data(), kept_scene.vram.data(),
                                     kept_scene.oam.data(), kept_scene.palette.data());
                drawn.render_scanline(y, scene.dispcnt, scene.io.data(), scene.vram.data(), scene.oam.data(),
                                      scene.palette.data());
                for (int i = 0; i < 2; ++i) {
                    const gba::PpuAffineLatch& a = kept.affine[i];
                    const gba::PpuAffineLatch& b = drawn.affine[i];
                    ASSERT_EQ(a.x, b.x) << "line " << y << " BG" << i + 2;
                    ASSERT_EQ(a.y, b.y) << "line " << y << " BG" << i + 2;
                    ASSERT_EQ(a.x_valid | a.y_valid << 1 | a.x_reload << 2 | a.y_reload << 3,
                              b.x_valid | b.y_valid << 1 | b.x_reload << 2 | b.y_reload << 3)
                        << "line " << y;
                }
            }
            kept.end_frame();
            drawn.end_frame();
            EXPECT_TRUE(std::equal(kept.front_buffer.begin(), kept.front_buffer.begin() + gba::kPpuScreenBytes,
                                   drawn.front_buffer.begin()));
        }
    }
}

}  // namespace
