// Sound registers and the four PSG channels, checked sample by sample
// against values worked out from the hardware rules.
#include "hardware/apu/apu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using gba::ApuSampleRecord;

// Square duty waveforms (1 = high), steps 0-7.
constexpr int kDuty[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 0},
};

// At 32,768 Hz (512 cycles a sample): a square frequency of 2016 moves one
// duty step per sample, a wave frequency of 1984 one wave position.
constexpr uint16_t kSquareOneStepPerSample = 2016;
constexpr uint16_t kWaveOneStepPerSample = 1984;

class ApuPsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        apu.tick(0);  // the first slice is due at once after power-on
        drain();
        apu.write_reg8(0x84, 0x80);  // master on
        apu.write_reg8(0x80, 0x77);  // PSG volumes 7 / 7
        apu.write_reg8(0x82, 0x02);  // PSG at 100 %
    }

    void drain()
    {
        int16_t sink[256];
        while (apu.pop_samples(sink, 256) != 0) {
        }
    }

    // Runs whole slices until n more samples exist; returns their records.
    std::vector<ApuSampleRecord> run(size_t n)
    {
        const uint64_t first = apu.samples_generated;
        while (apu.samples_generated < first + n) apu.tick(1024);
        std::vector<ApuSampleRecord> out(n);
        uint64_t got = 0;
        EXPECT_EQ(apu.read_sample_log(first, n, out.data(), &got), n);
        EXPECT_EQ(got, first);
        drain();
        return out;
    }

    static std::vector<int> channel(const std::vector<ApuSampleRecord>& r, int c)
    {
        std::vector<int> v;
        for (const auto& s : r) v.push_back(c == 1 ? s.ch1 : c == 2 ? s.ch2 : c == 3 ? s.ch3 : s.ch4);
        return v;
    }

    // Square channel 1 or 2: duty/length byte, envelope byte, frequency, restart.
    void square(int n, uint8_t duty_length, uint8_t envelope, uint16_t freq, bool length_enable = false)
    {
        const uint32_t base = n == 1 ? 0x62 : 0x68;
        const uint32_t freq_reg = n == 1 ? 0x64 : 0x6C;
        apu.write_reg8(base, duty_length);
        apu.write_reg8(base + 1, envelope);
        apu.write_reg8(freq_reg, static_cast<uint8_t>(freq));
        apu.write_reg8(freq_reg + 1, static_cast<uint8_t>(0x80 | (length_enable ? 0x40 : 0) | ((freq >> 8) & 7)));
    }

    void restart_square1(uint16_t freq, bool length_enable)
    {
        apu.write_reg8(0x65, static_cast<uint8_t>(0x80 | (length_enable ? 0x40 : 0) | ((freq >> 8) & 7)));
    }

    gba::GbaApu apu;
};

// ---- Square channels ----------------------------------------------------------

TEST_F(ApuPsgTest, DutyWaveformsFollowTheDutyTable)
{
    for (int duty = 0; duty < 4; ++duty) {
        SCOPED_TRACE(duty);
        square(2, static_cast<uint8_t>(duty << 6), 0xF0, kSquareOneStepPerSample);
        const auto v = channel(run(32), 2);
        // Sample i has moved i + 1 duty steps since the restart.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(v[i], kDuty[duty][(i + 1) % 8] ? 15 : -15) << i;
    }
}

TEST_F(ApuPsgTest, TonePeriodFollowsTheFrequencyRegister)
{
    // A tone has 131,072 / (2048 - f) Hz: (2048 - f) / 4 samples per period.
    struct Case {
        uint16_t freq;
        size_t period;
    };
    for (const Case c : {Case{1024, 256}, Case{1536, 128}, Case{1792, 64}, Case{2000, 12}}) {
        SCOPED_TRACE(c.freq);
        square(2, 0x80, 0xF0, c.freq);  // 50 %
        const auto v = channel(run(4 * c.period), 2);
        int highs = 0;
        for (size_t i = 0; i + c.period < v.size(); ++i) ASSERT_EQ(v[i], v[i + c.period]) << i;
        for (size_t i = 0; i < c.period; ++i) highs += v[i] > 0;
        EXPECT_EQ(static_cast<size_t>(highs), c.period / 2);
    }
}

