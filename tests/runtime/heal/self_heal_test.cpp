// Run-time recompilation end to end on the heal ROM: the stage-2 switches,
// the cache root check, background and synchronous heals with both
// backends, RAM code, warm loads of a later session, foreign libraries in
// the cache and the failures of compiling and installing an overlay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "heal_fixture.h"
#include "platform/sha256.h"
#include "runtime/heal/overlay_toolchain.h"

namespace heal_test {
namespace {

using ostrel::kOverlayBackendGcc;
using ostrel::kOverlayBackendTcc;

constexpr uint32_t sum_plus_seven(uint32_t a, uint32_t b)
{
    return a + b + 7;
}

class SelfHeal : public HealMachineTest {};

// The lines of captured standard error that hold `marker`.
std::string lines_with(const std::string& err, const char* marker)
{
    std::string out;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t eol = err.find('\n', pos);
        if (eol == std::string::npos) eol = err.size() - 1;
        const std::string line = err.substr(pos, eol - pos + 1);
        if (line.find(marker) != std::string::npos) out += line;
        pos = eol + 1;
    }
    return out;
}

// The lines that report a failed heal.
std::string failure_lines(const std::string& err)
{
    return lines_with(err, "FAILED");
}

uint64_t healed_count()
{
    uint64_t healed = 0;
    ostrel::self_heal_stats(&healed, nullptr, nullptr, nullptr);
    return healed;
}

uint64_t failed_count()
{
    uint64_t failed = 0;
    ostrel::self_heal_stats(nullptr, nullptr, nullptr, &failed);
    return failed;
}

uint64_t healed_calls(uint32_t pc, bool thumb)
{
    uint64_t calls = 0;
    EXPECT_TRUE(ostrel::self_heal_is_healed(pc, thumb, &calls)) << std::hex << pc;
    return calls;
}

// Every symbol a built overlay leaves for the loader must come from libc.
void expect_only_libc_undefined(const std::string& library)
{
    const std::string libc = command_output("gcc -print-file-name=libc.so.6");
    const std::string libc_path = libc.substr(0, libc.find('\n'));
    const std::set<std::string> libc_symbols = dynamic_symbols(libc_path, "--defined-only");
    ASSERT_FALSE(libc_symbols.empty()) << "nm could not read " << libc_path;
    const std::set<std::string> defined = dynamic_symbols(library, "--defined-only");
    ASSERT_TRUE(defined.count("overlay_abi") && defined.count("overlay_init")) << library;
    for (const std::string& name : dynamic_symbols(library, "--undefined-only", "U")) {
        EXPECT_TRUE(libc_symbols.count(name)) << library << " needs " << name << ", which libc does not define";
    }
}

struct SwitchCase {
    const char* recompile;  // null: unset
    const char* strict;
    const char* line;
};

TEST_F(SelfHeal, SwitchesPrintTheirLineAndOnlyOnEnablesStageTwo)
{
    const SwitchCase cases[] = {
        {nullptr, nullptr,
         "self_heal_recompile=DISABLED (build default - pure Stage-1 interpreter bridge this session)\n"},
        {"", nullptr, "self_heal_recompile=DISABLED (build default - pure Stage-1 interpreter bridge this session)\n"},
        {"0", nullptr,
         "self_heal_recompile=DISABLED (OSTREL_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter bridge this "
         "session)\n"},
        {"false", nullptr,
         "self_heal_recompile=DISABLED (OSTREL_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter bridge this "
         "session)\n"},
        {"off", nullptr,
         "self_heal_recompile=DISABLED (OSTREL_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter bridge this "
         "session)\n"},
        {"1", "1", "strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED interpreter_bridge=ABORT\n"},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.recompile ? c.recompile : "(unset)");
        unset_switches();
        if (c.recompile) setenv("OSTREL_SELFHEAL_RECOMPILE", c.recompile, 1);
        if (c.strict) setenv("OSTREL_STRICT_STATIC", c.strict, 1);
        setenv("OSTREL_HEAL_CACHE", cache.c_str(), 1);
        EXPECT_EQ(init(), c.line);
        EXPECT_FALSE(ostrel::self_heal_active());
        EXPECT_FALSE(std::filesystem::exists(cache)) << "a disabled stage 2 touched the cache";
        EXPECT_FALSE(ostrel::self_heal_try_sync(kSumPlusSeven, true));
        ostrel::self_heal_shutdown();
    }
    // Case matters: "OFF" and "00" switch it on.
    for (const char* on : {"OFF", "00", "on"}) {
        unset_switches();
        setenv("OSTREL_HEAL_CACHE", cache.c_str(), 1);
        const std::string line = init({{"OSTREL_SELFHEAL_RECOMPILE", on}, {"OSTREL_HEAL_BACKEND", "tcc"}});
        EXPECT_EQ(line, "self_heal_recompile=ENABLED backend=tcc cache=\"" + cache_dir(kOverlayBackendTcc) +
                            "\" warm_loaded=0\n")
            << on;
        EXPECT_TRUE(ostrel::self_heal_active());
        EXPECT_TRUE(ostrel::self_heal_enabled());
        ostrel::self_heal_shutdown();
        EXPECT_FALSE(ostrel::self_heal_active());
    }
}

