// Shared pieces of the line renderers: pixel records, the two-level line buffer, the row
// context that every drawing step works on, and the steps themselves.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hardware/ppu/ppu_geometry.h"
#include "hardware/ppu/video_marks.h"

namespace gba {

struct PpuObjectTransform;

inline constexpr uint32_t kPpuVramBytes = 0x18000;
inline constexpr uint32_t kPpuMaxRowWidth = kPpuMaxFrameWidth;  // 896

// Priority keys: smaller is in front.
inline constexpr int32_t kPpuKeyBackdrop = 0x70000000;
inline constexpr int32_t kPpuKeyEmpty = 0x7FFFFFFF;
inline constexpr int32_t kPpuKeyHook = 0x10000;  // frame override and sprite overlay pixels

inline constexpr uint8_t kPpuLayerHook = 2;
inline constexpr uint8_t kPpuLayerObject = 4;
inline constexpr uint8_t kPpuLayerBackdrop = 5;  // also "empty"

// Window control bits.
inline constexpr uint8_t kPpuWinObj = 0x10;
inline constexpr uint8_t kPpuWinEffects = 0x20;
inline constexpr uint8_t kPpuWinAll = 0x3F;

// One pixel of a line, eight bytes so that moving one is a single store. The 8-bit channels
// are widened from `color` when the pixel is composed.
struct PpuPixel {
    int32_t key;
    uint16_t color;
    uint8_t layer : 3;  // 0-3 background (2 also for hook pixels), 4 object, 5 backdrop or empty
    uint8_t first_target : 1;
    uint8_t second_target : 1;
    uint8_t valid : 1;
};
static_assert(sizeof(PpuPixel) == 8 && offsetof(PpuPixel, color) == 4);

inline constexpr PpuPixel kPpuEmptyPixel = {kPpuKeyEmpty, 0, kPpuLayerBackdrop, 0, 0, 0};

// A record as one word, and back; the colour sits in bits 32-47.
static_assert(std::endian::native == std::endian::little);
inline uint64_t ppu_pixel_word(const PpuPixel& p)
{
    uint64_t v;
    std::memcpy(&v, &p, sizeof v);
    return v;
}
// A typed store (not a byte copy), so that the compiler need not reload everything else.
inline void ppu_store_pixel(PpuPixel& dst, uint64_t v)
{
    dst = std::bit_cast<PpuPixel>(v);
}
// `proto` (colour 0) with colour `color`.
inline uint64_t ppu_with_color(uint64_t proto, uint16_t color)
{
    return proto | (uint64_t{color} << 32);
}

struct PpuLineBuffer {
    PpuPixel top[kPpuMaxRowWidth];
    PpuPixel below[kPpuMaxRowWidth];
};

// Ties never displace: the record already present stays in front.
inline void ppu_insert(PpuLineBuffer& b, uint32_t x, const PpuPixel& p)
{
    if (p.key < b.top[x].key) {
        b.below[x] = b.top[x];
        b.top[x] = p;
    } else if (p.key < b.below[x].key) {
        b.below[x] = p;
    }
}

// The texels of one tile row as one word, palette indices from the lowest bits up in screen
// order: a horizontally flipped row is reversed.
inline uint32_t ppu_reverse_nibbles(uint32_t t)
{
    t = __builtin_bswap32(t);
    return ((t >> 4) & 0x0F0F0F0Fu) | ((t & 0x0F0F0F0Fu) << 4);
}

inline uint16_t ppu_rd16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t ppu_rd32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Priority key of background `n`'s pixels: behind the objects of its priority.
inline int32_t ppu_background_key(const uint8_t* io, uint32_t n)
{
    return static_cast<int32_t>((ppu_rd16(io + 0x08 + 2 * n) & 3) * 256 + 128 + n);
}

// Map and tile layout of text background `n` from its registers.
struct PpuTextMap {
    uint32_t wmask, hmask;  // map size - 1
    uint32_t blocks_x;      // screen blocks per map row (width / 256)
    uint32_t screen_base, char_base;
    bool c256;
    int32_t hofs, vofs;

