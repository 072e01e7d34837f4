// The sound unit's samples brought to the host rate, fed in frame-sized
// blocks as the frame work pulls them: the count follows the rate, tones
// keep their pitch and level, and what lies above the host's Nyquist
// frequency does not fold back into the band.
#include "session/record/audio_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using ostrel::AudioRateConverter;
using ostrel::kHostAudioRate;

constexpr double kPi = 3.14159265358979323846;
constexpr double kLevel = 20000.0;
constexpr double kFrameCycles = 280896.0;
constexpr double kCpuHz = 16777216.0;

std::vector<int16_t> tone(double hz, uint32_t rate, size_t count)
{
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(std::lrint(kLevel * std::sin(2 * kPi * hz * i / rate)));
    return out;
}

// Converts in the blocks a run of frames gives at this rate (548 or 549 at
// 32,768 Hz, ...), each at most what one frame may pull.
std::vector<int16_t> convert_by_frames(AudioRateConverter& c, const std::vector<int16_t>& in, uint32_t rate)
{
    std::vector<int16_t> out;
    std::vector<int16_t> buffer(8192 * 2);
    double due = 0.0;
    for (size_t at = 0; at < in.size();) {
        due += kFrameCycles * rate / kCpuHz;
        size_t n = static_cast<size_t>(due) - at;
        n = std::min({n, in.size() - at, AudioRateConverter::inputs_for(2048, rate)});
        const size_t got = c.convert(in.data() + at, n, rate, buffer.data());
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        at += n;
    }
    return out;
}

// Largest distance from the ideal tone at the host rate, at the best of the
// delays 0 to 32 host samples in quarter steps (the filters delay the tone).
double error_from_tone(const std::vector<int16_t>& out, double hz, size_t skip)
{
    double best = 1e9;
    for (double d = 0.0; d <= 32.0; d += 0.25) {
        double worst = 0.0;
        for (size_t t = skip; t < out.size(); ++t) {
            const double want = kLevel * std::sin(2 * kPi * hz * (static_cast<double>(t) - d) / kHostAudioRate);
            worst = std::max(worst, std::fabs(out[t] - want));
        }
        best = std::min(best, worst);
    }
    return best;
}

TEST(AudioRate, EveryResolutionGivesTheHostRateAtPitchAndLevel)
{
    const uint32_t rates[] = {32768, 65536, 131072, 262144};
    for (const uint32_t rate : rates) {
        for (const double hz : {440.0, 3000.0}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << hz << " Hz tone");
            AudioRateConverter c;
            const size_t seconds_in = rate / 2;  // half a second
            const std::vector<int16_t> in = tone(hz, rate, seconds_in);
            const std::vector<int16_t> out = convert_by_frames(c, in, rate);
            EXPECT_EQ(out.size(), kHostAudioRate / 2) << "duration";
            EXPECT_LT(error_from_tone(out, hz, 64), 0.002 * kLevel);
        }
    }
}

TEST(AudioRate, HostRateSamplesPassUnchanged)
{
    AudioRateConverter c;
    const std::vector<int16_t> in = tone(1234.0, kHostAudioRate, 2048);
    std::vector<int16_t> out(2048);
    ASSERT_EQ(c.convert(in.data(), in.size(), kHostAudioRate, out.data()), 2048u);
    EXPECT_EQ(out, in);
    // So do samples of a rate the sound unit never mixes at.
    ASSERT_EQ(c.convert(in.data(), 100, 48000, out.data()), 100u);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 100, out.begin()));
}

TEST(AudioRate, ToneAboveTheHostBandIsFilteredOut)
{
    for (const uint32_t rate : {131072u, 262144u}) {
        SCOPED_TRACE(rate);
        AudioRateConverter c;
        const std::vector<int16_t> out = convert_by_frames(c, tone(50000.0, rate, rate / 4), rate);
        int peak = 0;
        for (size_t i = 64; i < out.size(); ++i) peak = std::max(peak, std::abs(static_cast<int>(out[i])));
        EXPECT_LT(peak, 0.01 * kLevel) << "folded back to " << kHostAudioRate - 50000 << " Hz";
    }
}

TEST(AudioRate, InputsForAFrameNeverMakeMoreThanItsHostSamples)
{
    for (const uint32_t rate : {32768u, 65536u, 131072u, 262144u}) {
        AudioRateConverter c;
        const size_t n = AudioRateConverter::inputs_for(2048, rate);
        EXPECT_EQ(n, 2048u * rate / kHostAudioRate);
        const std::vector<int16_t> in(n, 1000);
        std::vector<int16_t> out(4096, 0);
        // Also from a stage left half-way through its pair.
        c.convert(in.data(), 1, rate, out.data());
        EXPECT_LE(c.convert(in.data(), n, rate, out.data()), 2048u) << rate;
    }
}

TEST(AudioRate, ARateChangeStartsAfresh)
{
    AudioRateConverter c;
    const std::vector<int16_t> loud(64, 30000);
    std::vector<int16_t> out(256);
    c.convert(loud.data(), loud.size(), 32768, out.data());
    // Doubled again from silence: nothing of the earlier loud stretch remains.
    const std::vector<int16_t> quiet(64, 0);
    c.convert(quiet.data(), quiet.size(), 131072, out.data());
    ASSERT_EQ(c.convert(quiet.data(), quiet.size(), 32768, out.data()), 128u);
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0) << i;
}

}  // namespace
