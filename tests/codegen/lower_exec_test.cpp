// Translated data processing and branches, run: the snippets of
// lower_exec/lower_exec.s, translated by ostrel-gen at build time, entered
// through runtime_dispatch on a bus. Expected registers and flags follow the
// ARM7TDMI rules for each instruction (worked out in the snippet comments).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/machine.h"
#include "hardware/ppu/ppu.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/miss_log.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/scheduler.h"

namespace {

// The snippets return here: the cartridge entry, pushed on the call-return
// stack before each run so that the snippet's return ends the host call.
constexpr uint32_t kReturn = 0x08000000;

constexpr uint32_t kN = 8, kZ = 4, kC = 2, kV = 1;  // CPSR bits 31-28

uint32_t nzcv(uint32_t flags)
{
    return flags << 28;
}

class LowerExec : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream in(OSTREL_LOWER_EXEC_ROM, std::ios::binary);
        rom_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GE(rom_.size(), 0xB8Cu) << OSTREL_LOWER_EXEC_ROM;
        bus_->attach_rom(rom_.data(), rom_.size());
        runtime_set_active_bus(bus_);
        runtime_set_active_ppu(ppu_);
        runtime_trace_reset();
        g_runtime_pending_cycles = 0;
        g_runtime_dma_stolen = 0;
        g_runtime_event_budget = 0;
        g_runtime_vblank_starts = 0;
        g_runtime_last_yield_vblank = 0;
        g_runtime_irq_depth = 0;
        g_runtime_irq_return_depth = 0;
        g_runtime_call_base = 0;
        g_runtime_break_pc = 0;
        runtime_begin_session(bus_);
        runtime_dispatch_cache_clear();
        ostrel::self_heal_reset();
        g_cpu = GuestCpuState{};
        g_cpu.cpsr = CPU_MODE_SYS;
        g_cpu.R[13] = 0x03007F00u;
    }

    void TearDown() override
    {
        runtime_end_session();
        runtime_set_active_ppu(nullptr);
        runtime_set_active_bus(nullptr);
    }

    // Enters the snippet at `entry` in the given state with LR = kReturn and
    // expects it to come back there with the call-return stack balanced.
    void run(uint32_t entry, bool thumb)
    {
        ASSERT_TRUE(runtime_has_native_entry(entry, thumb ? 1u : 0u)) << std::hex << entry;
        if (thumb) {
            g_cpu.cpsr |= CPSR_T_BIT;
        } else {
            g_cpu.cpsr &= ~CPSR_T_BIT;
        }
        g_cpu.R[14] = kReturn;
        g_cpu.R[15] = entry;
        runtime_call_push_return(kReturn);
        const uint64_t before = runtime_guest_clock();
        runtime_dispatch(entry);
        cycles_ = runtime_guest_clock() - before;
        EXPECT_EQ(g_cpu.R[15], kReturn);
        EXPECT_EQ(runtime_call_depth(), 0u);
    }

    void set_flags(uint32_t flags) { g_cpu.cpsr = (g_cpu.cpsr & 0x0FFFFFFFu) | nzcv(flags); }
    uint32_t flags() const { return g_cpu.cpsr >> 28; }

    static uint32_t s16() { return g_runtime_waits.s16[8]; }
    static uint32_t n16() { return g_runtime_waits.n16[8]; }
    static uint32_t s32() { return g_runtime_waits.s32[8]; }
    static uint32_t n32() { return g_runtime_waits.n32[8]; }

    std::unique_ptr<gba::GbaMachine> machine_ = std::make_unique<gba::GbaMachine>();
    gba::GbaBus* const bus_ = &machine_->bus;
    gba::GbaPpu* const ppu_ = &machine_->ppu;
    std::vector<uint8_t> rom_;
    uint64_t cycles_ = 0;
};

// ---- ARM data processing -----------------------------------------------------