    PpuTextMap(const uint8_t* io, uint32_t n)
    {
        const uint16_t cnt = ppu_rd16(io + 0x08 + 2 * n);
        wmask = (cnt & 0x4000) ? 511 : 255;
        hmask = (cnt & 0x8000) ? 511 : 255;
        blocks_x = (cnt & 0x4000) ? 2 : 1;
        screen_base = ((cnt >> 8) & 31) * 2048;
        char_base = ((cnt >> 2) & 3) * 0x4000;
        c256 = (cnt & 0x80) != 0;
        hofs = ppu_rd16(io + 0x10 + 4 * n) & 0x1FF;
        vofs = ppu_rd16(io + 0x12 + 4 * n);
    }

    // Largest offset: 31 * 2048 + 3 * 2048 + 31 * 64 + 31 * 2 = 71,678, inside VRAM.
    uint32_t entry_offset(uint32_t u, uint32_t v) const
    {
        return screen_base + ((v >> 8) * blocks_x + (u >> 8)) * 2048 + ((v >> 3) & 31) * 64 + ((u >> 3) & 31) * 2;
    }

    // Colour of map entry `e` at (u, v); false when transparent.
    bool texel(const uint8_t* vram, const uint8_t* palette, uint16_t e, uint32_t u, uint32_t v, uint16_t* color) const
    {
        const uint32_t tile = e & 0x3FF;
        uint32_t px = u & 7, py = v & 7;
        if (e & 0x400) px = 7 - px;
        if (e & 0x800) py = 7 - py;
        uint32_t index;
        if (c256) {
            // A 64-byte-aligned tile that starts inside VRAM also ends inside it.
            const uint32_t start = char_base + tile * 64;
            if (start > kPpuVramBytes - 1) return false;
            index = vram[start + py * 8 + px];
            if (index == 0) return false;
        } else {
            // At most 3 * 0x4000 + 1023 * 32 + 31 = 81,919: always inside VRAM.
            const uint8_t byte = vram[char_base + tile * 32 + py * 4 + px / 2];
            const uint32_t nibble = (px & 1) ? (byte >> 4) : (byte & 15);
            if (nibble == 0) return false;
            index = (e >> 12) * 16 + nibble;
        }
        *color = ppu_rd16(palette + index * 2);
        return true;
    }
};

// A decoded OAM entry.
struct PpuObject {
    uint32_t index;
    uint16_t a0, a1, a2;
    uint32_t mode;  // attribute 0 bits 10-11
    int32_t x, y;   // screen position
    uint32_t w, h;  // texel size
    bool affine;
    uint32_t d;  // double-size shift (affine only)

    uint32_t box_w() const { return w << d; }
    uint32_t box_h() const { return h << d; }
};

// Record words of 256 palette entries (the colour in bits 32-47), with a copy of the entries
// they came from.
struct PpuPaletteWords {
    bool built = false;
    uint8_t copy[512];
    uint64_t words[256];

    // Rebuilds the words when `palette` (256 entries) differs from the copy; true when it did.
    bool refresh(const uint8_t* palette)
    {
        if (built && std::memcmp(copy, palette, sizeof copy) == 0) return false;
        built = true;
        std::memcpy(copy, palette, sizeof copy);
        for (uint32_t i = 0; i < 256; ++i) words[i] = ppu_with_color(0, ppu_rd16(palette + 2 * i));
        return true;
    }
};

// Window registers of one line.
struct PpuWindowRegs {
    uint16_t dispcnt = 0;
    uint8_t x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
    uint8_t inside[2] = {};  // WININ low / high byte
    uint8_t outside = 0;     // WINOUT bits 0-5
    uint8_t obj_inside = 0;  // WINOUT bits 8-13

