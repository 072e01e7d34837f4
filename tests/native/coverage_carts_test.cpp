// The coverage cartridges, each translated with no configuration into its
// own runner and run as whole sessions, translated and with
// OSTREL_FORCE_INTERP=1:
//   finder_shapes  code reached only through bx veneers and a jump table
//                  with a base built from immediates;
//   handback       a main loop the finder cannot find, which never returns
//                  and calls translated code (bridged, handing back);
//   ram_code       functions that run from IWRAM (one with a loop, one that
//                  different code is copied over in turn), from VRAM, and a
//                  ROM function the finder cannot find, with run-time
//                  recompilation on.
// Both runs agree instruction by instruction and in their final frame; the
// translated run's summary shows at least 99.9 % of the guest instructions
// translated. The hand-back cartridge's proposal, fed back once to the
// finder, covers every instruction the run executed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "armv4t/arm_codegen/flag_liveness.h"
#include "armv4t/arm_codegen/function_emitter.h"
#include "armv4t/arm_codegen/function_finder.h"
#include "armv4t/arm_codegen/gen_config.h"
#include "support/cart_image.h"
#include "support/flag_mask.h"
#include "support/gfp1_file.h"
#include "support/native_backend.h"
#include "support/native_session.h"
#include "support/png_file.h"
#include "support/text_search.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::Backend;
using ostrel_test::backend_name;

constexpr uint32_t kRomBase = 0x08000000u;
constexpr uint32_t kResults = 0x200;  // IWRAM offset of every cartridge's results

// ram_code.s
constexpr uint32_t kIwramSum = 0x03000400u;
constexpr uint32_t kSwapFn = 0x03000600u;
constexpr uint32_t kVramFn = 0x06008000u;
constexpr uint32_t kHiddenSum = 0x08000800u;
constexpr uint32_t kSumDownRom = 0x08000220u;  // the ROM copies of the RAM code
constexpr uint32_t kTimesFifteenRom = 0x08000238u;
constexpr uint32_t kTimesFiveRom = 0x08000240u;
constexpr uint32_t kXorIncRom = 0x0800024Cu;

// handback.s
constexpr uint32_t kMainLoop = 0x08000400u;
constexpr uint32_t kHelper = 0x08000450u;
constexpr uint32_t kCasesTable = 0x08000480u;

struct CartCase {
    const char* name;  // the cartridge
    const char* runner;
    const char* mask;
    bool heal;  // run-time recompilation on in the translated run
};

void PrintTo(const CartCase& c, std::ostream* os)
{
    *os << c.name;
}

const CartCase kCarts[] = {
    {"finder_shapes", OSTREL_NATIVE_SHAPES_EXE, OSTREL_NATIVE_SHAPES_FLAG_MASK, false},
    {"handback", OSTREL_NATIVE_HANDBACK_EXE, OSTREL_NATIVE_HANDBACK_FLAG_MASK, false},
    {"ram_code", OSTREL_NATIVE_RAM_CODE_EXE, OSTREL_NATIVE_RAM_CODE_FLAG_MASK, true},
};

