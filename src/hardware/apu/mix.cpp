// APU time base: 1,024-cycle mixing slices, the DirectSound FIFOs, the mix
// of one output sample, the output ring, the sample log, the FIFO pop trace
// and the AUD0 snapshot section.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "hardware/apu/apu.h"
#include "platform/env_switch.h"

static_assert(std::endian::native == std::endian::little, "the AUD0 ring is copied as little-endian bytes");

namespace gba {

namespace {

constexpr int kSampleMax = 32767;

int clamp_sample(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, -kSampleMax, kSampleMax));
}

bool valid_rate(uint32_t cycles)
{
    return cycles == 64 || cycles == 128 || cycles == 256 || cycles == 512;
}

// Lanes that stay when the first n of 16 samples become zeros: -1 from lane n on.
struct KeepMasks {
    int16_t lanes[17][16];
};

constexpr KeepMasks make_keep_masks()
{
    KeepMasks m{};
    for (uint32_t n = 0; n <= 16; ++n)
        for (uint32_t k = n; k < 16; ++k) m.lanes[n][k] = -1;
    return m;
}

constexpr KeepMasks kKeepMasks = make_keep_masks();

// The first n (at most 16) of the 16 samples at `p` become zeros; the others stay.
[[gnu::always_inline]] inline void zero_first(int16_t* p, uint32_t n)
{
    using Lanes = int16_t __attribute__((vector_size(16)));
    Lanes lo, hi, keep_lo, keep_hi;
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + 8, sizeof hi);
    std::memcpy(&keep_lo, kKeepMasks.lanes[n], sizeof keep_lo);
    std::memcpy(&keep_hi, kKeepMasks.lanes[n] + 8, sizeof keep_hi);
    lo &= keep_lo;
    hi &= keep_hi;
    std::memcpy(p, &lo, sizeof lo);
    std::memcpy(p + 8, &hi, sizeof hi);
}

// The last min(n, size) of n samples written into `ring` from `start` on become zeros.
[[gnu::noinline]] void zero_ring_end(std::vector<int16_t>& ring, uint64_t start, uint64_t n)
{
    constexpr uint64_t size = GbaApu::kRingSize;
    const uint64_t kept = std::min<uint64_t>(n, size);
    // The zeros from (start + n - kept) on, in at most two runs of the ring.
    const uint64_t from = (start + n - kept) % size;
    const uint64_t first_run = std::min<uint64_t>(kept, size - from);
    std::fill_n(ring.begin() + static_cast<ptrdiff_t>(from), first_run, int16_t{0});
    std::fill_n(ring.begin(), kept - first_run, int16_t{0});
}

}  // namespace

bool apu_fifo_trace_enabled()
{
    static const bool enabled = ostrel::env_flag("OSTREL_AUDIO_FIFO_TRACE");
    return enabled;
}

GbaApu::GbaApu() : ring(kRingSize, 0), sample_log(kLogSize), trace_on_(apu_fifo_trace_enabled())
{
    reset();
}

GbaApu::~GbaApu() = default;

// ---- Time base ----------------------------------------------------------------

void GbaApu::ring_append(const int16_t* samples, uint64_t n)
{
    if (n == 0) return;
    constexpr uint64_t size = kRingSize;
    const uint64_t start = ring_write;
    if (samples == nullptr && n <= kMaxSlicePositions && start + kMaxSlicePositions <= size) {
        zero_first(ring.data() + start, static_cast<uint32_t>(n));
    } else if (samples == nullptr) {
        zero_ring_end(ring, start, n);
    } else {
        // Only the last min(n, size) samples stay, in at most two runs of the ring.
        const uint64_t kept = std::min(n, size);
        const uint64_t from = (start + n - kept) % size;
        const uint64_t first_run = std::min(kept, size - from);
        const int16_t* src = samples + (n - kept);
        std::memcpy(ring.data() + from, src, first_run * sizeof(int16_t));
        std::memcpy(ring.data(), src + first_run, (kept - first_run) * sizeof(int16_t));
    }
    const uint64_t end = (start + n) % size;
    // Full: the oldest unread samples are dropped, as push_output_sample drops them.
    const uint64_t unread = (start + size - ring_read) % size;
    if (unread + n >= size) ring_read = (end + 1) % size;
    ring_write = end;
}

