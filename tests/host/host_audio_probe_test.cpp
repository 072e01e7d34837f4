// The audio probe lines, every 120 pushes in either mode. Runs in its own
// process with OSTREL_AUDIO_PROBE=1 and SDL's disk audio driver.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_audio.h"
#include "host/host_window_impl.h"

namespace ostrel {
namespace {

// Opens the audio of a bare window state, pushes `pushes` blocks and returns
// what was printed meanwhile.
std::string run(bool direct, int pushes, const std::vector<int16_t>& block)
{
    const std::string path = testing::TempDir() + "ostrel_audio_probe_" + std::to_string(getpid()) + ".raw";
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    if (direct) {
        setenv("OSTREL_AUDIO_DIRECT", "1", 1);
    } else {
        unsetenv("OSTREL_AUDIO_DIRECT");
    }
    EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
    HostWindow::Impl impl;
    testing::internal::CaptureStderr();
    host_audio_open(impl);
    EXPECT_NE(impl.audio.device, 0u);
    for (int i = 0; i < pushes; ++i) host_audio_push(impl, block.data(), block.size());
    const std::string said = testing::internal::GetCapturedStderr();
    host_audio_close(impl);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    std::remove(path.c_str());
    return said;
}

std::vector<std::string> probe_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = text.find("[gba-audio-probe]", at)) != std::string::npos) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

TEST(AudioProbe, BridgeLineEvery120Pushes)
{
    ASSERT_STREQ(std::getenv("OSTREL_AUDIO_PROBE"), "1") << "run through ctest";
    // 119 pushes say nothing; the 120th prints 120 x 512 samples = 0.9375 s.
    const std::vector<int16_t> block(512, 2000);
    const std::vector<std::string> lines = probe_lines(run(false, 239, block));
    ASSERT_EQ(lines.size(), 1u);
    unsigned long long pushes = 0, underrun = 0, events = 0, drops = 0;
    double audio = 0, rate = 0, stretch = 0, fill = 0, corr = 0, compile = 0, compile_delta = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(),
                          "[gba-audio-probe] pushes=%llu audio=%lfs bridge_underrun=%llu(%lf/s) stretch=%lfms(ev=%llu) "
                          "overflow_drops=%llu fill_ms=%lf corr=%lf%% gt_compile=%lfms(+%lfms)",
                          &pushes, &audio, &underrun, &rate, &stretch, &events, &drops, &fill, &corr, &compile,
                          &compile_delta),
              11)
        << lines[0];
    EXPECT_EQ(pushes, 120u);
    EXPECT_NE(lines[0].find(" audio=0.9s "), std::string::npos) << lines[0];
    // 61,440 frames pushed into a ring of 19,039 in far less time than they
    // play: the oldest were dropped and the fill is near the ring's size.
    EXPECT_GT(drops, 0u);
    EXPECT_GT(fill, 250.0);
    EXPECT_LE(fill, 19039 * 1000.0 / 65536.0);
    EXPECT_LE(std::abs(corr), 0.5);
}

TEST(AudioProbe, DirectLinesListDevicesAndMeasureTheBlock)
{
    ASSERT_STREQ(std::getenv("OSTREL_AUDIO_PROBE"), "1") << "run through ctest";
    // Volume is 100: the samples go out as they are. 120 x 256 samples.
    std::vector<int16_t> block(256, 1000);
    for (size_t i = 0; i < block.size(); i += 2) block[i] = -1000;
    block[5] = 0;
    const std::string said = run(true, 120, block);
    EXPECT_NE(said.find("host_window: audio_device[0]="), std::string::npos) << said;
    const std::vector<std::string> lines = probe_lines(said);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("[gba-audio-probe] direct pushes=120 audio=0.5s queue=", 0), 0u) << line;
    // 120 zeros of 30,720; rms of +-1000 with those zeros = 1000 x sqrt(30600 / 30720).
    EXPECT_NE(line.find(" underrun=0 block_nonzero=30600/30720 rms=998.0 peak=1000"), std::string::npos) << line;
}

}  // namespace
}  // namespace ostrel
