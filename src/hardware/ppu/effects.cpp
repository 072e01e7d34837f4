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

// Colour of a column from its two front-most records.
[[gnu::always_inline]] inline uint16_t compose(const PpuPixel& t, const PpuPixel& b, const Blend& bl)
{
    if (!t.first_target) return t.color;
    const bool t_object = t.layer == kPpuLayerObject;
    if ((bl.mode == 1 || t_object) && b.valid && b.second_target && !(t_object && b.layer == kPpuLayerObject)) {
        const Channels x = split(t.color), y = split(b.color);
        const Channels m = {std::min<uint32_t>((x.r * bl.eva + y.r * bl.evb + 8) >> 4, 31),
                            std::min<uint32_t>((x.g6 * bl.eva + y.g6 * bl.evb + 8) >> 4, 63),
                            std::min<uint32_t>((x.b * bl.eva + y.b * bl.evb + 8) >> 4, 31)};
        return join(m);
    }
    if (bl.brightness) {
        Channels x = split(t.color);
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
    return t.color;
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
    const int64_t screen_end = int64_t{r.left} + kPpuScreenWidth;
    uint16_t colors[kPpuMaxRowWidth];
    for (uint32_t c = 0; c < r.width; ++c) colors[c] = compose(r.buf.top[c], r.buf.below[c], blend);
    if (black_margins || blank_left || blank_right) {
        for (uint32_t c = 0; c < r.width; ++c) {
            const int64_t col = c;
            if ((black_margins && r.is_margin_column(c)) || (blank_left && col < r.left) ||
                (blank_right && col >= screen_end))
                colors[c] = 0;  // black
        }
    }
    ppu_widen_row(colors, r.out, r.width);
}

}  // namespace gba
