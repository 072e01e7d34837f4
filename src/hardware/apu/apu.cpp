// Sound register decoding and the four PSG channels, stepped once per
// output sample.
#include "hardware/apu/apu.h"

#include <algorithm>

namespace gba {

namespace {

constexpr uint8_t kDutyTable[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 0},
};

constexpr uint32_t kNoiseDivisor[8] = {8, 16, 32, 48, 64, 80, 96, 112};

void write_duty_length(ApuSquareChannel& ch, uint8_t v)
{
    ch.length_counter = static_cast<uint8_t>(64 - (v & 0x3F));
    ch.duty = static_cast<uint8_t>(v >> 6);
}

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
    ch.frequency = static_cast<uint16_t>((ch.frequency & 0xFF) | ((v & 7u) << 8));
    ch.length_enable = (v >> 6) & 1;
    return (v & 0x80) != 0;
}

template <typename Channel>
void write_frequency_low(Channel& ch, uint8_t v)
{
    ch.frequency = static_cast<uint16_t>((ch.frequency & 0x700) | v);
}

// Envelope and length steps shared by the square and noise channels.
template <typename Channel>
void step_envelope(Channel& ch, uint32_t unit)
{
    if (ch.envelope_step == 0) return;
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
    if (ch.length_counter > 0 && --ch.length_counter == 0) ch.active = 0;
}

// Advances a frequency timer by `cycles`; returns the number of whole
// periods that elapsed. Division keeps it cheap for any stored timer.
uint32_t advance_timer(uint32_t& timer, uint32_t cycles, uint32_t period)
{
    const uint64_t t = uint64_t{timer} + cycles;
    const uint64_t turns = t / period;
    timer = static_cast<uint32_t>(t - turns * period);
    return static_cast<uint32_t>(turns & 0xFFFFFFFFu);
}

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

uint32_t rate_cycles(uint16_t soundbias)
{
    return 512u >> (soundbias >> 14);
}

}  // namespace

// ---- Registers --------------------------------------------------------------

void GbaApu::write16(uint32_t offset, uint16_t value)
{
    write_reg8(offset, static_cast<uint8_t>(value));
    write_reg8(offset + 1, static_cast<uint8_t>(value >> 8));
}

void GbaApu::write32(uint32_t offset, uint32_t value)
{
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
    // on the whole current slice.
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
    catch_up();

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
        for (uint32_t i = 0; i < 4; ++i) {
            route_right[i] = (v >> i) & 1;
            route_left[i] = (v >> (4 + i)) & 1;
        }
        return;
    case 0x84:
        master_enable = (v >> 7) & 1;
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
    if ((v & 0x08) != 0) fifo_reset(fifo_a);
    fifo_b_right = (v >> 4) & 1;
    fifo_b_left = (v >> 5) & 1;
    fifo_b_timer = (v >> 6) & 1;
    if ((v & 0x80) != 0) fifo_reset(fifo_b);
}

void GbaApu::set_soundbias(uint16_t value)
{
    soundbias = value;
    cycles_per_sample = rate_cycles(value);
}

// ---- Restarts ---------------------------------------------------------------

