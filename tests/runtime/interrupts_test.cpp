// IRQ entry and return with the handler run by the interpreter, as in
// force-interpret mode or by the bridge: the BIOS vector holds real ARM code.
#include "runtime/interp/interrupts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "hardware/bios/bios_image.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/heal/miss_path.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/scheduler_machine.h"

namespace {

using ostrel::test::Machine;

constexpr uint32_t kSubsPcLr4 = 0xE25EF004;  // SUBS PC, LR, #4

class InterpretedIrqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bios.loaded = true;
        m.bus->bios = &bios;
        g_force_interp = 1;
        g_cpu.R[13] = 0x03007F00;
        g_cpu.r13_bank[2] = 0x03007FA0;
        for (uint32_t i = 0; i < 13; ++i) g_cpu.R[i] = 0x100 + i;
    }
    void TearDown() override
    {
        g_force_interp = 0;
        g_runtime_interp_pc_hook = nullptr;
        m.bus->bios = nullptr;
    }

    // ARM words from the IRQ vector on.
    void handler(std::initializer_list<uint32_t> words)
    {
        uint32_t at = 0x18;
        for (uint32_t w : words) {
            std::memcpy(bios.data.data() + at, &w, 4);
            at += 4;
        }
    }

    // A handler that enables interrupts again before it acknowledges its
    // own: the interrupt, raised now, comes again at once, each time one
    // level deeper. (Without its LR and SPSR saved the chain of returns is
    // the guest's loss, as on the processor.)
    void runaway_handler()
    {
        handler({
            0xE10F0000,  // MRS R0, CPSR
            0xE3C00080,  // BIC R0, R0, #0x80
            0xE121F000,  // MSR CPSR_c, R0: the unacknowledged interrupt comes again
            0xE3A00301,  // MOV R0, #0x04000000
            0xE2800C02,  // ADD R0, R0, #0x200
            0xE3A01001,  // MOV R1, #1
            0xE1C010B2,  // STRH R1, [R0, #2]  (acknowledge IF bit 0)
            kSubsPcLr4,
        });
        m.enable_irqs(0x1);
        m.io().raise_irq(1);
        g_runtime_irq_max_depth = 0;
    }

    gba::GbaBiosImage bios;
    Machine m;
};

TEST_F(InterpretedIrqTest, ThumbCodeResumesInThumbAfterSubsPcLr)
{
    handler({kSubsPcLr4});
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    g_cpu.R[15] = 0x08001234;
    runtime_irq(0x08001234);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS | CPSR_T_BIT);
    EXPECT_EQ(g_cpu.R[15], 0x08001234u);
    EXPECT_EQ(g_cpu.spsr_bank[2], CPU_MODE_SYS | CPSR_T_BIT);
    EXPECT_EQ(g_cpu.r14_bank[2], 0x08001238u);  // LR_irq as the handler saw it
    EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_GT(g_runtime_cycles, 0u);  // the interpreted instruction was charged
}

TEST_F(InterpretedIrqTest, HandlerUsesTheIrqStackAndScratchRegistersAreRestored)
{
    handler({
        0xE92D500F,  // STMFD SP!, {R0-R3, R12, LR}
        0xE3A00001,  // MOV R0, #1
        0xE3A01002,  // MOV R1, #2
        0xE3A0C005,  // MOV R12, #5
        0xE3A04006,  // MOV R4, #6
        0xE8BD500F,  // LDMFD SP!, {R0-R3, R12, LR}
        0xE3A02007,  // MOV R2, #7 (clobbered after the restore)
        kSubsPcLr4,
    });
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000200;
    runtime_irq(0x08000200);
    EXPECT_EQ(g_cpu.R[15], 0x08000200u);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS);
    for (uint32_t r : {0u, 1u, 2u, 3u, 12u}) EXPECT_EQ(g_cpu.R[r], 0x100 + r) << "r" << r;
    EXPECT_EQ(g_cpu.R[4], 6u);
    EXPECT_EQ(g_cpu.r13_bank[2], 0x03007FA0u);  // pushed and popped
    uint32_t saved_lr = 0;
    std::memcpy(&saved_lr, m.bus->iwram() + 0x7FA0 - 4, 4);
    EXPECT_EQ(saved_lr, 0x08000204u);
}

