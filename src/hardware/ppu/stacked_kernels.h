// The kernels of stacked lines, compiled once per instruction set: stacked.cpp includes this
// file (no include guard) with PPU_KERNEL_NS (the namespace of one set), PPU_KERNEL_TARGET
// (the functions' target attribute, or nothing) and PPU_KERNEL_AVX2 (1: AVX2 intrinsics may
// be used) defined, after the types of the shared part.

namespace gba {
namespace {
namespace PPU_KERNEL_NS {

#define PPU_KERNEL_INLINE [[gnu::always_inline]] inline PPU_KERNEL_TARGET

// The colour effects with this set's target (called qualified: PpuBlend would bring in the
// shared ones too).
#define PPU_LANES_INLINE PPU_KERNEL_INLINE
#include "hardware/ppu/effect_lanes.h"

using U8x16 = PpuU8x16;
using U16x8 = PpuU16x8;
using U32x4 = PpuU32x4;
using U64x2 = PpuU64x2;
using I16x8 = int16_t __attribute__((vector_size(16)));

#if PPU_KERNEL_AVX2
// Byte shuffles that keep, or reverse, the first eight bytes.
alignas(16) constexpr uint8_t kReverseBytes[2][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15},
};

// Byte shuffles that reverse the first (bit 0) and the second 8-byte half (bit 1).
alignas(16) constexpr uint8_t kFlipPairs[4][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15},
    {0, 1, 2, 3, 4, 5, 6, 7, 15, 14, 13, 12, 11, 10, 9, 8},
    {7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8},
};

PPU_KERNEL_INLINE __m128i as_m128(U16x8 v)
{
    return reinterpret_cast<__m128i>(v);
}

PPU_KERNEL_INLINE __m128i load_m128(const uint8_t* p)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

#if PPU_KERNEL_AVX2
// Columns composed at a time.
inline constexpr uint32_t kGroup = 16;
using Lanes = uint16_t __attribute__((vector_size(32)));
using SignedLanes = int16_t __attribute__((vector_size(32)));
#else
inline constexpr uint32_t kGroup = 8;
using Lanes = U16x8;
using SignedLanes = I16x8;
#endif

template <typename V = U16x8>
PPU_KERNEL_INLINE V splat(uint16_t v)
{
    return V{} + v;
}

template <typename V = U16x8>
PPU_KERNEL_INLINE V load(const uint16_t* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
PPU_KERNEL_INLINE void store(uint16_t* p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// `a` in the lanes where `m` is set, else `b`.
PPU_KERNEL_INLINE U16x8 pick(U16x8 m, U16x8 a, U16x8 b)
{
#if PPU_KERNEL_AVX2
    return reinterpret_cast<U16x8>(_mm_blendv_epi8(as_m128(b), as_m128(a), as_m128(m)));
#else
    return (a & m) | (b & ~m);
#endif
}

// Lane values stay below 0x8000, so signed compares order them.
PPU_KERNEL_INLINE U16x8 less(U16x8 a, U16x8 b)
{
    return reinterpret_cast<U16x8>(reinterpret_cast<I16x8>(a) < reinterpret_cast<I16x8>(b));
}

PPU_KERNEL_INLINE U16x8 lanes_smaller(U16x8 a, U16x8 b)
{
#if defined(__SSE2__)
    return reinterpret_cast<U16x8>(_mm_min_epi16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
#else
    return pick(less(a, b), a, b);
#endif
}

#if PPU_KERNEL_AVX2
PPU_KERNEL_INLINE Lanes pick(Lanes m, Lanes a, Lanes b)
{
    return reinterpret_cast<Lanes>(
        _mm256_blendv_epi8(reinterpret_cast<__m256i>(b), reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(m)));
}

PPU_KERNEL_INLINE Lanes less(Lanes a, Lanes b)
{
    return reinterpret_cast<Lanes>(reinterpret_cast<SignedLanes>(a) < reinterpret_cast<SignedLanes>(b));
}

PPU_KERNEL_INLINE Lanes lanes_smaller(Lanes a, Lanes b)
{
    return reinterpret_cast<Lanes>(_mm256_min_epi16(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
}
#endif

// All ones in the lanes whose bit `Bit` is set.
template <uint32_t Bit>
PPU_KERNEL_INLINE Lanes bit_lanes(Lanes v)
{
    return reinterpret_cast<Lanes>(reinterpret_cast<SignedLanes>(v << (15 - Bit)) >> 15);
}

// Masks of the transparent texels (index 0) among the eight palette indices in bytes 0-7.
PPU_KERNEL_INLINE U16x8 clear_lanes(U8x16 indices)
{
    const U8x16 z = reinterpret_cast<U8x16>(indices == 0);
    return reinterpret_cast<U16x8>(__builtin_shufflevector(z, z, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7));
}

// The texels of a 16-colour tile row (texel k in nibble k) as one palette index per byte,
// in screen order: a flipped row reversed.
PPU_KERNEL_INLINE U8x16 nibble_indices(uint32_t raw, bool flip)
{
#if PPU_KERNEL_AVX2
    const __m128i x = _mm_cvtsi32_si128(static_cast<int>(raw));
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i spread = _mm_unpacklo_epi8(_mm_and_si128(x, low), _mm_and_si128(_mm_srli_epi16(x, 4), low));
    return reinterpret_cast<U8x16>(_mm_shuffle_epi8(spread, load_m128(kReverseBytes[flip ? 1 : 0])));
#else
    // Screen pixel 2i takes the low nibble of byte i and pixel 2i + 1 the high one; flipped,
    // the bytes are reversed and the two swap.
    const uint32_t x = flip ? __builtin_bswap32(raw) : raw;
    const uint32_t low = x & 0x0F0F0F0Fu, high = (x >> 4) & 0x0F0F0F0Fu;
    const U8x16 even = reinterpret_cast<U8x16>(U32x4{flip ? high : low, 0, 0, 0});
    const U8x16 odd = reinterpret_cast<U8x16>(U32x4{flip ? low : high, 0, 0, 0});
    return __builtin_shufflevector(even, odd, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
#endif
}

PPU_KERNEL_INLINE uint16_t entry(const uint8_t* pal, uint64_t indices, uint32_t k)
{
    return ppu_rd16(pal + 2 * static_cast<uint32_t>((indices >> (8 * k)) & 0xFF));
}

// The colours of the eight palette indices in the bytes of `indices`, from the 16-bit
// entries at `pal`.
PPU_KERNEL_INLINE U16x8 look_up(const uint8_t* pal, uint64_t indices)
{
    return U16x8{entry(pal, indices, 0), entry(pal, indices, 1), entry(pal, indices, 2), entry(pal, indices, 3),
                 entry(pal, indices, 4), entry(pal, indices, 5), entry(pal, indices, 6), entry(pal, indices, 7)};
}

// The colours of eight indices (bytes 0-7, each below 16) into 16-colour bank `bank` (0-15
// BG, 16-31 OBJ) of the palette.
PPU_KERNEL_INLINE U16x8 look_up_bank(const StackedLine& s, uint32_t bank, U8x16 indices)
{
#if PPU_KERNEL_AVX2
    const __m128i i = reinterpret_cast<__m128i>(indices);
    const __m128i lo = _mm_shuffle_epi8(load_m128(s.split->lo[bank]), i);
    const __m128i hi = _mm_shuffle_epi8(load_m128(s.split->hi[bank]), i);
    return reinterpret_cast<U16x8>(_mm_unpacklo_epi8(lo, hi));
#else
    return look_up(s.palette + 32 * bank, reinterpret_cast<U64x2>(indices)[0]);
#endif
}

// The map entries of a text background's screen row in tile order, 32 from `cells`: the map
// row (32 entries of each screen block across, see PpuTextMap::entry_offset) copied twice
// over, so that the row's tiles follow each other from its first one.
PPU_KERNEL_INLINE const uint16_t* map_row(const uint8_t* vram, const PpuTextMap& m, uint32_t v, uint16_t (&cells)[128])
{
    const uint8_t* const row = vram + m.screen_base + (v >> 8) * m.blocks_x * 2048 + ((v >> 3) & 31) * 64;
    std::memcpy(cells, row, 64);
    if (m.blocks_x == 2) {
        std::memcpy(cells + 32, row + 2048, 64);
        std::memcpy(cells + 64, cells, 128);
    } else {
        std::memcpy(cells + 32, cells, 64);
    }
    return cells + ((static_cast<uint32_t>(m.hofs) >> 3) & (m.blocks_x * 32 - 1));
}

// One text background's screen row as colours and transparency masks: tile t of the row
// (the one under column 8 t - (hofs & 7)) goes to entries 8 t .. 8 t + 7, so column c is
// entry c + (hofs & 7). The AVX2 kernels decode all 32 tiles the buffers hold.
template <bool C256>
PPU_KERNEL_TARGET void decode_layer(const StackedLine& s, const PpuTextMap& map, uint16_t* color, uint16_t* clear)
{
    const PpuTextMap m = map;  // a local: the stores below cannot change it
    const uint8_t* const vram = s.vram;
    const uint32_t v = (static_cast<uint32_t>(m.vofs) + static_cast<uint32_t>(s.line)) & m.hmask;
    alignas(32) uint16_t cells[128];
    const uint16_t* const entries = map_row(vram, m, v, cells);
#if PPU_KERNEL_AVX2
    // Two tiles at a time: their rows read as words (gathers cost more here than they save),
    // flipped and spread to one index per byte, the colours looked up in the low half for
    // the first tile and in the high half for the second.
    constexpr uint32_t kRowBytes = C256 ? 8 : 4;
    const uint32_t row_at[2] = {m.char_base + (v & 7) * kRowBytes, m.char_base + (7 - (v & 7)) * kRowBytes};
    const __m128i low = _mm_set1_epi8(0x0F);
    for (uint32_t t = 0; t < 32; t += 2) {
        const uint32_t e0 = entries[t], e1 = entries[t + 1];
        const uint32_t flips = ((e0 >> 10) & 1) | ((e1 >> 9) & 2);
        __m128i pair;
        if constexpr (C256) {
            // Tiles that start past VRAM show nothing (see PpuTextMap::texel).
            auto row_of = [&](uint32_t e) -> uint64_t {
                uint64_t bytes = 0;
                if (m.char_base + (e & 0x3FF) * 64 <= kPpuVramBytes - 1)
                    std::memcpy(&bytes, vram + row_at[(e >> 11) & 1] + (e & 0x3FF) * 64, sizeof bytes);
                return bytes;
            };
            pair = _mm_set_epi64x(static_cast<long long>(row_of(e1)), static_cast<long long>(row_of(e0)));
            pair = _mm_shuffle_epi8(pair, load_m128(kFlipPairs[flips]));
        } else {
            const __m128i rows = _mm_insert_epi32(
                _mm_cvtsi32_si128(static_cast<int>(ppu_rd32(vram + row_at[(e0 >> 11) & 1] + (e0 & 0x3FF) * 32))),
                static_cast<int>(ppu_rd32(vram + row_at[(e1 >> 11) & 1] + (e1 & 0x3FF) * 32)), 1);
            // Texel 2i is the low nibble of byte i, texel 2i + 1 the high one.
            pair = _mm_unpacklo_epi8(_mm_and_si128(rows, low), _mm_and_si128(_mm_srli_epi16(rows, 4), low));
            pair = _mm_shuffle_epi8(pair, load_m128(kFlipPairs[flips]));
        }
        const __m256i z = _mm256_cvtepi8_epi16(_mm_cmpeq_epi8(pair, _mm_setzero_si128()));
        __m256i colors;
        if constexpr (C256) {
            const uint64_t i0 = static_cast<uint64_t>(_mm_cvtsi128_si64(pair));
            const uint64_t i1 = static_cast<uint64_t>(_mm_extract_epi64(pair, 1));
            colors = _mm256_set_m128i(as_m128(look_up(s.palette, i1)), as_m128(look_up(s.palette, i0)));
        } else {
            const __m256i both = _mm256_permute4x64_epi64(_mm256_castsi128_si256(pair), 0x50);
            const __m256i lo_table = _mm256_inserti128_si256(_mm256_castsi128_si256(load_m128(s.split->lo[e0 >> 12])),
                                                             load_m128(s.split->lo[e1 >> 12]), 1);
            const __m256i hi_table = _mm256_inserti128_si256(_mm256_castsi128_si256(load_m128(s.split->hi[e0 >> 12])),
                                                             load_m128(s.split->hi[e1 >> 12]), 1);
            colors = _mm256_unpacklo_epi8(_mm256_shuffle_epi8(lo_table, both), _mm256_shuffle_epi8(hi_table, both));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(color + 8 * t), colors);
        _mm256_store_si256(reinterpret_cast<__m256i*>(clear + 8 * t), z);
    }
#else
    const uint32_t tiles = (m.hofs & 7) != 0 ? 31 : 30;
    // The tile row's offset in a tile, unflipped and flipped vertically.
    constexpr uint32_t kRowBytes = C256 ? 8 : 4;
    const uint32_t row_at[2] = {(v & 7) * kRowBytes, (7 - (v & 7)) * kRowBytes};
    for (uint32_t t = 0; t < tiles; ++t) {
        const uint32_t e = entries[t];
        const uint32_t tile = e & 0x3FF;
        const uint32_t py_at = row_at[(e >> 11) & 1];
        U8x16 indices;
        U16x8 colors;
        if constexpr (C256) {
            // Flips are taken with masks: map entries flip unpredictably.
            const uint64_t hflip = uint64_t{0} - ((e >> 10) & 1);
            const uint32_t start = m.char_base + tile * 64;
            uint64_t bytes = 0;
            if (start <= kPpuVramBytes - 1) {  // see PpuTextMap::texel
                std::memcpy(&bytes, vram + start + py_at, sizeof bytes);
                bytes = (__builtin_bswap64(bytes) & hflip) | (bytes & ~hflip);
            }
            indices = reinterpret_cast<U8x16>(U64x2{bytes, 0});
            colors = look_up(s.palette, bytes);
        } else {
            indices = nibble_indices(ppu_rd32(vram + m.char_base + tile * 32 + py_at), (e & 0x400) != 0);
            colors = look_up_bank(s, e >> 12, indices);
        }
        store(color + 8 * t, colors);
        store(clear + 8 * t, clear_lanes(indices));
    }
#endif
}

// Puts eight object texels with lane `lane` (colours `colors`, transparent where `clear`)
// under the line's front and second object lanes from entry `at` on.
PPU_KERNEL_INLINE void insert_eight(StackedBuffers& b, uint32_t at, U16x8 colors, U16x8 clear, uint16_t lane)
{
    const U16x8 k = pick(clear, splat(kLaneNone), splat(lane));
    const U16x8 front = load(b.object_lane + at);
    const U16x8 ahead = less(k, front);
    store(b.second_lane + at, pick(ahead, front, lanes_smaller(load(b.second_lane + at), k)));
    store(b.object_lane + at, pick(ahead, k, front));
    store(b.object_color + at, pick(ahead, colors, load(b.object_color + at)));
}

PPU_KERNEL_INLINE void insert_one(StackedBuffers& b, uint32_t at, uint16_t color, uint16_t lane)
{
    if (lane < b.object_lane[at]) {
        b.second_lane[at] = b.object_lane[at];
        b.object_lane[at] = lane;
        b.object_color[at] = color;
    } else if (lane < b.second_lane[at]) {
        b.second_lane[at] = lane;
    }
}

// An unmoved regular object: its texel row walked tile by tile, each tile row read as one
// word and put down whole (the buffers reach past the screen's edges by a tile).
template <bool C256>
PPU_KERNEL_TARGET void draw_regular(StackedBuffers& b, const StackedLine& s, const PpuObject& o, uint16_t lane)
{
    const int32_t rr = s.line - o.y;
    if (rr < 0 || rr >= static_cast<int32_t>(o.h)) return;
    const uint32_t ty = (o.a1 & 0x2000) ? o.h - 1 - static_cast<uint32_t>(rr) : static_cast<uint32_t>(rr);
    const bool hflip = (o.a1 & 0x1000) != 0;
    constexpr uint32_t e = C256 ? 1 : 0;
    constexpr uint32_t kRowBytes = C256 ? 8 : 4;
    const uint32_t tile = o.a2 & 0x3FFu;
    const uint32_t tiles = o.w / 8;
    const uint32_t row_tile = (s.dispcnt & 0x40) ? tile + (((ty >> 3) * tiles) << e) : tile + (ty >> 3) * 32;
    const uint32_t row_base = row_tile * 32 + 0x10000 + (ty & 7) * kRowBytes;
    const uint32_t bank = 16 + (o.a2 >> 12);
    const uint8_t* const vram = s.vram;
    for (uint32_t jt = 0; jt < tiles; ++jt) {
        const int32_t col = o.x + static_cast<int32_t>(8 * jt);
        if (col <= -8 || col >= static_cast<int32_t>(kPpuScreenWidth)) continue;
        // Flipped, the texels come from the mirrored tile; a tile row is aligned to its size,
        // so it lies wholly inside or outside VRAM.
        const uint32_t t = hflip ? tiles - 1 - jt : jt;
        const uint32_t addr = row_base + (t << e) * 32;
        if (addr + kRowBytes > kPpuVramBytes) continue;
        U8x16 indices;
        U16x8 colors;
        if constexpr (C256) {
            uint64_t bytes;
            std::memcpy(&bytes, vram + addr, sizeof bytes);
            if (bytes == 0) continue;
            if (hflip) bytes = __builtin_bswap64(bytes);
            indices = reinterpret_cast<U8x16>(U64x2{bytes, 0});
            colors = look_up(s.palette + 512, bytes);
        } else {
            const uint32_t raw = ppu_rd32(vram + addr);
            if (raw == 0) continue;
            indices = nibble_indices(raw, hflip);
            colors = look_up_bank(s, bank, indices);
        }
        insert_eight(b, static_cast<uint32_t>(col + static_cast<int32_t>(kStackedSlack)), colors, clear_lanes(indices),
                     lane);
    }
}

// An unmoved affine object: the box columns on screen walked texel by texel.
PPU_KERNEL_TARGET void draw_affine(StackedBuffers& b, const StackedLine& s, const PpuObject& o, uint16_t lane)
{
    const int32_t rr = s.line - o.y;
    const int32_t bw = static_cast<int32_t>(o.box_w()), bh = static_cast<int32_t>(o.box_h());
    if (rr < 0 || rr >= bh) return;
    const int32_t j_lo = std::max(0, -o.x), j_hi = std::min(bw, static_cast<int32_t>(kPpuScreenWidth) - o.x);
    if (j_lo >= j_hi) return;
    uint8_t texels[128];
    ppu_affine_object_texels(s.oam, s.vram, s.dispcnt, o, s.line, j_lo, j_hi, texels);
    const uint8_t* const pal = s.palette + 512 + ((o.a0 & 0x2000) ? 0 : 32 * (o.a2 >> 12));
    for (int32_t j = j_lo; j < j_hi; ++j) {
        const uint32_t index = texels[j - j_lo];
        if (index == 0) continue;
        insert_one(b, static_cast<uint32_t>(o.x + j) + kStackedSlack, ppu_rd16(pal + 2 * index), lane);
    }
}

#if PPU_KERNEL_AVX2
// Byte shuffles from eight pixels' red-green pairs (x) and blue bytes (y) to their 24 bytes
// of triplets: bytes 0-15, then 16-23. -1 (bit 7 set) gives 0.
alignas(16) constexpr int8_t kTripletShuffles[4][16] = {
    {0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10},
    {-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1},
    {11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1},
};

PPU_KERNEL_INLINE __m256i triplet_shuffle(uint32_t k)
{
    return _mm256_broadcastsi128_si256(load_m128(reinterpret_cast<const uint8_t*>(kTripletShuffles[k])));
}

// Widens a group of colours into its 48 bytes of RGB triplets at `out`.
PPU_KERNEL_INLINE void widen_group(Lanes c, uint8_t* out)
{
    const Lanes r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    const __m256i x = reinterpret_cast<__m256i>(((r << 3) | (r >> 2)) | (((g << 3) | (g >> 2)) << 8));
    const __m256i wb = reinterpret_cast<__m256i>((b << 3) | (b >> 2));
    const __m256i y = _mm256_packus_epi16(wb, wb);  // each half: its eight blue bytes
    const __m256i lo =
        _mm256_or_si256(_mm256_shuffle_epi8(x, triplet_shuffle(0)), _mm256_shuffle_epi8(y, triplet_shuffle(1)));
    const __m256i hi =
        _mm256_or_si256(_mm256_shuffle_epi8(x, triplet_shuffle(2)), _mm256_shuffle_epi8(y, triplet_shuffle(3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(lo, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(hi, 1));
}
#else
// Widens a group of colours into its 24 bytes of RGB triplets at `out`; ppu_widen_eight
// writes 2 bytes past them, which the next group overwrites, so the row's last group goes
// through a copy.
PPU_KERNEL_INLINE void widen_group(Lanes colors, uint8_t* out, bool last)
{
    if (!last) {
        ppu_widen_eight(colors, out);
        return;
    }
    uint8_t tail[32];
    ppu_widen_eight(colors, tail);
    std::memcpy(out, tail, 24);
}
#endif

// The colours of columns c .. c + kGroup - 1 widened into the row's RGB triplets at `out`.
PPU_KERNEL_INLINE void put_group(Lanes colors, uint8_t* out, uint32_t c)
{
#if PPU_KERNEL_AVX2
    widen_group(colors, out + 3 * c);
#else
    widen_group(colors, out + 3 * c, c + kGroup == kPpuScreenWidth);
#endif
}

// Every column from its layers, back to front, then its objects: the two front-most lanes,
// their colour effects, widened to the output.
template <uint32_t Count, bool Objects, bool Bright>
PPU_KERNEL_TARGET void compose(const StackedLine& s, const StackedBuffers& b, const StackedLayers& layers)
{
    static_assert(kPpuScreenWidth % kGroup == 0 && kStackedLayerColumns >= kPpuScreenWidth - kGroup + 7 + kGroup);
    const PpuBlend bl(s.bldcnt, ppu_rd16(s.io + 0x52), ppu_rd16(s.io + 0x54));
    const Lanes alpha_mode = splat<Lanes>(bl.mode == 1 ? 0xFFFF : 0);
    const Lanes back_color = splat<Lanes>(ppu_rd16(s.palette));
    const Lanes back_lane = splat<Lanes>(layers.backdrop_lane), empty_lane = splat<Lanes>(kLaneEmpty);
    const uint16_t* colors[4] = {};
    const uint16_t* clears[4] = {};
    Lanes lanes[4] = {};
    for (uint32_t i = 0; i < Count; ++i) {
        colors[i] = b.color[i] + layers.shift[i];
        clears[i] = b.clear[i] + layers.shift[i];
        lanes[i] = splat<Lanes>(layers.lane[i]);
    }
    uint8_t* const out = s.out;
    for (uint32_t c = 0; c < kPpuScreenWidth; c += kGroup) {
        Lanes top = back_color, top_lane = back_lane, below = back_color, below_lane = empty_lane;
#pragma GCC unroll 4
        for (uint32_t i = 0; i < Count; ++i) {
            const Lanes clear = load<Lanes>(clears[i] + c);
            below = pick(clear, below, top);
            below_lane = pick(clear, below_lane, top_lane);
            top = pick(clear, top, load<Lanes>(colors[i] + c));
            top_lane = pick(clear, top_lane, lanes[i]);
        }
        Lanes alpha;
        const Lanes first = bit_lanes<0>(top_lane);
        if constexpr (Objects) {
            // The front object goes over the top layer or between the two; the second one
            // can only come under a front object, where its colour is never used.
            const Lanes color = load<Lanes>(b.object_color + c + kStackedSlack);
            const Lanes lane = load<Lanes>(b.object_lane + c + kStackedSlack);
            const Lanes ahead = less(lane, top_lane), between = less(lane, below_lane);
            below = pick(ahead, top, pick(between, color, below));
            below_lane = pick(ahead, top_lane, pick(between, lane, below_lane));
            top = pick(ahead, color, top);
            top_lane = pick(ahead, lane, top_lane);
            below_lane = lanes_smaller(below_lane, load<Lanes>(b.second_lane + c + kStackedSlack));
            const Lanes top_first = bit_lanes<0>(top_lane), second = bit_lanes<1>(below_lane);
            const Lanes t_object = bit_lanes<2>(top_lane), b_object = bit_lanes<2>(below_lane);
            alpha = top_first & (alpha_mode | t_object) & second & ~(t_object & b_object);
            put_group(PPU_KERNEL_NS::ppu_effect_lanes<Bright>(top, below, alpha, top_first, bl), out, c);
        } else {
            alpha = first & alpha_mode & bit_lanes<1>(below_lane);
            put_group(PPU_KERNEL_NS::ppu_effect_lanes<Bright>(top, below, alpha, first, bl), out, c);
        }
    }
}

template <uint32_t Count>
PPU_KERNEL_TARGET void compose_count(const StackedLine& s, const StackedBuffers& b, const StackedLayers& layers,
                                     bool objects, bool bright)
{
    if (objects)
        bright ? compose<Count, true, true>(s, b, layers) : compose<Count, true, false>(s, b, layers);
    else
        bright ? compose<Count, false, true>(s, b, layers) : compose<Count, false, false>(s, b, layers);
}

PPU_KERNEL_TARGET void draw(const StackedLine& s)
{
    StackedBuffers b;
    StackedLayers layers;
    layers.backdrop_lane = static_cast<uint16_t>(kLaneBackdrop | ((s.bldcnt >> 5) & 1) * kLaneFirst |
                                                 ((s.bldcnt >> 13) & 1) * kLaneSecond);
    for (uint32_t i = 0; i < s.count; ++i) {
        const uint32_t n = s.order[i];
        const PpuTextMap m(s.io, n);
        layers.shift[i] = static_cast<uint32_t>(m.hofs) & 7;
        layers.lane[i] = background_lane(s.io, s.bldcnt, n);
        m.c256 ? decode_layer<true>(s, m, b.color[i], b.clear[i]) : decode_layer<false>(s, m, b.color[i], b.clear[i]);
    }
    const bool objects = s.objects != nullptr;
    if (objects) {
        for (uint32_t c = 0; c < kStackedColumns; c += 8) {
            store(b.object_color + c, splat(0));
            store(b.object_lane + c, splat(kLaneNone));
            store(b.second_lane + c, splat(kLaneNone));
        }
        const uint16_t second = ((s.bldcnt >> 12) & 1) ? kLaneSecond : 0;
        for (int w = 0; w < 2; ++w)
            for (uint64_t mask = s.mask[w]; mask != 0; mask &= mask - 1) {
                const PpuObject& o = s.objects[64 * w + static_cast<uint32_t>(__builtin_ctzll(mask))];
                // Every texel address is at least that of the first tile: past VRAM, nothing shows.
                if (0x10000 + (o.a2 & 0x3FFu) * 32 >= kPpuVramBytes) continue;
                const uint16_t lane = static_cast<uint16_t>((((o.a2 >> 10) & 3) * 256 + o.index) << 4 | kLaneObject |
                                                            second | (o.mode == 1 ? kLaneFirst : 0));
                const bool c256 = (o.a0 & 0x2000) != 0;
                if (o.affine)
                    draw_affine(b, s, o, lane);
                else
                    c256 ? draw_regular<true>(b, s, o, lane) : draw_regular<false>(b, s, o, lane);
            }
    }
    const bool bright = PpuBlend(s.bldcnt, 0, ppu_rd16(s.io + 0x54)).brightness;
    switch (s.count) {
    case 0: compose_count<0>(s, b, layers, objects, bright); break;
    case 1: compose_count<1>(s, b, layers, objects, bright); break;
    case 2: compose_count<2>(s, b, layers, objects, bright); break;
    case 3: compose_count<3>(s, b, layers, objects, bright); break;
    default: compose_count<4>(s, b, layers, objects, bright); break;
    }
}

#undef PPU_KERNEL_INLINE

}  // namespace PPU_KERNEL_NS
}  // namespace
}  // namespace gba