TEST_F(ApuPsgTest, EnvelopeStepsEvery512SamplesPerStepTime)
{
    // Step time 1 down from 15: one step per 512 samples.
    square(2, 0xC0, 0xF1, kSquareOneStepPerSample);  // duty 3: positions 1-6 high
    auto v = channel(run(2048), 2);
    auto level = [&](size_t i) { return std::abs(v[i]); };
    EXPECT_EQ(level(0), 15);
    EXPECT_EQ(level(510), 15);
    EXPECT_EQ(level(511), 14);
    EXPECT_EQ(level(1022), 14);
    EXPECT_EQ(level(1023), 13);
    EXPECT_EQ(level(2047), 11);

    // Step time 2 up from 13: one step per 1,024 samples, stopping at 15.
    square(2, 0xC0, 0xDA, kSquareOneStepPerSample);
    v = channel(run(4096), 2);
    EXPECT_EQ(level(1022), 13);
    EXPECT_EQ(level(1023), 14);
    EXPECT_EQ(level(2047), 15);
    EXPECT_EQ(level(4095), 15);
}

TEST_F(ApuPsgTest, RestartWithSilentEnvelopeLeavesTheChannelOff)
{
    square(1, 0x80, 0x00, 1024);  // initial volume 0, direction down
    EXPECT_EQ(apu.square1.active, 0);
    square(1, 0x80, 0x08, 1024);  // initial volume 0, direction up: it can rise
    EXPECT_EQ(apu.square1.active, 1);
    apu.write_reg8(0x79, 0x00);
    apu.write_reg8(0x7D, 0x80);
    EXPECT_EQ(apu.noise.active, 0);
}

TEST_F(ApuPsgTest, LengthCounterEndsTheChannelAndRestartRefillsIt)
{
    // Length 64 - 63 = 1 unit of 128 samples.
    square(1, 0xBF, 0xF0, 1024, true);
    EXPECT_EQ(apu.square1.length_counter, 1);
    auto v = channel(run(256), 1);
    EXPECT_EQ(std::abs(v[126]), 15);
    EXPECT_EQ(v[127], 0);
    EXPECT_EQ(v[255], 0);
    EXPECT_EQ(apu.square1.active, 0);

    // A restart without a new length write plays the full 64 units.
    restart_square1(1024, true);
    EXPECT_EQ(apu.square1.length_counter, 64);
    v = channel(run(8192 + 64), 1);
    EXPECT_EQ(std::abs(v[8190]), 15);
    EXPECT_EQ(v[8191], 0);

    // Without length enable the channel keeps playing.
    square(1, 0xBF, 0xF0, 1024, false);
    v = channel(run(1024), 1);
    EXPECT_EQ(std::abs(v[1023]), 15);
}

// ---- Sweep (channel 1) ------------------------------------------------------

struct SweepCase {
    uint8_t sweep;  // SOUND1CNT_L
    uint16_t start;
    size_t samples;
    uint16_t frequency_after;
    bool active_after;
    const char* what;
};

