// The window's audio output on SDL's disk driver: everything the device
// plays lands in a file, which is checked against the pushed signal. Runs
// with SDL_AUDIODRIVER=disk and SDL_VIDEODRIVER=dummy.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/host_audio.h"
#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "support/le_bytes.h"

namespace ostrel {
namespace {

constexpr double kGameRate = 65536.0;
constexpr double kPi = 3.14159265358979323846;

// Points the disk driver at a file of this test's own.
struct Capture {
    std::string path;
    explicit Capture(const char* name)
    {
        path = testing::TempDir() + "ostrel_audio_" + name + "_" + std::to_string(getpid()) + ".raw";
        std::remove(path.c_str());
        setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    }
    ~Capture() { std::remove(path.c_str()); }
    std::vector<int16_t> samples() const
    {
        std::ifstream in(path, std::ios::binary);
        return ostrel_test::le_samples(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
};

// The audio output reached either through an open HostWindow or through a
// bare window state with only the audio device opened.
class Output {
public:
    explicit Output(bool through_window) : through_window_(through_window) {}
    ~Output() { close(); }

    bool open()
    {
        if (through_window_) return window_.open(1, 240, 160, "audio test", nullptr, false, false, false, false);
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
        bare_ = std::make_unique<HostWindow::Impl>();
        host_audio_open(*bare_);
        return true;
    }
    void close()
    {
        if (through_window_) {
            window_.close();
        } else if (bare_) {
            host_audio_close(*bare_);
            bare_.reset();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
    }
    HostWindow::Impl& impl() { return through_window_ ? *window_.impl() : *bare_; }
    void set_volume(int32_t percent)
    {
        if (through_window_) {
            window_.set_volume(percent);
        } else {
            bare_->volume = percent;
        }
    }
    void push(const int16_t* samples, size_t count)
    {
        if (through_window_) {
            window_.push_audio(samples, count);
        } else {
            host_audio_push(*bare_, samples, count);
        }
    }
    bool playing() { return through_window_ ? window_.audio_playing() : host_audio_playing(*bare_); }
    void set_playing(bool on)
    {
        if (through_window_) {
            window_.set_audio_playing(on);
        } else {
            host_audio_set_playing(*bare_, on);
        }
    }

private:
    bool through_window_;
    HostWindow window_;
    std::unique_ptr<HostWindow::Impl> bare_;
};

struct BridgeSnapshot {
    uint64_t pulled;
    uint64_t written;
    double buffered_ms;
    uint64_t underruns;
};

BridgeSnapshot snapshot(HostAudioState& a)
{
    SDL_LockMutex(a.bridge_mutex);
    AudioBridgeStats s{};
    audio_bridge_stats(&a.bridge, &s);
    const BridgeSnapshot snap{s.frames_pulled, a.bridge.written, audio_bridge_buffered_ms(&a.bridge),
                              s.underrun_frames};
    SDL_UnlockMutex(a.bridge_mutex);
    return snap;
}

class AudioDevice : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Also when started by hand: the capture needs the disk driver and
        // the window no display.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        unsetenv("OSTREL_AUDIO_DIRECT");
        unsetenv("OSTREL_AUDIO_DEVICE");
        unsetenv("OSTREL_AUDIO_PROBE");
    }
};

TEST_P(AudioDevice, BridgeStreamIsSilentUntilPrefilledThenFadesInTheScaledTone)
{
    Capture capture("bridge");
    Output out(GetParam());
    ASSERT_TRUE(out.open());
    HostAudioState& a = out.impl().audio;
    ASSERT_NE(a.device, 0u);
    ASSERT_EQ(a.direct, 0);
    ASSERT_EQ(a.bridge_ready, 1);
    EXPECT_TRUE(out.playing());
    const double rate = a.bridge.config.out_rate;  // whatever the device runs at
    ASSERT_GT(rate, 0.0);
    out.set_volume(50);

    // 600 ms of a 1 kHz tone at 20,000, in 1,024-sample pushes: at twice the
    // device's pace until the 250 ms prefill is in, then keeping up to 200 ms
    // buffered.
    constexpr double kTone = 1000.0;
    constexpr size_t kTotal = 39321;
    constexpr size_t kBlock = 1024;
    // 250 ms is 16,384 frames beyond the bridge's start position (15).
    constexpr uint64_t kPrefilled = 16384 + 15;
    std::vector<int16_t> signal(kTotal);
    for (size_t i = 0; i < kTotal; ++i) {
        signal[i] = static_cast<int16_t>(std::lrint(20000.0 * std::sin(2.0 * kPi * kTone * i / kGameRate)));
    }
    const uint64_t pulled_before = snapshot(a).pulled;
    uint64_t silent_up_to = 0;  // device frames pulled while less than 250 ms was in
    size_t pushed = 0;
    for (int spins = 0; pushed < kTotal && spins < 20000; ++spins) {
        const BridgeSnapshot s = snapshot(a);
        const double pulled_input = (s.pulled - pulled_before) * kGameRate / rate;
        const bool push =
            s.written < kPrefilled + kBlock ? pushed < 2.0 * pulled_input + 2.0 * kBlock : s.buffered_ms < 200.0;
        if (!push) {
            SDL_Delay(2);
            continue;
        }
        const size_t n = std::min(kBlock, kTotal - pushed);
        out.push(signal.data() + pushed, n);
        pushed += n;
        const BridgeSnapshot after = snapshot(a);
        if (after.written < kPrefilled) silent_up_to = std::max(silent_up_to, after.pulled);
    }
    ASSERT_EQ(pushed, kTotal);
    // Let it drain, conceal and fade out.
    for (int spins = 0; snapshot(a).underruns < 4096 && spins < 5000; ++spins) SDL_Delay(2);
    const BridgeSnapshot end = snapshot(a);
    out.close();

    const std::vector<int16_t> played = capture.samples();
    ASSERT_GE(played.size(), end.pulled - 2048);
    ASSERT_GT(silent_up_to, pulled_before);
    ASSERT_LE(silent_up_to, played.size());
    for (uint64_t i = 0; i < silent_up_to; ++i) ASSERT_EQ(played[i], 0) << "device frame " << i;
    size_t first = silent_up_to;
    while (first < played.size() && played[first] == 0) ++first;
    const size_t fade = static_cast<size_t>(rate * 0.003);
    const size_t window = static_cast<size_t>(rate * 0.1);
    ASSERT_GT(played.size(), first + fade + 64 + window);

    // The first sixth of the 3 ms fade is at most a sixth of the level.
    int early = 0;
    for (size_t i = first; i < first + fade / 6; ++i) early = std::max(early, std::abs(static_cast<int>(played[i])));
    EXPECT_LE(early, 10000 / 6 + 200);

    // Then the tone at half its level, at 1 kHz of the device's rate (the
    // drift correction may move it by half a percent).
    int peak = 0;
    int crossings = 0;
    const size_t from = first + fade + 64;
    for (size_t i = from; i < from + window; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(played[i])));
        if (i > from && (played[i - 1] < 0) != (played[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(peak, 10000, 300);
    EXPECT_NEAR(crossings, 2.0 * kTone * window / rate, 3.0);
}

TEST_P(AudioDevice, DirectQueueStartsAt8192SamplesAndPlaysTheScaledSamplesExactly)
{
    setenv("OSTREL_AUDIO_DIRECT", "1", 1);
    Capture capture("direct");
    Output out(GetParam());
    ASSERT_TRUE(out.open());
    HostAudioState& a = out.impl().audio;
    ASSERT_NE(a.device, 0u);
    ASSERT_EQ(a.direct, 1);
    EXPECT_EQ(a.bridge_ready, 0);
    EXPECT_EQ(a.device_rate, 65536);  // the disk driver takes the requested rate
    EXPECT_FALSE(out.playing());
    out.set_volume(50);

    // No zero after scaling, so the played stretch is easy to find; -3 at
    // half volume is -1 (truncation toward zero).
    constexpr size_t kTotal = 20480;
    std::vector<int16_t> signal(kTotal);
    std::vector<int16_t> expected(kTotal);
    for (size_t i = 0; i < kTotal; ++i) {
        const int v = static_cast<int>((i * 7919) % 30000) + 2;
        signal[i] = static_cast<int16_t>(i % 2 ? -v : v);
    }
    signal[0] = -3;
    signal[1] = 3;
    signal[2] = -32768;
    for (size_t i = 0; i < kTotal; ++i) expected[i] = static_cast<int16_t>(std::trunc(signal[i] * 0.5));
    ASSERT_EQ(expected[0], -1);
    ASSERT_EQ(expected[1], 1);

    size_t pushed = 0;
    auto push = [&](size_t n) {
        out.push(signal.data() + pushed, n);
        pushed += n;
    };
    push(2048);
    push(2048);
    push(2048);
    EXPECT_FALSE(out.playing());
    push(2047);  // 16,382 bytes queued
    EXPECT_FALSE(out.playing());
    EXPECT_EQ(a.direct_playing, 0);
    push(1);  // 8,192 samples
    EXPECT_TRUE(out.playing());
    EXPECT_EQ(a.direct_playing, 1);
    while (pushed < kTotal) push(std::min<size_t>(2048, kTotal - pushed));
    EXPECT_GE(a.queue_max_bytes, 16384u);

    for (int spins = 0; SDL_GetQueuedAudioSize(a.device) > 0 && spins < 5000; ++spins) SDL_Delay(2);
    SDL_Delay(100);
    // A push that finds the queue dry counts an underrun and pauses until
    // 8,192 samples are in again; these 1,024 are never played.
    const std::vector<int16_t> late(1024, 1234);
    out.push(late.data(), late.size());
    EXPECT_EQ(a.direct_underruns, 1u);
    EXPECT_EQ(a.direct_playing, 0);
    EXPECT_FALSE(out.playing());
    EXPECT_EQ(a.direct_pushes, 12u);
    EXPECT_EQ(a.direct_samples, kTotal + 1024);
    SDL_Delay(50);
    out.close();

    const std::vector<int16_t> played = capture.samples();
    size_t first = 0;
    while (first < played.size() && played[first] == 0) ++first;
    ASSERT_GE(played.size(), first + kTotal);
    for (size_t i = 0; i < kTotal; ++i) ASSERT_EQ(played[first + i], expected[i]) << "sample " << i;
    for (size_t i = first + kTotal; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "device frame " << i;
}

TEST_P(AudioDevice, PauseResumeAndBackgrounding)
{
    for (const bool direct : {false, true}) {
        if (direct) setenv("OSTREL_AUDIO_DIRECT", "1", 1);
        Capture capture(direct ? "pause_direct" : "pause_bridge");
        Output out(GetParam());
        ASSERT_TRUE(out.open());
        HostWindow::Impl& impl = out.impl();
        ASSERT_NE(impl.audio.device, 0u);
        EXPECT_EQ(out.playing(), !direct);
        out.set_playing(true);
        EXPECT_TRUE(out.playing());
        out.set_playing(false);
        EXPECT_FALSE(out.playing());
        out.set_playing(true);

        if (direct) {
            const std::vector<int16_t> block(4096, 100);
            out.push(block.data(), block.size());
            out.push(block.data(), block.size());
            ASSERT_EQ(impl.audio.direct_playing, 1);
        }
        host_audio_background(impl);
        EXPECT_FALSE(out.playing());
        host_audio_foreground(impl);
        if (direct) {
            // The queue is dropped and restarts by itself with the next 8,192 samples.
            EXPECT_EQ(SDL_GetQueuedAudioSize(impl.audio.device), 0u);
            EXPECT_EQ(impl.audio.direct_playing, 0);
        } else {
            EXPECT_TRUE(out.playing());
        }
        out.close();
    }
}

INSTANTIATE_TEST_SUITE_P(Output, AudioDevice, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughHostWindow" : "DeviceOnly";
                         });

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(AudioDeviceFailure, MissingDeviceLeavesTheWindowSilentAndSaysSoundIsOff)
{
    // Without the audio subsystem no device opens.
    unsetenv("OSTREL_AUDIO_DIRECT");
    ASSERT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    HostWindow::Impl impl;
    testing::internal::CaptureStderr();
    host_audio_open(impl);
    const std::vector<int16_t> block(2048, 500);
    host_audio_push(impl, block.data(), block.size());
    host_audio_push(impl, block.data(), block.size());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(impl.audio.device, 0u);
    EXPECT_EQ(impl.audio.bridge_ready, 0);
    EXPECT_FALSE(host_audio_playing(impl));
    EXPECT_EQ(said.rfind("host_window: sound is off: ", 0), 0u) << said;
    EXPECT_EQ(count_of(said, "\n"), 1u) << "said once: " << said;
    host_audio_close(impl);

    // A closed window ignores audio calls.
    HostWindow closed;
    closed.push_audio(block.data(), block.size());
    closed.set_audio_playing(true);
    EXPECT_FALSE(closed.audio_playing());
}

// A window whose audio driver plays nothing, or that has none, says so once,
// with SDL's reason; one with a real device says nothing of sound.
TEST(AudioDeviceFailure, WindowWithoutSoundSaysSoOnce)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    unsetenv("OSTREL_AUDIO_DIRECT");
    const std::string disk_file = testing::TempDir() + "ostrel_audio_said_" + std::to_string(getpid()) + ".raw";
    setenv("SDL_DISKAUDIOFILE", disk_file.c_str(), 1);
    const struct {
        const char* driver;
        const char* line;  // the start of the line, or null for none
        const char* reason_names;
    } cases[] = {
        {"dummy", "host_window: sound is off: SDL's audio driver is \"dummy\"\n", nullptr},
        {"no-such-driver", "host_window: sound is off: ", "no-such-driver"},
        {"disk", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        HostWindow window;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(window.open(1, 240, 160, "sound", nullptr, false, false, false, false)) << c.driver;
        const std::vector<int16_t> block(2048, 500);
        for (int i = 0; i < 3; ++i) window.push_audio(block.data(), block.size());
        window.close();
        SDL_Quit();  // the next case starts SDL's audio afresh
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(said, "sound is off"), c.line != nullptr ? 1u : 0u) << c.driver << ": " << said;
        if (c.line == nullptr) continue;
        const size_t at = said.find(c.line);
        ASSERT_NE(at, std::string::npos) << c.driver << ": " << said;
        if (c.reason_names != nullptr) {
            const std::string line = said.substr(at, said.find('\n', at) - at);
            EXPECT_NE(line.find(c.reason_names), std::string::npos) << line;
        }
    }
    std::remove(disk_file.c_str());
    unsetenv("SDL_DISKAUDIOFILE");
}

TEST(AudioDeviceName, OstrelAudioDeviceNamesTheDeviceOpened)
{
    // The disk driver writes to a file named like the device.
    const std::string path = testing::TempDir() + "ostrel_audio_named_" + std::to_string(getpid()) + ".raw";
    std::remove(path.c_str());
    setenv("OSTREL_AUDIO_DIRECT", "1", 1);
    setenv("OSTREL_AUDIO_DEVICE", path.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
    HostWindow::Impl impl;
    testing::internal::CaptureStderr();
    host_audio_open(impl);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(impl.audio.device, 0u);
    EXPECT_NE(said.find("host_window: audio=direct-queue driver=disk device=" + path +
                        " format=65536Hz mono S16 quantum=1024\n"),
              std::string::npos)
        << said;
    host_audio_close(impl);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    unsetenv("OSTREL_AUDIO_DEVICE");
    unsetenv("OSTREL_AUDIO_DIRECT");
    std::ifstream written(path, std::ios::binary);
    EXPECT_TRUE(written.good());
    std::remove(path.c_str());
}

TEST(AudioCallback, FillsSilenceUnlessTheBridgeIsReady)
{
    std::vector<uint8_t> stream(4096, 0xAB);
    host_audio_callback(nullptr, stream.data(), static_cast<int>(stream.size()));
    for (uint8_t b : stream) ASSERT_EQ(b, 0);

    HostWindow::Impl impl;
    std::fill(stream.begin(), stream.end(), 0xAB);
    host_audio_callback(&impl, stream.data(), static_cast<int>(stream.size()));
    for (uint8_t b : stream) ASSERT_EQ(b, 0);

    // Ready: bytes / 2 mono frames come from the bridge, here a 48 kHz one
    // holding 300 ms of a steady level.
    impl.audio.bridge_mutex = SDL_CreateMutex();
    const AudioBridgeConfig config = host_audio_bridge_config(48000.0);
    ASSERT_EQ(audio_bridge_init(&impl.audio.bridge, &config), 0);
    impl.audio.bridge_ready = 1;
    const std::vector<int16_t> level(19000, -7000);
    audio_bridge_push(&impl.audio.bridge, level.data(), static_cast<int32_t>(level.size()));
    host_audio_callback(&impl, stream.data(), static_cast<int>(stream.size()));
    AudioBridgeStats s{};
    audio_bridge_stats(&impl.audio.bridge, &s);
    EXPECT_EQ(s.frames_pulled, stream.size() / 2);
    int16_t last = 0;
    std::memcpy(&last, stream.data() + stream.size() - 2, 2);
    EXPECT_EQ(last, -7000);
    host_audio_close(impl);
    EXPECT_EQ(impl.audio.bridge_mutex, nullptr);
    EXPECT_EQ(impl.audio.bridge.ring, nullptr);
}

}  // namespace
}  // namespace ostrel
