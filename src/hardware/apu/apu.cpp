// Sound register decoding and the four PSG channels, stepped once per
// output sample, or over a run of samples at once.
#include "hardware/apu/apu.h"

#include <algorithm>
#include <cstring>

namespace gba {

namespace {

// Turns sound register writes into channel fields, and those fields into signed sample levels.
// write16 and write32 split into write_reg8, which brings the mix up to the present before it
// changes a PSG, wave RAM or mixer field, so sound already due keeps the old settings. A restart
// bit ends in one of the trigger methods, which rewind the channel's timer and counters. Levels
// then come from the step methods, one sample each, or from the *_values methods, which fill a
// buffer. Both paths advance the same channel fields and must agree sample for sample, so a change
// to one needs the same change in the other.
constexpr uint8_t kDutyTable[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 0},
};

// Indexed by the 3-bit divisor code. No entry is zero, so noise_period can never be zero and the
// timer divisions stay defined.
constexpr uint32_t kNoiseDivisor[8] = {8, 16, 32, 48, 64, 80, 96, 112};

// The register holds the elapsed part of the length, so the counter gets what remains: 0 gives 64
// steps, 0x3F gives 1. It never stores 0, which step_length treats as already run out.
void write_duty_length(ApuSquareChannel& ch, uint8_t v)
{
    ch.length_counter = static_cast<uint8_t>(64 - (v & 0x3F));
    ch.duty = static_cast<uint8_t>(v >> 6);
}

// Only envelope_initial takes the new level; the volume in play stays until a restart copies it
// over. Step and direction act from the next sample on.
template <typename Channel>
void write_envelope(Channel& ch, uint8_t v)
{
    ch.envelope_step = v & 7;
    ch.envelope_direction = (v >> 3) & 1;
    ch.envelope_initial = static_cast<uint8_t>(v >> 4);
}

// Stores the high frequency bits and the length enable; true when the
// restart bit is set.
template <typename Channel>
bool write_frequency_high(Channel& ch, uint8_t v)
{
    // Replaces bits 8-10 and keeps the low byte. The frequency timer is left alone, so it can now
    // exceed a shortened period; the run functions take their first sample through advance_timer
    // for that case.
    ch.frequency = static_cast<uint16_t>((ch.frequency & 0xFF) | ((v & 7u) << 8));
    ch.length_enable = (v >> 6) & 1;
    return (v & 0x80) != 0;
}

// Counterpart of write_frequency_high: keeps bits 8-10 and replaces the low byte.
template <typename Channel>
void write_frequency_low(Channel& ch, uint8_t v)
{
    ch.frequency = static_cast<uint16_t>((ch.frequency & 0x700) | v);
}

// Envelope and length steps shared by the square and noise channels.
template <typename Channel>
void step_envelope(Channel& ch, uint32_t unit)
{
    // A step of 0 freezes the volume, and the counter does not move either; count_run follows the
    // same rule.
    if (ch.envelope_step == 0) return;
    // The test is >= because a register write can lower the limit below the count already reached.
    // At 32,768 Hz the unit is 512 samples, so step 3 changes the volume every 1,536 samples.
    if (++ch.envelope_counter < ch.envelope_step * unit) return;
    ch.envelope_counter = 0;
    if (ch.envelope_direction != 0) {
        if (ch.volume < 15) ++ch.volume;
    } else if (ch.volume > 0) {
        --ch.volume;
    }
}

template <typename Channel>
void step_length(Channel& ch, uint32_t unit)
{
    if (ch.length_enable == 0) return;
    if (++ch.length_samples < unit) return;
    ch.length_samples = 0;
    // A counter already at 0 is not decremented, so it cannot wrap, and the channel plays on. Only
    // the move from 1 to 0 switches it off.
    if (ch.length_counter > 0 && --ch.length_counter == 0) ch.active = 0;
}

// Advances a frequency timer by `cycles`; returns the number of whole
// periods that elapsed. Division keeps it cheap for any stored timer.
uint32_t advance_timer(uint32_t& timer, uint32_t cycles, uint32_t period)
{
    // Summed in 64 bits, so a large stored timer plus the cycles cannot wrap.
    const uint64_t t = uint64_t{timer} + cycles;
    const uint64_t turns = t / period;
    timer = static_cast<uint32_t>(t - turns * period);
    return static_cast<uint32_t>(turns & 0xFFFFFFFFu);
}

// advance_timer for a timer below the period, by the same `cycles` each
// time: the whole periods in them once, then a carry from the rest.
class PeriodStep {
public:
    // For 512 cycles and a period of 160, whole is 3 and rest is 32. A timer at 140 then reaches
    // 172, carries once, is left at 12, and the call returns 4.
    PeriodStep(uint32_t cycles, uint32_t period) : period_(period), whole_(cycles / period), rest_(cycles % period) {}
    uint32_t operator()(uint32_t& timer) const
    {
        // With timer and rest both below the period, the sum is below two periods, so a single
        // carry is enough. A timer at or past the period would break this.
        const uint32_t t = timer + rest_;
        const uint32_t carry = t >= period_ ? 1u : 0u;
        timer = t - (carry != 0 ? period_ : 0u);
        return whole_ + carry;
    }

private:
    uint32_t period_;
    uint32_t whole_;
    uint32_t rest_;
};

// Cycles per duty step, eight steps to a waveform. Frequency 1750 gives 298 * 16 = 4,768 cycles a
// step, about 440 Hz. The mask keeps the result between 16 and 32,768.
uint32_t square_period(const ApuSquareChannel& ch)
{
    return (2048u - (ch.frequency & 0x7FFu)) * 16u;
}

// Cycles per 4-bit wave sample, half a square channel's step for the same frequency value. The
// smallest result is 8.
uint32_t wave_period(const ApuWaveChannel& ch)
{
    return (2048u - (ch.frequency & 0x7FFu)) * 8u;
}

// Cycles per shift of the LFSR, from 32 (code 0, shift 0) to 112 << 17 = 14,680,064, which fits in
// 32 bits.
uint32_t noise_period(const ApuNoiseChannel& ch)
{
    return (kNoiseDivisor[ch.divisor_code & 7] << (ch.shift_clock & 15)) << 2;
}

// The XOR of the two lowest bits enters at bit 14, and in seven-bit mode at bit 6 as well. From
// 0x7FFF the feedback is 0, giving 0x3FFF, or 0x3FBF in seven-bit mode. A state of 0 would stay 0
// for good.
uint32_t clock_lfsr(uint32_t lfsr, bool seven_bit)
{
    const uint32_t bit = (lfsr ^ (lfsr >> 1)) & 1;
    lfsr >>= 1;
    if (seven_bit) lfsr = (lfsr & ~0x40u) | (bit << 6);
    return lfsr | (bit << 14);
}

// The wave channel's value at a sample position.
int wave_value(const ApuWaveChannel& ch, uint32_t position)
{
    // Two positions share a byte, the high nibble first. Bank 1 starts at byte 16, and the mask
    // wraps, so a 64-position wave starting in bank 1 continues into bank 0.
    const uint8_t byte = ch.wave_ram[((ch.bank_select * 32u + position) >> 1) & 31u];
    const int nibble = (position & 1) != 0 ? (byte & 0x0F) : (byte >> 4);
    // Centres the nibble: 0 to 15 becomes -15 to 15 in odd steps. The divisions below round toward
    // zero, so 15 gives 11 at 75 %, 7 at half and 3 at a quarter.
    const int s = 2 * nibble - 15;
    if (ch.force_75 != 0) return 3 * s / 4;
    switch (ch.volume_code & 3) {
    case 0: return 0;
    case 1: return s;
    case 2: return s / 2;
    default: return s / 4;
    }
}

// Samples up to and including the one on which a per-sample counter reaches `limit`.
uint32_t samples_to(uint32_t counter, uint32_t limit)
{
    // The counters are incremented before they are compared, so 500 against 512 takes 12 samples.
    // A limit already reached still needs one sample, the next one.
    return limit > counter ? limit - counter : 1;
}

// The most samples before the next envelope or length step of a square or
// noise channel, at most `run`; and those samples counted.
template <typename Channel>
uint32_t run_before_step(const Channel& ch, uint32_t run, uint32_t envelope_unit, uint32_t length_unit)
{
    // The 1 taken off leaves the stepping sample out of the run: 12 samples to the step allow a
    // run of 11. The result is 0 when the very next sample steps.
    if (ch.envelope_step != 0)
        run = std::min(run, samples_to(ch.envelope_counter, ch.envelope_step * envelope_unit) - 1);
    if (ch.length_enable != 0) run = std::min(run, samples_to(ch.length_samples, length_unit) - 1);
    return run;
}

// Must add to exactly the counters that the per-sample steps would have moved, under the same
// conditions, or the next step falls on the wrong sample.
template <typename Channel>
void count_run(Channel& ch, uint32_t run)
{
    if (ch.envelope_step != 0) ch.envelope_counter += run;
    if (ch.length_enable != 0) ch.length_samples += run;
}

// `run` samples of a square channel whose level and frequency stay as they are.
void square_run(ApuSquareChannel& ch, uint32_t cycles, int8_t* out, uint32_t run)
{
    const uint32_t period = square_period(ch);
    const auto volume = static_cast<int8_t>(ch.volume);
    int8_t level[8];
    // A set duty entry plays +volume and a clear one -volume, so the wave swings around zero. The
    // volume is fixed for the run, which lets eight levels serve it.
    for (uint32_t k = 0; k < 8; ++k) level[k] = kDutyTable[ch.duty & 3][k] != 0 ? volume : static_cast<int8_t>(-volume);
    uint32_t timer = ch.frequency_timer;
    uint32_t position = ch.duty_position;
    uint32_t k = 0;
    // A timer at or past the period, as after a write that shortened it, gets its first sample by
    // full division. Afterwards it is below the period, as both branches below require. The write
    // to out relies on run being at least 1.
    if (timer >= period) {
        position += advance_timer(timer, cycles, period);
        out[k++] = level[position & 7];
    }
    if (period > cycles) {
        // At most one duty step a sample: the level holds until the sample that takes it.
        while (k < run) {
            // Rounds up to the sample on which the timer reaches the period. With period 4,768,
            // 512 cycles and timer 0 this is 10: nine samples hold, the tenth steps and leaves
            // 5,120 - 4,768 = 352.
            const uint32_t to_step = (period - timer + cycles - 1) / cycles;
            const uint32_t same = std::min(to_step - 1, run - k);
            std::fill_n(out + k, same, level[position & 7]);
            timer += same * cycles;
            k += same;
            // The run ended on held samples. The timer is still below the period, so the next call
            // goes on from here.
            if (k == run) break;
            timer = timer + cycles - period;
            out[k++] = level[++position & 7];
        }
    } else {
        // One sample can cross several duty steps here, so the position moves by a count and not
        // by one.
        const PeriodStep step(cycles, period);
        for (; k < run; ++k) {
            position += step(timer);
            out[k] = level[position & 7];
        }
    }
    ch.frequency_timer = timer;
    ch.duty_position = static_cast<uint8_t>(position & 7);
}

// The table covers one whole pass of the wave, as bank, volume and bank mode are fixed for the
// run. The position count is a power of two, so the mask gives the same result as the modulo in
// step_wave.
void wave_run(ApuWaveChannel& ch, uint32_t cycles, int8_t* out, uint32_t run)
{
    const uint32_t period = wave_period(ch);
    const uint32_t positions = ch.two_bank != 0 ? 64u : 32u;
    int8_t value[64];
    for (uint32_t k = 0; k < positions; ++k) value[k] = static_cast<int8_t>(wave_value(ch, k));
    uint32_t timer = ch.frequency_timer;
    uint32_t position = ch.position;
    uint32_t k = 0;
    if (timer >= period) {
        position += advance_timer(timer, cycles, period);
        out[k++] = value[position & (positions - 1)];
    }
    const PeriodStep step(cycles, period);
    for (; k < run; ++k) {
        position += step(timer);
        out[k] = value[position & (positions - 1)];
    }
    ch.frequency_timer = timer;
    ch.position = static_cast<uint8_t>(position & (positions - 1));
}

// The LFSR has to be clocked shift by shift, since each new bit depends on the last state; only
// the count of shifts comes from arithmetic. A set low bit plays -volume.
void noise_run(ApuNoiseChannel& ch, uint32_t cycles, int8_t* out, uint32_t run)
{
    const uint32_t period = noise_period(ch);
    const bool seven_bit = ch.seven_bit != 0;
    const auto volume = static_cast<int8_t>(ch.volume);
    uint32_t timer = ch.frequency_timer;
    uint32_t lfsr = ch.lfsr;
    uint32_t k = 0;
    if (timer >= period) {
        for (uint32_t turns = advance_timer(timer, cycles, period); turns > 0; --turns)
            lfsr = clock_lfsr(lfsr, seven_bit);
        out[k++] = (lfsr & 1) != 0 ? static_cast<int8_t>(-volume) : volume;
    }
    const PeriodStep step(cycles, period);
    for (; k < run; ++k) {
        for (uint32_t turns = step(timer); turns > 0; --turns) lfsr = clock_lfsr(lfsr, seven_bit);
        out[k] = (lfsr & 1) != 0 ? static_cast<int8_t>(-volume) : volume;
    }
    ch.frequency_timer = timer;
    ch.lfsr = static_cast<uint16_t>(lfsr & 0x7FFF);
}

// Offsets outside this list are dropped by write_reg8 before it catches up. 0x82 and 0x83 are
// absent because they are handled earlier, and the FIFO words at 0xA0 and 0xA4 because write32
// takes them.
bool sound_reg_decoded(uint32_t offset)
{
    if (offset >= 0x90 && offset <= 0x9F) return true;
    switch (offset) {
    case 0x60:
    case 0x62:
    case 0x63:
    case 0x64:
    case 0x65:
    case 0x68:
    case 0x69:
    case 0x6C:
    case 0x6D:
    case 0x70:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x78:
    case 0x79:
    case 0x7C:
    case 0x7D:
    case 0x80:
    case 0x81:
    case 0x84:
    case 0x88:
    case 0x89: return true;
    default: return false;
    }
}

// The top two bits halve the cycles per sample for each step: 512, 256, 128, 64. A value of 0x4200
// gives 256 cycles, or 65,536 Hz.
uint32_t rate_cycles(uint16_t soundbias)
{
    return 512u >> (soundbias >> 14);
}

}  // namespace

