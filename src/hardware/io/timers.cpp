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
    const uint64_t* at = overflow_at_;
    timer_next_ = std::min(std::min(at[0], at[1]), std::min(at[2], at[3]));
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

// Whether FIFO `fifo_b`'s pops come from timer `t` and its refill DMA (channel
// 1 for A, 2 for B) is on in FIFO mode: SOUNDCNT_H bit 10 or 14, and the
// channel's CNT_H bits 15, 12-13 and 10, each in the high byte.
inline bool GbaIo::fifo_refilled_by(int t, bool fifo_b) const
{
    const int timer = (regs[kSoundcntH + 1] >> (fifo_b ? 6 : 2)) & 1;
    return timer == t && (regs[fifo_b ? 0xD3 : 0xC7] & 0xB4) == 0xB4;
}

// Whether an overflow of timer `t` steps the next timer: it counts up.
inline bool GbaIo::steps_next_timer(int t) const
{
    return t < 3 && (timer_control[t + 1] & (kTimerEnable | kTimerCountUp)) == (kTimerEnable | kTimerCountUp);
}

// Timers 0 and 1 clock the DirectSound FIFOs. The need for data is asked
// before the FIFO takes its sample; the refill DMA runs after it.
inline void GbaIo::timer_overflow_sound(int timer)
{
    const bool need_a = fifo_refilled_by(timer, false) && apu_->fifo_needs_data(false);
    const bool need_b = fifo_refilled_by(timer, true) && apu_->fifo_needs_data(true);
    apu_->on_timer_overflow(static_cast<uint32_t>(timer));
    if (need_a) run_fifo_dma(1);
    if (need_b) run_fifo_dma(2);
}

inline void GbaIo::timer_overflow(int t)
{
    if ((timer_control[t] & kTimerIrq) != 0) raise_irq(static_cast<uint16_t>(1u << (3 + t)));
    if (t < 2 && apu_ != nullptr) timer_overflow_sound(t);
    if (steps_next_timer(t)) timer_count_up(t + 1);
}

// Timer `T`'s overflow, when it is the one at clock value `at`.
template <int T>
inline void GbaIo::timer_event_at(uint64_t at)
{
    if (overflow_at_[T] != at) return;
    Timer& x = timers_[T];
    x.steps += 0x10000u - x.count;
    x.origin = at;
    x.count = timer_reload[T];
    overflow_at_[T] = at + (uint64_t{0x10000u - x.count} << x.shift);
    timer_overflow(T);
}

// The overflows at clock value `at`, from timer 0 up, each followed by the
// count-up timers it steps.
inline void GbaIo::timer_events_at(uint64_t at)
{
    timer_clock_ = at;
    timer_event_at<0>(at);
    timer_event_at<1>(at);
    timer_event_at<2>(at);
    timer_event_at<3>(at);
    find_timer_event();
}

// Every overflow up to `end`, in the order of their clock values.
void GbaIo::run_timer_events(uint64_t end)
{
    while (timer_next_ <= end) timer_events_at(timer_next_);
    timer_clock_ = end;
}

inline uint64_t GbaIo::timer_stop(int t, uint64_t at) const
{
    if ((timer_control[t] & kTimerIrq) != 0) return at;
    if (steps_next_timer(t)) return at;
    if (t >= 2 || apu_ == nullptr) return kNoTimerEvent;
    // The first pop that finds a FIFO on this timer needing data, while its
    // DMA channel is on in FIFO mode, starts a transfer.
    uint32_t pops = ~0u;
    if (fifo_refilled_by(t, false)) pops = apu_->pops_before_data_needed(false);
    if (fifo_refilled_by(t, true)) pops = std::min(pops, apu_->pops_before_data_needed(true));
    if (pops == ~0u) return kNoTimerEvent;
    // Every overflow after the next starts the counter from the reload value.
    return at + (uint64_t{pops} * (0x10000u - timer_reload[t]) << timers_[t].shift);
}

// The next overflows, those of the first timer that do nothing but count
// and feed the FIFOs, up to `end` and before any other timer's next one, run
// as one; false when the next is not one of them. `*sound` is the clock
// value the APU stands at, moved with them.
bool GbaIo::run_quiet_overflows(uint64_t end, uint64_t* sound)
{
    const uint64_t at = timer_next_;
    int t = 0;
    while (overflow_at_[t] != at) ++t;
    uint64_t until = std::min(end, timer_stop(t, at) - 1);
    for (int u = 0; u < 4; ++u) {
        if (u != t) until = std::min(until, overflow_at_[u] - 1);
    }
    if (until < at) return false;
    Timer& x = timers_[t];
    const uint32_t reload_steps = 0x10000u - timer_reload[t];
    const uint64_t period = uint64_t{reload_steps} << x.shift;
    const uint64_t count = 1 + (until - at) / period;
    const uint64_t last = at + (count - 1) * period;
    if (t < 2) {
        apu_->advance_with_pops(static_cast<uint32_t>(t), static_cast<uint32_t>(at - *sound),
                                static_cast<uint32_t>(period), count);
    } else {
        apu_->advance(static_cast<uint32_t>(last - *sound));
    }
    *sound = last;
    x.steps += (0x10000u - x.count) + (count - 1) * reload_steps;
    x.origin = last;
    x.count = timer_reload[t];
    overflow_at_[t] = last + period;
    find_timer_event();
    return true;
}

void GbaIo::run_timer_events_with_sound(uint64_t end)
{
    if (apu_ == nullptr) {
        run_timer_events(end);
        return;
    }
    GbaApu& apu = *apu_;
    uint64_t sound = timer_clock_;
    do {
        if (run_quiet_overflows(end, &sound)) continue;
        const uint64_t at = timer_next_;
        apu.advance(static_cast<uint32_t>(at - sound));
        sound = at;
        timer_events_at(at);
    } while (timer_next_ <= end);
    timer_clock_ = end;
    apu.advance(static_cast<uint32_t>(end - sound));
}

uint64_t GbaIo::next_timer_stop() const
{
    uint64_t stop = kNoTimerEvent;
    for (int t = 0; t < 4; ++t) {
        if (overflow_at_[t] < stop) stop = std::min(stop, timer_stop(t, overflow_at_[t]));
    }
    return stop;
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
