// Frame pacer: holds a window session to the GBA refresh rate (scaled by
// g_emulation_speed). It sleeps on a high-resolution timer, spins the last
// stretch with thread yields and re-anchors its schedule instead of racing
// to catch up when the emulation falls behind.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel {

// The GBA's 16,777,216 Hz clock over 280,896 cycles per frame.
inline constexpr double kGbaFrameRate = 59.72750056960583;
// The period used when no positive frame rate is given (59.7275 Hz).
inline constexpr int64_t kDefaultFramePeriodNs = 16742706;
// A frame that starts more than this past its deadline re-bases the grid.
inline constexpr int64_t kPacerRebaseSlackNs = 1500000;

// What the pacer needs from the host; tests install their own clock.
class PacerPlatform {
public:
    virtual ~PacerPlatform() = default;
    virtual int64_t now_ns() = 0;
    // 1 ms system timer resolution; true when obtained (and to be released).
    virtual bool begin_timer_period() = 0;
    virtual void end_timer_period() = 0;
    // High-resolution waitable timer; false when it cannot be created.
    virtual bool create_timer() = 0;
    virtual void close_timer() = 0;
    // Arms the timer relative to now for `units` x 100 ns and waits for it;
    // false when arming failed (nothing was waited).
    virtual bool timer_wait(int64_t units) = 0;
    virtual void sleep_ms(int64_t ms) = 0;
    virtual void yield() = 0;
};

// The host's monotonic clock with clock_nanosleep as its timer.
PacerPlatform& host_pacer_platform();

// Fields in this order, as the session and its tools expect them.
struct FramePacer {
    int64_t period_ns = kDefaultFramePeriodNs;
    int64_t next_deadline_ns = 0;
    bool timer_period_set = false;
    bool timer = false;                 // a high-resolution timer is open
    PacerPlatform* platform = nullptr;  // null: host_pacer_platform()

    void init(double fps);
    void reset();
    void close();
    void wait();

    // The period after the speed factor: period_ns / g_emulation_speed when
    // the speed is above 0.05, else the nominal period (truncated).
    int64_t effective_period_ns() const;

private:
    PacerPlatform& host();
};

// Closes an engaged pacer, then initialises it at kGbaFrameRate and marks
// it engaged. `platform` null uses the host.
void frame_pacer_start(std::optional<FramePacer>& pacer, PacerPlatform* platform = nullptr);

}  // namespace ostrel
