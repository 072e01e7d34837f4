// Lines kept by the bus's write marks, against a PPU that keeps no line. The machine's PPU
// draws from the bus's registers and memories; a second PPU, which draws every line, draws
// the same lines from the same memories at the same moments. Whatever reaches the memories
// between two lines (writes of every width through the bus, DMA, a snapshot load, margins and
// render hooks coming and going), every frame of the two must be the same picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hardware/machine.h"
#include "ppu_scene.h"

namespace {

using gba::GbaBus;
using ppu_test::Scene;

constexpr uint32_t kIo = 0x04000000;
constexpr uint32_t kPal = 0x05000000;
constexpr uint32_t kVram = 0x06000000;
constexpr uint32_t kOam = 0x07000000;
constexpr uint32_t kEwram = 0x02000000;

// Mode 0: BG0 (16 colours, char base 0, map block 24), BG1 (256 colours, char base 1, map
// block 26, behind BG0), and eight 16 x 16 objects over the screen, tiles 0-31 of object
// VRAM. Tiles, maps and palettes are random, with a share of transparent texels.
Scene base_scene(uint32_t seed)
{
    Scene s;
    std::mt19937 rng(seed);
    auto next = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // About half the texels transparent, so that BG1 shows through BG0.
    for (uint32_t a = 0; a < 0x18000; ++a) {
        const uint32_t r = next(256);
        s.vram[a] = static_cast<uint8_t>((r & 0x0F) < 8 ? r & 0xF0 : r);
    }
    for (uint32_t i = 0; i < 512; ++i) s.bg_color(i, static_cast<uint16_t>(next(0x8000)));
    // Map entries of a few tiles each (so that every tile shows), any flips and banks.
    for (uint32_t i = 0; i < 1024; ++i) {
        s.vram16(24 * 2048 + 2 * i, static_cast<uint16_t>(next(64) | (next(4) << 10) | (next(16) << 12)));
        s.vram16(26 * 2048 + 2 * i, static_cast<uint16_t>(next(16) | (next(4) << 10)));
    }
    s.reg(0x08, 24 << 8);                            // BG0CNT
    s.reg(0x0A, 0x0080 | (1 << 2) | (26 << 8) | 1);  // BG1CNT: 256 colours, priority 1
    s.reg(0x10, 3);
    s.reg(0x12, 5);
    s.reg(0x14, 250);
    s.reg(0x16, 77);
    s.affine_identity(2);
    s.affine_identity(3);
    s.hide_all_objects();
    for (uint32_t i = 0; i < 8; ++i) {
        const uint16_t a0 = static_cast<uint16_t>((i * 19) % 150);           // square
        const uint16_t a1 = static_cast<uint16_t>((i * 29) % 220 | 0x4000);  // 16 x 16
        const uint16_t a2 = static_cast<uint16_t>(i * 4 | (i % 16) << 12);   // in front of the backgrounds
        s.object(i, a0, a1, a2);
    }
    s.dispcnt = 0x1340;  // mode 0, BG0, BG1, objects, 1D mapping
    s.reg(0x00, s.dispcnt);
    return s;
}

// The bus's PPU, which keeps lines, and one that draws every line.
struct MarkedRun {
    std::unique_ptr<gba::GbaMachine> m = std::make_unique<gba::GbaMachine>();
    std::unique_ptr<gba::GbaPpu> every = std::make_unique<gba::GbaPpu>();
    GbaBus& bus = m->bus;

    MarkedRun() { every->keep_lines(false); }

    // The scene's memories and registers, written through the bus as a game would.
    void load(const Scene& s)
    {
        for (uint32_t a = 0; a < 0x18000; a += 4) bus.write32(kVram + a, le32(s.vram.data() + a));
        for (uint32_t a = 0; a < 0x400; a += 4) {
            bus.write32(kPal + a, le32(s.palette.data() + a));
            bus.write32(kOam + a, le32(s.oam.data() + a));
        }
        for (uint32_t a = 0; a < gba::kPpuLineRegisterBytes; a += 2)
            bus.write16(kIo + a, static_cast<uint16_t>(s.io[a] | s.io[a + 1] << 8));
    }
    static uint32_t le32(const uint8_t* p)
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }

