// Cycle accounting and the device scheduler: budget, event-bounded catch-up,
// PPU events (rendering, DMA, interrupts, hooks) and DMA cycle stealing.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/flow/dormant_modes.h"
#include "runtime/interp/interrupts.h"
#include "runtime/scheduler_machine.h"

namespace {

using ostrel::test::CountingObserver;
using ostrel::test::Machine;

// Drives the device scheduler from hand-set positions and budgets, and checks the guest clock, the
// PPU and the budget against each other. A tick charges the clock at once but leaves its cycles
// pending until the budget is used up; the catch-up then moves the devices, runs their events and
// works out a new budget from the nearest one. Some tests go through ticks, while others call the
// sync directly to cross a chosen line. The runtime state is global, so the fixture's machine
// resets it around each test.
constexpr uint32_t kLine = gba::kPpuCyclesPerLine;

// Absolute PPU position in cycles within the frame.
uint64_t ppu_position(const gba::GbaPpu& ppu)
{
    return uint64_t{ppu.line} * kLine + ppu.dot * gba::kPpuCyclesPerDot + ppu.cycle_residue;
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { m.ppu->observer = &observer; }
    // `observer` is declared after `m` and so is destroyed first; detaching it here keeps the PPU
    // from holding a dangling pointer.
    void TearDown() override { m.ppu->observer = nullptr; }

    // DMA channel 0, one halfword EWRAM -> EWRAM, with the given start timing.
    void arm_dma0(uint16_t timing)
    {
        m.io().write32(0x0B0, 0x02000000);
        m.io().write32(0x0B4, 0x02000100);
        m.io().write16(0x0B8, 1);
        // Written last, because setting the enable bit (15) makes the channel take up the
        // addresses and count above. Timing sits in bits 12-13: 1 (vblank) gives 0x9000 and 2
        // (hblank) gives 0xA000. The repeat bit stays clear, so one trigger uses the channel up.
        m.io().write16(0x0BA, static_cast<uint16_t>(0x8000 | (timing << 12)));
    }

    int64_t expected_budget() const
    {
        // The nearest event of the four devices wins. The floor of 1 keeps the expected budget
        // positive even when an event is already due.
        return std::max<int64_t>(1, std::min({m.ppu->cycles_until_event(), m.bus->io.cycles_to_timer_event(),
                                              m.bus->apu.cycles_until_event(), m.bus->io.cycles_to_serial_event()}));
    }

    Machine m;
    CountingObserver observer;
};

TEST_F(SchedulerTest, TickOfZeroChangesNothing)
{
    g_runtime_event_budget = 5;
    g_runtime_pending_cycles = 3;
    runtime_tick(0);
    EXPECT_EQ(g_runtime_cycles, 0u);
    EXPECT_EQ(g_runtime_pending_cycles, 3u);
    EXPECT_EQ(g_runtime_event_budget, 5);
}

TEST(SchedulerNoDevices, TickWithoutBusOrPpuDoesNotAdvanceTheClock)
{
    // No fixture here, so no machine is registered; the globals are reset by hand because an
    // earlier test in the process may have left them changed.
    ostrel::test::reset_runtime_clock_state();
    runtime_tick(10);
    EXPECT_EQ(g_runtime_cycles, 0u);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
}

TEST_F(SchedulerTest, CyclesStayPendingUntilTheBudgetRunsOut)
{
    // A budget set by hand stands in for the nearest event. The tick of 4 leaves 6, with the clock
    // at 4 and the PPU still at 0; the tick of 6 uses it up and hands all 10 pending cycles to the
    // devices.
    g_runtime_event_budget = 10;
    runtime_tick(4);
    EXPECT_EQ(g_runtime_cycles, 4u);
    EXPECT_EQ(g_runtime_pending_cycles, 4u);
    EXPECT_EQ(g_runtime_event_budget, 6);
    EXPECT_EQ(ppu_position(*m.ppu), 0u);

    runtime_tick(6);
    EXPECT_EQ(g_runtime_cycles, 10u);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
    EXPECT_EQ(ppu_position(*m.ppu), 10u);
    // Next event: hblank at dot 252 of line 0.
    EXPECT_EQ(g_runtime_event_budget, std::min<int64_t>(252 * 4 - 10, m.bus->apu.cycles_until_event()));
    EXPECT_EQ(g_runtime_event_budget, expected_budget());
}

TEST_F(SchedulerTest, FirstTickSyncsAndComputesABudget)
{
    // The reset leaves the budget at 0, so even a single cycle overruns it and forces the first
    // catch-up.
    runtime_tick(1);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
    EXPECT_EQ(ppu_position(*m.ppu), 1u);
    EXPECT_EQ(g_runtime_event_budget, expected_budget());
}

TEST_F(SchedulerTest, ClockAndDevicesAgreeOverManyFrames)
{
    uint64_t sum = 0;
    for (int i = 0; i < 200000; ++i) {
        const uint32_t c = 1 + (i % 7);
        runtime_tick(c);
        sum += c;
    }
    // The last ticks may still be pending, in which case the PPU would lag behind the clock in the
    // comparison below.
    runtime_flush_pending_cycles();
    EXPECT_EQ(g_runtime_cycles, sum);
    const uint64_t frame = gba::kPpuCyclesPerFrame;
    EXPECT_EQ(m.ppu->frame_counter * frame + ppu_position(*m.ppu), sum);
    EXPECT_EQ(g_runtime_vblank_starts, m.ppu->frame_counter + (ppu_position(*m.ppu) >= 160 * kLine ? 1 : 0));
}

struct HblankCase {
    uint32_t line;
    bool drawn;  // visible line: rendered and hblank DMA
};

class SchedulerHblankTest : public SchedulerTest, public ::testing::WithParamInterface<HblankCase> {};

TEST_P(SchedulerHblankTest, OneLineReportsHblankOnce)
{
    const HblankCase c = GetParam();
    m.at_line(c.line);
    arm_dma0(2);
    m.io().write16(gba::GbaIo::kDispstat, 0x10);  // hblank IRQ enable
    runtime_sync_devices(m.bus, m.ppu, kLine);
    EXPECT_EQ(m.ppu->line, (c.line + 1) % 228);
    EXPECT_EQ(observer.scanlines, c.drawn ? 1 : 0);
    if (c.drawn) {
        EXPECT_EQ(observer.last_line, c.line);
    }
    EXPECT_EQ(m.io().dma_runs[0], c.drawn ? 1u : 0u);
    EXPECT_EQ(m.io().if_flags() & 0x2, 0x2);  // raised on every line
}

INSTANTIATE_TEST_SUITE_P(Lines, SchedulerHblankTest,
                         ::testing::Values(HblankCase{0, true}, HblankCase{100, true}, HblankCase{159, true},
                                           HblankCase{160, false}, HblankCase{227, false}));

// Where the budget ends: at every event that draws or raises something, and
// past line ends and vblank hblanks that do neither. Mixing slices end it only
// while the shadow mixer, which reads guest memory, is armed.
struct HorizonCase {
    const char* name;
    uint32_t line;
    uint32_t dot;
    uint16_t dispstat;
    bool sound_on;
    bool shadow;
    int64_t budget;
};

TEST_F(SchedulerTest, BudgetEndsOnlyAtEventsThatDrawOrRaiseSomething)
{
    constexpr int64_t kDot = gba::kPpuCyclesPerDot;
    const HorizonCase cases[] = {
        {"hblank of a drawn line", 10, 0, 0, false, false, 252 * kDot},
        {"over a plain line end to the next hblank", 10, 252, 0, false, false, (56 + 252) * kDot},
        {"vblank start", 159, 252, 0, false, false, 56 * kDot},
        {"every line end with the VCOUNT interrupt", 10, 252, 0x20, false, false, 56 * kDot},
        {"vblank lines to the hblank of line 227", 160, 0, 0, false, false, (67 * 308 + 252) * kDot},
        {"one vblank line before line 227", 226, 252, 0, false, false, (56 + 252) * kDot},
        {"vblank hblank with the hblank interrupt", 160, 0, 0x10, false, false, 252 * kDot},
        {"hblank of line 227", 227, 0, 0, false, false, 252 * kDot},
        {"frame start", 227, 252, 0, false, false, 56 * kDot},
        {"over mixing slices while the sound is on", 160, 0, 0, true, false, (67 * 308 + 252) * kDot},
        {"a mixing slice with the shadow mixer armed", 160, 0, 0, true, true, 1024},
    };
    for (const HorizonCase& c : cases) {
        m.at_line(c.line);
        // Must follow at_line, which sets the dot to 0. A dot of 252 means the hblank of that line
        // is already behind, so the next candidate is the line end 56 dots on.
        m.ppu->dot = c.dot;
        m.io().write16(gba::GbaIo::kDispstat, c.dispstat);
        m.bus->apu.master_enable = c.sound_on ? 1 : 0;
        m.bus->apu.shadow_armed = c.shadow;
        // Cycles left over from an earlier slice would bring the next slice end nearer; from 0 it
        // is the full 1,024 cycles away.
        m.bus->apu.cycle_accumulator = 0;
        runtime_recompute_budget(m.bus, m.ppu);
        EXPECT_EQ(g_runtime_event_budget, c.budget) << c.name;
    }
    m.bus->apu.shadow_armed = false;
}

// A tick past the budget runs the devices to the event and on, short of the
// next one or over it: the budget it leaves is the one worked out afresh.
struct OvershootCase {
    const char* name;
    uint32_t line;
    uint32_t dot;
    uint16_t dispstat;
    bool shadow;  // shadow mixer armed: slices end budgets
    bool timer;   // timer 0 counting cycles, overflowing every 300
    bool serial;  // an internal-clock transfer running
};

TEST_F(SchedulerTest, BudgetAfterATickPastAnEventIsTheFreshOne)
{
    const OvershootCase cases[] = {
        {"drawn line", 10, 0, 0, false, false, false},
        {"after a drawn hblank", 10, 252, 0, false, false, false},
        {"into vblank", 159, 200, 0, false, false, false},
        {"vblank lines", 170, 0, 0, false, false, false},
        {"vblank lines with the hblank interrupt", 170, 0, 0x10, false, false, false},
        {"line ends with the VCOUNT interrupt", 10, 252, 0x20, false, false, false},
        {"line 226 to 227", 226, 252, 0, false, false, false},
        {"frame wrap", 227, 252, 0, false, false, false},
        {"mixing slices with the shadow mixer", 10, 0, 0, true, false, false},
        {"timer overflows", 10, 0, 0, false, true, false},
        {"serial transfer", 10, 0, 0, false, false, true},
        {"everything at once", 159, 252, 0, true, true, true},
    };
    // The tick lands just past the event, well past it, or beyond a whole line of 1,232 cycles, so
    // one tick can cross several events.
    const uint32_t overshoots[] = {1, 7, 300, 1500};
    for (const OvershootCase& c : cases) {
        for (const uint32_t over : overshoots) {
            m.at_line(c.line);
            m.ppu->dot = c.dot;
            m.io().write16(gba::GbaIo::kDispstat, c.dispstat);
            m.bus->apu.shadow_armed = c.shadow;
            // The timer is stopped before its reload value is written, because the counter takes
            // up the reload when the enable bit goes from 0 to 1. From 0x10000 - 300 = 65236 it
            // overflows after 300 counts, one per cycle with the prescaler at 0.
            m.io().write16(0x102, 0);
            m.io().write16(0x100, static_cast<uint16_t>(0x10000 - 300));
            if (c.timer) m.io().write16(0x102, 0x80);
            m.io().serial_active = 0;
            // Bit 7 starts the transfer and bit 0 selects the internal clock, so it completes
            // after a known time without a partner.
            if (c.serial) m.io().write16(gba::GbaIo::kSiocnt, 0x0081);
            runtime_recompute_budget(m.bus, m.ppu);
            // Twice: the second tick starts from the budget the first left.
            for (int k = 0; k < 2; ++k) {
                runtime_tick(static_cast<uint32_t>(g_runtime_event_budget) + over);
                // Saved before the recompute overwrites it. The two values differ if the tick left
                // a stale or wrongly shortened budget.
                const int64_t left = g_runtime_event_budget;
                runtime_recompute_budget(m.bus, m.ppu);
                EXPECT_EQ(left, g_runtime_event_budget) << c.name << ", " << over << " over, tick " << k;
            }
            m.io().write16(gba::GbaIo::kSiocnt, 0);
        }
    }
    m.bus->apu.shadow_armed = false;
    m.io().write16(0x102, 0);
}

// Budgets that run over line ends and slices leave the devices where
// event-by-event stepping leaves them: every line drawn once, one vblank a
// frame, every slice of silence logged.
TEST_F(SchedulerTest, LongBudgetsDrawEveryLineAndMixEverySlice)
{
    const uint64_t samples_before = m.bus->apu.samples_generated;
    // A slice may already be partly filled at the start, so its cycles count towards the first
    // slice end in the check below.
    const uint32_t acc_before = m.bus->apu.cycle_accumulator;
    const uint32_t per_slice = m.bus->apu.samples_per_event();
    uint64_t total = 0;
    // Steps of 5 end at 842,695 cycles, 7 into the fourth frame. That is short of its first hblank
    // at cycle 1,008, so exactly 3 * 160 lines are drawn.
    while (total < 3 * uint64_t{gba::kPpuCyclesPerFrame} + 5) {
        runtime_tick(5);
        total += 5;
    }
    runtime_flush_pending_cycles();
    EXPECT_EQ(m.ppu->frame_counter, 3u);
    EXPECT_EQ(observer.scanlines, 3 * 160);
    EXPECT_EQ(g_runtime_vblank_starts, 3u);
    // The division comes first and drops the unfinished slice: from an empty accumulator, 842,695
    // / 1024 gives 822 slices.
    EXPECT_EQ(m.bus->apu.samples_generated - samples_before, (acc_before + total) / 1024 * per_slice);
}

TEST_F(SchedulerTest, VblankStartPublishesTheFrameRunsDmaAndTheHook)
{
    m.at_line(159);
    arm_dma0(1);
    m.io().write16(gba::GbaIo::kDispstat, 0x08);
    int hook_calls = 0;
    uint64_t dma_runs_in_hook = 0;
    // Captures locals by reference, so it must not be called after the test body ends; the
    // machine's destructor clears the global. Reading the DMA count inside the hook is what shows
    // the order of the two.
    g_runtime_vblank_hook = [&] {
        ++hook_calls;
        dma_runs_in_hook = m.io().dma_runs[0];
    };
    runtime_sync_devices(m.bus, m.ppu, kLine);
    EXPECT_EQ(m.ppu->line, 160u);
    EXPECT_EQ(g_runtime_vblank_starts, 1u);
    EXPECT_EQ(observer.frames, 1);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(dma_runs_in_hook, 1u);  // vblank DMA ran before the hook
    EXPECT_EQ(m.io().if_flags() & 0x1, 0x1);
    EXPECT_EQ(m.io().if_flags() & 0x2, 0);  // hblank IRQ not enabled
}

TEST_F(SchedulerTest, FrameWrapRunsTheFrameStartHook)
{
    m.at_line(227);
    int starts = 0;
    int vblanks = 0;
    g_runtime_frame_start_hook = [&] { ++starts; };
    g_runtime_vblank_hook = [&] { ++vblanks; };
    runtime_sync_devices(m.bus, m.ppu, kLine);
    EXPECT_EQ(m.ppu->line, 0u);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(vblanks, 0);
}

struct IrqEnableCase {
    uint16_t dispstat;
    uint32_t start_line;
    uint16_t expected_if;
};

TEST_F(SchedulerTest, DispstatEnableBitsSelectTheRaisedInterrupts)
{
    const IrqEnableCase cases[] = {
        {0x0000, 159, 0x0},
        {0x0008, 159, 0x1},
        {0x0010, 159, 0x2},
        {0x0005 << 8 | 0x20, 4, 0x4},
        {0x0005 << 8 | 0x00, 4, 0x0},
        {0x0006 << 8 | 0x20, 4, 0x0},
        {0x00A0 << 8 | 0x38, 159, 0x7},
    };
    for (const IrqEnableCase& c : cases) {
        m.at_line(c.start_line);
        // Writing ones to IF clears the flags. Without this, flags raised by the previous case
        // would show up in this one.
        m.io().write16(gba::GbaIo::kIf, 0xFFFF);  // acknowledge everything
        m.io().write16(gba::GbaIo::kDispstat, c.dispstat);
        runtime_sync_devices(m.bus, m.ppu, kLine);
        EXPECT_EQ(m.io().if_flags(), c.expected_if) << std::hex << c.dispstat << " line " << std::dec << c.start_line;
    }
}

TEST_F(SchedulerTest, CountingOnlyModeSkipsHooksAndDevices)
{
    int hooks = 0;
    g_runtime_vblank_hook = [&] { ++hooks; };
    g_runtime_frame_start_hook = [&] { ++hooks; };
    runtime_set_counting_only(true);
    m.at_line(159);
    runtime_sync_devices(m.bus, m.ppu, 70 * kLine);  // vblank and a frame wrap
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(g_runtime_vblank_starts, 1u);

    const uint64_t before = ppu_position(*m.ppu);
    // A tick of 50 would overrun this budget and start a catch-up in normal mode. Here just the
    // clock moves; the budget, the pending count and the PPU stay put.
    g_runtime_event_budget = 1;
    runtime_tick(50);
    EXPECT_EQ(g_runtime_cycles, 50u);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
    EXPECT_EQ(g_runtime_event_budget, 1);
    EXPECT_EQ(ppu_position(*m.ppu), before);
    runtime_set_counting_only(false);
}

TEST_F(SchedulerTest, ShadowRunChargesTheShadowClockOnly)
{
    g_runtime_shadow_run = 1;
    runtime_tick(40);
    EXPECT_EQ(g_runtime_shadow_cycles, 40u);
    EXPECT_EQ(g_runtime_cycles, 0u);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
    g_runtime_shadow_run = 0;
}

TEST_F(SchedulerTest, MaskedInterruptIsNotTaken)
{
    m.enable_irqs(0x1);
    m.io().raise_irq(0x1);
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_I_BIT;
    // The machine's reset does not touch this counter, so the test compares with its value now and
    // not with 0.
    const uint64_t entries = g_runtime_irq_entries;
    runtime_tick(4);
    EXPECT_EQ(g_runtime_irq_entries, entries);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | CPSR_I_BIT);
}