void GbaApu::silent_slice(uint32_t n)
{
    // As mix_slice's silent slice when no position was mixed ahead: n zeros.
    zero_first(slice_buffer, n);
    if (!log_silent) {
        log_silent = 1;
        log_silent_from = samples_generated;
    }
    ring_append(nullptr, n);
    samples_generated += n;
    hold_fifo_output(n);
}

void GbaApu::defer_slices(uint64_t acc)
{
    // The shadow mixer reads guest memory as each slice ends: no slice waits.
    if (shadow_armed) {
        settle();
        mix_slices_now(acc);
        return;
    }
    const uint32_t n = samples_per_event();
    if (waiting_slices_ != 0 && n != waiting_n_) settle();
    const uint64_t slices = acc / kSliceCycles;
    if (waiting_slices_ == 0) {
        // The slice that ends first is the one the FIFOs' positions are of.
        std::memcpy(line_[0], fifo_a.samples, kMaxSlicePositions);
        std::memcpy(line_[1], fifo_b.samples, kMaxSlicePositions);
        open_base_ = 0;
    }
    const uint32_t held_from = open_base_ + n;
    waiting_n_ = n;
    const uint32_t p = cycles_per_sample;
    waiting_cycles_ = p >= 64 && p <= kSliceCycles && (p & (p - 1)) == 0 ? p : ~0u;
    waiting_shift_ = static_cast<uint32_t>(std::countr_zero(p | kSliceCycles));
    waiting_slices_ += slices;
    samples_generated += slices * n;
    cycle_accumulator = static_cast<uint32_t>(acc % kSliceCycles);
    const uint64_t total = waiting_slices_ * n;
    if (total >= kBlockPositions) {
        // Every position from held_from on holds the byte before it.
        mix_waiting(held_from);
        return;
    }
    // The later slices, and the one under way, start with the bytes the FIFOs held last.
    const auto end = static_cast<uint32_t>(total);
    for (int8_t* line : line_) std::memset(line + held_from, line[held_from - 1], end + kMaxSlicePositions - held_from);
    open_base_ = end;
    room_ = (kBlockPositions - 1 - end) / n;
}

void GbaApu::mix_slices_now(uint64_t acc)
{
    for (; acc >= kSliceCycles; acc -= kSliceCycles) mix_slice();
    cycle_accumulator = static_cast<uint32_t>(acc);
}

void GbaApu::catch_up()
{
    settle();
    if (cycles_per_sample == 0) return;
    const uint32_t due = std::min(cycle_accumulator / cycles_per_sample, samples_per_event());
    while (slice_count < due) {
        slice_buffer[slice_count] = mix_sample(slice_count, true, nullptr);
        ++slice_count;
    }
}

// ---- FIFOs ----------------------------------------------------------------------

void GbaApu::fifo_reset(ApuFifo& fifo)
{
    fifo.write = 0;
    fifo.read = 0;
    fifo.count = 0;
}

void GbaApu::fifo_clear(ApuFifo& fifo)
{
    fifo = ApuFifo{};
}

void GbaApu::play_from(ApuFifo& fifo, uint32_t start, uint32_t n, int8_t byte)
{
    for (uint32_t k = start; k < n; ++k) fifo.samples[k] = byte;
}

void GbaApu::fifo_pop_now(ApuFifo& fifo, uint32_t which)
{
    take_word(fifo, fifo.data);

    // The new byte plays from the first position not yet due to the end of
    // the slice.
    const uint32_t n = samples_per_event();
    const uint32_t p = cycles_per_sample != 0 ? cycles_per_sample : 512;
    const uint32_t until = cycle_accumulator < kSliceCycles ? kSliceCycles - cycle_accumulator : 1;
    const uint32_t d = (p + until - 1) / p;
    const uint32_t start = d > n ? 0 : n - d;
    const auto byte = static_cast<int8_t>(fifo.shift_word & 0xFF);
    if (waiting_slices_ != 0 && n != waiting_n_) settle();
    if (waiting_slices_ == 0) {
        play_from(fifo, start, n, byte);
    } else {
        // While slices wait, the byte plays from its position in the slice under
        // way on (past the slice's end too: the next slice starts with it).
        splat16(line_[&fifo == &fifo_b ? 1 : 0] + open_base_ + start, byte);
    }

    if (trace_on_) {
        if (!trace) trace = std::make_unique<ApuFifoTraceEntry[]>(kTraceSize);
        trace[trace_head] =
            ApuFifoTraceEntry{samples_generated,    static_cast<uint8_t>(which), until, start, n, fifo.count,
                              fifo.bytes_remaining, static_cast<uint8_t>(byte)};
        trace_head = (trace_head + 1) % kTraceSize;
        trace_count = std::min(trace_count + 1, kTraceSize);
    }

    shift_byte(fifo);
}

