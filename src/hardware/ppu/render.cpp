// Scanline renderer core: row set-up, backdrop and the text, affine and bitmap backgrounds,
// and ppu_draw_line, which runs the steps for one 240-pixel screen line.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <type_traits>

#include "hardware/ppu/ppu.h"
#include "hardware/ppu/render_internal.h"

namespace gba {
namespace {

int32_t sign_extend28(uint32_t v)
{
    v &= 0x0FFFFFFFu;
    return (v & 0x08000000u) ? static_cast<int32_t>(v | 0xF0000000u) : static_cast<int32_t>(v);
}

// Record of a background pixel before its colour and first-target flag are known.
PpuPixel background_proto(const PpuRow& r, uint32_t n)
{
    PpuPixel p{};
    p.key = ppu_background_key(r.io, n);
    p.layer = static_cast<uint8_t>(n);
    p.second_target = static_cast<uint8_t>((r.bldcnt >> (8 + n)) & 1);
    p.valid = 1;
    return p;
}

// Backgrounds are drawn from the back to the front over the backdrop (ppu_draw_backgrounds),
// and keys never tie, so a background pixel always goes on top.
[[gnu::always_inline]] inline void put_background_pixel(PpuRow& r, uint32_t c, PpuPixel p, uint16_t color,
                                                        uint8_t control, bool first)
{
    p.color = color;
    p.first_target = static_cast<uint8_t>(first && (control & kPpuWinEffects));
    if (r.visible) ppu_depth_lower(r, c, p.key);
    r.buf.below[c] = r.buf.top[c];
    r.buf.top[c] = p;
}

// --- text backgrounds ------------------------------------------------------------------

bool in_rect(int32_t x, int32_t y, uint32_t rx, uint32_t ry, uint32_t rw, uint32_t rh)
{
    return x >= static_cast<int32_t>(rx) && x < static_cast<int32_t>(rx + rw) && y >= static_cast<int32_t>(ry) &&
           y < static_cast<int32_t>(ry + rh);
}

// Kept background pixels (frame override with bg_keep): the front-most one per column.
void keep_pixel(PpuRow& r, uint32_t c, const PpuPixel& p, uint32_t u, uint32_t v)
{
    const PpuObjectTransform* t = r.transform;
    if (!in_rect(static_cast<int32_t>(u >> 3), static_cast<int32_t>(v >> 3), t->tile_rect_x, t->tile_rect_y,
                 t->tile_rect_w, t->tile_rect_h))
        return;
    if (!in_rect(static_cast<int32_t>(c), r.line, t->screen_rect_x, t->screen_rect_y, t->screen_rect_w,
                 t->screen_rect_h))
        return;
    if (c < kPpuScreenWidth && p.key < r.kept[c].key) r.kept[c] = p;
}

// Source position of one text-background pixel after the wide renderer's remap hooks and
// window gate; false when the pixel is skipped.
struct TextSource {
    int32_t x, y;
    uint8_t control;
};

struct TextHooks {
    bool row_remap, pixel_remap, gate_outside;
};

bool text_source(const PpuRow& r, const TextHooks& h, uint32_t n, uint32_t c, TextSource* s)
{
    const uint8_t bit = static_cast<uint8_t>(1u << n);
    const int32_t sx = static_cast<int32_t>(c) - r.left;
    s->x = sx;
    s->y = r.line;
    s->control = r.bits[c];
    bool remapped = false;
    if (h.row_remap) {
        int32_t ox = sx, oy = r.line;
        const int res = g_ppu_bg_row_remap_hook(n, sx, r.line, &ox, &oy);
        if (res < 0) return false;
        if (res != 0) {
            s->x = ox;
            s->y = oy;
            remapped = true;
        }
    }
    if (!(r.bits[c] & bit) && !(h.gate_outside && ppu_outside_screen(sx, r.line))) return false;
    if (!remapped && h.pixel_remap) {
        int32_t ox = sx;
        const int res = g_ppu_bg_pixel_remap_hook(n, static_cast<int32_t>(c), r.line, &ox);
        if (res < 0) return false;
        if (res != 0) {
            s->x = ox;
            remapped = true;
        }
    }
    if (remapped && static_cast<uint32_t>(s->x) < kPpuScreenWidth) {
        s->control = ppu_window_bits_at(r, s->x, s->y);
        if (!(s->control & bit)) return false;
    }
    return true;
}

// The common case (no hooks, no provider, no kept row): one map entry and one tile row per
// run of up to eight columns, the row read as one word. Without windows every column takes
// the background and its effects bit; without a depth map nothing is tracked.
template <bool Windowed, bool Depth>
[[gnu::noinline]] void draw_text_runs_as(PpuRow& r, const PpuTextMap& m, uint32_t n, const PpuPixel& proto, bool first)
{
    const uint8_t bit = static_cast<uint8_t>(1u << n);
    PpuPixel targeted = proto;
    targeted.first_target = first ? 1 : 0;
    PpuPixel plain = proto;
    plain.first_target = 0;
    const uint64_t protos[2] = {ppu_pixel_word(plain), ppu_pixel_word(targeted)};
    const uint64_t unwindowed = protos[1];
    PpuPixel* const top = r.buf.top;
    PpuPixel* const below = r.buf.below;
    auto put = [&](uint32_t c, uint16_t color) {
        uint64_t word = unwindowed;
        if constexpr (Windowed) {
            const uint8_t control = r.bits[c];
            if (!(control & bit)) return;
            word = protos[(control >> 5) & 1];
        }
        if constexpr (Depth) ppu_depth_lower(r, c, proto.key);
        below[c] = top[c];
        ppu_store_pixel(top[c], ppu_with_color(word, color));
    };
    // `run` texels of `texels` (Bits each, screen order) from column c.
    auto put_run = [&](uint32_t c, uint32_t run, auto texels, auto bits, const uint8_t* pal) {
        constexpr uint32_t kBits = decltype(bits)::value;
        constexpr auto kMask = static_cast<decltype(texels)>((1u << kBits) - 1);
        auto one = [&](uint32_t k) {
            const uint32_t index = static_cast<uint32_t>((texels >> (kBits * k)) & kMask);
            if (index != 0) put(c + k, ppu_rd16(pal + index * 2));
        };
        if (run == 8) {
#pragma GCC unroll 8
            for (uint32_t k = 0; k < 8; ++k) one(k);
        } else {
            for (uint32_t k = 0; k < run; ++k) one(k);
        }
    };
    const uint32_t v = (static_cast<uint32_t>(m.vofs) + static_cast<uint32_t>(r.line)) & m.hmask;
    uint32_t c = 0;
    while (c < r.width) {
        const uint32_t u = (static_cast<uint32_t>(m.hofs) + c - static_cast<uint32_t>(r.left)) & m.wmask;
        const uint32_t run = std::min<uint32_t>(8 - (u & 7), r.width - c);
        const uint16_t e = ppu_rd16(r.vram + m.entry_offset(u, v));
        const uint32_t tile = e & 0x3FF;
        const uint32_t py = (e & 0x800) ? 7 - (v & 7) : (v & 7);
        if (m.c256) {
            const uint32_t start = m.char_base + tile * 64;
            if (start > kPpuVramBytes - 1) {  // see PpuTextMap::texel
                c += run;
                continue;
            }
            uint64_t texels;
            std::memcpy(&texels, r.vram + start + py * 8, sizeof texels);
            if (e & 0x400) texels = __builtin_bswap64(texels);
            texels >>= 8 * (u & 7);
            if (texels != 0) put_run(c, run, texels, std::integral_constant<uint32_t, 8>{}, r.palette);
        } else {
            uint32_t texels = ppu_rd32(r.vram + m.char_base + tile * 32 + py * 4);
            if (e & 0x400) texels = ppu_reverse_nibbles(texels);
            texels >>= 4 * (u & 7);
            if (texels != 0) put_run(c, run, texels, std::integral_constant<uint32_t, 4>{}, r.palette + (e >> 12) * 32);
        }
        c += run;
    }
}

void draw_text_runs(PpuRow& r, const PpuTextMap& m, uint32_t n, const PpuPixel& proto, bool first)
{
    const bool windowed = r.win.any();
    const bool depth = r.visible && r.depth != nullptr;
    if (windowed)
        depth ? draw_text_runs_as<true, true>(r, m, n, proto, first)
              : draw_text_runs_as<true, false>(r, m, n, proto, first);
    else
        depth ? draw_text_runs_as<false, true>(r, m, n, proto, first)
              : draw_text_runs_as<false, false>(r, m, n, proto, first);
}

void draw_text_background(PpuRow& r, uint32_t n)
{
    const PpuTextMap m(r.io, n);
    const uint8_t bit = static_cast<uint8_t>(1u << n);
    const bool first = (r.bldcnt >> n) & 1;
    const PpuPixel proto = background_proto(r, n);
    TextHooks hooks{false, false, false};
    if (r.wide) {
        hooks.row_remap = g_ppu_bg_row_remap_hook != nullptr && (g_ppu_bg_row_remap_mask & bit);
        hooks.pixel_remap = g_ppu_bg_pixel_remap_hook != nullptr && (g_ppu_bg_pixel_remap_mask & bit);
        hooks.gate_outside = r.tiles_enabled && !r.window_clamp;
    }
    const bool slow = hooks.row_remap || hooks.pixel_remap || hooks.gate_outside || r.provider != nullptr;
    const bool keep = r.keep && (r.transform->bg_mask & bit);
    if (!slow && !keep) {
        draw_text_runs(r, m, n, proto, first);
        return;
    }

    uint32_t last_offset = ~0u;
    uint16_t map_entry = 0;
    for (uint32_t c = 0; c < r.width; ++c) {
        TextSource s;
        if (slow) {
            if (!text_source(r, hooks, n, c, &s)) continue;
        } else {
            if (!(r.bits[c] & bit)) continue;
            s = {static_cast<int32_t>(c) - r.left, r.line, r.bits[c]};
        }
        // Unsigned sums: a remap hook may hand back any source position.
        const uint32_t u = (static_cast<uint32_t>(m.hofs) + static_cast<uint32_t>(s.x)) & m.wmask;
        const uint32_t v = (static_cast<uint32_t>(m.vofs) + static_cast<uint32_t>(s.y)) & m.hmask;
        const uint32_t off = m.entry_offset(u, v);
        if (off != last_offset) {
            last_offset = off;
            map_entry = ppu_rd16(r.vram + off);
        }
        uint16_t entry = map_entry;
        if (r.provider != nullptr && ppu_outside_screen(s.x, s.y)) {
            uint16_t replacement = map_entry;
            const int res = r.provider(static_cast<int>(n), s.x, s.y, &replacement);
            if (res == 1)
                entry = replacement;
            else if (res != 2)
                continue;
        }
        uint16_t color;
        if (!m.texel(r.vram, r.palette, entry, u, v, &color)) continue;
        if (keep) {
            PpuPixel p = proto;
            p.color = color;
            p.first_target = static_cast<uint8_t>(first && (s.control & kPpuWinEffects));
            keep_pixel(r, c, p, u, v);
        }
        put_background_pixel(r, c, proto, color, s.control, first);
    }
}

// --- affine and bitmap backgrounds -----------------------------------------------------

// Start point and steps of BG2 (n = 2) or BG3 for this row, moved left by the screen's column.
struct AffineWalk {
    int64_t x, y;
    int32_t pa, pc;