TEST_F(SchedulerTest, DmaStealAdvancesClockAndDevices)
{
    g_runtime_event_budget = 500;
    // The tick's 2 cycles alone would stay pending under a budget of 500. The stolen cycles force
    // a catch-up, which takes the devices to 2 + 30 = 32.
    g_runtime_dma_stolen = 30;
    runtime_tick(2);
    EXPECT_EQ(g_runtime_dma_stolen, 0u);
    EXPECT_EQ(g_runtime_cycles, 32u);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);  // the tick's own cycles were applied first
    EXPECT_EQ(ppu_position(*m.ppu), 32u);
    EXPECT_EQ(g_runtime_event_budget, expected_budget());
}

TEST_F(SchedulerTest, DmaStealDuringSyncIsDeferredToPending)
{
    // Marks a catch-up as already running, so the stolen cycles must not start another inside it.
    // They go on the clock and the pending count and are charged to the budget: 500 - 30 = 470.
    g_runtime_in_sync = 1;
    g_runtime_event_budget = 500;
    g_runtime_dma_stolen = 30;
    runtime_apply_dma_steal(m.bus, m.ppu);
    EXPECT_EQ(g_runtime_cycles, 30u);
    EXPECT_EQ(g_runtime_pending_cycles, 30u);
    EXPECT_EQ(g_runtime_event_budget, 470);
    EXPECT_EQ(ppu_position(*m.ppu), 0u);
    g_runtime_in_sync = 0;
}

