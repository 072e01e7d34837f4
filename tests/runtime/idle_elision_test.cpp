// Idle-loop and VCOUNT-spin elision (switches at their defaults: both on).
#include "runtime/time/idle_elision.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hardware/bios/bios_image.h"
#include "runtime/core/exec_logs.h"
#include "runtime/flow/call_stack.h"
#include "runtime/scheduler_machine.h"

namespace {

using ostrel::test::Machine;

constexpr uint32_t kHead = 0x08000200;

class IdleElisionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_idle_elision_clear();
        g_runtime_idle_skipped_iterations = 0;
        g_runtime_idle_skipped_cycles = 0;
        g_runtime_idle_skip_ops = 0;
        g_runtime_vcount_spin_skips = 0;
        g_cpu.R[0] = 0x04000000;
        g_cpu.R[1] = 7;
        g_runtime_event_budget = 1000000;
    }

    // One loop iteration: `cycles` pass, `body` runs, then the back-edge.
    template <typename Body>
    void iterate(uint32_t cycles, Body body)
    {
        body();
        g_runtime_cycles += cycles;
        g_runtime_event_budget -= cycles;
        runtime_idle_backedge(kHead);
    }
    void iterate(uint32_t cycles)
    {
        iterate(cycles, [] {});
    }

    // A VCOUNT poll: the instruction at `pc` loads VCOUNT.
    static void poll_vcount(uint32_t pc, uint32_t addr, int width)
    {
        const uint32_t saved = g_cpu.R[15];
        g_cpu.R[15] = pc;
        if (width == 1)
            bus_read_u8(addr);
        else if (width == 2)
            bus_read_u16(addr);
        else
            bus_read_u32(addr);
        g_cpu.R[15] = saved;
    }

    Machine m;
};

TEST_F(IdleElisionTest, FromTheThirdVisitOnEveryVisitSkips)
{
    runtime_idle_backedge(kHead);  // stores the snapshot
    iterate(10);                   // measures the iteration
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
    for (uint64_t visit = 1; visit <= 3; ++visit) {
        // The catch-up after a skip recomputes the budget; stand in for it.
        g_runtime_event_budget = 1010;
        iterate(10);
        EXPECT_EQ(g_runtime_idle_skip_ops, visit);
        EXPECT_EQ(g_runtime_idle_skipped_cycles, visit * 990);
    }
}

TEST_F(IdleElisionTest, IterationOfTenWithBudgetNinetyFiveSkipsNine)
{
    runtime_idle_backedge(kHead);
    iterate(10);
    g_runtime_event_budget = 105;  // 95 left after the next iteration
    const uint64_t pending = g_runtime_pending_cycles;
    iterate(10);
    EXPECT_EQ(g_runtime_idle_skipped_iterations, 9u);
    EXPECT_EQ(g_runtime_idle_skipped_cycles, 90u);
    EXPECT_EQ(g_runtime_idle_skip_ops, 1u);
    EXPECT_EQ(g_runtime_event_budget, 5);
    EXPECT_EQ(g_runtime_cycles, 20u + 90u);
    EXPECT_EQ(g_runtime_pending_cycles, pending + 90u);
    EXPECT_EQ(runtime_idle_site_count(), 1u);
    EXPECT_EQ(g_runtime_vcount_spin_skips, 0u);
}

struct BudgetCase {
    int64_t budget;  // at the skipping visit
    uint64_t skipped;
};

TEST_F(IdleElisionTest, SkipStopsShortOfTheEvent)
{
    const BudgetCase cases[] = {{1, 0}, {10, 0}, {11, 10}, {20, 10}, {21, 20}, {1001, 1000}};
    uint32_t head = 0x08001000;
    for (const BudgetCase& c : cases) {
        head += 0x10;
        runtime_idle_backedge(head);
        g_runtime_cycles += 10;
        runtime_idle_backedge(head);
        g_runtime_cycles += 10;
        g_runtime_event_budget = c.budget;
        const uint64_t before = g_runtime_cycles;
        runtime_idle_backedge(head);
        EXPECT_EQ(g_runtime_cycles - before, c.skipped) << c.budget;
        EXPECT_EQ(g_runtime_event_budget, c.budget - static_cast<int64_t>(c.skipped)) << c.budget;
        EXPECT_GE(g_runtime_event_budget, 1) << c.budget;
    }
}

TEST_F(IdleElisionTest, AVisitWithoutElapsedTimeRestartsTheMeasurement)
{
    runtime_idle_backedge(kHead);
    iterate(10);
    iterate(0);
    iterate(10);  // measures again
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
    iterate(10);
    EXPECT_EQ(g_runtime_idle_skip_ops, 1u);
}

TEST_F(IdleElisionTest, AnyMemoryWriteInTheBodyPreventsTheSkip)
{
    for (int i = 0; i < 6; ++i) iterate(10, [] { bus_write_u8(0x02000010, 1); });
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
    EXPECT_EQ(g_runtime_cycles, 60u);
}

