// Audio speed resampler on synthetic blocks.
#include "session/loop/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using ostrel::audio_speed_resample;

class ResamplerTest : public ::testing::Test {
protected:
    void TearDown() override { g_emulation_speed = 1.0; }

    // A block with room for the largest result; `count` samples of a ramp
    // in both interleaved lanes (first lane 10 * frame, second -10 * frame).
    static std::vector<int16_t> block(size_t count)
    {
        std::vector<int16_t> b(ostrel::kAudioResampleMax, 12345);
        for (size_t i = 0; i < count; ++i)
            b[i] = static_cast<int16_t>((i % 2 == 0 ? 10 : -10) * static_cast<int>(i / 2));
        return b;
    }
};

TEST_F(ResamplerTest, SpeedsWithinATenThousandthLeaveTheBlockUntouched)
{
    for (double speed : {1.0, 1.00005, 0.99995}) {
        g_emulation_speed = speed;
        auto b = block(2048);
        const auto before = b;
        EXPECT_EQ(audio_speed_resample(b.data(), 2048), 2048u) << speed;
        EXPECT_EQ(b, before);
    }
    g_emulation_speed = 1.0002;
    auto b = block(2048);
    EXPECT_EQ(audio_speed_resample(b.data(), 2048), 2048u);  // 1024 / 1.0002 + 0.5 = 1024 frames
    EXPECT_EQ(b[2], 10);                                     // frame 1 read at 1.0002: 10.002 truncates
    EXPECT_EQ(b[2 * 1000], static_cast<int16_t>(10 * 1000 * 1.0002));
}

TEST_F(ResamplerTest, SpeedFactorSetsTheNumberOfSamples)
{
    struct Case {
        double speed;
        size_t in;
        size_t out;
    };
    for (const Case c : {Case{2.0, 2048, 1024}, Case{0.5, 1024, 2048}, Case{0.5, 2048, 2048}, Case{3.0, 1092, 364},
                         Case{1.5, 1000, 666}, Case{100.0, 8, 2}}) {
        SCOPED_TRACE(c.speed);
        g_emulation_speed = c.speed;
        auto b = block(c.in);
        EXPECT_EQ(audio_speed_resample(b.data(), c.in), c.out);
    }
}

TEST_F(ResamplerTest, InterpolatesEachLaneLinearly)
{
    g_emulation_speed = 0.5;
    auto b = block(16);  // 8 frames
    ASSERT_EQ(audio_speed_resample(b.data(), 16), 32u);
    // Output frame i reads input position min(i / 2, 6.999).
    for (size_t i = 0; i < 16; ++i) {
        const double p = std::min(0.5 * i, 8 - 1.001);
        EXPECT_EQ(b[2 * i], static_cast<int16_t>(std::trunc(10 * p))) << i;
        EXPECT_EQ(b[2 * i + 1], static_cast<int16_t>(std::trunc(-10 * p))) << i;
    }
    // At twice the speed, every second frame.
    g_emulation_speed = 2.0;
    b = block(16);
    ASSERT_EQ(audio_speed_resample(b.data(), 16), 8u);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[2], 20);
    EXPECT_EQ(b[5], -40);
    EXPECT_EQ(b[6], 60);
}

TEST_F(ResamplerTest, SmallAndOddBlocks)
{
    g_emulation_speed = 2.0;
    auto b = block(3);
    const auto before = b;
    EXPECT_EQ(audio_speed_resample(b.data(), 3), 3u);
    EXPECT_EQ(b, before);

    // Five samples are two frames; the fifth is dropped.
    g_emulation_speed = 0.5;
    b = block(5);
    ASSERT_EQ(audio_speed_resample(b.data(), 5), 8u);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[2], 5);  // position 0.5
    EXPECT_EQ(b[4], 9);  // clamped to 0.999: the partner stays inside the block
    EXPECT_EQ(b[6], 9);
    EXPECT_EQ(b[7], -9);
    EXPECT_EQ(b[8], 12345);  // nothing past the result was touched
}

TEST_F(ResamplerTest, LastFrameNeverReadsPastTheInput)
{
    // Positions stop at 50 - 1.001 frames: no value beyond frame 49 (490)
    // shows up, whatever lies past the block.
    g_emulation_speed = 0.75;
    auto b = block(100);
    for (size_t i = 100; i < b.size(); ++i) b[i] = 30000;
    const size_t n = audio_speed_resample(b.data(), 100);
    ASSERT_EQ(n, 134u);                                           // 50 / 0.75 + 0.5 = 67 frames
    for (size_t i = 0; i < n; i += 2) ASSERT_LE(b[i], 490) << i;  // frame 49 holds 490
}

TEST_F(ResamplerTest, UnusableSpeedsCountAsOne)
{
    for (double speed : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(speed);
        g_emulation_speed = speed;
        auto b = block(2048);
        const auto before = b;
        EXPECT_EQ(audio_speed_resample(b.data(), 2048), 2048u);
        EXPECT_EQ(b, before);
    }
    // A tiny positive speed stretches to the cap without overflowing.
    g_emulation_speed = 1e-300;
    auto b = block(64);
    EXPECT_EQ(audio_speed_resample(b.data(), 64), 2048u);
    EXPECT_EQ(b[2046], 0);
}

}  // namespace
