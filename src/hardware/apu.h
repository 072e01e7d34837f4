// Sound: PSG channels, DirectSound FIFOs, the output ring and the MP2K
// shadow mixer.
//
// Not modelled yet: the APU is silent. It takes every register write and
// timer overflow and produces no samples, so the bus and the I/O block
// already talk to it through its final interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/snapshot_section.h"

namespace gba {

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

// A SoundInfo candidate found in the ROM: where, and the address it names.
struct SoundInfoCandidate {
    uint64_t rom_offset = 0;
    uint32_t address = 0;
};

std::vector<SoundInfoCandidate> find_sound_info(const uint8_t* rom, size_t length);
bool apu_fifo_trace_enabled();

class GbaApu {
public:
    GbaApu();
    ~GbaApu();
    GbaApu(const GbaApu&) = delete;
    GbaApu& operator=(const GbaApu&) = delete;

    void reset();
    void tick(uint32_t cycles);
    uint32_t cycles_until_event() const;
    uint32_t samples_per_event() const;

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
    void fifo_push(ApuFifo& fifo, uint32_t word);
    void fifo_reset(ApuFifo& fifo);
    void fifo_clear(ApuFifo& fifo);
    void fifo_pop(ApuFifo& fifo, uint32_t which);
    bool fifo_needs_data(bool fifo_b) const;
    void on_timer_overflow(uint32_t timer);
    ApuFifoStatus fifo_status(bool fifo_b) const;
    ApuFifoTraceEntry fifo_trace_entry(uint32_t i) const;

    // Output.
    size_t pop_samples(int16_t* destination, size_t max);
    size_t read_sample_log(uint64_t from, size_t max, ApuSampleRecord* out, uint64_t* first) const;
    int16_t mix_sample(uint32_t position, bool with_fifos, ApuChannelOutputs* out);
    void mix_slice();
    void push_output_sample(int16_t sample);
    void log_sample(const ApuSampleRecord& record);

    // MP2K shadow mixer.
    void arm_shadow(const std::vector<SoundInfoCandidate>& candidates, const uint8_t* rom, uint64_t rom_size,
                    const uint8_t* ewram, size_t ewram_size, const uint8_t* iwram, size_t iwram_size, bool enable);

    // AUD0 snapshot section payload.
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);

    ApuFifo fifo_a;
    ApuFifo fifo_b;
    uint16_t soundbias = 0x0200;
    uint32_t cycles_per_sample = 512;
    uint32_t cycle_accumulator = 1024;
    uint64_t samples_generated = 0;
    bool shadow_armed = false;
};

}  // namespace gba
