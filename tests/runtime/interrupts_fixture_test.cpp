// IRQ entry and exception return, interrupts taken by the scheduler and SWI
// entry, with host functions standing in for the BIOS vectors.
#include "runtime/interrupts_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/core/exec_logs.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/swi.h"
#include "runtime/interp/interrupts.h"
#include "runtime/scheduler_machine.h"

namespace {

using ostrel::test::g_irq_vector;
using ostrel::test::g_irq_vector_calls;
using ostrel::test::g_swi_vector;
using ostrel::test::g_swi_vector_calls;
using ostrel::test::irq_vector_return;
using ostrel::test::Machine;
using ostrel::test::swi_vector_return;

// Three different stack pointers, so the value seen in R13 tells which mode's bank is live.
constexpr uint32_t kSysSp = 0x03007F00;
constexpr uint32_t kIrqSp = 0x03007FA0;
constexpr uint32_t kSvcSp = 0x03007FE0;

// The CPU, the hooks and the counters are globals that outlive a test. They are therefore reset on
// both sides of each test, and the individual tests only set what differs from this base.
class VectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_irq_vector = nullptr;
        g_swi_vector = nullptr;
        g_irq_vector_calls = 0;
        g_swi_vector_calls = 0;
        g_runtime_swi_hook = nullptr;
        runtime_end_session();
        g_cpu.R[13] = kSysSp;
        // Index 2 is the IRQ bank and index 3 the supervisor bank; mode entry brings these values
        // into R13.
        g_cpu.r13_bank[2] = kIrqSp;
        g_cpu.r13_bank[3] = kSvcSp;
        // Known values for R0-R12, against which later tests check what an interrupt restores.
        for (uint32_t i = 0; i < 13; ++i) g_cpu.R[i] = 0x100 + i;
    }
    void TearDown() override
    {
        // Handlers are mostly lambdas that hold references to locals of the finished test, so they
        // must not stay installed.
        g_irq_vector = nullptr;
        g_swi_vector = nullptr;
        g_runtime_swi_hook = nullptr;
        runtime_end_session();
    }

    // Built anew for each test, before SetUp runs.
    Machine m;
};

// ---- IRQ entry ---------------------------------------------------------------

struct IrqEntryCase {
    uint32_t cpsr;
    uint32_t ret;
    uint32_t irq_cpsr;  // CPSR inside the handler
};

class IrqEntryTest : public VectorTest, public ::testing::WithParamInterface<IrqEntryCase> {};

TEST_P(IrqEntryTest, EntersArmIrqModeAndReturnsToTheInterruptedCode)
{
    const IrqEntryCase c = GetParam();
    g_cpu.cpsr = c.cpsr;
    struct {
        uint32_t cpsr, r13, r14, r15, spsr, depth;
    } seen{};
    // The state has to be captured inside the handler, because the return undoes the mode switch
    // before runtime_irq comes back.
    g_irq_vector = [&] {
        seen = {g_cpu.cpsr, g_cpu.R[13], g_cpu.R[14], g_cpu.R[15], g_cpu.spsr_bank[2], g_runtime_irq_depth};
        irq_vector_return();  // SUBS PC, LR, #4
    };
    // SetUp does not zero this counter itself, so the test checks the increase and not an absolute
    // value.
    const uint64_t entries = g_runtime_irq_entries;
    g_cpu.R[15] = c.ret;
    runtime_irq(c.ret);

    EXPECT_EQ(seen.cpsr, c.irq_cpsr);
    EXPECT_EQ(seen.r13, kIrqSp);
    // The offset is 4 for Thumb code as well: 0x08001234 gives 0x08001238.
    EXPECT_EQ(seen.r14, c.ret + 4);
    EXPECT_EQ(seen.r15, 0x18u);
    EXPECT_EQ(seen.spsr, c.cpsr);
    EXPECT_EQ(seen.depth, 1u);
    EXPECT_EQ(g_irq_vector_calls, 1u);
    EXPECT_EQ(g_cpu.cpsr, c.cpsr);
    EXPECT_EQ(g_cpu.R[15], c.ret);
    EXPECT_EQ(g_cpu.R[13], kSysSp);
    // The return swaps the stack pointers back, so the IRQ one is in its bank again and R13 holds
    // the system one.
    EXPECT_EQ(g_cpu.r13_bank[2], kIrqSp);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(g_runtime_irq_entries, entries + 1);
}

