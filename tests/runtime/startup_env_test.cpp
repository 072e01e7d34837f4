// The runtime's start-up, switches and exit reports, and the profilers. The
// runtime reads these switches once per process, so dormant_env.cmake runs
// each case in a process of its own with the environment it names, and
// judges what the process prints at exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "runtime/core/profilers.h"
#include "runtime/core/symbols.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/mod_hooks.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/idle_elision.h"
#include "runtime/time/scheduler.h"

namespace {

// Checks state set up before main, the reports printed at exit, and the sampling and phase
// profilers. The switches are read once per process, so tests assert the environment they need
// instead of changing it, and several only prepare counters for a report printed after they have
// returned. Sampling tests either take samples by hand with no thread running, which gives exact
// counts, or start the thread by making a bus current. Session end copies the values the exit
// report shows, so it has to come while the PPU is still registered.
std::string env(const char* name)
{
    // getenv returns null for an unset variable, which must not reach a std::string. The marker
    // keeps unset apart from set but empty, and an empty value counts as set in the tests below.
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

// A static initialiser of another unit, as a mod registers its hooks.
int noop_hook(uint32_t, uint32_t, GuestCpuState*)
{
    return 0;
}
// Runs during static initialisation, possibly before the runtime's own units are initialised, so
// registration cannot depend on their constructors having run. The result is kept for
// StateBeforeMain to check.
const bool g_registered_before_main = gba_mod_register("startup.mod", 0x08000400u, 1, noop_hook);

// In ascending order of address. The reports name an address by the nearest entry at or below it,
// plus the offset.
const GuestNameEntry kNames[] = {
    {0x08000000u, "gf_afunc_08000000"},
    {0x08000400u, "gf_tfunc_08000400"},
};

void install_names()
{
    guest_symbols_set_table(kNames, 2);
}

std::vector<std::string> lines_of(const std::string& text)
{
    // getline drops the newline and adds no empty line after a final one, so empty text gives an
    // empty vector.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// ---- Start-up ------------------------------------------------------------------

TEST(StartUp, StateBeforeMain)
{
    // No bus has been made current in this process yet.
    ASSERT_EQ(runtime_active_bus(), nullptr);
    struct Waits {
        uint32_t region;
        uint8_t n16, s16, n32, s32;
    };
    // Indexed by the top address digit, with columns for first (n) and sequential (s) accesses. On
    // the 16-bit regions a 32-bit access is two halfwords and one cycle more: region 0x8 has n32 =
    // 4 + 2 + 1 = 7 and s32 = 2 + 2 + 1 = 5, and region 0xC has 4 + 8 + 1 = 13 and 8 + 8 + 1 = 17.
    const Waits defaults[] = {
        {0x0, 0, 0, 0, 0}, {0x2, 2, 2, 5, 5},   {0x3, 0, 0, 0, 0},   {0x4, 0, 0, 0, 0}, {0x5, 0, 0, 1, 1},
        {0x6, 0, 0, 1, 1}, {0x7, 0, 0, 0, 0},   {0x8, 4, 2, 7, 5},   {0x9, 4, 2, 7, 5}, {0xA, 4, 4, 9, 9},
        {0xB, 4, 4, 9, 9}, {0xC, 4, 8, 13, 17}, {0xD, 4, 8, 13, 17}, {0xE, 4, 4, 9, 9}, {0xF, 4, 4, 9, 9},
    };
    for (const Waits& w : defaults) {
        SCOPED_TRACE(w.region);
        EXPECT_EQ(g_runtime_waits.n16[w.region], w.n16);
        EXPECT_EQ(g_runtime_waits.s16[w.region], w.s16);
        EXPECT_EQ(g_runtime_waits.n32[w.region], w.n32);
        EXPECT_EQ(g_runtime_waits.s32[w.region], w.s32);
    }
    EXPECT_EQ(g_runtime_waits.prefetch_enabled, 0u);
    EXPECT_EQ(g_runtime_waits.prefetch_head, 0u);

    EXPECT_FALSE(g_runtime_periodic_hook);
    EXPECT_FALSE(g_runtime_frame_start_hook);
    EXPECT_FALSE(g_runtime_vblank_hook);
    EXPECT_FALSE(g_runtime_present_hook);
    EXPECT_EQ(runtime_idle_site_count(), 0u);
    EXPECT_FALSE(ostrel::sampler_running()) << "no initialiser starts a thread";

    // Registration before main works whatever the order of the units.
    EXPECT_TRUE(g_registered_before_main);
    // Exactly the one registration made above in this process. Registering does not enable a mod,
    // as the next check shows.
    EXPECT_EQ(gba_mod_hook_count(), 1u);
    EXPECT_FALSE(gba_mod_is_enabled("startup.mod"));
}

// Judged by dormant_env.cmake: the exit reports print in the reverse order
// of their registration, the sampler's (registered when the bus is made
// current) first, then "[idle]" (start-up step 6), then "[phase]" (step 2).
TEST(StartUp, ExitReportsInReverseOrderOfRegistration)
{
    ASSERT_TRUE(env("OSTREL_SAMPLE") != "<unset>");
    ASSERT_EQ(g_runtime_phase_prof, 1);
    ASSERT_TRUE(runtime_idle_elision_enabled());
    // The counters are filled by hand so the exit reports have figures to show without any guest
    // code being run.
    g_runtime_idle_skipped_iterations = 5;
    g_runtime_idle_skipped_cycles = 50;
    g_runtime_idle_skip_ops = 1;
    g_runtime_phase_render_ns = 10;
    g_runtime_phase_render_calls = 1;
    g_cpu.R[15] = 0x08000100;
    auto bus = std::make_unique<gba::GbaBus>();
    runtime_set_active_bus(bus.get());
    EXPECT_TRUE(ostrel::sampler_running());
    // Gives the sampler thread time to take samples at the PC set above, so its exit report has
    // something to print.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runtime_set_active_bus(nullptr);
}

// ---- Sampling profiler -----------------------------------------------------------

class SampleReport : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body. A running thread would add samples of its
        // own and upset the exact counts and percentages.
        ASSERT_FALSE(ostrel::sampler_running()) << "needs OSTREL_SAMPLE unset";
        install_names();
        ostrel::sampler_clear_samples();
        saved_ = g_cpu;
        g_cpu.cpsr = 0x6000001F;
        g_runtime_cycles = 123456;
    }
    void TearDown() override
    {
        ostrel::sampler_clear_samples();
        // The tests register a PPU that lives on their own stack, so the pointer is dropped here
        // even if a failed assertion left the test early.
        runtime_set_active_ppu(nullptr);
        g_cpu = saved_;
        g_runtime_cycles = 0;
    }

    // pc gets `count` samples.
    static void sample(uint32_t pc, uint64_t count)
    {
        // Samples are taken on the calling thread, so the count is exact. The PC stays at this
        // address afterwards, which is why tests set R[15] again before checking the current_pc of
        // a report.
        g_cpu.R[15] = pc;
        for (uint64_t i = 0; i < count; ++i) ostrel::sampler_take_sample();
    }

    static std::vector<std::string> report(const char* name)
    {
        // Capture covers just the one call, so each report can be checked by itself. A null name
        // is printed as "dump".
        testing::internal::CaptureStderr();
        sample_report(name);
        return lines_of(testing::internal::GetCapturedStderr());
    }

    GuestCpuState saved_{};
};

TEST_F(SampleReport, NothingSampledPrintsNothing)
{
    EXPECT_TRUE(report("live").empty());
}

struct LinesCase {
    uint32_t addresses;
    size_t lines;
};

class SampleReportLines : public SampleReport, public testing::WithParamInterface<LinesCase> {};

TEST_P(SampleReportLines, HottestAddressesFirstAtMostThirty)
{
    // Address i gets i + 1 samples, so the order is fixed.
    const uint32_t n = GetParam().addresses;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sample(0x08000000u + 4 * i, i + 1);
        total += i + 1;
    }
    g_cpu.R[15] = 0x08000010;
    const std::vector<std::string> lines = report(nullptr);
    ASSERT_EQ(lines.size(), GetParam().lines + 1);
    EXPECT_EQ(lines[0], "[sample] dump samples=" + std::to_string(total) +
                            " current_pc=0x08000010 cpsr=0x6000001F cycles=123456");
    for (size_t k = 0; k < GetParam().lines; ++k) {
        // Address i has i + 1 samples, so the highest comes first. With 200 addresses, k = 0 is i
        // = 199 at 0x0800031C with 200 of 20,100 samples, printed as 1.00%. The share is of all
        // samples, not just of the 30 lines shown.
        const uint32_t i = n - 1 - static_cast<uint32_t>(k);
        const uint32_t pc = 0x08000000u + 4 * i;
        char expected[160];
        const bool thumb_fn = pc >= 0x08000400u;
        std::snprintf(expected, sizeof(expected), "  0x%08X <%s+0x%X>  %5.2f%%  (%u)", pc,
                      thumb_fn ? "gf_tfunc_08000400" : "gf_afunc_08000000", pc - (thumb_fn ? 0x08000400u : 0x08000000u),
                      100.0 * (i + 1) / static_cast<double>(total), i + 1);
        EXPECT_EQ(lines[k + 1], expected) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SampleReportLines,
                         testing::Values(LinesCase{1, 1}, LinesCase{5, 5}, LinesCase{30, 30}, LinesCase{200, 30}));

TEST_F(SampleReport, HeaderShowsTheActivePpuAndEntriesWithoutASymbol)
{
    sample(0x00000128, 3);  // below every function: no suffix
    sample(0x08000004, 1);
    gba::GbaPpu ppu;
    ppu.frame_counter = 7;
    // Just the line field is set, so the vcount=42 in the header is taken from it and not from the
    // PPU's vcount field.
    ppu.line = 42;
    runtime_set_active_ppu(&ppu);
    g_cpu.R[15] = 0x00000128;
    const std::vector<std::string> lines = report("live");
    runtime_set_active_ppu(nullptr);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "[sample] live samples=4 current_pc=0x00000128 cpsr=0x6000001F cycles=123456 "
              "ppu_frame=7 vcount=42");
    EXPECT_EQ(lines[1], "  0x00000128  75.00%  (3)");
    EXPECT_EQ(lines[2], "  0x08000004 <gf_afunc_08000000+0x4>  25.00%  (1)");
}

