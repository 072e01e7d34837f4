// The picture the demo game cartridge (tests/cart/demo_game.s) shows,
// drawn here from what the cartridge is written to show.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel_test {

// Builds a reference frame in memory: expected_picture fills every pixel from either the tiled
// text screen or the bitmap gradient, then puts three 8x8 sprites on top. The view's fields alone
// select what is drawn, so equal views give equal pictures. Colours stay at 0 to 31 a channel
// until put widens them to bytes.
struct Rgb15 {
    uint32_t r, g, b;
};

constexpr Rgb15 kBackdrop{2, 4, 10};
constexpr Rgb15 kRed{31, 0, 0};
constexpr Rgb15 kGreen{0, 31, 0};
constexpr Rgb15 kYellow{31, 31, 0};
constexpr Rgb15 kBlue{0, 0, 31};
constexpr Rgb15 kWhite{31, 31, 31};
constexpr Rgb15 kMagenta{31, 0, 31};
constexpr Rgb15 kCyan{0, 31, 31};

struct DemoView {
    uint32_t boots = 1;   // the SRAM counter after this boot
    bool moved = false;   // Right was pressed
    bool bitmap = false;  // A was pressed
};

class Picture {
public:
    static constexpr uint32_t kW = 240, kH = 160;
    std::vector<uint8_t> rgb = std::vector<uint8_t>(kW * kH * 3);

    // Callers keep x below kW and y below kH, as the index is not checked.
    void put(uint32_t x, uint32_t y, Rgb15 c)
    {
        uint8_t* p = &rgb[(y * kW + x) * 3];
        // Repeating the top three bits at the bottom spans the full byte range: 31 becomes 248 | 7
        // = 255, and 4 becomes 32 | 1 = 33.
        p[0] = static_cast<uint8_t>((c.r << 3) | (c.r >> 2));
        p[1] = static_cast<uint8_t>((c.g << 3) | (c.g >> 2));
        p[2] = static_cast<uint8_t>((c.b << 3) | (c.b >> 2));
    }
};

inline Rgb15 text_screen_pixel(const DemoView& v, uint32_t x, uint32_t y)
{
    const uint32_t col = x / 8, row = y / 8;
    // A row has 240 / 8 = 30 columns, so higher counts look the same as 30.
    const uint32_t pips = v.boots < 30 ? v.boots : 30;
    if (row == 0 && col < pips) return kYellow;
    if (row >= 2 && row < 20) {
        if ((col + row) % 2 == 0) return x % 8 < 4 ? kRed : kGreen;
        return kBlue;
    }
    return kBackdrop;
}

inline Rgb15 bitmap_pixel(uint32_t x, uint32_t y)
{
    // The largest values are 29, 19 and 398 >> 4 = 24, so each channel fits five bits.
    return {x >> 3, y >> 3, (x + y) >> 4};
}

inline void draw_sprite(Picture& pic, uint32_t sx, uint32_t sy, bool framed)
{
    for (uint32_t py = 0; py < 8; ++py) {
        for (uint32_t px = 0; px < 8; ++px) {
            const bool edge = px == 0 || px == 7 || py == 0 || py == 7;
            pic.put(sx + px, sy + py, framed ? (edge ? kCyan : kMagenta) : kWhite);
        }
    }
}

inline Picture expected_picture(const DemoView& v)
{
    Picture pic;
    for (uint32_t y = 0; y < Picture::kH; ++y) {
        for (uint32_t x = 0; x < Picture::kW; ++x)
            pic.put(x, y, v.bitmap ? bitmap_pixel(x, y) : text_screen_pixel(v, x, y));
    }
    // Sprites come after the background because put overwrites.
    draw_sprite(pic, 200, 120, false);
    draw_sprite(pic, 100, 40, false);
    draw_sprite(pic, v.moved ? 160 : 40, 80, true);
    return pic;
}

}  // namespace ostrel_test
