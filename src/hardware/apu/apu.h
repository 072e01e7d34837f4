// Sound: the four PSG channels, the two DirectSound FIFOs, the 1,024-cycle
// mixing slices, the output ring and the MP2K shadow mixer hook.
//
// Registers and channels live in apu.cpp; time base, FIFOs, mixing, output
// and the AUD0 section in mix.cpp; the mix of slices left waiting in
// block_mix.cpp.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "hardware/apu/mp2k_shadow.h"
#include "hardware/snapshot_section.h"

namespace gba {

// Square channel (channel 2 leaves the sweep fields unused). Field order is
// the AUD0 channel block layout.
struct ApuSquareChannel {
    uint8_t active = 0;
    uint8_t duty = 2;
    uint8_t length_counter = 64;
    uint8_t length_enable = 0;
    uint8_t envelope_initial = 0;
    uint8_t envelope_direction = 0;  // 1 = up
    uint8_t envelope_step = 0;
    uint8_t volume = 0;
    uint16_t frequency = 0;
    uint32_t frequency_timer = 0;
    uint8_t duty_position = 0;
    uint32_t envelope_counter = 0;
    uint32_t length_samples = 0;
    uint8_t sweep_shift = 0;
    uint8_t sweep_direction = 0;  // 1 = down
    uint8_t sweep_step = 0;
    uint32_t sweep_counter = 0;
};

struct ApuWaveChannel {
    uint8_t active = 0;
    uint8_t dac_enable = 0;
    uint8_t two_bank = 0;
    uint8_t bank_select = 0;
    uint16_t length_counter = 256;
    uint8_t length_enable = 0;
    uint8_t volume_code = 0;
    uint8_t force_75 = 0;
    uint16_t frequency = 0;
    uint32_t frequency_timer = 0;
    uint8_t position = 0;
    uint32_t length_samples = 0;
    uint8_t wave_ram[32] = {};
};

struct ApuNoiseChannel {
    uint8_t active = 0;
    uint8_t length_counter = 64;
    uint8_t length_enable = 0;
    uint8_t envelope_initial = 0;
    uint8_t envelope_direction = 0;
    uint8_t envelope_step = 0;
    uint8_t volume = 0;
    uint8_t divisor_code = 0;
    uint8_t seven_bit = 0;
    uint8_t shift_clock = 0;
    uint16_t lfsr = 0x7FFF;
    uint32_t frequency_timer = 0;
    uint32_t envelope_counter = 0;
    uint32_t length_samples = 0;
};

// One DirectSound FIFO (also its 60-byte AUD0 layout).
struct ApuFifo {
    uint32_t data[8] = {};
    uint8_t write = 0;
    uint8_t read = 0;
    uint8_t count = 0;
    uint32_t shift_word = 0;
    uint8_t bytes_remaining = 0;
    int8_t samples[16] = {};
};

struct ApuFifoStatus {
    uint8_t write = 0;
    uint8_t read = 0;
    uint8_t count = 0;
    uint32_t shift_word = 0;
    uint8_t bytes_remaining = 0;
    int8_t samples[16] = {};
};

struct ApuSampleRecord {
    int16_t mixed = 0;
    int16_t ch1 = 0;
    int16_t ch2 = 0;
    int16_t ch3 = 0;
    int16_t ch4 = 0;
    int16_t direct_a = 0;
    int16_t direct_b = 0;
};

// A zeroed array the system maps page by page as it is first written (the
// sample log is large, and a session without sound never writes it).
template <typename T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T>, "the array starts as zero bytes");

public:
    explicit ZeroedArray(size_t n) : items_(static_cast<T*>(std::calloc(n, sizeof(T))))
    {
        if (!items_) throw std::bad_alloc();
    }
    T& operator[](size_t i) { return items_.get()[i]; }
    const T& operator[](size_t i) const { return items_.get()[i]; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> items_;
};

struct ApuFifoTraceEntry {
    uint64_t base = 0;
    uint8_t fifo = 0;
    uint32_t until = 0;
    uint32_t start = 0;
    uint32_t slots = 0;
    uint8_t count = 0;
    uint8_t remaining = 0;
    uint8_t sample = 0;
};

// Per-channel values of one mixed sample (-15..15 each).
struct ApuChannelOutputs {
    int16_t ch[4] = {};
    int16_t direct_a = 0;
    int16_t direct_b = 0;
};

// OSTREL_AUDIO_FIFO_TRACE, read once per process.
bool apu_fifo_trace_enabled();

