// Whole sessions natively: the demo game cartridge translated into its own
// runner (ostrel-run-native-demo), run headless once on the translated code
// and once with OSTREL_FORCE_INTERP=1, with idle and VCOUNT-spin elision off
// so that both sides execute every instruction. The instruction
// fingerprints over the first frames must agree record by record, and the
// final frames, saves and IWRAM after some hundreds of frames byte for byte.
// The cartridge changes WAITCNT from ROM at start-up, so both sides must
// charge that store's own fetch with the wait states it ran under.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "armv4t/decoder.h"
#include "armv4t/disassembler.h"
#include "support/cart_image.h"
#include "support/flag_mask.h"
#include "support/gfp1_file.h"
#include "support/native_backend.h"
#include "support/png_file.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRingRecords = 1u << 23;  // the runtime's fingerprint ring
constexpr uint64_t kCyclesPerFrame = 280896;
constexpr uint32_t kCpsrThumb = 1u << 5;
constexpr uint32_t kRomBase = 0x08000000u;

using ostrel_test::Fingerprint;
using ostrel_test::parse_gfp1;

// The programs' memory as this test sees it: the BIOS and the cartridge.
struct Images {
    std::string bios;
    std::string rom;
};

std::string disassemble_at(const Images& images, uint32_t pc, bool thumb)
{
    const std::string* image = nullptr;
    uint32_t offset = 0;
    if (pc < 0x4000u) {
        image = &images.bios;
        offset = pc;
    } else if (pc >= kRomBase && pc < 0x0E000000u) {
        image = &images.rom;
        offset = (pc - kRomBase) & 0x01FFFFFFu;
    }
    const uint32_t size = thumb ? 2 : 4;
    if (!image || offset + size > image->size()) return "(not in the BIOS or the cartridge)";
    uint32_t raw = 0;
    std::memcpy(&raw, image->data() + offset, size);
    const armv4t::DecodedInsn insn =
        thumb ? armv4t::decode_thumb(static_cast<uint16_t>(raw), pc) : armv4t::decode_arm(raw, pc);
    char head[32];
    std::snprintf(head, sizeof head, thumb ? "%04X  " : "%08X  ", raw);
    return head + armv4t::disassemble_insn(insn);
}

std::string describe(const Fingerprint& f, const Images& images)
{
    char line[96];
    std::snprintf(line, sizeof line, "pc=0x%08X cpsr=0x%08X cycles=%llu  ", f.pc, f.cpsr,
                  static_cast<unsigned long long>(f.cycles));
    return line + disassemble_at(images, f.pc, (f.cpsr & kCpsrThumb) != 0);
}

// Index of the first record where the runs differ beyond the flags the
// translation leaves uncomputed (support/flag_mask.h); the shorter length
// when one is a prefix of the other, and the common length when they agree.
size_t first_differing_index(const std::vector<Fingerprint>& a, const std::vector<Fingerprint>& b)
{
    static const ostrel_test::FlagMask mask = [] {
        ostrel_test::FlagMask m;
        const std::string error = m.load(OSTREL_NATIVE_DEMO_FLAG_MASK);
        EXPECT_EQ(error, "");
        return m;
    }();
    return ostrel_test::first_unexcused_difference(a, b, &mask);
}

// "" when the two runs agree, else the first differing record with its
// fields and the instruction before it.
std::string first_difference(const std::vector<Fingerprint>& native, const std::vector<Fingerprint>& interp,
                             const Images& images)
{
    const size_t i = first_differing_index(native, interp);
    if (i == native.size() && i == interp.size()) return "";
    std::ostringstream s;
    if (i == native.size() || i == interp.size()) {
        s << "record counts differ: native " << native.size() << ", interpreted " << interp.size()
          << "; the longer run goes on with\n  " << describe(native.size() > i ? native[i] : interp[i], images);
        return s.str();
    }
    const Fingerprint& a = native[i];
    const Fingerprint& b = interp[i];
    s << "first difference at record " << i << "\n  native:      " << describe(a, images)
      << "\n  interpreted: " << describe(b, images) << "\n  fields:";
    char text[64];
    if (a.cycles != b.cycles) s << " cycles " << a.cycles << " vs " << b.cycles;
    if (a.pc != b.pc) {
        std::snprintf(text, sizeof text, " pc 0x%08X vs 0x%08X", a.pc, b.pc);
        s << text;
    }
    if (a.cpsr != b.cpsr) {
        std::snprintf(text, sizeof text, " cpsr 0x%08X vs 0x%08X", a.cpsr, b.cpsr);
        s << text;
    }
    for (int r = 0; r < 16; ++r) {
        if (a.r[r] == b.r[r]) continue;
        std::snprintf(text, sizeof text, " r%d 0x%08X vs 0x%08X", r, a.r[r], b.r[r]);
        s << text;
    }
    if (i > 0) s << "\n  after:       " << describe(native[i - 1], images);
    return s.str();
}