INSTANTIATE_TEST_SUITE_P(States, IrqEntryTest,
                         ::testing::Values(IrqEntryCase{0x3F, 0x08001234, 0x92},  // Thumb SYS
                                           IrqEntryCase{0x1F, 0x08000100, 0x92},  // ARM SYS
                                           IrqEntryCase{0x10, 0x08000200, 0x92},  // USR
                                           IrqEntryCase{0x7F, 0x03000010, 0xD2},  // FIQ masked: F stays
                                           IrqEntryCase{0x1F | CPSR_N_BIT | CPSR_C_BIT, 0x02000040,
                                                        0x92 | CPSR_N_BIT | CPSR_C_BIT}));

TEST_F(VectorTest, ScratchRegistersAreRestoredWhateverTheHandlerLeaves)
{
    g_cpu.cpsr = CPU_MODE_SYS;
    g_irq_vector = [] {
        for (uint32_t r : {0u, 1u, 2u, 3u, 4u, 12u}) g_cpu.R[r] = 0xDEAD0000 + r;
        irq_vector_return();
    };
    runtime_irq(0x08000100);
    for (uint32_t r : {0u, 1u, 2u, 3u, 12u}) EXPECT_EQ(g_cpu.R[r], 0x100 + r) << "r" << r;
    EXPECT_EQ(g_cpu.R[4], 0xDEAD0004u);  // the BIOS does not save R4
}

TEST_F(VectorTest, NestedInterruptKeepsTheBanksAndDoesNotEndTheOuterHandler)
{
    g_cpu.cpsr = CPU_MODE_SYS;
    struct {
        uint32_t r13, r14, spsr, cpsr, depth;
    } inner{};
    // A value that cannot pass for the expected 0 if the assignment in the handler is never
    // reached.
    uint32_t return_depth_after_inner = 99;
    uint32_t outer_lr = 0;
    uint32_t outer_spsr = 0;
    g_irq_vector = [&] {
        // The call count selects the role: call 1 starts the outer handler, call 2 is the nested
        // interrupt and call 3 continues the outer handler.
        if (g_irq_vector_calls == 1) {
            // Outer handler: save LR and SPSR, unmask, get interrupted at 0x200.
            outer_lr = g_cpu.R[14];
            // The nested entry overwrites both values: LR_irq becomes 0x204 and SPSR_irq becomes
            // 0x12. Without the saved copies the outer handler would return to 0x200 in IRQ mode
            // instead of the interrupted code.
            outer_spsr = g_cpu.spsr_bank[2];
            g_cpu.cpsr &= ~CPSR_I_BIT;
            runtime_irq(0x00000200);
            return_depth_after_inner = g_runtime_irq_return_depth;
            // The nested return left R15 at 0x200. Putting the vector address back makes
            // runtime_irq dispatch the vector once more, which is call 3.
            g_cpu.R[15] = 0x18;  // keep running the outer handler
            return;
        }
        if (g_irq_vector_calls == 2) {
            inner = {g_cpu.R[13], g_cpu.R[14], g_cpu.spsr_bank[2], g_cpu.cpsr, g_runtime_irq_depth};
            irq_vector_return();
            return;
        }
        // Outer handler again: restore LR and SPSR and return.
        g_cpu.R[14] = outer_lr;
        g_cpu.spsr_bank[2] = outer_spsr;
        irq_vector_return();
    };
    runtime_irq(0x08000300);
    EXPECT_EQ(g_irq_vector_calls, 3u);
    EXPECT_EQ(inner.r13, kIrqSp);  // no bank swap inside IRQ mode
    EXPECT_EQ(inner.r14, 0x204u);  // LR_irq overwritten
    // The outer handler ran with 0x92 and cleared I, so the saved CPSR is 0x12.
    EXPECT_EQ(inner.spsr, CPU_MODE_IRQ);
    EXPECT_EQ(inner.cpsr, 0x92u);
    EXPECT_EQ(inner.depth, 2u);
    // The nested return leaves no return mark behind that could be taken for the return of the
    // outer handler.
    EXPECT_EQ(return_depth_after_inner, 0u);
    EXPECT_GE(g_runtime_irq_max_depth, 2u);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS);
    EXPECT_EQ(g_cpu.R[15], 0x08000300u);
}

