// Host PCM mixer on synthetic clips and streams.
#include "hardware/apu/pcm_mixer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace gba;

// The mixer is process-wide: each test starts from no voices, no stream,
// game volume 100 and one user. Clip slots are never emptied, so tests
// load only what they play.
class HostMixerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Unloading comes first so that init registers the only user. The generation test relies
        // on that count: its first shutdown is expected to return 0.
        host_mixer_unload_all();
        host_mixer_init();
    }
    void TearDown() override { host_mixer_unload_all(); }

    // Every caller passes a temporary vector that is gone before mixing starts, so these tests
    // depend on the mixer keeping its own samples. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    static uint32_t clip(const std::vector<int16_t>& samples)
    {
        const uint32_t id = host_mixer_load_clip(samples.data(), static_cast<uint32_t>(samples.size()), 65536);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(host_mixer_enable_clip(id, true), 1u);
        return id;
    }
};

TEST_F(HostMixerTest, NothingLoadedLeavesSamplesUnchanged)
{
    std::vector<int16_t> s = {0, 1, -1, 32767, -32768, 1234, -3};
    const auto before = s;
    host_mixer_mix(s.data(), s.size());
    EXPECT_EQ(s, before);
    // A null buffer with a non-zero count, and a valid buffer with a zero count, must both return
    // without touching memory.
    host_mixer_mix(nullptr, 10);
    host_mixer_mix(s.data(), 0);
    EXPECT_EQ(s, before);
}