// The records of the instructions that began before `cycle`. Both runs
// execute all of those; what comes after differs by where each stops: the
// interpreter checks the frame limit after every instruction, translated
// code runs on to its next yield (the following vblank).
std::vector<Fingerprint> before_cycle(const std::vector<Fingerprint>& records, uint64_t cycle)
{
    size_t n = 0;
    while (n < records.size() && records[n].cycles < cycle) ++n;
    return std::vector<Fingerprint>(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
}

bool decode_png(const std::string& path, std::vector<uint8_t>* rgb)
{
    ostrel_test::PngImage image;
    if (!ostrel_test::read_png_file(path, &image)) return false;
    *rgb = std::move(image.rgb);
    return image.width == 240 && image.height == 160;
}

// ---- Running the program ----------------------------------------------------

using ostrel_test::Backend;
using ostrel_test::backend_name;

using RunResult = ostrel_test::ProcessResult;

// A key trace: Right from frame 3, A from frame 6 (the bitmap screen), so
// both key paths of the main loop and the bitmap drawing run.
constexpr const char* kKeyTrace =
    "# ostrel-keyinput-v1\n"
    "# frame,keyinput_active_low\n"
    "3,0x03EF\n"
    "6,0x03EE\n"
    "9,0x03FF\n";

class NativeSessionTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // A copy per test, so remembered paths beside the program never leak in.
        program_ = at("ostrel-run-native-demo");
        fs::copy_file(OSTREL_NATIVE_DEMO_EXE, program_);
        rom_ = at("demo_game.gba");
        fs::copy_file(ostrel_test::cart_image("demo_game"), rom_);
        bios_ = at("bios.bin");
        fs::copy_file(OSTREL_TEST_BIOS, bios_);
        images_.rom = read(rom_);
        images_.bios = read(bios_);
        ASSERT_FALSE(images_.rom.empty());
        ASSERT_EQ(images_.bios.size(), 16384u);
        rom_sha1_ = ostrel_test::sha1_hex(images_.rom);
        bios_sha1_ = ostrel_test::sha1_hex(images_.bios);
    }

    // One session in its own folder (its save and exit reports stay there);
    // the environment is this process's minus every OSTREL_ variable, plus
    // elision off, the back end's switch and `env`.
    RunResult run(Backend backend, const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        const std::string dir = make_dir(backend_name(backend));
        std::vector<std::string> argv_text = {program_,         "--rom", rom_,          "--rom-sha1", rom_sha1_,
                                              "--bios",         bios_,   "--bios-sha1", bios_sha1_,   "--save-path",
                                              dir + "/demo.sav"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text = ostrel_test::environment_without("OSTREL_");
        env_text.emplace_back("OSTREL_IDLE_ELISION=0");
        env_text.emplace_back("OSTREL_VCOUNT_SPIN_ELISION=0");
        ostrel_test::select_backend(backend, &env_text);
        env_text.insert(env_text.end(), env.begin(), env.end());
        return spawn(argv_text, env_text, dir);
    }

    static RunResult spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& dir)
    {
        ostrel_test::ProcessSpec spec;
        spec.args = args;
        spec.env = env;
        spec.dir = dir;
        spec.out_path = dir + "/stdout.txt";
        spec.err_path = dir + "/stderr.txt";
        spec.timeout = std::chrono::seconds(240);
        return ostrel_test::run_process(spec);
    }

    // Runs the session on `backend` and checks that it used that back end.
    RunResult run_checked(Backend backend, const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        RunResult r = run(backend, args, env);
        EXPECT_EQ(r.code, 0) << backend_name(backend) << " run\n" << r.out << r.err;
        EXPECT_NE(r.err.find(ostrel_test::backend_line(backend)), std::string::npos) << r.err;
        return r;
    }

    static std::string summary_value(const std::string& out, const std::string& key)
    {
        const size_t at = out.find(" " + key + "=");
        if (at == std::string::npos) return "";
        const size_t start = at + key.size() + 2;
        return out.substr(start, out.find_first_of(" \n", start) - start);
    }

    std::string program_, rom_, bios_, rom_sha1_, bios_sha1_;
    Images images_;
};

// ---- Fingerprints over the first frames -------------------------------------

struct FingerprintCase {
    const char* name;
    uint32_t frames;
    bool keys;  // replay kKeyTrace
};

void PrintTo(const FingerprintCase& c, std::ostream* os)
{
    *os << c.name;
}

class NativeFingerprintTest : public NativeSessionTest, public ::testing::WithParamInterface<FingerprintCase> {};