// A FIFO's pop state, held apart from the FIFO while bytes are stored into
// the lines (which could be anything to the compiler).
struct GbaApu::PopState {
    uint32_t shift_word;
    uint8_t read;
    uint8_t count;
    uint8_t bytes_remaining;

    explicit PopState(const ApuFifo& f)
        : shift_word(f.shift_word), read(f.read), count(f.count), bytes_remaining(f.bytes_remaining)
    {
    }
    void store(ApuFifo& f) const
    {
        f.shift_word = shift_word;
        f.read = read;
        f.count = count;
        f.bytes_remaining = bytes_remaining;
    }
    // A pop: the byte it plays.
    int8_t pop(const uint32_t* data)
    {
        take_word(*this, data);
        const auto byte = static_cast<int8_t>(shift_word);
        shift_byte(*this);
        return byte;
    }
};

void GbaApu::pop_line(int8_t* line, ApuFifo* fifo, const LineRun& run)
{
    uint32_t acc = run.acc;
    uint32_t base = run.base;
    const uint32_t n = run.n;
    const uint64_t count = run.count;
    const uint32_t period = run.period;
    const uint32_t round_up = run.per_sample - 1;
    const uint32_t shift = run.shift;
    const uint64_t end = acc + run.first + (count - 1) * period;
    if (fifo == nullptr) {
        // Each slice starts with the byte before it, all the same one.
        const auto slices = static_cast<uint32_t>(end / kSliceCycles);
        if (slices != 0)
            std::memset(line + base + n, line[base + n - 1], uint64_t{slices - 1} * n + kMaxSlicePositions);
        return;
    }
    // Guest time up to the next pop: the slices it ends join, then the
    // first position not yet due.
    const auto to_pop = [&](uint32_t cycles) {
        acc += cycles;
        while (acc >= kSliceCycles) {
            acc -= kSliceCycles;
            base += n;
            hold_line(line, base);
        }
        return base + n - ((kSliceCycles - acc + round_up) >> shift);
    };
    if (fifo->count == 0 && fifo->bytes_remaining == 0) {
        // An empty FIFO plays the same byte at every pop: the slices that end
        // before the first, then that byte on to the last pop's 16 positions.
        const uint32_t first = to_pop(run.first);
        const auto last_base = static_cast<uint32_t>(run.base + end / kSliceCycles * n);
        const uint32_t last =
            last_base + n - ((kSliceCycles - static_cast<uint32_t>(end % kSliceCycles) + round_up) >> shift);
        std::memset(line + first, static_cast<int8_t>(fifo->shift_word), last + kMaxSlicePositions - first);
        return;
    }
    PopState state(*fifo);
    const uint32_t* data = fifo->data;
    splat16(line + to_pop(run.first), state.pop(data));
    if (period == kSliceCycles) {
        // A pop a slice: each at the same place in its slice.
        const uint32_t offset = n - ((kSliceCycles - acc + round_up) >> shift);
        for (uint64_t i = 1; i < count; ++i) {
            base += n;
            hold_line(line, base);
            splat16(line + base + offset, state.pop(data));
        }
    } else {
        for (uint64_t i = 1; i < count; ++i) splat16(line + to_pop(period), state.pop(data));
    }
    state.store(*fifo);
}