TEST_F(LowerExec, ArmArithmeticAndImmediateShifts)
{
    g_cpu.R[1] = 0x80000001u;
    g_cpu.R[2] = 4;
    g_cpu.R[3] = 0xF0000000u;
    run(0x08000200, false);
    EXPECT_EQ(g_cpu.R[0], 2u);
    EXPECT_EQ(g_cpu.R[4], 3u);           // adc with the carry of lsls #1
    EXPECT_EQ(g_cpu.R[5], 0xFF000000u);  // asr by a register
    EXPECT_EQ(g_cpu.R[6], 0xC0000000u);  // ror #1
    EXPECT_EQ(g_cpu.R[7], 0xFFFFFFFCu);  // rsc with C set
    EXPECT_EQ(g_cpu.R[8], 0u);
    EXPECT_EQ(g_cpu.R[9], 3u);            // sbc with C set
    EXPECT_EQ(g_cpu.R[10], 0u);           // lsr #32
    EXPECT_EQ(g_cpu.R[11], 0xC0000000u);  // rrx brings C into bit 31
    EXPECT_EQ(g_cpu.R[12], 0x80000001u);  // lsl by 4 of 0xF0000000 is 0
    EXPECT_EQ(flags(), kC | kV);          // cmn of two negatives overflows
}

TEST_F(LowerExec, ArmLogicalOpsAndConditions)
{
    g_cpu.R[1] = 0x0000FF00u;
    g_cpu.R[2] = 0x00F0F0F0u;
    g_cpu.R[3] = 8;
    g_cpu.R[10] = 0x55;
    set_flags(kV);
    run(0x08000280, false);
    EXPECT_EQ(g_cpu.R[0], 0x0000F000u);
    EXPECT_EQ(g_cpu.R[4], 0x0000FFF0u);
    EXPECT_EQ(g_cpu.R[5], 0x00F000F0u);
    EXPECT_EQ(g_cpu.R[6], 0xFF00FFFFu);
    EXPECT_EQ(g_cpu.R[7], 0x00000FE8u);
    EXPECT_EQ(g_cpu.R[8], 0xFF00FF00u);
    EXPECT_EQ(g_cpu.R[9], 0x00100E0Fu);
    EXPECT_EQ(g_cpu.R[10], 0x55u);     // movne after teq of equal values did not run
    EXPECT_EQ(flags(), kN | kC | kV);  // tsteq: C from the rotated immediate, V kept
}

TEST_F(LowerExec, ArmRegisterShiftBoundaries)
{
    g_cpu.R[1] = 0x80000001u;
    g_cpu.R[2] = 32;
    g_cpu.R[3] = 33;
    g_cpu.R[4] = 0;
    set_flags(kV);
    run(0x08000300, false);
    EXPECT_EQ(g_cpu.R[0], 0xC0000000u);   // ror by 33 is ror by 1
    EXPECT_EQ(g_cpu.R[5], 0u);            // lsl by 32 ...
    EXPECT_EQ(g_cpu.R[6], 1u);            // ... carries bit 0
    EXPECT_EQ(g_cpu.R[7], 0u);            // lsl by 33 ...
    EXPECT_EQ(g_cpu.R[8], 0u);            // ... carries 0
    EXPECT_EQ(g_cpu.R[9], 0x80000001u);   // ror by 32 keeps the value ...
    EXPECT_EQ(g_cpu.R[10], 1u);           // ... and carries bit 31
    EXPECT_EQ(g_cpu.R[11], 0xFFFFFFFFu);  // asr by 33 fills with the sign
    EXPECT_EQ(g_cpu.R[12], 0x80000001u);  // a count of 0 keeps value and carry
    EXPECT_EQ(flags(), kN | kC | kV);
}

TEST_F(LowerExec, ArmShiftsByThirtyTwo)
{
    g_cpu.R[1] = 0x80000000u;
    g_cpu.R[2] = 32;
    g_cpu.R[3] = 0;
    run(0x08000380, false);
    EXPECT_EQ(g_cpu.R[0], 0u);
    EXPECT_EQ(g_cpu.R[4], 1u);  // lsr by a register count of 32: C = bit 31
    EXPECT_EQ(g_cpu.R[5], 0u);
    EXPECT_EQ(g_cpu.R[6], 1u);  // lsr #32 (encoded #0): C = bit 31
    EXPECT_EQ(g_cpu.R[7], 0xFFFFFFFFu);
    EXPECT_EQ(flags(), kN | kC);
}

// ---- Writes of R15 by data processing ------------------------------------------