TEST_F(SampleReport, ExitReportUsesTheValuesOfTheSessionEnd)
{
    sample(0x08000008, 2);
    gba::GbaPpu ppu;
    ppu.frame_counter = 9;
    ppu.line = 160;
    runtime_set_active_ppu(&ppu);
    g_cpu.R[15] = 0x08000008;
    // Copies the PC, flags, clock and PPU position, so it must run while the PPU is still
    // registered. The changes to the live values below must not show in the exit report.
    runtime_end_session();
    runtime_set_active_ppu(nullptr);
    g_cpu.R[15] = 0x08000444;
    g_runtime_cycles = 1;
    const std::vector<std::string> exit_lines = report("exit");
    ASSERT_FALSE(exit_lines.empty());
    EXPECT_EQ(exit_lines[0],
              "[sample] exit samples=2 current_pc=0x08000008 cpsr=0x6000001F cycles=123456 "
              "ppu_frame=9 vcount=160");
    // A new session makes the live values current again.
    runtime_begin_session(nullptr);
    // The samples outlive the change of session, but the header goes back to the live PC and
    // clock. With no PPU registered, the frame and vcount fields are left out.
    const std::vector<std::string> later = report("exit");
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later[0], "[sample] exit samples=2 current_pc=0x08000444 cpsr=0x6000001F cycles=1");
}