uint64_t GbaApu::waiting_pops(uint32_t timer, uint32_t first, uint32_t period, uint64_t max)
{
    if (!pops_wait() || shadow_armed || max == 0) return 0;
    // The overflows whose slices all fit in the room left: the k-th ends
    // (acc + first + (k - 1) x period) / 1,024 slices from now.
    const uint64_t room_end = (uint64_t{room_} + 1) * kSliceCycles;
    const uint64_t first_end = uint64_t{cycle_accumulator} + first;
    if (first_end >= room_end) return 0;
    const uint64_t count = std::min(max, 1 + (room_end - 1 - first_end) / period);
    // Each line on its own, the slices joining and the pops in their order.
    const LineRun run{cycle_accumulator, open_base_, waiting_n_, waiting_cycles_, waiting_shift_, first, period, count};
    pop_line(line_[0], fifo_a_timer == timer ? &fifo_a : nullptr, run);
    pop_line(line_[1], fifo_b_timer == timer ? &fifo_b : nullptr, run);
    const uint64_t end = first_end + (count - 1) * period;
    const auto joined = static_cast<uint32_t>(end / kSliceCycles);
    cycle_accumulator = static_cast<uint32_t>(end % kSliceCycles);
    room_ -= joined;
    waiting_slices_ += joined;
    samples_generated += uint64_t{joined} * run.n;
    open_base_ = run.base + joined * run.n;
    return count;
}

ApuFifoStatus GbaApu::fifo_status(bool fifo_b) const
{
    // The held output is that of the slice under way once the waiting slices are mixed.
    const_cast<GbaApu*>(this)->settle();
    const ApuFifo& f = fifo_b ? this->fifo_b : fifo_a;
    ApuFifoStatus s;
    s.write = f.write;
    s.read = f.read;
    s.count = f.count;
    s.shift_word = f.shift_word;
    s.bytes_remaining = f.bytes_remaining;
    std::memcpy(s.samples, f.samples, sizeof(s.samples));
    return s;
}

ApuFifoTraceEntry GbaApu::fifo_trace_entry(uint32_t i) const
{
    if (!trace || i >= trace_count) return {};
    return trace[(trace_head + kTraceSize - trace_count + i) % kTraceSize];
}

// ---- Mixing -------------------------------------------------------------------

GbaApu::MixLevels GbaApu::mix_levels() const
{
    MixLevels m;
    for (int i = 0; i < 4; ++i) m.routed[i] = (route_left[i] != 0 || route_right[i] != 0) ? -1 : 0;
    m.psg_volume = psg_volume_left + psg_volume_right;
    m.ratio_shift = psg_ratio == 0 ? 2 : psg_ratio == 1 ? 1 : 0;
    m.psg_on = psg_ratio < 3 ? 1 : 0;
    // (2 or 4 per unit and side) / 2 * 48: the sum of the sides is even, so this is exact.
    m.weight_a = (fifo_a_volume != 0 ? 4 : 2) * ((fifo_a_left != 0) + (fifo_a_right != 0)) * 24;
    m.weight_b = (fifo_b_volume != 0 ? 4 : 2) * ((fifo_b_left != 0) + (fifo_b_right != 0)) * 24;
    return m;
}

int16_t GbaApu::mix_sample(uint32_t position, bool with_fifos, ApuChannelOutputs* out)
{
    if (master_enable == 0) return 0;
    const StepUnits units = step_units();
    const int v[4] = {step_square(square1, true, units), step_square(square2, false, units), step_wave(units),
                      step_noise(units)};
    const MixLevels m = mix_levels();
    int sum = 0;
    for (int i = 0; i < 4; ++i) sum += v[i] & m.routed[i];
    int a = 0;
    int b = 0;
    if (with_fifos) {
        const uint32_t k = position & (kMaxSlicePositions - 1);
        a = fifo_a.samples[k];
        b = fifo_b.samples[k];
    }
    if (out != nullptr) {
        for (int i = 0; i < 4; ++i) out->ch[i] = static_cast<int16_t>(v[i]);
        out->direct_a = static_cast<int16_t>(a);
        out->direct_b = static_cast<int16_t>(b);
    }
    return mix_value(m, sum, a, b);
}