    AffineWalk(const PpuRow& r, uint32_t n) : AffineWalk(r.io, n, r.line, r.left) {}

    AffineWalk(const uint8_t* io, uint32_t n, int32_t line, int32_t left)
    {
        const uint8_t* p = io + (n == 2 ? 0x20 : 0x30);
        pa = static_cast<int16_t>(ppu_rd16(p + 0));
        const int32_t pb = static_cast<int16_t>(ppu_rd16(p + 2));
        pc = static_cast<int16_t>(ppu_rd16(p + 4));
        const int32_t pd = static_cast<int16_t>(ppu_rd16(p + 6));
        x = int64_t{sign_extend28(ppu_rd32(p + 8))} + int64_t{line} * pb - int64_t{left} * pa;
        y = int64_t{sign_extend28(ppu_rd32(p + 12))} + int64_t{line} * pd - int64_t{left} * pc;
    }
};

struct AffineMap {
    int64_t size;
    uint32_t screen_base, char_base;
    bool wrap;

    AffineMap(const uint8_t* io, uint32_t n)
    {
        const uint16_t cnt = ppu_rd16(io + 0x08 + 2 * n);
        size = int64_t{128} << ((cnt >> 14) & 3);
        screen_base = ((cnt >> 8) & 31) * 2048;
        char_base = ((cnt >> 2) & 3) * 0x4000;
        wrap = (cnt & 0x2000) != 0;
    }

