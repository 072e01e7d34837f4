// The four hardware timers: reload and control writes, the counters worked
// out from the timers' clock, overflows as events with count-up cascades and
// the sound FIFOs they clock.
#include <algorithm>

#include "hardware/apu/apu.h"
#include "hardware/io/io.h"

namespace gba {

namespace {

constexpr uint16_t kTimerEnable = 0x80;
constexpr uint16_t kTimerIrq = 0x40;
constexpr uint16_t kTimerCountUp = 0x04;
constexpr uint8_t kPrescaleShift[4] = {0, 6, 8, 10};
static_assert(GbaIo::kTimerPrescale[3] == 1u << kPrescaleShift[3]);

uint32_t timer_offset(int timer)
{
    return 0x100u + 4u * static_cast<uint32_t>(timer);
}

bool runs_free(int timer, uint16_t control)
{
    return (control & kTimerEnable) != 0 && (timer == 0 || (control & kTimerCountUp) == 0);
}

}  // namespace

uint16_t GbaIo::timer_count(int t) const
{
    const Timer& x = timers_[t];
    if (!x.free) return x.count;
    return static_cast<uint16_t>(x.count + ((timer_clock_ - x.origin) >> x.shift));
}

uint32_t GbaIo::timer_accumulated(int t) const
{
    const Timer& x = timers_[t];
    if (!x.free) return x.acc;
    return static_cast<uint32_t>((timer_clock_ - x.origin) & ((uint64_t{1} << x.shift) - 1));
}

uint64_t GbaIo::timer_steps(int t) const
{
    const Timer& x = timers_[t];
    return x.free ? x.steps + ((timer_clock_ - x.origin) >> x.shift) : x.steps;
}

uint16_t GbaIo::timer_image(int t) const
{
    const Timer& x = timers_[t];
    if (x.image_written && timer_steps(t) == x.image_steps) return reg16(timer_offset(t));
    return timer_count(t);
}

void GbaIo::settle_timers()
{
    for (int t = 0; t < 4; ++t) {
        set_reg16(timer_offset(t), timer_image(t));
        if (timers_[t].image_written && timer_steps(t) != timers_[t].image_steps) timers_[t].image_written = 0;
    }
}

void GbaIo::timer_image_written(int t)
{
    timers_[t].image_written = 1;
    timers_[t].image_steps = timer_steps(t);
}

void GbaIo::timer_stop_clock(int t)
{
    Timer& x = timers_[t];
    if (!x.free) return;
    x.acc = timer_accumulated(t);
    x.count = timer_count(t);
    x.steps = timer_steps(t);
    x.free = 0;
    overflow_at_[t] = kNoTimerEvent;
}

void GbaIo::timer_start_clock(int t)
{
    Timer& x = timers_[t];
    if (!runs_free(t, timer_control[t])) return;
    x.free = 1;
    x.shift = kPrescaleShift[timer_control[t] & 3];
    // The accumulated cycles are below one step of the prescaler.
    x.origin = timer_clock_ - x.acc;
    overflow_at_[t] = x.origin + (uint64_t{0x10000u - x.count} << x.shift);
}

void GbaIo::find_timer_event()
{
    uint64_t next = kNoTimerEvent;
    for (const uint64_t at : overflow_at_) next = std::min(next, at);
    timer_next_ = next;
}

void GbaIo::write_timer_reload(int timer, uint16_t value)
{
    timer_reload[timer] = value;
    set_reg16(timer_offset(timer), value);
    timer_image_written(timer);
}

void GbaIo::write_timer_control(int timer, uint16_t value)
{
    const uint16_t old = timer_control[timer];
    Timer& x = timers_[timer];
    timer_stop_clock(timer);
    timer_control[timer] = value;
    set_reg16(timer_offset(timer) + 2, value);
    if ((old & kTimerEnable) == 0 && (value & kTimerEnable) != 0) {
        x.count = timer_reload[timer];
        x.acc = 0;
        x.image_written = 0;
    } else if ((value & kTimerEnable) != 0) {
        // A running timer that changes its prescaler keeps no more pending
        // cycles than one step of the new one.
        x.acc %= kTimerPrescale[value & 3];
    }
    timer_start_clock(timer);
    find_timer_event();
}

// Timers 0 and 1 clock the DirectSound FIFOs. The need for data is asked
// before the FIFO takes its sample; the refill DMA runs after it, when its
// channel is on in FIFO mode (CNT_H bits 15, 12-13 and 10, in the high byte).
inline void GbaIo::timer_overflow_sound(int timer)
{
    const uint16_t soundcnt_h = reg16(kSoundcntH);
    const int timer_a = (soundcnt_h >> 10) & 1;
    const int timer_b = (soundcnt_h >> 14) & 1;
    const bool need_a = timer_a == timer && apu_->fifo_needs_data(false);
    const bool need_b = timer_b == timer && apu_->fifo_needs_data(true);
    apu_->on_timer_overflow(static_cast<uint32_t>(timer));
    if (need_a && (regs[0xC7] & 0xB4) == 0xB4) run_fifo_dma(1);
    if (need_b && (regs[0xD3] & 0xB4) == 0xB4) run_fifo_dma(2);
}

inline void GbaIo::timer_overflow(int t)
{
    if ((timer_control[t] & kTimerIrq) != 0) raise_irq(static_cast<uint16_t>(1u << (3 + t)));
    if (t < 2 && apu_ != nullptr) timer_overflow_sound(t);
    // The next timer steps only when it counts up.
    if (t < 3 && (timer_control[t + 1] & (kTimerEnable | kTimerCountUp)) == (kTimerEnable | kTimerCountUp))
        timer_count_up(t + 1);
}

// Every overflow that the clock has reached, in the order of their clock
// values; overflows at the same value go from timer 0 up, each followed by
// the count-up timers it steps.
void GbaIo::run_timer_events()
{
    while (timer_next_ <= timer_clock_) {
        const uint64_t at = timer_next_;
        for (int t = 0; t < 4; ++t) {
            if (overflow_at_[t] != at) continue;
            Timer& x = timers_[t];
            x.steps += 0x10000u - x.count;
            x.origin = at;
            x.count = timer_reload[t];
            overflow_at_[t] = at + (uint64_t{0x10000u - x.count} << x.shift);
            timer_overflow(t);
        }
        find_timer_event();
    }
}

// One step of a count-up timer, on an overflow of the timer before it.
void GbaIo::timer_count_up(int t)
{
    const uint16_t control = timer_control[t];
    if ((control & kTimerEnable) == 0 || (control & kTimerCountUp) == 0) return;
    Timer& x = timers_[t];
    ++x.steps;
    if (x.count != 0xFFFF) {
        ++x.count;
        return;
    }
    x.count = timer_reload[t];
    timer_overflow(t);
}

}  // namespace gba
