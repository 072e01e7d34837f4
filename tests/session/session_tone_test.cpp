// ostrel-run with a window on SDL's dummy video driver and its sound on the
// disk audio driver, playing the tone cartridge: a 440 Hz square wave for 60
// frames, mixed at 32,768 or 65,536 Hz. Whatever the sound unit's rate and
// the window's audio mode, the sound the session makes (OSTREL_AUDIO_DUMP)
// has the tone's pitch and its length, with silence around it. What the
// device played follows the machine's clock: a busy machine lets the device
// run dry, so that sound is only checked for the tone's pitch where it plays.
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

// The session's stream and the disk driver (at the 65,536 Hz the window
// asks for) have the same rate.
constexpr double kRate = 65536.0;
// Channel 1 at frequency 1750: 131,072 / (2048 - 1750) Hz, for 60 frames of
// 280,896 cycles at 16,777,216 Hz.
constexpr double kToneHz = 131072.0 / 298.0;
constexpr double kToneSeconds = 60.0 * 280896.0 / 16777216.0;
// The square wave is +-9,000 (level 15 at 600, PSG 100 %); silence is 0.
constexpr int kToneThreshold = 2000;

// The loud stretch of a sound: [first, last), empty when nothing is loud.
struct Span {
    size_t first = 0;
    size_t last = 0;
};

Span loud_span(const std::vector<int16_t>& s)
{
    Span t;
    while (t.first < s.size() && std::abs(s[t.first]) < kToneThreshold) ++t.first;
    t.last = s.size();
    while (t.last > t.first && std::abs(s[t.last - 1]) < kToneThreshold) --t.last;
    return t;
}

// The longest run of quiet samples inside the span.
size_t longest_quiet(const std::vector<int16_t>& s, Span t)
{
    size_t longest = 0;
    for (size_t i = t.first, quiet = 0; i < t.last; ++i) {
        quiet = std::abs(s[i]) < kToneThreshold ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
    }
    return longest;
}

// Where the sound crosses zero going up inside the span, to a fraction of a
// sample.
std::vector<double> rising_crossings(const std::vector<int16_t>& s, Span t)
{
    std::vector<double> rising;
    for (size_t i = t.first; i + 1 < t.last; ++i) {
        if (s[i] < 0 && s[i + 1] >= 0) {
            rising.push_back(static_cast<double>(i) + static_cast<double>(-s[i]) / (s[i + 1] - s[i]));
        }
    }
    return rising;
}

struct ToneCase {
    const char* cart;
    bool direct;  // OSTREL_AUDIO_DIRECT: the queue instead of the bridge
};

void PrintTo(const ToneCase& c, std::ostream* os)
{
    *os << c.cart << (c.direct ? " direct" : " bridge");
}

// One run of `cart` in a window, its sound dumped to `dump`, what the disk
// device played to played.raw in the test's folder.
ostrel_test::ProcessResult run_tone(const ostrel_test::TempDirTest& t, const ToneCase& c, const std::string& dump)
{
    const std::string rom = ostrel_test::cart_image(c.cart);
    // Started through a link in the test's folder, where it remembers its
    // ROM and BIOS paths.
    const std::string program = t.at("ostrel-run");
    std::filesystem::create_symlink(OSTREL_RUN_EXE, program);
    ostrel_test::ProcessSpec spec;
    // 60 frames of tone after one of silence, then enough silence for the
    // device to play out what it holds before the window closes.
    spec.args = {program,
                 "--rom",
                 rom,
                 "--rom-sha1",
                 ostrel_test::file_sha1(rom),
                 "--bios",
                 OSTREL_TEST_BIOS,
                 "--window",
                 "--frames",
                 "110",
                 "--quiet",
                 "--save-path",
                 t.at("tone.sav")};
    for (const std::string& kv : ostrel_test::environment_without("OSTREL_")) {
        if (kv.rfind("SDL_", 0) != 0) spec.env.push_back(kv);
    }
    spec.env.insert(spec.env.end(), {"SDL_VIDEODRIVER=dummy", "SDL_RENDER_DRIVER=software", "SDL_AUDIODRIVER=disk",
                                     "SDL_DISKAUDIOFILE=" + t.at("played.raw"), "OSTREL_AUDIO_DUMP=" + dump});
    if (c.direct) spec.env.emplace_back("OSTREL_AUDIO_DIRECT=1");
    spec.out_path = t.at("run.out");
    spec.err_path = t.at("run.err");
    spec.timeout = std::chrono::seconds(120);
    return ostrel_test::run_process(spec);
}

