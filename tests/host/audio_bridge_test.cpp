// The audio bridge on its own: ring sizing, prefill and fades, the drift
// correction, overflow, underrun concealment and rate conversion. Expected
// figures come from the rates and millisecond settings, not from the code.
#include "host/audio_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "host/host_audio.h"

// The oversized-table case asks calloc for 2^62 bytes: let it fail normally
// under the address sanitizer too.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace ostrel {
namespace {

constexpr double kGameRate = 65536.0;
constexpr double kPi = 3.14159265358979323846;

// Owns an initialised bridge.
struct Bridge {
    AudioBridge b{};
    explicit Bridge(const AudioBridgeConfig& config) { init_result = audio_bridge_init(&b, &config); }
    ~Bridge() { audio_bridge_free(&b); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    AudioBridgeStats stats() const
    {
        AudioBridgeStats s{};
        audio_bridge_stats(&b, &s);
        return s;
    }
    std::vector<int16_t> pull(int32_t frames)
    {
        std::vector<int16_t> out(static_cast<size_t>(frames) * static_cast<size_t>(b.config.channels));
        audio_bridge_pull(&b, out.data(), frames);
        return out;
    }
    void push(const std::vector<int16_t>& samples)
    {
        audio_bridge_push(&b, samples.data(), static_cast<int32_t>(samples.size() / b.config.channels));
    }
    int32_t init_result = -1;
};

// Input frames that make the fill level (frames beyond the start position
// of taps/2 - 1 = 15) equal to `ms` at 65,536 Hz.
int32_t frames_for_fill(double ms)
{
    return 15 + static_cast<int32_t>(std::lround(ms * kGameRate / 1000.0));
}

std::vector<int16_t> constant(size_t n, int16_t v)
{
    return std::vector<int16_t>(n, v);
}

// A sine of `period` input frames starting at phase index `first`.
std::vector<int16_t> tone(size_t n, double period, double amplitude, size_t first = 0)
{
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<int16_t>(std::lrint(amplitude * std::sin(2.0 * kPi * (first + i) / period)));
    }
    return out;
}

int zero_crossings(const std::vector<int16_t>& s, size_t from, size_t to)
{
    int n = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
    }
    return n;
}

TEST(AudioBridge, WindowValuesSizeTheRingAndStartPosition)
{
    // max(250 + 40, 60 + 40, 150) ms at 65,536 Hz = 19,005 frames, + 32 taps + 2.
    for (double out_rate : {65536.0, 48000.0, 44100.0}) {
        const AudioBridgeConfig config = host_audio_bridge_config(out_rate);
        Bridge br(config);
        ASSERT_EQ(br.init_result, 0);
        EXPECT_EQ(br.b.ring_frames, 19039);
        EXPECT_EQ(br.b.half, 16);
        EXPECT_DOUBLE_EQ(br.b.read_pos, 15.0);
        EXPECT_DOUBLE_EQ(br.b.step, kGameRate / out_rate);
        EXPECT_DOUBLE_EQ(br.b.start_threshold_ms, 250.0);
        EXPECT_EQ(br.b.written, 0u);
    }
    AudioBridgeConfig defaults{};
    audio_bridge_default_config(&defaults);
    Bridge plain(defaults);
    ASSERT_EQ(plain.init_result, 0);
    // max(0 + 40, 50 + 40, 150) ms at 48,000 Hz = 7,200 frames, + 34.
    EXPECT_EQ(plain.b.ring_frames, 7234);
    EXPECT_EQ(plain.b.config.channels, 2);
    EXPECT_DOUBLE_EQ(plain.b.start_threshold_ms, 50.0);
}