void GbaApu::mix_position(uint32_t k, ApuSampleRecord& record)
{
    bool replace = false;
    float left = 0.0f;
    float right = 0.0f;
    if (shadow_armed) {
        shadow.render_sample(shadow_views, fifo_a.samples[k], fifo_b.samples[k], left, right, shadow_message);
        if (!shadow_message.empty()) std::fprintf(stderr, "[audio] MP2K shadow DEGRADED: %s\n", shadow_message.c_str());
        ++shadow_samples;
        if (++shadow_frame_counter >= shadow_samples_per_frame) {
            shadow.capture_frame(shadow_views, shadow_samples, shadow.candidate_count > 0 ? shadow.candidates[0] : 0);
            shadow_frame_counter = 0;
        }
        replace = shadow.replaces_fifos();
    }

    ApuChannelOutputs parts;
    int s = mix_sample(k, !replace, &parts);
    if (replace) {
        const double extra = std::trunc((double{left} + double{right}) * 0.5 * 24000.0);
        s = clamp_sample(s + static_cast<int64_t>(std::clamp(extra, -1e9, 1e9)));
    }
    slice_buffer[k] = static_cast<int16_t>(s);
    record = ApuSampleRecord{static_cast<int16_t>(s), parts.ch[0],   parts.ch[1], parts.ch[2], parts.ch[3],
                             parts.direct_a,          parts.direct_b};
}

bool GbaApu::slice_silent() const
{
    // Nothing to add: no channel sounds and both FIFOs hold zeros.
    if (!psg_silent()) return false;
    int8_t any = 0;
    for (uint32_t k = slice_count; k < samples_per_event(); ++k)
        any = static_cast<int8_t>(any | fifo_a.samples[k] | fifo_b.samples[k]);
    return any == 0;
}

void GbaApu::hold_fifo_output(uint32_t n)
{
    // Each FIFO's 16 positions as two words of its last byte.
    static_assert(sizeof fifo_a.samples == 16 && sizeof fifo_b.samples == 16);
    const uint64_t a = 0x0101010101010101u * static_cast<uint8_t>(fifo_a.samples[n - 1]);
    const uint64_t b = 0x0101010101010101u * static_cast<uint8_t>(fifo_b.samples[n - 1]);
    std::memcpy(fifo_a.samples, &a, 8);
    std::memcpy(fifo_a.samples + 8, &a, 8);
    std::memcpy(fifo_b.samples, &b, 8);
    std::memcpy(fifo_b.samples + 8, &b, 8);
}

void GbaApu::mix_slice()
{
    settle();
    const uint32_t n = samples_per_event();
    if (mixes_silence() || (!shadow_armed && slice_silent())) {
        if (slice_count == 0) {
            silent_slice(n);
            return;
        }
        // Every position still due mixes to silence.
        for (; slice_count < n; ++slice_count) slice_buffer[slice_count] = 0;
        if (!log_silent) {
            log_silent = 1;
            log_silent_from = samples_generated;
        }
        ring_append(slice_buffer, n);
        samples_generated += n;
    } else {
        ApuSampleRecord records[kMaxSlicePositions] = {};
        for (; slice_count < n; ++slice_count) mix_position(slice_count, records[slice_count]);
        append_slice(records, n);
    }
    slice_count = 0;
    hold_fifo_output(n);
}

void GbaApu::append_slice(const ApuSampleRecord* records, uint32_t n)
{
    for (uint32_t k = 0; k < n; ++k) {
        log_sample(records[k]);
        push_output_sample(slice_buffer[k]);
    }
}

// ---- Output -------------------------------------------------------------------

void GbaApu::log_sample(const ApuSampleRecord& record)
{
    settle();
    end_silent_log(samples_generated);
    sample_log[samples_generated % kLogSize] = record;
}

void GbaApu::end_silent_log(uint64_t end)
{
    if (!log_silent) return;
    const uint64_t oldest = end > kLogSize ? end - kLogSize : 0;
    for (uint64_t i = std::max(log_silent_from, oldest); i < end; ++i) sample_log[i % kLogSize] = ApuSampleRecord{};
    log_silent = 0;
}

size_t GbaApu::buffered_samples() const
{
    const_cast<GbaApu*>(this)->settle();
    return static_cast<size_t>((ring_write + kRingSize - ring_read) % kRingSize);
}

