// Switches read once per process, each case run in its own process with its
// environment (see scheduler_env.cmake).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/core/exec_logs.h"
#include "runtime/flow/swi.h"
#include "runtime/interp/interrupts.h"
#include "runtime/interrupts_fixture.h"
#include "runtime/scheduler_machine.h"
#include "runtime/time/idle_elision.h"

namespace {

using ostrel::test::Machine;

// The marker keeps an unset variable distinct from an empty one, a difference the phase profiler
// test depends on.
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

// Three visits of an idle loop at `head`, 10 cycles each, then one more.
void run_idle_loop(uint32_t head, bool poll_vcount)
{
    g_runtime_event_budget = 1000;
    for (int i = 0; i < 4; ++i) {
        if (poll_vcount) {
            g_cpu.R[15] = head;
            bus_read_u16(0x04000006);
        }
        // The clock is moved directly, not through runtime_tick, so each visit of the loop head
        // appears exactly 10 cycles after the previous one.
        g_runtime_cycles += 10;
        runtime_idle_backedge(head);
    }
}

// Six ticks take the clock from 0 to 300. A line is printed when the clock before the step lies in
// 100 to 200, both ends included: 200->250 appears, 50->100 does not.
TEST(EnvCycProbe, PrintsOnlyInsideTheWindow)
{
    ASSERT_EQ(env("OSTREL_CYC_LO"), "100");
    ASSERT_EQ(env("OSTREL_CYC_HI"), "200");
    Machine m;
    g_runtime_event_budget = 100000;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i) runtime_tick(50);
    g_runtime_cycprobe_source = "bridge";
    runtime_cycprobe_log("resync", 0);  // clock 300: outside
    g_runtime_cycles = 150;
    runtime_cycprobe_log("dma_steal", 12);
    // Puts the label back, since the source is a global that outlives this test body.
    g_runtime_cycprobe_source = "gen";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[cycprobe] tick         [gen] +50  clk=100->150  pc=08000100 cpsr=0000001f\n"
              "[cycprobe] tick         [gen] +50  clk=150->200  pc=08000100 cpsr=0000001f\n"
              "[cycprobe] tick         [gen] +50  clk=200->250  pc=08000100 cpsr=0000001f\n"
              "[cycprobe] dma_steal    [bridge] +12  clk=150->162  pc=08000100 cpsr=0000001f\n");
}

// The ticks start at clock 0, which already meets the lower bound, so the silence shows that a
// missing upper bound disables the probe instead of leaving the window open.
TEST(EnvCycProbeHiUnset, PrintsNothing)
{
    ASSERT_EQ(env("OSTREL_CYC_LO"), "0");
    ASSERT_EQ(env("OSTREL_CYC_HI"), "<unset>");
    Machine m;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) runtime_tick(50);
    runtime_cycprobe_log("resync", 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(EnvIdleOff, NeitherElisionRuns)
{
    ASSERT_EQ(env("OSTREL_IDLE_ELISION"), "0");
    Machine m;
    EXPECT_FALSE(runtime_idle_elision_enabled());
    run_idle_loop(0x08000200, false);
    run_idle_loop(0x08000300, true);
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
    EXPECT_EQ(g_runtime_vcount_spin_skips, 0u);
    EXPECT_EQ(runtime_idle_site_count(), 0u);
    // No exit report is registered: even with a total to report, nothing is
    // printed at exit (checked by the test's output pattern).
    g_runtime_idle_skipped_cycles = 5;
}

// The assertions only establish that one skip took place and there is something to report; the
// report itself comes after the test body has ended.
TEST(EnvIdleReport, PrintedAtExit)
{
    ASSERT_EQ(env("OSTREL_IDLE_ELISION"), "<unset>");
    Machine m;
    EXPECT_TRUE(runtime_idle_elision_enabled());
    run_idle_loop(0x08000200, false);
    EXPECT_EQ(g_runtime_idle_skip_ops, 1u);
}

// With the spin switch off, the VCOUNT read in the first loop disqualifies it from idle skipping.
// The second loop has another head and no read, so it still earns its one skip.
TEST(EnvSpinOff, VcountPollIsAnAccessButIdleLoopsStillSkip)
{
    ASSERT_EQ(env("OSTREL_VCOUNT_SPIN_ELISION"), "0");
    Machine m;
    run_idle_loop(0x08000300, true);
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
    EXPECT_EQ(g_runtime_vcount_spin_skips, 0u);
    run_idle_loop(0x08000200, false);
    EXPECT_EQ(g_runtime_idle_skip_ops, 1u);
}

// Takes nested interrupts until `levels` are active.
void nest_irqs(uint32_t levels)
{
    ostrel::test::g_irq_vector = [levels] {
        if (g_runtime_irq_depth < levels) {
            // The nested entry overwrites R14 and this SPSR slot. Without saving them, the outer
            // level would return to 0x00000200 instead of 0x08000100.
            const uint32_t lr = g_cpu.R[14];
            const uint32_t spsr = g_cpu.spsr_bank[2];
            g_cpu.cpsr &= ~CPSR_I_BIT;
            runtime_irq(0x00000200);
            g_cpu.R[14] = lr;
            g_cpu.spsr_bank[2] = spsr;
        }
        ostrel::test::irq_vector_return();
    };
    g_cpu.cpsr = CPU_MODE_SYS;
    runtime_irq(0x08000100);
    ostrel::test::g_irq_vector = nullptr;
}

// The entry count is cumulative while the depth is not: the single level makes entry 1, then the
// two nested levels make 2 and 3, hence depth 2 with entries=3. EXPECT_DEATH runs its statement in
// a child process, so the abort does not end this test.
TEST(EnvIrqDepth, FirstNestedInterruptAborts)
{
    ASSERT_EQ(env("OSTREL_ABORT_ON_IRQ_DEPTH"), "2");
    Machine m;
    nest_irqs(1);  // a single level is fine (entry 1)
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_DEATH(nest_irqs(2),  // entries 2 and 3
                 "runtime_irq: nesting depth 2 reached \\(entries=3\\) ret=0x00000200 cpsr=0x00000012\n"
                 "runtime_trace: last ");
}

TEST(EnvIrqDepthZero, NeverAborts)
{
    ASSERT_EQ(env("OSTREL_ABORT_ON_IRQ_DEPTH"), "0");
    Machine m;
    nest_irqs(8);
    EXPECT_EQ(g_runtime_irq_max_depth, 8u);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS);
    // Arriving back at the outermost return address shows that all eight levels unwound with their
    // own LR and SPSR.
    EXPECT_EQ(g_cpu.R[15], 0x08000100u);
}

