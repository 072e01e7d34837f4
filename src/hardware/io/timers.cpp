// The four hardware timers: reload and control writes, ticking with
// prescalers and count-up cascades, and the cycles to the next overflow.
#include <algorithm>

#include "hardware/apu/apu.h"
#include "hardware/io/io.h"

namespace gba {

namespace {

constexpr const uint32_t (&kPrescale)[4] = GbaIo::kTimerPrescale;
constexpr uint16_t kTimerEnable = 0x80;
constexpr uint16_t kTimerIrq = 0x40;
constexpr uint16_t kTimerCountUp = 0x04;

uint32_t timer_offset(int timer)
{
    return 0x100u + 4u * static_cast<uint32_t>(timer);
}

}  // namespace

void GbaIo::write_timer_reload(int timer, uint16_t value)
{
    timer_reload[timer] = value;
    set_reg16(timer_offset(timer), value);
}

void GbaIo::write_timer_control(int timer, uint16_t value)
{
    const uint16_t old = timer_control[timer];
    timer_control[timer] = value;
    set_reg16(timer_offset(timer) + 2, value);
    if ((old & kTimerEnable) == 0 && (value & kTimerEnable) != 0) {
        timer_counter[timer] = timer_reload[timer];
        timer_prescale_acc[timer] = 0;
        set_reg16(timer_offset(timer), timer_reload[timer]);
    } else if ((value & kTimerEnable) != 0) {
        // A running timer that changes its prescaler keeps no more pending
        // cycles than one step of the new one.
        timer_prescale_acc[timer] %= kPrescale[value & 3];
    }
}

// Timers 0 and 1 clock the DirectSound FIFOs. The need for data is asked
// before the FIFO takes its sample; the refill DMA runs after it.
void GbaIo::timer_overflow_sound(int timer)
{
    const uint16_t soundcnt_h = reg16(kSoundcntH);
    const int timer_a = (soundcnt_h >> 10) & 1;
    const int timer_b = (soundcnt_h >> 14) & 1;
    const bool need_a = timer_a == timer && apu_->fifo_needs_data(false);
    const bool need_b = timer_b == timer && apu_->fifo_needs_data(true);
    apu_->on_timer_overflow(static_cast<uint32_t>(timer));
    if (need_a) run_fifo_dma(1);
    if (need_b) run_fifo_dma(2);
}

void GbaIo::tick_running_timers(uint32_t cycles)
{
    uint64_t overflows[4] = {};
    for (int x = 0; x < 4; ++x) {
        const uint16_t control = timer_control[x];
        if ((control & kTimerEnable) == 0) continue;

        uint64_t steps;
        if (x > 0 && (control & kTimerCountUp) != 0) {
            steps = overflows[x - 1];
        } else {
            const uint32_t prescale = kPrescale[control & 3];
            const uint64_t total = static_cast<uint64_t>(timer_prescale_acc[x]) + cycles;
            steps = total / prescale;
            timer_prescale_acc[x] = static_cast<uint32_t>(total % prescale);
        }
        if (steps == 0) continue;

        uint32_t counter = timer_counter[x];
        while (steps > 0) {
            const uint32_t room = 0x10000u - counter;
            if (steps < room) {
                counter += static_cast<uint32_t>(steps);
                break;
            }
            steps -= room;
            counter = timer_reload[x];
            ++overflows[x];
            if ((control & kTimerIrq) != 0) raise_irq(static_cast<uint16_t>(1u << (3 + x)));
            if (x < 2 && apu_ != nullptr) timer_overflow_sound(x);
        }
        timer_counter[x] = static_cast<uint16_t>(counter);
        set_reg16(timer_offset(x), static_cast<uint16_t>(counter));
    }
}

uint32_t GbaIo::running_timer_event() const
{
    uint64_t best = 0xFFFFFFFFu;
    for (int x = 0; x < 4; ++x) {
        const uint16_t control = timer_control[x];
        if ((control & kTimerEnable) == 0) continue;
        if (x > 0 && (control & kTimerCountUp) != 0) continue;  // steps only on another timer's overflow
        const int64_t d = static_cast<int64_t>(0x10000u - timer_counter[x]) * kPrescale[control & 3] -
                          static_cast<int64_t>(timer_prescale_acc[x]);
        best = std::min<uint64_t>(best, d > 0 ? static_cast<uint64_t>(d) : 1u);
    }
    return best == 0 ? 1u : static_cast<uint32_t>(best);
}

}  // namespace gba