TEST_F(SampleReport, StopWithoutThreadPrintsOnlyWhatWasSampled)
{
    // With no thread started and the samples cleared in SetUp, the stop must cope with having
    // nothing to end and nothing to print.
    testing::internal::CaptureStderr();
    sampler_stop_and_report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SamplerOff, NoThreadWithoutTheSwitch)
{
    ASSERT_EQ(env("OSTREL_SAMPLE"), "<unset>");
    auto bus = std::make_unique<gba::GbaBus>();
    runtime_set_active_bus(bus.get());
    EXPECT_FALSE(ostrel::sampler_running());
    runtime_set_active_bus(nullptr);
}

// Judged by dormant_env.cmake: the exit report shows the values copied at
// the session end (the PPU is gone by then) and, without
// OSTREL_SAMPLE_LIVE_SECONDS, no live report appears.
TEST(SamplerThread, SamplesTheGuestPcUntilExit)
{
    ASSERT_TRUE(env("OSTREL_SAMPLE") != "<unset>");
    install_names();
    g_cpu = GuestCpuState{};
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000100;
    auto bus = std::make_unique<gba::GbaBus>();
    auto ppu = std::make_unique<gba::GbaPpu>();
    ppu->frame_counter = 3;
    ppu->line = 100;
    runtime_begin_session(bus.get());
    runtime_set_active_ppu(ppu.get());
    runtime_set_active_bus(bus.get());
    EXPECT_TRUE(ostrel::sampler_running());
    // Made current again: still the one thread.
    runtime_set_active_bus(bus.get());
    // The longer wait outlasts a live interval of one second, so a live report can appear before
    // exit; otherwise a short wait is enough to collect samples.
    const auto wait =
        env("OSTREL_SAMPLE_LIVE_SECONDS") == "1" ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(30);
    std::this_thread::sleep_for(wait);
    runtime_end_session();
    runtime_set_active_ppu(nullptr);
    runtime_set_active_bus(nullptr);
    ppu.reset();
    bus.reset();
    // The thread is still sampling with the bus and PPU gone. This address can turn up among the
    // samples, but the header must keep the PC from the session end, 0x08000100.
    g_cpu.R[15] = 0x08000404;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ostrel::sampler_running()) << "until exit";
}