size_t GbaApu::pop_samples(int16_t* destination, size_t max)
{
    if (destination == nullptr) return 0;
    settle();
    // The unread samples, in at most two runs of the ring.
    size_t n = 0;
    while (n < max && ring_read != ring_write) {
        const uint64_t end = ring_write > ring_read ? ring_write : kRingSize;
        const size_t run = static_cast<size_t>(std::min<uint64_t>(max - n, end - ring_read));
        std::memcpy(destination + n, ring.data() + ring_read, run * sizeof(int16_t));
        n += run;
        ring_read = (ring_read + run) % kRingSize;
    }
    return n;
}

size_t GbaApu::read_sample_log(uint64_t from, size_t max, ApuSampleRecord* out, uint64_t* first) const
{
    const_cast<GbaApu*>(this)->settle();
    if (max == 0 || samples_generated == 0 || out == nullptr) {
        if (first != nullptr) *first = from;
        return 0;
    }
    const uint64_t oldest = samples_generated > kLogSize ? samples_generated - kLogSize : 0;
    const uint64_t start = std::max(from, oldest);
    if (first != nullptr) *first = start;
    if (start >= samples_generated) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(max, samples_generated - start));
    for (size_t i = 0; i < n; ++i) {
        const uint64_t at = start + i;
        out[i] = log_silent && at >= log_silent_from ? ApuSampleRecord{} : sample_log[at % kLogSize];
    }
    return n;
}

// ---- MP2K shadow mixer ----------------------------------------------------------

void GbaApu::arm_shadow(const std::vector<SoundInfoCandidate>& candidates, const uint8_t* rom, uint64_t rom_size,
                        const uint8_t* ewram, size_t ewram_size, const uint8_t* iwram, size_t iwram_size, bool enable)
{
    settle();
    shadow_views = GuestMemoryViews{rom, rom_size, ewram, ewram_size, iwram, iwram_size};
    shadow.set_sound_info(candidates);
    shadow_samples = 0;
    shadow_frame_counter = 0;
    if (cycles_per_sample == 0 || cycles_per_sample > 279620) {
        shadow_samples_per_frame = 1097;
    } else {
        shadow_samples_per_frame = (16777216u / cycles_per_sample) / 60u;
    }
    if (const std::optional<std::string> v = ostrel::env_string("OSTREL_AUDIO_SHADOW")) enable = *v != "0";
    shadow_armed = !candidates.empty() && enable;
    if (shadow_armed)
        std::fprintf(stderr,
                     "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n");
}

// ---- AUD0 snapshot section ------------------------------------------------------

namespace {

using ostrel::snapshot_put_u32;

void put_u16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v)
{
    snapshot_put_u32(out, static_cast<uint32_t>(v));
    snapshot_put_u32(out, static_cast<uint32_t>(v >> 32));
}

void put_zeros(std::vector<uint8_t>& out, size_t n)
{
    out.insert(out.end(), n, 0);
}

void put_square(std::vector<uint8_t>& out, const ApuSquareChannel& ch, bool with_sweep)
{
    const uint8_t head[8] = {
        ch.active,        ch.duty,  ch.length_counter, ch.length_enable, ch.envelope_initial, ch.envelope_direction,
        ch.envelope_step, ch.volume};
    out.insert(out.end(), head, head + 8);
    put_u16(out, ch.frequency);
    put_zeros(out, 2);
    snapshot_put_u32(out, ch.frequency_timer);
    out.push_back(ch.duty_position);
    put_zeros(out, 3);
    snapshot_put_u32(out, ch.envelope_counter);
    snapshot_put_u32(out, ch.length_samples);
    if (!with_sweep) return;
    out.push_back(ch.sweep_shift);
    out.push_back(ch.sweep_direction);
    out.push_back(ch.sweep_step);
    put_zeros(out, 1);
    snapshot_put_u32(out, ch.sweep_counter);
}

void put_fifo(std::vector<uint8_t>& out, const ApuFifo& f)
{
    for (uint32_t word : f.data) snapshot_put_u32(out, word);
    out.push_back(f.write);
    out.push_back(f.read);
    out.push_back(f.count);
    put_zeros(out, 1);
    snapshot_put_u32(out, f.shift_word);
    out.push_back(f.bytes_remaining);
    for (int8_t s : f.samples) out.push_back(static_cast<uint8_t>(s));
    put_zeros(out, 3);
}

