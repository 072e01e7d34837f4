/*
 * Present timings go into a fixed ring addressed by a running total, and two reports read them
 * back: a one-line summary of the newest 360 records and a CSV of everything still held. The total
 * never wraps to the ring size, so both reports derive the slot of the oldest record they want
 * from it. Times arrive as counter ticks, and the conversion to microseconds saturates instead of
 * wrapping.
 */
#include "host/present_cadence.h"

#include <algorithm>
#include <array>

namespace ostrel {

uint32_t cadence_ticks_to_us(uint64_t ticks, uint64_t frequency)
{
    if (frequency == 0) return 0;
    const uint64_t whole = ticks / frequency;
    // Whole seconds are tested before multiplying. 4295 seconds still pass and are caught by the
    // final clamp, since 4,295,000,000 exceeds 32 bits; anything longer returns here, so the
    // product below stays small.
    if (whole > 0xFFFFFFFFu / 1000000u + 1) return 0xFFFFFFFFu;
    // Splitting off the remainder keeps sub-second precision without multiplying all the ticks by
    // a million. At 10,000,000 ticks per second, 166,667 ticks give 0 + 16,666 microseconds.
    const uint64_t us = whole * 1000000u + (ticks % frequency) * 1000000u / frequency;
    return us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

void cadence_record(PresentCadenceRecord* ring, uint64_t* count, const PresentCadenceRecord& record)
{
    ring[*count % kCadenceRing] = record;
    ++*count;
}

namespace {

// Element at floor(q * (n - 1)) of the values in ascending order; reorders v.
uint32_t quantile(uint32_t* v, size_t n, double q)
{
    if (n == 0) return 0;
    // With n = 360, q = 0.95 gives 341.05 and so index 341. A partial ordering is enough to put
    // the right value at that index.
    const size_t at = static_cast<size_t>(q * static_cast<double>(n - 1));
    std::nth_element(v, v + at, v + n);
    return v[at];
}

}  // namespace

void cadence_summary_line(const PresentCadenceRecord* ring, uint64_t count, double dwm_hz, char* out, size_t cap)
{
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, kCadenceSummaryEvery));
    std::array<uint32_t, kCadenceSummaryEvery> blocks{};
    std::array<uint32_t, kCadenceSummaryEvery> gaps{};
    size_t gap_n = 0;
    uint64_t gap_sum = 0;
    uint32_t block_max = 0;
    int rdel[6] = {0, 0, 0, 0, 0, 0};
    int na = 0;
    int fs = 0;
    uint64_t prev_refresh = 0;
    for (size_t i = 0; i < n; ++i) {
        // Records are visited oldest first, which the refresh differences need. For count = 400
        // the indices run from 40 to 399.
        const PresentCadenceRecord& r = ring[(count - n + i) % kCadenceRing];
        blocks[i] = r.block_us;
        block_max = std::max(block_max, r.block_us);
        // A zero gap is left out of both the median and the rate, so it cannot distort either.
        if (r.gap_us != 0) {
            gaps[gap_n++] = r.gap_us;
            gap_sum += r.gap_us;
        }
        if (r.refresh == 0) {
            ++na;
        } else if (i > 0 && prev_refresh != 0) {
            // A refresh count that went backwards lands in the 5+ bucket. No difference is taken
            // right after an unavailable count, because prev_refresh is then 0.
            const uint64_t d = r.refresh >= prev_refresh ? r.refresh - prev_refresh : 5;
            ++rdel[std::min<uint64_t>(d, 5)];
        }
        prev_refresh = r.refresh;
        if (r.fullscreen) ++fs;
    }
    const uint32_t block_p50 = quantile(blocks.data(), n, 0.5);
    const uint32_t block_p95 = quantile(blocks.data(), n, 0.95);
    const uint32_t gap_p50 = quantile(gaps.data(), gap_n, 0.5);
    // The rate is the inverse of the mean gap: two gaps of 16,667 give 60.00.
    const double fps = gap_sum ? static_cast<double>(gap_n) * 1000000.0 / static_cast<double>(gap_sum) : 0.0;
    std::snprintf(out, cap,
                  "[present-cadence] n=%llu fps=%.2f block_us p50=%u p95=%u max=%u gap_us p50=%u "
                  "rdel{0:%d 1:%d 2:%d 3:%d 4:%d 5+:%d na:%d} dwm_hz=%.2f fs=%d/%d\n",
                  static_cast<unsigned long long>(count), fps, block_p50, block_p95, block_max, gap_p50, rdel[0],
                  rdel[1], rdel[2], rdel[3], rdel[4], rdel[5], na, dwm_hz, fs, static_cast<int>(n));
}

uint64_t cadence_write_csv(std::FILE* f, const PresentCadenceRecord* ring, uint64_t count, uint64_t frequency)
{
    const uint64_t n = std::min<uint64_t>(count, kCadenceRing);
    const uint64_t first = count - n;
    std::fputs("idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen\n", f);
    if (n == 0) return 0;
    const uint64_t t0 = ring[first % kCadenceRing].t;
    uint64_t last_refresh = 0;
    for (uint64_t idx = first; idx < count; ++idx) {
        const PresentCadenceRecord& r = ring[idx % kCadenceRing];
        const double t_ms = frequency ? static_cast<double>(r.t - t0) * 1000.0 / static_cast<double>(frequency) : 0.0;
        long long rdelta = -1;
        if (r.refresh != 0) {
            // Unlike the summary, this carries the last available refresh across gaps: counts 100,
            // 0, 103 print -1, -1, 3.
            if (last_refresh != 0) rdelta = static_cast<long long>(r.refresh - last_refresh);
            last_refresh = r.refresh;
        }
        std::fprintf(f, "%llu,%.3f,%u,%u,%llu,%lld,%u\n", static_cast<unsigned long long>(idx), t_ms, r.gap_us,
                     r.block_us, static_cast<unsigned long long>(r.refresh), rdelta,
                     static_cast<unsigned>(r.fullscreen));
    }
    return n;
}

}  // namespace ostrel
