// The hidden main loop cartridge: its main loop at 0x08000400 has no
// translated function and never returns, so a native run interprets it for
// the whole session. A frame limit still ends the session on time, the loop
// runs through every frame, and the miss reports name the loop, once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/cart_image.h"
#include "support/native_backend.h"
#include "support/native_session.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace {

namespace fs = std::filesystem;

using ostrel_test::Backend;

constexpr int kFrames = 5;
constexpr uint32_t kFrameCountOffset = 0x100;  // FRAME_COUNT in IWRAM

// The value of "key=" in the exit summary, or "".
std::string summary_value(const std::string& out, const std::string& key)
{
    size_t at = out.find("\nfinal_pc=");
    if (at == std::string::npos) return "";
    at = out.find(key + "=", at);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 1;
    return out.substr(start, out.find_first_of(" \n", start) - start);
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

using ostrel_test::contains;

class HiddenLoopTest : public ostrel_test::NativeRunnerTest {
protected:
    void SetUp() override
    {
        NativeRunnerTest::SetUp();
        copy_in(OSTREL_NATIVE_HIDDEN_EXE, "hidden_loop", OSTREL_TEST_BIOS);
    }

    // A headless session of kFrames frames on `backend` in folder `name`,
    // with the reports and the final IWRAM image in that folder.
    ostrel_test::ProcessResult run(Backend backend, const std::string& name)
    {
        const std::string dir = at(name);
        fs::create_directories(dir);
        ostrel_test::ProcessSpec spec;
        spec.args = session_args(kFrames);
        const std::vector<std::string> env = {"OSTREL_MISS_FRAG=" + dir + "/misses.toml.frag",
                                              "OSTREL_COVERAGE_JSON=" + dir + "/coverage.json",
                                              "OSTREL_IWRAM_DUMP=" + dir + "/iwram.bin"};
        return ostrel_test::run_native_session(std::move(spec), backend, dir, env);
    }

    static uint32_t frame_count(const std::string& iwram)
    {
        uint32_t v = 0;
        if (iwram.size() >= kFrameCountOffset + 4) std::memcpy(&v, iwram.data() + kFrameCountOffset, 4);
        return v;
    }
};

TEST_F(HiddenLoopTest, NativeRunEndsAtItsFrameLimitAndProposesTheLoop)
{
    const ostrel_test::ProcessResult r = run(Backend::kNative, "native");
    ASSERT_FALSE(HasFailure());
    // The limit is reached when frame kFrames starts; the loop saw the
    // vblank of every frame before it.
    EXPECT_EQ(summary_value(r.out, "ppu_frames"), std::to_string(kFrames)) << r.out;
    EXPECT_EQ(frame_count(read(at("native/iwram.bin"))), static_cast<uint32_t>(kFrames));

    // One miss, at the loop's entry; the points where the bridge handed
    // control back to the main loop are no misses of their own.
    const std::string proposal = read(at("native/misses.toml.frag"));
    EXPECT_EQ(occurrences(proposal, "\n[[extra_func]]\naddr = "), 1u) << proposal;
    EXPECT_TRUE(contains(proposal, "[[extra_func]]\naddr = 0x08000400\nmode = \"arm\"\n")) << proposal;
    const std::string coverage = read(at("native/coverage.json"));
    EXPECT_TRUE(contains(coverage, "\"coverage\":\"NOT_STATIC\"")) << coverage;
    EXPECT_TRUE(contains(coverage, "\"distinct_misses\":1,")) << coverage;
    EXPECT_TRUE(contains(coverage, "{\"pc\":\"0x08000400\",\"mode\":\"arm\",\"bridged\":1,")) << coverage;

    // Run-time recompilation is off: nothing is healed in the background.
    EXPECT_FALSE(contains(r.err, "healing in the background")) << r.err;
    EXPECT_TRUE(contains(r.err, "running it in the interpreter (run-time recompilation is off)")) << r.err;
}

TEST_F(HiddenLoopTest, ForceInterpretedRunLeavesTheStaticRunsReportsAlone)
{
    fs::create_directories(at("interpreted"));
    write("interpreted/misses.toml.frag", "static run's proposal\n");
    write("interpreted/coverage.json", "static run's coverage\n");
    const ostrel_test::ProcessResult r = run(Backend::kInterpreted, "interpreted");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(summary_value(r.out, "ppu_frames"), std::to_string(kFrames)) << r.out;
    EXPECT_EQ(frame_count(read(at("interpreted/iwram.bin"))), static_cast<uint32_t>(kFrames));

    EXPECT_EQ(read(at("interpreted/misses.toml.frag")), "static run's proposal\n");
    EXPECT_EQ(read(at("interpreted/coverage.json")), "static run's coverage\n");
    EXPECT_FALSE(contains(r.out, "self_heal_coverage=")) << r.out;
    EXPECT_TRUE(contains(r.err,
                         "self_heal: force-interpreted run (OSTREL_FORCE_INTERP); the coverage report and the "
                         "proposal are not written\n"))
        << r.err;
}

}  // namespace