class ToneCartridge : public ostrel_test::TempDirTest, public testing::WithParamInterface<ToneCase> {
protected:
    // One run of the cartridge; a test runs only when it ended well.
    void SetUp() override
    {
        TempDirTest::SetUp();
        if (HasFatalFailure()) return;
        const ostrel_test::ProcessResult r = run_tone(*this, GetParam(), at("made.raw"));
        ASSERT_EQ(r.code, 0) << r.err;
        made_ = ostrel_test::le_samples(ostrel_test::read_whole_file(at("made.raw")));
        played_ = ostrel_test::le_samples(ostrel_test::read_whole_file(at("played.raw")));
    }

    std::vector<int16_t> made_;    // what the session handed the window, frame by frame
    std::vector<int16_t> played_;  // what the device played, in real time
};

// The session's own samples do not depend on how busy the machine is: the
// tone is whole, at its pitch, for its 60 frames, and nothing else sounds.
TEST_P(ToneCartridge, MakesItsPitchForItsFrames)
{
    const std::vector<int16_t>& made = made_;
    const Span tone = loud_span(made);
    ASSERT_LT(tone.first, tone.last) << "no tone in " << made.size() << " samples";
    EXPECT_NEAR(static_cast<double>(tone.last - tone.first) / kRate, kToneSeconds, 0.002);
    // Quiet only where the wave passes zero.
    EXPECT_LE(longest_quiet(made, tone), static_cast<size_t>(0.0002 * kRate));

    // Pitch from the rising zero crossings of the whole tone.
    const std::vector<double> rising = rising_crossings(made, tone);
    ASSERT_GE(rising.size(), 400u);
    const double hz = static_cast<double>(rising.size() - 1) * kRate / (rising.back() - rising.front());
    EXPECT_NEAR(hz, kToneHz, 0.002 * kToneHz);

    // Silence before and after it, but for the filters' ringing within 2 ms
    // of its edges.
    const size_t ring = static_cast<size_t>(0.002 * kRate);
    for (size_t i = 0; i + ring < tone.first; ++i) ASSERT_LT(std::abs(made[i]), 64) << "before the tone, at " << i;
    for (size_t i = tone.last + ring; i < made.size(); ++i) {
        ASSERT_LT(std::abs(made[i]), 64) << "after the tone, at " << i;
    }
}

// The device gets the tone at its pitch. A machine too busy to keep up lets
// the device play silence inside it, or end before all of it: the pitch is
// the usual spacing of the wave's periods, whatever gaps lie between them.
TEST_P(ToneCartridge, TheDevicePlaysThePitch)
{
    const Span tone = loud_span(played_);
    ASSERT_LT(tone.first, tone.last) << "the device played no tone in " << played_.size() << " samples";
    const size_t gap = longest_quiet(played_, tone);
    if (gap > static_cast<size_t>(0.005 * kRate)) {
        std::printf("the device ran dry inside the tone (%.1f ms of silence)\n",
                    1000.0 * static_cast<double>(gap) / kRate);
    }
    const std::vector<double> rising = rising_crossings(played_, tone);
    ASSERT_GE(rising.size(), 51u) << "the device played less than 50 periods of the tone";
    std::vector<double> periods;
    for (size_t i = 1; i < rising.size(); ++i) periods.push_back(rising[i] - rising[i - 1]);
    // The mean of the periods within a quarter of their median: the long one
    // across a gap is left out, and the mean, unlike the median, keeps the
    // half sample by which the periods of a tone mixed at 32,768 Hz alternate.
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0.0;
    size_t n = 0;
    for (const double p : periods) {
        if (p > 0.75 * median && p < 1.25 * median) {
            sum += p;
            ++n;
        }
    }
    EXPECT_NEAR(kRate * static_cast<double>(n) / sum, kToneHz, 0.02 * kToneHz);
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneCartridge,
                         testing::Values(ToneCase{"tone_32k", false}, ToneCase{"tone_32k", true},
                                         ToneCase{"tone_64k", false}, ToneCase{"tone_64k", true}),
                         [](const testing::TestParamInfo<ToneCase>& info) {
                             return std::string(info.param.cart) + (info.param.direct ? "_direct" : "_bridge");
                         });

class ToneDump : public ostrel_test::TempDirTest {};

// A dump that cannot be opened is said once; the session runs and plays.
TEST_F(ToneDump, AFileThatCannotBeOpenedIsSaidAndTheSessionRuns)
{
    const std::string dump = at("missing/made.raw");
    const ostrel_test::ProcessResult r = run_tone(*this, ToneCase{"tone_64k", false}, dump);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string line =
        "[ostrel:runtime] " + dump + ": could not open the sound dump: No such file or directory\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dump));
    const std::vector<int16_t> played = ostrel_test::le_samples(ostrel_test::read_whole_file(at("played.raw")));
    const Span tone = loud_span(played);
    EXPECT_LT(tone.first, tone.last) << "the device played no tone";
}

}  // namespace
