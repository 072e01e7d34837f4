// The idle picture cartridge parks in a branch to itself. A headless run
// with a frame limit ends at the start of the frame after the limit, on
// line 0, on both back ends: translated code in its idle loop stops at the
// same instruction as the interpreter, which is tested after every step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/cart_image.h"
#include "support/gfp1_file.h"
#include "support/native_backend.h"
#include "support/native_session.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using ostrel_test::Backend;
using ostrel_test::backend_name;

constexpr int kFrames = 3;
constexpr uint64_t kCyclesPerFrame = 228 * 1232;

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

class IdleFrameLimitTest : public ostrel_test::NativeRunnerTest {
protected:
    void SetUp() override
    {
        NativeRunnerTest::SetUp();
        copy_in(OSTREL_NATIVE_IDLE_EXE, "idle_picture", OSTREL_TEST_BIOS);
    }

    // One session of kFrames frames on `backend` in folder `name`; the
    // environment is ours minus every OSTREL_ variable, plus `env`.
    ostrel_test::ProcessResult run(Backend backend, const std::string& name, const std::vector<std::string>& env)
    {
        const std::string dir = at(name);
        fs::create_directories(dir);
        ostrel_test::ProcessSpec spec;
        spec.args = session_args(kFrames);
        return ostrel_test::run_native_session(std::move(spec), backend, dir, env);
    }
};

TEST_F(IdleFrameLimitTest, BothBackEndsEndAtTheSameInstructionOfTheFrameStart)
{
    struct Case {
        const char* what;
        const char* folder;
        std::vector<std::string> env;
        bool every_instruction;  // elision off: both runs execute the same instructions
    };
    const Case cases[] = {
        {"elision off", "off", {"OSTREL_IDLE_ELISION=0", "OSTREL_VCOUNT_SPIN_ELISION=0"}, true},
        {"elision on", "on", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ostrel_test::Fingerprint> records[2];
        std::string final_pc[2];
        for (const Backend backend : {Backend::kNative, Backend::kInterpreted}) {
            const int i = backend == Backend::kNative ? 0 : 1;
            const std::string name = std::string(c.folder) + "_" + backend_name(backend);
            const std::string fp = at(name + ".gfp");
            std::vector<std::string> env = c.env;
            env.push_back("OSTREL_INSN_TRACE=1");
            env.push_back("OSTREL_FP_SAVE=" + fp);
            const ostrel_test::ProcessResult r = run(backend, name, env);
            ASSERT_FALSE(HasFailure());
            // The limit is reached when frame kFrames starts, on line 0.
            EXPECT_EQ(summary_value(r.out, "ppu_frames"), std::to_string(kFrames)) << backend_name(backend) << r.out;
            EXPECT_EQ(summary_value(r.out, "ppu_vcount"), "0") << backend_name(backend) << r.out;
            final_pc[i] = summary_value(r.out, "final_pc");
            ASSERT_EQ(ostrel_test::parse_gfp1(read(fp), &records[i]), "") << fp;
            ASSERT_FALSE(records[i].empty());
            // The last instruction is the one whose cycles crossed into the frame.
            const uint64_t frame_start = kFrames * kCyclesPerFrame;
            EXPECT_LT(records[i].back().cycles, frame_start) << backend_name(backend);
        }
        EXPECT_EQ(final_pc[0], final_pc[1]);
        EXPECT_EQ(records[0].back().cycles, records[1].back().cycles);
        EXPECT_EQ(records[0].back().pc, records[1].back().pc);
        if (c.every_instruction) {
            EXPECT_EQ(records[0].size(), records[1].size());
        }
    }
}

}  // namespace
