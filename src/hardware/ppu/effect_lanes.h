// The colour effects of a group of columns in 16-bit lanes. No include guard: render_internal.h
// includes it, and the line kernels include it again inside their namespaces with
// PPU_LANES_INLINE carrying their target, so that the AVX2 ones may hand these 32-byte vectors.
// Expects PpuBlend.

#ifndef PPU_LANES_INLINE
#define PPU_LANES_INLINE [[gnu::always_inline]] inline
#endif

// The smaller of each lane of `a` and `limit`; V is a vector of 16-bit lanes (PpuU16x8 or
// wider) whose values stay below 0x8000, so that a signed minimum (one SSE2 instruction) serves.
template <typename V>
PPU_LANES_INLINE V ppu_lanes_min(V a, uint16_t limit)
{
    using Signed = decltype(a > a);
    const Signed s = reinterpret_cast<Signed>(a), l = Signed{} + static_cast<int16_t>(limit);
    return reinterpret_cast<V>(s < l ? s : l);
}

// The colours of a group of columns from their top (`t`) and below (`b`) colours: the blend of
// the two where `alpha` is set, else the top one, brightened or darkened where `first` is
// set (Bright). Whether a column blends changes unpredictably from column to column, so
// every result is worked out and each column's picked with masks.
template <bool Bright, typename V>
PPU_LANES_INLINE V ppu_effect_lanes(V t, V b, V alpha, V first, const PpuBlend& bl)
{
    const uint16_t eva = static_cast<uint16_t>(bl.eva), evb = static_cast<uint16_t>(bl.evb);
    const uint16_t evy = static_cast<uint16_t>(bl.evy);
    // 5-bit red and blue, 6-bit green whose lowest bit is colour bit 15.
    const V tr = t & 31, tg = ((t >> 5) & 31) * 2 + (t >> 15), tb = (t >> 10) & 31;
    const V br = b & 31, bg = ((b >> 5) & 31) * 2 + (b >> 15), bb = (b >> 10) & 31;
    const V mr = ppu_lanes_min((tr * eva + br * evb + 8) >> 4, 31);
    const V mg = ppu_lanes_min((tg * eva + bg * evb + 8) >> 4, 63);
    const V mb = ppu_lanes_min((tb * eva + bb * evb + 8) >> 4, 31);
    const V blended = mr | ((mg >> 1) << 5) | (mb << 10);
    V plain = t;
    if constexpr (Bright) {
        V lr, lg, lb;
        if (bl.mode == 2) {  // increase rounds with +8
            lr = tr + (((31 - tr) * evy + 8) >> 4);
            lg = tg + (((63 - tg) * evy + 8) >> 4);
            lb = tb + (((31 - tb) * evy + 8) >> 4);
        } else {  // decrease rounds with +7
            lr = tr - ((tr * evy + 7) >> 4);
            lg = tg - ((tg * evy + 7) >> 4);
            lb = tb - ((tb * evy + 7) >> 4);
        }
        const V lit = lr | ((lg >> 1) << 5) | (lb << 10);
        plain = (lit & first) | (t & ~first);
    } else {
        (void)first;
        (void)evy;
    }
    return (blended & alpha) | (plain & ~alpha);
}

#undef PPU_LANES_INLINE
