// The mix of the slices that advance left waiting: every sample of them as
// the slices' ends would have mixed it, in one pass over the block. Each
// PSG channel's values come in runs between its own steps, the FIFOs' bytes
// are held between the changes noted by their pops, and the samples go to
// the ring and the log a chunk at a time.
#include <algorithm>
#include <cstring>

#include "hardware/apu/apu.h"

namespace gba {

bool GbaApu::waiting_silent(uint32_t n, uint32_t ahead) const
{
    if (mixes_silence()) return true;
    if (!psg_silent()) return false;
    // The first slice plays the FIFOs' positions still due, the later ones
    // its last byte and the bytes noted since.
    int8_t any = 0;
    for (uint32_t k = ahead; k < n; ++k) any = static_cast<int8_t>(any | fifo_a.samples[k] | fifo_b.samples[k]);
    const uint64_t total = waiting_slices_ * n;
    if (waiting_slices_ > 1) any = static_cast<int8_t>(any | fifo_a.samples[n - 1] | fifo_b.samples[n - 1]);
    for (uint32_t i = 0; i < change_count_ && change_at(changes_[i]) < total; ++i)
        any = static_cast<int8_t>(any | change_byte(changes_[i]));
    return any == 0;
}

void GbaApu::fifo_lines(uint32_t n, uint64_t from, uint32_t count, FifoCursor& cursor, int8_t* a, int8_t* b) const
{
    uint64_t j = from;
    const uint64_t end = from + count;
    for (; j < end && j < n; ++j) {
        *a++ = fifo_a.samples[j];
        *b++ = fifo_b.samples[j];
    }
    while (j < end) {
        for (; cursor.next < change_count_ && change_at(changes_[cursor.next]) <= j; ++cursor.next)
            cursor.held[change_fifo(changes_[cursor.next])] = change_byte(changes_[cursor.next]);
        const uint64_t stop =
            cursor.next < change_count_ ? std::min<uint64_t>(change_at(changes_[cursor.next]), end) : end;
        std::memset(a, cursor.held[0], stop - j);
        std::memset(b, cursor.held[1], stop - j);
        a += stop - j;
        b += stop - j;
        j = stop;
    }
}

void GbaApu::mix_waiting_silence(uint32_t n, uint32_t ahead, uint64_t first)
{
    // As that many silent slices: the first one's positions mixed ahead keep
    // their samples, every record is zero.
    if (!log_silent) {
        log_silent = 1;
        log_silent_from = first;
    }
    ring_append(slice_buffer, ahead);
    ring_append(nullptr, waiting_slices_ * n - ahead);
}

void GbaApu::mix_waiting_sound(uint32_t n, uint32_t ahead, uint64_t first)
{
    end_silent_log(first);
    // The first slice's positions mixed ahead: their samples as mixed, zero records.
    for (uint32_t k = 0; k < ahead; ++k) sample_log[(first + k) % kLogSize] = ApuSampleRecord{};
    ring_append(slice_buffer, ahead);

    const StepUnits units = step_units();
    const MixLevels m = mix_levels();
    const int key = m.psg_volume * 4 + psg_ratio;
    if (key != psg_table_key_) {
        for (int sum = -kPsgSumMax; sum <= kPsgSumMax; ++sum) psg_table_[sum + kPsgSumMax] = psg_part(m, sum);
        psg_table_key_ = key;
    }
    int8_t routed[4];
    for (int c = 0; c < 4; ++c) routed[c] = static_cast<int8_t>(m.routed[c]);
    FifoCursor cursor;
    cursor.held[0] = fifo_a.samples[n - 1];
    cursor.held[1] = fifo_b.samples[n - 1];
    const uint64_t total = waiting_slices_ * n;
    ApuSampleRecord* const log = &sample_log[0];
    int8_t v[4][kChunkPositions];
    int8_t a[kChunkPositions];
    int8_t b[kChunkPositions];
    int8_t sum[kChunkPositions];
    int16_t mixed[kChunkPositions];
    for (uint64_t j = ahead; j < total; j += kChunkPositions) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kChunkPositions, total - j));
        square_values(square1, true, units, v[0], count);
        square_values(square2, false, units, v[1], count);
        wave_values(units, v[2], count);
        noise_values(units, v[3], count);
        fifo_lines(n, j, count, cursor, a, b);
        for (uint32_t i = 0; i < count; ++i)
            sum[i] = static_cast<int8_t>((v[0][i] & routed[0]) + (v[1][i] & routed[1]) + (v[2][i] & routed[2]) +
                                         (v[3][i] & routed[3]));
        for (uint32_t i = 0; i < count; ++i)
            mixed[i] = clamp_mix(psg_table_[sum[i] + kPsgSumMax] + a[i] * m.weight_a + b[i] * m.weight_b);
        for (uint32_t i = 0; i < count; ++i) {
            ApuSampleRecord& r = log[(first + j + i) % kLogSize];
            r.mixed = mixed[i];
            r.ch1 = v[0][i];
            r.ch2 = v[1][i];
            r.ch3 = v[2][i];
            r.ch4 = v[3][i];
            r.direct_a = a[i];
            r.direct_b = b[i];
        }
        ring_append(mixed, count);
    }
}

void GbaApu::mix_waiting()
{
    const uint32_t n = waiting_n_;
    const uint64_t total = waiting_slices_ * n;
    const uint64_t first = samples_generated - total;
    const uint32_t ahead = std::min(slice_count, n);
    if (waiting_silent(n, ahead))
        mix_waiting_silence(n, ahead, first);
    else
        mix_waiting_sound(n, ahead, first);

    // As after the last slice's end: its samples in the slice buffer, each
    // FIFO holding its last byte; then the bytes taken in the slice under way
    // play from their positions.
    for (uint32_t k = 0; k < n; ++k) slice_buffer[k] = ring[(ring_write + kRingSize - n + k) % kRingSize];
    ApuFifo* fifos[2] = {&fifo_a, &fifo_b};
    int8_t last[2] = {fifo_a.samples[n - 1], fifo_b.samples[n - 1]};
    uint32_t i = 0;
    for (; i < change_count_ && change_at(changes_[i]) < total; ++i)
        last[change_fifo(changes_[i])] = change_byte(changes_[i]);
    std::memset(fifo_a.samples, last[0], sizeof fifo_a.samples);
    std::memset(fifo_b.samples, last[1], sizeof fifo_b.samples);
    for (; i < change_count_; ++i) {
        const uint32_t c = changes_[i];
        play_from(*fifos[change_fifo(c)], static_cast<uint32_t>(change_at(c) - total), n, change_byte(c));
    }
    change_count_ = 0;
    slice_count = 0;
    waiting_slices_ = 0;
    room_ = 0;
}

}  // namespace gba