    // Wraps or rejects a texel coordinate.
    bool place(int64_t* t) const
    {
        if (wrap) {
            *t &= size - 1;
            return true;
        }
        return *t >= 0 && *t < size;
    }

    // Palette index of texel (tx, ty) inside the map; 0 is transparent. Largest map offset:
    // 31 * 2048 + 128 * 128 - 1; largest tile offset 3 * 0x4000 + 255 * 64 + 63: both in VRAM.
    uint32_t index(const uint8_t* vram, int64_t tx, int64_t ty) const
    {
        const uint32_t x = static_cast<uint32_t>(tx), y = static_cast<uint32_t>(ty);
        const uint32_t tile = vram[screen_base + (y >> 3) * static_cast<uint32_t>(size / 8) + (x >> 3)];
        return vram[char_base + tile * 64 + (y & 7) * 8 + (x & 7)];
    }
};

// Bilinear sample for filtered rows: the texel itself must be opaque; with all three
// neighbours opaque the four colours are mixed per 5-bit channel.
bool filtered_sample(const PpuRow& r, const AffineMap& m, int64_t x, int64_t y, uint16_t* color)
{
    int64_t tx = x >> 8, ty = y >> 8;
    if (!m.place(&tx) || !m.place(&ty)) return false;
    const uint32_t i0 = m.index(r.vram, tx, ty);
    if (i0 == 0) return false;
    const uint16_t c0 = ppu_rd16(r.palette + i0 * 2);
    *color = c0;
    int64_t nx = tx + 1, ny = ty + 1;
    if (!m.place(&nx) || !m.place(&ny)) return true;
    const uint32_t i1 = m.index(r.vram, nx, ty), i2 = m.index(r.vram, tx, ny), i3 = m.index(r.vram, nx, ny);
    if (i1 == 0 || i2 == 0 || i3 == 0) return true;
    const uint16_t cs[4] = {c0, ppu_rd16(r.palette + i1 * 2), ppu_rd16(r.palette + i2 * 2),
                            ppu_rd16(r.palette + i3 * 2)};
    const uint32_t fx = static_cast<uint32_t>(x & 0xFF), fy = static_cast<uint32_t>(y & 0xFF);
    const uint32_t w[4] = {(256 - fx) * (256 - fy), fx * (256 - fy), (256 - fx) * fy, fx * fy};
    uint16_t out = 0;
    for (int shift = 0; shift <= 10; shift += 5) {
        uint32_t sum = 0;
        for (int k = 0; k < 4; ++k) sum += ((cs[k] >> shift) & 31u) * w[k];
        out = static_cast<uint16_t>(out | (((sum + 0x8000) >> 16) << shift));
    }
    *color = out;
    return true;
}

void draw_affine_background(PpuRow& r, uint32_t n)
{
    const AffineMap m(r.io, n);
    AffineWalk walk(r, n);
    const uint8_t bit = static_cast<uint8_t>(1u << n);
    const bool first = (r.bldcnt >> n) & 1;
    const PpuPixel proto = background_proto(r, n);
    const bool filter = r.wide && ppu_affine_filter_row(r, n);
    for (uint32_t c = 0; c < r.width; ++c, walk.x += walk.pa, walk.y += walk.pc) {
        if (!(r.bits[c] & bit)) continue;
        uint16_t color;
        if (filter) {
            if (!filtered_sample(r, m, walk.x, walk.y, &color)) continue;
        } else {
            int64_t tx = walk.x >> 8, ty = walk.y >> 8;
            if (!m.place(&tx) || !m.place(&ty)) continue;
            const uint32_t index = m.index(r.vram, tx, ty);
            if (index == 0) continue;
            color = ppu_rd16(r.palette + index * 2);
        }
        put_background_pixel(r, c, proto, color, r.bits[c], first);
    }
}

void draw_bitmap_background(PpuRow& r, uint32_t mode)
{
    const int64_t width = mode == 5 ? 160 : 240;
    const int64_t height = mode == 5 ? 128 : 160;
    const uint32_t bpp = mode == 4 ? 1 : 2;
    const uint32_t page = (mode != 3 && (r.dispcnt & 0x10)) ? 0xA000 : 0;
    AffineWalk walk(r, 2);
    const bool first = (r.bldcnt >> 2) & 1;
    const PpuPixel proto = background_proto(r, 2);
    for (uint32_t c = 0; c < r.width; ++c, walk.x += walk.pa, walk.y += walk.pc) {
        if (!(r.bits[c] & 0x04)) continue;
        const int64_t bx = walk.x >> 8, by = walk.y >> 8;
        if (bx < 0 || bx >= width || by < 0 || by >= height) continue;
        const uint32_t addr = static_cast<uint32_t>(by * width + bx) * bpp + page;
        if (addr + bpp > kPpuVramBytes) continue;
        uint16_t color;
        if (bpp == 1) {
            const uint32_t index = r.vram[addr];
            if (index == 0) continue;
            color = ppu_rd16(r.palette + index * 2);
        } else {
            color = ppu_rd16(r.vram + addr);
        }
        put_background_pixel(r, c, proto, color, r.bits[c], first);
    }
}

bool bg_enabled(const PpuRow& r, uint32_t n)
{
    return (r.dispcnt >> (8 + n)) & 1;
}

// --- bitmap lines straight to the output -----------------------------------------------

// Whether no render hook and no object takes part in screen line `line`.
bool line_has_no_hook_or_object(uint32_t line, uint16_t dispcnt, const uint8_t* oam)
{
    if (g_ppu_depth_map_enabled || g_ppu_frame_override != nullptr || g_ppu_sprite_overlay != nullptr) return false;
    if (dispcnt & 0x1000) {
        if (g_ppu_object_transform != nullptr) return false;
        if (ppu_line_has_objects(oam, dispcnt, static_cast<int32_t>(line))) return false;
    }
    return true;
}

// Whether screen line `line` of a bitmap mode shows nothing but BG2 over the backdrop with no
// colour effect on either: then each column is the bitmap's colour or the backdrop's.
bool bitmap_line_is_plain(uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* oam)
{
    const uint32_t mode = dispcnt & 7;
    if (mode < 3 || mode > 5 || (dispcnt & 0xE000) != 0) return false;  // windows
    if (!line_has_no_hook_or_object(line, dispcnt, oam)) return false;
    const uint16_t bldcnt = ppu_rd16(io + 0x50);
    const bool brightness = (bldcnt & 0x80) && (ppu_rd16(io + 0x54) & 31) != 0;
    const bool bg2_first = (bldcnt & 0x04) != 0;
    if (((bldcnt >> 6) & 3) == 1 && bg2_first && (bldcnt & 0x2000)) return false;  // BG2 over the backdrop
    if (brightness && (bg2_first || (bldcnt & 0x20))) return false;
    return true;
}

// Whether screen line `line` of a tile mode shows nothing but the backdrop, with no colour
// effect on it: no background, window, object or render hook takes part.
bool backdrop_line_is_plain(uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* oam)
{
    static constexpr uint16_t kBackgrounds[3] = {0x0F00, 0x0700, 0x0C00};
    const uint32_t mode = dispcnt & 7;
    if (mode > 2 || (dispcnt & kBackgrounds[mode]) != 0 || (dispcnt & 0xE000) != 0) return false;
    if (!line_has_no_hook_or_object(line, dispcnt, oam)) return false;
    const uint16_t bldcnt = ppu_rd16(io + 0x50);
    const bool brightness = (bldcnt & 0x80) && (ppu_rd16(io + 0x54) & 31) != 0;
    return !(brightness && (bldcnt & 0x20));
}

template <uint32_t Mode>
void draw_bitmap_plain(uint8_t* out, uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* palette)
{
    constexpr int64_t kWidth = Mode == 5 ? 160 : 240;
    constexpr int64_t kHeight = Mode == 5 ? 128 : 160;
    constexpr uint32_t kBpp = Mode == 4 ? 1 : 2;
    const uint16_t back = ppu_rd16(palette);
    uint16_t colors[kPpuScreenWidth];
    if (!(dispcnt & 0x0400)) {
        std::fill(colors, colors + kPpuScreenWidth, back);
        ppu_widen_row(colors, out, kPpuScreenWidth);
        return;
    }
    const uint8_t* page = vram + ((Mode != 3 && (dispcnt & 0x10)) ? 0xA000 : 0);
    auto texel = [&](int64_t bx, int64_t by) -> uint16_t {
        const uint32_t addr = static_cast<uint32_t>(by * kWidth + bx) * kBpp;
        if constexpr (kBpp == 1) {
            const uint32_t index = page[addr];
            return index == 0 ? back : ppu_rd16(palette + index * 2);
        } else {
            return ppu_rd16(page + addr);
        }
    };
    AffineWalk walk(io, 2, static_cast<int32_t>(line), 0);
    if (walk.pa == 256 && walk.pc == 0) {
        // Unscaled row: one bitmap row, columns [lo, hi) inside it.
        const int64_t by = walk.y >> 8, bx0 = walk.x >> 8;
        int64_t lo = 0, hi = 0;
        if (by >= 0 && by < kHeight) {
            lo = std::clamp<int64_t>(-bx0, 0, kPpuScreenWidth);
            hi = std::clamp<int64_t>(kWidth - bx0, lo, kPpuScreenWidth);
        }
        if constexpr (kBpp == 2) {
            if (lo == 0 && hi == kPpuScreenWidth) {  // the whole row comes from one bitmap row
                const uint8_t* src = page + static_cast<uint32_t>(by * kWidth + bx0) * 2;
                ppu_widen_row_from(out, kPpuScreenWidth,
                                   [src](uint32_t c) -> uint32_t { return ppu_rd16(src + 2 * c); });
                return;
            }
        }
        std::fill(colors, colors + lo, back);
        for (int64_t c = lo; c < hi; ++c) colors[c] = texel(bx0 + c, by);
        std::fill(colors + hi, colors + kPpuScreenWidth, back);
    } else {
        for (uint32_t c = 0; c < kPpuScreenWidth; ++c, walk.x += walk.pa, walk.y += walk.pc) {
            const int64_t bx = walk.x >> 8, by = walk.y >> 8;
            colors[c] = (bx >= 0 && bx < kWidth && by >= 0 && by < kHeight) ? texel(bx, by) : back;
        }
    }
    ppu_widen_row(colors, out, kPpuScreenWidth);
}

// --- screen rows of text backgrounds alone ---------------------------------------------

// A screen row with no windows, depth map or kept row whose backgrounds are all text
// backgrounds: each background's row is decoded into records once, then every column's two
// front-most records are picked in one pass over the columns.
bool text_row_is_plain(const PpuRow& r, uint32_t mode, const uint32_t* order, uint32_t count)
{
    if (r.wide || r.width > kPpuScreenWidth || r.keep || r.win.any() || r.depth != nullptr || mode == 2) return false;
    for (uint32_t k = 0; k < count; ++k)
        if (mode == 1 && order[k] == 2) return false;
    return true;
}

using U8x16 = PpuU8x16;
using U32x4 = PpuU32x4;
using U64x2 = PpuU64x2;

// Bytes of a text row buffer: 31 whole tiles (a 240-column row starting inside a tile
// touches at most 31), with room for the 8-byte loads of the last group of columns.
inline constexpr uint32_t kTextRowBytes = 31 * 8 + 8;

// One text background's screen row as BG palette indices, 0 where transparent: tile t of the
// row (the one under column 8 t - (hofs & 7)) goes to bytes 8 t .. 8 t + 7 of `dst`, so
// column c is byte c + (hofs & 7).
template <bool C256>
void decode_text_indices(const PpuRow& r, const PpuTextMap& map, uint8_t* dst)
{
    const PpuTextMap m = map;  // a local: the byte stores to `dst` cannot change it
    const uint32_t v = (static_cast<uint32_t>(m.vofs) + static_cast<uint32_t>(r.line)) & m.hmask;
    const uint8_t* const vram = r.vram;
    const uint32_t u0 = static_cast<uint32_t>(m.hofs) & ~7u;
    // The map row's part of every entry offset (see PpuTextMap::entry_offset).
    const uint32_t row_offset = m.screen_base + (v >> 8) * m.blocks_x * 2048 + ((v >> 3) & 31) * 64;
    for (uint32_t t = 0; t < 31; ++t) {
        const uint32_t u = (u0 + 8 * t) & m.wmask;
        const uint16_t e = ppu_rd16(vram + row_offset + (u >> 8) * 2048 + ((u >> 3) & 31) * 2);
        const uint32_t tile = e & 0x3FF;
        const uint32_t py = (v & 7) ^ ((e & 0x800) ? 7 : 0);
        // Flips are taken with masks and selects: map entries flip unpredictably.
        uint64_t bytes = 0;
        if constexpr (C256) {
            const uint64_t hflip = uint64_t{0} - ((e >> 10) & 1);
            const uint32_t start = m.char_base + tile * 64;
            if (start <= kPpuVramBytes - 1) {  // see PpuTextMap::texel
                std::memcpy(&bytes, vram + start + py * 8, sizeof bytes);
                bytes = (__builtin_bswap64(bytes) & hflip) | (bytes & ~hflip);
            }
        } else {
            // Texel k is nibble k. Screen pixel 2i takes the low nibble of byte i and pixel
            // 2i + 1 the high one; flipped, the bytes are reversed and the two swap.
            const uint32_t raw = ppu_rd32(vram + m.char_base + tile * 32 + py * 4);
            const bool flip = (e & 0x400) != 0;
            const uint32_t x = flip ? __builtin_bswap32(raw) : raw;
            const uint32_t low = x & 0x0F0F0F0Fu, high = (x >> 4) & 0x0F0F0F0Fu;
            const U8x16 even = reinterpret_cast<U8x16>(U32x4{flip ? high : low, 0, 0, 0});
            const U8x16 odd = reinterpret_cast<U8x16>(U32x4{flip ? low : high, 0, 0, 0});
            U8x16 v = __builtin_shufflevector(even, odd, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            // The palette bank on the opaque ones.
            const U8x16 bank =
                reinterpret_cast<U8x16>(U64x2{static_cast<uint64_t>(e >> 12) * 0x1010101010101010ull, 0});
            v |= bank & ~reinterpret_cast<U8x16>(v == 0);
            bytes = reinterpret_cast<U64x2>(v)[0];
        }
        std::memcpy(dst + 8 * t, &bytes, sizeof bytes);
    }
}

// Bit 7 of each byte of `w` set where the byte is not 0.
[[gnu::always_inline]] inline uint64_t nonzero_bytes(uint64_t w)
{
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    return (((w & kLow7) + kLow7) | w) & 0x8080808080808080ull;
}

thread_local PpuPaletteWords t_bg_words;

// The picker's rows: each an 8-byte record proto, then the palette index of every column.
// Rows 0-3 are the layers front to back; row 4 (the backdrop) and row 5 (the empty record)
// keep index 0 everywhere. The empty record thus takes the backdrop's colour, which nothing
// reads: it is never valid.
inline constexpr uint32_t kPickStride = 8 + kTextRowBytes;
inline constexpr uint32_t kPickBackdrop = 4, kPickEmpty = 5;

struct PickRows {
    alignas(8) uint8_t bytes[6][kPickStride];
};

thread_local PickRows t_pick_rows;  // zero-filled, so rows 4 and 5 hold index 0

// Byte offsets of the front and the next row (low and high half) by the opacity of `Count`
// layers (bit i: layer i).
template <uint32_t Count>
constexpr std::array<uint32_t, 16> pick_offsets()
{
    std::array<uint32_t, 16> t{};
    for (uint32_t m = 0; m < 16; ++m) {
        uint32_t slots[6], n = 0;
        for (uint32_t i = 0; i < Count; ++i)
            if (m & (1u << i)) slots[n++] = i;
        slots[n++] = kPickBackdrop;
        slots[n++] = kPickEmpty;
        t[m] = slots[0] * kPickStride | (slots[1] * kPickStride) << 16;
    }
    return t;
}

// Records of every column from the picker's rows: each column takes its two front-most
// opaque rows, eight columns' opacity at a time.
template <uint32_t Count>
void pick_text_indices(PpuRow& r)
{
    static constexpr std::array<uint32_t, 16> kOffsets = pick_offsets<Count>();
    const uint8_t* const rows = t_pick_rows.bytes[0];
    t_bg_words.refresh(r.palette);
    const uint64_t* const words = t_bg_words.words;
    PpuPixel* const top = r.buf.top;
    PpuPixel* const below = r.buf.below;
    const uint32_t width = r.width;
    auto record = [&](uint32_t offset, uint32_t c) __attribute__((always_inline))->uint64_t
    {
        uint64_t proto;
        std::memcpy(&proto, rows + offset, sizeof proto);
        return proto | words[rows[offset + 8 + c]];
    };
    for (uint32_t c = 0; c < width; c += 8) {
        uint64_t opaque = 0;
#pragma GCC unroll 4
        for (uint32_t i = 0; i < Count; ++i) {
            uint64_t w;
            std::memcpy(&w, rows + i * kPickStride + 8 + c, sizeof w);
            opaque |= nonzero_bytes(w) >> (7 - i);
        }
        auto one = [&](uint32_t k) __attribute__((always_inline))
        {
            const uint32_t pair = kOffsets[(opaque >> (8 * k)) & 15];
            ppu_store_pixel(top[c + k], record(pair & 0xFFFF, c + k));
            ppu_store_pixel(below[c + k], record(pair >> 16, c + k));
        };
        if (width - c >= 8) {
#pragma GCC unroll 8
            for (uint32_t k = 0; k < 8; ++k) one(k);
        } else {
            for (uint32_t k = 0; k < width - c; ++k) one(k);
        }
    }
}

void draw_text_layers(PpuRow& r, const uint32_t* order, uint32_t count)
{
    PickRows& rows = t_pick_rows;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t n = order[count - 1 - k];  // front to back
        const PpuTextMap m(r.io, n);
        // Column c at byte 8 + c; the proto then goes over the bytes left of column 0.
        uint8_t* const row = rows.bytes[k];
        uint8_t* const dst = row + 8 - (static_cast<uint32_t>(m.hofs) & 7);
        m.c256 ? decode_text_indices<true>(r, m, dst) : decode_text_indices<false>(r, m, dst);
        PpuPixel p = background_proto(r, n);
        p.first_target = static_cast<uint8_t>((r.bldcnt >> n) & 1);
        const uint64_t word = ppu_pixel_word(p);
        std::memcpy(row, &word, sizeof word);
    }
    PpuPixel back{};
    back.key = kPpuKeyBackdrop;
    back.layer = kPpuLayerBackdrop;
    back.first_target = static_cast<uint8_t>((r.bldcnt >> 5) & 1);
    back.second_target = static_cast<uint8_t>((r.bldcnt >> 13) & 1);
    back.valid = 1;
    const uint64_t words[2] = {ppu_pixel_word(back), ppu_pixel_word(kPpuEmptyPixel)};
    std::memcpy(rows.bytes[kPickBackdrop], &words[0], sizeof words[0]);
    std::memcpy(rows.bytes[kPickEmpty], &words[1], sizeof words[1]);
    switch (count) {
    case 0: pick_text_indices<0>(r); break;
    case 1: pick_text_indices<1>(r); break;
    case 2: pick_text_indices<2>(r); break;
    case 3: pick_text_indices<3>(r); break;
    default: pick_text_indices<4>(r); break;
    }
}

// Widened tile rows of a single background: the eight pixels of one tile row as RGB
// triplets, with the backdrop's colour where a texel is transparent, by tile row, palette
// bank and flip. An entry holds when the row's bytes in VRAM and the BG palette are still
// what it was made from; a palette that differs from the last one seen starts a new epoch.
struct WidenedTileRows {
    static constexpr uint32_t kEntryBits = 12;
    static constexpr uint32_t kEntries = 1u << kEntryBits;
    struct Entry {
        uint32_t key = 0;  // 0: empty
        uint32_t epoch = 0;
        uint64_t row = 0;  // the tile row's bytes (4 of them for 16 colours)
        uint8_t rgb[32];   // 24 used; ppu_widen_eight writes 2 bytes past them
    };
    uint32_t epoch = 1;
    bool seen = false;
    uint8_t palette[512];
    Entry entries[kEntries];