class ApuSweepTest : public ApuPsgTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(ApuSweepTest, SweepStepsEvery256SamplesPerStepTime)
{
    const SweepCase c = GetParam();
    apu.write_reg8(0x60, c.sweep);
    square(1, 0x80, 0xF0, c.start);
    run(c.samples);
    EXPECT_EQ(apu.square1.frequency, c.frequency_after) << c.what;
    EXPECT_EQ(apu.square1.active, c.active_after ? 1 : 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ApuSweepTest,
                         ::testing::Values(SweepCase{0x10, 1024, 254, 1024, true, "no step before 256 samples"},
                                           SweepCase{0x10, 1024, 256, 1024, false,
                                                     "up, shift 0: 1024 + 1024 overflows"},
                                           SweepCase{0x18, 1024, 256, 0, true, "down, shift 0: the whole frequency"},
                                           SweepCase{0x11, 1000, 256, 1500, true, "up, shift 1"},
                                           SweepCase{0x11, 1000, 512, 1500, false, "up, shift 1: 1500 + 750 overflows"},
                                           SweepCase{0x1A, 1000, 512, 563, true, "down, shift 2: -250 then -187"},
                                           SweepCase{0x21, 1000, 510, 1000, true, "step time 2: nothing at 256"},
                                           SweepCase{0x21, 1000, 512, 1500, true, "step time 2: first step at 512"},
                                           SweepCase{0x01, 1000, 4096, 1000, true, "step time 0: no sweep"}));

TEST_F(ApuPsgTest, SweepOverflowSilencesFromThatSample)
{
    apu.write_reg8(0x60, 0x10);
    square(1, 0x80, 0xF0, 1024);
    const auto v = channel(run(512), 1);
    EXPECT_EQ(std::abs(v[254]), 15);
    for (size_t i = 255; i < v.size(); ++i) ASSERT_EQ(v[i], 0) << i;
}

// ---- Wave channel --------------------------------------------------------------

TEST_F(ApuPsgTest, WaveRamWritesLandInTheBankThatIsNotPlaying)
{
    apu.write_reg8(0x70, 0x00);  // bank 0 plays
    apu.write_reg8(0x90, 0xAB);
    apu.write_reg8(0x9F, 0xCD);
    EXPECT_EQ(apu.wave.wave_ram[16], 0xAB);
    EXPECT_EQ(apu.wave.wave_ram[31], 0xCD);
    EXPECT_EQ(apu.wave.wave_ram[0], 0);
    apu.write_reg8(0x70, 0x40);  // bank 1 plays
    apu.write_reg8(0x90, 0x12);
    EXPECT_EQ(apu.wave.wave_ram[0], 0x12);
    EXPECT_EQ(apu.wave.wave_ram[16], 0xAB);
}

class ApuWaveTest : public ApuPsgTest {
protected:
    // Bank 0 holds the nibbles 0..15 then 15..0; bank 1 holds 8 everywhere
    // but a 15 at its first position.
    void fill_banks()
    {
        apu.write_reg8(0x70, 0x40);  // writes go to bank 0
        for (uint32_t i = 0; i < 8; ++i) apu.write_reg8(0x90 + i, static_cast<uint8_t>((2 * i) << 4 | (2 * i + 1)));
        for (uint32_t i = 0; i < 8; ++i)
            apu.write_reg8(0x98 + i, static_cast<uint8_t>((15 - 2 * i) << 4 | (14 - 2 * i)));
        apu.write_reg8(0x70, 0x00);  // writes go to bank 1
        for (uint32_t i = 0; i < 16; ++i) apu.write_reg8(0x90 + i, i == 0 ? 0xF8 : 0x88);
    }

    void play(uint8_t control, uint8_t volume)
    {
        apu.write_reg8(0x70, control);
        apu.write_reg8(0x73, volume);
        apu.write_reg8(0x74, static_cast<uint8_t>(kWaveOneStepPerSample));
        apu.write_reg8(0x75, static_cast<uint8_t>(0x80 | (kWaveOneStepPerSample >> 8)));
    }