TEST_F(LowerExec, MovsPcLrInIrqModeReturnsFromTheException)
{
    g_cpu.cpsr = CPU_MODE_IRQ | CPSR_I_BIT | nzcv(kZ);
    g_cpu.spsr_bank[2] = CPU_MODE_SYS | nzcv(kN);
    g_cpu.R[13] = 0x03007FA0u;
    g_cpu.R[14] = 0x08000100u;  // the interrupted code
    g_cpu.r13_bank[0] = 0x03007F00u;
    g_cpu.r14_bank[0] = 0x1234u;
    runtime_dispatch(0x08000600);
    EXPECT_EQ(g_cpu.R[0], 1u);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | nzcv(kN));
    EXPECT_EQ(g_cpu.R[15], 0x08000100u);
    EXPECT_EQ(g_cpu.R[13], 0x03007F00u);  // the system-mode bank is back
    EXPECT_EQ(g_cpu.R[14], 0x1234u);
    EXPECT_EQ(g_cpu.r14_bank[2], 0x08000100u);
    EXPECT_EQ(runtime_call_depth(), 0u);
}

TEST_F(LowerExec, MovsPcLrInSystemModeSetsFlagsAndReturns)
{
    set_flags(kN | kZ | kC | kV);
    run(0x08000600, false);
    EXPECT_EQ(g_cpu.R[0], 1u);
    EXPECT_EQ(flags(), kC | kV);  // N, Z of the result; C from the shifter (LSL #0 keeps it); V kept
    EXPECT_EQ(g_cpu.cpsr & 0x1Fu, CPU_MODE_SYS);
}

TEST_F(LowerExec, MovsPcLrClearsTheLowTwoBitsInArm)
{
    runtime_call_push_return(kReturn);
    g_cpu.R[14] = kReturn + 3;
    runtime_dispatch(0x08000600);
    EXPECT_EQ(g_cpu.R[15], kReturn);
    EXPECT_EQ(runtime_call_depth(), 0u);
}

TEST_F(LowerExec, CompareIntoPcRestoresTheCpsrOnlyInPrivilegedModes)
{
    // IRQ mode: the CPSR becomes the SPSR after the flags are computed.
    g_cpu.cpsr = CPU_MODE_IRQ | CPSR_I_BIT;
    g_cpu.spsr_bank[2] = CPU_MODE_SYS | nzcv(kC);
    g_cpu.R[14] = 0x0BAD0000u;
    g_cpu.r14_bank[0] = kReturn;  // the bx lr after it uses the system-mode LR
    runtime_call_push_return(kReturn);
    runtime_dispatch(0x08000640);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | nzcv(kC));
    EXPECT_EQ(g_cpu.R[15], kReturn);
    EXPECT_EQ(runtime_call_depth(), 0u);

    // System mode: only the flags of the compare.
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[0] = 1;
    g_cpu.R[1] = 1;
    run(0x08000640, false);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | nzcv(kZ | kC));
}

TEST_F(LowerExec, AddPcJumpTable)
{
    ASSERT_TRUE(runtime_has_native_entry(0x08000688, 0));
    ASSERT_TRUE(runtime_has_native_entry(0x08000690, 0));
    for (uint32_t index : {0u, 1u}) {
        g_cpu.R[0] = index;
        run(0x08000680, false);
        EXPECT_EQ(g_cpu.R[1], 10u + index) << index;
    }
}

// ---- ARM branches and calls ------------------------------------------------------

TEST_F(LowerExec, ArmLoopWithBackwardAndForwardBranches)
{
    ASSERT_TRUE(runtime_has_native_entry(0x08000420, 0));  // the forward target
    struct Case {
        uint32_t n, sum, r2;
    };
    for (const Case c : {Case{10, 55, 1}, Case{20, 210, 2}, Case{1000, 500500, 2}}) {
        g_cpu.R[0] = c.n;
        run(0x08000400, false);
        EXPECT_EQ(g_cpu.R[0], 0u) << c.n;
        EXPECT_EQ(g_cpu.R[1], c.sum) << c.n;
        EXPECT_EQ(g_cpu.R[2], c.r2) << c.n;
    }
}

TEST_F(LowerExec, ArmCallsAndDataProcessingReturn)
{
    run(0x08000500, false);
    EXPECT_EQ(g_cpu.R[5], 0x08000508u);  // bl to the next instruction leaves its address in LR
    EXPECT_EQ(g_cpu.R[0], 24u);          // three calls taken, blne skipped
    EXPECT_EQ(g_cpu.R[4], kReturn);
    EXPECT_EQ(g_cpu.R[14], kReturn);
}