TEST_F(SelfHeal, CacheFoldersAreMadePrivate)
{
    init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "gcc"}});
    ostrel::self_heal_shutdown();
    // Every folder made for the cache, the root included, is 0700.
    for (std::filesystem::path p = cache_dir(kOverlayBackendGcc); p.string().size() >= cache.size();
         p = p.parent_path()) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

// The default mode: the miss is bridged while the worker compiles; after a
// drain the next dispatch runs the overlay and records no miss. A later
// session loads both overlays from the cache without compiling.
TEST_F(SelfHeal, BackgroundHealRunsNativelyAfterADrainAndWarmLoadsNextSession)
{
    const std::string line = init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}});
    ASSERT_NE(line.find("backend=tcc"), std::string::npos) << line;

    EXPECT_EQ(call(kSumPlusSeven, true, 3, 4), sum_plus_seven(3, 4));
    EXPECT_EQ(misses(kSumPlusSeven), 1u);
    EXPECT_EQ(call(kSumPlusSeven, true, 10, 20), sum_plus_seven(10, 20));
    EXPECT_EQ(misses(kSumPlusSeven), 2u) << "bridged until a drain";
    uint64_t inflight = 0;
    ostrel::self_heal_stats(nullptr, nullptr, &inflight, nullptr);
    EXPECT_EQ(inflight, 1u) << "one job for both misses";
    wait_for_compiles();
    ASSERT_EQ(healed_count(), 1u) << "see the .log files in " << cache_dir(kOverlayBackendTcc);

    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
    EXPECT_EQ(call(kSumPlusSeven, true, 100, 23), sum_plus_seven(100, 23));
    EXPECT_EQ(misses(kSumPlusSeven), 2u) << "the overlay ran, not the bridge";
    EXPECT_EQ(healed_calls(kSumPlusSeven, true), 1u);
    // Its call went through runtime_dispatch: add_seven missed and was
    // bridged (and queued). The return point after the call, a function of
    // its own to the finder, is part of the overlay.
    EXPECT_EQ(misses(kAddSeven), 1u);
    EXPECT_EQ(misses(kSumPlusSeven + 8), 0u);
    EXPECT_GT(ostrel::self_heal_interpreted_insns(), interpreted);
    wait_for_compiles();
    EXPECT_EQ(healed_count(), 2u);

    const std::vector<std::string> libraries = files_ending(cache_dir(kOverlayBackendTcc), ".so");
    ASSERT_EQ(libraries.size(), 2u);
    for (const std::string& library : libraries) expect_only_libc_undefined(library);
    EXPECT_TRUE(files_ending(cache_dir(kOverlayBackendTcc), ".tmp").empty());

    ostrel::self_heal_shutdown();
    EXPECT_EQ(ostrel::self_heal_run_healed(kSumPlusSeven, true), 0) << "shut down";
    EXPECT_TRUE(ostrel::self_heal_is_healed(kSumPlusSeven, true, nullptr)) << "kept for the exit reports";

    // No compiler can run now: whatever heals comes from the cache.
    const std::string warm = next_session(
        {{"OSTREL_HEAL_TCC", "/nonexistent/tcc"}, {"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}});
    EXPECT_NE(warm.find("warm_loaded=2\n"), std::string::npos) << warm;
    EXPECT_EQ(call(kSumPlusSeven, true, 5, 6), sum_plus_seven(5, 6));
    EXPECT_EQ(ostrel::self_heal_distinct_misses(), 0u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 0u);
}

// OSTREL_SYNC_OVERLAY_HEAL with the C++ compiler: the first miss compiles on
// the spot and runs the overlay at once; nothing is bridged. ARM and Thumb
// functions get keys of their own mode.
TEST_F(SelfHeal, SynchronousGccHealRunsTheOverlayAtTheFirstMiss)
{
    init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "gcc"}, {"OSTREL_SYNC_OVERLAY_HEAL", "1"}});
    EXPECT_EQ(call(kSumPlusSeven, true, 7, 8), sum_plus_seven(7, 8));
    EXPECT_EQ(call(kArmScaledAdd, false, 5, 3), 5u + 3u * 4u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 0u) << "bridged zero times";
    EXPECT_EQ(misses(kSumPlusSeven), 1u);
    EXPECT_EQ(misses(kAddSeven), 1u);
    EXPECT_EQ(misses(kArmScaledAdd), 1u);
    EXPECT_EQ(healed_count(), 3u);  // sum_plus_seven's return point is part of its overlay
    EXPECT_EQ(healed_calls(kArmScaledAdd, false), 1u);

    const std::string dir = cache_dir(kOverlayBackendGcc);
    EXPECT_EQ(files_ending(dir, "_t.so").size(), 2u);
    ASSERT_EQ(files_ending(dir, "_a.so").size(), 1u);
    EXPECT_EQ(std::filesystem::path(files_ending(dir, "_a.so")[0]).filename().string().substr(0, 9), "08000180_");
    for (const std::string& library : files_ending(dir, ".so")) expect_only_libc_undefined(library);
}