    static int bank0_nibble(uint32_t pos) { return pos < 16 ? static_cast<int>(pos) : static_cast<int>(31 - pos); }
};

TEST_F(ApuWaveTest, VolumeCodesScaleTheNibbleTowardZero)
{
    struct Case {
        uint8_t reg;  // SOUND3CNT_H high byte
        double scale;
    };
    fill_banks();
    for (const Case c :
         {Case{0x00, 0.0}, Case{0x20, 1.0}, Case{0x40, 0.5}, Case{0x60, 0.25}, Case{0x80, 0.75}, Case{0xE0, 0.75}}) {
        SCOPED_TRACE(static_cast<int>(c.reg));
        play(0x80, c.reg);
        const auto v = channel(run(64), 3);
        for (uint32_t i = 0; i < 64; ++i) {
            const int s = 2 * bank0_nibble((i + 1) % 32) - 15;
            ASSERT_EQ(v[i], static_cast<int>(std::trunc(s * c.scale))) << i;
        }
    }
}

TEST_F(ApuWaveTest, HalfVolumeOfTheExtremes)
{
    fill_banks();
    play(0x80, 0x40);
    const auto v = channel(run(32), 3);
    EXPECT_EQ(v[31], -7);  // position 0: nibble 0, s = -15
    EXPECT_EQ(v[14], 7);   // position 15: nibble 15, s = 15
}

TEST_F(ApuWaveTest, TwoBankModePlaysTheSelectedBankFirst)
{
    fill_banks();
    play(0xE0, 0x20);  // two banks, bank 1 selected, DAC on
    auto v = channel(run(128), 3);
    // Position 0 is bank 1's first nibble (15), positions 32-63 are bank 0.
    EXPECT_EQ(v[63], 15);
    EXPECT_EQ(v[0], 8 * 2 - 15);
    for (uint32_t pos = 32; pos < 64; ++pos) ASSERT_EQ(v[pos - 1], 2 * bank0_nibble(pos - 32) - 15) << pos;
    EXPECT_EQ(v[127], 15);  // 64 positions later: the same sample

    play(0xA0, 0x20);  // two banks, bank 0 first
    v = channel(run(64), 3);
    for (uint32_t pos = 1; pos < 32; ++pos) ASSERT_EQ(v[pos - 1], 2 * bank0_nibble(pos) - 15) << pos;
    EXPECT_EQ(v[31], 15);  // position 32: bank 1 starts
}

TEST_F(ApuWaveTest, DacOffSilencesAndBlocksTheRestart)
{
    fill_banks();
    play(0x80, 0x20);
    apu.write_reg8(0x70, 0x00);
    EXPECT_EQ(apu.wave.active, 0);
    apu.write_reg8(0x75, 0x80 | (kWaveOneStepPerSample >> 8));
    EXPECT_EQ(apu.wave.active, 0);
    for (int x : channel(run(32), 3)) ASSERT_EQ(x, 0);
}

TEST_F(ApuWaveTest, LengthIs256MinusTheWrittenValue)
{
    fill_banks();
    apu.write_reg8(0x72, 0xFF);  // one unit of 128 samples
    apu.write_reg8(0x70, 0x80);
    apu.write_reg8(0x73, 0x20);
    apu.write_reg8(0x74, static_cast<uint8_t>(kWaveOneStepPerSample));
    apu.write_reg8(0x75, 0xC0 | (kWaveOneStepPerSample >> 8));
    EXPECT_EQ(apu.wave.length_counter, 1);
    run(128);
    EXPECT_EQ(apu.wave.active, 0);
    // Ran out: a restart plays 256 units.
    apu.write_reg8(0x75, 0xC0 | (kWaveOneStepPerSample >> 8));
    EXPECT_EQ(apu.wave.length_counter, 256);
    run(256 * 128 - 2);
    EXPECT_EQ(apu.wave.active, 1);
    run(2);
    EXPECT_EQ(apu.wave.active, 0);
    apu.write_reg8(0x72, 0x00);
    EXPECT_EQ(apu.wave.length_counter, 256);
}

// ---- Noise channel -------------------------------------------------------------

class ApuNoiseTest : public ApuPsgTest {
protected:
    // Divisor 8 << 4 << 2 = 512 cycles: one LFSR clock per sample.
    void start(bool seven_bit)
    {
        apu.write_reg8(0x79, 0xF0);
        apu.write_reg8(0x7C, static_cast<uint8_t>(0x40 | (seven_bit ? 0x08 : 0x00)));
        apu.write_reg8(0x7D, 0x80);
    }

    // The LFSR as the hardware clocks it, independent of the APU.
    static std::vector<int> reference(bool seven_bit, size_t n)
    {
        uint32_t lfsr = 0x7FFF;
        std::vector<int> out;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t bit = (lfsr ^ (lfsr >> 1)) & 1;
            lfsr = (lfsr >> 1) | (bit << 14);
            if (seven_bit) lfsr = (lfsr & ~0x40u) | (bit << 6);
            out.push_back((lfsr & 1) ? -15 : 15);
        }
        return out;
    }
};

