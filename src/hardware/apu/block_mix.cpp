// The mix of the slices that advance left waiting: every sample of them as
// the slices' ends would have mixed it, in one pass over the block. Each
// PSG channel's values come in runs between its own steps, the FIFOs' bytes
// are held between the changes noted by their pops, and the samples go to
// the ring and the log a chunk at a time.
#include <algorithm>
#include <cstring>

#include "hardware/apu/apu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gba {

namespace {

// memcpy with stores that bypass the caches where the destination allows:
// the log is written far ahead of any read, and would push out what the
// rest of the machine works on.
void stream_copy(void* dst, const void* src, size_t bytes)
{
#if defined(__SSE2__)
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    const size_t head = std::min<size_t>(bytes, (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 16; bytes -= 16, d += 16, s += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    std::memcpy(d, s, bytes);
#else
    std::memcpy(dst, src, bytes);
#endif
}

void stream_fence()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

using I8x8 = int8_t __attribute__((vector_size(8)));
using I16x8 = int16_t __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));
using I64x2 = int64_t __attribute__((vector_size(16)));

I16x8 widen(const int8_t* p)
{
    I8x8 b;
    std::memcpy(&b, p, sizeof b);
    return __builtin_convertvector(b, I16x8);
}

I16x8 low16(I16x8 a, I16x8 b)
{
    return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
}

I16x8 high16(I16x8 a, I16x8 b)
{
    return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}

I16x8 low32(I16x8 a, I16x8 b)
{
    return reinterpret_cast<I16x8>(
        __builtin_shufflevector(reinterpret_cast<I32x4>(a), reinterpret_cast<I32x4>(b), 0, 4, 1, 5));
}

I16x8 high32(I16x8 a, I16x8 b)
{
    return reinterpret_cast<I16x8>(
        __builtin_shufflevector(reinterpret_cast<I32x4>(a), reinterpret_cast<I32x4>(b), 2, 6, 3, 7));
}

I16x8 low64(I16x8 a, I16x8 b)
{
    return reinterpret_cast<I16x8>(
        __builtin_shufflevector(reinterpret_cast<I64x2>(a), reinterpret_cast<I64x2>(b), 0, 2));
}

I16x8 high64(I16x8 a, I16x8 b)
{
    return reinterpret_cast<I16x8>(
        __builtin_shufflevector(reinterpret_cast<I64x2>(a), reinterpret_cast<I64x2>(b), 1, 3));
}

#if defined(__SSE2__)
// mix_value for 8 samples, in 16-bit lanes up to the FIFOs' share: |sum| is
// at most 60 and times the PSG volume at most 840, where (x * 4682) >> 16
// is x / 14 for x >= 0.
void mix_eight(int16_t* out, const int8_t* const v[4], const int16_t routed[4], const int8_t* a, const int8_t* b,
               int ratio_shift, int16_t psg_volume, int16_t psg_weight, int16_t weight_a, int16_t weight_b)
{
    const auto lanes = [](I16x8 x) { return reinterpret_cast<__m128i>(x); };
    __m128i sum = _mm_setzero_si128();
    for (int c = 0; c < 4; ++c) sum = _mm_add_epi16(sum, _mm_and_si128(lanes(widen(v[c])), _mm_set1_epi16(routed[c])));
    const __m128i x = _mm_mullo_epi16(sum, _mm_set1_epi16(psg_volume));
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i magnitude = _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
    const __m128i scaled = _mm_sub_epi16(_mm_xor_si128(_mm_mulhi_epi16(magnitude, _mm_set1_epi16(4682)), sign), sign);
    // Toward zero by 4, 2 or 1.
    const __m128i bias = _mm_and_si128(_mm_srai_epi16(scaled, 15), _mm_set1_epi16((1 << ratio_shift) - 1));
    const __m128i ratio = _mm_sra_epi16(_mm_add_epi16(scaled, bias), _mm_cvtsi32_si128(ratio_shift));
    const __m128i wa = _mm_unpacklo_epi16(_mm_set1_epi16(psg_weight), _mm_set1_epi16(weight_a));
    const __m128i wb = _mm_unpacklo_epi16(_mm_set1_epi16(weight_b), _mm_setzero_si128());
    const __m128i fa = lanes(widen(a));
    const __m128i fb = lanes(widen(b));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(ratio, fa), wa),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(fb, zero), wb));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(ratio, fa), wa),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(fb, zero), wb));
    const __m128i mixed = _mm_max_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(-32767));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), mixed);
}
#endif