namespace {

void restart_square(ApuSquareChannel& ch)
{
    ch.active = 1;
    if (ch.length_counter == 0) ch.length_counter = 64;
    ch.volume = ch.envelope_initial;
    ch.frequency_timer = 0;
    ch.duty_position = 0;
    ch.envelope_counter = 0;
    ch.length_samples = 0;
    ch.sweep_counter = 0;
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
    cycle_accumulator = kSliceCycles;

    std::fill(ring.begin(), ring.end(), int16_t{0});
    ring_write = 0;
    ring_read = 0;
    if (log_silent) flush_silent_log();
    samples_generated = 0;
    trace_head = 0;
    trace_count = 0;
    std::fill(std::begin(slice_buffer), std::end(slice_buffer), int16_t{0});
    slice_count = 0;
}

// ---- Channel steps ----------------------------------------------------------

GbaApu::StepUnits GbaApu::step_units() const
{
    const uint32_t p = cycles_per_sample != 0 ? cycles_per_sample : 512;
    const uint32_t rate = 16777216u / p;
    return StepUnits{p, rate >> 6, rate >> 8, rate >> 7};
}

int GbaApu::step_square(ApuSquareChannel& ch, bool with_sweep, const StepUnits& units)
{
    if (ch.active == 0) return 0;
    const uint32_t period = (2048u - (ch.frequency & 0x7FFu)) * 16u;
    const uint32_t turns = advance_timer(ch.frequency_timer, units.cycles, period);
    ch.duty_position = static_cast<uint8_t>((ch.duty_position + turns) & 7);
    step_envelope(ch, units.envelope);
    step_length(ch, units.length);

    if (with_sweep && ch.sweep_step != 0 && ++ch.sweep_counter >= ch.sweep_step * units.sweep) {
        ch.sweep_counter = 0;
        const uint32_t delta = ch.frequency >> ch.sweep_shift;
        if (ch.sweep_direction != 0) {
            ch.frequency = static_cast<uint16_t>(ch.frequency - delta);
        } else if (ch.frequency + delta >= 2048) {
            ch.active = 0;  // overflow switches the channel off, frequency kept
        } else {
            ch.frequency = static_cast<uint16_t>(ch.frequency + delta);
        }
    }
    if (ch.active == 0) return 0;
    const int volume = ch.volume;
    return kDutyTable[ch.duty & 3][ch.duty_position & 7] != 0 ? volume : -volume;
}

int GbaApu::step_wave(const StepUnits& units)
{
    if (wave.active == 0 || wave.dac_enable == 0) return 0;
    const uint32_t period = (2048u - (wave.frequency & 0x7FFu)) * 8u;
    const uint32_t turns = advance_timer(wave.frequency_timer, units.cycles, period);
    const uint32_t positions = wave.two_bank != 0 ? 64u : 32u;
    wave.position = static_cast<uint8_t>((wave.position + turns) % positions);
    step_length(wave, units.length);
    if (wave.active == 0) return 0;

    const uint8_t byte = wave.wave_ram[((wave.bank_select * 32u + wave.position) >> 1) & 31u];
    const int nibble = (wave.position & 1) != 0 ? (byte & 0x0F) : (byte >> 4);
    const int s = 2 * nibble - 15;
    if (wave.force_75 != 0) return 3 * s / 4;
    switch (wave.volume_code & 3) {
    case 0: return 0;
    case 1: return s;
    case 2: return s / 2;
    default: return s / 4;
    }
}

int GbaApu::step_noise(const StepUnits& units)
{
    if (noise.active == 0) return 0;
    const uint32_t period = (kNoiseDivisor[noise.divisor_code & 7] << (noise.shift_clock & 15)) << 2;
    uint64_t timer = uint64_t{noise.frequency_timer} + units.cycles;
    uint32_t lfsr = noise.lfsr;
    while (timer >= period) {
        timer -= period;
        const uint32_t bit = (lfsr ^ (lfsr >> 1)) & 1;
        lfsr >>= 1;
        if (noise.seven_bit != 0) lfsr = (lfsr & ~0x40u) | (bit << 6);
        lfsr |= bit << 14;
    }
    noise.frequency_timer = static_cast<uint32_t>(timer);
    noise.lfsr = static_cast<uint16_t>(lfsr & 0x7FFF);
    step_envelope(noise, units.envelope);
    step_length(noise, units.length);
    if (noise.active == 0) return 0;
    const int volume = noise.volume;
    return (noise.lfsr & 1) != 0 ? -volume : volume;
}

// ---- Mixing without the shadow mixer ------------------------------------------

bool GbaApu::psg_silent() const
{
    return (square1.active | square2.active | (wave.active & wave.dac_enable) | noise.active) == 0;
}

void GbaApu::mix_plain_slices(uint64_t slices)
{
    // As mix_slice with mix_position, for whole slices: what stays the same is
    // worked out once, silent channels are not visited, and each position goes
    // straight to the log and the ring.
    const uint32_t n = samples_per_event();
    const StepUnits units = step_units();
    int routed[4];
    for (int i = 0; i < 4; ++i) routed[i] = (route_left[i] != 0 || route_right[i] != 0) ? -1 : 0;
    const bool psg_on = psg_ratio < 3;
    const int divisor = psg_ratio == 0 ? 4 : psg_ratio == 1 ? 2 : 1;
    const int psg_volume = psg_volume_left + psg_volume_right;
    const int scale_a = (fifo_a_volume != 0 ? 4 : 2) * ((fifo_a_left != 0) + (fifo_a_right != 0));
    const int scale_b = (fifo_b_volume != 0 ? 4 : 2) * ((fifo_b_left != 0) + (fifo_b_right != 0));
    if (log_silent) flush_silent_log();
    for (; slices > 0; --slices) {
        // Positions mixed ahead of time (catch_up) are logged as zero records.
        for (uint32_t k = 0; k < slice_count; ++k) {
            sample_log[samples_generated % kLogSize] = ApuSampleRecord{};
            push_output_sample(slice_buffer[k]);
        }
        for (uint32_t k = slice_count; k < n; ++k) {
            int v[4] = {0, 0, 0, 0};
            if (square1.active) v[0] = step_square(square1, true, units);
            if (square2.active) v[1] = step_square(square2, false, units);
            if (wave.active & wave.dac_enable) v[2] = step_wave(units);
            if (noise.active) v[3] = step_noise(units);
            const int sum = (v[0] & routed[0]) + (v[1] & routed[1]) + (v[2] & routed[2]) + (v[3] & routed[3]);
            const int psg = psg_on ? (sum * psg_volume / 14) / divisor * 600 : 0;
            const int a = fifo_a.samples[k], b = fifo_b.samples[k];
            const int mixed = std::clamp(psg + (a * scale_a + b * scale_b) / 2 * 48, -32767, 32767);
            slice_buffer[k] = static_cast<int16_t>(mixed);
            sample_log[samples_generated % kLogSize] =
                ApuSampleRecord{static_cast<int16_t>(mixed), static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1]),
                                static_cast<int16_t>(v[2]),  static_cast<int16_t>(v[3]), static_cast<int16_t>(a),
                                static_cast<int16_t>(b)};
            push_output_sample(static_cast<int16_t>(mixed));
        }
        slice_count = 0;
        hold_fifo_output(n);
    }
}

}  // namespace gba
