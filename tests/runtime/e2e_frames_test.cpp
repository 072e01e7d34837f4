// End-to-end: a cartridge that waits for every frame with VBlankIntrWait
// (run by our test BIOS through the interpreter bridge, woken by the vblank
// interrupt) and calls high-level BIOS services, run in force-interpret mode
// to a frame limit and checked against the GBA's clock: 280,896 cycles a
// frame, vblank from line 160 (cycle 197,120), 7 cycles to wake from HALT;
// the services' own cycle costs; the SWI fetch wait of WS0 (5 for a
// sequential 32-bit access at WAITCNT 0).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "e2e_machine.h"
#include "runtime/flow/bios_hle.h"

namespace {

using e2e::Machine;

constexpr uint32_t kResults = 0x03001000;
constexpr uint32_t kIrqCount = 0x03001080;
constexpr uint32_t kWaitCall = 0x08000038;
constexpr uint32_t kDivCall = 0x08000058;
constexpr uint32_t kCpuSetCall = 0x08000088;
constexpr uint32_t kFrameLimit = 5;
constexpr uint64_t kArmSwiInRom = 5 + 1;  // s32[8] at WAITCNT 0, plus 1

class FrameLimit : public testing::Test {
protected:
    void SetUp() override
    {
        m_ = std::make_unique<Machine>();
        ASSERT_TRUE(m_->ready()) << "test BIOS missing";
        cart_ = e2e::read_binary(OSTREL_E2E_FRAMES_CART);
        ASSERT_FALSE(cart_.empty()) << "cartridge missing";
        cart_.resize(0x10000, 0);
        m_->bus->attach_rom(cart_.data(), cart_.size());
        runtime_set_bios_mode(RUNTIME_BIOS_HLE);
        g_force_interp = 1;
        g_cpu.R[15] = 0x08000000;
    }
    void TearDown() override
    {
        g_runtime_break_pc = 0;
        runtime_set_bios_mode(RUNTIME_BIOS_LLE);
        m_.reset();
    }

    uint32_t word(uint32_t addr) const
    {
        uint32_t v;
        std::memcpy(&v, m_->bus->iwram() + (addr & 0x7FFF), 4);
        return v;
    }

    bool run_frames(uint32_t frames)
    {
        return m_->run_until([&] { return word(kResults) >= frames; }, 2000000);
    }

    // Runs to `pc` (stopping before it executes), then executes it alone:
    // the clock's advance over that one instruction.
    uint64_t cycles_of_instruction_at(uint32_t pc)
    {
        g_runtime_break_pc = pc;
        EXPECT_TRUE(m_->run_until([&] { return g_cpu.R[15] == pc; }, 2000000));
        g_runtime_break_pc = 0;
        const uint64_t before = g_runtime_cycles;
        m_->step();
        EXPECT_NE(g_cpu.R[15], pc);
        return g_runtime_cycles - before;
    }

    std::unique_ptr<Machine> m_;
    std::vector<uint8_t> cart_;
};

TEST_F(FrameLimit, RunsToTheFrameLimitOnTheGbaClock)
{
    const uint32_t irqs_before = runtime_irq_log_count();
    ASSERT_TRUE(run_frames(kFrameLimit));

    // One vblank, one interrupt and one wait per frame.
    EXPECT_EQ(g_runtime_vblank_starts, kFrameLimit);
    EXPECT_EQ(word(kIrqCount), kFrameLimit);
    const std::vector<IrqLogEntry> log = Machine::irq_log_since(irqs_before);
    ASSERT_EQ(log.size(), kFrameLimit);
    for (uint32_t k = 0; k < kFrameLimit; ++k) {
        SCOPED_TRACE(k);
        const uint64_t vblank = e2e::kVblankCycle + k * e2e::kFrameCycles;
        // Halted inside the BIOS wait loop: taken at the end of the
        // instruction during which the vblank started, 7 cycles later.
        EXPECT_GE(log[k].cycles, vblank + e2e::kHaltWake);
        EXPECT_LT(log[k].cycles, vblank + e2e::kHaltWake + 4);
        EXPECT_EQ(log[k].from_halt, 1u);
        EXPECT_EQ(log[k].src, 1u);
        EXPECT_LT(log[k].ret, 0x4000u) << "interrupted inside the BIOS";
        EXPECT_EQ(log[k].cpsr & (CPSR_MODE_MASK | CPSR_I_BIT), CPU_MODE_SYS) << "waiting with interrupts on";
    }
    // The frame limit is reached within the last vblank's line.
    const uint64_t last_vblank = e2e::kVblankCycle + (kFrameLimit - 1) * e2e::kFrameCycles;
    EXPECT_GE(g_runtime_cycles, last_vblank);
    EXPECT_LT(g_runtime_cycles, last_vblank + e2e::kLineCycles);
    EXPECT_EQ(m_->ppu->line, 160u);
    EXPECT_EQ(word(kResults + 20), 160u) << "VCOUNT read right after the wait";
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, CPU_MODE_SYS);
}

TEST_F(FrameLimit, HighLevelServicesComputeEveryFrame)
{
    for (uint32_t frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(run_frames(frame));
        // Finish the frame's calls: up to the next wait.
        ASSERT_TRUE(m_->run_until([&] { return g_cpu.R[15] == kWaitCall; }, 100000));
        const int32_t num = static_cast<int32_t>(frame * 1000 + 7);
        EXPECT_EQ(static_cast<int32_t>(word(kResults + 4)), num / -3);
        EXPECT_EQ(static_cast<int32_t>(word(kResults + 8)), num % -3);
        EXPECT_EQ(word(kResults + 12), static_cast<uint32_t>(num / 3));
        EXPECT_EQ(word(kResults + 16), frame * 100);
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(word(kResults + 0x100 + 4 * i), word(kResults + 4 * i)) << i;
    }
}

TEST_F(FrameLimit, ServicesChargeTheirCostsAndTheSwiFetch)
{
    // Div(1007, -3): clz(0xFFFFFFFD) - clz(1007) < 1, so 13 + 11 cycles.
    EXPECT_EQ(cycles_of_instruction_at(kDivCall), 13u * 1 + 11 + kArmSwiInRom);
    // CpuSet of 6 words: 2 x 6 + 10.
    EXPECT_EQ(cycles_of_instruction_at(kCpuSetCall), 2u * 6 + 10 + kArmSwiInRom);
    EXPECT_EQ(word(kResults), 1u);
}

}  // namespace