TEST(EnvPeriodic, HookRunsEvery16384thTickOnce8msHavePassed)
{
    Machine m;
    int runs = 0;
    g_runtime_event_budget = int64_t{1} << 40;
    g_runtime_periodic_hook = [&] { ++runs; };
    for (int i = 0; i < 16384; ++i) runtime_tick(1);  // first check: starts the measurement
    EXPECT_EQ(runs, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One tick short of the second check, so enough time has passed but the count has not been
    // reached.
    for (int i = 0; i < 16383; ++i) runtime_tick(1);
    for (int i = 0; i < 100; ++i) runtime_tick(0);  // not counted
    EXPECT_EQ(runs, 0);
    runtime_tick(1);  // second check, 10 ms later
    EXPECT_EQ(runs, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 16383; ++i) runtime_tick(1);
    EXPECT_EQ(runs, 1);
    g_runtime_periodic_hook = nullptr;
    // The count stays at 16383 during these ticks. The single tick after the hook is set again
    // therefore completes the interval, and the 10 ms sleep above satisfies the time condition.
    for (int i = 0; i < 16384; ++i) runtime_tick(1);  // no hook: no counting
    g_runtime_periodic_hook = [&] { ++runs; };
    runtime_tick(1);
    EXPECT_EQ(runs, 2);
    g_runtime_periodic_hook = nullptr;
}

// Renders one visible line and reports the phase counters.
uint64_t render_calls_over_one_line()
{
    Machine m;
    // The counter is global, so only its growth across the sync is meaningful.
    const uint64_t before = g_runtime_phase_render_calls;
    runtime_sync_devices(m.bus, m.ppu, gba::kPpuCyclesPerLine);
    return g_runtime_phase_render_calls - before;
}

TEST(EnvPhaseProf, ZeroSwitchesItOff)
{
    ASSERT_EQ(env("OSTREL_PHASE_PROF"), "0");
    EXPECT_EQ(g_runtime_phase_prof, 0);
    EXPECT_EQ(render_calls_over_one_line(), 0u);
}

// Runs with either "00" or an empty value. Both enable profiling, so the switch compares the text
// with "0" and does not parse a number.
TEST(EnvPhaseProf, OtherValuesSwitchItOn)
{
    const std::string v = env("OSTREL_PHASE_PROF");
    ASSERT_TRUE(v == "00" || v == "") << v;
    EXPECT_EQ(g_runtime_phase_prof, 1);
    EXPECT_EQ(render_calls_over_one_line(), 1u);
}

TEST(EnvSwiLog, LogsEverySwiEvenWithTheValueZero)
{
    ASSERT_EQ(env("OSTREL_SWI_LOG"), "0");
    Machine m;
    const uint32_t flags = 0x00000001;
    // This word at 0x03007FF8 reappears as the last CSV column.
    std::memcpy(m.bus->iwram() + 0x7FF8, &flags, 4);
    runtime_set_bios_mode(0);
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    g_cpu.R[0] = 10;
    g_cpu.R[1] = 11;
    g_cpu.R[2] = 12;
    g_cpu.R[14] = 0x08000123;
    g_cpu.R[15] = 0x08000102;
    g_runtime_cycles = 77;
    // Counts are compared with this starting value, which is also the index expected in the first
    // column of the new row.
    const uint32_t before = runtime_swi_log_count();
    runtime_swi(0x05);
    ASSERT_EQ(runtime_swi_log_count(), before + 1);

    const std::string path = ::testing::TempDir() + "rb_swi_log.csv";
    ASSERT_EQ(runtime_swi_log_write_csv(path.c_str()), before + 1);
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(last, std::to_string(before) + ",77,5,0x08000102,0x0000000a,0x0000000b,0x0000000c,0x08000123,0x00000001");
    std::remove(path.c_str());
}

}  // namespace