TEST_F(VectorTest, HandlerCannotPopTheInterruptedCodesReturns)
{
    g_cpu.cpsr = CPU_MODE_SYS;
    // Pushed with bit 0 set but looked up as 0x08000100 below: the match does not depend on that
    // bit.
    runtime_call_push_return(0x08000101);
    runtime_call_push_return(0x08000201);
    bool popped_outer = true;
    uint32_t base_in_handler = 0;
    bool popped_own = false;
    g_irq_vector = [&] {
        // Entry raises the base to the current depth, here 2, which hides the two returns of the
        // interrupted code from the handler.
        base_in_handler = g_runtime_call_base;
        popped_outer = runtime_call_should_return(0x08000100);
        runtime_call_push_return(0x00000300);
        // This entry was pushed above the base, so the handler can pop it. That leaves the depth
        // at 2 again for the check after the interrupt.
        popped_own = runtime_call_should_return(0x00000300);
        irq_vector_return();
    };
    runtime_irq(0x08000400);
    EXPECT_EQ(base_in_handler, 2u);
    EXPECT_FALSE(popped_outer);
    EXPECT_TRUE(popped_own);
    EXPECT_EQ(g_runtime_call_base, 0u);
    EXPECT_EQ(runtime_call_depth(), 2u);
    // The same lookup failed inside the handler. With the base back at 0 it succeeds, even though
    // 0x08000201 was pushed on top of it.
    EXPECT_TRUE(runtime_call_should_return(0x08000100));
}

TEST_F(VectorTest, HandlerThatNeverReturnsIsAbandoned)
{
    g_cpu.cpsr = CPU_MODE_SYS;
    // R15 is never moved, so runtime_irq keeps dispatching the vector until its limit is reached.
    g_irq_vector = [] { g_cpu.R[0] = 0xBAD; };  // stays at 0x18 for ever
    ::testing::internal::CaptureStderr();
    runtime_irq(0x08000500);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_irq_vector_calls, ostrel::kIrqMaxDispatches);
    EXPECT_NE(err.find("runtime_irq: handler at depth 1 did not iret after 4000000 dispatches (R15=0x00000018, "
                       "cpsr=0x00000092) \xE2\x80\x94 abandoning\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("runtime_trace: last "), std::string::npos);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(g_cpu.R[0], 0x100u);
    EXPECT_EQ(g_cpu.cpsr, 0x92u);  // left as the handler left it
}

TEST_F(VectorTest, EntryCatchesUpDevicesThenLogsIeAndIf)
{
    runtime_trace_reset();
    g_runtime_trace_on = 1;
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    m.io().write16(gba::GbaIo::kIe, 0x0001);
    // Raises two sources while IE enables one. The log and the trace are expected to hold IE & IF,
    // which is 0x0003 & 0x0001 = 0x0001.
    m.io().raise_irq(0x0003);
    // Cycles already on the clock but not yet passed to the devices. Entry has to deliver them
    // before the handler runs, so the handler must see 0 pending.
    g_runtime_pending_cycles = 2000;
    g_runtime_cycles = 2000;
    uint64_t pending_in_handler = 1;
    g_irq_vector = [&] {
        pending_in_handler = g_runtime_pending_cycles;
        irq_vector_return();
    };
    const uint32_t logged = runtime_irq_log_count();
    runtime_irq(0x08000600);
    EXPECT_EQ(pending_in_handler, 0u);

    IrqLogEntry e{};
    // The count stops rising at kIrqLogSize, so after many logged interrupts it may not grow by
    // one.
    ASSERT_EQ(runtime_irq_log_count(), std::min<uint32_t>(logged + 1, kIrqLogSize));
    ASSERT_EQ(runtime_irq_log_copy_last(&e, 1), 1u);
    EXPECT_EQ(e.cycles, 2000u);
    EXPECT_EQ(e.src, 0x0001u);
    EXPECT_EQ(e.ret, 0x08000600u);
    EXPECT_EQ(e.cpsr, CPU_MODE_SYS | CPSR_T_BIT);
    EXPECT_EQ(e.from_halt, 0u);

    RuntimeTraceEntry t[8] = {};
    const uint32_t n = runtime_trace_copy_last(t, 8);
    bool found = false;
    for (uint32_t i = 0; i < n; ++i) {
        // The trace may hold entries of other kinds, so the interrupt is searched for and not
        // expected at a fixed index.
        if (t[i].kind != RUNTIME_TRACE_IRQ) continue;
        found = true;
        EXPECT_EQ(t[i].pc, 0x08000600u);
        EXPECT_EQ(t[i].addr, 0x0001u);
        EXPECT_EQ(t[i].value, CPU_MODE_SYS | CPSR_T_BIT);
        EXPECT_EQ(t[i].aux, 1u);
    }
    EXPECT_TRUE(found);
    // TearDown does not clear this switch itself, so the test turns tracing off for those that
    // follow.
    g_runtime_trace_on = 0;
    runtime_trace_reset();
}

TEST_F(VectorTest, NoDepthLimitWithoutTheSwitch)
{
    g_cpu.cpsr = CPU_MODE_SYS;
    uint32_t deepest = 0;
    g_irq_vector = [&] {
        deepest = std::max(deepest, g_runtime_irq_depth);
        // Each level below 6 interrupts itself once more, so the handler is active six times at
        // the deepest point and then unwinds from there.
        if (g_runtime_irq_depth < 6) {
            g_cpu.cpsr &= ~CPSR_I_BIT;
            const uint32_t lr = g_cpu.R[14];
            const uint32_t spsr = g_cpu.spsr_bank[2];
            runtime_irq(0x100);
            // The nested entry left LR_irq at 0x104. Without this restore the outermost handler
            // would return to 0x100 and not to 0x08000700.
            g_cpu.R[14] = lr;
            g_cpu.spsr_bank[2] = spsr;
        }
        irq_vector_return();
    };
    runtime_irq(0x08000700);
    EXPECT_EQ(deepest, 6u);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS);
    EXPECT_EQ(g_cpu.R[15], 0x08000700u);
}