TEST(AudioBridge, InitRejectsBadConfigurationsInOrder)
{
    const AudioBridgeConfig good = host_audio_bridge_config(48000.0);
    struct Case {
        const char* what;
        void (*change)(AudioBridgeConfig&);
        int32_t expected;
    };
    const Case cases[] = {
        {"three channels", [](AudioBridgeConfig& c) { c.channels = 3; }, 2},
        {"no channels", [](AudioBridgeConfig& c) { c.channels = 0; }, 2},
        {"channels before taps", [](AudioBridgeConfig& c) { c.channels = 3, c.taps = 31; }, 2},
        {"odd taps", [](AudioBridgeConfig& c) { c.taps = 31; }, 3},
        {"two taps", [](AudioBridgeConfig& c) { c.taps = 2; }, 3},
        {"taps before phases", [](AudioBridgeConfig& c) { c.taps = 3, c.phases = 8; }, 3},
        {"eight phases", [](AudioBridgeConfig& c) { c.phases = 8; }, 4},
        {"phases before rates", [](AudioBridgeConfig& c) { c.phases = 15, c.in_rate = 0; }, 4},
        {"zero input rate", [](AudioBridgeConfig& c) { c.in_rate = 0; }, 5},
        {"negative output rate", [](AudioBridgeConfig& c) { c.out_rate = -48000; }, 5},
        {"rate not a number", [](AudioBridgeConfig& c) { c.out_rate = std::nan(""); }, 5},
        {"infinite rate", [](AudioBridgeConfig& c) { c.in_rate = std::numeric_limits<double>::infinity(); }, 5},
        {"table too large", [](AudioBridgeConfig& c) { c.taps = 1 << 30, c.phases = 1 << 30; }, 6},
        {"ring too large", [](AudioBridgeConfig& c) { c.max_ms = 1e12; }, 7},
        {"four taps, sixteen phases", [](AudioBridgeConfig& c) { c.taps = 4, c.phases = 16; }, 0},
        {"stereo", [](AudioBridgeConfig& c) { c.channels = 2; }, 0},
    };
    for (const Case& tc : cases) {
        AudioBridgeConfig config = good;
        tc.change(config);
        AudioBridge bridge{};
        EXPECT_EQ(audio_bridge_init(&bridge, &config), tc.expected) << tc.what;
        // A failed init owns nothing (the leak checker sees a stray table).
        if (tc.expected != 0) {
            EXPECT_EQ(bridge.table, nullptr) << tc.what;
            EXPECT_EQ(bridge.ring, nullptr) << tc.what;
        }
        audio_bridge_free(&bridge);
        audio_bridge_free(&bridge);
    }
    AudioBridge bridge{};
    EXPECT_EQ(audio_bridge_init(nullptr, &good), 1);
    EXPECT_EQ(audio_bridge_init(&bridge, nullptr), 1);
    audio_bridge_free(nullptr);
}

TEST(AudioBridge, SilentUntil250MsBufferedThenFadesInOver3Ms)
{
    Bridge br(host_audio_bridge_config(kGameRate));
    ASSERT_EQ(br.init_result, 0);
    // 250 ms is 16,384 frames beyond the start position: one frame short.
    br.push(constant(static_cast<size_t>(frames_for_fill(250.0)) - 1, 16384));
    for (int i = 0; i < 4; ++i) {
        for (int16_t v : br.pull(1024)) ASSERT_EQ(v, 0);
    }
    EXPECT_EQ(br.b.started, 0);
    EXPECT_EQ(br.stats().underrun_frames, 0u);
    EXPECT_DOUBLE_EQ(br.b.read_pos, 15.0);  // nothing consumed while prefilling

    br.push(constant(1, 16384));
    const std::vector<int16_t> out = br.pull(1024);
    EXPECT_EQ(br.b.started, 1);
    // 3 ms at 65,536 Hz is 196.6 frames: a linear ramp reaching 0.5 full scale
    // at the 197th frame.
    const double ramp = 1.0 / (kGameRate * 0.003);
    for (int i = 0; i < 197; ++i) {
        const double expected = 16384.0 * std::min(1.0, (i + 1) * ramp);
        ASSERT_NEAR(out[i], expected, 1.0) << "frame " << i;
    }
    EXPECT_LT(out[195], 16384);
    for (size_t i = 196; i < out.size(); ++i) ASSERT_EQ(out[i], 16384) << "frame " << i;
}