    bool any() const { return (dispcnt & 0xE000) != 0; }
    bool covers(int w, int32_t x, int32_t y) const;
};

PpuWindowRegs ppu_window_regs(uint16_t dispcnt, const uint8_t* io);
// Control word at (x, y) from the windows; `objwin` (240 entries) may be null. Assumes any().
uint8_t ppu_window_eval(const PpuWindowRegs& w, const uint8_t* objwin, int32_t x, int32_t y);

// Everything one row of a frame is drawn from and into.
struct PpuRow {
    uint8_t* out = nullptr;  // first byte of the row's RGB triplets
    const uint8_t* io = nullptr;
    const uint8_t* vram = nullptr;
    const uint8_t* oam = nullptr;
    const uint8_t* palette = nullptr;
    uint16_t dispcnt = 0;
    uint16_t bldcnt = 0;
    int32_t line = 0;     // screen line (negative or past 159 in margin rows)
    uint32_t width = 0;   // columns drawn
    int32_t left = 0;     // frame column of screen column 0
    bool visible = true;  // line 0-159
    bool wide = false;    // drawn by ppu_draw_line_wide

    // Extended-view settings, read once per row (wide only).
    int (*provider)(int, int, int, uint16_t*) = nullptr;
    bool tiles_enabled = false;
    bool window_clamp = false;
    bool margin_black = false;  // non-uniform windows: margin columns are black

    PpuWindowRegs win;
    bool objwin_on = false;
    uint8_t objwin[kPpuScreenWidth];
    uint8_t bits[kPpuMaxRowWidth];  // window control per column

    uint16_t* depth = nullptr;                      // depth-map row, or null
    const PpuObjectTransform* transform = nullptr;  // a valid record, or null
    bool keep = false;                              // kept background row in use (frame override with bg_keep)
    PpuPixel kept[kPpuScreenWidth];

    PpuLineBuffer buf;