    void draw_line(gba::GbaPpu& ppu, uint32_t y)
    {
        const uint16_t dispcnt = static_cast<uint16_t>(bus.io.regs[0] | bus.io.regs[1] << 8);
        ppu.render_scanline(y, dispcnt, bus.io.regs, bus.vram(), bus.oam(), bus.palette());
    }
    // One frame; `before(y)` runs before line y is drawn.
    void frame(const std::function<void(uint32_t)>& before = {})
    {
        for (uint32_t y = 0; y < gba::kPpuScreenHeight; ++y) {
            if (before) before(y);
            // The I/O block asks the bus's PPU alone to reload a written reference point.
            for (int i = 0; i < 2; ++i) {
                every->affine[i].x_reload |= m->ppu.affine[i].x_reload;
                every->affine[i].y_reload |= m->ppu.affine[i].y_reload;
            }
            draw_line(m->ppu, y);
            draw_line(*every, y);
        }
        m->ppu.end_frame();
        every->end_frame();
    }
    std::vector<uint8_t> picture(const gba::GbaPpu& p) const
    {
        return std::vector<uint8_t>(p.front_buffer.begin(), p.front_buffer.begin() + p.frame_bytes());
    }
    std::vector<uint8_t> kept() const { return picture(m->ppu); }
    std::vector<uint8_t> drawn() const { return picture(*every); }
    void set_margins(uint32_t l, uint32_t r, uint32_t t, uint32_t b)
    {
        m->ppu.set_margins(l, r, t, b);
        every->set_margins(l, r, t, b);
    }
};

// The first row at which two pictures of the 240-pixel screen differ, for the messages.
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
    return "the same";
}

#define EXPECT_SAME_FRAME(run, what) \
    EXPECT_TRUE((run).kept() == (run).drawn()) << (what) << ": " << first_difference((run).kept(), (run).drawn())

// ---- One write between two lines -------------------------------------------------------