uint8_t read_flag(ostrel::SectionReader& r)
{
    return r.u8() != 0 ? 1 : 0;
}

void skip(ostrel::SectionReader& r, size_t n)
{
    for (size_t i = 0; i < n; ++i) r.u8();
}

// Values that would break the channel steps are brought into range.
void read_square(ostrel::SectionReader& r, ApuSquareChannel& ch, bool with_sweep)
{
    ch.active = read_flag(r);
    ch.duty = r.u8() & 3;
    ch.length_counter = std::min<uint8_t>(r.u8(), 64);
    ch.length_enable = read_flag(r);
    ch.envelope_initial = std::min<uint8_t>(r.u8(), 15);
    ch.envelope_direction = read_flag(r);
    ch.envelope_step = r.u8() & 7;
    ch.volume = std::min<uint8_t>(r.u8(), 15);
    ch.frequency = r.u16() & 0x7FF;
    skip(r, 2);
    ch.frequency_timer = r.u32();
    ch.duty_position = r.u8() & 7;
    skip(r, 3);
    ch.envelope_counter = r.u32();
    ch.length_samples = r.u32();
    if (!with_sweep) return;
    ch.sweep_shift = r.u8() & 7;
    ch.sweep_direction = read_flag(r);
    ch.sweep_step = r.u8() & 7;
    skip(r, 1);
    ch.sweep_counter = r.u32();
}

void read_fifo(ostrel::SectionReader& r, ApuFifo& f)
{
    for (uint32_t& word : f.data) word = r.u32();
    f.write = r.u8() & 7;
    f.read = r.u8() & 7;
    f.count = std::min<uint8_t>(r.u8(), 8);
    skip(r, 1);
    f.shift_word = r.u32();
    f.bytes_remaining = std::min<uint8_t>(r.u8(), 4);
    for (int8_t& s : f.samples) s = static_cast<int8_t>(r.u8());
    skip(r, 3);
}

}  // namespace

void GbaApu::save_state(std::vector<uint8_t>& out) const
{
    const_cast<GbaApu*>(this)->settle();
    out.reserve(out.size() + kStateSize);
    put_square(out, square1, true);
    put_square(out, square2, false);
    out.push_back(master_enable);
    out.push_back(psg_volume_left);
    out.push_back(psg_volume_right);
    out.push_back(route_left[0]);
    out.push_back(route_right[0]);
    out.push_back(route_left[1]);
    out.push_back(route_right[1]);
    out.push_back(psg_ratio);
    put_fifo(out, fifo_a);
    put_fifo(out, fifo_b);
    const uint8_t control[8] = {fifo_a_left, fifo_a_right, fifo_a_timer, fifo_a_volume,
                                fifo_b_left, fifo_b_right, fifo_b_timer, fifo_b_volume};
    out.insert(out.end(), control, control + 8);
    put_u16(out, soundbias);
    snapshot_put_u32(out, cycles_per_sample);
    snapshot_put_u32(out, cycle_accumulator);
    snapshot_put_u32(out, static_cast<uint32_t>(ring.size()));
    for (int16_t s : ring) put_u16(out, static_cast<uint16_t>(s));
    put_u64(out, ring_write);
    put_u64(out, ring_read);
    put_u64(out, samples_generated);
    for (int16_t s : slice_buffer) put_u16(out, static_cast<uint16_t>(s));
    snapshot_put_u32(out, slice_count);
}