    bool is_margin_column(uint32_t c) const
    {
        const int32_t sx = static_cast<int32_t>(c) - left;
        return sx < 0 || sx >= static_cast<int32_t>(kPpuScreenWidth);
    }
};

// Position outside the 240 x 160 screen (negatives count as outside).
inline bool ppu_outside_screen(int32_t x, int32_t y)
{
    return static_cast<uint32_t>(x) >= kPpuScreenWidth || static_cast<uint32_t>(y) >= kPpuScreenHeight;
}

inline void ppu_depth_lower(PpuRow& r, uint32_t c, int32_t key)
{
    if (r.depth == nullptr || c >= kPpuMaxRowWidth) return;
    const uint16_t v = static_cast<uint16_t>(key < 0 ? 0 : (key > 32766 ? 32766 : key));
    if (v < r.depth[c]) r.depth[c] = v;
}

// Steps of a row (render.cpp).
void ppu_row_init(PpuRow& r, uint8_t* out, int32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* oam, const uint8_t* palette, uint32_t width, int32_t left);
// The backdrop, then the backgrounds of the row's mode from the back to the front.
void ppu_fill_backdrop(PpuRow& r);
void ppu_draw_backgrounds(PpuRow& r);

// The enabled backgrounds of `mode` in falling key order (keys never tie; affine ones only on
// visible lines); returns their count.
uint32_t ppu_background_order(uint16_t dispcnt, const uint8_t* io, uint32_t mode, bool visible, uint32_t order[4]);

// Objects (objects.cpp).
// The objects drawn on screen line `line` (0-159): their OAM indices as bits of `mask`, and
// the decoded entries by index.
const PpuObject* ppu_drawn_objects(const uint8_t* oam, uint16_t dispcnt, int32_t line, uint64_t mask[2]);
// The texels of box columns j_lo .. j_hi - 1 (inside the box, at most 128) of affine object
// `o` on screen line `line`, whose box reaches the line: palette indices (within the bank for
// 16 colours), 0 where transparent or off the object, into indices[0 .. j_hi - j_lo - 1].
void ppu_affine_object_texels(const uint8_t* oam, const uint8_t* vram, uint16_t dispcnt, const PpuObject& o,
                              int32_t line, int32_t j_lo, int32_t j_hi, uint8_t* indices);
void ppu_build_object_window(PpuRow& r);
void ppu_draw_objects(PpuRow& r);
// Whether any regular or semi-transparent object draws on screen line `line` (no transform).
bool ppu_line_has_objects(const uint8_t* oam, uint16_t dispcnt, int32_t line);

// Screen lines of text backgrounds and objects with no window, render hook or depth map,
// drawn in one pass over the columns from per-layer colour rows (stacked.cpp). False (nothing
// drawn) for any other line, and for lines with neither objects nor colour effects.
bool ppu_draw_stacked_line(uint8_t* out, uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                           const uint8_t* oam, const uint8_t* palette);

// Windows and colour effects (effects.cpp).
void ppu_fill_window_bits(PpuRow& r);
void ppu_compose_row(PpuRow& r);
inline void ppu_widen(uint16_t c, uint8_t* rgb)
{
    const uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    rgb[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
    rgb[1] = static_cast<uint8_t>((g << 3) | (g >> 2));
    rgb[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
}

// Widened channels from a colour's low and high byte, red in bits 0-7, green 8-15, blue
// 16-23. Widening a channel is 8v + (v >> 2); for green that splits into a low-byte part and
// a high-byte part that add without carries.
struct PpuWidenTables {
    uint32_t lo[256];
    uint32_t hi[256];
};

inline constexpr PpuWidenTables ppu_make_widen_tables()
{
    PpuWidenTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t r = b & 31, g_lo = (b >> 5) & 7;
        t.lo[b] = ((r << 3) | (r >> 2)) | ((8 * g_lo + (g_lo >> 2)) << 8);
        const uint32_t g_hi = b & 3, blue = (b >> 2) & 31;
        t.hi[b] = ((64 * g_hi + 2 * g_hi) << 8) | (((blue << 3) | (blue >> 2)) << 16);
    }
    return t;
}

inline constexpr PpuWidenTables kPpuWiden = ppu_make_widen_tables();

[[gnu::always_inline]] inline uint32_t ppu_widen_packed(uint32_t x)
{
    return kPpuWiden.lo[x & 0xFF] + kPpuWiden.hi[(x >> 8) & 0xFF];
}

// Sixteen-byte vectors of the row loops.
using PpuU8x16 = uint8_t __attribute__((vector_size(16)));
using PpuU16x8 = uint16_t __attribute__((vector_size(16)));
using PpuU32x4 = uint32_t __attribute__((vector_size(16)));
using PpuU64x2 = uint64_t __attribute__((vector_size(16)));

// Widens eight colours into RGB triplets: 24 bytes at `out`, and 2 bytes past them that the
// next eight columns must overwrite (see ppu_widen_group).
[[gnu::always_inline]] inline void ppu_widen_eight(PpuU16x8 c, uint8_t* out)
{
    const PpuU16x8 r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    const PpuU16x8 rg = ((r << 3) | (r >> 2)) | (((g << 3) | (g >> 2)) << 8);
    const PpuU16x8 wb = (b << 3) | (b >> 2);
    // Pixel k as 24 bits in 32-bit lane k, then pairs of pixels as 48 bits in 64-bit lanes.
    const PpuU64x2 lo = reinterpret_cast<PpuU64x2>(__builtin_shufflevector(rg, wb, 0, 8, 1, 9, 2, 10, 3, 11));
    const PpuU64x2 hi = reinterpret_cast<PpuU64x2>(__builtin_shufflevector(rg, wb, 4, 12, 5, 13, 6, 14, 7, 15));
    const PpuU64x2 q = (lo & 0xFFFFFFFFu) | ((lo >> 32) << 24);
    const PpuU64x2 t = (hi & 0xFFFFFFFFu) | ((hi >> 32) << 24);
    // Each store's top two bytes are overwritten by the next one.
    const uint64_t words[4] = {q[0], q[1], t[0], t[1]};
    for (uint32_t k = 0; k < 4; ++k) std::memcpy(out + 6 * k, &words[k], sizeof words[k]);
}

// Widens a row of 15-bit colours (`load(c)` gives column c) into RGB triplets, four pixels
// (three little-endian words) at a time.
template <typename Load>
[[gnu::always_inline]] inline void ppu_widen_row_from(uint8_t* out, uint32_t n, Load&& load)
{
    uint32_t c = 0;
    for (; c + 4 <= n; c += 4, out += 12) {
        const uint32_t a = ppu_widen_packed(load(c)), b = ppu_widen_packed(load(c + 1));
        const uint32_t d = ppu_widen_packed(load(c + 2)), e = ppu_widen_packed(load(c + 3));
        // Little-endian: the twelve bytes in order, as one 8-byte and one 4-byte store built
        // in registers (a stack copy would make the 8-byte load miss store forwarding).
        const uint64_t lo = a | (uint64_t{b} << 24) | (uint64_t{d} << 48);
        const uint32_t hi = (d >> 16) | (e << 8);
        std::memcpy(out, &lo, sizeof lo);
        std::memcpy(out + 8, &hi, sizeof hi);
    }
    for (; c < n; ++c, out += 3) ppu_widen(load(c), out);
}

// A row of one colour: sixteen pixels (48 bytes) built once and repeated.
inline void ppu_fill_row(uint8_t* out, uint32_t n, uint16_t color)
{
    uint8_t block[48];
    for (uint32_t k = 0; k < 16; ++k) ppu_widen(color, block + 3 * k);
    uint32_t c = 0;
    for (; c + 16 <= n; c += 16, out += 48) std::memcpy(out, block, sizeof block);
    std::memcpy(out, block, size_t{n - c} * 3);
}

inline void ppu_widen_row(const uint16_t* colors, uint8_t* out, uint32_t n)
{
    ppu_widen_row_from(out, n, [colors](uint32_t c) -> uint32_t { return colors[c]; });
}

// Widens the colours of columns c .. c + 7 of a row `width` columns wide (those below
// `width`) into the row's RGB triplets at `row_out`: at once while the next group follows
// (it overwrites the 2 bytes past this one), one by one at the row's end.
[[gnu::noinline]] inline void ppu_widen_last_group(PpuU16x8 colors, uint8_t* out, uint32_t n)
{
    uint16_t last[8];
    std::memcpy(last, &colors, sizeof last);
    ppu_widen_row(last, out, n);
}

[[gnu::always_inline]] inline void ppu_widen_group(PpuU16x8 colors, uint8_t* row_out, uint32_t c, uint32_t width)
{
    if (c + 8 < width)
        ppu_widen_eight(colors, row_out + size_t{c} * 3);
    else
        ppu_widen_last_group(colors, row_out + size_t{c} * 3, width - c);
}

// Blend registers of a row, limited as the hardware limits them.
struct PpuBlend {
    uint32_t mode;  // BLDCNT bits 6-7
    uint32_t eva, evb, evy;
    bool brightness;  // BLDCNT bit 7 and EVY not 0

    PpuBlend(uint16_t bldcnt, uint16_t bldalpha, uint16_t bldy)
        : mode((bldcnt >> 6) & 3),
          eva(std::min<uint32_t>(bldalpha & 31, 16)),
          evb(std::min<uint32_t>((bldalpha >> 8) & 31, 16)),
          evy(std::min<uint32_t>(bldy & 31, 16)),
          brightness((bldcnt & 0x80) && (bldy & 31) != 0)
    {
    }
};

#include "hardware/ppu/effect_lanes.h"

// Words (4-byte aligned) read from one memory, with the values they held.
struct PpuReadWords {
    static constexpr uint32_t kMax = 256;
    uint32_t count = 0;
    uint32_t at[kMax];
    uint32_t value[kMax];

    // False when full.
    bool add(const uint8_t* base, uint32_t off)
    {
        if (count == kMax) return false;
        at[count] = off;
        std::memcpy(&value[count], base + off, 4);
        ++count;
        return true;
    }
    // Bits set where a word no longer holds its value.
    uint32_t differ(const uint8_t* base) const
    {
        uint32_t d = 0;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t v;
            std::memcpy(&v, base + at[k], 4);
            d |= v ^ value[k];
        }
        return d;
    }
};

// What a line reads from VRAM and the palette, with the values it found: single words (tile
// rows, 16-colour palette banks) and runs of bytes (map rows, 256-colour palettes). `full`
// once more was offered than it holds.
struct PpuLineReads {
    static constexpr uint32_t kRuns = 16;
    static constexpr uint32_t kRunBytes = 2048;
    struct Run {
        uint32_t at;
        uint16_t bytes;
        uint16_t copy;  // where its bytes are in `copied`
        bool palette;
    };