// The log records of 8 samples at `out` (14 bytes each, with 2 bytes of
// room after the last): the seven columns turned into rows.
void records_of_eight(unsigned char* out, const int16_t* mixed, const int8_t* const v[4], const int8_t* a,
                      const int8_t* b)
{
    I16x8 m;
    std::memcpy(&m, mixed, sizeof m);
    const I16x8 zero = {};
    const I16x8 t0 = low16(m, widen(v[0]));
    const I16x8 t1 = high16(m, widen(v[0]));
    const I16x8 t2 = low16(widen(v[1]), widen(v[2]));
    const I16x8 t3 = high16(widen(v[1]), widen(v[2]));
    const I16x8 t4 = low16(widen(v[3]), widen(a));
    const I16x8 t5 = high16(widen(v[3]), widen(a));
    const I16x8 t6 = low16(widen(b), zero);
    const I16x8 t7 = high16(widen(b), zero);
    const I16x8 u0 = low32(t0, t2);
    const I16x8 u1 = high32(t0, t2);
    const I16x8 u2 = low32(t1, t3);
    const I16x8 u3 = high32(t1, t3);
    const I16x8 u4 = low32(t4, t6);
    const I16x8 u5 = high32(t4, t6);
    const I16x8 u6 = low32(t5, t7);
    const I16x8 u7 = high32(t5, t7);
    const I16x8 rows[8] = {low64(u0, u4), high64(u0, u4), low64(u1, u5), high64(u1, u5),
                           low64(u2, u6), high64(u2, u6), low64(u3, u7), high64(u3, u7)};
    static_assert(sizeof(ApuSampleRecord) == 14);
    for (int r = 0; r < 8; ++r) std::memcpy(out + 14 * r, &rows[r], 16);
}

}  // namespace

bool GbaApu::waiting_silent(uint32_t n, uint32_t ahead, uint32_t line_end) const
{
    if (mixes_silence()) return true;
    if (!psg_silent()) return false;
    const uint64_t total = std::min<uint64_t>(waiting_slices_ * n, line_end);
    int8_t any = 0;
    for (const int8_t* line : line_)
        for (uint64_t j = ahead; j < total; ++j) any = static_cast<int8_t>(any | line[j]);
    for (const int8_t* line : line_) any = static_cast<int8_t>(any | line[line_end - 1]);
    return any == 0;
}

void GbaApu::fifo_line(uint32_t f, uint64_t from, uint32_t count, uint32_t line_end, int8_t* out) const
{
    const int8_t* line = line_[f];
    const auto copied = static_cast<uint32_t>(from < line_end ? std::min<uint64_t>(count, line_end - from) : 0);
    std::memcpy(out, line + from, copied);
    std::memset(out + copied, line[line_end - 1], count - copied);
}

void GbaApu::mix_waiting_silence(uint32_t n, uint32_t ahead, uint64_t first)
{
    // As that many silent slices: the first one's positions mixed ahead keep
    // their samples, every record is zero.
    if (!log_silent) {
        log_silent = 1;
        log_silent_from = first;
    }
    ring_append(slice_buffer, ahead);
    ring_append(nullptr, waiting_slices_ * n - ahead);
}