TEST_F(LowerExec, ArmToThumbAndBackThroughBx)
{
    ASSERT_TRUE(runtime_has_native_entry(0x08000708, 1));
    run(0x08000700, false);
    EXPECT_EQ(g_cpu.R[0], 0x08000709u);
    EXPECT_EQ(g_cpu.R[1], 42u);
    EXPECT_EQ(g_cpu.cpsr & CPSR_T_BIT, 0u);  // bx lr to an even address: ARM again
}

TEST_F(LowerExec, ArmCycleCounts)
{
    run(0x08000780, false);
    // mov: 1 + S fetch; bx: 3 + S fetch + the refill (N + S) at the ARM target.
    EXPECT_EQ(cycles_, (1 + s32()) + (3 + s32() + n32() + s32()));
}

// ---- Thumb -------------------------------------------------------------------------

TEST_F(LowerExec, ThumbDataProcessing)
{
    g_cpu.R[0] = 5;
    g_cpu.R[1] = 0xFFFFFFFFu;
    run(0x08000800, true);
    EXPECT_EQ(g_cpu.R[2], 4u);
    EXPECT_EQ(g_cpu.R[3], 11u);  // adcs with the carry of adds, kept by movs
    EXPECT_EQ(g_cpu.R[4], 0xFFFFFFFBu);
    EXPECT_EQ(g_cpu.R[5], 0x80000000u);
    EXPECT_EQ(g_cpu.R[6], 0u);
    EXPECT_EQ(g_cpu.R[8], 0xFFFFFFFFu);
    EXPECT_EQ(g_cpu.R[1], 0xFFFFFFFFu);
    EXPECT_EQ(g_cpu.R[7], 0xFFFFFFFEu);  // sbcs with C set by rors
    EXPECT_EQ(flags(), kN);
    EXPECT_EQ(g_cpu.cpsr & CPSR_T_BIT, 0u);
}

TEST_F(LowerExec, ThumbProgramCounterReads)
{
    run(0x08000880, true);
    EXPECT_EQ(g_cpu.R[0], 0x08000888u);  // adr at 0x08000882: word-aligned pc + 4
    EXPECT_EQ(g_cpu.R[1], 0x08000888u);  // mov r1, pc at 0x08000884
}

TEST_F(LowerExec, ThumbBlPairs)
{
    g_cpu.R[0] = 4;
    run(0x08000900, true);
    EXPECT_EQ(g_cpu.R[0], 6u);
    EXPECT_EQ(g_cpu.R[7], kReturn);
}

TEST_F(LowerExec, ThumbBlWhoseCalleeDiscardsLrIsAJump)
{
    run(0x08000A00, true);
    EXPECT_EQ(g_cpu.R[0], 7u);  // the instruction after the BL never ran
    EXPECT_EQ(g_cpu.R[6], kReturn);
}

TEST_F(LowerExec, ThumbLoopAndBranchCycles)
{
    g_cpu.R[0] = 1;
    run(0x08000B00, true);
    EXPECT_EQ(g_cpu.R[1], 1u);
    const uint64_t alu = 1 + s16();
    const uint64_t not_taken = 1 + s16();
    const uint64_t taken = 3 + s16() + n16() + s16();
    const uint64_t bx_to_arm = 3 + s16() + n32() + s32();
    EXPECT_EQ(cycles_, alu + 2 * alu + not_taken + bx_to_arm);

    g_cpu.R[0] = 3;
    run(0x08000B00, true);
    EXPECT_EQ(g_cpu.R[1], 6u);
    EXPECT_EQ(cycles_, alu + 3 * 2 * alu + 2 * taken + not_taken + bx_to_arm);

    g_cpu.R[0] = 1000;
    run(0x08000B00, true);
    EXPECT_EQ(g_cpu.R[1], 500500u);
}

TEST_F(LowerExec, ThumbForwardBranchesAndMovPcLr)
{
    ASSERT_TRUE(runtime_has_native_entry(0x08000B88, 1));
    ASSERT_TRUE(runtime_has_native_entry(0x08000B8A, 1));
    for (uint32_t r0 : {0u, 1u}) {
        g_cpu.R[0] = r0;
        run(0x08000B80, true);
        EXPECT_EQ(g_cpu.R[1], r0 == 0 ? 20u : 21u);
        EXPECT_NE(g_cpu.cpsr & CPSR_T_BIT, 0u);  // a data-processing write of R15 keeps the state
    }
}

}  // namespace