    uint32_t runs = 0, run_bytes = 0;
    bool full = false;
    uint16_t banks = 0;  // 16-colour BG palette banks read (bit b: bank b), and OBJ banks
    uint16_t object_banks = 0;
    bool bg_palette = false;  // the whole BG palette, and the whole OBJ palette, are runs
    bool object_palette = false;
    uint32_t recent[64];  // VRAM word offsets + 1 by offset / 4 % 64, to drop repeats
    PpuReadWords vram_words, palette_words;
    Run run[kRuns];
    uint8_t copied[kRunBytes];

    void clear()
    {
        vram_words.count = palette_words.count = runs = run_bytes = 0;
        full = false;
        banks = object_banks = 0;
        bg_palette = object_palette = false;
        std::memset(recent, 0, sizeof recent);
    }
    void add_vram_word(const uint8_t* vram, uint32_t off)
    {
        off &= ~3u;
        uint32_t& seen = recent[(off >> 2) & 63];
        if (seen == off + 1) return;
        seen = off + 1;
        if (!vram_words.add(vram, off)) full = true;
    }
    void add_palette_word(const uint8_t* palette, uint32_t off)
    {
        if (!palette_words.add(palette, off)) full = true;
    }
    void add_run(const uint8_t* base, uint32_t at, uint32_t bytes, bool palette)
    {
        if (runs == kRuns || run_bytes + bytes > kRunBytes) {
            full = true;
            return;
        }
        run[runs++] = {at, static_cast<uint16_t>(bytes), static_cast<uint16_t>(run_bytes), palette};
        std::memcpy(copied + run_bytes, base + at, bytes);
        run_bytes += bytes;
    }
    // The blocks of the write marks the reads lie in: VRAM by 1 KiB (bit k of vram[k / 64]),
    // the palette by bank.
    void blocks(uint64_t vram[2], uint32_t* palette) const
    {
        uint64_t low = 0, high = 0;
        for (uint32_t k = 0; k < vram_words.count; ++k) {
            // An aligned word lies in one block.
            const uint32_t b = vram_words.at[k] >> kVideoVramShift;
            const uint64_t bit = uint64_t{1} << (b & 63);
            low |= b < 64 ? bit : 0;
            high |= b < 64 ? 0 : bit;
        }
        uint32_t banks = 0;
        for (uint32_t k = 0; k < palette_words.count; ++k) banks |= 1u << (palette_words.at[k] >> kVideoPaletteShift);
        for (uint32_t k = 0; k < runs; ++k) {
            const Run& r = run[k];
            const uint32_t shift = r.palette ? kVideoPaletteShift : kVideoVramShift;
            for (uint32_t b = r.at >> shift; b <= (r.at + r.bytes - 1u) >> shift; ++b) {
                if (r.palette)
                    banks |= 1u << b;
                else if (b < 64)
                    low |= uint64_t{1} << b;
                else
                    high |= uint64_t{1} << (b - 64);
            }
        }
        vram[0] = low;
        vram[1] = high;
        *palette = banks;
    }
    // Whether every read still finds the value it found.
    bool hold(const uint8_t* vram, const uint8_t* palette) const
    {
        if ((vram_words.differ(vram) | palette_words.differ(palette)) != 0) return false;
        for (uint32_t k = 0; k < runs; ++k) {
            const Run& r = run[k];
            if (std::memcmp((r.palette ? palette : vram) + r.at, copied + r.copy, r.bytes) != 0) return false;
        }
        return true;
    }
};

// Adds the map entries, tile rows and palette banks text background `n` reads on screen
// line `line` (the banks as `banks`; a 256-colour background adds the BG palette).
void ppu_text_line_reads(const uint8_t* io, const uint8_t* vram, const uint8_t* palette, uint32_t n, int32_t line,
                         PpuLineReads& reads);
// Adds the tile rows and palettes the objects of screen line `line` read (those drawn, and
// with the object window on those of the window); false when an affine object takes part.
bool ppu_object_line_reads(const uint8_t* oam, uint16_t dispcnt, int32_t line, const uint8_t* vram,
                           const uint8_t* palette, PpuLineReads& reads);

// BG2X/BG2Y and BG3X/BG3Y as a line's register snapshot holds them, X in the low half. The
// snapshot is the I/O registers with these in place of the written reference points.
struct PpuLinePoints {
    uint64_t bg2, bg3;
};
inline constexpr size_t kPpuBg2Points = 0x28;
inline constexpr size_t kPpuBg3Points = 0x38;

inline void ppu_line_regs(uint8_t* regs, const uint8_t* io, const PpuLinePoints& p)
{
    std::memcpy(regs, io, kPpuLineRegisterBytes);
    std::memcpy(regs + kPpuBg2Points, &p.bg2, sizeof p.bg2);
    std::memcpy(regs + kPpuBg3Points, &p.bg3, sizeof p.bg3);
}

// The BG2 and BG3 reference point latches as a line takes them (X in the low half). With the
// I/O registers other than the written reference points they give the line's snapshot.
struct PpuLineLatches {
    uint64_t bg2, bg3;
};

// What each drawn screen line read, so that a line whose reads still hold the same values
// is not drawn again (line_cache.cpp). Lines drawn with a render hook set, from an affine
// background or a bitmap, or with affine objects are not kept.
//
// For memory that the write marks cover, a line is kept without a look at its bytes while
// nothing was written since it was drawn (or last found unchanged), or, once its blocks are
// found, while none of them was; the bytes are compared otherwise, and for memory the marks
// do not cover.
class PpuLineCache {
public:
    // What a kept line is first matched by, apart from what it read.
    struct Line {
        bool valid = false;
        uint16_t dispcnt = 0;
        PpuLineLatches latches;
        uint64_t seen = 0;  // when it last showed what the marked memory holds; 0: never
    };
    struct Reads {
        uint8_t io[kPpuLineRegisterBytes];  // the written reference points are not compared
        uint64_t oam_epoch = 0;             // 0: OAM not read
        // The blocks of `reads`, found the first time the line is kept after a write.
        bool blocks_found = false;
        uint64_t vram_blocks[2];
        uint32_t palette_blocks;
        PpuLineReads reads;
    };

