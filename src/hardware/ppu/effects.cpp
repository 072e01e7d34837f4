// Window evaluation (a 6-bit control word per pixel) and the final composition of each
// column's two front-most pixels with alpha blending and brightness changes.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hardware/ppu/ppu.h"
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

// Eight 16-bit lanes; the arithmetic below is the same in every lane.
using U16x8 = PpuU16x8;

// Colours (lanes 0-7) and flag bytes (in the low byte of lanes 0-7) of eight records.
struct RecordLanes {
    U16x8 color, flags;
};

// A record keeps its colour in 16-bit lane 2 of its word and its flags in lane 3.
[[gnu::always_inline]] inline RecordLanes record_lanes(const PpuPixel* p)
{
#if defined(__SSE2__)
    // The records' high words (colour, then flags), then each half sign-extended and packed
    // back: a signed pack of sign-extended halves keeps their bits.
    const __m128 q0 = _mm_loadu_ps(reinterpret_cast<const float*>(p));
    const __m128 q1 = _mm_loadu_ps(reinterpret_cast<const float*>(p) + 4);
    const __m128 q2 = _mm_loadu_ps(reinterpret_cast<const float*>(p) + 8);
    const __m128 q3 = _mm_loadu_ps(reinterpret_cast<const float*>(p) + 12);
    const __m128i h0 = _mm_castps_si128(_mm_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i h1 = _mm_castps_si128(_mm_shuffle_ps(q2, q3, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i color =
        _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(h0, 16), 16), _mm_srai_epi32(_mm_slli_epi32(h1, 16), 16));
    const __m128i flags = _mm_packs_epi32(_mm_srai_epi32(h0, 16), _mm_srai_epi32(h1, 16));
    return {reinterpret_cast<U16x8>(color), reinterpret_cast<U16x8>(flags)};
#else
    U16x8 q[4];
    std::memcpy(q, p, sizeof q);
    const U16x8 lo = __builtin_shufflevector(q[0], q[1], 2, 6, 10, 14, 3, 7, 11, 15);
    const U16x8 hi = __builtin_shufflevector(q[2], q[3], 2, 6, 10, 14, 3, 7, 11, 15);
    return {__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 8, 9, 10, 11),
            __builtin_shufflevector(lo, hi, 4, 5, 6, 7, 12, 13, 14, 15)};
#endif
}

// The colours of a row's columns (`colors` has room for the width rounded up to eight), eight
// columns at a time: every result is worked out and the one each column takes picked with
// masks, since whether a column blends changes unpredictably from column to column. Direct
// rows (nothing blacked out) go straight to the output.
template <bool Bright, bool Direct>
void compose_colors(const PpuRow& r, const PpuBlend& bl, uint16_t* colors)
{
    static_assert(sizeof(PpuPixel) * 8 == 4 * sizeof(U16x8));
    const uint32_t width = r.width;
    const uint16_t alpha_mode = bl.mode == 1 ? 0xFFFF : 0;
    PpuPixel tail_top[8], tail_below[8];
    for (uint32_t c = 0; c < width; c += 8) {
        const PpuPixel* top = r.buf.top + c;
        const PpuPixel* below = r.buf.below + c;
        if (width - c < 8) {  // the last columns of a row whose width is not a multiple of 8
            for (uint32_t k = 0; k < 8; ++k) {
                tail_top[k] = c + k < width ? top[k] : kPpuEmptyPixel;
                tail_below[k] = c + k < width ? below[k] : kPpuEmptyPixel;
            }
            top = tail_top;
            below = tail_below;
        }
        const RecordLanes tl = record_lanes(top), bl_ = record_lanes(below);
        const U16x8 t = tl.color, b = bl_.color;
        const U16x8 first = reinterpret_cast<U16x8>((tl.flags & 0x08) != 0);
        const U16x8 t_object = reinterpret_cast<U16x8>((tl.flags & 7) == kPpuLayerObject);
        const U16x8 b_object = reinterpret_cast<U16x8>((bl_.flags & 7) == kPpuLayerObject);
        // The lower record must be valid and a second target.
        const U16x8 second = reinterpret_cast<U16x8>((bl_.flags & 0x30) == 0x30);
        const U16x8 a = first & (alpha_mode | t_object) & second & ~(t_object & b_object);
        const U16x8 out = ppu_effect_lanes<Bright>(t, b, a, first, bl);
        if constexpr (Direct)
            ppu_widen_group(out, r.out, c, width);
        else
            std::memcpy(colors + c, &out, sizeof out);
    }
}

}  // namespace

void ppu_compose_row(PpuRow& r)
{
    const PpuBlend blend(r.bldcnt, ppu_rd16(r.io + 0x52), ppu_rd16(r.io + 0x54));
    const bool any_bg = (r.dispcnt & 0x0F00) != 0;
    const bool pillarbox = r.wide && any_bg && g_ppu_pillarbox;
    const bool blank_left = r.wide && any_bg && g_ppu_blank_left;
    const bool blank_right = r.wide && any_bg && g_ppu_blank_right;
    const bool black_margins = r.margin_black || pillarbox;
    alignas(16) uint16_t colors[kPpuMaxRowWidth];
    if (!black_margins && !blank_left && !blank_right) {
        blend.brightness ? compose_colors<true, true>(r, blend, colors) : compose_colors<false, true>(r, blend, colors);
        return;
    }
    blend.brightness ? compose_colors<true, false>(r, blend, colors) : compose_colors<false, false>(r, blend, colors);
    if (black_margins || blank_left || blank_right) {
        const int64_t screen_end = int64_t{r.left} + kPpuScreenWidth;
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