// Code in RAM compiles at once from a copy of its RAM, and only with
// OSTREL_RAM_OVERLAY_HEAL; "auto-no-gcc" compiles with tcc and the header
// copy of the toolchain folder only.
TEST_F(SelfHeal, RamFunctionsHealSynchronouslyOnlyWhenAllowed)
{
    constexpr uint32_t kIwramFn = 0x03000100u;
    constexpr uint32_t kEwramFn = 0x02000200u;
    copy_ram_function(kIwramFn);
    copy_ram_function(kEwramFn);

    init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(kIwramFn, true, 5, 3), 13u);
    EXPECT_EQ(failure_lines(::testing::internal::GetCapturedStderr()), "") << "failed silently";
    EXPECT_EQ(failed_count(), 1u);
    EXPECT_EQ(healed_count(), 0u);

    next_session(
        {{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "auto-no-gcc"}, {"OSTREL_RAM_OVERLAY_HEAL", "1"}});
    const std::vector<std::string> includes = ostrel::overlay_include_options();
    ASSERT_EQ(includes.size(), 1u);
    EXPECT_EQ(includes[0], "-I" + ostrel::overlay_exe_dir() + "/overlay_toolchain/include");
    EXPECT_EQ(call(kIwramFn, true, 5, 3), 13u);
    EXPECT_EQ(call(kEwramFn, true, 40, 2), 82u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 0u);
    EXPECT_EQ(healed_count(), 2u);
    // RAM overlays are not warm-loaded, but a later miss finds the library
    // of its key and needs no compiler.
    const std::string warm = next_session({{"OSTREL_SELFHEAL_RECOMPILE", "1"},
                                           {"OSTREL_HEAL_BACKEND", "tcc"},
                                           {"OSTREL_RAM_OVERLAY_HEAL", "1"},
                                           {"OSTREL_HEAL_TCC", "/nonexistent/tcc"}});
    EXPECT_NE(warm.find("warm_loaded=0\n"), std::string::npos) << warm;
    EXPECT_EQ(call(kIwramFn, true, 1, 1), 3u);
    EXPECT_EQ(healed_count(), 1u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 0u);
}

// A function with a loop: the finder splits it at its loop head and after
// the loop, and the heal takes all three pieces, so nothing of it misses
// again, whether it is compiled at once or in the background.
TEST_F(SelfHeal, LoopHeadedFunctionIsHealedWhole)
{
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "synchronous" : "background");
        cache = at(sync ? "cache_sync" : "cache_background");  // no warm load of the other's library
        setenv("OSTREL_HEAL_CACHE", cache.c_str(), 1);
        next_session({{"OSTREL_SELFHEAL_RECOMPILE", "1"},
                      {"OSTREL_HEAL_BACKEND", "tcc"},
                      {"OSTREL_SYNC_OVERLAY_HEAL", sync ? "1" : "0"}});
        EXPECT_EQ(call(kLoopSum, true, 3, 10), 3u + 55u);
        wait_for_compiles();
        const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
        EXPECT_EQ(call(kLoopSum, true, 0, 100), 5050u);
        EXPECT_EQ(call(kLoopSum, true, 7, 0), 7u);
        EXPECT_EQ(misses(kLoopSum), 1u);
        EXPECT_EQ(misses(kLoopHead), 0u);
        EXPECT_EQ(misses(kLoopExit), 0u);
        EXPECT_EQ(healed_count(), 1u);
        EXPECT_EQ(healed_calls(kLoopSum, true), sync ? 3u : 2u);
        EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted) << "native from the next call";
        EXPECT_EQ(interpreted == 0, sync);
    }
}

// Different code copied over a healed RAM or VRAM function retires its
// overlay: the next call misses and heals the new bytes; copying the first
// code back finds its library in the cache.
TEST_F(SelfHeal, CodeCopiedOverAHealedRamFunctionRetiresItsOverlay)
{
    for (const uint32_t at : {0x03000100u, 0x02000200u, 0x06010000u}) {
        SCOPED_TRACE(std::to_string(at));
        next_session(
            {{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}, {"OSTREL_RAM_OVERLAY_HEAL", "1"}});
        copy_ram_function(at);
        EXPECT_EQ(call(at, true, 5, 3), 13u);
        EXPECT_EQ(call(at, true, 6, 1), 13u);
        copy_ram_function(at, kAddSeven, 4);  // adds r0, #7; bx lr
        EXPECT_EQ(call(at, true, 5, 3), 12u);
        EXPECT_EQ(call(at, true, 1, 3), 8u);
        copy_ram_function(at);
        setenv("OSTREL_HEAL_TCC", "/nonexistent/tcc", 1);
        EXPECT_EQ(call(at, true, 2, 2), 6u);
        unsetenv("OSTREL_HEAL_TCC");
        EXPECT_EQ(misses(at), 3u) << "one miss per new code";
        EXPECT_EQ(healed_count(), 1u);
        EXPECT_EQ(failed_count(), 0u);
        EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 0u);
    }
    EXPECT_EQ(files_ending(cache_dir(kOverlayBackendTcc), "_t.so").size(), 6u) << "two codes in three places";
}