TEST(AudioBridge, DriftCorrectionDeadbandClampAndSlew)
{
    // Fill levels below 250 ms never start the bridge, so each pull sees the
    // same fill. Slew per pull: 0.75 % per second over a 12 ms pull period.
    const double slew = 0.0075 * 0.012;
    struct Case {
        double fill_ms;
        double settled;  // correction after many pulls
    };
    const Case cases[] = {
        {60.0, 0.0},    {59.2, 0.0}, {60.9, 0.0},  // inside the +-1 ms band
        {61.5, 0.0005},                            // 1.5 / 60 x 0.02
        {57.0, -0.001},                            // -3 / 60 x 0.02
        {120.0, 0.005},                            // +0.02 clamped
        {0.0, -0.005},                             // -0.02 clamped
    };
    for (const Case& tc : cases) {
        Bridge br(host_audio_bridge_config(48000.0));
        ASSERT_EQ(br.init_result, 0);
        br.push(constant(static_cast<size_t>(tc.fill_ms > 0 ? frames_for_fill(tc.fill_ms) : 0), 1000));
        const double fill = br.b.written > 15 ? (br.b.written - 15.0) * 1000.0 / kGameRate : 0.0;
        double previous = 0.0;
        for (int pull = 1; pull <= 400; ++pull) {
            br.pull(16);
            const double c = br.stats().correction;
            ASSERT_LE(std::fabs(c - previous), slew + 1e-12) << tc.fill_ms << " ms, pull " << pull;
            ASSERT_LE(std::fabs(c), 0.005 + 1e-12);
            previous = c;
            if (std::fabs(tc.settled) == 0.005) {
                // Fully saturated error: the correction walks at the slew limit.
                ASSERT_NEAR(std::fabs(c), std::min(pull * slew, 0.005), 1e-9) << tc.fill_ms << " ms, pull " << pull;
            }
        }
        EXPECT_NEAR(br.stats().fill_ms, fill, 1e-9);
        const double tolerance = tc.settled == 0.0 ? 0.0 : 2e-5;
        EXPECT_NEAR(br.stats().correction, tc.settled, tolerance) << tc.fill_ms << " ms";
        // A fuller ring reads faster, an emptier one slower.
        EXPECT_DOUBLE_EQ(br.b.step, (1.0 + br.stats().correction) * kGameRate / 48000.0);
    }
}

TEST(AudioBridge, FullRingDropsOldestFrames)
{
    Bridge br(host_audio_bridge_config(kGameRate));
    ASSERT_EQ(br.init_result, 0);
    // The ring holds ring_frames - 1 = 19,038 frames ahead of the start
    // position 15, so 19,053 frames fit and each further frame drops one.
    std::vector<int16_t> samples = constant(100, 30000);  // the oldest: dropped
    const std::vector<int16_t> rest = constant(19053, -12000);
    samples.insert(samples.end(), rest.begin(), rest.end());
    br.push(samples);
    AudioBridgeStats s = br.stats();
    EXPECT_EQ(s.frames_pushed, 19153u);
    EXPECT_EQ(s.overflow_drops, 100u);
    EXPECT_DOUBLE_EQ(br.b.read_pos, 115.0);

    const std::vector<int16_t> out = br.pull(2048);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_LE(out[i], 0) << "frame " << i;
        if (i >= 197) {
            ASSERT_EQ(out[i], -12000) << "frame " << i;
        }
    }
    // Frames pushed after pulling make room first: no more drops.
    br.push(constant(2000, -12000));
    EXPECT_EQ(br.stats().overflow_drops, 100u);
    br.push(constant(500, -12000));
    EXPECT_GT(br.stats().overflow_drops, 100u);
}

TEST(AudioBridge, PullFillsExactlyTheFramesAskedInEveryState)
{
    constexpr int16_t kGuard = 0x7777;
    for (int32_t channels : {1, 2}) {
        AudioBridgeConfig config = host_audio_bridge_config(48000.0);
        config.channels = channels;
        Bridge br(config);
        ASSERT_EQ(br.init_result, 0);
        // Left +8000, right -4000 (stereo); 300 ms, so the bridge starts.
        std::vector<int16_t> in;
        for (int i = 0; i < 19000; ++i) {
            in.push_back(8000);
            if (channels == 2) in.push_back(-4000);
        }
        br.push(in);
        uint64_t pulled = 0;
        // Prefill is past: output, then concealment, then silence.
        for (int32_t frames : {0, 1, 480, 1023, 8000, 4000, 4000, 1500}) {
            std::vector<int16_t> out(static_cast<size_t>(frames + 8) * channels, kGuard);
            audio_bridge_pull(&br.b, out.data(), frames);
            pulled += frames;
            for (int32_t i = 0; i < frames * channels; ++i) ASSERT_NE(out[i], kGuard) << channels << "ch " << frames;
            for (size_t i = static_cast<size_t>(frames) * channels; i < out.size(); ++i) ASSERT_EQ(out[i], kGuard);
            if (frames == 8000) {
                // Steady level, channels in their own slots.
                EXPECT_EQ(out[static_cast<size_t>(4000) * channels], 8000);
                if (channels == 2) {
                    EXPECT_EQ(out[static_cast<size_t>(4000) * 2 + 1], -4000);
                }
            }
        }
        const AudioBridgeStats s = br.stats();
        EXPECT_EQ(s.frames_pulled, pulled);
        EXPECT_GT(s.stretch_frames, 0u);
        EXPECT_GT(s.underrun_frames, 0u);
    }
    // A bridge whose init failed still fills the buffer, with silence.
    AudioBridgeConfig bad = host_audio_bridge_config(48000.0);
    bad.taps = 7;
    Bridge failed(bad);
    ASSERT_EQ(failed.init_result, 3);
    std::vector<int16_t> out(64, kGuard);
    audio_bridge_pull(&failed.b, out.data(), 64);
    for (int16_t v : out) EXPECT_EQ(v, 0);
}

