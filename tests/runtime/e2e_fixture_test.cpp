// End-to-end: translated-code stand-ins (e2e_fixture_table.cpp) running with
// the dispatcher, the call-return stack, the scheduler, idle elision, the
// interrupt path and the interpreter bridge, on the e2e ROM and our test
// BIOS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture_table.h"
#include "e2e_machine.h"
#include "runtime/heal/miss_log.h"
#include "runtime/time/idle_elision.h"

namespace {

using e2e::Machine;
using namespace e2e_fixture;

class FixtureRun : public testing::Test {
protected:
    void SetUp() override
    {
        m_ = std::make_unique<Machine>();
        ASSERT_TRUE(m_->ready()) << "test BIOS or e2e ROM missing";
        record() = Record{};
        g_cpu.R[14] = kDoneFn;
        g_cpu.R[13] = 0x02030000u;  // EWRAM, room for deep guest stacks
    }
    void TearDown() override { m_.reset(); }

    // Dispatches `entry` and keeps stepping until kDoneFn ran; the number of
    // steps it took.
    uint64_t run_from(uint32_t entry, uint64_t max_steps = 100000)
    {
        g_cpu.R[15] = entry;
        uint64_t steps = 0;
        const bool finished = m_->run_until(
            [&] {
                if (record().done) return true;
                ++steps;
                return false;
            },
            max_steps);
        EXPECT_TRUE(finished) << "did not reach the end marker";
        return steps;
    }

    std::unique_ptr<Machine> m_;
};

TEST_F(FixtureRun, YieldAtAFrameBoundaryResumesInsideTheFunction)
{
    const uint64_t steps = run_from(kResumeFn);
    const std::vector<uint32_t> expected = {kResumeFn, kResumeFn + 4, kResumeFn + 8, kResumeFn + 12};
    EXPECT_EQ(record().executed, expected) << "every instruction exactly once";
    EXPECT_EQ(g_cpu.R[0], 7u);
    EXPECT_EQ(steps, 2u) << "one unwind to the loop at the vblank";
    EXPECT_EQ(g_runtime_resume_pc, 0u);
}

TEST_F(FixtureRun, PresentInPlaceContinuesWithoutUnwinding)
{
    int presents = 0;
    runtime_set_present_hook([&] {
        ++presents;
        return false;
    });
    const uint64_t steps = run_from(kResumeFn);
    EXPECT_EQ(presents, 1);
    EXPECT_EQ(steps, 1u);
    EXPECT_EQ(g_cpu.R[0], 7u);
}

TEST_F(FixtureRun, BridgeRunsAMissedCalleeAndReturnsToTheCaller)
{
    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
    const uint64_t steps = run_from(kCallerFn);
    EXPECT_EQ(steps, 1u);
    EXPECT_EQ(g_cpu.R[0], 115u) << "10, + 5 in the interpreted callee, + 100 back in the caller";
    EXPECT_EQ(runtime_call_depth(), 0u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 2);
    const ostrel::SelfHealMissInfo miss = ostrel::self_heal_miss_info(e2e::kMissedCallee);
    EXPECT_TRUE(miss.found);
    EXPECT_EQ(miss.count, 1u);
    EXPECT_FALSE(miss.top_level_logged);
}

TEST_F(FixtureRun, TopLevelBridgeStopsAtTheFirstTranslatedEntry)
{
    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
    const uint64_t steps = run_from(e2e::kMissedLeadIn);
    EXPECT_EQ(steps, 2u) << "the bridge returns to the loop, which dispatches the landing";
    EXPECT_EQ(record().landing, 1);
    EXPECT_EQ(g_cpu.R[0], 1u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 1);
    EXPECT_TRUE(ostrel::self_heal_miss_info(e2e::kMissedLeadIn).top_level_logged);
}

TEST_F(FixtureRun, BridgedCallToTranslatedCodeRunsItAndGoesOn)
{
    // The bridge runs the translated callee natively, then the rest of the
    // missed code: no miss at the return point, nothing left on the stack.
    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
    g_cpu.R[0] = 10;
    const uint64_t steps = run_from(e2e::kMissedCaller);
    EXPECT_EQ(steps, 2u) << "the bridge stops at its return address; the loop dispatches it";
    EXPECT_EQ(record().landing, 1);
    EXPECT_EQ(g_cpu.R[0], 12u);
    EXPECT_EQ(runtime_call_depth(), 0u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 5) << "the caller's own five instructions";
    EXPECT_FALSE(ostrel::self_heal_miss_info(e2e::kMissedCaller + 8).found);
}

TEST_F(FixtureRun, BridgedJumpToTranslatedCodeEndsTheBridgeThere)
{
    // Called from translated code, the missed function jumps to a translated
    // entry: the bridge ends at it, the callers unwind to the loop, which
    // dispatches it; its return reaches the translated caller through the
    // dispatcher.
    const uint64_t interpreted = ostrel::self_heal_interpreted_insns();
    const uint64_t steps = run_from(kJumpCallerFn);
    EXPECT_EQ(steps, 2u);
    EXPECT_EQ(record().landing, 1);
    EXPECT_EQ(g_cpu.R[0], 113u) << "10, + 3 in the interpreted jumper, + 100 back in the caller";
    EXPECT_EQ(runtime_call_depth(), 0u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), interpreted + 2);
    EXPECT_EQ(ostrel::self_heal_miss_info(e2e::kMissedJumper).count, 1u);
    EXPECT_FALSE(ostrel::self_heal_miss_info(kJumpCallerReturn).found);
}