TEST_F(HostMixerTest, GameVolumeScalesTowardZero)
{
    // This stream exists only to supply the handle that the volume call needs. It is never enabled
    // or started, so its callback adds nothing to the result.
    const uint64_t h = host_mixer_open_stream([](uint64_t, int16_t*, uint64_t) -> uint64_t { return 0; }, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(host_mixer_set_game_volume(h, 101), 0u);
    ASSERT_EQ(host_mixer_set_game_volume(h, 50), 1u);
    std::vector<int16_t> s = {-3, 3, 101, -32768, 32767};
    host_mixer_mix(s.data(), s.size());
    // Division drops the fraction: -3 * 50 / 100 is -1.5 and becomes -1, where an arithmetic shift
    // would give -2. Likewise 101 gives 50 and 32767 gives 16383.
    EXPECT_EQ(s, (std::vector<int16_t>{-1, 1, 50, -16384, 16383}));
    host_mixer_reset();
    s = {-3};
    host_mixer_mix(s.data(), 1);
    EXPECT_EQ(s[0], -3);  // reset restored 100
}

TEST_F(HostMixerTest, ClipRulesOnLoading)
{
    const int16_t data[4] = {1, 2, 3, 4};
    // Each of these three calls breaks one rule and keeps the other arguments valid, so a refusal
    // points to that rule: the rate, the length or the pointer.
    EXPECT_EQ(host_mixer_load_clip(data, 4, 44100), 0u);
    EXPECT_EQ(host_mixer_load_clip(data, 0, 65536), 0u);
    EXPECT_EQ(host_mixer_load_clip(nullptr, 4, 65536), 0u);
    // Clip ids run from 1 to 64, so 0 and 65 are the nearest values outside the range.
    EXPECT_EQ(host_mixer_enable_clip(0, true), 0u);
    EXPECT_EQ(host_mixer_enable_clip(65, true), 0u);
    const uint32_t id = host_mixer_load_clip(data, 4, 65536);
    ASSERT_NE(id, 0u);
    // A new clip starts disabled.
    EXPECT_EQ(host_mixer_play_clip(id, 100, false), 0u);
    EXPECT_EQ(host_mixer_enable_clip(id, true), 1u);
    EXPECT_EQ(host_mixer_play_clip(id, 100, false), 1u);
}

TEST_F(HostMixerTest, ShortClipAddsOnlyToItsLength)
{
    const uint32_t id = clip(std::vector<int16_t>(10, 1000));
    ASSERT_EQ(host_mixer_play_clip(id, 50, false), 1u);
    std::vector<int16_t> s(1024, 7);
    host_mixer_mix(s.data(), s.size());
    // The clip adds 1000 * 50 / 100 = 500 to the 7 already in the buffer. Samples after its tenth
    // keep the 7.
    for (size_t j = 0; j < 10; ++j) ASSERT_EQ(s[j], 507) << j;
    for (size_t j = 10; j < s.size(); ++j) ASSERT_EQ(s[j], 7) << j;
    // Finished: the voice is free and adds nothing more.
    std::vector<int16_t> t(16, 0);
    host_mixer_mix(t.data(), t.size());
    EXPECT_EQ(t, std::vector<int16_t>(16, 0));
}

TEST_F(HostMixerTest, LoopingClipWrapsAcrossChunks)
{
    const uint32_t id = clip({100, 200, 300});
    ASSERT_EQ(host_mixer_play_clip(id, 100, true), 1u);
    std::vector<int16_t> s(2500, 0);  // three chunks: 1,024 + 1,024 + 452
    host_mixer_mix(s.data(), s.size());
    // The clip position must carry over between chunks. 1,024 leaves remainder 1 when divided by
    // 3, so the second chunk starts at 200 and the third at 300; restarting at each chunk would
    // put 100 at index 1,024.
    for (size_t j = 0; j < s.size(); ++j) ASSERT_EQ(s[j], 100 * (1 + j % 3)) << j;
}

TEST_F(HostMixerTest, VolumesTruncateAndSaturate)
{
    const uint32_t id = clip({32767, -32768, -3});
    ASSERT_EQ(host_mixer_play_clip(id, 250, false), 1u);  // clamped to 200
    ASSERT_EQ(host_mixer_play_clip(id, 200, false), 1u);
    std::vector<int16_t> s = {0, 0, 0};
    host_mixer_mix(s.data(), s.size());
    // Two voices play the same clip at double volume, so the first two samples go past the 16-bit
    // range and saturate. The last shows the clamp: -6 - 6 = -12, while an unclamped 250 would
    // give -7 - 6 = -13.
    EXPECT_EQ(s, (std::vector<int16_t>{32767, -32768, -12}));

    const uint32_t quiet = clip({-3, 3});
    ASSERT_EQ(host_mixer_play_clip(quiet, 50, false), 1u);
    ASSERT_EQ(host_mixer_play_clip(quiet, -5, false), 1u);  // clamped to 0
    s = {0, 0};
    host_mixer_mix(s.data(), 2);
    // The first clip's voices have run out, so only the quiet clip is heard. At half volume -3 and
    // 3 become -1 and 1, and the play at volume 0 is accepted but adds nothing.
    EXPECT_EQ(s, (std::vector<int16_t>{-1, 1}));
}

TEST_F(HostMixerTest, NinthClipStealsVoicesInRotation)
{
    // Each clip holds its own number, so the sum shows which voices play.
    uint32_t ids[11];
    for (int16_t i = 0; i < 11; ++i) ids[i] = clip(std::vector<int16_t>(100, static_cast<int16_t>(1 << i)));
    // Looping keeps all eight voices busy, so each later play has to take one over.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(host_mixer_play_clip(ids[i], 100, true), 1u);
    ASSERT_EQ(host_mixer_play_clip(ids[8], 100, true), 1u);   // replaces voice 0
    ASSERT_EQ(host_mixer_play_clip(ids[9], 100, true), 1u);   // replaces voice 1
    ASSERT_EQ(host_mixer_play_clip(ids[10], 100, true), 1u);  // replaces voice 2
    int16_t s = 0;
    host_mixer_mix(&s, 1);
    int expected = 0;
    // The surviving bits are 8 + 16 + ... + 1024 = 2040, far below saturation. Taking voice 0 each
    // time would leave 2 to 128 plus 1024, which is 1278.
    for (int i = 3; i < 11; ++i) expected += 1 << i;
    EXPECT_EQ(s, std::min(expected, 32767));
}

TEST_F(HostMixerTest, DisablingAClipFreesItsVoices)
{
    const uint32_t a = clip(std::vector<int16_t>(64, 10));
    const uint32_t b = clip(std::vector<int16_t>(64, 1000));
    host_mixer_play_clip(a, 100, true);
    host_mixer_play_clip(b, 100, true);
    EXPECT_EQ(host_mixer_enable_clip(b, false), 1u);
    EXPECT_EQ(host_mixer_play_clip(b, 100, true), 0u);
    int16_t s = 0;
    host_mixer_mix(&s, 1);
    // A voice of the disabled clip that kept playing would make this 1010.
    EXPECT_EQ(s, 10);
    host_mixer_stop_voices();
    s = 0;
    host_mixer_mix(&s, 1);
    EXPECT_EQ(s, 0);
}

// ---- Stream --------------------------------------------------------------------------

struct Feed {
    // A test passes the address of its local Feed as the stream's user value, so the object must
    // outlive every mix that can call the callback.
    int16_t value;
    uint64_t deliver;  // how many samples the callback claims per call (0 = as asked)
    uint64_t calls = 0;
};

uint64_t feed_callback(uint64_t user, int16_t* buffer, uint64_t count)
{
    auto* f = reinterpret_cast<Feed*>(user);
    ++f->calls;
    const uint64_t n = f->deliver == 0 ? count : f->deliver;
    // The write is limited to the requested count even when the claim is larger, so a false claim
    // never overruns the buffer. The return value still carries the full claim.
    for (uint64_t i = 0; i < std::min(n, count); ++i) buffer[i] = f->value;
    return n;
}

TEST_F(HostMixerTest, StreamIsPulledOnlyWhenEnabledAndStarted)
{
    Feed feed{400, 0};
    const uint64_t h = host_mixer_open_stream(feed_callback, reinterpret_cast<uint64_t>(&feed));
    ASSERT_GE(h, 0x10000u);
    EXPECT_EQ(host_mixer_start_stream(h, 100), 0u);  // not enabled yet
    EXPECT_EQ(host_mixer_enable_stream(h + 1, true), 0u);
    ASSERT_EQ(host_mixer_enable_stream(h, true), 1u);
    ASSERT_EQ(host_mixer_start_stream(h, 50), 1u);
    std::vector<int16_t> s(1500, 1);
    host_mixer_mix(s.data(), s.size());
    EXPECT_EQ(feed.calls, 2u);  // chunks of 1,024
    // 400 at volume 50 gives 200, added to the 1 already there.
    for (int16_t v : s) ASSERT_EQ(v, 201);
    ASSERT_EQ(host_mixer_stop_stream(h), 1u);
    host_mixer_mix(s.data(), 10);
    EXPECT_EQ(feed.calls, 2u);
}

TEST_F(HostMixerTest, StreamDeliveringTooMuchStopsWithoutAdding)
{
    Feed feed{400, 5000};
    const uint64_t h = host_mixer_open_stream(feed_callback, reinterpret_cast<uint64_t>(&feed));
    host_mixer_enable_stream(h, true);
    host_mixer_start_stream(h, 100);
    std::vector<int16_t> s(100, 1);
    host_mixer_mix(s.data(), s.size());
    // The callback did fill all 100 samples with 400, yet a claim of 5,000 for a request of 100
    // makes the mixer discard the whole delivery.
    EXPECT_EQ(s, std::vector<int16_t>(100, 1));
    host_mixer_mix(s.data(), s.size());
    EXPECT_EQ(feed.calls, 1u);  // stopped
}

TEST_F(HostMixerTest, StreamDeliveringLessIsUsedThenStops)
{
    Feed feed{400, 3};
    const uint64_t h = host_mixer_open_stream(feed_callback, reinterpret_cast<uint64_t>(&feed));
    host_mixer_enable_stream(h, true);
    host_mixer_start_stream(h, 100);
    std::vector<int16_t> s(6, 1);
    host_mixer_mix(s.data(), s.size());
    // Only the three claimed samples are mixed, as 1 + 400. The short delivery also ends the
    // stream, so the next mix does not call back.
    EXPECT_EQ(s, (std::vector<int16_t>{401, 401, 401, 1, 1, 1}));
    host_mixer_mix(s.data(), s.size());
    EXPECT_EQ(feed.calls, 1u);
}

TEST_F(HostMixerTest, StreamHandlesAndGenerations)
{
    Feed feed{1, 0};
    const auto user = reinterpret_cast<uint64_t>(&feed);
    EXPECT_EQ(host_mixer_open_stream(nullptr, user), 0u);
    const uint64_t h = host_mixer_open_stream(feed_callback, user);
    ASSERT_NE(h, 0u);
    host_mixer_enable_stream(h, true);
    // Re-opening in the same generation keeps the handle and clears the flags.
    EXPECT_EQ(host_mixer_open_stream(feed_callback, user + 0), h);
    // Starting fails because re-opening cleared the enabled flag set above.
    EXPECT_EQ(host_mixer_start_stream(h, 100), 0u);

    // The last user leaves and a new one arrives: a new generation, and the
    // old stream can neither be re-pointed nor replaced.
    EXPECT_EQ(host_mixer_shutdown(), 0u);
    // With no users left, another shutdown stays at 0 instead of wrapping around.
    EXPECT_EQ(host_mixer_shutdown(), 0u);
    EXPECT_EQ(host_mixer_open_stream(feed_callback, user), 0u);  // no user
    const uint32_t gen = host_mixer_init();
    EXPECT_NE(gen, 0u);
    EXPECT_EQ(host_mixer_init(), 1u);  // later users get the previous count
    EXPECT_EQ(host_mixer_open_stream(feed_callback, user), 0u);

    // Unloading retires the handle; a fresh stream gets another one.
    const uint32_t next = host_mixer_unload_all();
    EXPECT_NE(next, gen);
    // Unloading also drops the users, and opening a stream needs one, so init must come before the
    // next open.
    host_mixer_init();
    const uint64_t h2 = host_mixer_open_stream(feed_callback, user);
    ASSERT_NE(h2, 0u);
    EXPECT_NE(h2, h);
    EXPECT_EQ(host_mixer_enable_stream(h, true), 0u);
}

TEST_F(HostMixerTest, ResetSilencesButKeepsClipsAndStream)
{
    Feed feed{50, 0};
    const uint64_t h = host_mixer_open_stream(feed_callback, reinterpret_cast<uint64_t>(&feed));
    host_mixer_enable_stream(h, true);
    host_mixer_start_stream(h, 100);
    const uint32_t id = clip({20, 20});
    host_mixer_play_clip(id, 100, true);
    host_mixer_set_game_volume(h, 10);
    host_mixer_reset();
    std::vector<int16_t> s = {30, 30};
    host_mixer_mix(s.data(), 2);
    // A voice or stream still running would raise these values, and a game volume left at 10 would
    // shrink them.
    EXPECT_EQ(s, (std::vector<int16_t>{30, 30}));
    EXPECT_EQ(host_mixer_play_clip(id, 100, false), 1u);  // clip still loaded and enabled
    // Starting works without another enable call, so reset keeps the enabled flag as well.
    EXPECT_EQ(host_mixer_start_stream(h, 100), 1u);       // stream still open
}

TEST(HostMixerSlotsDeathTest, SixtyFourClipSlots)
{
    // The threadsafe style runs the test binary again for the child, so clips loaded by earlier
    // tests do not occupy its slots. The child's results reach the parent only through the exit
    // code, which is why the checks are gathered in one flag.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process: all 64 slots, then no more.
    EXPECT_EXIT(
        {
            const int16_t one = 1;
            bool ok = true;
            for (uint32_t i = 1; i <= 64; ++i) ok = ok && host_mixer_load_clip(&one, 1, 65536) == i;
            ok = ok && host_mixer_load_clip(&one, 1, 65536) == 0;
            host_mixer_unload_all();
            ok = ok && host_mixer_load_clip(&one, 1, 65536) == 0;  // unloading keeps the samples
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
