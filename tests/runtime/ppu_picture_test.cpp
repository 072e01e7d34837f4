// The picture cartridge (tests/cart/picture.s) run instruction by instruction
// in force-interpret mode on the whole machine: bus, I/O, DMA, scheduler and
// PPU. At every stage the completed frame must be exactly the picture the
// cartridge draws, which this file draws again, pixel by pixel, from the same
// palettes, tile bitmaps, objects and rectangles.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hardware/ppu/ppu.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "support/cart_image.h"
#include "support/cart_machine.h"

namespace {

constexpr int kWidth = 240;
constexpr int kHeight = 160;
constexpr uint32_t kStageOffset = 0x100;  // STAGE, 0x03000100
constexpr uint64_t kFrameCycles = 280896;

// ---- What the cartridge loads ------------------------------------------------------

constexpr std::array<uint16_t, 32> kBgPalette = {
    0x1CE7, 0x4243, 0x265B, 0xDD96, 0x5E6A, 0x55AC, 0x0463, 0x3B4A, 0x4DE4, 0x1FCF, 0x8CC8,
    0x6834, 0x5BAE, 0x4CA8, 0x158D, 0x2E82, 0x1FF1, 0x87F0, 0x33F5, 0x53A2, 0x00D9, 0x3C23,
    0x4CC3, 0x4D14, 0xEA42, 0x668D, 0x35C9, 0x7658, 0x5FD8, 0x699F, 0x3F20, 0x8E46,
};
constexpr uint16_t kBgColour255 = 0x6F7B;  // written before the mode 4 pages
constexpr std::array<uint16_t, 32> kObjPalette = {
    0x0000, 0x5ED0, 0xC763, 0x6088, 0x3A7C, 0x37C9, 0x26AD, 0xEDBB, 0x0E0B, 0x604A, 0x07BD,
    0x5438, 0xE7FD, 0x5C80, 0x1867, 0x6A42, 0x70FA, 0xD4C6, 0x0F4B, 0x1DD2, 0x2E01, 0x0FF1,
    0xCA66, 0x535F, 0x355C, 0x02C8, 0x559D, 0x8473, 0x3CC8, 0x3F91, 0x5C00, 0x5F4E,
};

// 16-colour tiles: a word per row, pixel 0 in the low nibble.
using Tile4 = std::array<uint32_t, 8>;

constexpr std::array<Tile4, 5> kBgTiles = {{
    {{0, 0, 0, 0, 0, 0, 0, 0}},
    {{0xC5ECFDCC, 0xA8576E3A, 0xCDD1FFA3, 0xC7336C77, 0x4597AF62, 0xDD6C95F9, 0x79F6DE48, 0xB1FA2DCA}},
    {{0x310008C0, 0xD6600602, 0x260F3A00, 0xE8050F74, 0xC302EA96, 0x00097EF7, 0x00A6032E, 0xE286DD0B}},
    {{0x9CBC1AA8, 0xC3474E8E, 0xBC1CBFCB, 0x48D5814C, 0x36327A72, 0x6F4EE83B, 0x82A83D45, 0x71D7C9EC}},
    {{0xEB4008E0, 0x0A000000, 0x01C10C42, 0x90C01A05, 0x51008006, 0x04C6B004, 0x1CC00410, 0x0000EE90}},
}};

// The 16 x 16 object's four tiles, in one-dimensional order: top left, top
// right, bottom left, bottom right.
constexpr std::array<Tile4, 4> kObjBigTiles = {{
    {{0x33E09488, 0x0ED8C408, 0xD3D08C27, 0xB4FFE056, 0x0208F0D1, 0x90942862, 0x0BE83E10, 0x6B0AF1D2}},
    {{0x9000E260, 0x270D2F20, 0x0EB08A61, 0x001600A1, 0xA575D003, 0x063E045A, 0xC28EA9CE, 0x8C502400}},
    {{0xCA8F00BE, 0x6DE6B080, 0x01900830, 0xFDFD06E0, 0x159B010C, 0x0AFBE709, 0x90ED528B, 0x692B812A}},
    {{0x07705FC4, 0x0130F63C, 0x75EA5E0F, 0x0E591D03, 0x97017B52, 0x8DFACBC0, 0x620FFA47, 0xB792A05B}},
}};
// The 8 x 8 256-colour object: four pixels a word, pixel 0 in the low byte.
constexpr std::array<uint32_t, 16> kObj256Tile = {
    0x1D1C0015, 0x00011500, 0x160C0007, 0x13000F04, 0x18101C1F, 0x1D0D0007, 0x1F001B0D, 0x00001D11,
    0x1E0A0000, 0x140F0006, 0x130C0700, 0x000B1612, 0x031D1100, 0x1705050B, 0x05000519, 0x0C151E19,
};
constexpr Tile4 kObjSmallTile = {
    {0xD0F1AD0D, 0x0B1C0B0A, 0x40001BF4, 0x0901089E, 0x0D00D050, 0xAA11C020, 0x11963D0E, 0xA2400000}};

// BG0: priority 1, 256 x 256, scrolled by (499 & 0x1FF, 250).
constexpr int kBg0Priority = 1;
constexpr int kBg0Hofs = 499;
constexpr int kBg0Vofs = 250;

// Map cell (col, row) of the 32 x 32 map, as the cartridge's loop fills it.
struct Cell {
    int tile;
    bool hflip;
    bool vflip;
    int bank;
};
Cell map_cell(int col, int row)
{
    return Cell{((col + row) & 3) + 1, (col & 1) != 0, (row & 1) != 0, (col >> 3) & 1};
}

enum class Bitmap { kBig16, kSmall256, kSmall16 };

struct Sprite {
    int x;
    int y;
    int size;  // square
    Bitmap bitmap;
    int bank;
    int priority;
    bool hflip;
    bool vflip;
};

// OAM entries 0-4, in order; all others are disabled.
const std::array<Sprite, 5> kSprites = {{
    {100, 40, 16, Bitmap::kBig16, 1, 0, true, false},
    {108, 48, 8, Bitmap::kSmall256, 0, 0, false, false},  // overlaps entry 0: behind it
    {60, 90, 16, Bitmap::kBig16, 0, 2, false, true},      // behind BG0, seen through its holes
    {236, 156, 8, Bitmap::kSmall16, 1, 1, true, false},   // BG0's priority, cut at the right and bottom
    {-4, -4, 8, Bitmap::kSmall16, 0, 0, false, true},     // cut at the left and top
}};

struct Rect {
    int x;
    int y;
    int w;
    int h;
    uint16_t value;  // colour (mode 3) or palette index (mode 4)
};

constexpr uint16_t kMode3Fill = 0x4210;
constexpr std::array<Rect, 6> kMode3Rects = {{
    {10, 20, 50, 50, 0x001F},
    {40, 50, 100, 50, 0x03E0},
    {200, 140, 40, 20, 0x7C00},
    {120, 0, 1, 160, 0xFFFF},
    {33, 5, 3, 1, 0x5294},
    {0, 159, 240, 1, 0x2D6B},
}};
constexpr std::array<Rect, 5> kPage0Rects = {{
    {0, 0, 240, 160, 1},
    {20, 10, 60, 40, 2},
    {50, 30, 40, 40, 0},  // index 0: the backdrop shows
    {230, 150, 10, 10, 255},
    {100, 100, 2, 60, 17},
}};
constexpr std::array<Rect, 5> kPage1Rects = {{
    {0, 0, 240, 160, 5},
    {0, 0, 120, 80, 3},
    {120, 80, 120, 80, 31},
    {200, 0, 40, 20, 0},
    {60, 40, 120, 80, 16},
}};

// ---- Drawing the expected pictures ---------------------------------------------------

// 240 x 160, 24-bit RGB, row-major.
class Picture {
public:
    Picture() : rgb_(static_cast<size_t>(kWidth) * kHeight * 3, 0) {}

