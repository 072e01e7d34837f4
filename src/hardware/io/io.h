// The I/O register block at 0x04000000: register image, interrupts, keypad,
// halt, timers, the four DMA channels and the serial port.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/snapshot_section.h"

namespace armv4t {
class Bus;
}

namespace gba {

class GbaPpu;
class GbaSerialDevice;
struct VideoMemoryMarks;

// One captured I/O write (24 bytes).
struct MmioCaptureRecord {
    uint64_t cycles;  // guest cycle clock
    uint32_t addr;    // 0x04000000 + offset
    uint32_t value;
    uint32_t width;  // bytes
    uint32_t pc;     // guest R15
};

// Process-wide capture ring of I/O writes (OSTREL_MMIO_CAP / OSTREL_MMIO_DUMP).
inline constexpr uint64_t kMmioCaptureSlots = 0x40000;
bool mmio_capture_enabled();
uint64_t mmio_capture_total();
uint64_t mmio_capture_first();
// Copies up to `max` held records starting at index `start` (or the oldest
// held, whichever is later); *first_out receives the first index copied.
uint64_t mmio_capture_copy(uint64_t start, uint64_t max, MmioCaptureRecord* out, uint64_t* first_out);

// Where the I/O block reads the time and the guest pc for its capture records
// and access reports, and where DMA hands the cycles it takes from the CPU;
// the runtime points it at its cycle counter, R15 and its steal counter.
// Unset, time and pc read 0 (their values at reset) and stolen cycles are
// dropped.
struct GbaIoClock {
    const uint64_t* cycles = nullptr;
    const uint32_t* pc = nullptr;
    uint32_t* stolen = nullptr;

    uint64_t now() const { return cycles != nullptr ? *cycles : 0; }
    uint32_t guest_pc() const { return pc != nullptr ? *pc : 0; }
    void steal(uint32_t n) const
    {
        if (stolen != nullptr) *stolen += n;
    }
};

// Where a FIFO transfer may take its words straight from memory into the
// FIFO: the machine's bus hands out host memory for words that its reads
// would return as they are, while nothing watches its accesses. Unset (or
// null from `words`), a transfer goes through the bus.
struct GbaIoDirectWords {
    const void* owner = nullptr;
    const uint8_t* (*words)(const void* owner, uint32_t addr, uint32_t bytes) = nullptr;

    const uint8_t* at(uint32_t addr, uint32_t bytes) const
    {
        return words != nullptr ? words(owner, addr, bytes) : nullptr;
    }
};

class GbaIo {
public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr size_t kStateSize = 1169;  // IO_0 payload bytes
    // Cycles per timer step for the prescaler selection, TMxCNT_H bits 0-1.
    static constexpr uint32_t kTimerPrescale[4] = {1, 64, 256, 1024};

    // Register offsets with behaviour behind them.
    static constexpr uint32_t kDispstat = 0x004;
    static constexpr uint32_t kVcount = 0x006;
    static constexpr uint32_t kBg2pa = 0x020;
    static constexpr uint32_t kBg2pd = 0x026;
    static constexpr uint32_t kBg3pa = 0x030;
    static constexpr uint32_t kBg3pd = 0x036;
    static constexpr uint32_t kSoundcntH = 0x082;
    static constexpr uint32_t kSoundbias = 0x088;
    static constexpr uint32_t kSiocnt = 0x128;
    static constexpr uint32_t kKeyinput = 0x130;
    static constexpr uint32_t kKeycnt = 0x132;
    static constexpr uint32_t kIe = 0x200;
    static constexpr uint32_t kIf = 0x202;
    static constexpr uint32_t kWaitcnt = 0x204;
    static constexpr uint32_t kIme = 0x208;
    static constexpr uint32_t kPostflg = 0x300;
    static constexpr uint32_t kHaltcnt = 0x301;