// The warm load tries one library per pc and mode, gcc folder first, and
// loads it only when its key matches the function's bytes now.
TEST_F(SelfHeal, WarmLoadTakesOnlyCurrentKeysOfTheRomGccFolderFirst)
{
    init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}, {"OSTREL_SYNC_OVERLAY_HEAL", "1"}});
    EXPECT_EQ(call(kSumPlusSeven, true, 1, 1), sum_plus_seven(1, 1));
    ASSERT_EQ(healed_count(), 2u);
    const std::string tcc_dir = cache_dir(kOverlayBackendTcc);
    const std::string stale = tcc_dir + "/08000100_DEADBEEF_t.so";
    const std::string ewram = tcc_dir + "/02000100_12345678_t.so";
    std::filesystem::copy_file(OSTREL_FOREIGN_COMPLETE, stale);
    std::filesystem::copy_file(OSTREL_FOREIGN_COMPLETE, ewram);

    const std::vector<std::pair<const char*, const char*>> env = {
        {"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}, {"OSTREL_HEAL_TCC", "/bin/false"}};
    // A stale library beside the current one, and one of EWRAM code.
    EXPECT_NE(next_session(env).find("warm_loaded=2\n"), std::string::npos);
    EXPECT_TRUE(ostrel::self_heal_is_healed(kSumPlusSeven, true, nullptr));
    EXPECT_TRUE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(ewram));

    // Any library of the pc and mode in the gcc folder, even a stale one,
    // keeps the tcc folder's current one from being tried.
    make_private_dirs(cache_dir(kOverlayBackendGcc));
    std::filesystem::copy_file(OSTREL_FOREIGN_COMPLETE, cache_dir(kOverlayBackendGcc) + "/08000100_DEADBEEF_t.so");
    EXPECT_NE(next_session(env).find("warm_loaded=1\n"), std::string::npos);
    EXPECT_FALSE(ostrel::self_heal_is_healed(kSumPlusSeven, true, nullptr));
    EXPECT_TRUE(ostrel::self_heal_is_healed(kAddSeven, true, nullptr));
}

// A background job reads the ROM copy of its moment: a host patch moves the
// write counter, and the next job sees the patched bytes.
TEST_F(SelfHeal, BackgroundJobsCompileTheRomAsPatched)
{
    init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}});
    EXPECT_EQ(call(kArmScaledAdd, false, 1, 1), 5u);  // queued: the worker's ROM copy is taken
    // add_seven's "adds r0, #7" becomes "adds r0, #9".
    const uint8_t adds9[2] = {0x09, 0x30};
    const uint64_t writes = bus->rom_write_count;
    ASSERT_TRUE(bus->patch_rom(kAddSeven - 0x08000000u, adds9, sizeof adds9));
    EXPECT_EQ(bus->rom_write_count, writes + 1);
    EXPECT_EQ(call(kAddSeven, true, 1, 0), 10u);  // bridged from the live ROM
    wait_for_compiles();
    ASSERT_EQ(healed_count(), 2u);
    EXPECT_EQ(call(kAddSeven, true, 1, 0), 10u);
    EXPECT_EQ(healed_calls(kAddSeven, true), 1u);
    EXPECT_EQ(misses(kAddSeven), 1u);
}

TEST(RomPatch, OnlyWholePatchesInsideTheImageAreWritten)
{
    auto machine = std::make_unique<gba::GbaMachine>();
    std::vector<uint8_t> rom(16, 0);
    machine->bus.attach_rom(rom.data(), rom.size());
    const uint64_t start = machine->bus.rom_write_count;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(machine->bus.patch_rom(14, bytes, 4));
    EXPECT_FALSE(machine->bus.patch_rom(~0ull - 1, bytes, 4));
    EXPECT_EQ(machine->bus.rom_write_count, start);
    EXPECT_EQ(rom, std::vector<uint8_t>(16, 0));
    EXPECT_TRUE(machine->bus.patch_rom(12, bytes, 4));
    EXPECT_EQ(machine->bus.rom_write_count, start + 1);
    EXPECT_EQ(rom[12], 1);
    EXPECT_EQ(rom[15], 4);
}

// Shutdown waits for the queued compiles and drains them.
TEST_F(SelfHeal, ShutdownFinishesEveryQueuedJob)
{
    init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}, {"OSTREL_HEAL_TCC", "/bin/false"}});
    ::testing::internal::CaptureStderr();
    call(kSumPlusSeven, true, 0, 0);
    call(kAddSeven, true, 0, 0);
    call(kArmScaledAdd, false, 0, 0);
    ostrel::self_heal_shutdown();
    const std::string err = failure_lines(::testing::internal::GetCapturedStderr());
    uint64_t inflight = 9;
    ostrel::self_heal_stats(nullptr, nullptr, &inflight, nullptr);
    EXPECT_EQ(inflight, 0u);
    EXPECT_EQ(failed_count(), 3u);
    for (const char* pc : {"0x08000100 (thumb)", "0x08000140 (thumb)", "0x08000180 (arm)"}) {
        EXPECT_NE(err.find(std::string("self_heal: compile FAILED for ") + pc + ": tcc exit 1 compiling "),
                  std::string::npos)
            << err;
    }
}