void GbaApu::mix_waiting_sound(uint32_t n, uint32_t ahead, uint64_t first, uint32_t line_end)
{
    end_silent_log(first);
    // The first slice's positions mixed ahead: their samples as mixed, zero records.
    for (uint32_t k = 0; k < ahead; ++k) sample_log[(first + k) % kLogSize] = ApuSampleRecord{};
    ring_append(slice_buffer, ahead);

    const StepUnits units = step_units();
    const MixLevels m = mix_levels();
    int16_t routed[4];
    for (int c = 0; c < 4; ++c) routed[c] = static_cast<int16_t>(m.routed[c]);
    const uint64_t total = waiting_slices_ * n;
    ApuSampleRecord* const log = &sample_log[0];
    int8_t v[4][kChunkPositions];
    int8_t a[kChunkPositions];
    int8_t b[kChunkPositions];
    int16_t mixed[kChunkPositions];
    // Room for the last 16-byte row of the records of eight.
    unsigned char records[kChunkPositions * sizeof(ApuSampleRecord) + 2];
    for (uint64_t j = ahead; j < total; j += kChunkPositions) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kChunkPositions, total - j));
        square_values(square1, true, units, v[0], count);
        square_values(square2, false, units, v[1], count);
        wave_values(units, v[2], count);
        noise_values(units, v[3], count);
        fifo_line(0, j, count, line_end, a);
        fifo_line(1, j, count, line_end, b);
        uint32_t i = 0;
#if defined(__SSE2__)
        for (; i + 8 <= count; i += 8) {
            const int8_t* const at[4] = {v[0] + i, v[1] + i, v[2] + i, v[3] + i};
            mix_eight(mixed + i, at, routed, a + i, b + i, m.ratio_shift, static_cast<int16_t>(m.psg_volume),
                      static_cast<int16_t>(600 * m.psg_on), static_cast<int16_t>(m.weight_a),
                      static_cast<int16_t>(m.weight_b));
        }
#endif
        for (; i < count; ++i) {
            const int sum =
                (v[0][i] & routed[0]) + (v[1][i] & routed[1]) + (v[2][i] & routed[2]) + (v[3][i] & routed[3]);
            mixed[i] = mix_value(m, sum, a[i], b[i]);
        }
        i = 0;
        for (; i + 8 <= count; i += 8) {
            const int8_t* const at[4] = {v[0] + i, v[1] + i, v[2] + i, v[3] + i};
            records_of_eight(records + sizeof(ApuSampleRecord) * i, mixed + i, at, a + i, b + i);
        }
        for (; i < count; ++i) {
            const ApuSampleRecord r{mixed[i], v[0][i], v[1][i], v[2][i], v[3][i], a[i], b[i]};
            std::memcpy(records + sizeof(ApuSampleRecord) * i, &r, sizeof r);
        }
        // Into the log, in at most two runs of it.
        const uint64_t at = (first + j) % kLogSize;
        const uint64_t run = std::min<uint64_t>(count, kLogSize - at);
        stream_copy(log + at, records, run * sizeof(ApuSampleRecord));
        stream_copy(log, records + run * sizeof(ApuSampleRecord), (count - run) * sizeof(ApuSampleRecord));
        ring_append(mixed, count);
    }
    stream_fence();
}

void GbaApu::mix_waiting(uint32_t line_end)
{
    const uint32_t n = waiting_n_;
    const uint64_t total = waiting_slices_ * n;
    const uint64_t first = samples_generated - total;
    const uint32_t ahead = std::min(slice_count, n);
    if (waiting_silent(n, ahead, line_end))
        mix_waiting_silence(n, ahead, first);
    else
        mix_waiting_sound(n, ahead, first, line_end);

    // As after the last slice's end: its samples in the slice buffer, each
    // FIFO holding its last byte; then the bytes taken in the slice under way
    // (when the lines hold it) play from their positions.
    for (uint32_t k = 0; k < n; ++k) slice_buffer[k] = ring[(ring_write + kRingSize - n + k) % kRingSize];
    ApuFifo* fifos[2] = {&fifo_a, &fifo_b};
    for (uint32_t f = 0; f < 2; ++f) {
        const int8_t* line = line_[f];
        std::memset(fifos[f]->samples, line[std::min<uint64_t>(total, line_end) - 1], kMaxSlicePositions);
        if (total + n <= line_end) std::memcpy(fifos[f]->samples, line + total, n);
    }
    slice_count = 0;
    waiting_slices_ = 0;
    room_ = 0;
}

}  // namespace gba