    // The PPU, the bus and the APU this block works with; any may be null
    // (no live DISPSTAT/VCOUNT or affine reloads, no DMA, no sound forwarding).
    // They need not be constructed yet: the block only keeps the pointers.
    explicit GbaIo(GbaPpu* ppu = nullptr, armv4t::Bus* bus = nullptr, GbaApu* apu = nullptr);
    ~GbaIo();
    GbaIo(const GbaIo&) = delete;
    GbaIo& operator=(const GbaIo&) = delete;

    // Register access by offset from 0x04000000.
    uint8_t read8(uint32_t offset);
    uint16_t read16(uint32_t offset);
    uint32_t read32(uint32_t offset);
    void write8(uint32_t offset, uint8_t value);
    void write16(uint32_t offset, uint16_t value);
    void write32(uint32_t offset, uint32_t value);

    // Interrupts.
    void raise_irq(uint16_t bits) { set_reg16(kIf, static_cast<uint16_t>(reg16(kIf) | bits)); }
    bool irq_pending() const { return (reg16(kIe) & reg16(kIf)) != 0 && (regs[kIme] & 1) != 0; }
    // Stored value, without the live status bits.
    uint16_t dispstat() const { return reg16(kDispstat); }
    // DISPCNT as read16(0) reads it.
    uint16_t dispcnt() const { return reg16(0); }
    uint16_t ie() const { return reg16(kIe); }
    uint16_t if_flags() const { return reg16(kIf); }
    uint32_t ime() const { return regs[kIme] & 1u; }

    // Keypad: two active-low 10-bit sources, ANDed into KEYINPUT.
    void set_host_keys(uint16_t keys);
    void set_aux_keys(uint16_t keys);

    // Timers. A running timer costs nothing between its overflows: its
    // counter follows from the timers' clock (the cycles ticked in) when it is
    // read, and its overflow is an event at a clock value worked out ahead.
    void tick_timers(uint32_t cycles)
    {
        const uint64_t end = timer_clock_ + cycles;
        if (end >= timer_next_) {
            run_timer_events(end);
            return;
        }
        timer_clock_ = end;
    }
    // The timers and the APU together: the APU is advanced up to each
    // overflow before the FIFOs take their bytes, so an overflow that only
    // feeds the FIFOs may fall inside a device step. Without an APU, as
    // tick_timers.
    void tick_timers_and_sound(uint32_t cycles)
    {
        const uint64_t end = timer_clock_ + cycles;
        if (end < timer_next_) {
            timer_clock_ = end;
            if (apu_ != nullptr) apu_->advance(cycles);
            return;
        }
        run_timer_events_with_sound(end);
    }
    // Cycles to the next overflow of a running timer that counts cycles;
    // 0xFFFFFFFF when there is none.
    uint32_t cycles_to_timer_event() const { return cycles_to(timer_next_); }
    // Cycles to the next overflow that a device step has to end at: one that
    // raises an interrupt, steps a count-up timer or starts a FIFO DMA. The
    // others only count, or pop the FIFOs (with tick_timers_and_sound).
    // 0xFFFFFFFF when there is none.
    uint32_t cycles_to_timer_stop() const
    {
        return timer_next_ == kNoTimerEvent ? 0xFFFFFFFFu : cycles_to(next_timer_stop());
    }
    // The counter of timer `t` and the cycles its prescaler holds.
    uint16_t timer_count(int t) const;
    uint32_t timer_accumulated(int t) const;
    // Puts the counters into the register image where the steps counted
    // since it was last written would have put them (raw readers of `regs`).
    void settle_timers();

