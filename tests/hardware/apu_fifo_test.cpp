// DirectSound FIFOs, the 1,024-cycle time base, the output ring, the sample
// log and the AUD0 section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"

namespace {

using gba::GbaApu;

void drain(GbaApu& apu)
{
    int16_t sink[512];
    while (apu.pop_samples(sink, 512) != 0) {
    }
}

uint32_t bytes_word(int8_t b0, int8_t b1, int8_t b2, int8_t b3)
{
    return uint32_t{static_cast<uint8_t>(b0)} | uint32_t{static_cast<uint8_t>(b1)} << 8 |
           uint32_t{static_cast<uint8_t>(b2)} << 16 | uint32_t{static_cast<uint8_t>(b3)} << 24;
}

// An APU with the first (silent) slice behind it, master on, accumulator 0.
class ApuFifoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        apu.tick(0);
        drain(apu);
        apu.write_reg8(0x84, 0x80);
    }

    // One pop of FIFO A at the slice start, then the slice: its samples.
    std::vector<int16_t> play_slice()
    {
        apu.tick(1024);
        std::vector<int16_t> out(64);
        out.resize(apu.pop_samples(out.data(), out.size()));
        return out;
    }

    int8_t held(const gba::ApuFifo& f) const { return f.samples[0]; }

    GbaApu apu;
};

// ---- The FIFO ring -------------------------------------------------------------------