uint32_t word_at(const std::string& bytes, uint32_t offset)
{
    uint32_t v = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// The value of " key=" on the coverage line, or "".
std::string coverage_value(const std::string& out, const std::string& key)
{
    const size_t line = out.find("self_heal_coverage=");
    if (line == std::string::npos) return "";
    const size_t at = out.find(" " + key + "=", line);
    if (at == std::string::npos || at > out.find('\n', line)) return "";
    const size_t start = at + key.size() + 2;
    return out.substr(start, out.find_first_of(" \n", start) - start);
}

using ostrel_test::contains;

// The records the finder builds around one address of an image, with
// resume points, as a heal builds its overlay.
std::vector<ostrel::FunctionRecord> records_around(const std::vector<uint8_t>& image, uint32_t base, uint32_t pc)
{
    ostrel::FunctionFinder finder(image.data(), image.size(), base);
    finder.all_resume_points = 1;
    ostrel::FinderSeed seed;
    seed.address = pc;
    finder_add_seed(finder, seed);
    finder_run(finder, 256);
    return finder.results;
}

class CoverageCartTest : public ostrel_test::NativeRunnerTest, public ::testing::WithParamInterface<CartCase> {
protected:
    void SetUp() override
    {
        NativeRunnerTest::SetUp();
        copy_in(GetParam().runner, GetParam().name, OSTREL_TEST_BIOS);
    }

    // One session of `frames` frames in folder `name` on `backend`, with the
    // reports, the final frame and IWRAM there.
    ostrel_test::ProcessResult run(Backend backend, const std::string& name, int frames,
                                   std::vector<std::string> env = {})
    {
        const std::string dir = at(name);
        fs::create_directories(dir);
        ostrel_test::ProcessSpec spec;
        spec.args = session_args(frames);
        spec.args.insert(spec.args.end(), {"--dump-png", dir + "/final.png", "--save-path", dir + "/cart.sav"});
        env.insert(env.end(),
                   {"OSTREL_MISS_FRAG=" + dir + "/misses.toml.frag", "OSTREL_COVERAGE_JSON=" + dir + "/coverage.json",
                    "OSTREL_IWRAM_DUMP=" + dir + "/iwram.bin"});
        if (backend == Backend::kNative && GetParam().heal) {
            env.insert(env.end(),
                       {"OSTREL_SELFHEAL_RECOMPILE=1", "OSTREL_RAM_OVERLAY_HEAL=1", "OSTREL_SYNC_OVERLAY_HEAL=1",
                        "OSTREL_HEAL_BACKEND=tcc", "OSTREL_HEAL_CACHE=" + at("heal_cache")});
        }
        return ostrel_test::run_native_session(std::move(spec), backend, dir, env);
    }

    // The translation's flag mask, and for healed code the flags its
    // overlays leave out: the RAM functions read from their ROM copies at
    // the addresses they run from.
    std::string flag_mask_path()
    {
        if (!GetParam().heal) return GetParam().mask;
        const std::string rom = read(rom_);
        const std::vector<uint8_t> image(rom.begin(), rom.end());
        std::vector<ostrel::DroppedFlags> drops;
        auto add = [&](const std::vector<uint8_t>& bytes, uint32_t base, uint32_t pc) {
            for (const ostrel::FunctionRecord& r : records_around(bytes, base, pc)) {
                const std::vector<ostrel::DroppedFlags> d =
                    ostrel::function_dropped_flags(r, ostrel::CodeImage{bytes.data(), bytes.size(), base});
                drops.insert(drops.end(), d.begin(), d.end());
            }
        };
        auto in_ram = [&](uint32_t run_at, uint32_t rom_at, uint32_t size) {
            std::vector<uint8_t> ram(0x20000, 0);
            const uint32_t area = run_at & 0xFF000000u;
            std::memcpy(ram.data() + (run_at - area), image.data() + (rom_at - kRomBase), size);
            add(ram, area, run_at);
        };
        add(image, kRomBase, kHiddenSum);
        in_ram(kIwramSum, kSumDownRom, 24);
        in_ram(kVramFn, kTimesFifteenRom, 8);
        in_ram(kSwapFn, kTimesFiveRom, 12);
        in_ram(kSwapFn, kXorIncRom, 12);
        const std::string path = at("flag_mask.txt");
        std::ofstream(path) << read(GetParam().mask) << ostrel::flag_mask_text(drops);
        return path;
    }
};

// With elision off both runs execute every instruction: the fingerprints
// (clock, pc, CPSR, r0-r15 before each instruction) agree record by record
// over the first frames, flags the translation leaves out excused.
TEST_P(CoverageCartTest, TranslatedRunMatchesTheInterpreterInstructionForInstruction)
{
    std::vector<ostrel_test::Fingerprint> records[2];
    for (const Backend backend : {Backend::kNative, Backend::kInterpreted}) {
        const std::string name = std::string(backend_name(backend)) + "_fp";
        const std::string fp = at(name + ".gfp");
        run(backend, name, 3,
            {"OSTREL_IDLE_ELISION=0", "OSTREL_VCOUNT_SPIN_ELISION=0", "OSTREL_INSN_TRACE=1", "OSTREL_FP_SAVE=" + fp});
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(ostrel_test::parse_gfp1(read(fp), &records[backend == Backend::kNative ? 0 : 1]), "") << fp;
    }
    const std::vector<ostrel_test::Fingerprint>& a = records[0];
    const std::vector<ostrel_test::Fingerprint>& b = records[1];
    ASSERT_GT(a.size(), 50000u);
    ASSERT_LT(a.size(), 1u << 23) << "the fingerprint ring wrapped";
    // Both stop at the frame limit; the translated run goes on to its next
    // yield. Compare what both executed.
    const uint64_t end = std::min(a.back().cycles, b.back().cycles);
    auto before = [end](const std::vector<ostrel_test::Fingerprint>& v) {
        return std::vector<ostrel_test::Fingerprint>(
            v.begin(), std::find_if(v.begin(), v.end(), [end](const auto& f) { return f.cycles >= end; }));
    };
    const std::vector<ostrel_test::Fingerprint> x = before(a), y = before(b);
    ostrel_test::FlagMask mask;
    ASSERT_EQ(mask.load(flag_mask_path()), "");
    const size_t i = ostrel_test::first_unexcused_difference(x, y, &mask);
    if (i < std::min(x.size(), y.size())) {
        ADD_FAILURE() << "first difference at record " << i << std::hex << ": native pc=0x" << x[i].pc << " cpsr=0x"
                      << x[i].cpsr << " r0=0x" << x[i].r[0] << ", interpreted pc=0x" << y[i].pc << " cpsr=0x"
                      << y[i].cpsr << " r0=0x" << y[i].r[0] << std::dec << ", cycles " << x[i].cycles << " vs "
                      << y[i].cycles;
    }
    EXPECT_EQ(x.size(), y.size());
}

// Over a longer session: the same final frame, the cartridge's own account
// of its rounds, and at least 99.9 % of the instructions translated.
TEST_P(CoverageCartTest, FinalFrameMatchesAndNearlyEveryInstructionRanTranslated)
{
    constexpr int kFrames = 90;
    std::string frames[2], iwram[2];
    ostrel_test::ProcessResult native;
    for (const Backend backend : {Backend::kNative, Backend::kInterpreted}) {
        const int i = backend == Backend::kNative ? 0 : 1;
        const ostrel_test::ProcessResult r = run(backend, backend_name(backend), kFrames);
        ASSERT_FALSE(HasFailure());
        if (i == 0) native = r;
        ostrel_test::PngImage image;
        ASSERT_TRUE(ostrel_test::read_png_file(at(std::string(backend_name(backend)) + "/final.png"), &image));
        frames[i].assign(image.rgb.begin(), image.rgb.end());
        iwram[i] = read(at(std::string(backend_name(backend)) + "/iwram.bin"));
    }
    EXPECT_TRUE(frames[0] == frames[1]) << "the final frames differ";
    EXPECT_GT(word_at(iwram[0], kResults), 20u) << "rounds run";
    EXPECT_GT(word_at(iwram[1], kResults), 20u) << "rounds run";
    if (std::string(GetParam().name) == "ram_code") {
        EXPECT_EQ(word_at(iwram[0], kResults + 4), 0u) << "wrong answers, translated";
        EXPECT_EQ(word_at(iwram[1], kResults + 4), 0u) << "wrong answers, interpreted";
    }

    const std::string translated = coverage_value(native.out, "translated_insns");
    const std::string guest = coverage_value(native.out, "guest_insns");
    ASSERT_FALSE(translated.empty()) << native.out;
    ASSERT_FALSE(guest.empty()) << native.out;
    EXPECT_GE(std::stod(translated), 0.999 * std::stod(guest)) << "translated " << translated << " of " << guest << "\n"
                                                               << native.out;
    EXPECT_EQ(coverage_value(native.out, "bios_interpreted_insns"), "0") << native.out;
}

INSTANTIATE_TEST_SUITE_P(CoverageCarts, CoverageCartTest, ::testing::ValuesIn(kCarts),
                         [](const ::testing::TestParamInfo<CartCase>& info) { return std::string(info.param.name); });

// ---- What each cartridge's reports say ------------------------------------

class CoverageCartReports : public ostrel_test::NativeRunnerTest {
protected:
    ostrel_test::ProcessResult run_native(const std::string& cart, const std::string& runner, int frames,
                                          std::vector<std::string> env = {})
    {
        copy_in(runner, cart, OSTREL_TEST_BIOS);
        fs::create_directories(at("run"));
        ostrel_test::ProcessSpec spec;
        spec.args = session_args(frames);
        spec.args.insert(spec.args.end(), {"--save-path", at("run/cart.sav")});
        env.insert(env.end(),
                   {"OSTREL_MISS_FRAG=" + at("run/misses.toml.frag"), "OSTREL_COVERAGE_JSON=" + at("run/coverage.json"),
                    "OSTREL_IWRAM_DUMP=" + at("run/iwram.bin")});
        return ostrel_test::run_native_session(std::move(spec), Backend::kNative, at("run"), env);
    }

    // The entry of pc in the coverage summary's "misses", or "".
    std::string miss_entry(const std::string& json, uint32_t pc)
    {
        char tag[32];
        std::snprintf(tag, sizeof tag, "{\"pc\":\"0x%08X\"", pc);
        const size_t at = json.find(tag);
        return at == std::string::npos ? "" : json.substr(at, json.find('}', at) - at + 1);
    }
};

// The finder finds everything: no miss, no bridge, no proposal.
TEST_F(CoverageCartReports, FinderShapesRunFullyTranslated)
{
    const ostrel_test::ProcessResult r = run_native("finder_shapes", OSTREL_NATIVE_SHAPES_EXE, 20);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(contains(r.out, "self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 ")) << r.out;
    EXPECT_FALSE(contains(r.err, "missing static coverage")) << r.err;
    EXPECT_FALSE(fs::exists(at("run/misses.toml.frag")));
}

// The main loop is the one miss and the bridge runs it for good, but `work`
// runs natively; the helper, the cases and the points the bridge returned
// to are reached targets, and the table is sized from what the bridge saw.
// Fed back once, that proposal lets the finder cover every instruction the
// run executed.
TEST_F(CoverageCartReports, HandbackProposalCoversTheRunInOneRound)
{
    const std::string fp = at("run.gfp");
    const ostrel_test::ProcessResult r =
        run_native("handback", OSTREL_NATIVE_HANDBACK_EXE, 16, {"OSTREL_INSN_TRACE=1", "OSTREL_FP_SAVE=" + fp});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(coverage_value(r.out, "dispatch_misses"), "1") << r.out;
    const std::string json = read(at("run/coverage.json"));
    EXPECT_TRUE(contains(miss_entry(json, kMainLoop), "\"bridged\":1,")) << json;
    EXPECT_TRUE(contains(json, "{\"pc\":\"0x08000450\",\"mode\":\"arm\"}")) << json;  // the helper
    EXPECT_TRUE(contains(json, "\"jump_tables\":[{\"base\":\"0x08000480\",\"count\":4,\"entries_mode\":\"arm\","))
        << json;

    const std::string proposal = read(at("run/misses.toml.frag"));
    ostrel::GenConfig config;
    std::string error;
    ASSERT_TRUE(ostrel::parse_gen_config(proposal, "proposal", config, error)) << error << "\n" << proposal;
    EXPECT_TRUE(std::any_of(config.extra_funcs.begin(), config.extra_funcs.end(), [](const ostrel::ExtraFuncEntry& e) {
        return e.addr == kHelper && e.thumb == 0;
    })) << proposal;
    ASSERT_EQ(config.jump_tables.size(), 1u) << proposal;
    EXPECT_EQ(config.jump_tables[0].addr, kCasesTable);
    EXPECT_EQ(config.jump_tables[0].count, 4u);

    // The translation of the next round, as ostrel-gen builds it.
    const std::string rom_text = read(rom_);
    const std::vector<uint8_t> rom(rom_text.begin(), rom_text.end());
    ostrel::FunctionFinder finder(rom.data(), rom.size(), kRomBase);
    finder.all_resume_points = 1;
    ostrel::FinderSeed entry;
    entry.address = kRomBase;
    finder_add_seed(finder, entry);
    ASSERT_TRUE(ostrel::apply_gen_config(config, finder, error)) << error;
    finder_run(finder, SIZE_MAX);
    std::vector<ostrel_test::Fingerprint> executed;
    ASSERT_EQ(ostrel_test::parse_gfp1(read(fp), &executed), "");
    ASSERT_FALSE(executed.empty());
    size_t uncovered = 0;
    for (const ostrel_test::Fingerprint& f : executed) {
        if (f.pc < kRomBase) continue;
        const uint8_t thumb = (f.cpsr >> 5) & 1u;
        const bool covered = std::any_of(finder.results.begin(), finder.results.end(), [&](const auto& rec) {
            return rec.thumb == thumb && rec.entry <= f.pc && f.pc < rec.end;
        });
        if (!covered && uncovered++ == 0) ADD_FAILURE() << "0x" << std::hex << f.pc << " has no function";
    }
    EXPECT_EQ(uncovered, 0u);
}

// Every RAM function and the hidden ROM function is healed at its first
// miss, loop heads included, and never bridged; each copy over SWAP_FN is
// one more miss of its own.
TEST_F(CoverageCartReports, RamCodeHealsEachFunctionWholeAtItsMisses)
{
    const ostrel_test::ProcessResult r =
        run_native("ram_code", OSTREL_NATIVE_RAM_CODE_EXE, 30,
                   {"OSTREL_SELFHEAL_RECOMPILE=1", "OSTREL_RAM_OVERLAY_HEAL=1", "OSTREL_SYNC_OVERLAY_HEAL=1",
                    "OSTREL_HEAL_BACKEND=tcc", "OSTREL_HEAL_CACHE=" + at("heal_cache")});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(coverage_value(r.out, "interpreted_insns"), "0") << r.out;
    const std::string json = read(at("run/coverage.json"));
    for (const uint32_t pc : {kIwramSum, kVramFn, kHiddenSum}) {
        const std::string entry = miss_entry(json, pc);
        EXPECT_TRUE(contains(entry, "\"bridged\":1,\"healed\":true,")) << std::hex << pc << ": " << json;
    }
    for (const uint32_t loop_head : {kIwramSum + 8, kIwramSum + 20, kHiddenSum + 4, kHiddenSum + 16}) {
        EXPECT_EQ(miss_entry(json, loop_head), "") << std::hex << loop_head << ": " << json;
    }
    const uint32_t rounds = word_at(read(at("run/iwram.bin")), kResults);
    const std::string swap = miss_entry(json, kSwapFn);
    const size_t at_count = swap.find("\"bridged\":");
    ASSERT_NE(at_count, std::string::npos) << json;
    // One miss per copy: the copies of the rounds begun, the last one made
    // perhaps after the last round counted.
    const uint64_t misses = std::stoull(swap.substr(at_count + 10));
    EXPECT_GE(misses, (rounds + 255) / 256) << json;
    EXPECT_LE(misses, (rounds + 256) / 256) << json;
    EXPECT_EQ(word_at(read(at("run/iwram.bin")), kResults + 4), 0u) << "wrong answers";
}

}  // namespace