    // DMA. Mode 1 = vblank, 2 = hblank.
    void trigger_dma(int mode)
    {
        if (dma_due(mode)) run_timed_dma(mode);
    }
    // Whether trigger_dma(mode) would transfer anything.
    bool dma_due(int mode) const
    {
        // Every hblank and vblank asks: most of the time no channel is on with
        // that timing (CNT_H bits 15 and 12-13, in the high byte).
        const auto on = static_cast<uint8_t>(0x80 | mode << 4);
        const bool due = ((regs[0xBB] & 0xB0) == on) | ((regs[0xC7] & 0xB0) == on) | ((regs[0xD3] & 0xB0) == on) |
                         ((regs[0xDF] & 0xB0) == on);
        return bus_ != nullptr && due;
    }
    void run_dma_now(int channel);
    void run_fifo_dma(int channel);
    // Whether the channel's last transfer has not ended by the devices' time:
    // it ignores its trigger meanwhile, as the hardware's does, so a transfer
    // longer than the time to its next trigger does not pile up more work
    // than the bus can do.
    bool dma_transferring(int channel) const { return timer_clock_ < dma_busy_until_[channel]; }
    // The channel's control register (DMAxCNT_H).
    uint16_t dma_control(int channel) const { return reg16(0xBA + 12 * static_cast<uint32_t>(channel)); }
    uint32_t dma_cycles(uint32_t source, uint32_t dest, bool word, uint32_t count) const;

    // Serial port.
    // Both return at once while no transfer runs and no link device is attached.
    void tick_serial(uint32_t cycles)
    {
        if (serial_device != nullptr || serial_active != 0) tick_serial_transfer(cycles);
    }
    uint32_t cycles_to_serial_event() const
    {
        return serial_device != nullptr || serial_active != 0 ? serial_transfer_event() : 0xFFFFFFFFu;
    }
    void attach_serial_device(GbaSerialDevice* device);

    // IO_0 snapshot section payload.
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);
    // False when a field the payload holds lies outside what load_state can
    // take as it is (a prescaler accumulator at or above its prescaler);
    // missing fields pass.
    static bool state_in_range(ostrel::SectionReader in);

    // Diagnostics.
    uint64_t state_hash() const;
    int format_status(char* buffer, int length) const;
    void report_unhandled(uint32_t offset, uint32_t value, bool is_write, uint32_t width);

    // Fields, in this order. Collaborators (scheduler, session, PPU, bus)
    // reach the public ones directly; the PPU, bus and APU are fixed at
    // construction.
    GbaSerialDevice* serial_device = nullptr;

private:
    GbaPpu* const ppu_;
    armv4t::Bus* const bus_;
    GbaApu* const apu_;

public:
    uint8_t regs[kSize] = {};
    uint8_t halted = 0;
    uint16_t host_keys = 0x3FF;
    uint16_t aux_keys = 0x3FF;
    uint64_t io_unhandled = 0;
    uint64_t dma_runs[4] = {};
    uint64_t dma_words[4] = {};
    uint16_t timer_reload[4] = {};
    uint16_t timer_control[4] = {};
    uint32_t dma_next_source[4] = {};
    uint32_t dma_next_dest[4] = {};
    uint8_t serial_active = 0;
    uint32_t serial_countdown = 0;
    GbaIoClock clock;
    // Told of every change of the PPU's registers (0x00-0x5F); null: nothing is.
    VideoMemoryMarks* video_marks = nullptr;
    GbaIoDirectWords direct_words;

private:
    static constexpr uint64_t kNoTimerEvent = ~uint64_t{0};

    // One timer. A running timer that counts cycles ("free") holds the clock
    // value at which its counter was `count` with nothing accumulated; any
    // other keeps its counter and accumulated cycles as they are. `steps`
    // counts every step taken (a free timer's before `origin`); the image's
    // counter bytes show a written value until a step follows the write.
    struct Timer {
        uint64_t origin = 0;
        uint64_t steps = 0;
        uint64_t image_steps = 0;  // steps when the image took a written value
        uint32_t acc = 0;
        uint16_t count = 0;
        uint8_t shift = 0;  // free: log2 of the prescaler
        uint8_t free = 0;
        uint8_t image_written = 0;
    };

    // SIO registers that an attached link device owns.
    static bool is_sio_offset(uint32_t offset)
    {
        return (offset >= 0x120 && offset <= 0x12B) || offset == 0x134 || offset == 0x135;
    }