class GbaApu {
public:
    static constexpr uint32_t kSliceCycles = 1024;
    static constexpr uint32_t kMaxSlicePositions = 16;
    static constexpr size_t kRingSize = 16384;
    static constexpr size_t kLogSize = 0x40000;
    static constexpr uint32_t kTraceSize = 1024;
    static constexpr size_t kStateSize = 274 + 2 * kRingSize;  // AUD0 payload bytes
    static constexpr uint32_t kCpuHz = 16777216;

    GbaApu();
    ~GbaApu();
    GbaApu(const GbaApu&) = delete;
    GbaApu& operator=(const GbaApu&) = delete;

    void reset();
    // Guest time: the slices these cycles complete are mixed before it returns.
    void tick(uint32_t cycles)
    {
        advance(cycles);
        settle();
    }
    // As tick, but the slices it completes wait, and are mixed together when
    // something changes or reads the sound state (a register write, the
    // output, the log, the FIFO status, a snapshot) or when they fill a
    // block. `samples_generated` and `cycle_accumulator` count them at once.
    void advance(uint32_t cycles)
    {
        const uint64_t acc = uint64_t{cycle_accumulator} + cycles;
        if (acc < kSliceCycles) {
            cycle_accumulator = static_cast<uint32_t>(acc);
            return;
        }
        if (acc < 2 * kSliceCycles && room_ != 0 && !shadow_armed) {
            // One more slice joins those that wait; the next starts with the FIFOs' last bytes.
            --room_;
            ++waiting_slices_;
            samples_generated += waiting_n_;
            open_base_ += waiting_n_;
            hold_line(line_[0], open_base_);
            hold_line(line_[1], open_base_);
            cycle_accumulator = static_cast<uint32_t>(acc - kSliceCycles);
            return;
        }
        defer_slices(acc);
    }
    // Mixes the slices that wait.
    void settle()
    {
        if (waiting_slices_ != 0) mix_waiting(open_base_ + waiting_n_);
    }
    uint32_t cycles_until_event() const
    {
        return cycle_accumulator < kSliceCycles ? kSliceCycles - cycle_accumulator : 1;
    }
    uint32_t samples_per_event() const
    {
        // The four rates: a shift.
        const uint32_t p = cycles_per_sample;
        if (p >= 64 && p <= kSliceCycles && (p & (p - 1)) == 0) return kSliceCycles >> std::countr_zero(p);
        if (cycles_per_sample == 0) return kMaxSlicePositions;
        if (cycles_per_sample > kSliceCycles) return 1;
        const uint32_t n = kSliceCycles / cycles_per_sample;
        return n < kMaxSlicePositions ? n : kMaxSlicePositions;
    }
    // Rate of the samples mixed now (SOUNDBIAS bits 14-15): 32,768 Hz after
    // reset, 65,536, 131,072 or 262,144 Hz.
    uint32_t sample_rate() const { return cycles_per_sample != 0 ? kCpuHz / cycles_per_sample : kCpuHz / 512; }
    // Sound off and no shadow mixer armed: every position mixes to silence.
    bool mixes_silence() const { return master_enable == 0 && !shadow_armed; }

    // Sound registers, by I/O offset (0x60-0xAF).
    void write_reg8(uint32_t offset, uint8_t value);
    void write16(uint32_t offset, uint16_t value);
    void write32(uint32_t offset, uint32_t value);
    void catch_up();
    void trigger_square1();
    void trigger_square2();
    void trigger_wave();
    void trigger_noise();
    void set_soundbias(uint16_t value);