TEST_F(SchedulerTest, DmaStartedByAHookDuringCatchUpIsNotLost)
{
    m.at_line(159);
    g_runtime_vblank_hook = [] {
        // DMA3 immediate, started through the guest bus functions.
        bus_write_u32(0x040000D4, 0x02000000);
        bus_write_u32(0x040000D8, 0x02000200);
        bus_write_u16(0x040000DC, 8);
        bus_write_u16(0x040000DE, 0x8000);
    };
    g_runtime_event_budget = 1;
    runtime_tick(kLine);  // crosses vblank inside the catch-up
    // The tick itself adds just one line's cycles, so anything above that was stolen by the hook's
    // DMA.
    EXPECT_GT(g_runtime_cycles, uint64_t{kLine});
    runtime_flush_pending_cycles();
    EXPECT_EQ(ppu_position(*m.ppu), 159 * uint64_t{kLine} + g_runtime_cycles);
}

TEST_F(SchedulerTest, IoResyncDoesNothingInCountingOnlyMode)
{
    g_runtime_dma_stolen = 12;
    g_runtime_event_budget = 99;
    runtime_set_counting_only(true);
    runtime_io_resync();
    EXPECT_EQ(g_runtime_dma_stolen, 12u);
    EXPECT_EQ(g_runtime_event_budget, 99);
    runtime_set_counting_only(false);
    // The stolen cycles were kept, not dropped, while counting only, so this call charges all 12
    // and works out a real budget in place of the 99.
    runtime_io_resync();
    EXPECT_EQ(g_runtime_dma_stolen, 0u);
    EXPECT_EQ(g_runtime_cycles, 12u);
    EXPECT_EQ(g_runtime_event_budget, expected_budget());
}

TEST_F(SchedulerTest, SyncCountsAsAnObservableAccess)
{
    runtime_sync_devices(m.bus, m.ppu, 5);
    EXPECT_EQ(g_runtime_observable_accesses, 1u);
    // The sync has to clear its own flag on the way out; left set, later DMA steals would be
    // deferred as if a catch-up were still running.
    EXPECT_EQ(g_runtime_in_sync, 0);
}

}  // namespace
