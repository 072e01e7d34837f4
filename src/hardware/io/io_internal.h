// Shared by the I/O block's files: the write path's entry into the MMIO
// capture ring.
#pragma once

#include <atomic>
#include <cstdint>

namespace gba {

struct GbaIoClock;

// True until a write finds capture off (or its ring unobtainable); from then
// on writes skip the ring without a call.
extern std::atomic<bool> g_mmio_capture_maybe_on;

void mmio_capture_record(const GbaIoClock& clock, uint32_t offset, uint32_t value, uint32_t width);

inline void capture_write(const GbaIoClock& clock, uint32_t offset, uint32_t value, uint32_t width)
{
    if (g_mmio_capture_maybe_on.load(std::memory_order_relaxed)) mmio_capture_record(clock, offset, value, width);
}

}  // namespace gba