    // DirectSound FIFOs.
    void fifo_push(ApuFifo& fifo, uint32_t word)
    {
        fifo.data[fifo.write & 7] = word;
        fifo.write = static_cast<uint8_t>((fifo.write + 1) & 7);
        if (fifo.count >= 8) {
            fifo.read = static_cast<uint8_t>((fifo.read + 1) & 7);  // the oldest word is lost
        } else {
            ++fifo.count;
        }
    }
    void fifo_reset(ApuFifo& fifo);
    void fifo_clear(ApuFifo& fifo);
    void fifo_pop(ApuFifo& fifo, uint32_t which)
    {
        if (pops_wait()) {
            pop_waiting(fifo, waiting_position());
            return;
        }
        fifo_pop_now(fifo, which);
    }
    bool fifo_needs_data(bool fifo_b) const { return (fifo_b ? this->fifo_b : fifo_a).count < 4; }
    // Pops that find the FIFO with data enough before one that finds it
    // needing more, with no word pushed in between: a word lasts until the
    // pop after its last byte.
    uint32_t pops_before_data_needed(bool fifo_b) const
    {
        const ApuFifo& f = fifo_b ? this->fifo_b : fifo_a;
        return f.count < 4 ? 0u : f.bytes_remaining + 1u + 4u * (f.count - 4u);
    }
    void on_timer_overflow(uint32_t timer)
    {
        const bool a = fifo_a_timer == timer;
        const bool b = fifo_b_timer == timer;
        if (pops_wait()) {
            const uint32_t at = waiting_position();
            if (a) pop_waiting(fifo_a, at);
            if (b) pop_waiting(fifo_b, at);
            return;
        }
        if (a) fifo_pop_now(fifo_a, 0);
        if (b) fifo_pop_now(fifo_b, 1);
    }
    // `count` overflows of `timer` in a row, the first `first` cycles from
    // now and each next one `period` cycles after it: guest time runs up to
    // each, then the FIFOs it clocks take their bytes. Ends at the last.
    void advance_with_pops(uint32_t timer, uint32_t first, uint32_t period, uint64_t count)
    {
        for (uint32_t gap = first; count != 0; gap = period) {
            if (const uint64_t ran = waiting_pops(timer, gap, period, count); ran != 0) {
                count -= ran;
                continue;
            }
            advance(gap);
            on_timer_overflow(timer);
            --count;
        }
    }
    ApuFifoStatus fifo_status(bool fifo_b) const;
    ApuFifoTraceEntry fifo_trace_entry(uint32_t i) const;

    // Output.
    size_t pop_samples(int16_t* destination, size_t max);
    size_t read_sample_log(uint64_t from, size_t max, ApuSampleRecord* out, uint64_t* first) const;
    int16_t mix_sample(uint32_t position, bool with_fifos, ApuChannelOutputs* out);
    void mix_slice();
    void push_output_sample(int16_t sample)
    {
        settle();
        const uint64_t old_write = ring_write;
        ring[old_write] = sample;
        ring_write = (old_write + 1) % kRingSize;
        // Full: the oldest unread sample is dropped.
        if (ring_write == ring_read) ring_read = (old_write + 2) % kRingSize;
        ++samples_generated;
    }
    void log_sample(const ApuSampleRecord& record);
    // Unread samples in the ring.
    size_t buffered_samples() const;

    // MP2K shadow mixer.
    void arm_shadow(const std::vector<SoundInfoCandidate>& candidates, const uint8_t* rom, uint64_t rom_size,
                    const uint8_t* ewram, size_t ewram_size, const uint8_t* iwram, size_t iwram_size, bool enable);

    // AUD0 snapshot section payload.
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);
    // False when a field the payload holds lies outside what load_state can
    // take as it is (indices, counts, shifts, rate); missing fields pass.
    static bool state_in_range(ostrel::SectionReader in);

    // Fields, in this order.
    ApuSquareChannel square1;
    ApuSquareChannel square2;
    ApuWaveChannel wave;
    ApuNoiseChannel noise;
    uint8_t master_enable = 0;
    uint8_t psg_volume_left = 7;
    uint8_t psg_volume_right = 7;
    uint8_t route_left[4] = {};
    uint8_t route_right[4] = {};
    uint8_t psg_ratio = 1;  // 0 = 25 %, 1 = 50 %, 2 = 100 %, 3 = PSG silent

    ApuFifo fifo_a;
    ApuFifo fifo_b;
    uint8_t fifo_a_left = 0;
    uint8_t fifo_a_right = 0;
    uint8_t fifo_a_timer = 0;
    uint8_t fifo_a_volume = 0;  // 0 = 50 %, 1 = 100 %
    uint8_t fifo_b_left = 0;
    uint8_t fifo_b_right = 0;
    uint8_t fifo_b_timer = 0;
    uint8_t fifo_b_volume = 0;

    uint16_t soundbias = 0x0200;
    uint32_t cycles_per_sample = 512;
    uint32_t cycle_accumulator = 1024;

    std::vector<int16_t> ring;
    uint64_t ring_write = 0;
    uint64_t ring_read = 0;
    uint64_t samples_generated = 0;
    ZeroedArray<ApuSampleRecord> sample_log;
    // Silent slices are logged as a run: every record from log_silent_from
    // on is zero while log_silent is set; the zeros are written when the run
    // ends (flush_silent_log).
    uint64_t log_silent_from = 0;
    uint8_t log_silent = 0;

    int16_t slice_buffer[kMaxSlicePositions] = {};
    uint32_t slice_count = 0;

    std::unique_ptr<ApuFifoTraceEntry[]> trace;
    uint32_t trace_head = 0;
    uint32_t trace_count = 0;

    Mp2kShadowMixer shadow;
    GuestMemoryViews shadow_views;
    bool shadow_armed = false;
    uint64_t shadow_samples = 0;
    uint32_t shadow_frame_counter = 0;
    uint32_t shadow_samples_per_frame = 1097;
    std::string shadow_message;

