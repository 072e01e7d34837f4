// Host clock through POSIX clock_gettime and localtime_r.
#include "platform/host_clock.h"

#include <atomic>
#include <ctime>

namespace ostrel {

namespace {

std::atomic<const HostClockOverride*> g_override{nullptr};

}  // namespace

HostDateTime host_local_time()
{
    if (const HostClockOverride* o = g_override.load(std::memory_order_acquire)) return o->local_time;
    HostDateTime out;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t seconds = now.tv_sec;
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return out;
    out.year = local.tm_year + 1900;
    out.month = static_cast<uint8_t>(local.tm_mon + 1);
    out.day = static_cast<uint8_t>(local.tm_mday);
    out.weekday = static_cast<uint8_t>(local.tm_wday);
    out.hour = static_cast<uint8_t>(local.tm_hour);
    out.minute = static_cast<uint8_t>(local.tm_min);
    // A leap second reads as the last ordinary second of its minute.
    out.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    return out;
}

int64_t host_monotonic_ns()
{
    if (const HostClockOverride* o = g_override.load(std::memory_order_acquire)) return o->monotonic_ns;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t host_monotonic_seconds()
{
    const int64_t ns = host_monotonic_ns();
    // Whole seconds, rounded down also for a negative test value.
    return ns >= 0 ? ns / 1000000000 : -((-(ns + 1)) / 1000000000) - 1;
}

void host_clock_override(const HostClockOverride* clock)
{
    g_override.store(clock, std::memory_order_release);
}

}  // namespace ostrel