    void follow(const uint8_t* bg_palette)
    {
        if (seen && std::memcmp(palette, bg_palette, sizeof palette) == 0) return;
        std::memcpy(palette, bg_palette, sizeof palette);
        seen = true;
        ++epoch;
    }
};

// On the heap: a thread's static TLS is carved out of every thread's stack, which may be small.
thread_local std::unique_ptr<WidenedTileRows> t_widened;

// One background alone on a plain row: each tile row copied widened from the cache.
void draw_single_text_row(PpuRow& r, const PpuTextMap& m)
{
    if (!t_widened) t_widened = std::make_unique<WidenedTileRows>();
    WidenedTileRows& cache = *t_widened;
    cache.follow(r.palette);
    const uint32_t v = (static_cast<uint32_t>(m.vofs) + static_cast<uint32_t>(r.line)) & m.hmask;
    const uint32_t shift = static_cast<uint32_t>(m.hofs) & 7;
    const uint32_t u0 = static_cast<uint32_t>(m.hofs) & ~7u;
    const uint32_t row_offset = m.screen_base + (v >> 8) * m.blocks_x * 2048 + ((v >> 3) & 31) * 64;
    const uint16_t backdrop = ppu_rd16(r.palette);
    const uint32_t tiles = shift != 0 ? 31 : 30;
    for (uint32_t t = 0; t < tiles; ++t) {
        const uint32_t u = (u0 + 8 * t) & m.wmask;
        const uint16_t e = ppu_rd16(r.vram + row_offset + (u >> 8) * 2048 + ((u >> 3) & 31) * 2);
        const uint32_t tile = e & 0x3FF;
        const uint32_t py = (v & 7) ^ ((e & 0x800) ? 7 : 0);
        const bool hflip = (e & 0x400) != 0;
        uint32_t at;
        uint64_t row = 0;
        uint32_t bank = 0;
        if (m.c256) {
            const uint32_t start = m.char_base + tile * 64;
            at = start + py * 8;
            if (start <= kPpuVramBytes - 1) std::memcpy(&row, r.vram + at, 8);  // see PpuTextMap::texel
        } else {
            at = m.char_base + tile * 32 + py * 4;
            row = ppu_rd32(r.vram + at);
            bank = e >> 12;
        }
        const uint32_t key = 0x80000000u | (m.c256 ? 0x40000000u : 0) | (hflip ? 0x20000000u : 0) | bank << 17 | at;
        WidenedTileRows::Entry& entry = cache.entries[(key * 0x9E3779B1u) >> (32 - WidenedTileRows::kEntryBits)];
        if (entry.key != key || entry.epoch != cache.epoch || entry.row != row) {
            auto color = [&](uint32_t k) -> uint16_t {
                const uint32_t px = hflip ? 7 - k : k;
                const uint32_t index = m.c256 ? static_cast<uint32_t>(row >> (8 * px)) & 0xFF
                                              : static_cast<uint32_t>(row >> (4 * px)) & 15;
                return index == 0 ? backdrop : ppu_rd16(r.palette + 2 * (m.c256 ? index : bank * 16 + index));
            };
            ppu_widen_eight(PpuU16x8{color(0), color(1), color(2), color(3), color(4), color(5), color(6), color(7)},
                            entry.rgb);
            entry.key = key;
            entry.epoch = cache.epoch;
            entry.row = row;
        }
        // Tile t covers columns 8 t - shift .. 8 t - shift + 7.
        const int32_t first = static_cast<int32_t>(8 * t) - static_cast<int32_t>(shift);
        if (first >= 0 && first + 8 <= static_cast<int32_t>(kPpuScreenWidth)) {
            std::memcpy(r.out + 3 * first, entry.rgb, 24);
        } else {
            const int32_t lo = std::max(first, 0), hi = std::min<int32_t>(first + 8, kPpuScreenWidth);
            std::memcpy(r.out + 3 * lo, entry.rgb + 3 * (lo - first), static_cast<size_t>(3 * (hi - lo)));
        }
    }
}

// A plain text row with nothing else on it (no objects, no render hook) and no colour effect
// that could apply: each column is the colour of its front-most opaque layer, drawn straight
// to the output. False (nothing drawn) for any other row.
bool draw_text_straight(PpuRow& r)
{
    if (g_ppu_frame_override != nullptr || g_ppu_sprite_overlay != nullptr) return false;
    const uint32_t blend_mode = (r.bldcnt >> 6) & 3;
    const bool effects =
        (r.bldcnt & 0x3F) != 0 && (blend_mode == 1 || (blend_mode >= 2 && (ppu_rd16(r.io + 0x54) & 31) != 0));
    if (effects) return false;
    const uint32_t mode = r.dispcnt & 7;
    if (mode > 2) return false;
    uint32_t order[4];
    const uint32_t count = ppu_background_order(r.dispcnt, r.io, mode, r.visible, order);
    if (!text_row_is_plain(r, mode, order, count)) return false;
    if ((r.dispcnt & 0x1000) && (r.transform != nullptr || ppu_line_has_objects(r.oam, r.dispcnt, r.line)))
        return false;

    if (count == 1 && r.width == kPpuScreenWidth && r.left == 0) {
        draw_single_text_row(r, PpuTextMap(r.io, order[0]));
        return true;
    }
    // Every text background takes its colours from the same 256 BG palette entries, whose
    // entry 0 is the backdrop: each column's colour is that of the first non-zero index from
    // the front, 0 where every layer is transparent.
    alignas(8) uint8_t bufs[4][kTextRowBytes];
    const uint8_t* src[4];
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t n = order[count - 1 - k];  // front to back
        const PpuTextMap m(r.io, n);
        m.c256 ? decode_text_indices<true>(r, m, bufs[k]) : decode_text_indices<false>(r, m, bufs[k]);
        src[k] = bufs[k] + (static_cast<uint32_t>(m.hofs) & 7);
    }
    const uint32_t width = r.width;
    const uint8_t* const palette = r.palette;
    for (uint32_t c = 0; c < width; c += 8) {
        uint64_t front = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t w;
            std::memcpy(&w, src[i] + c, sizeof w);
            front |= w & ~((nonzero_bytes(front) >> 7) * 0xFF);
        }
        auto color = [&](uint32_t k) -> uint16_t {
            return ppu_rd16(palette + static_cast<uint32_t>((front >> (8 * k)) & 0xFF) * 2u);
        };
        // Lanes past the row's end (from the buffers' slack) are not written out.
        const PpuU16x8 v = {color(0), color(1), color(2), color(3), color(4), color(5), color(6), color(7)};
        ppu_widen_group(v, r.out, c, width);
    }
    return true;
}

}  // namespace

