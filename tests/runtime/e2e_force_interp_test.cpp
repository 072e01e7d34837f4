// End-to-end: the runtime, the hardware model and our test BIOS running the
// e2e ROM in force-interpret mode, checked against the clock of the GBA:
// 1,232 cycles a line, 280,896 a frame, vblank from line 160, hblank from
// dot 252, 7 cycles to wake from HALT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_machine.h"
#include "support/temp_dir.h"

namespace {

using e2e::Machine;

class ForceInterp : public testing::Test {
protected:
    void SetUp() override
    {
        m_ = std::make_unique<Machine>();
        ASSERT_TRUE(m_->ready()) << "test BIOS or e2e ROM missing";
        g_force_interp = 1;
    }
    void TearDown() override { m_.reset(); }

    // Runs the halt loop until `count` more interrupts were taken.
    std::vector<IrqLogEntry> run_irqs(uint32_t count)
    {
        const uint32_t before = runtime_irq_log_count();
        g_cpu.R[15] = e2e::kHaltLoop;
        EXPECT_TRUE(m_->run_until([&] { return runtime_irq_log_count() - before >= count; }, 5000000));
        return Machine::irq_log_since(before);
    }

    std::unique_ptr<Machine> m_;
};

struct IrqTimingCase {
    const char* name;
    uint16_t dispstat;
    uint16_t ie;
    uint64_t first;   // event cycle of the first interrupt
    uint64_t period;  // cycles between two interrupts
};

class IrqTiming : public ForceInterp, public testing::WithParamInterface<IrqTimingCase> {};

TEST_P(IrqTiming, HaltedCpuWakesSevenCyclesAfterTheEvent)
{
    const IrqTimingCase& c = GetParam();
    m_->enable_irqs(c.dispstat, c.ie, e2e::kIrqAckHandler);
    const std::vector<IrqLogEntry> log = run_irqs(3);
    ASSERT_EQ(log.size(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(log[k].cycles, c.first + k * c.period + e2e::kHaltWake);
        EXPECT_EQ(log[k].src, c.ie);
        EXPECT_EQ(log[k].ret, e2e::kHaltWakeReturn);
        EXPECT_EQ(log[k].cpsr, CPU_MODE_SYS);
        EXPECT_EQ(log[k].from_halt, 1u);
    }
    EXPECT_EQ(m_->flag(), 3u) << "the user handler ran once per interrupt";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, IrqTiming,
    testing::Values(IrqTimingCase{"vblank", 0x0008, 0x0001, e2e::kVblankCycle, e2e::kFrameCycles},
                    IrqTimingCase{"hblank", 0x0010, 0x0002, e2e::kHblankCycle, e2e::kLineCycles},
                    // VCOUNT compare 100 (DISPSTAT bits 8-15).
                    IrqTimingCase{"vcount", 0x6420, 0x0004, 100 * e2e::kLineCycles, e2e::kFrameCycles}),
    [](const testing::TestParamInfo<IrqTimingCase>& info) { return std::string(info.param.name); });

TEST_F(ForceInterp, VblanksAreCountedAtLine160OfEveryFrame)
{
    m_->enable_irqs(0x0008, 0x0001, e2e::kIrqAckHandler);
    run_irqs(2);
    EXPECT_EQ(g_runtime_vblank_starts, 2u);
    EXPECT_EQ(m_->ppu->line, 160u);
    EXPECT_EQ(g_runtime_cycles / e2e::kFrameCycles, 1u);
}

TEST_F(ForceInterp, BusyCpuTakesTheInterruptAtTheNextInstruction)
{
    m_->enable_irqs(0x0008, 0x0001, e2e::kIrqAckHandler);
    const uint32_t before = runtime_irq_log_count();
    g_cpu.R[15] = e2e::kBusyLoop;
    ASSERT_TRUE(m_->run_until([&] { return runtime_irq_log_count() != before; }, 1000000));
    const IrqLogEntry e = Machine::irq_log_since(before).at(0);
    // A `b .` in the cartridge costs a handful of cycles; the interrupt is
    // taken at the first instruction boundary at or after the event.
    EXPECT_GE(e.cycles, e2e::kVblankCycle);
    EXPECT_LT(e.cycles, e2e::kVblankCycle + 16);
    EXPECT_EQ(e.ret, e2e::kBusyLoop);
    EXPECT_EQ(e.from_halt, 0u);
}

TEST_F(ForceInterp, VblankDmaStealsItsBusTimeBeforeTheWake)
{
    // DMA0 at vblank, 8 words IWRAM to IWRAM: 1 + 1 + 7 x (1 + 1) + 2 = 18
    // cycles, charged before the interrupt wakes the CPU.
    for (uint32_t i = 0; i < 8; ++i) bus_write_u32(0x03001000u + 4 * i, 0xC0DE0000u + i);
    bus_write_u32(0x040000B0, 0x03001000u);
    bus_write_u32(0x040000B4, 0x03002000u);
    bus_write_u16(0x040000B8, 8);
    bus_write_u16(0x040000BA, 0x9400);  // enable, vblank timing, 32-bit
    m_->enable_irqs(0x0008, 0x0001, e2e::kIrqAckHandler);
    const std::vector<IrqLogEntry> log = run_irqs(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].cycles, e2e::kVblankCycle + 18 + e2e::kHaltWake);
    // The stolen time passed for the devices too, and the transfer did not
    // repeat: the next vblank comes at its usual cycle.
    EXPECT_EQ(log[1].cycles, e2e::kVblankCycle + e2e::kFrameCycles + e2e::kHaltWake);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(bus_read_u32(0x03002000u + 4 * i), 0xC0DE0000u + i);
}

TEST_F(ForceInterp, ImmediateDmaStealsItsBusTime)
{
    for (uint32_t i = 0; i < 8; ++i) bus_write_u32(0x03001000u + 4 * i, 0xFACE0000u + i);
    bus_write_u32(0x040000D4, 0x03001000u);
    bus_write_u32(0x040000D8, 0x03002000u);
    bus_write_u16(0x040000DC, 8);

    // The same store once with CNT_H enable clear and once with it set
    // (immediate, 32-bit): the difference is the transfer's bus time.
    auto store_cycles = [&](uint32_t cnt_h) {
        g_cpu.R[0] = 0x040000DE;
        g_cpu.R[1] = cnt_h;
        g_cpu.R[15] = e2e::kStoreHalf;
        const uint64_t before = g_runtime_cycles;
        runtime_force_interpret();
        EXPECT_EQ(g_cpu.R[15], e2e::kStoreHalf + 4);
        return g_runtime_cycles - before;
    };
    const uint64_t plain = store_cycles(0x0400);
    const uint64_t with_dma = store_cycles(0x8400);
    EXPECT_EQ(with_dma - plain, 18u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(bus_read_u32(0x03002000u + 4 * i), 0xFACE0000u + i);
}

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST_F(ForceInterp, IrqLogCsvShowsOnlyTheEnabledSources)
{
    // The hblank flag is raised (DISPSTAT bit 4) but not enabled in IE: at
    // the vblank IF is 0x0003 and the logged source is IE & IF = 0x0001.
    m_->enable_irqs(0x0018, 0x0001, e2e::kIrqAckHandler);
    const std::vector<IrqLogEntry> log = run_irqs(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].src, 1u);

    const std::string path = ostrel_test::process_temp_path("e2e_irq", ".csv");
    const uint32_t written = runtime_irq_log_write_csv(path.c_str());
    const std::vector<std::string> lines = lines_of(path);
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), written + 1u);
    EXPECT_EQ(lines[0], "seq,cycles,src,ret,cpsr,from_halt");
    EXPECT_EQ(lines.back(), std::to_string(written - 1) + ",197127,0x0001,0x08000010,0x0000001f,1");
}