TEST_F(IdleElisionTest, ChangedRegistersOrLengthRestartTheMeasurement)
{
    runtime_idle_backedge(kHead);
    iterate(10);
    iterate(10, [] { g_cpu.R[1] += 1; });  // a counter loop is not idle
    iterate(10, [] { g_cpu.R[1] += 1; });
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
    iterate(10);  // same state again: measures
    iterate(12);  // other length: measures again
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
    iterate(12);
    EXPECT_EQ(g_runtime_idle_skip_ops, 1u);
}

TEST_F(IdleElisionTest, ModeOrPrefetchChangesAreNotIdle)
{
    runtime_idle_backedge(kHead);
    iterate(10);
    iterate(10, [] { g_cpu.cpsr ^= CPSR_C_BIT; });
    iterate(10, [] { g_runtime_waits.prefetch_head += 2; });
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
}

// A spin skips up to the PPU's next event at most: the budget may run past
// line ends that raise nothing, and VCOUNT changes at every one of them.
TEST_F(IdleElisionTest, VcountPollAtTheHeadIsASpin)
{
    m.at_line(10);  // 1,008 cycles to this line's hblank
    auto poll = [] { poll_vcount(kHead, 0x04000006, 2); };
    iterate(8, poll);
    iterate(8, poll);
    iterate(8, poll);
    EXPECT_EQ(g_runtime_idle_skip_ops, 1u);
    EXPECT_EQ(g_runtime_vcount_spin_skips, 1u);
    EXPECT_LT(g_runtime_idle_skipped_cycles, 1008u);
    EXPECT_GT(g_runtime_idle_skipped_cycles + 8, 1008u - 24);
    EXPECT_EQ(m.ppu->line, 10u);
}

TEST_F(IdleElisionTest, VcountPollElsewhereInTheLoopIsAnExtraAccess)
{
    auto poll = [] { poll_vcount(kHead + 2, 0x04000006, 2); };
    for (int i = 0; i < 5; ++i) iterate(8, poll);
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
}

struct SpinCase {
    uint32_t addr;
    int width;
    bool spin;
};

TEST_F(IdleElisionTest, OnlyReadsCoveringVcountAreSpins)
{
    const SpinCase cases[] = {
        {0x04000006, 1, true},  {0x04000006, 2, true},  {0x04000004, 4, true},
        {0x04000007, 1, false}, {0x04000004, 2, false}, {0x04000130, 2, false},
    };
    uint32_t head = 0x08002000;
    for (const SpinCase& c : cases) {
        head += 0x20;
        g_runtime_idle_skip_ops = 0;
        g_runtime_event_budget = 1000000;
        // Each case starts a line of its own: a spin skips up to the line end.
        g_runtime_pending_cycles = 0;
        m.at_line(0);
        for (int i = 0; i < 3; ++i) {
            g_cpu.R[15] = head;
            if (c.width == 1)
                bus_read_u8(c.addr);
            else if (c.width == 2)
                bus_read_u16(c.addr);
            else
                bus_read_u32(c.addr);
            g_runtime_cycles += 8;
            runtime_idle_backedge(head);
        }
        EXPECT_EQ(g_runtime_idle_skip_ops, c.spin ? 1u : 0u) << std::hex << c.addr << " w" << c.width;
    }
}

TEST_F(IdleElisionTest, CountingOnlyAndShadowRunLeaveLoopsAlone)
{
    for (int mode = 0; mode < 2; ++mode) {
        g_runtime_counting_only = mode == 0;
        g_runtime_shadow_run = mode == 1;
        for (int i = 0; i < 4; ++i) iterate(10);
        EXPECT_EQ(runtime_idle_site_count(), 0u) << mode;
    }
    g_runtime_counting_only = 0;
    g_runtime_shadow_run = 0;
    EXPECT_EQ(g_runtime_idle_skip_ops, 0u);
}

// A loop of one instruction at kHead, driven as translated code runs it
// (yield test, tick, back-edge) with an hblank interrupt (handled by a BIOS
// handler that acknowledges it), an hblank DMA and a timer running, over
// whole frames. What the loop does must not depend on whether elision sees
// the instruction there as a branch to itself.
class SelfBranchTest : public ::testing::Test {
protected:
    static constexpr uint32_t kIteration = 7;  // cycles of one iteration
    static constexpr uint32_t kSource = 0x03000000;
    static constexpr uint32_t kDest = 0x03004000;

    struct Run {
        std::vector<uint64_t> yields;  // clock at each frame boundary yield
        std::vector<IrqLogEntry> irqs;
        uint64_t clock = 0;
        uint32_t dest = 0;   // the DMA's last word
        uint16_t timer = 0;  // timer 0's count
        uint64_t visits = 0;
        uint64_t insns = 0;    // instructions counted as translated code counts them
        uint64_t skipped = 0;  // cycles idle elision skipped
    };

