/*
 * Holds frames to a grid of deadlines on a monotonic clock. Each wait sleeps for the time left,
 * yields until the deadline has passed and moves the deadline on by one period, or sets it afresh
 * from the present time when the frame is too late. Clock and sleeps go through a replaceable
 * platform object, and the speed factor is read anew at each wait, so a change takes effect from
 * the next one.
 */
#include "session/record/frame_pacer.h"

#include <cmath>

#include "platform/host_clock.h"
#include "platform/precise_sleep.h"
#include "session/record/emulation_speed.h"

namespace ostrel {

namespace {

// Linux: the monotonic clock is already in nanoseconds and clock_nanosleep
// is the high-resolution timer, so there is no resolution to request.
class HostPacerPlatform final : public PacerPlatform {
public:
    int64_t now_ns() override { return host_monotonic_ns(); }
    bool begin_timer_period() override { return false; }
    void end_timer_period() override {}
    bool create_timer() override { return true; }
    void close_timer() override {}
    bool timer_wait(int64_t units) override { return precise_sleep_ns(units * 100); }
    void sleep_ms(int64_t ms) override { coarse_sleep_ms(ms); }
    void yield() override { thread_yield(); }
};

}  // namespace

PacerPlatform& host_pacer_platform()
{
    static HostPacerPlatform platform;
    return platform;
}

PacerPlatform& FramePacer::host()
{
    return platform != nullptr ? *platform : host_pacer_platform();
}

void FramePacer::init(double fps)
{
    period_ns = fps > 0.0 ? static_cast<int64_t>(1e9 / fps + 0.5) : kDefaultFramePeriodNs;
    timer_period_set = host().begin_timer_period();
    timer = host().create_timer();
    next_deadline_ns = host().now_ns() + period_ns;
}

void FramePacer::reset()
{
    next_deadline_ns = host().now_ns() + period_ns;
}

// The flags record what init obtained, so only that is released and a second call does nothing.
void FramePacer::close()
{
    if (timer) {
        host().close_timer();
        timer = false;
    }
    if (timer_period_set) {
        host().end_timer_period();
        timer_period_set = false;
    }
}

int64_t FramePacer::effective_period_ns() const
{
    const double speed = g_emulation_speed;
    // NaN fails the comparison and so counts as normal speed too.
    const double divisor = speed > 0.05 ? speed : 1.0;
    // At speed 2.0 the default 16,742,706 ns becomes 8,371,353 ns.
    return static_cast<int64_t>(static_cast<double>(period_ns) / divisor);
}

void FramePacer::wait()
{
    PacerPlatform& h = host();
    const int64_t period = effective_period_ns();
    int64_t now = h.now_ns();
    if (now > next_deadline_ns + period) {
        // Far behind: start a new grid rather than rushing to catch up.
        next_deadline_ns = now + period;
        return;
    }
    if (now < next_deadline_ns) {
        const int64_t remaining = next_deadline_ns - now;
        bool slept = false;
        if (timer) {
            const int64_t units = remaining / 100;
            // Less than 100 ns left divides to zero units, so at least one is requested.
            slept = h.timer_wait(units > 0 ? units : 1);
        }
        if (!slept) {
            // Whole milliseconds, rounded up, until the deadline has passed.
            while ((now = h.now_ns()) < next_deadline_ns) {
                h.sleep_ms((next_deadline_ns - now + 999999) / 1000000);
            }
        }
    }
    while (h.now_ns() < next_deadline_ns) h.yield();
    now = h.now_ns();
    // Slight lateness keeps the grid: a frame 1 ms late leaves the next one 1 ms less to wait, so
    // the average rate holds. Beyond 1.5 ms the lateness is dropped instead of being made up.
    if (now - next_deadline_ns > kPacerRebaseSlackNs) {
        next_deadline_ns = now + period;
    } else {
        next_deadline_ns += period;
    }
}

void frame_pacer_start(std::optional<FramePacer>& pacer, PacerPlatform* platform)
{
    // FramePacer has no destructor that releases its timer, so the old one is closed before
    // emplace replaces it.
    if (pacer.has_value()) pacer->close();
    pacer.emplace();
    // Must precede init, which already calls through the platform.
    pacer->platform = platform;
    pacer->init(kGbaFrameRate);
}

}  // namespace ostrel