// ---- Phase profiler ----------------------------------------------------------------

TEST(PhaseReport, AverageOfTheSchedulerCounters)
{
    struct Case {
        uint64_t ns, calls;
        const char* line;
    };
    // Zero calls must give an average of 0.0 and not divide by zero; 1000 ns over 3 calls gives
    // 333.3.
    const Case cases[] = {
        {0, 0, "[phase] render_scanline: 0 ns over 0 calls (avg 0.0 ns/call)\n"},
        {1000, 3, "[phase] render_scanline: 1000 ns over 3 calls (avg 333.3 ns/call)\n"},
    };
    for (const Case& c : cases) {
        g_runtime_phase_render_ns = c.ns;
        g_runtime_phase_render_calls = c.calls;
        testing::internal::CaptureStderr();
        phase_profile_report();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
    // The counters are global and also feed the exit report, so the made-up figures are cleared.
    g_runtime_phase_render_ns = 0;
    g_runtime_phase_render_calls = 0;
}

// Judged by dormant_env.cmake: whether "[phase]" is printed at exit.
TEST(PhaseSwitch, CountersForTheExitReport)
{
    const std::string v = env("OSTREL_PHASE_PROF");
    // "0" turns the switch off just as leaving it unset does; any other value, even an empty one,
    // turns it on.
    EXPECT_EQ(g_runtime_phase_prof, v != "<unset>" && v != "0" ? 1 : 0);
    g_runtime_phase_render_ns = 1000;
    g_runtime_phase_render_calls = 3;
}

}  // namespace