TEST_F(ApuNoiseTest, FifteenBitModeFromTheRestartValue)
{
    start(false);
    const auto v = channel(run(200), 4);
    // 0x7FFF shifts down with zeros fed in until only bit 0 is left.
    for (int i = 0; i < 14; ++i) EXPECT_EQ(v[i], -15) << i;
    EXPECT_EQ(v[14], 15);
    EXPECT_EQ(v, reference(false, 200));
}

TEST_F(ApuNoiseTest, OutputRepeatsEvery127ClocksInSevenBitMode)
{
    start(true);
    const auto v = channel(run(512), 4);
    EXPECT_EQ(v, reference(true, 512));
    for (size_t i = 0; i + 127 < v.size(); ++i) ASSERT_EQ(v[i], v[i + 127]) << i;
    int highs = 0;
    for (size_t i = 0; i < 127; ++i) highs += v[i] > 0;
    EXPECT_EQ(highs, 63);  // a maximal 7-bit sequence: 64 ones, 63 zeros
}

TEST_F(ApuNoiseTest, OutputRepeatsEvery32767ClocksInFifteenBitMode)
{
    start(false);
    const auto v = channel(run(2 * 32768), 4);
    for (size_t i = 0; i + 32767 < v.size(); ++i) ASSERT_EQ(v[i], v[i + 32767]) << i;
    // No shorter period: 32,767 = 7 x 31 x 151.
    for (size_t divisor : {7u, 31u, 151u}) {
        const size_t p = 32767 / divisor;
        bool differs = false;
        for (size_t i = 0; i + p < v.size() && !differs; ++i) differs = v[i] != v[i + p];
        EXPECT_TRUE(differs) << p;
    }
}

TEST_F(ApuNoiseTest, DivisorAndShiftSetTheClock)
{
    // Divisor code 2 (32) << 2 << 2 = 512 cycles, same as code 0 shift 4.
    apu.write_reg8(0x79, 0xF0);
    apu.write_reg8(0x7C, 0x22);
    apu.write_reg8(0x7D, 0x80);
    EXPECT_EQ(channel(run(64), 4), reference(false, 64));
    // Divisor 8 << 5 << 2 = 1,024 cycles: one clock every second sample.
    apu.write_reg8(0x7C, 0x50);
    apu.write_reg8(0x7D, 0x80);
    const auto v = channel(run(64), 4);
    const auto r = reference(false, 32);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(v[i], i == 0 ? -15 : r[(i - 1) / 2]) << i;  // 0x7FFF: bit 0 set
}

// ---- Mixer control ---------------------------------------------------------------

struct MixCase {
    uint8_t soundcnt_l_low;   // volumes
    uint8_t soundcnt_l_high;  // routing
    uint8_t soundcnt_h_low;   // PSG ratio
    int expected;
};

class ApuMixTest : public ApuPsgTest, public ::testing::WithParamInterface<MixCase> {};