    Run run(uint32_t head_word, int frames)
    {
        Machine m;
        runtime_end_session();
        runtime_idle_elision_clear();
        std::vector<uint8_t> rom(0x400, 0);
        std::memcpy(rom.data() + (kHead & 0x3FF), &head_word, sizeof head_word);
        m.bus->attach_rom(rom.data(), rom.size());
        gba::GbaBiosImage bios;
        bios.loaded = true;
        const uint32_t handler[] = {
            0xE3A02301,  // mov  r2, #0x04000000
            0xE2822C02,  // add  r2, r2, #0x200
            0xE3A03002,  // mov  r3, #2
            0xE1C230B2,  // strh r3, [r2, #2]   IF = hblank
            0xE25EF004,  // subs pc, lr, #4
        };
        std::memcpy(bios.data.data() + 0x18, handler, sizeof handler);
        m.bus->bios = &bios;
        runtime_set_active_bus(m.bus);  // the map with the ROM
        for (uint32_t i = 0; i < 0x800; ++i) bus_write_u32(kSource + 4 * i, i);
        bus_write_u32(0x040000B0, kSource);  // DMA0: one word per hblank, source on, destination fixed
        bus_write_u32(0x040000B4, kDest);
        bus_write_u32(0x040000B8, 0xA6400001u);
        bus_write_u16(0x04000102, 0x0080);  // timer 0 on
        bus_write_u16(0x04000004, 0x0010);  // DISPSTAT: hblank IRQ
        m.enable_irqs(0x0002);
        g_cpu.cpsr = CPU_MODE_SYS;
        g_cpu.R[13] = 0x03007F00;
        g_cpu.r13_bank[2] = 0x03007FA0;
        g_runtime_last_yield_vblank = g_runtime_vblank_starts;
        runtime_request_full_checks();

        Run r;
        const uint32_t logged = runtime_irq_log_count();
        const uint64_t counted = translated_insns();
        const uint64_t skipped = g_runtime_idle_skipped_cycles;
        while (r.yields.size() < static_cast<size_t>(frames)) {
            g_cpu.R[15] = kHead;
            if (runtime_should_yield_counted()) {
                r.yields.push_back(runtime_guest_clock());
                continue;
            }
            runtime_tick_fast(kIteration);
            runtime_idle_backedge(kHead);
            ++r.visits;
        }
        r.irqs.resize(runtime_irq_log_count() - logged);
        runtime_irq_log_copy_last(r.irqs.data(), static_cast<uint32_t>(r.irqs.size()));
        r.timer = bus_read_u16(0x04000100);
        r.clock = runtime_guest_clock();
        r.dest = bus_read_u32(kDest);
        r.insns = translated_insns() - counted;
        r.skipped = g_runtime_idle_skipped_cycles - skipped;
        m.bus->bios = nullptr;
        return r;
    }

    static uint64_t translated_insns()
    {
        uint64_t n = 0;
        for (const uint64_t c : g_runtime_translated_insns) n += c;
        return n;
    }
};

TEST_F(SelfBranchTest, RunsThroughDeviceEventsAsTheLoopItselfWould)
{
    constexpr int kFrames = 3;
    const Run self = run(0xEAFFFFFE, kFrames);   // b .
    const Run other = run(0xE1A00000, kFrames);  // mov r0, r0: not a branch to itself
    ASSERT_EQ(self.yields.size(), other.yields.size());
    for (size_t i = 0; i < self.yields.size(); ++i) EXPECT_EQ(self.yields[i], other.yields[i]) << "frame " << i;
    ASSERT_EQ(self.irqs.size(), other.irqs.size());
    EXPECT_GE(self.irqs.size(), static_cast<size_t>(kFrames - 1) * 228);
    for (size_t i = 0; i < self.irqs.size(); ++i) {
        EXPECT_EQ(self.irqs[i].cycles, other.irqs[i].cycles) << "interrupt " << i;
        EXPECT_EQ(self.irqs[i].ret, kHead);
    }
    EXPECT_EQ(self.clock, other.clock);
    EXPECT_EQ(self.dest, other.dest);
    EXPECT_GE(self.dest, static_cast<uint32_t>(kFrames - 1) * 160) << "the DMA ran on every drawn line";
    EXPECT_EQ(self.timer, other.timer);
    // The branch to itself runs from one interrupt to the next in one visit.
    EXPECT_LT(self.visits, other.visits / 2);
    // Either way every cycle of the loop's own is an iteration counted as
    // run or a skipped one (the handler's and the DMA's are the same in both).
    EXPECT_EQ(self.insns * kIteration + self.skipped, other.insns * kIteration + other.skipped);
    EXPECT_GT(self.insns, 0u);
}

TEST_F(IdleElisionTest, ExitReportLine)
{
    ASSERT_TRUE(runtime_idle_elision_enabled());
    ::testing::internal::CaptureStderr();
    runtime_idle_report();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    runtime_idle_backedge(kHead);
    iterate(10);
    g_runtime_event_budget = 105;
    iterate(10);
    ::testing::internal::CaptureStderr();
    runtime_idle_report();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[idle] elided 9 loop iterations (90 cycles) over 1 skip ops across 1 site(s)\n");
}

}  // namespace