// The compile worker catches what a compile throws and reports it like a
// failed compile: the key is given up, the session goes on bridging it.
TEST_F(SelfHeal, WorkerReportsAnExceptionAndGivesTheKeyUp)
{
    struct RunnerReset {
        ~RunnerReset() { ostrel::overlay_set_compiler_runner(nullptr); }
    } reset;
    ostrel::overlay_set_compiler_runner([](const std::vector<std::string>&, const std::string&) -> int {
        throw std::runtime_error("compiler stand-in broke");
    });
    init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(kSumPlusSeven, true, 2, 3), sum_plus_seven(2, 3));
    wait_for_compiles();
    const std::string err = failure_lines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(err,
              "self_heal: compile FAILED for 0x08000100 (thumb): exception: compiler stand-in broke - staying on the "
              "interpreter bridge this session.\n");
    EXPECT_EQ(failed_count(), 1u);
    EXPECT_EQ(call(kSumPlusSeven, true, 4, 5), sum_plus_seven(4, 5));
    EXPECT_EQ(misses(kSumPlusSeven), 2u);
    EXPECT_EQ(healed_count(), 0u);
}

TEST_F(SelfHeal, StrictStaticStopsAtTheFirstMiss)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            init({{"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_STRICT_STATIC", "1"}});
            call(kSumPlusSeven, true, 1, 2);
        },
        "runtime_arm: STRICT_STATIC dispatch miss for pc=0x08000100 \\(thumb\\) — interpreter and overlay fallback "
        "are disabled\\. Add reviewed static discovery/code-copy metadata and regenerate\\.");
}

// ---- What the cache may hold --------------------------------------------

// The key of sum_plus_seven in this test's tcc folder, found by a compile
// that fails: its .c and .log stay, its temporary does not.
class SelfHealCache : public HealMachineTest {
protected:
    void SetUp() override
    {
        HealMachineTest::SetUp();
        marker = at("planted_code_ran");
        setenv("OSTREL_TEST_PLANTED_MARKER", marker.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("OSTREL_TEST_PLANTED_MARKER");
        HealMachineTest::TearDown();
    }

    std::string sync_env_tcc_fails()
    {
        return init({{"OSTREL_SELFHEAL_RECOMPILE", "1"},
                     {"OSTREL_HEAL_BACKEND", "tcc"},
                     {"OSTREL_SYNC_OVERLAY_HEAL", "1"},
                     {"OSTREL_HEAL_TCC", "/bin/false"}});
    }

    // The stem (folder + key) of sum_plus_seven.
    std::string key_stem()
    {
        sync_env_tcc_fails();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(call(kSumPlusSeven, true, 1, 2), sum_plus_seven(1, 2));
        const std::string err = failure_lines(::testing::internal::GetCapturedStderr());
        const std::vector<std::string> sources = files_ending(cache_dir(kOverlayBackendTcc), ".c");
        EXPECT_EQ(sources.size(), 1u);
        if (sources.size() != 1) return {};
        const std::string stem = sources[0].substr(0, sources[0].size() - 2);
        EXPECT_EQ(err, "self_heal: sync compile FAILED for 0x08000100 (thumb): tcc exit 1 compiling " + stem +
                           ".c — see " + stem + ".log - staying on the interpreter bridge this session.\n");
        EXPECT_TRUE(std::filesystem::exists(stem + ".log"));
        EXPECT_TRUE(files_ending(cache_dir(kOverlayBackendTcc), ".tmp").empty());
        EXPECT_EQ(failed_count(), 1u);
        ostrel::self_heal_shutdown();
        return stem;
    }

    // The file name of sum_plus_seven's library.
    std::string library_name() { return std::filesystem::path(key_stem()).filename().string() + ".so"; }

    // A session with the real tcc (or tcc_path), compiling at the miss.
    // Returns its ENABLED or DISABLED line; heal_lines gets its "[ostrel:heal]"
    // lines.
    std::string start_session(const char* tcc_path = nullptr)
    {
        ostrel::test::begin_clean_session(*bus);
        unsetenv("OSTREL_HEAL_TCC");
        std::vector<std::pair<const char*, const char*>> env = {
            {"OSTREL_SELFHEAL_RECOMPILE", "1"}, {"OSTREL_HEAL_BACKEND", "tcc"}, {"OSTREL_SYNC_OVERLAY_HEAL", "1"}};
        if (tcc_path) env.push_back({"OSTREL_HEAL_TCC", tcc_path});
        ::testing::internal::CaptureStderr();
        const std::string line = init(env);
        heal_lines = lines_with(::testing::internal::GetCapturedStderr(), "[ostrel:heal]");
        return line;
    }

    // A session whose first miss at sum_plus_seven compiles with the real
    // tcc (or tcc_path); returns its failure lines. heal_lines gets the
    // "[ostrel:heal]" lines of the start and the miss.
    std::string miss_in_next_session(const char* tcc_path = nullptr)
    {
        warm_line = start_session(tcc_path);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(call(kSumPlusSeven, true, 20, 1), sum_plus_seven(20, 1));
        const std::string err = ::testing::internal::GetCapturedStderr();
        heal_lines += lines_with(err, "[ostrel:heal]");
        return failure_lines(err);
    }

    // A library planted as this program would have built it: private, with
    // its SHA-256 recorded beside it.
    static void plant(const std::string& library, const std::string& from)
    {
        replace_bytes(library, TempDirTest::read(from));
        record_digest(library);
    }

    // New bytes at path in a new file: a library still loaded from the old
    // one keeps its pages.
    static void replace_bytes(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path + ".new", std::ios::binary) << bytes;
        ::chmod((path + ".new").c_str(), 0700);
        std::filesystem::rename(path + ".new", path);
    }

