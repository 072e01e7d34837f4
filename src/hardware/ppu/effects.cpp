// Window evaluation (a 6-bit control word per pixel) and the final composition of each
// column's two front-most pixels with alpha blending and brightness changes.
#include <algorithm>

#include "hardware/ppu/render_internal.h"

namespace gba {

PpuWindowRegs ppu_window_regs(uint16_t dispcnt, const uint8_t* io)
{
    PpuWindowRegs w;
    w.dispcnt = dispcnt;
    for (int i = 0; i < 2; ++i) {
        const uint16_t h = ppu_rd16(io + 0x40 + 2 * i);
        const uint16_t v = ppu_rd16(io + 0x44 + 2 * i);
        w.x1[i] = static_cast<uint8_t>(h >> 8);
        w.x2[i] = static_cast<uint8_t>(h);
        w.y1[i] = static_cast<uint8_t>(v >> 8);
        w.y2[i] = static_cast<uint8_t>(v);
    }
    const uint16_t winin = ppu_rd16(io + 0x48);
    const uint16_t winout = ppu_rd16(io + 0x4A);
    w.inside[0] = winin & kPpuWinAll;
    w.inside[1] = (winin >> 8) & kPpuWinAll;
    w.outside = winout & kPpuWinAll;
    w.obj_inside = (winout >> 8) & kPpuWinAll;
    return w;
}

// A window whose start lies past its end reaches to the screen's edge instead of wrapping.
bool PpuWindowRegs::covers(int i, int32_t x, int32_t y) const
{
    if (!((dispcnt >> (13 + i)) & 1)) return false;
    const int32_t bottom = (y2[i] > 160 || y1[i] > y2[i]) ? 160 : y2[i];
    const int32_t right = (x2[i] > 240 || x1[i] > x2[i]) ? 240 : x2[i];
    return y >= y1[i] && y < bottom && x >= x1[i] && x < right;
}

uint8_t ppu_window_eval(const PpuWindowRegs& w, const uint8_t* objwin, int32_t x, int32_t y)
{
    if (w.covers(0, x, y)) return w.inside[0];
    if (w.covers(1, x, y)) return w.inside[1];
    if ((w.dispcnt & 0x8000) && objwin != nullptr && static_cast<uint32_t>(x) < kPpuScreenWidth && objwin[x])
        return w.obj_inside;
    return w.outside;
}

void ppu_fill_window_bits(PpuRow& r)
{
    if (!r.win.any()) {
        std::fill(r.bits, r.bits + r.width, kPpuWinAll);
        return;
    }
    const uint8_t* objwin = r.objwin_on ? r.objwin : nullptr;
    for (uint32_t c = 0; c < r.width; ++c)
        r.bits[c] = ppu_window_eval(r.win, objwin, static_cast<int32_t>(c) - r.left, r.line);
}

namespace {

// Channels for the arithmetic: 5-bit red and blue, 6-bit green whose lowest bit is colour bit 15.
struct Channels {
    uint32_t r, g6, b;
};

Channels split(uint16_t c)
{
    return {c & 31u, ((c >> 5) & 31u) * 2 + (c >> 15), (c >> 10) & 31u};
}

uint16_t join(const Channels& ch)
{
    return static_cast<uint16_t>(ch.r | ((ch.g6 >> 1) << 5) | (ch.b << 10));
}

}  // namespace

namespace {

// Blend registers of a row, limited as the hardware limits them.
struct Blend {
    uint32_t mode;  // BLDCNT bits 6-7
    uint32_t eva, evb, evy;
    bool brightness;  // BLDCNT bit 7 and EVY not 0