uint32_t ppu_background_order(uint16_t dispcnt, const uint8_t* io, uint32_t mode, bool visible, uint32_t order[4])
{
    uint32_t count = 0;
    for (uint32_t n = 0; n < 4; ++n) {
        const bool affine = (mode == 1 && n == 2) || (mode == 2 && n >= 2);
        const bool present = mode == 0 || (mode == 1 && n <= 2) || (mode == 2 && n >= 2);
        if (present && ((dispcnt >> (8 + n)) & 1) && (!affine || visible)) order[count++] = n;
    }
    for (uint32_t i = 1; i < count; ++i)  // insertion sort of at most four
        for (uint32_t k = i; k > 0 && ppu_background_key(io, order[k - 1]) < ppu_background_key(io, order[k]); --k)
            std::swap(order[k - 1], order[k]);
    return count;
}

void ppu_text_line_reads(const uint8_t* io, const uint8_t* vram, const uint8_t* palette, uint32_t n, int32_t line,
                         PpuLineReads& reads)
{
    // The entries and rows decode_text_indices reads; every other text path reads some of them.
    const PpuTextMap m(io, n);
    const uint32_t v = (static_cast<uint32_t>(m.vofs) + static_cast<uint32_t>(line)) & m.hmask;
    const uint32_t u0 = static_cast<uint32_t>(m.hofs) & ~7u;
    uint32_t run_at = 0, run_end = 0;  // map entries in a row
    for (uint32_t t = 0; t < 31; ++t) {
        const uint32_t off = m.entry_offset((u0 + 8 * t) & m.wmask, v);
        if (off != run_end) {
            if (run_end != run_at) reads.add_run(vram, run_at, run_end - run_at, false);
            run_at = off;
        }
        run_end = off + 2;
        const uint16_t e = ppu_rd16(vram + off);
        const uint32_t tile = e & 0x3FF;
        const uint32_t py = (v & 7) ^ ((e & 0x800) ? 7 : 0);
        if (m.c256) {
            const uint32_t start = m.char_base + tile * 64;
            if (start > kPpuVramBytes - 1) continue;  // see PpuTextMap::texel
            reads.add_vram_word(vram, start + py * 8);
            reads.add_vram_word(vram, start + py * 8 + 4);
        } else {
            reads.add_vram_word(vram, m.char_base + tile * 32 + py * 4);
            reads.banks = static_cast<uint16_t>(reads.banks | (1u << (e >> 12)));
        }
    }
    reads.add_run(vram, run_at, run_end - run_at, false);
    if (m.c256 && !reads.bg_palette) {
        reads.bg_palette = true;
        reads.add_run(palette, 0, 512, true);
    }
}