    static void record_digest(const std::string& library)
    {
        const std::string bytes = TempDirTest::read(library);
        const std::string record = library + ".sha256";
        std::ofstream(record, std::ios::binary)
            << ostrel::sha256_to_hex(ostrel::sha256_digest(bytes.data(), bytes.size())) << "\n";
        ::chmod(record.c_str(), 0600);
    }

    // sum_plus_seven healed from a library of our own build, which the
    // digest beside it describes (by the system's own sha256sum).
    void expect_healed_by_a_fresh_build(const std::string& library, const std::string& planted)
    {
        EXPECT_TRUE(ostrel::self_heal_is_healed(kSumPlusSeven, true, nullptr));
        EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 0u);
        struct stat st;
        ASSERT_EQ(::lstat(library.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_NE(TempDirTest::read(library), planted);
        const std::string sum = command_output("sha256sum '" + library + "'");
        EXPECT_EQ(TempDirTest::read(library + ".sha256"), sum.substr(0, 64) + "\n");
    }

    bool planted_code_ran() const { return std::filesystem::exists(marker); }

    std::string warm_line;
    std::string heal_lines;
    std::string marker;
};

// Where a trust case plants sum_plus_seven's library.
struct TrustPaths {
    std::string root, leaf, library, elsewhere, gcc;  // gcc: the gcc backend's folder
};

struct TrustCase {
    const char* what;
    void (*spoil)(const TrustPaths& p);
    const char* refusal;  // "@root", "@leaf", "@lib" stand for the paths; null: loaded
    bool disables;        // the session runs without run-time recompilation
    bool needs_root;      // only root can give a file away
};

// Every path under root.
std::set<std::string> tree(const std::string& root)
{
    std::set<std::string> paths;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) paths.insert(e.path().string());
    return paths;
}

std::string with_paths(std::string text, const TrustPaths& p)
{
    for (const auto& [tag, path] : {std::pair<std::string, std::string>{"@root", p.root},
                                    {"@leaf", p.leaf},
                                    {"@lib", p.library},
                                    {"@gcc", p.gcc}}) {
        const size_t at = text.find(tag);
        if (at != std::string::npos) text.replace(at, tag.size(), path);
    }
    return text;
}

