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

#if defined(__SSE2__)
// What mix_value takes from the mixer control, in 16-bit lanes. Up to the
// FIFOs' share, eight samples fit 16-bit lanes: |sum| is at most 60, times
// the PSG volume at most 840, where (x * 4682) >> 16 is x / 14 for x >= 0.
struct MixLanes {
    __m128i routed[4];
    __m128i psg_volume;
    __m128i ratio_bias;  // 2^shift - 1
    __m128i ratio_shift;
    __m128i psg_and_a;   // 600 (or 0 with the PSG silent) and FIFO A's weight, in pairs
    __m128i b_and_zero;  // FIFO B's weight and 0, in pairs
};

__m128i widen(const int8_t* p)
{
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
}

// mix_value of eight samples.
__m128i mix_eight(const MixLanes& k, const __m128i c[4], __m128i a, __m128i b)
{
    __m128i sum = _mm_and_si128(c[0], k.routed[0]);
    for (int i = 1; i < 4; ++i) sum = _mm_add_epi16(sum, _mm_and_si128(c[i], k.routed[i]));
    const __m128i x = _mm_mullo_epi16(sum, k.psg_volume);
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i magnitude = _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
    const __m128i scaled = _mm_sub_epi16(_mm_xor_si128(_mm_mulhi_epi16(magnitude, _mm_set1_epi16(4682)), sign), sign);
    // Toward zero by 4, 2 or 1.
    const __m128i bias = _mm_and_si128(_mm_srai_epi16(scaled, 15), k.ratio_bias);
    const __m128i ratio = _mm_sra_epi16(_mm_add_epi16(scaled, bias), k.ratio_shift);
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(ratio, a), k.psg_and_a),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(b, zero), k.b_and_zero));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(ratio, a), k.psg_and_a),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(b, zero), k.b_and_zero));
    return _mm_max_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(-32767));
}

// The log records of eight samples at `out` (14 bytes each, and 2 bytes
// of room after the last): the seven columns turned into rows.
void records_of_eight(unsigned char* out, __m128i mixed, const __m128i c[4], __m128i a, __m128i b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i t0 = _mm_unpacklo_epi16(mixed, c[0]);
    const __m128i t1 = _mm_unpackhi_epi16(mixed, c[0]);
    const __m128i t2 = _mm_unpacklo_epi16(c[1], c[2]);
    const __m128i t3 = _mm_unpackhi_epi16(c[1], c[2]);
    const __m128i t4 = _mm_unpacklo_epi16(c[3], a);
    const __m128i t5 = _mm_unpackhi_epi16(c[3], a);
    const __m128i t6 = _mm_unpacklo_epi16(b, zero);
    const __m128i t7 = _mm_unpackhi_epi16(b, zero);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
    const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
    const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
    const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
    const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
    const __m128i rows[8] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4), _mm_unpacklo_epi64(u1, u5),
                             _mm_unpackhi_epi64(u1, u5), _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                             _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
    static_assert(sizeof(ApuSampleRecord) == 14);
    for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 14 * r), rows[r]);
}
#endif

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
    int routed[4];
    for (int c = 0; c < 4; ++c) routed[c] = m.routed[c];
#if defined(__SSE2__)
    MixLanes lanes;
    for (int c = 0; c < 4; ++c) lanes.routed[c] = _mm_set1_epi16(static_cast<int16_t>(m.routed[c]));
    lanes.psg_volume = _mm_set1_epi16(static_cast<int16_t>(m.psg_volume));
    lanes.ratio_bias = _mm_set1_epi16(static_cast<int16_t>((1 << m.ratio_shift) - 1));
    lanes.ratio_shift = _mm_cvtsi32_si128(m.ratio_shift);
    lanes.psg_and_a = _mm_unpacklo_epi16(_mm_set1_epi16(static_cast<int16_t>(600 * m.psg_on)),
                                         _mm_set1_epi16(static_cast<int16_t>(m.weight_a)));
    lanes.b_and_zero = _mm_unpacklo_epi16(_mm_set1_epi16(static_cast<int16_t>(m.weight_b)), _mm_setzero_si128());
#endif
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
            const __m128i c[4] = {widen(v[0] + i), widen(v[1] + i), widen(v[2] + i), widen(v[3] + i)};
            const __m128i fa = widen(a + i);
            const __m128i fb = widen(b + i);
            const __m128i s = mix_eight(lanes, c, fa, fb);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(mixed + i), s);
            records_of_eight(records + sizeof(ApuSampleRecord) * i, s, c, fa, fb);
        }
#endif
        for (; i < count; ++i) {
            const int sum =
                (v[0][i] & routed[0]) + (v[1][i] & routed[1]) + (v[2][i] & routed[2]) + (v[3][i] & routed[3]);
            mixed[i] = mix_value(m, sum, a[i], b[i]);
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