// ---- Interrupts taken by runtime_tick ------------------------------------

TEST_F(VectorTest, TickTakesAPendingInterruptBeforeTheNextInstruction)
{
    g_cpu.cpsr = CPU_MODE_SYS;
    m.enable_irqs(0x1);
    m.io().raise_irq(0x1);
    g_cpu.R[15] = 0x08000104;  // translated code stores the next address first
    uint32_t lr = 0;
    g_irq_vector = [&] {
        lr = g_cpu.R[14];
        // Writing a 1 to an IF bit clears it. The handler has to acknowledge its source, or the
        // interrupt would still be pending after the return.
        m.io().write16(gba::GbaIo::kIf, 0x1);
        irq_vector_return();
    };
    runtime_tick(3);
    EXPECT_EQ(g_irq_vector_calls, 1u);
    // The tick uses the stored R15 as the return address, so LR is 0x08000104 + 4.
    EXPECT_EQ(lr, 0x08000108u);
    EXPECT_EQ(g_cpu.R[15], 0x08000104u);
    // Only the 3 ticked cycles are counted: interrupting a running CPU adds none, unlike waking it
    // from halt.
    EXPECT_EQ(g_runtime_cycles, 3u);
    EXPECT_EQ(g_runtime_from_halt, 0u);
}

TEST_F(VectorTest, VblankBoundaryWaitsOutTheHandlerOnTheFastPath)
{
    // The vblank interrupt with its frame boundary pending: the handler's
    // own instructions pass the yield test on the fast path (the boundary
    // cannot be taken there), and the first instruction of the interrupted
    // code takes it.
    g_cpu.cpsr = CPU_MODE_SYS;
    m.enable_irqs(0x1);
    m.io().raise_irq(0x1);
    g_runtime_event_budget = 1000;
    // One more vblank than at the last yield means that a frame boundary is waiting to be taken.
    g_runtime_vblank_starts = g_runtime_last_yield_vblank + 1;
    g_cpu.R[15] = 0x08000104;
    // Both flags start opposite to their expected values, so they pass only if the handler really
    // ran its checks.
    bool first_answer = true;
    bool fast_path = false;
    g_irq_vector = [&] {
        g_cpu.R[15] = 0x08000300;  // the game's handler
        first_answer = runtime_should_yield_fast();
        fast_path = g_runtime_tick_credit > 0;
        m.io().write16(gba::GbaIo::kIf, 0x1);
        irq_vector_return();
    };
    runtime_tick(3);
    ASSERT_EQ(g_irq_vector_calls, 1u);
    EXPECT_FALSE(first_answer);
    EXPECT_TRUE(fast_path);
    EXPECT_EQ(g_cpu.R[15], 0x08000104u);
    // The first query after the interrupt takes the boundary. The second must then answer no,
    // because one vblank yields only once.
    EXPECT_TRUE(runtime_should_yield_fast());
    EXPECT_FALSE(runtime_should_yield_fast());
}