struct WriteCase {
    const char* name;
    void (*setup)(Scene& s);  // before the scene is loaded, or null
    void (*write)(GbaBus& bus);
    bool changes;  // the picture changes
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

uint16_t read16(GbaBus& bus, uint32_t addr)
{
    return bus.read16(addr);
}

void dma3(GbaBus& bus, uint32_t src, uint32_t dst, uint32_t words)
{
    bus.write32(kIo + 0xD4, src);
    bus.write32(kIo + 0xD8, dst);
    bus.write32(kIo + 0xDC, 0x84000000u | words);  // enable, immediate, 32-bit
}

// Snapshot sections of another scene loaded into `bus`: its memories (BUS0), or its
// registers (IO_0), which differ in a scroll.
void load_other_memories(GbaBus& bus)
{
    MarkedRun other;
    other.load(base_scene(99));
    std::vector<uint8_t> payload;
    other.bus.save_state(payload);
    ostrel::SectionReader in(payload.data(), payload.size());
    bus.load_state(in);
}

void load_other_registers(GbaBus& bus)
{
    MarkedRun other;
    Scene s = base_scene(7);
    s.reg(0x10, 40);
    other.load(s);
    std::vector<uint8_t> payload;
    other.bus.io.save_state(payload);
    ostrel::SectionReader in(payload.data(), payload.size());
    bus.io.load_state(in);
}

const WriteCase kWrites[] = {
    {"a BG0 tile row", nullptr, [](GbaBus& b) { b.write16(kVram + 40 * 32 + 8, 0x1234); }, true},
    {"BG0 map entries", nullptr, [](GbaBus& b) { b.write32(kVram + 24 * 2048 + 12 * 64, 0x00050006); }, true},
    {"a BG1 tile by a byte store (both halves)", nullptr,
     [](GbaBus& b) { b.write8(kVram + 0x4000 + 3 * 64 + 9, 0x3C); }, true},
    {"a byte store into object VRAM (ignored)", nullptr, [](GbaBus& b) { b.write8(kVram + 0x10000 + 2, 0x77); }, false},
    {"an object tile through the mirror at 0x06018000", nullptr,
     [](GbaBus& b) {
         for (uint32_t k = 0; k < 128; k += 4) b.write32(kVram + 0x18000 + 4 * 32 + k, 0x11111111u * (k / 4 + 1));
     },
     true},
    {"a BG palette bank", nullptr,
     [](GbaBus& b) {
         for (uint32_t k = 0; k < 32; k += 2) b.write16(kPal + 5 * 32 + k, static_cast<uint16_t>(0x7C00 + k));
     },
     true},
    {"a BG palette entry by a byte store (both halves)", nullptr,
     [](GbaBus& b) { b.write8(kPal + 2 * 0x50 + 1, 0x1F); }, true},
    {"the backdrop", nullptr, [](GbaBus& b) { b.write16(kPal, 0x03E0); }, true},
    {"an object palette bank", nullptr,
     [](GbaBus& b) {
         for (uint32_t k = 0; k < 32; k += 2) b.write16(kPal + 0x200 + 3 * 32 + k, 0x001F);
     },
     true},
    {"an object's position", nullptr, [](GbaBus& b) { b.write16(kOam + 8 * 2 + 2, 0x4000 | 101); }, true},
    {"an object hidden", nullptr, [](GbaBus& b) { b.write16(kOam + 8 * 4, 0x0200); }, true},
    {"a byte store into OAM (ignored)", nullptr, [](GbaBus& b) { b.write8(kOam + 8 * 2 + 2, 0x10); }, false},
    {"a word stored with the value it holds", nullptr,
     [](GbaBus& b) { b.write32(kVram + 24 * 2048 + 20 * 64, b.read32(kVram + 24 * 2048 + 20 * 64)); }, false},
    {"a palette entry written and written back", nullptr,
     [](GbaBus& b) {
         const uint16_t old = read16(b, kPal + 2 * 17);
         b.write16(kPal + 2 * 17, static_cast<uint16_t>(old ^ 0x7FFF));
         b.write16(kPal + 2 * 17, old);
     },
     false},
    {"DISPCNT: BG1 off", nullptr, [](GbaBus& b) { b.write16(kIo, 0x1140); }, true},
    {"DISPCNT: forced blank", nullptr, [](GbaBus& b) { b.write16(kIo, 0x1340 | 0x80); }, true},
    {"BG0CNT: another char base", nullptr, [](GbaBus& b) { b.write16(kIo + 0x08, (24 << 8) | (2 << 2)); }, true},
    {"BG0CNT: priority by a byte store", nullptr, [](GbaBus& b) { b.write8(kIo + 0x08, 2); }, true},
    {"BG0HOFS", nullptr, [](GbaBus& b) { b.write16(kIo + 0x10, 90); }, true},
    {"BG1VOFS by a byte store", nullptr, [](GbaBus& b) { b.write8(kIo + 0x16, 3); }, true},
    {"MOSAIC (not drawn)", [](Scene& s) { s.reg(0x08, (24 << 8) | 0x40); },
     [](GbaBus& b) { b.write16(kIo + 0x4C, 0x0033); }, false},
    {"window 0 opened", nullptr,
     [](GbaBus& b) {
         b.write16(kIo + 0x40, (30 << 8) | 200);  // WIN0H
         b.write16(kIo + 0x44, (10 << 8) | 150);  // WIN0V
         b.write16(kIo + 0x48, 0x0011);           // WININ: BG0 and objects
         b.write16(kIo + 0x4A, 0x0002);           // WINOUT: BG1
         b.write16(kIo, 0x1340 | 0x2000);
     },
     true},
    {"window 0 moved",
     [](Scene& s) {
         s.reg(0x40, (30 << 8) | 200);
         s.reg(0x44, (10 << 8) | 150);
         s.reg(0x48, 0x0011);
         s.reg(0x4A, 0x0002);
         s.dispcnt = 0x1340 | 0x2000;
         s.reg(0x00, s.dispcnt);
     },
     [](GbaBus& b) { b.write16(kIo + 0x40, (60 << 8) | 100); }, true},
    {"BLDCNT and BLDALPHA", nullptr,
     [](GbaBus& b) {
         b.write16(kIo + 0x50, 0x0241);  // BG0 over BG1
         b.write16(kIo + 0x52, 0x0808);
     },
     true},
    {"BLDY", [](Scene& s) { s.reg(0x50, 0x00C1); }, [](GbaBus& b) { b.write16(kIo + 0x54, 9); }, true},
    {"BG2X in mode 1",
     [](Scene& s) {
         s.dispcnt = 0x0541;  // mode 1, BG0, BG2
         s.reg(0x00, s.dispcnt);
         s.reg(0x0C, 28 << 8);
         s.reg32(0x28, 0x00000800);
     },
     [](GbaBus& b) { b.write32(kIo + 0x28, 0x00004000); }, true},
    {"BG2PB in mode 1",
     [](Scene& s) {
         s.dispcnt = 0x0541;
         s.reg(0x00, s.dispcnt);
         s.reg(0x0C, 28 << 8);
     },
     [](GbaBus& b) { b.write16(kIo + 0x22, 0x0030); }, true},
    {"DMA into the BG0 map", nullptr,
     [](GbaBus& b) {
         for (uint32_t k = 0; k < 256; k += 4) b.write32(kEwram + k, 0x00070009u + k);
         dma3(b, kEwram, kVram + 24 * 2048 + 10 * 64, 64);
     },
     true},
    {"DMA into the palette", nullptr,
     [](GbaBus& b) {
         for (uint32_t k = 0; k < 128; k += 4) b.write32(kEwram + k, 0x7FFF001Fu - k);
         dma3(b, kEwram, kPal + 64, 32);
     },
     true},
    {"DMA into OAM", nullptr,
     [](GbaBus& b) {
         for (uint32_t k = 0; k < 64; k += 4) b.write32(kEwram + k, k == 0 ? 0x40000050u : k == 4 ? 0x00000000u : 0);
         dma3(b, kEwram, kOam + 8 * 6, 2);
     },
     true},
    {"DMA of what OAM holds", nullptr,
     [](GbaBus& b) {
         for (uint32_t k = 0; k < 0x400; k += 4) b.write32(kEwram + k, b.read32(kOam + k));
         dma3(b, kEwram, kOam, 256);
     },
     false},
    {"the memories of another scene from a snapshot", nullptr, load_other_memories, true},
    {"other registers from a snapshot", nullptr, load_other_registers, true},
};

class MarkedLinesTest : public ppu_test::PpuSceneTest {};
class KeptByMarksTest : public ppu_test::PpuSceneTest, public ::testing::WithParamInterface<WriteCase> {};

// Frames 1 and 2 are kept as drawn, and so are frames 3 and 4, in which VRAM that no line
// reads is written; then the write lands between two lines of frame 5: before line 80, or
// right after line 80 was drawn (which shows it from frame 6 on). Every frame is the
// picture of the PPU that keeps no line.
TEST_P(KeptByMarksTest, AWriteBetweenTwoLinesShowsFromTheNextLineOn)
{
    const WriteCase c = GetParam();
    for (const uint32_t at : {80u, 81u}) {
        SCOPED_TRACE("before line " + std::to_string(at));
        Scene s = base_scene(at);
        if (c.setup != nullptr) c.setup(s);
        MarkedRun run;
        run.load(s);
        run.frame();
        EXPECT_SAME_FRAME(run, "the first frame");
        run.frame();
        EXPECT_SAME_FRAME(run, "a frame kept");
        uint16_t unread = 0;
        for (const char* what : {"VRAM no line reads written", "written again"}) {
            run.frame([&](uint32_t y) {
                if (y == 10) run.bus.write16(kVram + 0x8000, ++unread);  // between the char blocks used
            });
            EXPECT_SAME_FRAME(run, what);
        }
        const std::vector<uint8_t> before = run.drawn();
        run.frame([&](uint32_t y) {
            if (y == at) c.write(run.bus);
        });
        EXPECT_SAME_FRAME(run, "the frame written");
        run.frame();
        EXPECT_SAME_FRAME(run, "the next frame");
        EXPECT_EQ(run.drawn() != before, c.changes) << "the write must change the picture, or not, as the case says";
        run.frame();
        EXPECT_SAME_FRAME(run, "the frame after");
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, KeptByMarksTest, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name + "_" + std::to_string(info.index);
                         });

// ---- Lines kept, lines drawn again -------------------------------------------------------

// A line is drawn again only when something it reads changed: rows of the working frame
// that are painted over between frames keep the paint where lines were kept.
TEST_F(MarkedLinesTest, OnlyTheLinesThatReadAChangeAreDrawnAgain)
{
    Scene s = base_scene(3);
    s.dispcnt = 0x0100;  // BG0 alone, no scroll: map row r shows on lines 8r .. 8r + 7
    s.reg(0x00, s.dispcnt);
    s.reg(0x10, 0);
    s.reg(0x12, 0);
    MarkedRun run;
    run.load(s);
    run.frame();
    run.frame();
    gba::GbaPpu& ppu = run.m->ppu;
    const size_t row = gba::kPpuScreenWidth * 3;
    std::fill(ppu.back_buffer.begin(), ppu.back_buffer.begin() + gba::kPpuScreenBytes, uint8_t{0x5A});
    run.frame([&](uint32_t y) {
        if (y != 0) return;
        // Map row 10, columns 3 and 4: other tiles.
        for (const uint32_t at : {kVram + 24 * 2048 + 10 * 64 + 6, kVram + 24 * 2048 + 10 * 64 + 8})
            run.bus.write16(at, static_cast<uint16_t>(run.bus.read16(at) ^ 1));
    });
    for (uint32_t y = 0; y < gba::kPpuScreenHeight; ++y) {
        const uint8_t* p = ppu.front_buffer.data() + y * row;
        const bool painted = std::all_of(p, p + row, [](uint8_t b) { return b == 0x5A; });
        EXPECT_EQ(painted, y / 8 != 10) << "line " << y;
    }
}

// Lines drawn from memories the marks do not cover (a copy of the bus's, changed without a
// write through the bus) are compared, and so are lines drawn from the bus's memories right
// after such a frame.
TEST_F(MarkedLinesTest, MemoriesTheMarksDoNotCoverAreCompared)
{
    Scene s = base_scene(6);
    MarkedRun run;
    run.load(s);
    auto frame_from = [&](Scene& from) {
        for (uint32_t y = 0; y < gba::kPpuScreenHeight; ++y)
            for (gba::GbaPpu* p : {&run.m->ppu, run.every.get()})
                p->render_scanline(y, from.dispcnt, from.io.data(), from.vram.data(), from.oam.data(),
                                   from.palette.data());
        run.m->ppu.end_frame();
        run.every->end_frame();
    };
    run.frame();
    run.frame();
    Scene copy = s;
    frame_from(copy);
    EXPECT_SAME_FRAME(run, "a copy of the memories");
    copy.bg_color(0, 0x7FFF);
    copy.vram16(24 * 2048 + 30 * 2, 0x0009);
    copy.oam[8 * 3 + 2] = 17;
    frame_from(copy);
    EXPECT_SAME_FRAME(run, "the copy changed");
    run.frame();
    EXPECT_SAME_FRAME(run, "the bus's memories again");
    run.frame();
    EXPECT_SAME_FRAME(run, "the bus's memories, kept");
}

// ---- Margins and render hooks -------------------------------------------------------------

// Margins come and go between frames, with writes in the frames between: the lines kept
// before the margins must not stand for lines of the plain frame after them.
TEST_F(MarkedLinesTest, MarginsComingAndGoingLeaveNoStaleLine)
{
    MarkedRun run;
    run.load(base_scene(4));
    run.frame();
    run.frame();
    run.set_margins(16, 16, 8, 8);
    run.frame([&](uint32_t y) {
        if (y == 40) run.bus.write16(kPal + 2 * 33, 0x1234);
    });
    EXPECT_SAME_FRAME(run, "with margins, written");
    run.frame();
    EXPECT_SAME_FRAME(run, "with margins");
    run.set_margins(0, 0, 0, 0);
    run.frame();
    EXPECT_SAME_FRAME(run, "margins gone");
    run.frame([&](uint32_t y) {
        if (y == 100) run.bus.write16(kIo + 0x10, 17);
    });
    EXPECT_SAME_FRAME(run, "margins gone, written");
    run.frame();
    EXPECT_SAME_FRAME(run, "margins gone, kept");
}

// A render hook set for one frame is drawn in that frame only; the lines drawn with it are
// not kept for the frames without it.
TEST_F(MarkedLinesTest, RenderHooksForOneFrameLeaveNoStaleLine)
{
    static uint16_t colors[16 * 16];
    static uint8_t alphas[16 * 16];
    for (uint32_t i = 0; i < 256; ++i) {
        colors[i] = static_cast<uint16_t>(i * 97);
        alphas[i] = static_cast<uint8_t>(8 + i % 9);
    }
    static gba::PpuSpriteOverlay overlay;
    overlay.colors = colors;
    overlay.alphas = alphas;
    overlay.x = 50;
    overlay.y = 70;
    overlay.width = overlay.height = overlay.stride = 16;
    static uint16_t image[160][240];
    for (uint32_t y = 0; y < 160; ++y)
        for (uint32_t x = 0; x < 240; ++x) image[y][x] = static_cast<uint16_t>(x * 31 + y);

    const struct {
        const char* what;
        std::function<void()> set;
    } hooks[] = {
        {"a sprite overlay", [] { ppu_set_sprite_overlay(&overlay); }},
        {"a frame override", [] { ppu_set_frame_override(&image); }},
        {"the depth map", [] { g_ppu_depth_map_enabled = 1; }},
    };
    for (const auto& h : hooks) {
        SCOPED_TRACE(h.what);
        MarkedRun run;
        run.load(base_scene(5));
        run.frame();
        run.frame();
        h.set();
        run.frame();
        EXPECT_SAME_FRAME(run, "with the hook");
        ppu_test::clear_ppu_globals();
        run.frame();
        EXPECT_SAME_FRAME(run, "the hook gone");
        run.frame();
        EXPECT_SAME_FRAME(run, "the hook gone, kept");
    }
}

// ---- Random writes -------------------------------------------------------------------------

// Random stores of every width anywhere in palette, VRAM (its mirror included), OAM and the
// PPU's registers, at random lines of random frames; DISPCNT takes text modes mostly, so
// that most lines are kept. Every frame is the picture of the PPU that keeps no line.
TEST_F(MarkedLinesTest, RandomWritesBetweenLines)
{
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto next = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        MarkedRun run;
        run.load(base_scene(seed));
        auto store = [&] {
            uint32_t addr = 0;
            switch (next(4)) {
            case 0: addr = kPal + next(0x400); break;
            case 1: addr = kVram + next(0x20000); break;
            case 2: addr = kOam + next(0x400); break;
            default: addr = kIo + next(gba::kPpuLineRegisterBytes); break;
            }
            uint32_t value = static_cast<uint32_t>(rng());
            if (addr == kIo || addr == kIo + 1) {
                static const uint16_t kModes[] = {0x1340, 0x0340, 0x1F40, 0x3340, 0x1140, 0x1541, 0x0403, 0x1B40};
                addr = kIo;
                value = kModes[next(8)];
            }
            switch (next(3)) {
            case 0: run.bus.write8(addr, static_cast<uint8_t>(value)); break;
            case 1: run.bus.write16(addr, static_cast<uint16_t>(value)); break;
            default: run.bus.write32(addr, value); break;
            }
        };
        for (uint32_t f = 0; f < 24; ++f) {
            // Some frames without a write, some with a few, some with many.
            const uint32_t writes = f % 3 == 0 ? 0 : f % 3 == 1 ? 1 + next(4) : 20 + next(40);
            std::vector<uint32_t> at(writes);
            for (uint32_t& y : at) y = next(gba::kPpuScreenHeight);
            run.frame([&](uint32_t y) {
                for (uint32_t w : at)
                    if (w == y) store();
            });
            ASSERT_TRUE(run.kept() == run.drawn())
                << "frame " << f << ": " << first_difference(run.kept(), run.drawn());
        }
    }
}

}  // namespace