    uint16_t reg16(uint32_t offset) const { return static_cast<uint16_t>(regs[offset] | (regs[offset + 1] << 8)); }
    void set_reg16(uint32_t offset, uint16_t value)
    {
        regs[offset] = static_cast<uint8_t>(value);
        regs[offset + 1] = static_cast<uint8_t>(value >> 8);
    }
    // The counter bytes of the timers' image (0x100-0x101, 0x104-0x105, ...).
    static bool is_timer_image(uint32_t offset) { return offset >= 0x100 && offset < 0x110 && (offset & 2) == 0; }
    static int timer_of(uint32_t offset) { return static_cast<int>((offset - 0x100) >> 2); }
    uint64_t timer_steps(int t) const;
    // The counter bytes of timer `t`'s image as reads see them.
    uint16_t timer_image(int t) const;
    // Takes timer `t` off the clock (its counter and accumulated cycles as
    // they are now), and puts it back on when it runs free.
    void timer_stop_clock(int t);
    void timer_start_clock(int t);
    void timer_image_written(int t);
    uint32_t cycles_to(uint64_t at) const
    {
        const uint64_t d = at - timer_clock_;
        return d < 0xFFFFFFFFu ? static_cast<uint32_t>(d) : 0xFFFFFFFFu;
    }
    // The clock value of the first overflow of timer `t` from `at` on that
    // ends a device step.
    uint64_t timer_stop(int t, uint64_t at) const;
    uint64_t next_timer_stop() const;
    void find_timer_event();
    // The overflows up to `end`, the clock standing at each as it runs.
    void run_timer_events(uint64_t end);
    [[gnu::noinline]] void run_timer_events_with_sound(uint64_t end);
    template <int T>
    void timer_event_at(uint64_t at);
    void timer_events_at(uint64_t at);
    bool run_quiet_overflows(uint64_t end, uint64_t* sound);
    void timer_overflow(int t);
    void timer_count_up(int t);
    void tick_serial_transfer(uint32_t cycles);
    uint32_t serial_transfer_event() const;
    uint32_t reg32(uint32_t offset) const;
    void write16_impl(uint32_t offset, uint16_t value, bool capture);
    void store16(uint32_t offset, uint16_t value);
    void store8(uint32_t offset, uint8_t value);
    // Before `value` goes to the `width` bytes at `offset`.
    void mark_ppu_registers(uint32_t offset, uint32_t value, uint32_t width);
    uint16_t read_dispstat() const;
    void update_keyinput();

    void write_timer_reload(int timer, uint16_t value);
    void write_timer_control(int timer, uint16_t value);
    void timer_overflow_sound(int timer);
    bool fifo_refilled_by(int t, bool fifo_b) const;
    bool steps_next_timer(int t) const;
    void write_dma_control(int channel, uint16_t value);
    // The channels `mode` starts, when one is on.
    void run_timed_dma(int mode);
    // A transfer of `cycles` on `channel`, asked now: it starts once the
    // transfers of higher priority (lower channels) have ended, and holds
    // those of lower priority back for its cycles.
    void dma_hold_bus(int channel, uint32_t cycles)
    {
        uint64_t start = timer_clock_;
        for (int y = 0; y < channel; ++y) start = std::max(start, dma_busy_until_[y]);
        for (int y = channel + 1; y < 4; ++y) dma_busy_until_[y] += dma_busy_until_[y] > start ? cycles : 0;
        dma_busy_until_[channel] = start + cycles;
    }
    void write_siocnt(uint16_t value);

    uint64_t timer_clock_ = 0;
    uint64_t timer_next_ = kNoTimerEvent;  // the earliest free timer's overflow
    // Each timer's next overflow while it runs free, side by side for the search.
    uint64_t overflow_at_[4] = {kNoTimerEvent, kNoTimerEvent, kNoTimerEvent, kNoTimerEvent};
    Timer timers_[4];
    // The timers' clock value at which each channel's last transfer ends;
    // not part of the state (a load starts with every channel idle).
    uint64_t dma_busy_until_[4] = {};
};

}  // namespace gba