TEST_F(VectorTest, WakingFromHaltCostsSevenCycles)
{
    g_cpu.cpsr = CPU_MODE_SYS;
    m.enable_irqs(0x1);
    m.io().raise_irq(0x1);
    m.io().halted = 1;
    g_runtime_event_budget = 100;
    uint64_t clock_in_handler = 0;
    uint64_t ppu_in_handler = 0;
    g_irq_vector = [&] {
        clock_in_handler = g_runtime_cycles;
        // Converts the PPU position to cycles at 4 per dot, with the residue as the cycles of an
        // unfinished dot.
        ppu_in_handler = m.ppu->dot * 4 + m.ppu->cycle_residue;
        m.io().write16(gba::GbaIo::kIf, 0x1);
        irq_vector_return();
    };
    runtime_tick(2);
    // The 2 cycles of the tick plus 7 for waking up. The PPU must show the same 9, so the wake-up
    // cycles reach the devices before the handler starts.
    EXPECT_EQ(clock_in_handler, 9u);
    EXPECT_EQ(ppu_in_handler, 9u);
    EXPECT_EQ(m.io().halted, 0u);
    EXPECT_EQ(g_runtime_from_halt, 1u);
    IrqLogEntry e{};
    ASSERT_EQ(runtime_irq_log_copy_last(&e, 1), 1u);
    EXPECT_EQ(e.from_halt, 1u);
    EXPECT_EQ(e.cycles, 9u);
}

struct LcdIrqCase {
    uint16_t dispstat;
    uint16_t source;
    // The test ticks in steps of 4 cycles, so an exact match needs a multiple of 4, which all the
    // values below are.
    uint64_t cycle;  // first cycle at which the interrupt is taken
};

class LcdIrqTest : public VectorTest, public ::testing::WithParamInterface<LcdIrqCase> {};

TEST_P(LcdIrqTest, LcdInterruptIsTakenAtItsCycle)
{
    const LcdIrqCase c = GetParam();
    g_cpu.cpsr = CPU_MODE_SYS;
    // DISPSTAT makes the LCD raise the request, and the enabled source lets the CPU take it. An
    // interrupt needs both.
    m.io().write16(gba::GbaIo::kDispstat, c.dispstat);
    m.enable_irqs(c.source);
    uint64_t taken_at = 0;
    g_irq_vector = [&] {
        // Keeps the time of the first call, even if the handler should run again within the same
        // tick.
        if (taken_at == 0) taken_at = g_runtime_cycles;
        m.io().write16(gba::GbaIo::kIf, c.source);
        irq_vector_return();
    };
    while (g_irq_vector_calls == 0 && g_runtime_cycles < 2 * uint64_t{gba::kPpuCyclesPerFrame}) runtime_tick(4);
    // A value of 0 here means that two whole frames passed without the interrupt.
    EXPECT_EQ(taken_at, c.cycle);
    EXPECT_EQ(m.io().if_flags() & c.source, 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, LcdIrqTest,
                         ::testing::Values(LcdIrqCase{0x0008, 0x1, 160 * 1232},  // vblank
                                           LcdIrqCase{0x0010, 0x2, 252 * 4},     // hblank of line 0
                                           LcdIrqCase{0x0520, 0x4, 5 * 1232},    // VCOUNT = 5
                                           LcdIrqCase{0x0020, 0x4, 280896}));    // VCOUNT = 0: next frame

// ---- SWI -------------------------------------------------------------------

std::vector<uint32_t> g_hook_numbers;
// What the hook answers: nonzero means that it performed the call, 0 sends the call on to the BIOS
// vector.
int g_hook_result = 1;

int recording_swi_hook(uint32_t number)
{
    g_hook_numbers.push_back(number);
    return g_hook_result;
}

struct SwiCase {
    bool thumb;
    uint32_t ret;
    uint32_t comment;
    // Thumb takes the low 8 bits of the comment, so 0x1FF gives 0xFF. ARM takes bits 16-23, so
    // 0x123456 gives 0x12.
    uint32_t number;
    uint64_t cycles;  // the SWI's sequential fetch wait + 1
};

class SwiHookTest : public VectorTest, public ::testing::WithParamInterface<SwiCase> {};

TEST_P(SwiHookTest, PerformedCallChargesItsFetchAndStays)
{
    const SwiCase c = GetParam();
    g_hook_numbers.clear();
    g_hook_result = 1;
    g_runtime_swi_hook = recording_swi_hook;
    g_cpu.cpsr = CPU_MODE_SYS | (c.thumb ? CPSR_T_BIT : 0);
    g_cpu.R[15] = c.ret;
    runtime_swi(c.comment);
    ASSERT_EQ(g_hook_numbers.size(), 1u);
    EXPECT_EQ(g_hook_numbers[0], c.number);
    EXPECT_EQ(g_runtime_cycles, c.cycles);
    // R15 already held the address after the SWI, so a performed call has nothing to return from
    // and leaves both R15 and the CPSR alone.
    EXPECT_EQ(g_cpu.R[15], c.ret);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | (c.thumb ? CPSR_T_BIT : 0));
    EXPECT_EQ(g_swi_vector_calls, 0u);
}