int interpret_bios(uint32_t pc, uint32_t)
{
    return pc < 0x4000 ? 1 : 0;
}

TEST_F(InterpretedIrqTest, InterpretHookSendsHandlerStepsToTheInterpreter)
{
    g_force_interp = 0;
    g_runtime_interp_pc_hook = interpret_bios;
    handler({0xE3A05009, kSubsPcLr4});  // MOV R5, #9
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000300;
    runtime_irq(0x08000300);
    EXPECT_EQ(g_cpu.R[5], 9u);
    EXPECT_EQ(g_cpu.R[15], 0x08000300u);
    EXPECT_EQ(g_cpu.cpsr, CPU_MODE_SYS);
}

TEST_F(InterpretedIrqTest, TickTakesTheInterruptThroughTheInterpretedHandler)
{
    handler({
        0xE3A00301,  // MOV R0, #0x04000000
        0xE3A01001,  // MOV R1, #1
        0xE2800C02,  // ADD R0, R0, #0x200
        0xE1C010B2,  // STRH R1, [R0, #2]  (acknowledge IF bit 0)
        kSubsPcLr4,
    });
    m.io().write16(gba::GbaIo::kDispstat, 0x0008);
    m.enable_irqs(0x1);
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000400;
    const uint64_t entries = g_runtime_irq_entries;
    while (g_runtime_irq_entries == entries && g_runtime_cycles < gba::kPpuCyclesPerFrame) runtime_tick(4);
    EXPECT_EQ(g_runtime_irq_entries, entries + 1);
    EXPECT_EQ(m.io().if_flags() & 1, 0);
    EXPECT_EQ(g_cpu.R[15], 0x08000400u);
    EXPECT_EQ(g_cpu.R[0], 0x100u);
    EXPECT_GE(g_runtime_vblank_starts, 1u);
}

// The runaway handler nests one host call per entry: past
// ostrel::kIrqNestingMax the interrupt waits for a handler to return instead
// of running the host out of stack.
TEST_F(InterpretedIrqTest, NestingStopsAtTheBoundInsteadOfOverflowing)
{
    runaway_handler();
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000500;
    const uint64_t entries = g_runtime_irq_entries;
    testing::internal::CaptureStderr();
    runtime_irq(0x08000500);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_runtime_irq_max_depth, ostrel::kIrqNestingMax);
    EXPECT_EQ(g_runtime_irq_entries - entries, ostrel::kIrqNestingMax);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(m.io().if_flags() & 1, 0);
    EXPECT_NE(err.find("runtime_irq: nesting depth " + std::to_string(ostrel::kIrqNestingMax) +
                       " reached; further interrupts wait for a handler to return (#1)\n"),
              std::string::npos)
        << err;
}

// The same handler under bridged code, without force-interpretation: each
// entry adds one bridge (the vector has no translated function), so the
// bridges reach their bound one interrupt before the interrupts reach
// theirs. That interrupt waits too, instead of ending the session.
TEST_F(InterpretedIrqTest, RunawayHandlerUnderABridgeWaitsAtTheBridgeBound)
{
    g_force_interp = 0;
    runaway_handler();
    constexpr uint32_t kCode = 0x03000000;
    const uint32_t code[] = {0xE3A00001, 0xE12FFF1E};  // MOV R0, #1; BX LR
    std::memcpy(m.bus->iwram(), code, sizeof code);
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[14] = kCode + 0x100;
    runtime_call_stack_restore(nullptr, 0);
    testing::internal::CaptureStderr();
    // Unwound, the handlers leave the CPU in the last one: the outer bridge
    // runs into its limit.
    const bool ok = ostrel::self_heal_bridge(kCode, false, 0, 1000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(g_runtime_irq_max_depth, ostrel::kBridgeMaxNesting - 1);
    EXPECT_EQ(g_runtime_irq_depth, 0u);
    EXPECT_EQ(ostrel::g_bridge_nesting, 0u);
    EXPECT_EQ(m.io().if_flags() & 1, 0);
    EXPECT_NE(err.find("runtime_irq: interpreter bridges nest 32 deep at interrupt depth 31; further interrupts "
                       "wait for a handler to return (#1)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("would nest"), std::string::npos) << err;
}

}  // namespace