private:
    // Slices that may wait unmixed, counted in positions.
    static constexpr uint32_t kBlockPositions = 2048;
    // Positions mixed in one pass of the block mixer.
    static constexpr uint32_t kChunkPositions = 256;

    // Time units of the channel steps at the current sample rate.
    struct StepUnits {
        uint32_t cycles;
        uint32_t envelope;
        uint32_t length;
        uint32_t sweep;
    };
    // What turns channel values and FIFO bytes into a sample, from the mixer
    // control fields.
    struct MixLevels {
        int routed[4];    // -1: the channel is routed to a side, else 0
        int psg_volume;   // left + right PSG volume
        int ratio_shift;  // PSG ratio 25 %, 50 %, 100 % as a right shift of 2, 1, 0
        int psg_on;       // 0 for PSG ratio code 3
        int weight_a;     // per unit of FIFO A's byte
        int weight_b;
    };
    // While slices wait, each FIFO's byte at every waiting position (from
    // the first waiting slice's position 0), the slice under way's from
    // `open_base_` on, and room for a pop's 16 bytes past its end.
    static constexpr uint32_t kLineSize = kBlockPositions + 2 * kMaxSlicePositions;
    static void splat16(int8_t* at, int8_t byte)
    {
        const uint64_t v = 0x0101010101010101u * static_cast<uint8_t>(byte);
        std::memcpy(at, &v, 8);
        std::memcpy(at + 8, &v, 8);
    }
    // The slice from `base` on starts with the byte before it.
    static void hold_line(int8_t* line, uint32_t base) { splat16(line + base, line[base - 1]); }

    StepUnits step_units() const;
    MixLevels mix_levels() const;
    // The PSG's share of a sample for a sum of routed channel values.
    static int psg_part(const MixLevels& m, int psg_sum)
    {
        const int scaled = psg_sum * m.psg_volume / 14;
        // Divided by 4, 2 or 1 toward zero.
        const int ratio = (scaled + ((scaled >> 31) & ((1 << m.ratio_shift) - 1))) >> m.ratio_shift;
        return ratio * 600 * m.psg_on;
    }
    static int16_t clamp_mix(int v) { return static_cast<int16_t>(std::clamp(v, -32767, 32767)); }
    // The sample for a sum of routed channel values and the FIFOs' bytes.
    static int16_t mix_value(const MixLevels& m, int psg_sum, int a, int b)
    {
        return clamp_mix(psg_part(m, psg_sum) + a * m.weight_a + b * m.weight_b);
    }
    int step_square(ApuSquareChannel& ch, bool with_sweep, const StepUnits& units);
    int step_wave(const StepUnits& units);
    int step_noise(const StepUnits& units);
    // A channel's values for `count` samples in a row, as that many steps
    // would give them: between its envelope, length and sweep steps a run
    // with the level and period fixed, stepped by period arithmetic.
    void square_values(ApuSquareChannel& ch, bool with_sweep, const StepUnits& units, int8_t* out, uint32_t count);
    void wave_values(const StepUnits& units, int8_t* out, uint32_t count);
    void noise_values(const StepUnits& units, int8_t* out, uint32_t count);
    void write_mixer_reg(uint32_t offset, uint8_t value);
    void write_soundcnt_h_high(uint8_t value);
    void reset_wave();
    void reset_noise();
    // advance's slices, once `acc` reaches a slice end.
    [[gnu::noinline]] void defer_slices(uint64_t acc);
    // Each slice `acc` completes mixed as it ends, one by one (shadow mixer armed).
    void mix_slices_now(uint64_t acc);
    // Mixes the waiting slices; the FIFO lines hold the positions before
    // `line_end`, and every later one the byte before it.
    [[gnu::noinline]] void mix_waiting(uint32_t line_end);
    void mix_waiting_silence(uint32_t n, uint32_t ahead, uint64_t first);
    void mix_waiting_sound(uint32_t n, uint32_t ahead, uint64_t first, uint32_t line_end);
    // FIFO `f`'s bytes at `count` waiting positions from `from` on.
    void fifo_line(uint32_t f, uint64_t from, uint32_t count, uint32_t line_end, int8_t* out) const;
    void mix_position(uint32_t k, ApuSampleRecord& record);
    // No PSG channel makes a sound or changes (each is off, or the wave channel's DAC is).
    bool psg_silent() const;
    // Whether the positions still due in this slice mix to silence.
    bool slice_silent() const;
    // Whether the waiting slices mix to silence.
    bool waiting_silent(uint32_t n, uint32_t ahead, uint32_t line_end) const;
    // `n` samples into the ring (or zeros when `samples` is null), as `n`
    // pushes would put them, without counting them.
    void ring_append(const int16_t* samples, uint64_t n);
    // The log's silent run, ended at sequence number `end`.
    void end_silent_log(uint64_t end);
    // A slice of `n` positions that mixes to silence, none of them mixed ahead.
    void silent_slice(uint32_t n);
    // The FIFOs' output at the slice's last position carries into the next slice.
    void hold_fifo_output(uint32_t n);
    // A pop's first and last steps: a new word (from the FIFO's words at
    // `data`) when the last is used up, and the next byte into place. On an
    // ApuFifo, or on a copy of its pop state.
    template <class Fifo>
    static void take_word(Fifo& fifo, const uint32_t* data)
    {
        if (fifo.bytes_remaining != 0 || fifo.count == 0) return;
        fifo.shift_word = data[fifo.read & 7];
        fifo.read = static_cast<uint8_t>((fifo.read + 1) & 7);
        --fifo.count;
        fifo.bytes_remaining = 4;
    }
    template <class Fifo>
    static void shift_byte(Fifo& fifo)
    {
        if (fifo.bytes_remaining == 0) return;
        fifo.shift_word >>= 8;
        --fifo.bytes_remaining;
    }
    struct PopState;
    [[gnu::noinline]] void fifo_pop_now(ApuFifo& fifo, uint32_t which);
    // While slices wait (at one of the four rates, nothing traced), a popped
    // byte plays from its position in the slice under way on, past the
    // slice's end too: the next slice starts with the byte held last.
    bool pops_wait() const { return waiting_slices_ != 0 && cycles_per_sample == waiting_cycles_ && !trace_on_; }
    // The first position of the slice under way not yet due, in the FIFO lines.
    uint32_t waiting_position() const
    {
        const uint32_t until = kSliceCycles - cycle_accumulator;
        return open_base_ + waiting_n_ - ((until + waiting_cycles_ - 1) >> waiting_shift_);
    }
    void pop_waiting(ApuFifo& fifo, uint32_t at)
    {
        take_word(fifo, fifo.data);
        splat16(line_[&fifo == &fifo_b ? 1 : 0] + at, static_cast<int8_t>(fifo.shift_word));
        shift_byte(fifo);
    }
    // Up to `max` of advance_with_pops's overflows, the first `first` cycles
    // from now and the others `period` apart, while the slices they complete
    // can join those that wait (as advance has them join) and the pops wait
    // with them; returns how many ran.
    uint64_t waiting_pops(uint32_t timer, uint32_t first, uint32_t period, uint64_t max);
    // Where waiting_pops starts and how far it goes.
    struct LineRun {
        uint32_t acc;
        uint32_t base;
        uint32_t n;
        uint32_t per_sample;
        uint32_t shift;
        uint32_t first;
        uint32_t period;
        uint64_t count;
    };
    // One FIFO's line through a run (its holds only, for a FIFO that does not pop).
    static void pop_line(int8_t* line, ApuFifo* fifo, const LineRun& run);
    // The FIFO's byte from slice position `start` to the slice's end `n`.
    static void play_from(ApuFifo& fifo, uint32_t start, uint32_t n, int8_t byte);
    void append_slice(const ApuSampleRecord* records, uint32_t n);

    // Slices advance completed that are not mixed yet, their positions per
    // slice, and the FIFO bytes taken since the first of them ended.
    uint64_t waiting_slices_ = 0;
    uint32_t waiting_n_ = 0;
    // The cycles per sample they are at and its log2 (~0 for a rate other than the four).
    uint32_t waiting_cycles_ = ~0u;
    uint32_t waiting_shift_ = 0;
    // Slices that may still join them before they fill a block (0 while
    // none wait: the next one goes through defer_slices).
    uint32_t room_ = 0;
    uint32_t open_base_ = 0;
    bool trace_on_ = false;
    int8_t line_[2][kLineSize];
};

}  // namespace gba
