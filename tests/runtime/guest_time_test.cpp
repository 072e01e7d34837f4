// The inline fast paths of runtime_tick and runtime_should_yield: between two
// device events they only count, yet an interrupt is taken as soon as an I/O
// write or a CPSR change makes it takeable, the break address and a halt
// stop the guest, and a snapshot load is seen at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "hardware/bios/bios_image.h"
#include "runtime/flow/dormant_modes.h"
#include "runtime/flow/yield.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/interp/interrupts.h"
#include "runtime/scheduler_machine.h"

namespace {

using ostrel::test::Machine;

constexpr uint32_t kPc = 0x08000100;
constexpr uint32_t kLine = gba::kPpuCyclesPerLine;

// ARM words at the IRQ vector: acknowledge VBlank (IF bit 0), return. A
// handler that left it flagged would be entered again by its own return.
constexpr uint32_t kAckVblankAndReturn[] = {
    0xE3A00301,  // mov  r0, #0x04000000
    0xE2800C02,  // add  r0, r0, #0x200
    0xE3A01001,  // mov  r1, #1
    0xE1C010B2,  // strh r1, [r0, #2]
    0xE25EF004,  // subs pc, lr, #4
};

class GuestTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bios.loaded = true;
        m.bus->bios = &bios;
        g_force_interp = 1;  // the handler runs in the interpreter
        g_cpu.r13_bank[2] = 0x03007FA0;
        g_runtime_break_pc = 0;
        g_runtime_last_yield_vblank = 0;
        runtime_request_full_checks();
    }
    void TearDown() override
    {
        g_force_interp = 0;
        g_runtime_break_pc = 0;
        m.bus->bios = nullptr;
        runtime_request_full_checks();
    }

    void handler(const uint32_t (&words)[5]) { std::memcpy(bios.data.data() + 0x18, words, sizeof words); }

    // One full tick, so the fast path's gate reflects the state set up
    // directly on the I/O block.
    void settle() { runtime_tick(1); }

    gba::GbaBiosImage bios;
    Machine m;
};

struct EnableCase {
    const char* what;
    std::function<void(Machine&)> masked;  // a flagged interrupt that cannot be taken yet
    std::function<void()> enable;          // the instruction's effect that makes it takeable
};

TEST_F(GuestTimeTest, InterruptIsTakenByTheTickRightAfterItBecomesTakeable)
{
    using gba::GbaIo;
    const EnableCase cases[] = {
        {"IE write",
         [](Machine& m) {
             m.io().write16(GbaIo::kIme, 1);
             m.io().raise_irq(1);
         },
         [] { bus_write_u16(0x04000200, 1); }},
        {"IME write",
         [](Machine& m) {
             m.io().write16(GbaIo::kIe, 1);
             m.io().raise_irq(1);
         },
         [] { bus_write_u32(0x04000208, 1); }},
        {"MSR clears I",
         [](Machine& m) {
             m.enable_irqs(1);
             m.io().raise_irq(1);
             g_cpu.cpsr = CPU_MODE_SYS | CPSR_I_BIT;
         },
         [] { runtime_msr_cpsr(CPU_MODE_SYS, 1); }},
        {"SPSR restore clears I",
         [](Machine& m) {
             m.enable_irqs(1);
             m.io().raise_irq(1);
             g_cpu.cpsr = CPU_MODE_SVC | CPSR_I_BIT;
             g_cpu.spsr_bank[3] = CPU_MODE_SYS;
         },
         [] { runtime_restore_cpsr_from_spsr(); }},
    };
    handler(kAckVblankAndReturn);
    for (const EnableCase& c : cases) {
        SCOPED_TRACE(c.what);
        m.io().write16(gba::GbaIo::kIme, 0);
        m.io().write16(gba::GbaIo::kIe, 0);
        m.io().write16(gba::GbaIo::kIf, 0xFFFF);  // acknowledge all
        g_cpu.cpsr = CPU_MODE_SYS;
        g_cpu.R[15] = kPc;
        settle();
        c.masked(m);
        settle();

        const uint64_t entries = g_runtime_irq_entries;
        const uint64_t pending = g_runtime_pending_cycles;
        for (int i = 0; i < 10; ++i) runtime_tick_fast(2);
        EXPECT_EQ(g_runtime_irq_entries, entries) << "masked: not taken";
        runtime_settle_ticks();
        ASSERT_EQ(g_runtime_pending_cycles, pending + 20) << "the ticks stayed inside the budget";
        // Caught up, so the enabling access itself needs no catch-up.
        g_runtime_event_budget = 1;
        settle();
        ASSERT_EQ(g_runtime_pending_cycles, 0u);
        ASSERT_EQ(g_runtime_irq_entries, entries);

        c.enable();
        runtime_tick_fast(2);
        EXPECT_EQ(g_runtime_irq_entries, entries + 1);
        EXPECT_EQ(g_cpu.R[15], kPc) << "the handler returned to the next instruction";
    }
}

