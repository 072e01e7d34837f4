// Slices left waiting (advance) and mixed as one block against the same
// guest time mixed slice by slice as each ends (mix_slice, one sample at a
// time): random register writes, FIFO words and pops, rate changes and reads
// of the output in between, and every sample, log record and field compared.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/snapshot_section.h"

namespace {

using gba::ApuSampleRecord;
using gba::GbaApu;

// What the generator leans toward.
struct BlockCase {
    const char* name;
    uint32_t seed;
    uint32_t steps;
    uint32_t max_cycles;  // longest single advance
    uint32_t write_odds;  // one register write in this many steps
    uint32_t pop_odds;    // one timer overflow in this many steps
    uint32_t read_odds;   // one read of the output in this many steps
    bool rate_changes;    // SOUNDBIAS resolution writes
};

void PrintTo(const BlockCase& c, std::ostream* os)
{
    *os << c.name << " (seed " << c.seed << ")";
}

// The reference: the time base as mix_slice alone would run it.
void tick_slice_by_slice(GbaApu& apu, uint32_t cycles)
{
    uint64_t acc = uint64_t{apu.cycle_accumulator} + cycles;
    for (; acc >= GbaApu::kSliceCycles; acc -= GbaApu::kSliceCycles) apu.mix_slice();
    apu.cycle_accumulator = static_cast<uint32_t>(acc);
}

// Offsets that change the sound, weighted toward those that start, step or
// stop the channels.
constexpr uint32_t kOffsets[] = {0x60, 0x62, 0x63, 0x64, 0x65, 0x65, 0x68, 0x69, 0x6C, 0x6D, 0x6D,
                                 0x70, 0x72, 0x73, 0x74, 0x75, 0x75, 0x78, 0x79, 0x7C, 0x7D, 0x7D,
                                 0x80, 0x81, 0x82, 0x83, 0x84, 0x90, 0x95, 0x9F, 0x61, 0x8A};

struct Pair {
    GbaApu block;
    GbaApu reference;
    std::vector<int16_t> block_out;
    std::vector<int16_t> reference_out;
    uint64_t logged = 0;
};

void drain(Pair& p)
{
    int16_t buf[4096];
    for (size_t got; (got = p.block.pop_samples(buf, 4096)) != 0;)
        p.block_out.insert(p.block_out.end(), buf, buf + got);
    for (size_t got; (got = p.reference.pop_samples(buf, 4096)) != 0;)
        p.reference_out.insert(p.reference_out.end(), buf, buf + got);
}

std::vector<uint8_t> state_of(const GbaApu& apu)
{
    std::vector<uint8_t> out;
    apu.save_state(out);
    return out;
}

// Everything the two can show: output, log since the last look, FIFO status,
// the AUD0 payload and the channels it leaves out.
void expect_same(Pair& p, const std::string& where)
{
    drain(p);
    ASSERT_EQ(p.block_out, p.reference_out) << where;
    ASSERT_EQ(p.block.samples_generated, p.reference.samples_generated) << where;
    const uint64_t head = p.reference.samples_generated;
    const uint64_t from = std::max(p.logged, head > GbaApu::kLogSize ? head - GbaApu::kLogSize : 0);
    std::vector<ApuSampleRecord> a(head - from), b(head - from);
    ASSERT_EQ(p.block.read_sample_log(from, a.size(), a.data(), nullptr), a.size()) << where;
    ASSERT_EQ(p.reference.read_sample_log(from, b.size(), b.data(), nullptr), b.size()) << where;
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof a[i]), 0) << where << ", log record " << from + i;
    p.logged = head;
    for (bool fifo_b : {false, true}) {
        const gba::ApuFifoStatus x = p.block.fifo_status(fifo_b);
        const gba::ApuFifoStatus y = p.reference.fifo_status(fifo_b);
        ASSERT_EQ(std::memcmp(x.samples, y.samples, sizeof x.samples), 0) << where << ", FIFO " << fifo_b;
        ASSERT_EQ(x.shift_word, y.shift_word) << where;
    }
    ASSERT_EQ(state_of(p.block), state_of(p.reference)) << where;
    // The channels the payload leaves out.
    const auto wave = [](const gba::ApuWaveChannel& w) {
        return std::tuple(w.active, w.position, w.frequency_timer, w.length_samples, w.length_counter);
    };
    const auto noise = [](const gba::ApuNoiseChannel& n) {
        return std::tuple(n.active, n.lfsr, n.frequency_timer, n.volume, n.envelope_counter, n.length_samples);
    };
    ASSERT_EQ(wave(p.block.wave), wave(p.reference.wave)) << where;
    ASSERT_EQ(noise(p.block.noise), noise(p.reference.noise)) << where;
}

class ApuBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ApuBlockTest, WaitingSlicesMixAsSliceBySlice)
{
    const BlockCase& c = GetParam();
    std::mt19937 rng(c.seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Pair p;
    const auto both = [&](auto&& f) {
        f(p.block);
        f(p.reference);
    };
    // Sound on, every channel routed, both FIFOs on both sides.
    both([](GbaApu& a) {
        a.write_reg8(0x84, 0x80);
        a.write_reg8(0x80, 0x77);
        a.write_reg8(0x81, 0xFF);
        a.write_reg8(0x82, 0x0E);
        a.write_reg8(0x83, 0x77);
    });
    for (uint32_t step = 0; step < c.steps; ++step) {
        const std::string where = std::string(c.name) + ", step " + std::to_string(step);
        if (pick(c.write_odds) == 0) {
            uint32_t offset = kOffsets[pick(sizeof kOffsets / sizeof kOffsets[0])];
            auto value = static_cast<uint8_t>(rng());
            if (offset == 0x84) value |= pick(8) != 0 ? 0x80 : 0;     // mostly on
            if (offset == 0x83) value &= pick(4) != 0 ? 0x77 : 0xFF;  // resets now and then
            if (c.rate_changes && pick(6) == 0) {
                offset = 0x89;
                value = static_cast<uint8_t>(pick(4) << 6 | 0x02);
            }
            both([&](GbaApu& a) { a.write_reg8(offset, value); });
        }
        if (pick(3) == 0) {
            const uint32_t word = static_cast<uint32_t>(rng());
            const uint32_t at = pick(2) != 0 ? 0xA0 : 0xA4;
            both([&](GbaApu& a) {
                if (a.fifo_needs_data(at == 0xA4)) a.write32(at, word);
            });
        }
        if (pick(c.pop_odds) == 0) {
            const uint32_t timer = pick(2);
            both([&](GbaApu& a) { a.on_timer_overflow(timer); });
        }
        const uint32_t cycles = pick(4) == 0 ? pick(c.max_cycles) + 1 : pick(64);
        if (pick(16) == 0) {
            p.block.tick(cycles);  // mixed at once now and then
        } else {
            p.block.advance(cycles);
        }
        tick_slice_by_slice(p.reference, cycles);
        if (pick(c.read_odds) == 0) expect_same(p, where);
        if (::testing::Test::HasFatalFailure()) return;
    }
    expect_same(p, std::string(c.name) + ", at the end");
    EXPECT_GT(p.reference_out.size(), 1000u) << "too little was mixed to show anything";
}

INSTANTIATE_TEST_SUITE_P(Sequences, ApuBlockTest,
                         ::testing::Values(
                             // Writes now and then over long waits: envelope, length and sweep steps inside blocks.
                             BlockCase{"sparse writes", 1, 4000, 6000, 40, 4, 60, false},
                             BlockCase{"sparse writes, other seed", 2, 4000, 6000, 40, 4, 60, false},
                             // Writes in most steps: positions mixed ahead, SOUNDCNT_H mid-slice, restarts.
                             BlockCase{"dense writes", 3, 6000, 1500, 2, 2, 25, false},
                             // Resolution changes, with slices mixed ahead beyond the new count.
                             BlockCase{"rate changes", 4, 6000, 3000, 6, 3, 30, true},
                             BlockCase{"rate changes, other seed", 5, 6000, 3000, 6, 3, 30, true},
                             // Many pops a slice and rare reads: the noted FIFO changes fill up.
                             BlockCase{"pops in every step", 6, 20000, 200, 200, 1, 4000, true},
                             // Blocks that fill up before anything reads them.
                             BlockCase{"long waits", 7, 1500, 200000, 30, 3, 500, true}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                             std::string name;
                             for (const char* s = info.param.name; *s != '\0'; ++s)
                                 name += std::isalnum(static_cast<unsigned char>(*s)) != 0 ? *s : '_';
                             return name;
                         });

}  // namespace