TEST(AudioBridge, ConvertsToTheOutputRateAndFiltersAboveItsNyquist)
{
    struct Case {
        double out_rate;
        double tone_hz;
        bool passes;
    };
    const Case cases[] = {
        {48000.0, 1000.0, true},
        {44100.0, 3000.0, true},
        {48000.0, 32000.0, false},  // above 24 kHz: must not alias into the output
        {kGameRate, 1000.0, true},
    };
    for (const Case& tc : cases) {
        AudioBridgeConfig config = host_audio_bridge_config(tc.out_rate);
        config.gain = 0.0;  // keep the drift correction out of the pitch
        Bridge br(config);
        ASSERT_EQ(br.init_result, 0);
        const double period = kGameRate / tc.tone_hz;
        br.push(tone(18000, period, 16000.0));
        const int32_t frames = static_cast<int32_t>(tc.out_rate * 0.2);  // 200 ms of output
        const std::vector<int16_t> out = br.pull(frames);
        const size_t from = static_cast<size_t>(tc.out_rate * 0.01);  // past the fade-in
        int peak = 0;
        for (size_t i = from; i < out.size(); ++i) peak = std::max(peak, std::abs(static_cast<int>(out[i])));
        if (tc.passes) {
            EXPECT_NEAR(peak, 16000, 16000 * 0.02) << tc.tone_hz << " Hz at " << tc.out_rate;
            const double expected = 2.0 * tc.tone_hz * (out.size() - from) / tc.out_rate;
            EXPECT_NEAR(zero_crossings(out, from, out.size()), expected, 2.0) << tc.tone_hz << " Hz at " << tc.out_rate;
        } else {
            EXPECT_LT(peak, 16000 / 50) << tc.tone_hz << " Hz at " << tc.out_rate;
        }
    }
}