// The wait depends on the region of the return address and on the fetch width, which follows the T
// bit: at 0x08000000 a halfword costs 2 and a word 5. Addresses without a wait charge the single
// base cycle.
INSTANTIATE_TEST_SUITE_P(Encodings, SwiHookTest,
                         ::testing::Values(SwiCase{true, 0x08000102, 0x06, 6, 2 + 1},       // ROM, s16 = 2
                                           SwiCase{false, 0x08000104, 0x060000, 6, 5 + 1},  // ROM, s32 = 5
                                           SwiCase{false, 0x08000104, 0x123456, 0x12, 6},
                                           SwiCase{true, 0x08000102, 0x1FF, 0xFF, 3},
                                           SwiCase{true, 0x03000012, 0x0B, 11, 1},      // IWRAM: no wait
                                           SwiCase{true, 0x02000012, 0x0C, 12, 2 + 1},  // EWRAM halfword
                                           SwiCase{false, 0x02000014, 0x0C0000, 12, 5 + 1},
                                           SwiCase{false, 0x10000004, 0x0C0000, 12, 1}));  // above the map

struct SvcCase {
    uint32_t cpsr;
    uint32_t ret;
    uint32_t comment;
    // The base cost is 3 here, against 1 for a call that the hook performs.
    uint64_t cycles;  // fetch wait + 3, charged before the BIOS runs
};

class SwiBiosTest : public VectorTest, public ::testing::WithParamInterface<SvcCase> {};

TEST_P(SwiBiosTest, DeclinedCallEntersTheBiosInSupervisorMode)
{
    const SvcCase c = GetParam();
    g_hook_numbers.clear();
    // The hook is still asked first; its 0 is what leads to the BIOS.
    g_hook_result = 0;
    g_runtime_swi_hook = recording_swi_hook;
    g_cpu.cpsr = c.cpsr;
    g_cpu.R[15] = c.ret;
    struct {
        uint32_t cpsr, r13, r14, r15, spsr;
        uint64_t clock;
    } seen{};
    g_swi_vector = [&] {
        seen = {g_cpu.cpsr, g_cpu.R[13], g_cpu.R[14], g_cpu.R[15], g_cpu.spsr_bank[3], g_runtime_cycles};
        swi_vector_return();  // MOVS PC, LR
    };
    runtime_swi(c.comment);
    EXPECT_EQ(g_hook_numbers.size(), 1u);
    EXPECT_EQ(g_swi_vector_calls, 1u);
    EXPECT_EQ(seen.cpsr, (c.cpsr & 0x40u) | (c.cpsr & 0xF0000000u) | 0x93u);
    EXPECT_EQ(seen.r13, kSvcSp);
    // The link is the return address itself, without the 4 that an interrupt adds, which is why
    // swi_vector_return subtracts nothing.
    EXPECT_EQ(seen.r14, c.ret);
    EXPECT_EQ(seen.r15, 0x08u);
    EXPECT_EQ(seen.spsr, c.cpsr);
    // The clock is read inside the vector, which shows that the cost was charged before the BIOS
    // code began: 2 + 3 = 5 for the first case.
    EXPECT_EQ(seen.clock, c.cycles);
    EXPECT_EQ(g_cpu.cpsr, c.cpsr);
    EXPECT_EQ(g_cpu.R[15], c.ret);
    EXPECT_EQ(g_cpu.R[13], kSysSp);
}