TEST_F(ApuFifoTest, WordsPlayLowByteFirstThenTheFifoRunsDry)
{
    apu.write32(0xA0, bytes_word(1, 2, 3, 4));
    EXPECT_EQ(apu.fifo_a.count, 1);
    std::vector<int> played;
    for (int i = 0; i < 6; ++i) {
        apu.on_timer_overflow(0);
        played.push_back(held(apu.fifo_a));
    }
    EXPECT_EQ(played, (std::vector<int>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(apu.fifo_a.count, 0);
}

TEST_F(ApuFifoTest, RingHoldsEightWordsAndANinthDropsTheOldest)
{
    for (int w = 1; w <= 9; ++w) apu.write32(0xA0, bytes_word(static_cast<int8_t>(w), 0, 0, 0));
    EXPECT_EQ(apu.fifo_a.count, 8);
    std::vector<int> first_bytes;
    for (int w = 0; w < 8; ++w) {
        apu.on_timer_overflow(0);
        first_bytes.push_back(held(apu.fifo_a));
        for (int i = 0; i < 3; ++i) apu.on_timer_overflow(0);
    }
    EXPECT_EQ(first_bytes, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ApuFifoTest, NeedsDataBelowFourWords)
{
    for (uint8_t count = 0; count <= 8; ++count) {
        apu.fifo_b.count = count;
        EXPECT_EQ(apu.fifo_needs_data(true), count < 4) << int{count};
    }
    apu.fifo_a.count = 3;
    EXPECT_TRUE(apu.fifo_needs_data(false));
}

// The count the timers plan their stops by: for every fill and every byte
// left of the word playing, the pops that find the FIFO with four words or
// more before one finds it needing data.
TEST_F(ApuFifoTest, PopsBeforeDataIsNeededMatchThePops)
{
    for (uint8_t count = 0; count <= 8; ++count) {
        for (uint8_t bytes = 0; bytes <= 4; ++bytes) {
            apu.fifo_b = gba::ApuFifo{};
            for (uint8_t w = 0; w < count; ++w) apu.fifo_push(apu.fifo_b, 0x01010101u * (w + 1));
            apu.fifo_b.bytes_remaining = bytes;
            apu.fifo_b.shift_word = 0x7F7F7F7Fu;
            const uint32_t planned = apu.pops_before_data_needed(true);
            uint32_t pops = 0;
            while (!apu.fifo_needs_data(true) && pops < 100) {
                apu.on_timer_overflow(0);
                ++pops;
            }
            EXPECT_EQ(planned, pops) << int{count} << " words, " << int{bytes} << " bytes left";
        }
    }
}

TEST_F(ApuFifoTest, OnlyWordWritesAtA0AndA4ReachTheFifos)
{
    apu.write16(0xA0, 0x1111);
    apu.write_reg8(0xA4, 0x22);
    EXPECT_EQ(apu.fifo_a.count + apu.fifo_b.count, 0);
    apu.write32(0xA4, 0x33);
    EXPECT_EQ(apu.fifo_b.count, 1);
    EXPECT_EQ(apu.fifo_a.count, 0);
}

TEST_F(ApuFifoTest, ResetBitsEmptyTheRingButKeepTheHeldByte)
{
    apu.write32(0xA0, bytes_word(10, 11, 12, 13));
    apu.write32(0xA0, bytes_word(20, 21, 22, 23));
    apu.write32(0xA4, bytes_word(30, 31, 32, 33));
    apu.on_timer_overflow(0);    // both on timer 0: A plays 10, B plays 30
    apu.write_reg8(0x83, 0x08);  // reset A only
    EXPECT_EQ(apu.fifo_a.count, 0);
    EXPECT_EQ(apu.fifo_b.count, 0);  // B's only word is in its shift register
    std::vector<int> a;
    for (int i = 0; i < 4; ++i) {
        apu.on_timer_overflow(0);
        a.push_back(held(apu.fifo_a));
    }
    EXPECT_EQ(a, (std::vector<int>{11, 12, 13, 0}));            // the second word is gone
    EXPECT_EQ(apu.fifo_a.data[1], bytes_word(20, 21, 22, 23));  // data itself untouched

    apu.write32(0xA4, 1);
    apu.write32(0xA4, 2);
    apu.write_reg8(0x83, 0x80);  // reset B
    EXPECT_EQ(apu.fifo_b.count, 0);
    EXPECT_EQ(apu.fifo_b.write, 0);
    EXPECT_EQ(apu.fifo_b.read, 0);
}

TEST_F(ApuFifoTest, TimerSelectChoosesWhichOverflowPops)
{
    apu.write_reg8(0x83, 0x40);  // B on timer 1, A on timer 0
    apu.write32(0xA0, 0x05);
    apu.write32(0xA4, 0x07);
    apu.on_timer_overflow(1);
    EXPECT_EQ(held(apu.fifo_a), 0);
    EXPECT_EQ(held(apu.fifo_b), 7);
    apu.on_timer_overflow(0);
    EXPECT_EQ(held(apu.fifo_a), 5);
}

// ---- Pop timing inside a slice -----------------------------------------------------

TEST_F(ApuFifoTest, PopTakesEffectFromTheFirstPositionNotYetDue)
{
    apu.write_reg8(0x89, 0x40);  // 256 cycles a sample, 4 positions a slice
    apu.tick(1024);
    drain(apu);
    apu.tick(600);  // positions 0 and 1 are due
    apu.write32(0xA0, 0x5A);
    apu.on_timer_overflow(0);
    const int8_t expected[4] = {0, 0, 0x5A, 0x5A};
    EXPECT_EQ(std::memcmp(apu.fifo_a.samples, expected, 4), 0);
}

TEST_F(ApuFifoTest, HeldValueCarriesIntoTheNextSlice)
{
    apu.write_reg8(0x82, 0x04);  // A at 100 %
    apu.write_reg8(0x83, 0x03);  // A left and right
    apu.write32(0xA0, bytes_word(100, 0, 0, 0));
    apu.tick(512);
    apu.on_timer_overflow(0);  // mid-slice: position 1 onward
    EXPECT_EQ(play_slice(), (std::vector<int16_t>{0, 19200}));
    EXPECT_EQ(play_slice(), (std::vector<int16_t>{19200, 19200}));
}

TEST(ApuFifoTraceDeathTest, TraceRecordsEachPopWhenSwitchedOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("OSTREL_AUDIO_FIFO_TRACE", "1", 1);
            GbaApu apu;
            apu.write_reg8(0x89, 0x40);
            apu.tick(0);
            apu.tick(600);
            apu.write32(0xA0, bytes_word(-3, 0, 0, 0));
            apu.on_timer_overflow(0);  // A, then B (both on timer 0)
            const gba::ApuFifoTraceEntry e = apu.fifo_trace_entry(0);
            const bool ok = gba::apu_fifo_trace_enabled() && e.fifo == 0 && e.until == 424 && e.start == 2 &&
                            e.slots == 4 && e.count == 0 && e.remaining == 4 && static_cast<int8_t>(e.sample) == -3 &&
                            e.base == apu.samples_generated && apu.fifo_trace_entry(1).fifo == 1 &&
                            apu.fifo_trace_entry(2).slots == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ApuFifoTraceOff, NothingIsTracedWithoutTheSwitch)
{
    if (gba::apu_fifo_trace_enabled()) GTEST_SKIP() << "OSTREL_AUDIO_FIFO_TRACE is set";
    GbaApu apu;
    apu.write32(0xA0, 1);
    apu.on_timer_overflow(0);
    EXPECT_EQ(apu.trace_count, 0u);
    EXPECT_EQ(apu.fifo_trace_entry(0).slots, 0u);
}

// ---- DirectSound mix ---------------------------------------------------------------

struct DirectCase {
    uint8_t soundcnt_h_low;
    uint8_t soundcnt_h_high;
    int8_t a;
    int8_t b;
    int expected;
    const char* what;
};

class ApuDirectMixTest : public ApuFifoTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(ApuDirectMixTest, VolumeAndPanningBitsOfSoundcntH)
{
    const DirectCase c = GetParam();
    apu.write_reg8(0x82, c.soundcnt_h_low);
    apu.write_reg8(0x83, c.soundcnt_h_high);  // both FIFOs on timer 0
    apu.write32(0xA0, bytes_word(c.a, 0, 0, 0));
    apu.write32(0xA4, bytes_word(c.b, 0, 0, 0));
    apu.on_timer_overflow(0);
    const auto out = play_slice();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], c.expected) << c.what;
    EXPECT_EQ(out[1], c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApuDirectMixTest,
    ::testing::Values(DirectCase{0x04, 0x03, 100, 0, 19200, "A 100 % both sides: (400 + 400) x 24"},
                      DirectCase{0x00, 0x03, 100, 0, 9600, "A 50 % both sides"},
                      DirectCase{0x04, 0x01, 100, 0, 9600, "A right only"},
                      DirectCase{0x04, 0x02, 100, 0, 9600, "A left only"},
                      DirectCase{0x04, 0x00, 100, 0, 0, "A routed nowhere"},
                      DirectCase{0x08, 0x30, 0, -100, -19200, "B 100 % both sides"},
                      DirectCase{0x04, 0x23, 100, 50, 21600, "A 100 % both + B 50 % left: (800 + 100) x 24"},
                      DirectCase{0x0C, 0x33, 127, 127, 32767, "48,768 clamps"},
                      DirectCase{0x0C, 0x33, -128, -128, -32767, "-49,152 clamps to -32,767"}));

TEST_F(ApuFifoTest, MasterOffSilencesFifoData)
{
    apu.write_reg8(0x82, 0x04);
    apu.write_reg8(0x83, 0x03);
    apu.write32(0xA0, bytes_word(100, 100, 100, 100));
    apu.write_reg8(0x84, 0x00);
    apu.on_timer_overflow(0);
    EXPECT_EQ(play_slice(), (std::vector<int16_t>{0, 0}));
}

TEST_F(ApuFifoTest, PsgAndFifoAddUp)
{
    apu.write_reg8(0x80, 0x77);
    apu.write_reg8(0x81, 0x22);
    apu.write_reg8(0x82, 0x06);  // PSG 100 %, A 100 %
    apu.write_reg8(0x83, 0x03);
    apu.write_reg8(0x69, 0xF0);
    apu.write_reg8(0x68, 0xC0);  // duty 3: high at position 1
    apu.write_reg8(0x6C, 0xE0);  // frequency 2016: one duty step a sample
    apu.write_reg8(0x6D, 0x87);
    apu.write32(0xA0, bytes_word(10, 0, 0, 0));
    apu.on_timer_overflow(0);
    EXPECT_EQ(play_slice()[0], 9000 + 1920);
    apu.write_reg8(0x82, 0x07);  // PSG ratio 3: only the FIFO is left
    EXPECT_EQ(apu.square2.active, 1);
    EXPECT_EQ(play_slice(), (std::vector<int16_t>{1920, 1920}));
}

// ---- Time base and sample rate --------------------------------------------------------

TEST(ApuTimeBase, FirstTickCompletesASliceAtOnce)
{
    GbaApu apu;
    EXPECT_EQ(apu.cycles_until_event(), 1u);
    apu.tick(0);
    EXPECT_EQ(apu.samples_generated, 2u);
    EXPECT_EQ(apu.cycles_until_event(), 1024u);
    int16_t out[4] = {1, 1, 1, 1};
    EXPECT_EQ(apu.pop_samples(out, 4), 2u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    apu.tick(1000);
    EXPECT_EQ(apu.cycles_until_event(), 24u);
    EXPECT_EQ(apu.samples_generated, 2u);
}

TEST(ApuTimeBase, SoundbiasResolutionSetsTheRate)
{
    struct Case {
        uint8_t high;
        uint32_t cycles;
        uint32_t per_slice;
        uint64_t per_second;
    };
    for (const Case c : {Case{0x02, 512, 2, 32768}, Case{0x42, 256, 4, 65536}, Case{0x82, 128, 8, 131072},
                         Case{0xC2, 64, 16, 262144}}) {
        SCOPED_TRACE(int{c.high});
        GbaApu apu;
        EXPECT_EQ(apu.cycles_per_sample, 512u);  // 32,768 Hz after reset
        apu.tick(0);
        apu.write_reg8(0x89, c.high);
        EXPECT_EQ(apu.cycles_per_sample, c.cycles);
        EXPECT_EQ(apu.samples_per_event(), c.per_slice);
        const uint64_t before = apu.samples_generated;
        for (uint32_t s = 0; s < 16384; ++s) apu.tick(1024);  // 16,777,216 cycles
        EXPECT_EQ(apu.samples_generated - before, c.per_second);
    }
}

TEST(ApuTimeBase, SetSoundbiasAndLowByteKeepTheResolution)
{
    GbaApu apu;
    apu.set_soundbias(0x4200);
    EXPECT_EQ(apu.cycles_per_sample, 256u);
    apu.write_reg8(0x88, 0x00);
    EXPECT_EQ(apu.soundbias, 0x4200);
    EXPECT_EQ(apu.cycles_per_sample, 256u);
}

// ---- FIFO DMA on the real bus ------------------------------------------------------------

// Timer 0 overflows every 512 cycles, once per output sample; FIFO A is fed
// by DMA channel 1 from EWRAM, as a game streams DirectSound.
class ApuFifoDmaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (size_t i = 0; i < kBytes; ++i) {
            data[i] = static_cast<int8_t>(static_cast<int>((i * 37) % 200) - 100);
            bus->ewram()[i] = static_cast<uint8_t>(data[i]);
        }
        bus->apu.tick(0);
        drain(bus->apu);
        bus->write16(0x04000084, 0x0080);  // master on
        bus->write16(0x04000082, 0x0B04);  // A 100 %, both sides, timer 0, reset
        bus->write32(0x040000BC, 0x02000000);
        bus->write32(0x040000C0, 0x040000A0);
        bus->write16(0x040000C6, 0xB640);  // enable, FIFO timing, 32-bit, repeat, fixed destination
        bus->write16(0x04000100, 0xFE00);  // 512 cycles to overflow
        bus->write16(0x04000102, 0x0080);
    }

    // Steps as the scheduler does: APU first, never past a device event.
    void advance(uint32_t cycles)
    {
        while (cycles > 0) {
            const uint32_t step =
                std::max(1u, std::min({cycles, bus->apu.cycles_until_event(), bus->io.cycles_to_timer_event()}));
            bus->apu.tick(step);
            bus->io.tick_timers(step);
            cycles -= step;
        }
    }

    static constexpr size_t kBytes = 1024;
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    int8_t data[kBytes] = {};
};

TEST_F(ApuFifoDmaTest, TimerDrivenDmaKeepsTheStreamUnbroken)
{
    constexpr uint32_t kPops = 200;
    advance(512 * kPops);
    std::vector<int16_t> out(kPops);
    ASSERT_EQ(bus->apu.pop_samples(out.data(), out.size()), kPops);
    // Sample 0 predates the first pop, pop 1 finds the FIFO empty; from
    // then on sample j plays byte j - 2: 4 x 2 sides x 24 per unit.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    for (uint32_t j = 2; j < kPops; ++j) ASSERT_EQ(out[j], data[j - 2] * 192) << j;
}

TEST_F(ApuFifoDmaTest, RefillIsAskedOnlyBelowFourWords)
{
    // Refills happen at pop 1 (empty), pop 3 (3 words left) and then every
    // 16 pops, each time the FIFO has dropped to 3 words.
    advance(512 * 2);
    EXPECT_EQ(bus->io.dma_runs[1], 1u);
    EXPECT_EQ(bus->apu.fifo_a.count, 3);
    advance(512);
    EXPECT_EQ(bus->io.dma_runs[1], 2u);
    EXPECT_EQ(bus->apu.fifo_a.count, 7);
    advance(512 * 15);
    EXPECT_EQ(bus->io.dma_runs[1], 2u);
    advance(512);
    EXPECT_EQ(bus->io.dma_runs[1], 3u);
    advance(512 * 160);
    EXPECT_EQ(bus->io.dma_runs[1], 13u);
    EXPECT_LE(bus->apu.fifo_a.count, 8);
    EXPECT_EQ(bus->io.dma_runs[2], 0u);
}

// ---- Output ring and sample log -----------------------------------------------------------

TEST(ApuOutput, PullingMoreThanBufferedReturnsWhatIsThere)
{
    GbaApu apu;
    apu.tick(0);
    apu.tick(1024 * 3);
    std::vector<int16_t> out(100);
    EXPECT_EQ(apu.pop_samples(out.data(), 100), 8u);
    EXPECT_EQ(apu.pop_samples(out.data(), 100), 0u);
    apu.tick(1024);
    EXPECT_EQ(apu.pop_samples(out.data(), 0), 0u);
    EXPECT_EQ(apu.pop_samples(out.data(), 1), 1u);
    EXPECT_EQ(apu.buffered_samples(), 1u);
}

TEST(ApuOutput, FullRingDropsTheOldestSamples)
{
    GbaApu apu;
    for (int i = 0; i < 16384; ++i) apu.push_output_sample(static_cast<int16_t>(i));
    EXPECT_EQ(apu.buffered_samples(), 16383u);
    std::vector<int16_t> out(20000);
    ASSERT_EQ(apu.pop_samples(out.data(), out.size()), 16383u);
    EXPECT_EQ(out.front(), 1);
    EXPECT_EQ(out[16382], 16383);
    EXPECT_EQ(apu.samples_generated, 16384u);

    for (int i = 0; i < 20000; ++i) apu.push_output_sample(static_cast<int16_t>(i));
    ASSERT_EQ(apu.pop_samples(out.data(), out.size()), 16383u);
    EXPECT_EQ(out.front(), 20000 - 16383);
    EXPECT_EQ(out[16382], 19999);
}

// Silent slices run in one tick leave the ring as slice-by-slice ticks
// leave it: the same zeros at the same places, over the end of the ring and
// past its size, and the same oldest samples dropped from a full ring.
TEST(ApuOutput, SilenceInOneTickFillsTheRingAsSliceBySlice)
{
    struct Case {
        const char* what;
        uint64_t write_at;  // where the ring's next sample goes when the silence starts
        uint64_t slices;    // silent slices
        bool drain_first;   // the samples before read first
    };
    constexpr uint64_t kRing = GbaApu::kRingSize;
    const Case cases[] = {
        {"across the ring's end", kRing - 3, 5, true},
        {"onto unread samples", kRing - 3, 5, false},
        {"longer than the ring", 100, kRing + 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbaApu one, each;
        for (GbaApu* apu : {&one, &each}) {
            apu->tick(0);
            drain(*apu);
            for (int16_t v = 1; apu->ring_write != c.write_at; ++v) apu->push_output_sample(v);
            if (c.drain_first) drain(*apu);
        }
        ASSERT_TRUE(one.mixes_silence());
        ASSERT_GE(one.samples_per_event(), 2u);
        one.tick(static_cast<uint32_t>(c.slices * GbaApu::kSliceCycles));
        for (uint64_t i = 0; i < c.slices; ++i) each.tick(GbaApu::kSliceCycles);
        EXPECT_EQ(one.samples_generated, each.samples_generated);
        EXPECT_EQ(one.ring_write, each.ring_write);
        EXPECT_EQ(one.ring_read, each.ring_read);
        EXPECT_EQ(one.ring, each.ring);
    }
}

// Silent slices leave the ring, the sample log, the slice positions and the FIFOs' held
// output as pushing their samples one by one does: at each rate, across the ring's end, onto
// unread samples, and after positions mixed ahead of time (which play first). Positions past
// the slice's count keep what they held.
TEST(ApuOutput, SilentSlicesPushTheirSamplesOneByOne)
{
    struct Case {
        const char* what;
        uint8_t bias_high;  // SOUNDBIAS bits 8-15: the rate
        uint64_t write_at;  // where the ring's next sample goes when the silence starts
        bool drain_first;   // the samples before read first
        bool mixed_ahead;   // a sound mixed up to the middle of the first slice
    };
    constexpr uint64_t kRing = GbaApu::kRingSize;
    constexpr uint32_t kSlices = 4;
    const Case cases[] = {
        {"32 kHz", 0x02, 100, true, false},
        {"32 kHz, mixed ahead", 0x02, 100, true, true},
        {"65 kHz across the ring's end", 0x42, kRing - 3, true, false},
        {"262 kHz across the ring's end, mixed ahead", 0xC2, kRing - 17, true, true},
        {"262 kHz onto unread samples", 0xC2, kRing - 20, false, false},
        {"131 kHz onto unread samples, mixed ahead", 0x82, 200, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbaApu apu;
        apu.tick(0);
        drain(apu);
        apu.write_reg8(0x89, c.bias_high);
        const uint32_t n = apu.samples_per_event();
        if (c.mixed_ahead) {
            apu.write_reg8(0x84, 0x80);
            apu.write_reg8(0x80, 0x77);
            apu.write_reg8(0x81, 0x22);
            apu.write_reg8(0x82, 0x02);
            apu.write_reg8(0x68, 0xC0);  // square 2: duty 3, full volume, restarted
            apu.write_reg8(0x69, 0xF0);
            apu.write_reg8(0x6D, 0x80);
        }
        apu.tick(600);
        if (c.mixed_ahead) apu.write_reg8(0x84, 0x00);  // mixes the positions due, then the sound is off
        ASSERT_EQ(apu.slice_count != 0, c.mixed_ahead);
        for (int16_t v = 1; apu.ring_write != c.write_at; ++v) apu.push_output_sample(v);
        if (c.drain_first) drain(apu);
        for (uint32_t k = 0; k < 16; ++k) {
            apu.fifo_a.samples[k] = static_cast<int8_t>(k + 1);
            apu.fifo_b.samples[k] = static_cast<int8_t>(-static_cast<int>(k) - 1);
            if (k >= n) apu.slice_buffer[k] = static_cast<int16_t>(1000 + k);
        }

        // The same ring, pushed to sample by sample.
        GbaApu one_by_one;
        one_by_one.ring = apu.ring;
        one_by_one.ring_write = apu.ring_write;
        one_by_one.ring_read = apu.ring_read;
        one_by_one.samples_generated = apu.samples_generated;
        for (uint32_t k = 0; k < kSlices * n; ++k)
            one_by_one.push_output_sample(k < apu.slice_count ? apu.slice_buffer[k] : 0);
        const int16_t zeros[16] = {};
        std::vector<int16_t> kept(apu.slice_buffer + n, apu.slice_buffer + 16);
        const uint64_t first = apu.samples_generated;

        apu.tick(1024 - 600);
        for (uint32_t s = 1; s < kSlices; ++s) apu.tick(1024);
        EXPECT_EQ(apu.samples_generated, one_by_one.samples_generated);
        EXPECT_EQ(apu.ring_write, one_by_one.ring_write);
        EXPECT_EQ(apu.ring_read, one_by_one.ring_read);
        EXPECT_EQ(apu.ring, one_by_one.ring);
        EXPECT_EQ(apu.slice_count, 0u);
        EXPECT_TRUE(std::equal(apu.slice_buffer, apu.slice_buffer + n, zeros));
        EXPECT_EQ(std::vector<int16_t>(apu.slice_buffer + n, apu.slice_buffer + 16), kept);
        for (uint32_t k = 0; k < 16; ++k) {
            EXPECT_EQ(apu.fifo_a.samples[k], static_cast<int8_t>(n)) << k;
            EXPECT_EQ(apu.fifo_b.samples[k], static_cast<int8_t>(-static_cast<int>(n))) << k;
        }
        std::vector<gba::ApuSampleRecord> rec(kSlices * n);
        ASSERT_EQ(apu.read_sample_log(first, rec.size(), rec.data(), nullptr), rec.size());
        for (const gba::ApuSampleRecord& r : rec) EXPECT_EQ(r.mixed | r.ch2 | r.direct_a | r.direct_b, 0);
    }
}

TEST(ApuOutput, SampleLogKeepsTheNewest262144Records)
{
    GbaApu apu;
    for (uint64_t i = 0; i < GbaApu::kLogSize + 10; ++i) {
        apu.log_sample(gba::ApuSampleRecord{static_cast<int16_t>(i & 0x7FFF), 0, 0, 0, 0, 0, 0});
        apu.push_output_sample(0);
    }
    gba::ApuSampleRecord rec[4];
    uint64_t first = 99;
    EXPECT_EQ(apu.read_sample_log(0, 4, rec, &first), 4u);
    EXPECT_EQ(first, 10u);  // older records are gone
    EXPECT_EQ(rec[0].mixed, 10);
    EXPECT_EQ(apu.read_sample_log(GbaApu::kLogSize + 8, 4, rec, &first), 2u);
    EXPECT_EQ(first, GbaApu::kLogSize + 8);
    EXPECT_EQ(apu.read_sample_log(GbaApu::kLogSize + 10, 4, rec, &first), 0u);
    EXPECT_EQ(apu.read_sample_log(5, 0, rec, &first), 0u);
    EXPECT_EQ(first, 5u);

    GbaApu empty;
    EXPECT_EQ(empty.read_sample_log(7, 4, rec, &first), 0u);
    EXPECT_EQ(first, 7u);
}

TEST_F(ApuFifoTest, SampleLogBreaksTheMixDown)
{
    apu.write_reg8(0x82, 0x0C);
    apu.write_reg8(0x83, 0x33);
    apu.write32(0xA0, bytes_word(-5, 0, 0, 0));
    apu.write32(0xA4, bytes_word(9, 0, 0, 0));
    apu.on_timer_overflow(0);
    const uint64_t first = apu.samples_generated;
    apu.tick(1024);
    gba::ApuSampleRecord rec[2];
    ASSERT_EQ(apu.read_sample_log(first, 2, rec, nullptr), 2u);
    EXPECT_EQ(rec[1].mixed, (-5 + 9) * 192);
    EXPECT_EQ(rec[1].direct_a, -5);
    EXPECT_EQ(rec[1].direct_b, 9);
    EXPECT_EQ(apu.fifo_status(true).samples[0], 9);
    EXPECT_EQ(apu.fifo_status(false).count, 0);
}

// ---- AUD0 ------------------------------------------------------------------------------------

class ApuStateTest : public ::testing::Test {
protected:
    // Channels 1 and 2, both FIFOs, a mid-slice accumulator and early-mixed
    // positions: everything AUD0 carries.
    static void busy(GbaApu& apu)
    {
        apu.tick(0);
        apu.write_reg8(0x84, 0x80);
        apu.write_reg8(0x80, 0x75);
        apu.write_reg8(0x81, 0x33);
        apu.write_reg8(0x82, 0x0E);
        apu.write_reg8(0x83, 0x37);
        apu.write_reg8(0x60, 0x2B);
        apu.write16(0x62, 0xA7C5);
        apu.write16(0x64, 0xC6A0);
        apu.write16(0x68, 0x6B40);
        apu.write16(0x6C, 0x8723);
        for (int i = 0; i < 5; ++i) apu.write32(0xA0, bytes_word(static_cast<int8_t>(i), 40, -40, 7));
        apu.write32(0xA4, bytes_word(-9, 9, -9, 9));
        for (int s = 0; s < 300; ++s) {
            apu.tick(512);
            apu.on_timer_overflow(0);
            if (s % 3 == 0) apu.on_timer_overflow(1);
        }
        apu.tick(700);
        apu.write_reg8(0x80, 0x77);  // leaves one position mixed early
    }
};

TEST_F(ApuStateTest, RoundTripRestoresChannelsOneTwoFifosAndRing)
{
    GbaApu a;
    busy(a);
    std::vector<uint8_t> saved;
    a.save_state(saved);
    ASSERT_EQ(saved.size(), 33042u);

    GbaApu b;
    ostrel::SectionReader reader(saved.data(), saved.size());
    b.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
    std::vector<uint8_t> again;
    b.save_state(again);
    EXPECT_EQ(again, saved);
    EXPECT_EQ(b.slice_count, 1u);
    EXPECT_EQ(b.cycle_accumulator, a.cycle_accumulator);

    // Both go on identically.
    for (int s = 0; s < 100; ++s) {
        a.tick(512);
        b.tick(512);
        a.on_timer_overflow(0);
        b.on_timer_overflow(0);
    }
    std::vector<int16_t> out_a(20000);
    std::vector<int16_t> out_b(20000);
    const size_t na = a.pop_samples(out_a.data(), out_a.size());
    ASSERT_EQ(b.pop_samples(out_b.data(), out_b.size()), na);
    EXPECT_EQ(out_a, out_b);
}

TEST_F(ApuStateTest, LoadLeavesWaveAndNoiseSilentAndKeepsTheirRouting)
{
    GbaApu a;
    busy(a);
    a.write_reg8(0x70, 0x80);
    a.write_reg8(0x73, 0x20);
    a.write_reg8(0x75, 0x87);
    a.write_reg8(0x79, 0xF0);
    a.write_reg8(0x7D, 0x80);
    ASSERT_EQ(a.wave.active + a.noise.active, 2);
    std::vector<uint8_t> saved;
    a.save_state(saved);

    GbaApu b;
    b.write_reg8(0x81, 0xC0);  // channels 3 and 4 routed left
    b.wave.wave_ram[3] = 0x55;
    ostrel::SectionReader reader(saved.data(), saved.size());
    b.load_state(reader);
    EXPECT_EQ(b.wave.active + b.noise.active, 0);
    EXPECT_EQ(b.wave.wave_ram[3], 0);
    EXPECT_EQ(b.wave.length_counter, 256);
    EXPECT_EQ(b.noise.lfsr, 0x7FFF);
    EXPECT_EQ(b.route_left[2] + b.route_left[3], 2);
    EXPECT_EQ(b.route_right[2] + b.route_right[3], 0);
    EXPECT_EQ(b.route_left[0], a.route_left[0]);
}

TEST_F(ApuStateTest, ShortPayloadsReadZerosAndClearTheFlag)
{
    GbaApu a;
    busy(a);
    std::vector<uint8_t> saved;
    a.save_state(saved);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{35}, size_t{100}, size_t{203}, size_t{214}, size_t{1000},
                       saved.size() - 33, saved.size() - 1}) {
        SCOPED_TRACE(cut);
        GbaApu b;
        ostrel::SectionReader reader(saved.data(), cut);
        b.load_state(reader);
        EXPECT_FALSE(reader.ok);
        // Whatever was cut off, the machine stays usable.
        EXPECT_TRUE(b.cycles_per_sample == 512 || b.cycles_per_sample == 256) << b.cycles_per_sample;
        EXPECT_LE(b.cycle_accumulator, 1024u);
        EXPECT_LE(b.slice_count, 16u);
        b.tick(4096);
        std::vector<int16_t> out(64);
        b.pop_samples(out.data(), out.size());
    }
    GbaApu empty;
    ostrel::SectionReader nothing(saved.data(), 0);
    empty.load_state(nothing);
    EXPECT_EQ(empty.cycles_per_sample, 512u);  // rate 0 read back: the SOUNDBIAS rate
    EXPECT_EQ(empty.master_enable, 0);
    EXPECT_EQ(empty.ring_write, 0u);
}

TEST_F(ApuStateTest, SectionWithNoStorageReadsAsEmpty)
{
    // An empty section can come without a buffer behind it (a null pointer).
    GbaApu a;
    busy(a);
    ostrel::SectionReader none(nullptr, 0);
    a.load_state(none);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(a.cycles_per_sample, 512u);
    EXPECT_EQ(a.master_enable, 0);
    EXPECT_EQ(a.buffered_samples(), 0u);
}

// Payload offsets of the fields that can break the machine.
constexpr size_t kRateAt = 202;
constexpr size_t kAccumulatorAt = 206;
constexpr size_t kRingLengthAt = 210;
constexpr size_t kRingAt = 214;

void put32(std::vector<uint8_t>& p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(ApuStateTest, OutOfRangeValuesAreBroughtIntoRange)
{
    GbaApu a;
    std::vector<uint8_t> p;
    a.save_state(p);
    const size_t tail = kRingAt + 2 * GbaApu::kRingSize;
    p[1] = 0xFF;       // duty code
    p[2] = 200;        // length counter
    p[7] = 99;         // current volume
    p[16] = 30;        // duty position
    p[65] = 9;         // left PSG volume
    p[71] = 0x0E;      // ratio code
    p[72 + 32] = 200;  // FIFO A write index
    p[72 + 33] = 9;    // read index
    p[72 + 34] = 77;   // count
    p[72 + 40] = 50;   // bytes remaining
    put32(p, kRateAt, 0);
    put32(p, kAccumulatorAt, 99999);
    put32(p, tail, 70000);      // ring write index (low word)
    put32(p, tail + 8, 16384);  // ring read index
    put32(p, tail + 56, 999);   // slice count

    GbaApu b;
    ostrel::SectionReader reader(p.data(), p.size());
    b.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_LE(b.square1.duty, 3);
    EXPECT_LE(b.square1.length_counter, 64);
    EXPECT_LE(b.square1.volume, 15);
    EXPECT_LT(b.square1.duty_position, 8);
    EXPECT_LE(b.psg_volume_left, 7);
    EXPECT_LE(b.psg_ratio, 3);
    EXPECT_LT(b.fifo_a.write, 8);
    EXPECT_LT(b.fifo_a.read, 8);
    EXPECT_LE(b.fifo_a.count, 8);
    EXPECT_LE(b.fifo_a.bytes_remaining, 4);
    EXPECT_EQ(b.cycles_per_sample, 512u);
    EXPECT_EQ(b.cycle_accumulator, 1024u);
    EXPECT_LT(b.ring_write, GbaApu::kRingSize);
    EXPECT_LT(b.ring_read, GbaApu::kRingSize);
    EXPECT_LE(b.slice_count, 16u);

    // And it runs: FIFO pops, pushes, slices and pulls stay in bounds.
    b.write_reg8(0x84, 0x80);
    for (int s = 0; s < 64; ++s) {
        b.write32(0xA0, 0x01020304);
        b.tick(512);
        b.on_timer_overflow(0);
        b.square1.active = 1;
    }
    std::vector<int16_t> out(GbaApu::kRingSize);
    b.pop_samples(out.data(), out.size());
}

TEST_F(ApuStateTest, RingLengthOtherThanTheRingIsCutOrPadded)
{
    GbaApu a;
    std::vector<uint8_t> p;
    a.save_state(p);
    const std::vector<uint8_t> head(p.begin(), p.begin() + kRingAt);
    std::vector<uint8_t> tail(p.begin() + kRingAt + 2 * GbaApu::kRingSize, p.end());
    put32(tail, 16, 12345);  // samples_generated, low word: read only if the ring was skipped right

    for (uint32_t n : {10u, 100000u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> payload = head;
        put32(payload, kRingLengthAt, n);
        for (uint32_t i = 0; i < n; ++i) {
            payload.push_back(static_cast<uint8_t>(i + 1));
            payload.push_back(static_cast<uint8_t>((i + 1) >> 8));
        }
        payload.insert(payload.end(), tail.begin(), tail.end());
        GbaApu b;
        ostrel::SectionReader reader(payload.data(), payload.size());
        b.load_state(reader);
        EXPECT_TRUE(reader.ok);
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_EQ(b.samples_generated, 12345u);
        ASSERT_EQ(b.ring.size(), GbaApu::kRingSize);
        EXPECT_EQ(b.ring[0], 1);
        EXPECT_EQ(b.ring[9], 10);
        EXPECT_EQ(b.ring[GbaApu::kRingSize - 1], n > GbaApu::kRingSize ? static_cast<int16_t>(GbaApu::kRingSize) : 0);
    }

    // A length beyond what the payload holds is a short payload.
    std::vector<uint8_t> payload = head;
    put32(payload, kRingLengthAt, 0xFFFFFFFFu);
    payload.insert(payload.end(), 40000, 0);
    GbaApu b;
    ostrel::SectionReader reader(payload.data(), payload.size());
    b.load_state(reader);
    EXPECT_FALSE(reader.ok);
}

}  // namespace
