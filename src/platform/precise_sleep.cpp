// clock_nanosleep on CLOCK_MONOTONIC: the kernel's high-resolution timers
// wake within tens of microseconds, so no timer-resolution request is needed.
#include "platform/precise_sleep.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

namespace ostrel {

bool precise_sleep_ns(int64_t ns)
{
    if (ns <= 0) return true;
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    // An absolute wake-up time keeps signal restarts from stretching the sleep.
    timespec until{};
    const int64_t total = static_cast<int64_t>(now.tv_nsec) + ns % 1000000000;
    until.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000 + total / 1000000000);
    until.tv_nsec = static_cast<long>(total % 1000000000);
    for (;;) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        if (rc == 0) return true;
        if (rc != EINTR) return false;
    }
}

void coarse_sleep_ms(int64_t ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void thread_yield()
{
    std::this_thread::yield();
}

}  // namespace ostrel