TEST_F(FixtureRun, CallReturnStackPairsEveryCallWithItsReturn)
{
    g_cpu.R[0] = 100;
    const uint32_t sp = g_cpu.R[13];
    const uint64_t steps = run_from(kRecurseFn);
    EXPECT_EQ(steps, 1u);
    EXPECT_EQ(record().max_call_depth, 99u);
    EXPECT_EQ(runtime_call_depth(), 0u);
    EXPECT_EQ(g_cpu.R[13], sp);
    EXPECT_EQ(g_runtime_call_evictions, 0u);
}

TEST_F(FixtureRun, FullStackEvictsHostlessEntries)
{
    // 600 restored entries that no host frame waits on, then 425 nested
    // calls: the 425th push finds 1024 entries and evicts (600 + 1) / 2.
    std::vector<uint32_t> hostless(600);
    for (uint32_t i = 0; i < 600; ++i) hostless[i] = 0x08003000u + 4 * i;
    runtime_call_stack_restore(hostless.data(), 600);
    const uint64_t evictions = g_runtime_call_evictions;
    g_cpu.R[0] = 426;

    testing::internal::CaptureStderr();
    run_from(kRecurseFn);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_runtime_call_evictions, evictions + 1);
    EXPECT_NE(err.find("runtime_arm: evicted 300 host-less call-return entries at return_pc=0x08001210 (eviction #" +
                       std::to_string(evictions + 1) + ")\n"),
              std::string::npos)
        << err;
    // Every host frame found its return; the surviving host-less entries
    // are the newest 300 restored ones.
    ASSERT_EQ(runtime_call_depth(), 300u);
    EXPECT_EQ(runtime_call_stack_entries()[0], 0x08003000u + 4 * 300);
    EXPECT_EQ(record().done, 1);
}

using FixtureRunDeathTest = FixtureRun;

TEST_F(FixtureRunDeathTest, OverflowWithNothingEvictableAborts)
{
    g_cpu.R[0] = 1026;  // 1025 nested calls
    EXPECT_DEATH(run_from(kRecurseFn),
                 "runtime_arm: generated call-return stack overflow at return_pc=0x08001210\n"
                 "runtime_trace: last [0-9]+ event\\(s\\)");
}

TEST_F(FixtureRun, IdleLoopElisionSkipsToTheNextDeviceEvent)
{
    if (!runtime_idle_elision_enabled()) GTEST_SKIP() << "OSTREL_IDLE_ELISION=0";
    m_->enable_irqs(0x0008, 0x0001, kUserIrqFn);
    g_cpu.R[2] = e2e::kFlag;
    const uint64_t skipped = g_runtime_idle_skipped_cycles;
    const uint32_t irqs = runtime_irq_log_count();

    run_from(kIdleFn, 1000);
    EXPECT_EQ(m_->flag(), 1u);
    const std::vector<IrqLogEntry> log = Machine::irq_log_since(irqs);
    ASSERT_EQ(log.size(), 1u);
    // Skipping whole 7-cycle iterations never jumps over the vblank: the
    // interrupt comes at the first instruction boundary after it.
    EXPECT_GE(log[0].cycles, e2e::kVblankCycle);
    EXPECT_LT(log[0].cycles, e2e::kVblankCycle + 7);
    EXPECT_GE(log[0].ret, kIdleFn);
    EXPECT_LE(log[0].ret, kIdleFn + 12);
    // Unskipped, the wait would take 197,120 / 7 = 28,160 iterations; with
    // elision a few per device event (two events a line) remain.
    EXPECT_LT(record().loop_iterations, 3000u);
    EXPECT_GT(g_runtime_idle_skipped_cycles, skipped + 150000);
}

TEST_F(FixtureRun, InterruptInsideTranslatedCodeReturnsToIt)
{
    m_->enable_irqs(0x0008, 0x0001, kUserIrqFn);
    g_cpu.R[2] = e2e::kFlag;
    g_cpu.R[12] = 0x1234;
    const uint32_t irqs = runtime_irq_log_count();

    run_from(kBusyFn, 1000);
    EXPECT_EQ(m_->flag(), 1u);
    const std::vector<IrqLogEntry> log = Machine::irq_log_since(irqs);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GE(log[0].cycles, e2e::kVblankCycle);
    EXPECT_LT(log[0].cycles, e2e::kVblankCycle + 7);
    EXPECT_GE(log[0].ret, kBusyFn);
    EXPECT_LE(log[0].ret, kBusyFn + 12);
    EXPECT_EQ(log[0].from_halt, 0u);
    EXPECT_GT(record().loop_iterations, 28000u) << "no elision on an unmarked loop";
    // The handler's scratch registers were put back.
    EXPECT_EQ(g_cpu.R[12], 0x1234u);
    EXPECT_EQ(g_cpu.R[2], e2e::kFlag);
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, CPU_MODE_SYS);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    // The BIOS vector and the BIOS return path ran in the bridge.
    EXPECT_TRUE(ostrel::self_heal_miss_info(0x18).found);
}

TEST_F(FixtureRun, InterruptInsideTheBridgeReturnsToTheInterpretedCode)
{
    m_->enable_irqs(0x0008, 0x0001, kUserIrqFn);
    const uint32_t irqs = runtime_irq_log_count();

    run_from(e2e::kMissedWait, 1000);
    EXPECT_EQ(m_->flag(), 1u);
    const std::vector<IrqLogEntry> log = Machine::irq_log_since(irqs);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_GE(log[0].ret, e2e::kMissedWait + 4);
    EXPECT_LE(log[0].ret, e2e::kMissedWait + 16);
    EXPECT_GE(log[0].cycles, e2e::kVblankCycle);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, CPU_MODE_SYS);
    EXPECT_TRUE(ostrel::self_heal_miss_info(e2e::kMissedWait).found);
}

}  // namespace
