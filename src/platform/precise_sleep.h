// Sleeping with sub-millisecond wake-up for the frame pacer, on the
// monotonic clock that host_monotonic_ns reads.
#pragma once

#include <cstdint>

namespace ostrel {

// Sleeps for `ns` nanoseconds (relative to now) on the monotonic clock with
// clock_nanosleep, resuming after signal interruptions. Returns false when
// the clock cannot be slept on (the caller then falls back to a coarse sleep);
// a non-positive duration returns true at once.
bool precise_sleep_ns(int64_t ns);

// Sleeps whole milliseconds with the standard library's thread sleep.
void coarse_sleep_ms(int64_t ms);

// Gives up the rest of the thread's time slice.
void thread_yield();

}  // namespace ostrel
