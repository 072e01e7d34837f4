// ostrel-run with a window on SDL's dummy video driver and its sound on the
// disk audio driver, playing the tone cartridge: a 440 Hz square wave for 60
// frames, mixed at 32,768 or 65,536 Hz. Whatever the sound unit's rate and
// the window's audio mode, the captured sound has the tone's pitch and its
// length.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cart_image.h"
#include "support/le_bytes.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

// The disk driver runs at the 65,536 Hz the window asks for.
constexpr double kDeviceRate = 65536.0;
// Channel 1 at frequency 1750: 131,072 / (2048 - 1750) Hz, for 60 frames of
// 280,896 cycles at 16,777,216 Hz.
constexpr double kToneHz = 131072.0 / 298.0;
constexpr double kToneSeconds = 60.0 * 280896.0 / 16777216.0;
// The square wave is +-9,000 (level 15 at 600, PSG 100 %); silence is 0.
constexpr int kToneThreshold = 2000;

struct ToneCase {
    const char* cart;
    bool direct;  // OSTREL_AUDIO_DIRECT: the queue instead of the bridge
};

void PrintTo(const ToneCase& c, std::ostream* os)
{
    *os << c.cart << (c.direct ? " direct" : " bridge");
}

class ToneCartridge : public ostrel_test::TempDirTest, public testing::WithParamInterface<ToneCase> {};

TEST_P(ToneCartridge, PlaysItsPitchForItsFrames)
{
    const ToneCase& c = GetParam();
    const std::string rom = ostrel_test::cart_image(c.cart);
    const std::string capture = at("sound.raw");
    // Started through a link in the test's folder, where it remembers its
    // ROM and BIOS paths.
    const std::string program = at("ostrel-run");
    std::filesystem::create_symlink(OSTREL_RUN_EXE, program);
    ostrel_test::ProcessSpec spec;
    // 60 frames of tone after one of silence, then enough silence for the
    // device to play out what it holds before the window closes.
    spec.args = {program,   "--rom",          rom,           "--rom-sha1", ostrel_test::file_sha1(rom),
                 "--bios",  OSTREL_TEST_BIOS, "--window",    "--frames",   "110",
                 "--quiet", "--save-path",    at("tone.sav")};
    for (const std::string& kv : ostrel_test::environment_without("OSTREL_")) {
        if (kv.rfind("SDL_", 0) != 0) spec.env.push_back(kv);
    }
    spec.env.insert(spec.env.end(), {"SDL_VIDEODRIVER=dummy", "SDL_RENDER_DRIVER=software", "SDL_AUDIODRIVER=disk",
                                     "SDL_DISKAUDIOFILE=" + capture});
    if (c.direct) spec.env.emplace_back("OSTREL_AUDIO_DIRECT=1");
    spec.out_path = at("run.out");
    spec.err_path = at("run.err");
    spec.timeout = std::chrono::seconds(120);
    // A machine too busy to keep up with the device lets its queue run dry,
    // and the device plays silence inside the tone: such a run is tried again.
    const size_t gap = static_cast<size_t>(0.005 * kDeviceRate);
    std::vector<int16_t> played;
    size_t first = 0;
    size_t last = 0;
    for (int attempt = 1;; ++attempt) {
        const ostrel_test::ProcessResult r = ostrel_test::run_process(spec);
        ASSERT_EQ(r.code, 0) << r.err;

        played = ostrel_test::le_samples(ostrel_test::read_whole_file(capture));
        first = 0;
        while (first < played.size() && std::abs(played[first]) < kToneThreshold) ++first;
        last = played.size();
        while (last > first && std::abs(played[last - 1]) < kToneThreshold) --last;
        ASSERT_LT(first, last) << "no tone in " << played.size() << " samples\n" << r.err;
        ASSERT_LT(last, played.size()) << "the tone was still playing when the window closed";

        size_t longest = 0;
        for (size_t i = first, quiet = 0; i < last; ++i) {
            quiet = std::abs(played[i]) < kToneThreshold ? quiet + 1 : 0;
            longest = std::max(longest, quiet);
        }
        if (longest <= gap || attempt == 3) break;
        std::printf("run %d fell behind the device (%.1f ms of silence inside the tone): running again\n", attempt,
                    1000.0 * static_cast<double>(longest) / kDeviceRate);
    }

    const double seconds = static_cast<double>(last - first) / kDeviceRate;
    EXPECT_NEAR(seconds, kToneSeconds, 0.01 * kToneSeconds);

    // Pitch from the rising zero crossings of the tone's middle 80 %.
    std::vector<double> rising;
    for (size_t i = first; i + 1 < last; ++i) {
        if (played[i] < 0 && played[i + 1] >= 0) {
            rising.push_back(static_cast<double>(i) + static_cast<double>(-played[i]) / (played[i + 1] - played[i]));
        }
    }
    ASSERT_GE(rising.size(), 100u);
    const size_t edge = rising.size() / 10;
    const double span = rising[rising.size() - 1 - edge] - rising[edge];
    const double hz = static_cast<double>(rising.size() - 1 - 2 * edge) * kDeviceRate / span;
    EXPECT_NEAR(hz, kToneHz, 0.01 * kToneHz);

    // Nothing sounds but the tone: silence before and after it, but for the
    // filters' ringing within 2 ms of its edges.
    const size_t ring = static_cast<size_t>(0.002 * kDeviceRate);
    for (size_t i = 0; i + ring < first; ++i) ASSERT_LT(std::abs(played[i]), 64) << "before the tone, at " << i;
    for (size_t i = last + ring; i < played.size(); ++i) {
        ASSERT_LT(std::abs(played[i]), 64) << "after the tone, at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneCartridge,
                         testing::Values(ToneCase{"tone_32k", false}, ToneCase{"tone_32k", true},
                                         ToneCase{"tone_64k", false}, ToneCase{"tone_64k", true}),
                         [](const testing::TestParamInfo<ToneCase>& info) {
                             return std::string(info.param.cart) + (info.param.direct ? "_direct" : "_bridge");
                         });

}  // namespace