// Pulls `frames` in 10 ms blocks and returns the whole output.
std::vector<int16_t> pull_blocks(Bridge& br, size_t frames, int32_t block)
{
    std::vector<int16_t> out;
    while (out.size() < frames) {
        const std::vector<int16_t> part = br.pull(block);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(AudioBridge, ConcealsAnUnderrunWithTheTonesPeriodForAtMost80Ms)
{
    constexpr double kOut = 48000.0;
    constexpr int32_t kBlock = 480;
    // A tone of exactly 100 input frames per cycle (655.36 Hz).
    constexpr double kPeriod = 100.0;
    constexpr double kAmp = 16000.0;
    Bridge br(host_audio_bridge_config(kOut));
    ASSERT_EQ(br.init_result, 0);
    br.push(tone(17100, kPeriod, kAmp));  // 260 ms: starts at once

    const std::vector<int16_t> out = pull_blocks(br, static_cast<size_t>(kOut * 0.6), kBlock);
    const AudioBridgeStats s = br.stats();
    ASSERT_EQ(s.stretch_events, 1u);
    // 80 ms of output at 48 kHz.
    ASSERT_EQ(s.stretch_frames, 3840u);
    ASSERT_GT(s.underrun_frames, 0u);
    const size_t concealed_from = out.size() - s.underrun_frames - s.stretch_frames;
    const size_t concealed_to = concealed_from + s.stretch_frames;

    // The repeated period is a whole number of tone cycles within 5..25 ms
    // (327..1,638 input frames).
    const double period = br.b.period;
    EXPECT_GE(period, 327.0);
    EXPECT_LE(period, 1638.0);
    EXPECT_EQ(std::fmod(period, kPeriod), 0.0) << period;

    // Concealed output continues the tone: its pitch and level, with no steps
    // larger than the tone's own slope (a bad splice at a wrap would jump).
    int peak = 0;
    int largest_step = 0;
    for (size_t i = concealed_from + 1; i < concealed_to; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(out[i])));
        largest_step = std::max(largest_step, std::abs(out[i] - out[i - 1]));
    }
    const double tone_hz = kGameRate / kPeriod;
    const double slope = kAmp * 2.0 * kPi * tone_hz / kOut;
    EXPECT_NEAR(peak, kAmp, kAmp * 0.03);
    EXPECT_LT(largest_step, slope * 1.2);
    EXPECT_NEAR(zero_crossings(out, concealed_from, concealed_to), 2.0 * tone_hz * 3840 / kOut, 3.0);

    // Then a 3 ms fade (144 frames) to silence.
    for (size_t i = concealed_to + 144; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "frame " << i;
    bool fading = false;
    for (size_t i = concealed_to; i < concealed_to + 143; ++i) fading |= out[i] != 0;
    EXPECT_TRUE(fading);

    // Input returns: normal output with a fade in, and a fresh 80 ms episode
    // when it runs dry again.
    br.push(tone(4000, kPeriod, kAmp));
    const std::vector<int16_t> back = br.pull(kBlock);
    EXPECT_EQ(br.b.stretching, 0);
    EXPECT_EQ(br.b.episode_frames, 0u);
    EXPECT_LT(std::abs(back[0]), 200);
    int back_peak = 0;
    for (size_t i = 144; i < back.size(); ++i) back_peak = std::max(back_peak, std::abs(static_cast<int>(back[i])));
    EXPECT_NEAR(back_peak, kAmp, kAmp * 0.03);
    pull_blocks(br, static_cast<size_t>(kOut * 0.3), kBlock);
    EXPECT_EQ(br.stats().stretch_events, 2u);
    EXPECT_EQ(br.stats().stretch_frames, 2u * 3840u);
}

TEST(AudioBridge, ConcealedWrapsOfAGrowingToneAreCrossfaded)
{
    // A 440 Hz tone that doubles in level every 10 ms over its last 32 ms:
    // the repeated segment starts quieter than it ends, so every wrap lands
    // on a level step that only the crossfade hides.
    constexpr double kOut = 48000.0;
    constexpr double kHz = 440.0;
    std::vector<int16_t> in(17100);
    double loudest = 0.0;
    for (size_t i = 0; i < in.size(); ++i) {
        const double level = 1500.0 * std::pow(2.0, std::max(0.0, (i - 15000.0) / 655.36));
        loudest = std::max(loudest, level);
        in[i] = static_cast<int16_t>(std::lrint(level * std::sin(2.0 * kPi * kHz * i / kGameRate)));
    }
    Bridge br(host_audio_bridge_config(kOut));
    ASSERT_EQ(br.init_result, 0);
    br.push(in);
    const std::vector<int16_t> out = pull_blocks(br, static_cast<size_t>(kOut * 0.4), 480);
    const AudioBridgeStats s = br.stats();
    ASSERT_EQ(s.stretch_frames, 3840u);
    const size_t from = out.size() - s.underrun_frames - s.stretch_frames;
    // 80 ms of output covers more input than one period: there are wraps.
    ASSERT_LT(br.b.period, 80.0 * kGameRate / 1000.0);
    int largest_step = 0;
    for (size_t i = from + 1; i < from + 3840; ++i)
        largest_step = std::max(largest_step, std::abs(out[i] - out[i - 1]));
    const double slope = loudest * 2.0 * kPi * kHz / kOut;
    EXPECT_LT(largest_step, slope * 1.3) << "period " << br.b.period;
}

TEST(AudioBridge, ConcealmentOffOrUnlimited)
{
    struct Case {
        int32_t stretch;
        double limit_ms;
    };
    for (const Case tc : {Case{0, 80.0}, Case{1, 0.0}}) {
        AudioBridgeConfig config = host_audio_bridge_config(48000.0);
        config.stretch = tc.stretch;
        config.stretch_limit_ms = tc.limit_ms;
        Bridge br(config);
        ASSERT_EQ(br.init_result, 0);
        br.push(tone(17100, 100.0, 16000.0));
        const std::vector<int16_t> out = pull_blocks(br, 48000, 480);  // 1 s: 740 ms past the input
        const AudioBridgeStats s = br.stats();
        if (tc.stretch == 0) {
            EXPECT_EQ(s.stretch_frames, 0u);
            EXPECT_EQ(s.stretch_events, 0u);
            EXPECT_GT(s.underrun_frames, 30000u);
            EXPECT_EQ(out.back(), 0);
        } else {
            EXPECT_EQ(s.stretch_events, 1u);
            EXPECT_EQ(s.underrun_frames, 0u);
            EXPECT_GT(s.stretch_frames, 30000u);
            int tail_peak = 0;
            for (size_t i = out.size() - 480; i < out.size(); ++i) {
                tail_peak = std::max(tail_peak, std::abs(static_cast<int>(out[i])));
            }
            EXPECT_GT(tail_peak, 15000);
        }
    }
}

}  // namespace
}  // namespace ostrel