    void set(int x, int y, uint16_t colour)
    {
        uint8_t* p = &rgb_[(static_cast<size_t>(y) * kWidth + x) * 3];
        p[0] = widen(colour & 31);
        p[1] = widen((colour >> 5) & 31);
        p[2] = widen((colour >> 10) & 31);
    }
    const uint8_t* at(int x, int y) const { return &rgb_[(static_cast<size_t>(y) * kWidth + x) * 3]; }

private:
    static uint8_t widen(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
    std::vector<uint8_t> rgb_;
};

int nibble(const Tile4& tile, int x, int y)
{
    return static_cast<int>((tile[y] >> (4 * x)) & 15);
}

// Object palette index at texel (tx, ty) of the unflipped bitmap, 0 = transparent.
int sprite_texel(const Sprite& s, int tx, int ty)
{
    switch (s.bitmap) {
    case Bitmap::kBig16: {
        const int n = nibble(kObjBigTiles[(ty / 8) * 2 + tx / 8], tx % 8, ty % 8);
        return n == 0 ? 0 : s.bank * 16 + n;
    }
    case Bitmap::kSmall256: return static_cast<int>((kObj256Tile[ty * 2 + tx / 4] >> (8 * (tx % 4))) & 0xFF);
    case Bitmap::kSmall16: {
        const int n = nibble(kObjSmallTile, tx, ty);
        return n == 0 ? 0 : s.bank * 16 + n;
    }
    }
    return 0;
}

// BG palette index of BG0 at screen (x, y), 0 = transparent.
int bg0_index(int x, int y)
{
    const int u = (kBg0Hofs + x) & 255;
    const int v = (kBg0Vofs + y) & 255;
    const Cell c = map_cell(u / 8, v / 8);
    const int px = c.hflip ? 7 - u % 8 : u % 8;
    const int py = c.vflip ? 7 - v % 8 : v % 8;
    const int n = nibble(kBgTiles[c.tile], px, py);
    return n == 0 ? 0 : c.bank * 16 + n;
}

// Mode 0: among the objects covering a pixel the one of best priority,
// then lowest OAM entry, is the object pixel; it is in front of BG0 when its
// priority is BG0's or better; the backdrop is behind everything.
Picture mode0_picture()
{
    Picture pic;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Sprite* front = nullptr;
            int front_index = 0;
            for (const Sprite& s : kSprites) {
                const int tx = x - s.x;
                const int ty = y - s.y;
                if (tx < 0 || ty < 0 || tx >= s.size || ty >= s.size) continue;
                const int index = sprite_texel(s, s.hflip ? s.size - 1 - tx : tx, s.vflip ? s.size - 1 - ty : ty);
                if (index == 0) continue;
                if (front == nullptr || s.priority < front->priority) {
                    front = &s;
                    front_index = index;
                }
            }
            const int bg = bg0_index(x, y);
            if (front != nullptr && (bg == 0 || front->priority <= kBg0Priority)) {
                pic.set(x, y, kObjPalette[front_index]);
            } else {
                pic.set(x, y, kBgPalette[bg]);  // index 0: the backdrop
            }
        }
    }
    return pic;
}