// A planted library with a valid digest is loaded (its code runs) only when
// every folder from the root down and the library are ours alone and no
// links. Anything else is refused with one line before any of its code
// runs: a refused folder turns recompilation off (or, for the other
// backend's folder, is not warm-loaded), a refused library is removed and
// built again at the miss.
TEST_F(SelfHealCache, OnlyPrivateFoldersAndLibrariesAreLoaded)
{
    const std::string name = library_name();
    ASSERT_EQ(name.size(), 22u);
    const TrustCase cases[] = {
        {"private", [](const TrustPaths&) {}, nullptr, false, false},
        {"leaf folder 0777", [](const TrustPaths& p) { ::chmod(p.leaf.c_str(), 0777); },
         "cache folder \"@leaf\" refused: writable by others", true, false},
        {"root its group can write", [](const TrustPaths& p) { ::chmod(p.root.c_str(), 0770); },
         "cache root \"@root\" refused: writable by its group", true, false},
        {"root others can write", [](const TrustPaths& p) { ::chmod(p.root.c_str(), 0777); },
         "cache root \"@root\" refused: writable by others", true, false},
        {"root of another user", [](const TrustPaths& p) { ASSERT_EQ(::chown(p.root.c_str(), 65534, 65534), 0); },
         "cache root \"@root\" refused: owned by uid 65534", true, true},
        {"leaf folder a symbolic link",
         [](const TrustPaths& p) {
             std::filesystem::rename(p.leaf, p.elsewhere);
             std::filesystem::create_directory_symlink(p.elsewhere, p.leaf);
         },
         "cache folder \"@leaf\" refused: a symbolic link", true, false},
        {"library 0666", [](const TrustPaths& p) { ::chmod(p.library.c_str(), 0666); },
         "\"@lib\" refused: writable by others; removed from the cache", false, false},
        {"library a symbolic link",
         [](const TrustPaths& p) {
             std::filesystem::rename(p.library, p.elsewhere);
             std::filesystem::create_symlink(p.elsewhere, p.library);
         },
         "\"@lib\" refused: a symbolic link; removed from the cache", false, false},
        {"library of another user", [](const TrustPaths& p) { ASSERT_EQ(::chown(p.library.c_str(), 65534, 65534), 0); },
         "\"@lib\" refused: owned by uid 65534; removed from the cache", false, true},
        {"other backend's folder 0777",
         [](const TrustPaths& p) {
             make_private_dirs(p.gcc);
             const std::string name = p.library.substr(p.library.rfind('/') + 1);
             std::filesystem::rename(p.library, p.gcc + "/" + name);
             std::filesystem::rename(p.library + ".sha256", p.gcc + "/" + name + ".sha256");
             ::chmod(p.gcc.c_str(), 0777);
         },
         "cache folder \"@gcc\" refused: writable by others", false, false},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        cache = at("trust_" + std::to_string(&c - cases));
        setenv("OSTREL_HEAL_CACHE", cache.c_str(), 1);
        const TrustPaths p{cache, cache_dir(kOverlayBackendTcc), cache_dir(kOverlayBackendTcc) + "/" + name,
                           at("elsewhere_" + std::to_string(&c - cases)), cache_dir(kOverlayBackendGcc)};
        make_private_dirs(p.leaf);
        plant(p.library, OSTREL_FOREIGN_COMPLETE);
        c.spoil(p);
        std::filesystem::remove(marker);
        const std::set<std::string> before = tree(cache);

        const std::string line = start_session();
        if (!c.refusal) {
            EXPECT_NE(line.find("warm_loaded=1\n"), std::string::npos) << line;
            EXPECT_EQ(heal_lines, "");
            EXPECT_TRUE(planted_code_ran()) << "the marker does not work";
            ostrel::self_heal_shutdown();
            continue;
        }
        const std::string refusal = with_paths(c.refusal, p);
        EXPECT_EQ(heal_lines, "[ostrel:heal] " + refusal + "\n");
        EXPECT_FALSE(planted_code_ran());
        if (c.disables) {
            EXPECT_EQ(line, "self_heal_recompile=DISABLED (" + refusal +
                                " - pure Stage-1 interpreter bridge this session)\n");
            EXPECT_FALSE(ostrel::self_heal_active());
            EXPECT_EQ(tree(cache), before) << "a refused cache was written";
        } else {
            EXPECT_NE(line.find("warm_loaded=0\n"), std::string::npos) << line;
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(call(kSumPlusSeven, true, 20, 1), sum_plus_seven(20, 1));
            EXPECT_EQ(lines_with(::testing::internal::GetCapturedStderr(), "[ostrel:heal]"), "");
            expect_healed_by_a_fresh_build(p.library, TempDirTest::read(OSTREL_FOREIGN_COMPLETE));
            EXPECT_FALSE(planted_code_ran());
        }
        if (std::filesystem::is_regular_file(p.elsewhere)) {
            EXPECT_EQ(TempDirTest::read(p.elsewhere), TempDirTest::read(OSTREL_FOREIGN_COMPLETE)) << "link target";
        }
        ostrel::self_heal_shutdown();
    }
}

struct LoadFailureCase {
    const char* fixture;
    size_t keep;          // bytes of it planted; 0: all
    const char* message;  // after "failed to load: "; "@" stands for the library
};

// A library with a valid digest that fails to load is removed by the warm
// load and built again at the miss of the same session.
TEST_F(SelfHealCache, ALibraryThatFailsToLoadIsRemovedAndBuiltAgain)
{
    const std::string name = library_name();
    ASSERT_FALSE(name.empty());
    const std::string no_func = TempDirTest::read(OSTREL_FOREIGN_NO_FUNC);
    const LoadFailureCase cases[] = {
        {OSTREL_FOREIGN_ABI5, 0, "ABI mismatch in @ (dll=5 runtime=6)"},
        {OSTREL_FOREIGN_NO_ABI, 0, "ABI mismatch in @ (dll=0 runtime=6)"},
        {OSTREL_FOREIGN_NO_INIT, 0, "no overlay_init in @"},
        {OSTREL_FOREIGN_NO_FUNC, 0, "no func_08000100 export in @"},
        {OSTREL_FOREIGN_NO_FUNC, 63, "dlopen(@) failed: @: file too short for an ELF header"},
        {OSTREL_FOREIGN_NO_FUNC, no_func.size() / 2, "dlopen(@) failed: @: a segment lies past the end of the file"},
    };
    for (const LoadFailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.keep));
        cache = at("cache_" + std::to_string(&c - cases));
        setenv("OSTREL_HEAL_CACHE", cache.c_str(), 1);
        make_private_dirs(cache_dir(kOverlayBackendTcc));
        const std::string library = cache_dir(kOverlayBackendTcc) + "/" + name;
        const std::string whole = TempDirTest::read(c.fixture);
        const std::string planted = c.keep ? whole.substr(0, c.keep) : whole;
        std::ofstream(library, std::ios::binary) << planted;
        ::chmod(library.c_str(), 0700);
        record_digest(library);
        std::filesystem::remove(marker);

        EXPECT_EQ(miss_in_next_session(), "");
        EXPECT_NE(warm_line.find("warm_loaded=0\n"), std::string::npos) << warm_line;
        std::string message = c.message;
        for (size_t at = message.find('@'); at != std::string::npos; at = message.find('@', at + library.size())) {
            message.replace(at, 1, library);
        }
        EXPECT_EQ(heal_lines.rfind("[ostrel:heal] \"" + library + "\" failed to load: " + message, 0), 0u)
            << heal_lines;
        EXPECT_EQ(lines_with(heal_lines, "removed from the cache"), heal_lines) << "one line, the removal's";
        expect_healed_by_a_fresh_build(library, planted);
        // Only the truncated ones never ran.
        if (c.keep) {
            EXPECT_FALSE(planted_code_ran());
        }
        ostrel::self_heal_shutdown();
    }
}

