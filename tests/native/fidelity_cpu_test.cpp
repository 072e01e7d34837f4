// The CPU fidelity cartridge (tests/cart/fidelity_cpu.s) run as a whole
// session, translated and with OSTREL_FORCE_INTERP=1. Each check leaves a
// verdict word in IWRAM and a block in a mode 3 picture drawn without
// writing the BG2 affine registers; the test draws the picture that all
// checks passing must give and compares the final frame with it. The two
// runs are also compared instruction by instruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/cart_image.h"
#include "support/flag_mask.h"
#include "support/gfp1_file.h"
#include "support/native_backend.h"
#include "support/native_session.h"
#include "support/png_file.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What the cartridge promises (see the comment at the top of fidelity_cpu.s).
constexpr uint32_t kVerdictOffset = 0x200;  // IWRAM offset of the verdict words
constexpr uint32_t kDoneOffset = 0x280;
constexpr uint32_t kDoneValue = 0x600D;
constexpr int kChecks = 2;
constexpr const char* kCheckNames[kChecks] = {"compares with Rd 15", "Thumb stmia with an empty list"};

using ostrel_test::Backend;
using ostrel_test::backend_name;

uint32_t word_at(const std::string& bytes, uint32_t offset)
{
    uint32_t v = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Every check passed: block i (columns 16 + 48i to + 31, lines 16 to 47)
// green (0x03E0 widened to 8 bits per channel), the rest black.
std::vector<uint8_t> expected_picture()
{
    std::vector<uint8_t> rgb(240 * 160 * 3, 0);
    for (int block = 0; block < kChecks; ++block) {
        for (int y = 16; y < 48; ++y) {
            for (int x = 16 + 48 * block; x < 48 + 48 * block; ++x)
                rgb[(static_cast<size_t>(y) * 240 + x) * 3 + 1] = 0xFF;
        }
    }
    return rgb;
}

class FidelityCpuTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        program_ = at("runner");
        fs::copy_file(OSTREL_NATIVE_FIDELITY_CPU_EXE, program_);
        rom_ = at("fidelity_cpu.gba");
        fs::copy_file(ostrel_test::cart_image("fidelity_cpu"), rom_);
        bios_ = at("bios.bin");
        fs::copy_file(OSTREL_TEST_BIOS, bios_);
    }

    // One session of `frames` frames in its own folder on `backend`; the
    // environment is ours minus every OSTREL_ variable, plus `env`.
    ostrel_test::ProcessResult run(Backend backend, int frames, std::vector<std::string> env)
    {
        const std::string dir = at(backend_name(backend));
        fs::create_directories(dir);
        const std::string rom_bytes = read(rom_);
        const std::string bios_bytes = read(bios_);
        ostrel_test::ProcessSpec spec;
        spec.args = {program_,
                     "--rom",
                     rom_,
                     "--rom-sha1",
                     ostrel_test::sha1_hex(rom_bytes),
                     "--bios",
                     bios_,
                     "--bios-sha1",
                     ostrel_test::sha1_hex(bios_bytes),
                     "--frames",
                     std::to_string(frames),
                     "--dump-png",
                     dir + "/final.png"};
        spec.env.push_back("OSTREL_IWRAM_DUMP=" + dir + "/iwram.bin");
        return ostrel_test::run_native_session(std::move(spec), backend, dir, env);
    }

    std::string program_, rom_, bios_;
};

class FidelityCpuVerdict : public FidelityCpuTest, public ::testing::WithParamInterface<Backend> {};

TEST_P(FidelityCpuVerdict, EveryCheckPassesAndTheVerdictPictureIsDrawn)
{
    const Backend backend = GetParam();
    const ostrel_test::ProcessResult r = run(backend, 8, {});
    ASSERT_FALSE(HasFailure());
    if (backend == Backend::kNative) {
        // The cartridge ran as translated code, not through the self-heal bridge.
        EXPECT_EQ(r.err.find("missing static coverage"), std::string::npos) << r.err;
    }

    const std::string dir = at(backend_name(backend));
    const std::string iwram = read(dir + "/iwram.bin");
    ASSERT_EQ(iwram.size(), 32768u);
    ASSERT_EQ(word_at(iwram, kDoneOffset), kDoneValue) << "the cartridge never finished";
    for (int i = 0; i < kChecks; ++i) {
        const uint32_t verdict = word_at(iwram, kVerdictOffset + 4 * i);
        EXPECT_EQ(verdict, 1u) << "check " << i << " (" << kCheckNames[i] << ") failed at step " << (verdict >> 8);
    }

    ostrel_test::PngImage image;
    ASSERT_TRUE(ostrel_test::read_png_file(dir + "/final.png", &image));
    ASSERT_EQ(image.width, 240u);
    ASSERT_EQ(image.height, 160u);
    EXPECT_EQ(ostrel_test::first_pixel_difference(image.rgb, expected_picture()), "");
}

INSTANTIATE_TEST_SUITE_P(CpuFidelity, FidelityCpuVerdict, ::testing::Values(Backend::kNative, Backend::kInterpreted),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return std::string(backend_name(info.param));
                         });

// With elision off both runs execute every instruction: the fingerprints
// (clock, pc, CPSR, r0-r15 before each instruction) agree record by record.
// Five frames take both runs into the cartridge's final loop.
TEST_F(FidelityCpuTest, TranslatedRunMatchesTheInterpreterInstructionForInstruction)
{
    std::vector<ostrel_test::Fingerprint> records[2];
    for (const Backend backend : {Backend::kNative, Backend::kInterpreted}) {
        const std::string fp = at(std::string(backend_name(backend)) + ".gfp");
        run(backend, 5,
            {"OSTREL_IDLE_ELISION=0", "OSTREL_VCOUNT_SPIN_ELISION=0", "OSTREL_INSN_TRACE=1", "OSTREL_FP_SAVE=" + fp});
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(ostrel_test::parse_gfp1(read(fp), &records[backend == Backend::kNative ? 0 : 1]), "") << fp;
    }
    const std::vector<ostrel_test::Fingerprint>& a = records[0];
    const std::vector<ostrel_test::Fingerprint>& b = records[1];
    ASSERT_FALSE(a.empty());
    const size_t n = std::min(a.size(), b.size());
    // Only the flags the translation leaves uncomputed may differ.
    ostrel_test::FlagMask mask;
    ASSERT_EQ(mask.load(OSTREL_NATIVE_FIDELITY_CPU_FLAG_MASK), "");
    const size_t i = ostrel_test::first_unexcused_difference(a, b, &mask);
    if (i < n) {
        ADD_FAILURE() << "first difference at record " << i << std::hex << ": native pc=0x" << a[i].pc << " cpsr=0x"
                      << a[i].cpsr << ", interpreted pc=0x" << b[i].pc << " cpsr=0x" << b[i].cpsr << std::dec
                      << ", cycles " << a[i].cycles << " vs " << b[i].cycles;
    }
    EXPECT_EQ(a.size(), b.size());
}

}  // namespace