// ---- Logs switched on at start-up (OSTREL_INSN_TRACE=1, OSTREL_SWI_LOG=1;
// run in their own process by yield_env.cmake) --------------------------------

TEST_F(ForceInterp, LogsFingerprintTenInstructionsIntoGfp1)
{
    if (!g_runtime_insn_trace) GTEST_SKIP() << "needs OSTREL_INSN_TRACE=1 at start-up";
    g_cpu.R[15] = e2e::kTenAdds;
    for (int i = 0; i < 10; ++i) m_->step();
    EXPECT_EQ(g_cpu.R[0], 10u);

    const std::string path = ostrel_test::process_temp_path("e2e_fp", ".gfp");
    ASSERT_EQ(runtime_insn_fp_save(path.c_str()), 10u);
    const std::vector<uint8_t> f = e2e::read_binary(path);
    std::remove(path.c_str());
    ASSERT_EQ(f.size(), 816u);
    uint64_t count = 0;
    std::memcpy(&count, f.data() + 8, 8);
    EXPECT_EQ(count, 10u);
    uint64_t last_cycles = 0;
    for (uint32_t i = 0; i < 10; ++i) {
        uint64_t cycles;
        uint32_t pc, r0, r15;
        std::memcpy(&cycles, f.data() + 16 + 80 * i, 8);
        std::memcpy(&pc, f.data() + 16 + 80 * i + 8, 4);
        std::memcpy(&r0, f.data() + 16 + 80 * i + 16, 4);
        std::memcpy(&r15, f.data() + 16 + 80 * i + 16 + 60, 4);
        EXPECT_EQ(pc, e2e::kTenAdds + 4 * i);
        EXPECT_EQ(r15, pc);
        EXPECT_EQ(r0, i) << "the state before the instruction";
        if (i > 0) {
            EXPECT_GT(cycles, last_cycles);
        }
        last_cycles = cycles;
    }
}

TEST_F(ForceInterp, LogsSwiIntoItsCsv)
{
    if (!runtime_swi_log_enabled()) GTEST_SKIP() << "needs OSTREL_SWI_LOG at start-up";
    bus_write_u32(e2e::kBiosIrqFlags, 0x00000005u);
    g_cpu.R[0] = 0x11;
    g_cpu.R[1] = 0x22;
    g_cpu.R[2] = 0x33;
    g_cpu.R[14] = 0x08000123u;
    g_cpu.R[15] = e2e::kSwiCall;
    const uint32_t before = runtime_swi_log_count();
    const uint64_t clock = g_runtime_cycles;
    // One step: the SWI enters the BIOS, which the bridge runs until it
    // returns to the instruction after the SWI.
    m_->step();
    ASSERT_EQ(runtime_swi_log_count(), before + 1);
    EXPECT_EQ(g_cpu.R[15], e2e::kSwiCall + 4);
    EXPECT_EQ(g_cpu.cpsr & CPSR_MODE_MASK, CPU_MODE_SYS);

    const std::string path = ostrel_test::process_temp_path("e2e_swi", ".csv");
    const uint32_t written = runtime_swi_log_write_csv(path.c_str());
    const std::vector<std::string> lines = lines_of(path);
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), written + 1u);
    EXPECT_EQ(lines[0], "seq,cycles,imm,ret,r0,r1,r2,lr,iwflags");
    EXPECT_EQ(lines.back(), std::to_string(written - 1) + "," + std::to_string(clock) +
                                ",2097152,0x08000144,0x00000011,0x00000022,0x00000033,0x08000123,0x00000005");
}

}  // namespace