void ppu_row_init(PpuRow& r, uint8_t* out, int32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, int32_t left)
{
    r.out = out;
    r.io = io;
    r.vram = vram;
    r.oam = oam;
    r.palette = palette;
    r.dispcnt = dispcnt;
    r.bldcnt = ppu_rd16(io + 0x50);
    r.line = line;
    r.width = width;
    r.left = left;
    r.visible = line >= 0 && line < static_cast<int32_t>(kPpuScreenHeight);
    r.win = ppu_window_regs(dispcnt, io);
    r.objwin_on = false;
}

void ppu_fill_backdrop(PpuRow& r)
{
    PpuPixel p{};
    p.color = ppu_rd16(r.palette);
    p.key = kPpuKeyBackdrop;
    p.layer = kPpuLayerBackdrop;
    p.second_target = static_cast<uint8_t>((r.bldcnt >> 13) & 1);
    p.valid = 1;
    const bool first = (r.bldcnt >> 5) & 1;
    PpuPixel targeted = p;
    targeted.first_target = first ? 1 : 0;
    p.first_target = 0;
    const uint64_t protos[2] = {ppu_pixel_word(p), ppu_pixel_word(targeted)};
    const uint64_t empty = ppu_pixel_word(kPpuEmptyPixel);
    if (!r.win.any()) {  // every column's control is kPpuWinAll
        for (uint32_t c = 0; c < r.width; ++c) {
            ppu_store_pixel(r.buf.top[c], protos[1]);
            ppu_store_pixel(r.buf.below[c], empty);
        }
        return;
    }
    for (uint32_t c = 0; c < r.width; ++c) {
        ppu_store_pixel(r.buf.top[c], protos[(r.bits[c] >> 5) & 1]);
        ppu_store_pixel(r.buf.below[c], empty);
    }
}