// The fast path only spends its credit; the cycles reach the pending count
// when something reads it. An I/O read must see every counted cycle.
TEST_F(GuestTimeTest, IoReadSeesTheCyclesOfFastTicks)
{
    settle();
    const uint64_t start = g_runtime_cycles;
    const uint32_t line = bus_read_u16(0x04000006);  // VCOUNT
    const uint64_t calls = 3 * kLine / 4;
    for (uint64_t i = 0; i < calls; ++i) runtime_tick_fast(4);
    EXPECT_EQ(bus_read_u16(0x04000006), (line + 3) % 228) << "three lines later";
    EXPECT_EQ(g_runtime_pending_cycles, 0u) << "caught up by the read";
    EXPECT_EQ(g_runtime_cycles, start + 4 * calls) << "and the clock settled by it";
}

TEST_F(GuestTimeTest, VblankInterruptIsTakenAtTheTickThatReachesLine160)
{
    handler(kAckVblankAndReturn);
    bus_write_u16(0x04000004, 8);  // DISPSTAT: vblank interrupt
    bus_write_u16(0x04000200, 1);  // IE: vblank
    bus_write_u16(0x04000208, 1);  // IME
    std::vector<uint64_t> before_taken;
    while (before_taken.size() < 3 && runtime_guest_clock() < 4 * gba::kPpuCyclesPerFrame) {
        const uint64_t entries = g_runtime_irq_entries;
        const uint64_t before = runtime_guest_clock();
        runtime_tick_fast(3);
        if (g_runtime_irq_entries != entries) before_taken.push_back(before);
    }
    ASSERT_EQ(before_taken.size(), 3u);
    for (size_t k = 0; k < before_taken.size(); ++k) {
        SCOPED_TRACE(k);
        const uint64_t vblank = 160 * kLine + k * gba::kPpuCyclesPerFrame;
        EXPECT_LT(before_taken[k], vblank);
        EXPECT_GE(before_taken[k] + 3, vblank);
    }
}

TEST_F(GuestTimeTest, BreakAddressKeepsTheYieldTestAwake)
{
    g_runtime_break_pc = 0x08000200;
    runtime_request_full_checks();
    for (int pass = 0; pass < 3; ++pass) {
        g_cpu.R[15] = 0x08000200;
        EXPECT_TRUE(runtime_should_yield_fast());
        g_cpu.R[15] = 0x08000204;
        EXPECT_FALSE(runtime_should_yield_fast());
        EXPECT_NE(g_runtime_yield_flag, 0) << "the flag stays set while a break address is set";
    }
    g_runtime_break_pc = 0;
    runtime_request_full_checks();
    g_cpu.R[15] = 0x08000200;
    EXPECT_FALSE(runtime_should_yield_fast());
    EXPECT_EQ(g_runtime_yield_flag, 0) << "nothing left to watch";
}

// Translated code's yield test reads the tick credit: the credit is positive
// only while the yield flag is clear. A full tick leaves none; the next yield
// test, finding nothing to watch, clears the flag and arms the credit again.
TEST_F(GuestTimeTest, TheCreditIsPositiveOnlyWhileTheFlagIsClear)
{
    g_cpu.R[15] = 0x08000200;
    settle();
    EXPECT_NE(g_runtime_yield_flag, 0);
    EXPECT_EQ(g_runtime_tick_credit, 0) << "none after a full tick";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(runtime_should_yield_fast());
        EXPECT_EQ(g_runtime_yield_flag, 0);
        const int32_t credit = g_runtime_tick_credit;
        ASSERT_GT(credit, 2) << "armed again by the yield test";
        const uint64_t irqs = g_runtime_irq_entries;
        runtime_tick_fast(1);
        EXPECT_EQ(g_runtime_tick_credit, credit - 1) << "a fast tick";
        EXPECT_EQ(g_runtime_yield_flag, 0);
        runtime_tick_fast(static_cast<uint32_t>(credit));  // more than is left: a full tick
        EXPECT_NE(g_runtime_yield_flag, 0);
        EXPECT_EQ(g_runtime_tick_credit, 0) << "none while the flag is set";
        EXPECT_EQ(g_runtime_irq_entries, irqs);
    }
}

