// Host wall clock and monotonic clock, with an override for tests.
#pragma once

#include <cstdint>

namespace ostrel {

// A calendar reading of the host's local time (no time zone attached).
struct HostDateTime {
    int32_t year = 1970;
    uint8_t month = 1;    // 1-12
    uint8_t day = 1;      // 1-31
    uint8_t weekday = 4;  // 0-6, 0 = Sunday
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
};

// Values the clock functions answer while installed; the pointed-to record
// is read on every call, so a test may change it to let time pass.
struct HostClockOverride {
    HostDateTime local_time;
    int64_t monotonic_ns = 0;
};

// The host's local date and time now.
HostDateTime host_local_time();
// Nanoseconds of a clock that never goes back.
int64_t host_monotonic_ns();
// The same clock in whole seconds.
int64_t host_monotonic_seconds();

// Installs a fixed clock (null puts the host clock back). The record must
// outlive its installation.
void host_clock_override(const HostClockOverride* clock);

}  // namespace ostrel