void ppu_draw_backgrounds(PpuRow& r)
{
    const uint32_t mode = r.dispcnt & 7;
    if (mode >= 3) {
        ppu_fill_backdrop(r);
        if (mode <= 5 && r.visible && bg_enabled(r, 2)) draw_bitmap_background(r, mode);
        return;  // modes 6 and 7 show no background
    }
    uint32_t order[4];
    const uint32_t count = ppu_background_order(r.dispcnt, r.io, mode, r.visible, order);
    if (text_row_is_plain(r, mode, order, count)) {
        draw_text_layers(r, order, count);
        return;
    }
    ppu_fill_backdrop(r);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t n = order[k];
        if ((mode == 1 && n == 2) || mode == 2)
            draw_affine_background(r, n);
        else
            draw_text_background(r, n);
    }
}

namespace {

// A line through the row buffers; out of line so that the quick lines above
// do not set up (and probe) its stack frame.
[[gnu::noinline]] void draw_line_composed(uint8_t* out, uint32_t line, uint16_t dispcnt, const uint8_t* io,
                                          const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                                          uint16_t* depth)
{
    PpuRow r;
    ppu_row_init(r, out, static_cast<int32_t>(line), dispcnt, io, vram, oam, palette, kPpuScreenWidth, 0);
    r.depth = depth;
    if (dispcnt & 0x8000) ppu_build_object_window(r);
    ppu_fill_window_bits(r);

    const PpuObjectTransform* t = g_ppu_object_transform;
    r.transform = ppu_object_transform_valid(t) ? t : nullptr;
    r.keep = g_ppu_frame_override != nullptr && r.transform != nullptr && r.transform->bg_keep == 1;
    if (r.keep)
        for (PpuPixel& p : r.kept) p = kPpuEmptyPixel;

    if (draw_text_straight(r)) return;
    ppu_draw_backgrounds(r);
    if (g_ppu_frame_override != nullptr)
        ppu_apply_frame_override(r);
    else
        ppu_apply_sprite_overlay(r);
    if (dispcnt & 0x1000) ppu_draw_objects(r);
    ppu_compose_row(r);
}

}  // namespace