// Guest code that a full tick runs (an interrupt handler, here as the hook
// the tick calls at line 160) starts with a full yield test: no credit left.
TEST_F(GuestTimeTest, GuestCodeInsideAFullTickFindsNoCredit)
{
    g_cpu.R[15] = 0x08000200;
    settle();
    EXPECT_FALSE(runtime_should_yield_fast());
    int seen = 0;
    int32_t credit_inside = -1;
    runtime_set_vblank_hook([&] {
        ++seen;
        credit_inside = g_runtime_tick_credit;
    });
    while (seen == 0 && runtime_guest_clock() < 2 * gba::kPpuCyclesPerFrame) {
        runtime_tick_fast(4);
        runtime_should_yield_fast();  // the next instruction's test arms the credit again
    }
    runtime_set_vblank_hook({});
    ASSERT_EQ(seen, 1);
    EXPECT_EQ(credit_inside, 0);
}

// Translated code tests the instruction trace through the tick credit: the
// yield flag, and so a credit of 0, must stay for as long as the trace is on.
TEST_F(GuestTimeTest, InstructionTraceKeepsTheFlagThatItsTestReads)
{
    g_cpu.R[15] = 0x08000200;
    EXPECT_FALSE(runtime_should_yield_fast());
    ASSERT_EQ(g_runtime_yield_flag, 0);
    EXPECT_EQ(runtime_insn_trace_fast(), 0);

    g_runtime_insn_trace = 1;
    runtime_request_full_checks();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(runtime_should_yield_fast());
        EXPECT_NE(runtime_insn_trace_fast(), 0) << "pass " << pass;
        EXPECT_EQ(g_runtime_tick_credit, 0) << "pass " << pass;
        runtime_tick_fast(1);
    }
    g_runtime_insn_trace = 0;
    EXPECT_FALSE(runtime_should_yield_fast());
    EXPECT_EQ(g_runtime_yield_flag, 0);
    EXPECT_EQ(runtime_insn_trace_fast(), 0);
}

TEST_F(GuestTimeTest, HaltSetByAnIoWriteYieldsAtTheNextInstruction)
{
    EXPECT_FALSE(runtime_should_yield_fast());
    ASSERT_EQ(g_runtime_yield_flag, 0);
    bus_write_u8(0x04000301, 0);  // HALTCNT: halt
    EXPECT_TRUE(runtime_should_yield_fast());
}

TEST_F(GuestTimeTest, SnapshotLoadIsSeenByTheNextTickAndYieldTest)
{
    handler(kAckVblankAndReturn);
    settle();
    RuntimeSchedulerSnapshot record{};
    runtime_scheduler_capture(&record);
    EXPECT_FALSE(runtime_should_yield_fast());
    ASSERT_EQ(g_runtime_yield_flag, 0);

    // The loaded I/O state: halted, with an enabled interrupt flagged.
    m.enable_irqs(1);
    m.io().raise_irq(1);
    m.io().halted = 1;
    runtime_scheduler_restore(&record);

    EXPECT_TRUE(runtime_should_yield_fast()) << "halted";
    const uint64_t entries = g_runtime_irq_entries;
    runtime_tick_fast(1);
    EXPECT_EQ(g_runtime_irq_entries, entries + 1);
    EXPECT_EQ(g_runtime_from_halt, 1u);
    EXPECT_EQ(m.io().halted, 0);
}

TEST_F(GuestTimeTest, CountingOnlyAndShadowRunTakeTheFullTick)
{
    struct ModeCase {
        const char* what;
        std::function<void(bool)> set;
        uint64_t* charged;
    };
    const ModeCase cases[] = {
        {"counting-only", [](bool on) { runtime_set_counting_only(on); }, &g_runtime_cycles},
        {"shadow run",
         [](bool on) {
             g_runtime_shadow_run = on ? 1 : 0;
             runtime_request_full_checks();
         },
         &g_runtime_shadow_cycles},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        settle();
        g_runtime_event_budget = 1000;
        settle();  // the gate is open
        const uint64_t charged = *c.charged;
        const uint64_t pending = g_runtime_pending_cycles;
        c.set(true);
        runtime_tick_fast(50);
        c.set(false);
        EXPECT_EQ(*c.charged, charged + 50);
        EXPECT_EQ(g_runtime_pending_cycles, pending) << "the devices are not charged";
    }
}

}  // namespace
