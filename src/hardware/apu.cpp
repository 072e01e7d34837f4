// Silent APU: accepts every register write, FIFO word and timer overflow and
// produces no samples.
#include "hardware/apu.h"

#include "hardware/gba_bus.h"

namespace gba {

// The list is empty whatever the input.
std::vector<SoundInfoCandidate> find_sound_info(const uint8_t*, size_t) { return {}; }

bool apu_fifo_trace_enabled() { return false; }

GbaApu::GbaApu() { reset(); }

GbaApu::~GbaApu() = default;

// Also run by the constructor, so a new object and a reset one start with the same values in these
// fields.
void GbaApu::reset()
{
    fifo_clear(fifo_a);
    fifo_clear(fifo_b);
    soundbias = 0x0200;
    cycles_per_sample = 512;
    cycle_accumulator = 1024;
    samples_generated = 0;
}

void GbaApu::tick(uint32_t) {}
uint32_t GbaApu::cycles_until_event() const { return 1024; }
// With the 512 set by reset this gives 1024 / 512 = 2. The divisor must stay nonzero.
uint32_t GbaApu::samples_per_event() const { return 1024 / cycles_per_sample; }

void GbaApu::write_reg8(uint32_t, uint8_t) {}
void GbaApu::write16(uint32_t, uint16_t) {}
void GbaApu::write32(uint32_t, uint32_t) {}
void GbaApu::catch_up() {}
void GbaApu::trigger_square1() {}
void GbaApu::trigger_square2() {}
void GbaApu::trigger_wave() {}
void GbaApu::trigger_noise() {}
// Ignores the value, so soundbias and cycles_per_sample keep what reset gave them.
void GbaApu::set_soundbias(uint16_t) {}

void GbaApu::fifo_push(ApuFifo&, uint32_t) {}
void GbaApu::fifo_reset(ApuFifo&) {}
// Unlike push, pop and fifo_reset, this does change the FIFO, replacing it with a default one;
// reset depends on it.
void GbaApu::fifo_clear(ApuFifo& fifo) { fifo = ApuFifo{}; }
void GbaApu::fifo_pop(ApuFifo&, uint32_t) {}
// Always false, so a caller that polls before refilling never sees a request.
bool GbaApu::fifo_needs_data(bool) const { return false; }
void GbaApu::on_timer_overflow(uint32_t) {}
ApuFifoStatus GbaApu::fifo_status(bool) const { return {}; }
ApuFifoTraceEntry GbaApu::fifo_trace_entry(uint32_t) const { return {}; }

size_t GbaApu::pop_samples(int16_t*, size_t) { return 0; }

size_t GbaApu::read_sample_log(uint64_t from, size_t, ApuSampleRecord*, uint64_t* first) const
{
    // Reports the caller's own position with a count of zero, so a reader neither advances nor
    // skips. A null first is allowed.
    if (first != nullptr) *first = from;
    return 0;
}

int16_t GbaApu::mix_sample(uint32_t, bool, ApuChannelOutputs* out)
{
    // Gives the caller default channel outputs instead of leaving old contents beside the zero
    // sample.
    if (out != nullptr) *out = ApuChannelOutputs{};
    return 0;
}

void GbaApu::mix_slice() {}
void GbaApu::push_output_sample(int16_t) {}
void GbaApu::log_sample(const ApuSampleRecord&) {}

void GbaApu::arm_shadow(const std::vector<SoundInfoCandidate>&, const uint8_t*, uint64_t, const uint8_t*, size_t,
                        const uint8_t*, size_t, bool)
{
    // Stays disarmed whatever is passed in; none of the pointers are read.
    shadow_armed = false;
}

// Saving appends no bytes and loading consumes none, so the two agree on an empty section body.
void GbaApu::save_state(std::vector<uint8_t>&) const {}
void GbaApu::load_state(ostrel::SectionReader&) {}

// The SoundInfo dump needs the shadow mixer's decoding; without it there is
// nothing to show.
void GbaBus::sound_info_json(std::string&) {}

}  // namespace gba