void ppu_draw_line(uint8_t* frame, uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                   const uint8_t* oam, const uint8_t* palette)
{
    if (line >= kPpuScreenHeight) return;
    uint8_t* out = frame + size_t{line} * kPpuScreenWidth * 3;
    uint16_t* depth = g_ppu_depth_map_enabled ? g_ppu_depth_map[line] : nullptr;
    if (depth != nullptr)
        for (uint32_t c = 0; c < kPpuScreenWidth; ++c) depth[c] = 0x7FFF;
    if (dispcnt & 0x80) {  // forced blank
        std::memset(out, 0xFF, kPpuScreenWidth * 3);
        return;
    }
    if (backdrop_line_is_plain(line, dispcnt, io, oam)) {
        ppu_fill_row(out, kPpuScreenWidth, ppu_rd16(palette));
        return;
    }
    if (bitmap_line_is_plain(line, dispcnt, io, oam)) {
        switch (dispcnt & 7) {
        case 3: draw_bitmap_plain<3>(out, line, dispcnt, io, vram, palette); return;
        case 4: draw_bitmap_plain<4>(out, line, dispcnt, io, vram, palette); return;
        default: draw_bitmap_plain<5>(out, line, dispcnt, io, vram, palette); return;
        }
    }
    if (ppu_draw_stacked_line(out, line, dispcnt, io, vram, oam, palette)) return;
    draw_line_composed(out, line, dispcnt, io, vram, oam, palette, depth);
}

}  // namespace gba