    // What the cache knows of a line before looking at the memory it read: not kept (drawn
    // from other registers, or none), kept (the marks cover the memories and registers, and
    // nothing was written since the line was seen), or kept if its reads hold.
    enum class Match : uint8_t { kNone, kKept, kReads };

    // Whether line `line` (0-159) of the frame still shows what these inputs draw, `latches()`
    // giving the latches as the line takes them and `hooks()` whether a render hook is set.
    // Also notes whether the line can be kept once drawn.
    template <typename Latches, typename Hooks>
    bool unchanged(uint32_t line, uint16_t dispcnt, const uint8_t* io, Latches&& latches, Hooks&& hooks,
                   const uint8_t* vram, const uint8_t* oam, const uint8_t* palette)
    {
        const Match m = match(line, dispcnt, io, latches, hooks, vram, oam, palette);
        return m == Match::kKept || (m == Match::kReads && reads_hold(line, io, vram, oam, palette));
    }
    // The first half of unchanged(). A kept line is seen now.
    template <typename Latches, typename Hooks>
    [[gnu::always_inline]] Match match(uint32_t line, uint16_t dispcnt, const uint8_t* io, Latches&& latches,
                                       Hooks&& hooks, const uint8_t* vram, const uint8_t* oam, const uint8_t* palette)
    {
        keepable_ = keep_ && line < kPpuScreenHeight && !hooks();
        if (!keepable_) {
            if (line < kPpuScreenHeight) lines_[line].valid = false;
            return Match::kNone;
        }
        Line& l = lines_[line];
        if (!l.valid || l.dispcnt != dispcnt || !same_latches(l, latches())) return Match::kNone;
        if (l.seen != 0 && marks_ != nullptr && marks_->marks.last <= l.seen &&
            marks_->covers(io, vram, oam, palette)) {
            l.seen = marks_->now();
            return Match::kKept;
        }
        return same_registers(reads_[line], io) ? Match::kReads : Match::kNone;
    }
    // The second half in full, for a line match() found kReads: whether OAM and the memory
    // line `line` read still hold what it found (no block it read written since, or the same
    // bytes there).
    bool reads_hold(uint32_t line, const uint8_t* io, const uint8_t* vram, const uint8_t* oam, const uint8_t* palette);
    // After the line was drawn from the inputs unchanged() was last given, `regs` being
    // its register snapshot.
    void drawn(uint32_t line, uint16_t dispcnt, const uint8_t* io, const PpuLineLatches& latches, const uint8_t* regs,
               const uint8_t* vram, const uint8_t* oam, const uint8_t* palette);
    // The frame was drawn or changed some other way.
    void forget();
    // The write marks of the memory lines are drawn from (null: none).
    void follow(VideoMemoryMarks* marks);
    // Off: no line is kept.
    void keep_lines(bool on);

private:
    // Whether line `l` was drawn from the same latches, and from the same I/O registers but
    // the written reference points: equal latches give equal snapshot reference points, and
    // the written ones are not part of the snapshot.
    static bool same_latches(const Line& l, const PpuLineLatches& latches)
    {
        return ((l.latches.bg2 ^ latches.bg2) | (l.latches.bg3 ^ latches.bg3)) == 0;
    }
    static bool same_registers(const Reads& l, const uint8_t* io)
    {
        static_assert(kPpuLineRegisterBytes == 0x60 && kPpuBg2Points == 0x28 && kPpuBg3Points == 0x38);
        const auto v = [](const uint8_t* at) {
            PpuU64x2 x;
            std::memcpy(&x, at, sizeof x);
            return x;
        };
        const auto w = [](const uint8_t* at) {
            uint64_t x;
            std::memcpy(&x, at, sizeof x);
            return x;
        };
        const PpuU64x2 d = (v(l.io) ^ v(io)) | (v(l.io + 0x10) ^ v(io + 0x10)) | (v(l.io + 0x40) ^ v(io + 0x40)) |
                           (v(l.io + 0x50) ^ v(io + 0x50));
        const uint64_t e = (w(l.io + 0x20) ^ w(io + 0x20)) | (w(l.io + 0x30) ^ w(io + 0x30));
        return (d[0] | d[1] | e) == 0;
    }
    // Keeps the OAM copy equal to `oam`, moving the epoch on with every change seen;
    // returns the epoch. `marked`: the marks cover `oam`.
    uint64_t follow_oam(const uint8_t* oam, bool marked);
    // Whether a block that `r` read (its blocks found) was written since `seen`.
    bool blocks_written(const Reads& r, uint64_t seen) const;

    bool keep_ = true;
    bool keepable_ = false;
    VideoMemoryMarks* marks_ = nullptr;
    uint64_t oam_epoch_ = 0;
    bool oam_seen_ = false;
    uint64_t oam_checked_ = 0;  // when the copy was last found equal to the marked OAM; 0: never
    uint8_t oam_[1024];
    Line lines_[kPpuScreenHeight];
    Reads reads_[kPpuScreenHeight];
};

// Render extension hooks (hooks.cpp).
// Window control at (x, y): the current row's evaluation, or the windows of another line.
uint8_t ppu_window_bits_at(const PpuRow& r, int32_t x, int32_t y);
void ppu_apply_frame_override(PpuRow& r);
void ppu_apply_sprite_overlay(PpuRow& r);
void ppu_draw_margin_objects(PpuRow& r);
// Whether affine background `bg` of this row is filtered; and the filtered sample.
bool ppu_affine_filter_row(const PpuRow& r, uint32_t bg);

}  // namespace gba