    Blend(uint16_t bldcnt, uint16_t bldalpha, uint16_t bldy)
        : mode((bldcnt >> 6) & 3),
          eva(std::min<uint32_t>(bldalpha & 31, 16)),
          evb(std::min<uint32_t>((bldalpha >> 8) & 31, 16)),
          evy(std::min<uint32_t>(bldy & 31, 16)),
          brightness((bldcnt & 0x80) && (bldy & 31) != 0)
    {
    }
};

// A colour spread out for alpha blending, which is worked on all three channels at once: red,
// 6-bit green and blue sit 21 bits apart, wide enough for eva * x + evb * y + 8 (at most 2,024).
constexpr uint64_t spread_of(uint32_t c)
{
    return (c & 31u) | (uint64_t{((c >> 5) & 31u) * 2 + ((c >> 15) & 1u)} << 21) | (uint64_t{(c >> 10) & 31u} << 42);
}

// The spread form of a colour's low byte and of its high byte; they add without carries.
struct SpreadTables {
    uint64_t lo[256];
    uint64_t hi[256];
};

constexpr SpreadTables make_spread_tables()
{
    SpreadTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        t.lo[b] = spread_of(b);
        t.hi[b] = spread_of(b << 8);
    }
    return t;
}

constexpr SpreadTables kSpread = make_spread_tables();

inline uint64_t spread(uint32_t c)
{
    return kSpread.lo[c & 0xFF] + kSpread.hi[(c >> 8) & 0xFF];
}

// Colour of a column from its two front-most records (as words).
template <bool Bright>
[[gnu::always_inline]] inline uint32_t compose(uint64_t t, uint64_t b, const Blend& bl)
{
    const uint32_t tc = static_cast<uint32_t>(t >> 32) & 0xFFFFu;
    const uint32_t tflags = static_cast<uint32_t>(t >> 48), bflags = static_cast<uint32_t>(b >> 48);
    if (!(tflags & 0x08)) return tc;  // not a first target
    const bool t_object = (tflags & 7) == kPpuLayerObject;
    const bool b_object = (bflags & 7) == kPpuLayerObject;
    // The lower record must be valid and a second target.
    if ((bl.mode == 1 || t_object) && (bflags & 0x30) == 0x30 && !(t_object && b_object)) {
        const uint64_t s = spread(tc) * bl.eva + spread(static_cast<uint32_t>(b >> 32) & 0xFFFFu) * bl.evb +
                           (uint64_t{8} | (uint64_t{8} << 21) | (uint64_t{8} << 42));
        const uint32_t mr = std::min<uint32_t>(static_cast<uint32_t>(s >> 4) & 127, 31);
        const uint32_t mg = std::min<uint32_t>(static_cast<uint32_t>(s >> 25) & 127, 63);
        const uint32_t mb = std::min<uint32_t>(static_cast<uint32_t>(s >> 46) & 127, 31);
        return mr | ((mg >> 1) << 5) | (mb << 10);
    }
    if (!Bright) return tc;
    Channels x = split(static_cast<uint16_t>(tc));
    if (bl.mode == 2) {  // increase rounds with +8
        x.r += ((31 - x.r) * bl.evy + 8) >> 4;
        x.g6 += ((63 - x.g6) * bl.evy + 8) >> 4;
        x.b += ((31 - x.b) * bl.evy + 8) >> 4;
    } else {  // decrease rounds with +7
        x.r -= (x.r * bl.evy + 7) >> 4;
        x.g6 -= (x.g6 * bl.evy + 7) >> 4;
        x.b -= (x.b * bl.evy + 7) >> 4;
    }
    return join(x);
}

template <bool Bright>
void compose_row_as(PpuRow& r, const Blend blend, uint16_t* colors)
{
    const Blend bl = blend;  // a local: stores to the output bytes cannot change it
    const PpuPixel* top = r.buf.top;
    const PpuPixel* below = r.buf.below;
    auto color_at = [&](uint32_t c) __attribute__((always_inline))->uint32_t
    {
        return compose<Bright>(ppu_pixel_word(top[c]), ppu_pixel_word(below[c]), bl);
    };
    if (colors == nullptr) {  // straight to the output
        ppu_widen_row_from(r.out, r.width, color_at);
        return;
    }
    for (uint32_t c = 0; c < r.width; ++c) colors[c] = static_cast<uint16_t>(color_at(c));
}

}  // namespace

void ppu_compose_row(PpuRow& r)
{
    const Blend blend(r.bldcnt, ppu_rd16(r.io + 0x52), ppu_rd16(r.io + 0x54));
    const bool any_bg = (r.dispcnt & 0x0F00) != 0;
    const bool pillarbox = r.wide && any_bg && g_ppu_pillarbox;
    const bool blank_left = r.wide && any_bg && g_ppu_blank_left;
    const bool blank_right = r.wide && any_bg && g_ppu_blank_right;
    const bool black_margins = r.margin_black || pillarbox;
    if (!(black_margins || blank_left || blank_right)) {
        blend.brightness ? compose_row_as<true>(r, blend, nullptr) : compose_row_as<false>(r, blend, nullptr);
        return;
    }
    const int64_t screen_end = int64_t{r.left} + kPpuScreenWidth;
    uint16_t colors[kPpuMaxRowWidth];
    blend.brightness ? compose_row_as<true>(r, blend, colors) : compose_row_as<false>(r, blend, colors);
    for (uint32_t c = 0; c < r.width; ++c) {
        const int64_t col = c;
        if ((black_margins && r.is_margin_column(c)) || (blank_left && col < r.left) ||
            (blank_right && col >= screen_end))
            colors[c] = 0;  // black
    }
    ppu_widen_row(colors, r.out, r.width);
}

}  // namespace gba