TEST_P(NativeFingerprintTest, EveryInstructionMatchesTheInterpreter)
{
    const FingerprintCase& c = GetParam();
    std::vector<std::string> env = {"OSTREL_INSN_TRACE=1"};
    if (c.keys) env.push_back("OSTREL_INPUT_REPLAY=" + write("keys.txt", kKeyTrace));

    std::vector<Fingerprint> records[2];
    for (const Backend backend : {Backend::kNative, Backend::kInterpreted}) {
        const std::string fp_path = at(std::string(backend_name(backend)) + ".gfp");
        std::vector<std::string> run_env = env;
        run_env.push_back("OSTREL_FP_SAVE=" + fp_path);
        const RunResult r = run_checked(backend, {"--frames", std::to_string(c.frames), "--quiet"}, run_env);
        ASSERT_EQ(r.code, 0);
        std::vector<Fingerprint> all;
        ASSERT_EQ(parse_gfp1(read(fp_path), &all), "") << backend_name(backend) << " " << fp_path;
        // A wrapped ring would compare two tails that need not start together.
        ASSERT_LT(all.size(), kRingRecords) << backend_name(backend);
        ASSERT_FALSE(all.empty()) << backend_name(backend);
        ASSERT_EQ(summary_value(r.out, "ppu_frames"), std::to_string(c.frames)) << r.out;
        records[backend == Backend::kNative ? 0 : 1] = before_cycle(all, c.frames * kCyclesPerFrame);
    }
    EXPECT_EQ(first_difference(records[0], records[1], images_), "");
}

INSTANTIATE_TEST_SUITE_P(DemoGame, NativeFingerprintTest,
                         ::testing::Values(FingerprintCase{"boot_and_idle_frames", 6, false},
                                           FingerprintCase{"keys_and_bitmap_drawing", 12, true}),
                         [](const ::testing::TestParamInfo<FingerprintCase>& info) { return info.param.name; });

// ---- The coverage report ------------------------------------------------------

// The demo's game code is all translated; only the BIOS vectors run in the
// interpreter, by design: the report says fully static, lists them apart,
// and there is no notice and no proposal.
TEST_F(NativeSessionTest, BiosVectorsAloneLeaveTheGameFullyStatic)
{
    const RunResult r = run_checked(Backend::kNative, {"--frames", "30"}, {});
    ASSERT_EQ(r.code, 0);
    const std::string dir = at(backend_name(Backend::kNative));
    EXPECT_NE(r.out.find("self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0 "
                         "bios_misses=2 "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    bios 0x00000008 (arm) x"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    bios 0x00000018 (arm) x"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bridged 0x"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("missing static coverage"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/recomp_master_misses_ODGM.toml.frag"));
    const std::string json = read(dir + "/recomp_coverage_ODGM.json");
    EXPECT_NE(json.find("\"coverage\":\"FULLY_STATIC\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"misses\":[],\"bios_misses\":2,"), std::string::npos) << json;
}

// ---- Final frames after hundreds of frames ----------------------------------

struct FrameCase {
    const char* name;
    bool keys;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

class NativeFinalFrameTest : public NativeSessionTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(NativeFinalFrameTest, FinalFrameSaveAndIwramMatchTheInterpreter)
{
    const FrameCase& c = GetParam();
    std::vector<std::string> env;
    if (c.keys) env.push_back("OSTREL_INPUT_REPLAY=" + write("keys.txt", kKeyTrace));

    std::vector<uint8_t> pixels[2];
    std::string saves[2], frames[2], iwram[2];
    for (const Backend backend : {Backend::kNative, Backend::kInterpreted}) {
        const int i = backend == Backend::kNative ? 0 : 1;
        const std::string name = backend_name(backend);
        const std::string png = at(name + ".png");
        std::vector<std::string> run_env = env;
        run_env.push_back("OSTREL_IWRAM_DUMP=" + at(name + ".iwram"));
        const RunResult r = run_checked(backend, {"--frames", "400", "--dump-png", png}, run_env);
        ASSERT_EQ(r.code, 0);
        ASSERT_TRUE(decode_png(png, &pixels[i])) << name << " " << png;
        saves[i] = read(at(name + "/demo.sav"));
        iwram[i] = read(at(name + ".iwram"));
        frames[i] = summary_value(r.out, "ppu_frames");
    }
    EXPECT_EQ(frames[0], "400");
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_EQ(ostrel_test::first_pixel_difference(pixels[0], pixels[1], "native", "interpreted"), "");
    ASSERT_EQ(saves[0].size(), 32768u);
    EXPECT_EQ(saves[0].substr(0, 4), "OSTR");
    EXPECT_TRUE(saves[0] == saves[1]) << "the saves differ";
    ASSERT_EQ(iwram[0].size(), 32768u);
    EXPECT_TRUE(iwram[0] == iwram[1]) << "IWRAM differs at the end";
}

INSTANTIATE_TEST_SUITE_P(DemoGame, NativeFinalFrameTest,
                         ::testing::Values(FrameCase{"text_screen", false}, FrameCase{"bitmap_screen", true}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

}  // namespace