void GbaApu::load_state(ostrel::SectionReader& r)
{
    settle();
    read_square(r, square1, true);
    read_square(r, square2, false);
    master_enable = read_flag(r);
    psg_volume_left = std::min<uint8_t>(r.u8(), 7);
    psg_volume_right = std::min<uint8_t>(r.u8(), 7);
    route_left[0] = read_flag(r);
    route_right[0] = read_flag(r);
    route_left[1] = read_flag(r);
    route_right[1] = read_flag(r);
    psg_ratio = r.u8() & 3;
    read_fifo(r, fifo_a);
    read_fifo(r, fifo_b);
    fifo_a_left = read_flag(r);
    fifo_a_right = read_flag(r);
    fifo_a_timer = read_flag(r);
    fifo_a_volume = read_flag(r);
    fifo_b_left = read_flag(r);
    fifo_b_right = read_flag(r);
    fifo_b_timer = read_flag(r);
    fifo_b_volume = read_flag(r);
    soundbias = r.u16();
    cycles_per_sample = r.u32();
    // A rate that is not one of the four falls back to the one SOUNDBIAS names.
    if (!valid_rate(cycles_per_sample)) cycles_per_sample = 512u >> (soundbias >> 14);
    cycle_accumulator = std::min(r.u32(), kSliceCycles);

    // The ring keeps its fixed size: a shorter stored ring fills its start,
    // a longer one is cut to the ring and the rest of it skipped.
    const uint64_t stored = r.u32();
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(stored, kRingSize));
    std::fill(ring.begin(), ring.end(), int16_t{0});
    r.block(ring.data(), kept * sizeof(int16_t));
    const uint64_t excess = (stored - kept) * sizeof(int16_t);
    if (excess > 0) {
        if (r.remaining() < excess) {
            r.ok = false;
        } else {
            r.cur += excess;
        }
    }
    ring_write = r.u64() % kRingSize;
    ring_read = r.u64() % kRingSize;
    end_silent_log(samples_generated);
    samples_generated = r.u64();
    for (int16_t& s : slice_buffer) s = static_cast<int16_t>(r.u16());
    slice_count = std::min(r.u32(), kMaxSlicePositions);

    // Channels 3 and 4 are not stored: back to power-on (their routing stays).
    reset_wave();
    reset_noise();
}

namespace {

// Reads a field and notes whether a held value exceeds `max`.
struct RangeReader {
    ostrel::SectionReader& r;
    bool bad = false;

    uint32_t take(uint32_t value, uint32_t max)
    {
        if (r.ok && value > max) bad = true;
        return value;
    }
    void u8(uint32_t max) { take(r.u8(), max); }
    void u16(uint32_t max) { take(r.u16(), max); }
    void u32(uint32_t max) { take(r.u32(), max); }
};

void check_square(RangeReader& c, bool with_sweep)
{
    c.u8(255);  // active
    c.u8(3);    // duty
    c.u8(64);   // length counter
    c.u8(255);
    c.u8(15);  // envelope initial
    c.u8(255);
    c.u8(7);   // envelope step
    c.u8(15);  // volume
    c.u16(0x7FF);
    skip(c.r, 2);
    c.u32(UINT32_MAX);
    c.u8(7);  // duty position
    skip(c.r, 3);
    c.u32(UINT32_MAX);
    c.u32(UINT32_MAX);
    if (!with_sweep) return;
    c.u8(7);  // sweep shift
    c.u8(255);
    c.u8(7);  // sweep step
    skip(c.r, 1);
    c.u32(UINT32_MAX);
}

void check_fifo(RangeReader& c)
{
    for (int i = 0; i < 8; ++i) c.r.u32();
    c.u8(7);  // write index
    c.u8(7);  // read index
    c.u8(8);  // count
    skip(c.r, 1);
    c.r.u32();
    c.u8(4);  // bytes remaining
    skip(c.r, 16 + 3);
}

}  // namespace

bool GbaApu::state_in_range(ostrel::SectionReader in)
{
    RangeReader c{in};
    check_square(c, true);
    check_square(c, false);
    c.u8(255);
    c.u8(7);  // PSG volumes
    c.u8(7);
    skip(in, 4);
    c.u8(3);  // PSG ratio
    check_fifo(c);
    check_fifo(c);
    skip(in, 8);
    in.u16();
    const uint32_t rate = in.u32();
    if (in.ok && !valid_rate(rate)) return false;
    c.u32(kSliceCycles);
    // The stored ring may be of any length; the load keeps what fits.
    const uint64_t stored = in.u32();
    if (!in.ok) return !c.bad;
    if (in.remaining() < stored * 2) return !c.bad;
    in.cur += stored * 2;
    const uint64_t write = in.u64();
    if (in.ok && write >= kRingSize) return false;
    const uint64_t read = in.u64();
    if (in.ok && read >= kRingSize) return false;
    in.u64();
    skip(in, 2 * kMaxSlicePositions);
    c.u32(kMaxSlicePositions);
    return !c.bad;
}

}  // namespace gba