template <size_t N>
std::vector<uint16_t> painted(uint16_t fill, const std::array<Rect, N>& rects)
{
    std::vector<uint16_t> px(static_cast<size_t>(kWidth) * kHeight, fill);
    for (const Rect& r : rects)
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) px[static_cast<size_t>(y) * kWidth + x] = r.value;
    return px;
}

Picture mode3_picture()
{
    const std::vector<uint16_t> px = painted(kMode3Fill, kMode3Rects);
    Picture pic;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) pic.set(x, y, px[static_cast<size_t>(y) * kWidth + x]);
    return pic;
}

template <size_t N>
Picture mode4_picture(const std::array<Rect, N>& rects)
{
    const std::vector<uint16_t> px = painted(0, rects);
    Picture pic;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint16_t index = px[static_cast<size_t>(y) * kWidth + x];
            // Index 0 is transparent: the backdrop, BG colour 0, shows.
            pic.set(x, y, index == 255 ? kBgColour255 : kBgPalette.at(index));
        }
    }
    return pic;
}

// The screen area of a frame without margins against the expected picture.
testing::AssertionResult same_picture(const uint8_t* frame, const Picture& want)
{
    int wrong = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* got = frame + (static_cast<size_t>(y) * kWidth + x) * 3;
            const uint8_t* exp = want.at(x, y);
            if (std::memcmp(got, exp, 3) == 0) continue;
            if (wrong++ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "first at (%d, %d): got %02x%02x%02x, want %02x%02x%02x", x, y, got[0],
                              got[1], got[2], exp[0], exp[1], exp[2]);
                first = text;
            }
        }
    }
    if (wrong == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << wrong << " of " << kWidth * kHeight << " pixels differ; " << first;
}

// ---- The machine ---------------------------------------------------------------------

class PictureCartTest : public ostrel::test::CartMachineTest {
protected:
    void SetUp() override { start_cart(ostrel_test::cart_image("picture"), 0x600u, "picture cartridge missing"); }

    uint32_t stage() const
    {
        uint32_t v;
        std::memcpy(&v, bus->iwram() + kStageOffset, 4);
        return v;
    }

    // Interprets until `done` holds or `frames` frames of guest time pass.
    bool run_until(const std::function<bool()>& done, uint64_t frames)
    {
        const uint64_t limit = g_runtime_cycles + frames * kFrameCycles;
        while (!done()) {
            if (g_runtime_cycles > limit) return false;
            runtime_force_interpret();
        }
        return true;
    }
};

struct StageCase {
    uint32_t stage;
    const char* what;
    Picture picture;
};

TEST_F(PictureCartTest, EveryFrameOfEveryStageIsExactlyThePictureDrawn)
{
    const std::vector<StageCase> stages = {
        {1, "mode 0: scrolled text BG0 and objects", mode0_picture()},
        {2, "mode 3: rectangles over a DMA fill", mode3_picture()},
        {3, "mode 4: page 0 while page 1 is drawn", mode4_picture(kPage0Rects)},
        {4, "mode 4: page 1 after the flip", mode4_picture(kPage1Rects)},
    };
    for (const StageCase& c : stages) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(run_until([&] { return stage() == c.stage; }, 12)) << "stage " << c.stage << " never began";
        // The stage began in a vblank: every frame completed from the next
        // vblank on was drawn from its content alone. The cartridge holds a
        // stage for four frames; three are checked.
        const uint64_t began = g_runtime_vblank_starts;
        for (uint64_t k = 1; k <= 3; ++k) {
            SCOPED_TRACE(k);
            ASSERT_TRUE(run_until([&] { return g_runtime_vblank_starts == began + k; }, 2));
            ASSERT_EQ(stage(), c.stage) << "the cartridge moved on early";
            EXPECT_TRUE(same_picture(ppu->front_buffer.data(), c.picture));
        }
    }
}

}  // namespace