INSTANTIATE_TEST_SUITE_P(States, SwiBiosTest,
                         ::testing::Values(SvcCase{0x3F, 0x08000102, 0x05, 2 + 3},      // Thumb SWI 5
                                           SvcCase{0x1F, 0x08000104, 0x000000, 5 + 3},  // ARM SWI 0
                                           SvcCase{0x5F | CPSR_Z_BIT, 0x03000104, 0x1A0000, 3}));

TEST_F(VectorTest, SwiWithoutHookRunsTheBiosAndSwiFromSupervisorKeepsItsStack)
{
    g_cpu.cpsr = CPU_MODE_SVC;
    // Differs from the kSvcSp that SetUp left in the bank, so loading R13 from the bank by mistake
    // would show up in the check below.
    g_cpu.R[13] = 0x03007E00;
    g_cpu.R[15] = 0x00000200;
    uint32_t r13 = 0;
    g_swi_vector = [&] {
        r13 = g_cpu.R[13];
        swi_vector_return();
    };
    runtime_swi(0x0B0000);
    EXPECT_EQ(g_swi_vector_calls, 1u);
    EXPECT_EQ(r13, 0x03007E00u);  // already in SVC mode: no bank switch
    EXPECT_EQ(g_cpu.spsr_bank[3], CPU_MODE_SVC);
    EXPECT_EQ(g_cpu.R[15], 0x00000200u);
}

uint32_t g_flag_reads = 0;
int count_flag_reads(uint32_t, uint32_t addr, uint32_t width, uint32_t, uint32_t*)
{
    // Other reads may pass through the hook too, so only word reads at this address are counted.
    if (addr == 0x03007FF8 && width == 4) ++g_flag_reads;
    return 0;
}

TEST_F(VectorTest, EverySwiReadsTheBiosInterruptFlagsAndIsTraced)
{
    runtime_trace_reset();
    g_runtime_trace_on = 1;
    g_flag_reads = 0;
    g_runtime_read_hook = count_flag_reads;
    g_hook_result = 1;
    g_runtime_swi_hook = recording_swi_hook;
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    g_cpu.R[15] = 0x08000102;
    runtime_swi(0x06);
    // The first call is performed by the hook and the second one, without a hook, runs the BIOS
    // vector. One read from each path makes the expected 2.
    g_runtime_swi_hook = nullptr;
    runtime_swi(0x02);
    EXPECT_EQ(g_flag_reads, 2u);

    RuntimeTraceEntry t[16] = {};
    const uint32_t n = runtime_trace_copy_last(t, 16);
    ASSERT_GE(n, 1u);
    // Index 0 holds the first call (0x06) and not the later one (0x02), since the copied entries
    // run from older to newer.
    EXPECT_EQ(t[0].kind, RUNTIME_TRACE_SWI);
    EXPECT_EQ(t[0].pc, 0x08000102u);
    EXPECT_EQ(t[0].addr, 0x06u);
    EXPECT_EQ(t[0].value, CPU_MODE_SYS | CPSR_T_BIT);
    // The fixture does not reset the read hook or the trace switch itself, so the test has to do
    // it.
    g_runtime_read_hook = nullptr;
    g_runtime_trace_on = 0;
    runtime_trace_reset();
}

TEST(BiosMode, ModeSelectsTheSwiHook)
{
    runtime_set_bios_mode(1);
    EXPECT_EQ(runtime_bios_mode(), 1);
    EXPECT_EQ(g_runtime_swi_hook, &bios_hle_swi);
    runtime_set_bios_mode(0);
    EXPECT_EQ(runtime_bios_mode(), 0);
    EXPECT_EQ(g_runtime_swi_hook, nullptr);
    // Installs the hook first, so the check after mode 7 proves that an unknown mode removes it.
    // The number itself is stored as given.
    runtime_set_bios_mode(1);
    runtime_set_bios_mode(7);
    EXPECT_EQ(runtime_bios_mode(), 7);
    EXPECT_EQ(g_runtime_swi_hook, nullptr);
    // The mode is global, so it goes back to 0 for the tests that run later.
    runtime_set_bios_mode(0);
}

TEST(BiosMode, Names)
{
    EXPECT_STREQ(bios_mode_name(0), "LLE (recompiled BIOS)");
    EXPECT_STREQ(bios_mode_name(1), "HLE (with LLE fallback)");
    // Numbers outside the two named modes, negative ones included, get a fixed text and not a null
    // pointer.
    EXPECT_STREQ(bios_mode_name(2), "unknown");
    EXPECT_STREQ(bios_mode_name(-1), "unknown");
}

}  // namespace