TEST_P(ApuMixTest, PsgPartFollowsVolumesRoutingAndRatio)
{
    const MixCase c = GetParam();
    apu.write_reg8(0x80, c.soundcnt_l_low);
    apu.write_reg8(0x81, c.soundcnt_l_high);
    apu.write_reg8(0x82, c.soundcnt_h_low);
    square(2, 0xC0, 0xF0, kSquareOneStepPerSample);  // +15 at sample 0
    EXPECT_EQ(run(2)[0].mixed, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApuMixTest,
                         ::testing::Values(MixCase{0x77, 0x22, 0x02, 9000},  // 15 x 14 / 14 x 600
                                           MixCase{0x77, 0x22, 0x01, 4200},  // 15 / 2 = 7
                                           MixCase{0x77, 0x22, 0x00, 1800},  // 15 / 4 = 3
                                           MixCase{0x77, 0x22, 0x03, 0},     // PSG silent
                                           MixCase{0x30, 0x22, 0x02, 1800},  // 15 x 3 / 14 = 3
                                           MixCase{0x07, 0x22, 0x01, 1800},  // 15 x 7 / 14 = 7, / 2 = 3
                                           MixCase{0x77, 0x02, 0x02, 9000},  // right only
                                           MixCase{0x77, 0x20, 0x02, 9000},  // left only
                                           MixCase{0x77, 0xDD, 0x02, 0}));   // routed elsewhere

TEST_F(ApuPsgTest, ChannelsSumBeforeScaling)
{
    apu.write_reg8(0x81, 0x33);
    square(1, 0xC0, 0xF0, kSquareOneStepPerSample);
    square(2, 0xC0, 0xA0, kSquareOneStepPerSample);
    EXPECT_EQ(run(2)[0].mixed, (15 + 10) * 600);
}

TEST_F(ApuPsgTest, MasterOffSilencesEveryChannelAndOnDoesNotRestart)
{
    apu.write_reg8(0x81, 0xFF);
    square(1, 0xC0, 0xF0, 1024);
    square(2, 0xC0, 0xF0, 1024);
    apu.write_reg8(0x79, 0xF0);
    apu.write_reg8(0x7D, 0x80);
    apu.write_reg8(0x84, 0x00);
    EXPECT_EQ(apu.square1.active + apu.square2.active + apu.wave.active + apu.noise.active, 0);
    for (const auto& r : run(8)) ASSERT_EQ(r.mixed, 0);
    apu.write_reg8(0x84, 0x80);
    EXPECT_EQ(apu.square1.active + apu.square2.active + apu.noise.active, 0);
    for (const auto& r : run(8)) ASSERT_EQ(r.mixed, 0);
    // Fields other than the active flags are kept.
    EXPECT_EQ(apu.square1.frequency, 1024);
}

TEST_F(ApuPsgTest, WritesAreStoredWhileMasterIsOff)
{
    apu.write_reg8(0x84, 0x00);
    apu.write16(0x62, 0xF03F);  // length 1, duty 0; envelope 15 down
    apu.write16(0x64, 0x0123);
    EXPECT_EQ(apu.square1.length_counter, 1);
    EXPECT_EQ(apu.square1.envelope_initial, 15);
    EXPECT_EQ(apu.square1.frequency, 0x123);
    apu.write32(0x60, 0x80FF0077);  // 0x60-0x63 in order
    EXPECT_EQ(apu.square1.sweep_step, 7);
    EXPECT_EQ(apu.square1.duty, 3);
    EXPECT_EQ(apu.square1.envelope_initial, 8);
}

// ---- The sample log across silence ------------------------------------------------

// Slices mixed with the sound off read back as zero records, over whatever
// the log held at their places, and records after the sound comes back are
// the mixer's again.
TEST_F(ApuPsgTest, SilentSlicesReadAsZeroRecordsOverOlderSound)
{
    const auto sound_on = [this] {
        apu.write_reg8(0x84, 0x80);
        apu.write_reg8(0x80, 0x77);
        apu.write_reg8(0x82, 0x02);
        apu.write_reg8(0x81, 0x22);
        square(2, 0xC0, 0xF0, 0);
    };
    const auto run_to = [this](uint64_t n) {
        while (apu.samples_generated < n) {
            apu.tick(1024);
            drain();
        }
    };
    const auto all_zero = [this](uint64_t from, uint64_t to) {
        std::vector<ApuSampleRecord> rec(static_cast<size_t>(to - from));
        uint64_t first = 0;
        EXPECT_EQ(apu.read_sample_log(from, rec.size(), rec.data(), &first), rec.size());
        EXPECT_EQ(first, from);
        size_t nonzero = 0;
        for (const ApuSampleRecord& r : rec) nonzero += (r.mixed | r.ch2) != 0;
        return nonzero == 0;
    };
    const auto ch2_at = [this](uint64_t at) {
        ApuSampleRecord r;
        EXPECT_EQ(apu.read_sample_log(at, 1, &r, nullptr), 1u);
        return r.ch2;
    };
    constexpr uint64_t kLog = gba::GbaApu::kLogSize;

    struct Case {
        const char* name;
        uint64_t silence;  // samples with the sound off
    };
    for (const Case c : {Case{"short", 1000}, Case{"longer than the log", kLog + 5000}}) {
        SCOPED_TRACE(c.name);
        sound_on();
        run_to(apu.samples_generated + kLog + 64);  // the whole log holds sound
        const uint64_t off_at = apu.samples_generated;
        EXPECT_NE(ch2_at(off_at - 1), 0);
        apu.write_reg8(0x84, 0x00);
        run_to(off_at + c.silence);
        const uint64_t on_at = apu.samples_generated;
        const uint64_t oldest = on_at - std::min<uint64_t>(on_at, kLog);
        // Read while the silence lasts, then once the sound is back.
        EXPECT_TRUE(all_zero(std::max(off_at + 16, oldest), on_at));
        sound_on();
        run_to(on_at + 64);
        EXPECT_TRUE(all_zero(std::max(off_at + 16, oldest + 64), on_at));
        EXPECT_NE(ch2_at(on_at + 32), 0);
        if (off_at >= oldest + 64) {
            EXPECT_NE(ch2_at(off_at - 1), 0);
        }
    }
}

// ---- Lazy mixing inside a slice ------------------------------------------------------

class ApuCatchUpTest : public ApuPsgTest {
protected:
    void SetUp() override
    {
        ApuPsgTest::SetUp();
        apu.write_reg8(0x89, 0x42);  // resolution 1: 256 cycles, 4 samples a slice
        apu.write_reg8(0x81, 0x22);
        square(2, 0xC0, 0xF0, 0);  // duty position 0 of duty 3 for 128 samples: -15
        run(4);
    }
};

TEST_F(ApuCatchUpTest, PositionsMixedEarlyKeepZeroLogRecords)
{
    apu.tick(600);
    apu.write_reg8(0x80, 0x33);
    apu.tick(424);
    ApuSampleRecord rec[4];
    uint64_t first = 0;
    ASSERT_EQ(apu.read_sample_log(apu.samples_generated - 4, 4, rec, &first), 4u);
    EXPECT_EQ(rec[0].mixed, 0);
    EXPECT_EQ(rec[0].ch2, 0);
    EXPECT_EQ(rec[1].mixed, 0);
    EXPECT_EQ(rec[2].mixed, -3600);
    EXPECT_EQ(rec[2].ch2, -15);
    EXPECT_EQ(rec[3].mixed, -3600);
}

TEST_F(ApuCatchUpTest, VolumeWriteMidSliceRingShowsOldThenNew)
{
    apu.tick(600);
    apu.write_reg8(0x80, 0x33);
    apu.tick(424);
    int16_t out[8];
    ASSERT_EQ(apu.pop_samples(out, 8), 4u);
    EXPECT_EQ(out[0], -9000);
    EXPECT_EQ(out[1], -9000);
    EXPECT_EQ(out[2], -3600);  // -15 x 6 / 14 = -6
    EXPECT_EQ(out[3], -3600);
}

TEST_F(ApuCatchUpTest, MasterOffMidSliceKeepsThePositionsMixedBefore)
{
    apu.tick(600);
    apu.write_reg8(0x84, 0x00);
    apu.tick(424);
    int16_t out[8];
    ASSERT_EQ(apu.pop_samples(out, 8), 4u);
    EXPECT_EQ(out[0], -9000);
    EXPECT_EQ(out[1], -9000);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    ApuSampleRecord rec[4];
    uint64_t first = 0;
    ASSERT_EQ(apu.read_sample_log(apu.samples_generated - 4, 4, rec, &first), 4u);
    for (const ApuSampleRecord& r : rec) {
        EXPECT_EQ(r.mixed, 0);
        EXPECT_EQ(r.ch2, 0);
    }
    // Later slices stay silent.
    apu.tick(1024);
    ASSERT_EQ(apu.pop_samples(out, 8), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST_F(ApuCatchUpTest, SoundcntHWriteActsOnTheWholeSlice)
{
    apu.tick(600);
    apu.write_reg8(0x82, 0x01);  // no catch-up: positions 0 and 1 see 50 % too
    apu.tick(424);
    int16_t out[8];
    ASSERT_EQ(apu.pop_samples(out, 8), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], -4200) << i;  // -15 / 2 = -7
}

}  // namespace
