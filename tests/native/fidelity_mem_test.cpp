// The memory fidelity cartridges (tests/cart/fidelity_mem.s and its
// no-save-chip build) run as whole sessions, translated and with
// OSTREL_FORCE_INTERP=1. Each check leaves a verdict word in IWRAM and a
// band in a mode 3 picture drawn without writing the BG2 affine registers;
// the test draws the picture that all checks passing must give and compares
// the final frame with it, and checks the verdict words and the save bytes.
#include <gtest/gtest.h>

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

// What the cartridge promises (see the comment at the top of fidelity_mem.s).
constexpr uint32_t kVerdictOffset = 0x200;  // IWRAM offset of the verdict words
constexpr uint32_t kDoneOffset = 0x280;
constexpr uint32_t kDoneValue = 0x600D;
constexpr int kChecks = 5;
constexpr const char* kCheckNames[kChecks] = {"picture", "vram mirror (mode 0)", "vram in mode 3", "video byte stores",
                                              "save area"};

struct Cart {
    const char* name;
    const char* program;
    bool sram;              // the cartridge carries the SRAM library string
    const char* flag_mask;  // the translation's guest_flag_mask.txt
};

void PrintTo(const Cart& c, std::ostream* os)
{
    *os << c.name;
}

using ostrel_test::Backend;