// Bytes that do not match their digest, or no digest at all, are never
// loaded: the library is removed and built again in the same session.
TEST_F(SelfHealCache, ALibraryUnlikeItsDigestIsRemovedAndBuiltAgain)
{
    const std::string name = library_name();
    ASSERT_FALSE(name.empty());
    const std::string library = cache_dir(kOverlayBackendTcc) + "/" + name;
    std::filesystem::remove(library.substr(0, library.size() - 3) + ".c");
    EXPECT_EQ(miss_in_next_session(), "");
    expect_healed_by_a_fresh_build(library, "");
    ostrel::self_heal_shutdown();
    const std::string built = TempDirTest::read(library);

    struct Damage {
        const char* what;
        void (*apply)(const std::string& library);
        const char* reason;
    };
    const Damage damages[] = {
        {"twenty bytes changed",
         [](const std::string& lib) {
             std::string bytes = TempDirTest::read(lib);
             for (size_t i = 0; i < 20; ++i) bytes[bytes.size() / 3 + i * 7] ^= 0x5A;
             replace_bytes(lib, bytes);
         },
         "its bytes do not match the SHA-256 recorded when it was built"},
        {"no digest", [](const std::string& lib) { std::filesystem::remove(lib + ".sha256"); },
         "no SHA-256 was recorded for it"},
        {"a planted library under the old digest",
         [](const std::string& lib) { replace_bytes(lib, TempDirTest::read(OSTREL_FOREIGN_COMPLETE)); },
         "its bytes do not match the SHA-256 recorded when it was built"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        replace_bytes(library, built);
        record_digest(library);
        d.apply(library);
        std::filesystem::remove(marker);
        EXPECT_EQ(miss_in_next_session(), "");
        // add_seven's overlay, which holds its return point, is sound.
        EXPECT_NE(warm_line.find("warm_loaded=1\n"), std::string::npos) << warm_line;
        EXPECT_EQ(heal_lines, "[ostrel:heal] \"" + library + "\" refused: " + d.reason + "; removed from the cache\n");
        EXPECT_FALSE(planted_code_ran());
        EXPECT_TRUE(ostrel::self_heal_is_healed(kSumPlusSeven, true, nullptr));
        EXPECT_EQ(TempDirTest::read(library), built) << "the same build again";
        ostrel::self_heal_shutdown();
    }
}

// A folder at the library's or the digest's name is removed with all in
// it (a link inside goes, its target stays) and the key is built.
TEST_F(SelfHealCache, AFolderAtTheLibraryOrDigestNameIsReplacedByTheBuild)
{
    const std::string stem = key_stem();
    ASSERT_FALSE(stem.empty());
    const std::string outside = TempDirTest::write("outside/keep.txt", "not the cache's");
    for (const char* taken : {".so.sha256", ".so"}) {
        SCOPED_TRACE(taken);
        const std::string folder = stem + taken;
        std::filesystem::create_directories(folder + "/deeper");
        std::ofstream(folder + "/deeper/file") << "x";
        std::filesystem::create_directory_symlink(TempDirTest::at("outside"), folder + "/deeper/link");
        heal_lines.clear();
        EXPECT_EQ(miss_in_next_session(), "");
        EXPECT_EQ(heal_lines, "[ostrel:heal] \"" + folder + "\" refused: not a regular file; removed from the cache\n");
        expect_healed_by_a_fresh_build(stem + ".so", "");
        EXPECT_EQ(TempDirTest::read(outside), "not the cache's");
        ostrel::self_heal_shutdown();
        std::filesystem::remove(stem + ".so");
        std::filesystem::remove(stem + ".so.sha256");
    }
}

// Failures of writing and installing, made real by folders where the files
// must go, and a compiler that cannot be started.
TEST_F(SelfHealCache, WriteAndInstallFailuresReportTheirLines)
{
    const std::string stem = key_stem();
    ASSERT_FALSE(stem.empty());
    const std::string pid = std::to_string(::getpid());

    std::filesystem::remove(stem + ".c");
    std::filesystem::create_directories(stem + ".c/taken");
    EXPECT_EQ(miss_in_next_session(), "self_heal: sync compile FAILED for 0x08000100 (thumb): cannot write " + stem +
                                          ".c - staying on the interpreter bridge this session.\n");
    EXPECT_TRUE(files_ending(cache_dir(kOverlayBackendTcc), ".tmp").empty());
    ostrel::self_heal_shutdown();
    std::filesystem::remove_all(stem + ".c");

    EXPECT_EQ(miss_in_next_session("/nonexistent/tcc"),
              "self_heal: sync compile FAILED for 0x08000100 (thumb): tcc exit -1 compiling " + stem + ".c — see " +
                  stem + ".log - staying on the interpreter bridge this session.\n");
    ostrel::self_heal_shutdown();
}

}  // namespace
}  // namespace heal_test