// ---- Registers --------------------------------------------------------------

void GbaApu::write16(uint32_t offset, uint16_t value)
{
    // Low byte first, so a restart bit in the high byte acts after the low byte is stored.
    write_reg8(offset, static_cast<uint8_t>(value));
    write_reg8(offset + 1, static_cast<uint8_t>(value >> 8));
}

void GbaApu::write32(uint32_t offset, uint32_t value)
{
    // A FIFO takes the word whole, as one entry, without going through the byte path.
    if (offset == 0xA0) {
        fifo_push(fifo_a, value);
        return;
    }
    if (offset == 0xA4) {
        fifo_push(fifo_b, value);
        return;
    }
    for (uint32_t i = 0; i < 4; ++i) write_reg8(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

void GbaApu::write_reg8(uint32_t offset, uint8_t v)
{
    // SOUNDCNT_H is applied without catch-up: the DirectSound settings act
    // on the whole current slice (but not on the slices that wait).
    if (offset == 0x82 || offset == 0x83) settle();
    if (offset == 0x82) {
        psg_ratio = v & 3;
        fifo_a_volume = (v >> 2) & 1;
        fifo_b_volume = (v >> 3) & 1;
        return;
    }
    if (offset == 0x83) {
        write_soundcnt_h_high(v);
        return;
    }
    if (!sound_reg_decoded(offset)) return;
    // Has to come before any field below changes, or positions already due would be mixed with the
    // new value.
    catch_up();

    // With bank 0 playing, a write to 0x93 lands in wave_ram[19]; with bank 1 playing, in
    // wave_ram[3].
    if (offset >= 0x90) {
        // The CPU sees the bank that is not playing.
        wave.wave_ram[(offset - 0x90) + (wave.bank_select != 0 ? 0u : 16u)] = v;
        return;
    }
    switch (offset) {
    case 0x60:
        square1.sweep_shift = v & 7;
        square1.sweep_direction = (v >> 3) & 1;
        square1.sweep_step = (v >> 4) & 7;
        return;
    case 0x62: write_duty_length(square1, v); return;
    case 0x63: write_envelope(square1, v); return;
    case 0x64: write_frequency_low(square1, v); return;
    case 0x65:
        if (write_frequency_high(square1, v)) trigger_square1();
        return;
    case 0x68: write_duty_length(square2, v); return;
    case 0x69: write_envelope(square2, v); return;
    case 0x6C: write_frequency_low(square2, v); return;
    case 0x6D:
        if (write_frequency_high(square2, v)) trigger_square2();
        return;
    case 0x70:
        wave.two_bank = (v >> 5) & 1;
        wave.bank_select = (v >> 6) & 1;
        wave.dac_enable = (v >> 7) & 1;
        // Switching the DAC off stops the channel. Switching it on again does not start it; that
        // takes a restart through 0x75.
        if (wave.dac_enable == 0) wave.active = 0;
        return;
    case 0x72: wave.length_counter = static_cast<uint16_t>(256 - v); return;
    case 0x73:
        wave.volume_code = (v >> 5) & 3;
        wave.force_75 = (v >> 7) & 1;
        return;
    case 0x74: write_frequency_low(wave, v); return;
    case 0x75:
        if (write_frequency_high(wave, v)) trigger_wave();
        return;
    case 0x78: noise.length_counter = static_cast<uint8_t>(64 - (v & 0x3F)); return;
    case 0x79: write_envelope(noise, v); return;
    case 0x7C:
        noise.divisor_code = v & 7;
        noise.seven_bit = (v >> 3) & 1;
        noise.shift_clock = static_cast<uint8_t>(v >> 4);
        return;
    case 0x7D:
        // Noise has no frequency bits in this register, so write_frequency_high does not fit and
        // the two flags are decoded here.
        noise.length_enable = (v >> 6) & 1;
        if ((v & 0x80) != 0) trigger_noise();
        return;
    default: write_mixer_reg(offset, v); return;
    }
}

void GbaApu::write_mixer_reg(uint32_t offset, uint8_t v)
{
    switch (offset) {
    case 0x80:
        psg_volume_right = v & 7;
        psg_volume_left = (v >> 4) & 7;
        return;
    case 0x81:
        // Bit i routes channel i + 1 to the right and bit 4 + i to the left: 0x21 sends channel 1
        // right and channel 2 left.
        for (uint32_t i = 0; i < 4; ++i) {
            route_right[i] = (v >> i) & 1;
            route_left[i] = (v >> (4 + i)) & 1;
        }
        return;
    case 0x84:
        master_enable = (v >> 7) & 1;
        // Clears only the active flags. The other channel fields keep their values, and each
        // channel stays off until it is restarted.
        if (master_enable == 0) {
            square1.active = 0;
            square2.active = 0;
            wave.active = 0;
            noise.active = 0;
        }
        return;
    case 0x88:
        soundbias = static_cast<uint16_t>((soundbias & 0xFF00) | v);
        cycles_per_sample = rate_cycles(soundbias);
        return;
    case 0x89:
        soundbias = static_cast<uint16_t>((soundbias & 0x00FF) | (v << 8));
        cycles_per_sample = rate_cycles(soundbias);
        return;
    default: return;
    }
}

void GbaApu::write_soundcnt_h_high(uint8_t v)
{
    fifo_a_right = v & 1;
    fifo_a_left = (v >> 1) & 1;
    fifo_a_timer = (v >> 2) & 1;
    // The reset bits act at once and are not stored. Bit 3 belongs to FIFO A and bit 7 to FIFO B.
    if ((v & 0x08) != 0) fifo_reset(fifo_a);
    fifo_b_right = (v >> 4) & 1;
    fifo_b_left = (v >> 5) & 1;
    fifo_b_timer = (v >> 6) & 1;
    if ((v & 0x80) != 0) fifo_reset(fifo_b);
}

void GbaApu::set_soundbias(uint16_t value)
{
    // Waiting slices were counted at the old rate, so they are mixed before the rate changes.
    settle();
    soundbias = value;
    cycles_per_sample = rate_cycles(value);
}

// ---- Restarts ---------------------------------------------------------------

namespace {

void restart_square(ApuSquareChannel& ch)
{
    ch.active = 1;
    // Only a length that has run out is refilled; a remaining one carries on through the restart.
    if (ch.length_counter == 0) ch.length_counter = 64;
    ch.volume = ch.envelope_initial;
    ch.frequency_timer = 0;
    ch.duty_position = 0;
    ch.envelope_counter = 0;
    ch.length_samples = 0;
    ch.sweep_counter = 0;
    // Comes last so that it overrides the flag set above. Level 0 with a falling envelope could
    // never sound, while level 0 with a rising one stays on and can grow.
    if (ch.envelope_initial == 0 && ch.envelope_direction == 0) ch.active = 0;
}

}  // namespace

void GbaApu::trigger_square1()
{
    restart_square(square1);
}

void GbaApu::trigger_square2()
{
    restart_square(square2);
}

void GbaApu::trigger_wave()
{
    // With the DAC off a restart leaves position, timer and length untouched.
    if (wave.dac_enable == 0) {
        wave.active = 0;
        return;
    }
    wave.active = 1;
    if (wave.length_counter == 0) wave.length_counter = 256;
    wave.position = 0;
    wave.frequency_timer = 0;
    wave.length_samples = 0;
}

void GbaApu::trigger_noise()
{
    noise.active = 1;
    if (noise.length_counter == 0) noise.length_counter = 64;
    noise.volume = noise.envelope_initial;
    // All ones, because the feedback needs a nonzero state to produce any change.
    noise.lfsr = 0x7FFF;
    noise.frequency_timer = 0;
    noise.envelope_counter = 0;
    noise.length_samples = 0;
    if (noise.envelope_initial == 0 && noise.envelope_direction == 0) noise.active = 0;
}

// ---- Power-on state -----------------------------------------------------------

void GbaApu::reset_wave()
{
    wave = ApuWaveChannel{};
}

void GbaApu::reset_noise()
{
    noise = ApuNoiseChannel{};
}

void GbaApu::reset()
{
    // Slices that still wait belong to the old state, so they are mixed before it is cleared. The
    // shadow mixer's fields are not touched by a reset.
    settle();
    square1 = ApuSquareChannel{};
    square2 = ApuSquareChannel{};
    reset_wave();
    reset_noise();
    master_enable = 0;
    psg_volume_left = 7;
    psg_volume_right = 7;
    std::fill(std::begin(route_left), std::end(route_left), uint8_t{0});
    std::fill(std::begin(route_right), std::end(route_right), uint8_t{0});
    psg_ratio = 1;

    fifo_clear(fifo_a);
    fifo_clear(fifo_b);
    fifo_a_left = fifo_a_right = fifo_a_timer = fifo_a_volume = 0;
    fifo_b_left = fifo_b_right = fifo_b_timer = fifo_b_volume = 0;
    soundbias = 0x0200;
    cycles_per_sample = 512;
    // Starts at a full slice, so cycles_until_event returns 1 and the next advance completes a
    // slice.
    cycle_accumulator = kSliceCycles;

    std::fill(ring.begin(), ring.end(), int16_t{0});
    ring_write = 0;
    ring_read = 0;
    // Needs the old sample count as the end of the silent run, so it must precede the line that
    // zeroes it.
    end_silent_log(samples_generated);
    samples_generated = 0;
    trace_head = 0;
    trace_count = 0;
    std::fill(std::begin(slice_buffer), std::end(slice_buffer), int16_t{0});
    slice_count = 0;
}

// ---- Channel steps ----------------------------------------------------------

GbaApu::StepUnits GbaApu::step_units() const
{
    // A stored rate of 0 counts as 512 and avoids a division by zero. At 512 the units are 512
    // samples for the envelope, 128 for the length and 256 for the sweep.
    const uint32_t p = cycles_per_sample != 0 ? cycles_per_sample : 512;
    const uint32_t rate = 16777216u / p;
    return StepUnits{p, rate >> 6, rate >> 8, rate >> 7};
}

int GbaApu::step_square(ApuSquareChannel& ch, bool with_sweep, const StepUnits& units)
{
    if (ch.active == 0) return 0;
    // The timer runs on the frequency from before the sweep below, so a swept frequency is first
    // heard on the next sample. A volume step, by contrast, already shapes this one.
    const uint32_t turns = advance_timer(ch.frequency_timer, units.cycles, square_period(ch));
    ch.duty_position = static_cast<uint8_t>((ch.duty_position + turns) & 7);
    step_envelope(ch, units.envelope);
    step_length(ch, units.length);

    if (with_sweep && ch.sweep_step != 0 && ++ch.sweep_counter >= ch.sweep_step * units.sweep) {
        ch.sweep_counter = 0;
        // Frequency 1024 with shift 2 moves by 256, to 1280 upward or 768 downward. Going down
        // cannot pass below 0, since the shifted value is never larger than the frequency.
        const uint32_t delta = ch.frequency >> ch.sweep_shift;
        if (ch.sweep_direction != 0) {
            ch.frequency = static_cast<uint16_t>(ch.frequency - delta);
        } else if (ch.frequency + delta >= 2048) {
            ch.active = 0;  // overflow switches the channel off, frequency kept
        } else {
            ch.frequency = static_cast<uint16_t>(ch.frequency + delta);
        }
    }
    // Checked again because the length or sweep step may just have switched the channel off.
    if (ch.active == 0) return 0;
    const int volume = ch.volume;
    return kDutyTable[ch.duty & 3][ch.duty_position & 7] != 0 ? volume : -volume;
}

int GbaApu::step_wave(const StepUnits& units)
{
    if (wave.active == 0 || wave.dac_enable == 0) return 0;
    const uint32_t turns = advance_timer(wave.frequency_timer, units.cycles, wave_period(wave));
    const uint32_t positions = wave.two_bank != 0 ? 64u : 32u;
    wave.position = static_cast<uint8_t>((wave.position + turns) % positions);
    step_length(wave, units.length);
    if (wave.active == 0) return 0;
    return wave_value(wave, wave.position);
}

int GbaApu::step_noise(const StepUnits& units)
{
    if (noise.active == 0) return 0;
    const uint32_t period = noise_period(noise);
    uint64_t timer = uint64_t{noise.frequency_timer} + units.cycles;
    uint32_t lfsr = noise.lfsr;
    // One LFSR shift for each whole period, leaving the timer below the period.
    for (; timer >= period; timer -= period) lfsr = clock_lfsr(lfsr, noise.seven_bit != 0);
    noise.frequency_timer = static_cast<uint32_t>(timer);
    noise.lfsr = static_cast<uint16_t>(lfsr & 0x7FFF);
    step_envelope(noise, units.envelope);
    step_length(noise, units.length);
    if (noise.active == 0) return 0;
    const int volume = noise.volume;
    return (noise.lfsr & 1) != 0 ? -volume : volume;
}

// ---- Runs of samples ----------------------------------------------------------
//
// Between a channel's envelope, length and sweep steps its level and period
// stay as they are: such a run is stepped by period arithmetic, and the
// sample that takes a step goes through the per-sample step above.

void GbaApu::square_values(ApuSquareChannel& ch, bool with_sweep, const StepUnits& units, int8_t* out, uint32_t count)
{
    uint32_t i = 0;
    while (i < count) {
        // Nothing inside this loop can restart a channel, so once it is off the rest of the buffer
        // is zeros.
        if (ch.active == 0) {
            std::memset(out + i, 0, count - i);
            return;
        }
        uint32_t run = run_before_step(ch, count - i, units.envelope, units.length);
        const bool sweeps = with_sweep && ch.sweep_step != 0;
        // The sweep changes the period, so its stepping sample also has to stay out of the run.
        if (sweeps) run = std::min(run, samples_to(ch.sweep_counter, ch.sweep_step * units.sweep) - 1);
        if (run != 0) {
            square_run(ch, units.cycles, out + i, run);
            count_run(ch, run);
            if (sweeps) ch.sweep_counter += run;
            i += run;
        }
        // Reached with room left only when a step cut the run short, so this sample takes it. The
        // loop then looks at the state afresh, as level, period or the active flag may have
        // changed.
        if (i < count) out[i++] = static_cast<int8_t>(step_square(ch, with_sweep, units));
    }
}

void GbaApu::wave_values(const StepUnits& units, int8_t* out, uint32_t count)
{
    uint32_t i = 0;
    while (i < count) {
        if (wave.active == 0 || wave.dac_enable == 0) {
            std::memset(out + i, 0, count - i);
            return;
        }
        uint32_t run = count - i;
        // The wave channel has no envelope or sweep, so the length is the only thing that can end
        // a run early.
        if (wave.length_enable != 0) run = std::min(run, samples_to(wave.length_samples, units.length) - 1);
        if (run != 0) {
            wave_run(wave, units.cycles, out + i, run);
            if (wave.length_enable != 0) wave.length_samples += run;
            i += run;
        }
        if (i < count) out[i++] = static_cast<int8_t>(step_wave(units));
    }
}

void GbaApu::noise_values(const StepUnits& units, int8_t* out, uint32_t count)
{
    uint32_t i = 0;
    while (i < count) {
        if (noise.active == 0) {
            std::memset(out + i, 0, count - i);
            return;
        }
        const uint32_t run = run_before_step(noise, count - i, units.envelope, units.length);
        if (run != 0) {
            noise_run(noise, units.cycles, out + i, run);
            count_run(noise, run);
            i += run;
        }
        if (i < count) out[i++] = static_cast<int8_t>(step_noise(units));
    }
}

bool GbaApu::psg_silent() const
{
    // The wave channel counts only when it is both active and has its DAC on, the same condition
    // step_wave uses.
    return (square1.active | square2.active | (wave.active & wave.dac_enable) | noise.active) == 0;
}

}  // namespace gba
