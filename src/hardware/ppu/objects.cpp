// Objects: OAM decoding and the entries of each line, regular and affine geometry, texel
// fetch, object pixels of a row and the object-window mask. Every entry is considered on
// every line (no per-line limit).
#include <algorithm>
#include <cstring>

#include "hardware/ppu/ppu.h"
#include "hardware/ppu/render_internal.h"

namespace gba {
namespace {

constexpr uint8_t kObjectSize[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// Decodes entry i; false when the entry is disabled, has shape 3, or is a low tile in a bitmap mode.
bool decode_object(const uint8_t* oam, uint32_t i, uint16_t dispcnt, PpuObject* o)
{
    const uint8_t* e = oam + i * 8;
    o->index = i;
    o->a0 = ppu_rd16(e);
    o->a1 = ppu_rd16(e + 2);
    o->a2 = ppu_rd16(e + 4);
    o->affine = (o->a0 & 0x100) != 0;
    if (!o->affine && (o->a0 & 0x200)) return false;
    const uint32_t shape = o->a0 >> 14;
    if (shape == 3) return false;
    const uint32_t mode = dispcnt & 7;
    if (mode >= 3 && mode <= 5 && (o->a2 & 0x3FF) < 512) return false;
    o->mode = (o->a0 >> 10) & 3;
    const uint32_t size = o->a1 >> 14;
    o->w = kObjectSize[shape][size][0];
    o->h = kObjectSize[shape][size][1];
    o->d = o->affine && (o->a0 & 0x200) ? 1 : 0;
    const int32_t y = o->a0 & 0xFF;
    o->y = y >= 160 ? y - 256 : y;
    const int32_t x = o->a1 & 0x1FF;
    o->x = x >= 256 ? x - 512 : x;
    return true;
}

// Box heights by shape and size; shape 3 draws nothing.
constexpr uint8_t kBoxHeight[4][4] = {{8, 16, 32, 64}, {8, 8, 16, 32}, {16, 32, 32, 64}, {0, 0, 0, 0}};
static_assert(kBoxHeight[1][3] == kObjectSize[1][3][1] && kBoxHeight[2][0] == kObjectSize[2][0][1]);

// Whether entry i's box can reach `line` (a cheap test before the full decode).
[[gnu::always_inline]] inline bool reaches_line(const uint8_t* oam, uint32_t i, int32_t line)
{
    const uint16_t a0 = ppu_rd16(oam + i * 8);
    const uint32_t d = (a0 & 0x300) == 0x300 ? 1 : 0;
    const uint32_t h = uint32_t{kBoxHeight[a0 >> 14][ppu_rd16(oam + i * 8 + 2) >> 14]} << d;
    int32_t y = a0 & 0xFF;
    if (y >= 160) y -= 256;
    return static_cast<uint32_t>(line - y) < h;
}

// Entries whose box reaches each screen line, by kind: drawn (modes 0 and 1) and object
// window (mode 2). Built from a copy of OAM and rebuilt whenever OAM or the bitmap-mode
// test differs from that copy, so writes between lines are always seen.
struct LineMasks {
    bool built = false;
    bool bitmap = false;
    uint8_t oam[1024];
    uint64_t drawn[kPpuScreenHeight][2];
    uint64_t window[kPpuScreenHeight][2];
    PpuObject objects[128];  // decoded entries (those in a mask)
};

thread_local LineMasks t_line_masks;

const LineMasks& line_masks(const uint8_t* oam, uint16_t dispcnt);

// Calls f(i) for every entry set in `mask`, from 127 down.
template <typename F>
[[gnu::always_inline]] inline void for_each_entry(const uint64_t (&mask)[2], F&& f)
{
    for (int w = 1; w >= 0; --w)
        for (uint64_t m = mask[w]; m != 0;) {
            const uint32_t b = 63 - static_cast<uint32_t>(__builtin_clzll(m));
            m &= ~(uint64_t{1} << b);
            f(static_cast<uint32_t>(w) * 64 + b);
        }
}

// Texel source of one object. The tile row of the last texel row is kept, since regular
// objects fetch a whole row at one ty.
struct Texels {
    const uint8_t* vram;
    const uint8_t* palette;
    uint32_t tile, w, bank;
    bool c256, one_d;
    uint32_t e;  // 1 for 256 colours: tiles take two 32-byte units
    uint32_t cached_ty = ~0u;
    uint32_t row_tile = 0;    // tile of texel column 0 in the cached row
    uint32_t row_offset = 0;  // byte offset of the row inside a tile

    Texels(const PpuRow& r, const PpuObject& o)
        : vram(r.vram),
          palette(r.palette),
          tile(o.a2 & 0x3FFu),
          w(o.w),
          bank(o.a2 >> 12),
          c256((o.a0 & 0x2000) != 0),
          one_d((r.dispcnt & 0x40) != 0),
          e(c256 ? 1 : 0)
    {
    }

    // Colour of texel (tx, ty); false when transparent or outside object VRAM. The tile is
    // tile + ((tx >> 3) + (ty >> 3) * (w / 8)) << e in 1D mapping and
    // tile + ((tx >> 3) << e) + (ty >> 3) * 32 in 2D mapping.
    bool fetch(uint32_t tx, uint32_t ty, uint16_t* color)
    {
        if (ty != cached_ty) {
            cached_ty = ty;
            row_tile = one_d ? tile + (((ty >> 3) * (w / 8)) << e) : tile + (ty >> 3) * 32;
            row_offset = (ty & 7) * (c256 ? 8 : 4);
        }
        const uint32_t t = row_tile + ((tx >> 3) << e);
        uint32_t index;
        if (c256) {
            const uint32_t addr = t * 32 + 0x10000 + row_offset + (tx & 7);
            if (addr >= kPpuVramBytes) return false;
            index = vram[addr];
            if (index == 0) return false;
        } else {
            const uint32_t addr = t * 32 + 0x10000 + row_offset + (tx & 7) / 2;
            if (addr >= kPpuVramBytes) return false;
            const uint32_t nibble = (tx & 1) ? (vram[addr] >> 4) : (vram[addr] & 15);
            if (nibble == 0) return false;
            index = bank * 16 + nibble;
        }
        *color = ppu_rd16(palette + 512 + index * 2);
        return true;
    }
};

// Receives the texels of one object row: `emit(j, tx, ty)` for every box column j whose texel
// lies inside the object.
template <typename Emit>
void walk_object_row(const uint8_t* oam, const PpuObject& o, int32_t line, Emit&& emit)
{
    const int32_t rr = line - o.y;
    if (o.affine) {
        const int32_t bw = static_cast<int32_t>(o.box_w()), bh = static_cast<int32_t>(o.box_h());
        if (rr < 0 || rr >= bh) return;
        const uint32_t g = (o.a1 >> 9) & 31;
        const int32_t pa = static_cast<int16_t>(ppu_rd16(oam + g * 32 + 6));
        const int32_t pb = static_cast<int16_t>(ppu_rd16(oam + g * 32 + 14));
        const int32_t pc = static_cast<int16_t>(ppu_rd16(oam + g * 32 + 22));
        const int32_t pd = static_cast<int16_t>(ppu_rd16(oam + g * 32 + 30));
        const int32_t r2 = rr - bh / 2;
        int32_t sx = r2 * pb - (bw / 2) * pa;
        int32_t sy = r2 * pd - (bw / 2) * pc;
        const int32_t hw = static_cast<int32_t>(o.w / 2), hh = static_cast<int32_t>(o.h / 2);
        for (int32_t j = 0; j < bw; ++j, sx += pa, sy += pc) {
            const int32_t tx = (sx >> 8) + hw, ty = (sy >> 8) + hh;
            if (tx >= 0 && tx < static_cast<int32_t>(o.w) && ty >= 0 && ty < static_cast<int32_t>(o.h))
                emit(j, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty));
        }
        return;
    }
    if (rr < 0 || rr >= static_cast<int32_t>(o.h)) return;
    const uint32_t ty = (o.a1 & 0x2000) ? o.h - 1 - static_cast<uint32_t>(rr) : static_cast<uint32_t>(rr);
    const bool hflip = (o.a1 & 0x1000) != 0;
    for (uint32_t j = 0; j < o.w; ++j) emit(static_cast<int32_t>(j), hflip ? o.w - 1 - j : j, ty);
}

// A regular object drawn at a scaled size: destination pixels sample the texel under their centre.
template <typename Emit>
void walk_scaled_row(const PpuObject& o, int32_t line, uint32_t scale, Emit&& emit)
{
    const uint32_t dw = std::max<uint32_t>((o.w * scale + 128) / 256, 1);
    const uint32_t dh = std::max<uint32_t>((o.h * scale + 128) / 256, 1);
    const int32_t rr = line - o.y;
    if (rr < 0 || rr >= static_cast<int32_t>(dh)) return;
    uint32_t ty = ((2 * static_cast<uint32_t>(rr) + 1) * o.h) / (2 * dh);
    if (o.a1 & 0x2000) ty = o.h - 1 - ty;
    const bool hflip = (o.a1 & 0x1000) != 0;
    for (uint32_t j = 0; j < dw; ++j) {
        const uint32_t tx = ((2 * j + 1) * o.w) / (2 * dw);
        emit(static_cast<int32_t>(j), hflip ? o.w - 1 - tx : tx, ty);
    }
}

// Screen X of an object in the extended frame: the placement hooks may replace it.
int32_t wide_object_x(const PpuObject& o)
{
    const uint32_t x9 = o.a1 & 0x1FFu;
    int32_t x = static_cast<int32_t>(x9);
    if (g_ppu_obj_place_hook != nullptr && g_ppu_obj_place_hook(o.index, o.a0, o.a1, o.a2, &x) != 0) return x;
    x = static_cast<int32_t>(x9);
    if (g_ppu_obj_x_hook != nullptr && g_ppu_obj_x_hook(x9, &x) != 0) return x;
    return o.x;
}

struct ObjectColumns {
    int64_t lo, hi;  // drawable frame columns [lo, hi)
};

// Record words of the object palette: one table for 16-colour banks and one for 256
// colours. Index 0 (of each bank) holds the empty key, so a record proto OR-ed into it
// displaces nothing.
struct ObjectColors {
    PpuPaletteWords palette;
    uint64_t c16[256];
    uint64_t c256[256];
};

thread_local ObjectColors t_object_colors;

const ObjectColors& object_colors(const uint8_t* palette)
{
    ObjectColors& t = t_object_colors;
    if (!t.palette.refresh(palette + 512)) return t;
    for (uint32_t i = 0; i < 256; ++i) {
        t.c256[i] = i == 0 ? uint64_t{kPpuKeyEmpty} : t.palette.words[i];
        t.c16[i] = (i & 15) == 0 ? uint64_t{kPpuKeyEmpty} : t.palette.words[i];
    }
    return t;
}

// Inserts the record word `in` (its key in the low half) into a column; object keys
// interleave with the backgrounds' unpredictably, so the records are chosen with selects.
// Same result as ppu_insert.
[[gnu::always_inline]] inline void insert_object_word(PpuPixel* top_p, PpuPixel* below_p, uint64_t in)
{
    const uint64_t top = ppu_pixel_word(*top_p), below = ppu_pixel_word(*below_p);
    const int32_t key = static_cast<int32_t>(in);
    const bool front = key < top_p->key;
    const bool second = key < below_p->key;
    ppu_store_pixel(*below_p, front ? top : (second ? in : below));
    ppu_store_pixel(*top_p, front ? in : top);
}

// An unmoved regular object: the columns it covers are found once, and its texel row
// walked tile by tile, each tile row read as one word in screen order.
template <bool C256, bool Windowed, bool Depth>
void draw_regular_object_as(PpuRow& r, const PpuObject& o, const ObjectColumns& cols, const PpuPixel& proto,
                            const ObjectColors& colors)
{
    const int32_t rr = r.line - o.y;
    if (rr < 0 || rr >= static_cast<int32_t>(o.h)) return;
    const int64_t base = int64_t{r.left} + o.x;
    const int64_t lo = std::max<int64_t>(cols.lo, base), hi = std::min<int64_t>(cols.hi, base + o.w);
    if (lo >= hi) return;
    const uint32_t ty = (o.a1 & 0x2000) ? o.h - 1 - static_cast<uint32_t>(rr) : static_cast<uint32_t>(rr);
    const bool hflip = (o.a1 & 0x1000) != 0;
    constexpr uint32_t e = C256 ? 1 : 0;
    constexpr uint32_t kBits = C256 ? 8 : 4;
    constexpr uint32_t kRowBytes = C256 ? 8 : 4;
    constexpr uint64_t kIndexMask = (uint64_t{1} << kBits) - 1;
    const uint32_t tile = o.a2 & 0x3FFu;
    const uint32_t tiles = o.w / 8;
    const uint32_t row_tile = (r.dispcnt & 0x40) ? tile + (((ty >> 3) * tiles) << e) : tile + (ty >> 3) * 32;
    const uint32_t row_base = row_tile * 32 + 0x10000 + (ty & 7) * kRowBytes;
    const uint64_t* const pal = C256 ? colors.c256 : colors.c16 + (o.a2 >> 12) * 16;
    PpuPixel semi = proto;
    semi.first_target = o.mode == 1 ? 1 : 0;
    PpuPixel plain = proto;
    plain.first_target = 0;
    const uint64_t protos[2] = {ppu_pixel_word(plain), ppu_pixel_word(semi)};
    const uint8_t* const vram = r.vram;

    // Box columns 8 jt + k_lo .. 8 jt + k_hi - 1; flipped, the texels come from the mirrored tile.
    auto draw_tile = [&](uint32_t jt, uint32_t k_lo, uint32_t k_hi) __attribute__((always_inline))
    {
        const uint32_t t = hflip ? tiles - 1 - jt : jt;
        const uint32_t addr = row_base + (t << e) * 32;
        // A tile row is aligned to its size, so it lies wholly inside or outside VRAM.
        if (addr + kRowBytes > kPpuVramBytes) return;
        uint64_t texels;
        if constexpr (C256) {
            std::memcpy(&texels, vram + addr, 8);
            if (hflip) texels = __builtin_bswap64(texels);
        } else {
            const uint32_t row = ppu_rd32(vram + addr);
            texels = hflip ? ppu_reverse_nibbles(row) : row;
        }
        texels >>= kBits * k_lo;
        if (texels == 0) return;
        const uint32_t c = static_cast<uint32_t>(base + jt * 8 + k_lo);  // first column drawn
        PpuPixel* const top = r.buf.top + c;
        PpuPixel* const below = r.buf.below + c;
        auto one = [&](uint32_t k) __attribute__((always_inline))
        {
            const uint32_t index = static_cast<uint32_t>((texels >> (kBits * k)) & kIndexMask);
            if constexpr (!Windowed && !Depth) {
                // A transparent texel's word has the empty key: no branch.
                insert_object_word(top + k, below + k, protos[1] | pal[index]);
                return;
            }
            if (index == 0) return;
            const uint8_t control = Windowed ? r.bits[c + k] : kPpuWinAll;
            if (Windowed && !(control & kPpuWinObj)) return;
            if constexpr (Depth) ppu_depth_lower(r, c + k, proto.key);
            insert_object_word(top + k, below + k, protos[(control >> 5) & 1] | pal[index]);
        };
        if (k_hi - k_lo == 8) {
#pragma GCC unroll 8
            for (uint32_t k = 0; k < 8; ++k) one(k);
        } else {
            for (uint32_t k = 0; k < k_hi - k_lo; ++k) one(k);
        }
    };
    const uint32_t j_lo = static_cast<uint32_t>(lo - base), j_hi = static_cast<uint32_t>(hi - base);
    uint32_t jt = j_lo / 8;
    if (j_lo & 7) {
        draw_tile(jt, j_lo & 7, std::min<uint32_t>(8, j_hi - jt * 8));
        ++jt;
    }
    for (; jt < j_hi / 8; ++jt) draw_tile(jt, 0, 8);
    if (jt * 8 < j_hi) draw_tile(jt, 0, j_hi - jt * 8);
}

// The texels of box columns j_lo .. j_hi - 1 of an affine object on screen line `line` (see
// ppu_affine_object_texels).
template <bool C256>
void affine_texels(const uint8_t* oam, const uint8_t* vram, uint16_t dispcnt, const PpuObject& o, int32_t line,
                   int32_t j_lo, int32_t j_hi, uint8_t* indices)
{
    const int32_t rr = line - o.y;
    const int32_t bw = static_cast<int32_t>(o.box_w()), bh = static_cast<int32_t>(o.box_h());
    const uint32_t g = (o.a1 >> 9) & 31;
    const int32_t pa = static_cast<int16_t>(ppu_rd16(oam + g * 32 + 6));
    const int32_t pb = static_cast<int16_t>(ppu_rd16(oam + g * 32 + 14));
    const int32_t pc = static_cast<int16_t>(ppu_rd16(oam + g * 32 + 22));
    const int32_t pd = static_cast<int16_t>(ppu_rd16(oam + g * 32 + 30));
    const int32_t r2 = rr - bh / 2;
    int32_t sx = r2 * pb - (bw / 2) * pa + j_lo * pa;
    int32_t sy = r2 * pd - (bw / 2) * pc + j_lo * pc;
    const int32_t hw = static_cast<int32_t>(o.w / 2), hh = static_cast<int32_t>(o.h / 2);
    constexpr uint32_t e = C256 ? 1 : 0;
    const uint32_t tile = o.a2 & 0x3FFu;
    const uint32_t row_tiles = (dispcnt & 0x40) ? (o.w / 8) << e : 32;
    const uint32_t w = o.w, h = o.h;
    for (int32_t j = j_lo; j < j_hi; ++j, sx += pa, sy += pc) {
        uint8_t& index = indices[j - j_lo];
        index = 0;
        const uint32_t tx = static_cast<uint32_t>((sx >> 8) + hw), ty = static_cast<uint32_t>((sy >> 8) + hh);
        if (tx >= w || ty >= h) continue;
        const uint32_t t = tile + (ty >> 3) * row_tiles + ((tx >> 3) << e);
        if constexpr (C256) {
            const uint32_t addr = t * 32 + 0x10000 + (ty & 7) * 8 + (tx & 7);
            if (addr < kPpuVramBytes) index = vram[addr];
        } else {
            const uint32_t addr = t * 32 + 0x10000 + (ty & 7) * 4 + (tx & 7) / 2;
            if (addr < kPpuVramBytes) index = static_cast<uint8_t>((vram[addr] >> ((tx & 1) * 4)) & 15);
        }
    }
}

// An unmoved affine object: the box columns inside `cols`.
void draw_affine_object(PpuRow& r, const PpuObject& o, const ObjectColumns& cols, const uint64_t* protos, int32_t key,
                        const ObjectColors& colors)
{
    const int32_t rr = r.line - o.y;
    const int32_t bw = static_cast<int32_t>(o.box_w()), bh = static_cast<int32_t>(o.box_h());
    if (rr < 0 || rr >= bh) return;
    const int64_t base = int64_t{r.left} + o.x;
    const int64_t lo = std::max<int64_t>(cols.lo, base), hi = std::min<int64_t>(cols.hi, base + bw);
    if (lo >= hi) return;
    const int32_t j_lo = static_cast<int32_t>(lo - base), j_hi = static_cast<int32_t>(hi - base);
    uint8_t texels[128];
    ppu_affine_object_texels(r.oam, r.vram, r.dispcnt, o, r.line, j_lo, j_hi, texels);
    const uint64_t* const pal = (o.a0 & 0x2000) ? colors.c256 : colors.c16 + (o.a2 >> 12) * 16;
    for (int32_t j = j_lo; j < j_hi; ++j) {
        const uint32_t index = texels[j - j_lo];
        if (index == 0) continue;
        const uint32_t c = static_cast<uint32_t>(base + j);
        const uint8_t control = r.bits[c];
        if (!(control & kPpuWinObj)) continue;
        ppu_depth_lower(r, c, key);
        insert_object_word(r.buf.top + c, r.buf.below + c, protos[(control >> 5) & 1] | pal[index]);
    }
}

void draw_object(PpuRow& r, const PpuObject& o, const ObjectColumns& cols, const ObjectColors& colors)
{
    PpuPixel proto{};
    proto.key = static_cast<int32_t>(((o.a2 >> 10) & 3) * 256 + o.index);
    proto.layer = kPpuLayerObject;
    proto.second_target = static_cast<uint8_t>((r.bldcnt >> 12) & 1);
    proto.valid = 1;
    const bool semi = o.mode == 1;
    // Every texel address is at least that of the first tile: past VRAM, nothing shows.
    if (r.transform == nullptr && 0x10000 + (o.a2 & 0x3FFu) * 32 >= kPpuVramBytes) return;

    if (r.transform == nullptr && !o.affine) {
        const bool c256 = (o.a0 & 0x2000) != 0, windowed = r.win.any(), depth = r.depth != nullptr;
        using Fn = void (*)(PpuRow&, const PpuObject&, const ObjectColumns&, const PpuPixel&, const ObjectColors&);
        static constexpr Fn kPaths[8] = {
            draw_regular_object_as<false, false, false>, draw_regular_object_as<false, false, true>,
            draw_regular_object_as<false, true, false>,  draw_regular_object_as<false, true, true>,
            draw_regular_object_as<true, false, false>,  draw_regular_object_as<true, false, true>,
            draw_regular_object_as<true, true, false>,   draw_regular_object_as<true, true, true>,
        };
        kPaths[(c256 ? 4 : 0) | (windowed ? 2 : 0) | (depth ? 1 : 0)](r, o, cols, proto, colors);
        return;
    }

    PpuObject placed = o;
    uint32_t scale = 256;
    if (r.transform != nullptr) {
        const PpuObjectPlacement p =
            ppu_object_transform_apply(r.transform, o.x, o.y, o.box_w(), o.box_h(), o.a2 & 0x3FFu, o.affine, o.index);
        if (p.action == PpuObjectAction::kHide) return;
        if (p.action == PpuObjectAction::kMove) {
            placed.x = p.x;
            placed.y = p.y;
            if (!o.affine) scale = p.scale;
        }
    }
    PpuPixel targeted = proto;
    targeted.first_target = semi ? 1 : 0;
    const uint64_t protos[2] = {ppu_pixel_word(proto), ppu_pixel_word(targeted)};  // by the effects bit
    // An unmoved affine object.
    if (r.transform == nullptr) {
        draw_affine_object(r, o, cols, protos, proto.key, colors);
        return;
    }
    Texels tex(r, placed);
    const int64_t base = int64_t{r.left} + placed.x;
    auto emit = [&](int32_t j, uint32_t tx, uint32_t ty) {
        const int64_t col = base + j;
        if (col < cols.lo || col >= cols.hi) return;
        const uint32_t c = static_cast<uint32_t>(col);
        if (!(r.bits[c] & kPpuWinObj)) return;
        uint16_t color;
        if (!tex.fetch(tx, ty, &color)) return;
        ppu_depth_lower(r, c, proto.key);
        insert_object_word(r.buf.top + c, r.buf.below + c, ppu_with_color(protos[(r.bits[c] >> 5) & 1], color));
    };
    if (scale != 256)
        walk_scaled_row(placed, r.line, scale, emit);
    else
        walk_object_row(r.oam, placed, r.line, emit);
}

const LineMasks& line_masks(const uint8_t* oam, uint16_t dispcnt)
{
    LineMasks& m = t_line_masks;
    const uint32_t mode = dispcnt & 7;
    const bool bitmap = mode >= 3 && mode <= 5;
    if (m.built && m.bitmap == bitmap && std::memcmp(m.oam, oam, sizeof m.oam) == 0) return m;
    m.built = true;
    m.bitmap = bitmap;
    std::memcpy(m.oam, oam, sizeof m.oam);
    std::memset(m.drawn, 0, sizeof m.drawn);
    std::memset(m.window, 0, sizeof m.window);
    for (uint32_t i = 0; i < 128; ++i) {
        PpuObject& o = m.objects[i];
        if (!decode_object(oam, i, dispcnt, &o) || o.mode == 3) continue;
        uint64_t(*masks)[2] = o.mode == 2 ? m.window : m.drawn;
        const int32_t first = std::max<int32_t>(o.y, 0);
        const int32_t end = std::min<int32_t>(o.y + static_cast<int32_t>(o.box_h()), kPpuScreenHeight);
        for (int32_t y = first; y < end; ++y) masks[y][i >> 6] |= uint64_t{1} << (i & 63);
    }
    return m;
}

bool on_screen_line(int32_t line)
{
    return static_cast<uint32_t>(line) < kPpuScreenHeight;
}

}  // namespace

void ppu_affine_object_texels(const uint8_t* oam, const uint8_t* vram, uint16_t dispcnt, const PpuObject& o,
                              int32_t line, int32_t j_lo, int32_t j_hi, uint8_t* indices)
{
    (o.a0 & 0x2000) ? affine_texels<true>(oam, vram, dispcnt, o, line, j_lo, j_hi, indices)
                    : affine_texels<false>(oam, vram, dispcnt, o, line, j_lo, j_hi, indices);
}

const PpuObject* ppu_drawn_objects(const uint8_t* oam, uint16_t dispcnt, int32_t line, uint64_t mask[2])
{
    const LineMasks& m = line_masks(oam, dispcnt);
    mask[0] = m.drawn[line][0];
    mask[1] = m.drawn[line][1];
    return m.objects;
}

void ppu_build_object_window(PpuRow& r)
{
    std::memset(r.objwin, 0, sizeof r.objwin);
    r.objwin_on = true;
    if (!r.visible) return;
    auto mark = [&r](const PpuObject& o) {
        Texels tex(r, o);
        walk_object_row(r.oam, o, r.line, [&](int32_t j, uint32_t tx, uint32_t ty) {
            const int32_t col = o.x + j;
            if (static_cast<uint32_t>(col) >= kPpuScreenWidth) return;
            uint16_t color;
            if (tex.fetch(tx, ty, &color)) r.objwin[col] = 1;
        });
    };
    if (on_screen_line(r.line)) {
        const LineMasks& m = line_masks(r.oam, r.dispcnt);
        for_each_entry(m.window[r.line], [&](uint32_t i) { mark(m.objects[i]); });
        return;
    }
    for (uint32_t i = 128; i-- > 0;) {
        PpuObject o;
        if (reaches_line(r.oam, i, r.line) && decode_object(r.oam, i, r.dispcnt, &o) && o.mode == 2) mark(o);
    }
}

bool ppu_line_has_objects(const uint8_t* oam, uint16_t dispcnt, int32_t line)
{
    if (on_screen_line(line)) {
        const uint64_t* m = line_masks(oam, dispcnt).drawn[line];
        return (m[0] | m[1]) != 0;
    }
    for (uint32_t i = 0; i < 128; ++i) {
        // Hidden entries and window or prohibited modes (attribute 0 alone) are passed over
        // before the box test.
        const uint16_t a0 = ppu_rd16(oam + i * 8);
        if ((a0 & 0x300) == 0x200 || (a0 & 0x800) != 0) continue;
        PpuObject o;
        if (reaches_line(oam, i, line) && decode_object(oam, i, dispcnt, &o) && o.mode < 2) return true;
    }
    return false;
}

bool ppu_object_line_reads(const uint8_t* oam, uint16_t dispcnt, int32_t line, const uint8_t* vram,
                           const uint8_t* palette, PpuLineReads& reads)
{
    if (!on_screen_line(line)) return false;
    const LineMasks& m = line_masks(oam, dispcnt);
    uint64_t mask[2] = {0, 0};
    for (int w = 0; w < 2; ++w) {
        if (dispcnt & 0x1000) mask[w] |= m.drawn[line][w];
        if (dispcnt & 0x8000) mask[w] |= m.window[line][w];
    }
    bool plain = true;
    for_each_entry(mask, [&](uint32_t i) {
        const PpuObject& o = m.objects[i];
        if (o.affine) {
            plain = false;
            return;
        }
        // The tile rows draw_regular_object_as and Texels::fetch read.
        const uint32_t rr = static_cast<uint32_t>(line - o.y);
        const uint32_t ty = (o.a1 & 0x2000) ? o.h - 1 - rr : rr;
        const bool c256 = (o.a0 & 0x2000) != 0;
        const uint32_t e = c256 ? 1 : 0, row_bytes = c256 ? 8 : 4;
        const uint32_t tile = o.a2 & 0x3FFu, tiles = o.w / 8;
        const uint32_t row_tile = (dispcnt & 0x40) ? tile + (((ty >> 3) * tiles) << e) : tile + (ty >> 3) * 32;
        const uint32_t row_base = row_tile * 32 + 0x10000 + (ty & 7) * row_bytes;
        for (uint32_t jt = 0; jt < tiles; ++jt) {
            const uint32_t addr = row_base + (jt << e) * 32;
            if (addr + row_bytes > kPpuVramBytes) continue;
            for (uint32_t b = 0; b < row_bytes; b += 4) reads.add_vram_word(vram, addr + b);
        }
        if (!c256) {
            reads.object_banks = static_cast<uint16_t>(reads.object_banks | (1u << (o.a2 >> 12)));
        } else if (!reads.object_palette) {
            reads.object_palette = true;
            reads.add_run(palette, 512, 512, true);
        }
    });
    return plain;
}

void ppu_draw_objects(PpuRow& r)
{
    if (!r.visible) return;
    ObjectColumns cols{0, r.width};
    if (r.wide && g_ppu_obj_screen_clip) {
        cols.lo = std::max<int64_t>(cols.lo, r.left);
        cols.hi = std::min<int64_t>(cols.hi, int64_t{r.left} + kPpuScreenWidth);
    }
    // A transform may move an object onto this line, so only skip early without one.
    if (r.transform == nullptr && on_screen_line(r.line)) {
        const LineMasks& m = line_masks(r.oam, r.dispcnt);
        const uint64_t(&mask)[2] = m.drawn[r.line];
        if ((mask[0] | mask[1]) == 0) return;
        const ObjectColors& colors = object_colors(r.palette);
        for_each_entry(mask, [&](uint32_t i) {
            PpuObject o = m.objects[i];
            if (r.wide) o.x = wide_object_x(o);
            draw_object(r, o, cols, colors);
        });
        return;
    }
    const ObjectColors& colors = object_colors(r.palette);
    auto draw = [&](uint32_t i) {
        PpuObject o;
        if (!decode_object(r.oam, i, r.dispcnt, &o) || o.mode >= 2) return;
        if (r.wide) o.x = wide_object_x(o);
        draw_object(r, o, cols, colors);
    };
    for (uint32_t i = 128; i-- > 0;)
        if (r.transform != nullptr || reaches_line(r.oam, i, r.line)) draw(i);
}

}  // namespace gba
