// Present-cadence statistics: the record ring filled at every present, the
// periodic summary line and the CSV written at close. Pure, no SDL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ostrel {

inline constexpr size_t kCadenceRing = 16384;
inline constexpr uint64_t kCadenceSummaryEvery = 360;

// One slot of the present-cadence ring.
struct alignas(32) PresentCadenceRecord {
    uint64_t t = 0;        // performance counter just before the present
    uint64_t refresh = 0;  // compositor refresh count (0 = not available)
    uint32_t block_us = 0;
    uint32_t gap_us = 0;
    uint8_t fullscreen = 0;
};

// Counter ticks to microseconds, saturating at 0xFFFFFFFF (0 for a zero
// frequency).
uint32_t cadence_ticks_to_us(uint64_t ticks, uint64_t frequency);

// Stores `record` at slot count mod ring size and advances `count`.
void cadence_record(PresentCadenceRecord* ring, uint64_t* count, const PresentCadenceRecord& record);

// The summary line of the last min(count, 360) records (count = presents
// recorded so far), with its newline; dwm_hz is the compositor rate (0 =
// unknown). Writes at most `cap` bytes including the terminator.
void cadence_summary_line(const PresentCadenceRecord* ring, uint64_t count, double dwm_hz, char* out, size_t cap);

// Writes the CSV of the retained records (oldest first) to `f`; returns the
// number of records written.
uint64_t cadence_write_csv(std::FILE* f, const PresentCadenceRecord* ring, uint64_t count, uint64_t frequency);

}  // namespace ostrel