struct Case {
    const char* name;
    Cart cart;
    Backend backend;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

uint32_t word_at(const std::string& bytes, uint32_t offset)
{
    uint32_t v = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// A 15-bit colour as the frame shows it: each channel widened to 8 bits.
struct Rgb {
    uint8_t r, g, b;
};

Rgb widen(uint16_t c)
{
    auto ch = [](uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); };
    return {ch(c & 31), ch((c >> 5) & 31), ch((c >> 10) & 31)};
}

// Every check passed: band i (lines 16i + 4 to 16i + 11, columns 16 to 223)
// green, the rest of the frame buffer black.
std::vector<uint8_t> expected_picture()
{
    std::vector<uint8_t> rgb(240 * 160 * 3, 0);
    const Rgb green = widen(0x03E0);
    for (int band = 0; band < kChecks; ++band) {
        for (int y = 16 * band + 4; y < 16 * band + 12; ++y) {
            for (int x = 16; x < 224; ++x) {
                uint8_t* p = &rgb[(static_cast<size_t>(y) * 240 + x) * 3];
                p[0] = green.r;
                p[1] = green.g;
                p[2] = green.b;
            }
        }
    }
    return rgb;
}

class FidelityRun : public ostrel_test::TempDirTest {
protected:
    // One headless session of `cart` on `backend` in its own folder, with
    // `args` and `env` added; checks that it ended well on that back end.
    ostrel_test::ProcessResult run(const Cart& cart, Backend backend, const std::string& dir_name,
                                   const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        const std::string dir = make_dir(dir_name);
        const std::string program = dir + "/runner";
        fs::copy_file(cart.program, program);
        const std::string rom = dir + "/" + cart.name + ".gba";
        fs::copy_file(ostrel_test::cart_image(cart.name), rom);
        const std::string bios = dir + "/bios.bin";
        fs::copy_file(OSTREL_TEST_BIOS, bios);
        const std::string rom_bytes = read(rom);
        const std::string bios_bytes = read(bios);
        EXPECT_EQ(bios_bytes.size(), 16384u);

        ostrel_test::ProcessSpec spec;
        spec.args = {program,
                     "--rom",
                     rom,
                     "--rom-sha1",
                     ostrel_test::sha1_hex(rom_bytes),
                     "--bios",
                     bios,
                     "--bios-sha1",
                     ostrel_test::sha1_hex(bios_bytes),
                     "--save-path",
                     dir + "/cart.sav"};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        return ostrel_test::run_native_session(std::move(spec), backend, dir, env);
    }
};

class FidelityCartTest : public FidelityRun, public ::testing::WithParamInterface<Case> {};

TEST_P(FidelityCartTest, EveryCheckPassesAndTheVerdictPictureIsDrawnUnscaled)
{
    const Case& c = GetParam();
    const std::string png = at("final.png");
    const ostrel_test::ProcessResult r = run(c.cart, c.backend, "session", {"--frames", "8", "--dump-png", png},
                                             {"OSTREL_IWRAM_DUMP=" + at("iwram.bin")});
    ASSERT_EQ(r.code, 0);
    const std::string save = at("session/cart.sav");

    const std::string iwram = read(at("iwram.bin"));
    ASSERT_EQ(iwram.size(), 32768u);
    ASSERT_EQ(word_at(iwram, kDoneOffset), kDoneValue) << "the cartridge never finished";
    for (int i = 0; i < kChecks; ++i) {
        const uint32_t verdict = word_at(iwram, kVerdictOffset + 4 * i);
        EXPECT_EQ(verdict, 1u) << "check " << i << " (" << kCheckNames[i] << ") failed at step " << (verdict >> 8);
    }

    ostrel_test::PngImage image;
    ASSERT_TRUE(ostrel_test::read_png_file(png, &image)) << png;
    ASSERT_EQ(image.width, 240u);
    ASSERT_EQ(image.height, 160u);
    EXPECT_EQ(ostrel_test::first_pixel_difference(image.rgb, expected_picture()), "");

    if (c.cart.sram) {
        // Halfword 0xAABB at 0x10 and 0x31, word 0xAABBCCDD at 0x20 and
        // 0x42 left one byte each, the one their address selects; the bytes
        // beside them were cleared first; the rest is blank.
        std::string want(32768, '\xFF');
        want[0x10] = '\xBB';
        want[0x11] = '\0';
        want[0x20] = '\xDD';
        want[0x21] = want[0x22] = want[0x23] = '\0';
        want[0x30] = '\0';
        want[0x31] = '\xAA';
        want[0x40] = want[0x41] = want[0x43] = '\0';
        want[0x42] = '\xBB';
        const std::string got = read(save);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "save byte " << i;
    } else {
        EXPECT_FALSE(fs::exists(save)) << "a cartridge without a save chip wrote a save";
    }
}

// ---- Lockstep ---------------------------------------------------------------

constexpr uint64_t kCyclesPerFrame = 280896;
constexpr size_t kGfp1Header = 16;
constexpr size_t kGfp1Record = 80;  // u64 cycles, pc, cpsr, r0-r15

// The records of the instructions that began before `cycle`: both back ends
// run all of those (where each stops after that differs).
std::string records_before(const std::string& gfp1, uint64_t cycle)
{
    if (gfp1.size() < kGfp1Header || gfp1.compare(0, 4, "GFP1") != 0) return "";
    size_t n = 0;
    while (kGfp1Header + (n + 1) * kGfp1Record <= gfp1.size()) {
        uint64_t at_cycle = 0;
        std::memcpy(&at_cycle, gfp1.data() + kGfp1Header + n * kGfp1Record, 8);
        if (at_cycle >= cycle) break;
        ++n;
    }
    return gfp1.substr(kGfp1Header, n * kGfp1Record);
}

class FidelityLockstepTest : public FidelityRun, public ::testing::WithParamInterface<Cart> {};

TEST_P(FidelityLockstepTest, TranslatedAndInterpretedRunsAgreeInstructionByInstruction)
{
    const Cart& cart = GetParam();
    constexpr uint32_t kFrames = 3;  // the checks and the drawing end within them
    std::string records[2];
    for (const Backend backend : {Backend::kNative, Backend::kInterpreted}) {
        const int i = backend == Backend::kNative ? 0 : 1;
        const std::string fp = at(i == 0 ? "native.gfp" : "interpreted.gfp");
        const ostrel_test::ProcessResult r = run(
            cart, backend, i == 0 ? "native" : "interpreted", {"--frames", std::to_string(kFrames), "--quiet"},
            {"OSTREL_INSN_TRACE=1", "OSTREL_FP_SAVE=" + fp, "OSTREL_IDLE_ELISION=0", "OSTREL_VCOUNT_SPIN_ELISION=0"});
        ASSERT_EQ(r.code, 0);
        records[i] = records_before(read(fp), kFrames * kCyclesPerFrame);
        ASSERT_FALSE(records[i].empty()) << fp;
    }
    ASSERT_EQ(records[0].size(), records[1].size()) << "record counts differ";
    std::vector<ostrel_test::Fingerprint> runs[2];
    for (int i = 0; i < 2; ++i) {
        runs[i].resize(records[i].size() / kGfp1Record);
        std::memcpy(runs[i].data(), records[i].data(), runs[i].size() * kGfp1Record);
    }
    // Only the flags the translation leaves uncomputed may differ.
    ostrel_test::FlagMask mask;
    ASSERT_EQ(mask.load(cart.flag_mask), "");
    const size_t i = ostrel_test::first_unexcused_difference(runs[0], runs[1], &mask);
    if (i < runs[0].size()) {
        FAIL() << "first difference at record " << i << std::hex << ": native pc 0x" << runs[0][i].pc << " cpsr 0x"
               << runs[0][i].cpsr << ", interpreted pc 0x" << runs[1][i].pc << " cpsr 0x" << runs[1][i].cpsr;
    }
}

constexpr Cart kSramCart{"fidelity_mem", OSTREL_NATIVE_FIDELITY_MEM_EXE, true, OSTREL_NATIVE_FIDELITY_MEM_FLAG_MASK};
constexpr Cart kNoSaveCart{"fidelity_nosave", OSTREL_NATIVE_FIDELITY_NOSAVE_EXE, false,
                           OSTREL_NATIVE_FIDELITY_NOSAVE_FLAG_MASK};

INSTANTIATE_TEST_SUITE_P(MemoryFidelity, FidelityCartTest,
                         ::testing::Values(Case{"sram_native", kSramCart, Backend::kNative},
                                           Case{"sram_interpreted", kSramCart, Backend::kInterpreted},
                                           Case{"no_save_chip_native", kNoSaveCart, Backend::kNative},
                                           Case{"no_save_chip_interpreted", kNoSaveCart, Backend::kInterpreted}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(MemoryFidelity, FidelityLockstepTest, ::testing::Values(kSramCart, kNoSaveCart),
                         [](const ::testing::TestParamInfo<Cart>& info) { return std::string(info.param.name); });

}  // namespace
