// The C-linkage bus functions: I/O pre-sync, observable-access counting, the
// last-I/O record, latches, the read hook and the active-bus bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/trace.h"
#include "runtime/scheduler_machine.h"

namespace {

using ostrel::test::Machine;

// Cycles the PPU has advanced since the start of `start_line` (same frame).
uint32_t ppu_elapsed(const gba::GbaPpu& ppu, uint32_t start_line)
{
    // Adds whole lines, whole dots and the leftover cycles to get an exact count. The subtraction
    // is unsigned, so a PPU that has wrapped into a new frame would give a huge number.
    return (ppu.line - start_line) * gba::kPpuCyclesPerLine + ppu.dot * gba::kPpuCyclesPerDot + ppu.cycle_residue;
}

// GoogleTest builds a new Machine for each test. The tests compare global counters with absolute
// numbers without clearing them, so they depend on that setup starting the counters at zero.
class BusInterfaceTest : public ::testing::Test {
protected:
    Machine m;
};

TEST_F(BusInterfaceTest, IoReadAppliesPendingCyclesFirstAndRecordsTheAccess)
{
    g_cpu.R[15] = 0x08000400;
    g_runtime_pending_cycles = 1000;
    const uint16_t vcount = bus_read_u16(0x04000006);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
    EXPECT_EQ(ppu_elapsed(*m.ppu, 0), 1000u);
    EXPECT_EQ(vcount, 0u);  // 1000 cycles stay inside line 0
    EXPECT_EQ(g_runtime_last_io_pc, 0x08000400u);
    EXPECT_EQ(g_runtime_last_io_width, 2u);
    EXPECT_EQ(g_runtime_last_io_addr, 0x04000006u);
    // One for the catch-up, one for the I/O read itself.
    EXPECT_EQ(g_runtime_observable_accesses, 2u);
}

TEST_F(BusInterfaceTest, IoReadSeesTheLineReachedByThePendingCycles)
{
    g_runtime_pending_cycles = 3 * gba::kPpuCyclesPerLine + 8;
    EXPECT_EQ(bus_read_u8(0x04000006), 3u);
    EXPECT_EQ(g_runtime_last_io_width, 1u);
}

TEST_F(BusInterfaceTest, NonIoAccessesDoNotCatchUp)
{
    g_runtime_pending_cycles = 500;
    // 77 is a marker: a catch-up would recompute the budget and overwrite it, so finding it
    // unchanged shows that work RAM accesses leave the clock alone.
    g_runtime_event_budget = 77;
    bus_read_u32(0x03000000);
    bus_write_u8(0x02000000, 0x5A);
    EXPECT_EQ(g_runtime_pending_cycles, 500u);
    EXPECT_EQ(g_runtime_event_budget, 77);
    EXPECT_EQ(ppu_elapsed(*m.ppu, 0), 0u);
    EXPECT_EQ(m.bus->ewram()[0], 0x5A);
    EXPECT_EQ(g_runtime_last_io_addr, 0u);
}

struct CountCase {
    uint32_t addr;
    bool counted;
};

class ObservableReadTest : public BusInterfaceTest, public ::testing::WithParamInterface<CountCase> {};

// No cycles are pending here, so an I/O read adds 1 for itself and nothing for a catch-up.
// KEYINPUT therefore expects 1, while the first test, with 1000 cycles pending, expects 2.
TEST_P(ObservableReadTest, ReadCountsOnlyWhatTheProgramCouldObserve)
{
    const CountCase c = GetParam();
    bus_read_u16(c.addr);
    EXPECT_EQ(g_runtime_observable_accesses, c.counted ? 1u : 0u) << std::hex << c.addr;
}

// 0x00003FFE is the last BIOS halfword and not counted; 0x00004000 is the first address past it
// and is. In ROM, offset 0xC8 counts but 0xCC does not, and the mirror at 0x0A000000 follows the
// same offsets.
INSTANTIATE_TEST_SUITE_P(Regions, ObservableReadTest,
                         ::testing::Values(CountCase{0x00000100, false},  // BIOS
                                           CountCase{0x00003FFE, false},
                                           CountCase{0x00004000, true},   // unmapped low area
                                           CountCase{0x02000000, false},  // EWRAM
                                           CountCase{0x03FFFFFE, false},  // IWRAM mirror
                                           CountCase{0x04000130, true},   // KEYINPUT
                                           CountCase{0x05000000, true},   // palette
                                           CountCase{0x06000000, true},   // VRAM
                                           CountCase{0x07000000, true},   // OAM
                                           CountCase{0x08000100, false},  // ROM
                                           CountCase{0x080000C0, true},   // GPIO data
                                           CountCase{0x080000C4, true},   // GPIO direction
                                           CountCase{0x080000C8, true},   // GPIO control
                                           CountCase{0x080000CC, false},
                                           CountCase{0x0A0000C4, true},  // GPIO through a ROM mirror
                                           CountCase{0x0DFFFFFE, false}, CountCase{0x0E000000, true},  // save area
                                           CountCase{0x10000000, true}));

TEST_F(BusInterfaceTest, EveryWriteCounts)
{
    bus_write_u8(0x02000000, 1);
    bus_write_u16(0x03000000, 2);
    bus_write_u32(0x06000000, 3);
    EXPECT_EQ(g_runtime_observable_accesses, 3u);
}

TEST_F(BusInterfaceTest, ReadsSetTheBusLatchesFromTheReadingInstruction)
{
    // The two reads run from BIOS in ARM state and then from ROM in Thumb state. They expect
    // opposite latch values, so a latch left over from the first would fail the second.
    g_cpu.R[15] = 0x00000130;
    g_cpu.cpsr = CPU_MODE_SVC;
    bus_read_u32(0x03000000);
    EXPECT_EQ(m.bus->bios_readable, 1u);
    EXPECT_EQ(m.bus->latch_pc, 0x00000130u);
    EXPECT_EQ(m.bus->latch_thumb, 0u);

    g_cpu.R[15] = 0x08000200;
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    bus_read_u8(0x02000000);
    EXPECT_EQ(m.bus->bios_readable, 0u);
    EXPECT_EQ(m.bus->latch_pc, 0x08000200u);
    EXPECT_EQ(m.bus->latch_thumb, 1u);
}

struct HookCall {
    uint32_t pc, addr, width, value;
};
std::vector<HookCall> g_hook_calls;
// Becomes the hook's return value: 0 keeps the value read, 1 replaces it with what the hook stored
// through out.
uint32_t g_hook_answer = 0;
uint32_t g_hook_out = 0;

// Stores to out even when it answers 0, so a test can tell whether the runtime takes the output
// without looking at the answer.
int recording_read_hook(uint32_t pc, uint32_t addr, uint32_t width, uint32_t value, uint32_t* out)
{
    g_hook_calls.push_back({pc, addr, width, value});
    *out = g_hook_out;
    return static_cast<int>(g_hook_answer);
}

TEST_F(BusInterfaceTest, ReadHookSeesTheValueAndMayReplaceIt)
{
    g_hook_calls.clear();
    // Little-endian bytes: the word reads as 0x12345678 and the halfword at the same address as
    // 0x5678.
    std::memcpy(m.bus->ewram() + 0x10, "\x78\x56\x34\x12", 4);
    g_runtime_read_hook = recording_read_hook;
    g_cpu.R[15] = 0x08000300;
    g_hook_answer = 0;
    g_hook_out = 0xDEAD;
    EXPECT_EQ(bus_read_u32(0x02000010), 0x12345678u);
    g_hook_answer = 1;
    EXPECT_EQ(bus_read_u16(0x02000010), 0xDEADu);
    ASSERT_EQ(g_hook_calls.size(), 2u);
    EXPECT_EQ(g_hook_calls[0].pc, 0x08000300u);
    EXPECT_EQ(g_hook_calls[0].addr, 0x02000010u);
    EXPECT_EQ(g_hook_calls[0].width, 4u);
    EXPECT_EQ(g_hook_calls[0].value, 0x12345678u);
    EXPECT_EQ(g_hook_calls[1].width, 2u);
    EXPECT_EQ(g_hook_calls[1].value, 0x5678u);
}

// Uses no Machine, so no bus stands behind the calls. The assertion guards that, since a bus left
// active would answer the reads itself.
TEST(BusInterfaceNoBus, ReadsAreZeroAndWritesOnlyCount)
{
    ostrel::test::reset_runtime_clock_state();
    ASSERT_EQ(runtime_active_bus(), nullptr);
    EXPECT_EQ(bus_read_u32(0x02000000), 0u);
    EXPECT_EQ(bus_read_u16(0x04000006), 0u);
    EXPECT_EQ(bus_read_u8(0x08000000), 0u);
    g_runtime_observable_accesses = 0;
    bus_write_u32(0x02000000, 1);
    bus_write_u16(0x04000000, 2);
    bus_write_u8(0x03000000, 3);
    EXPECT_EQ(g_runtime_observable_accesses, 3u);
    // With a bus and the reset wait states the same ROM word costs 8; without one it costs 1.
    EXPECT_EQ(runtime_mem_cycles(0x08000000, 4, 0), 1u);

    g_hook_calls.clear();
    g_hook_answer = 1;
    g_hook_out = 0xBEEF;
    g_runtime_read_hook = recording_read_hook;
    EXPECT_EQ(bus_read_u16(0x02000000), 0xBEEFu);
    ASSERT_EQ(g_hook_calls.size(), 1u);
    EXPECT_EQ(g_hook_calls[0].value, 0u);
    // No fixture tears this test down, so the hook has to be removed here or later reads would
    // still call it.
    g_runtime_read_hook = nullptr;
}

TEST_F(BusInterfaceTest, IoWriteResynchronisesAndCollectsDmaSteal)
{
    // The first write below drains these 100 cycles. g_runtime_cycles stays 0 through that, so its
    // later value comes from the DMA alone.
    g_runtime_pending_cycles = 100;
    // DMA3 immediate, 4 halfwords EWRAM -> EWRAM.
    bus_write_u32(0x040000D4, 0x02000000);
    bus_write_u32(0x040000D8, 0x02000100);
    bus_write_u16(0x040000DC, 4);
    ASSERT_EQ(g_runtime_pending_cycles, 0u);
    EXPECT_EQ(g_runtime_cycles, 0u);
    // Bit 15 enables the channel and the start timing bits are 0, so the transfer runs inside this
    // write. Its stolen cycles then move from g_runtime_dma_stolen into g_runtime_cycles and on to
    // the devices.
    bus_write_u16(0x040000DE, 0x8000);
    EXPECT_EQ(m.io().dma_runs[3], 1u);
    EXPECT_EQ(g_runtime_dma_stolen, 0u);
    EXPECT_GT(g_runtime_cycles, 0u);  // the stolen cycles
    // The devices saw the pre-synced cycles and then the stolen ones.
    EXPECT_EQ(ppu_elapsed(*m.ppu, 0), 100u + g_runtime_cycles);
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
    // Cycles left before H-blank on the current line. The budget must be the nearer of this and
    // the next APU event, or the CPU could run past a device event.
    const int64_t to_hblank = int64_t{gba::kPpuHblankDot} * gba::kPpuCyclesPerDot - ppu_elapsed(*m.ppu, 0);
    EXPECT_EQ(g_runtime_event_budget, std::min<int64_t>(to_hblank, m.bus->apu.cycles_until_event()));
}

TEST_F(BusInterfaceTest, CountingOnlyAndShadowRunSkipTheCatchUp)
{
    for (int mode = 0; mode < 2; ++mode) {
        // Mode 0 tests counting-only alone and mode 1 the shadow run alone; each must hold the
        // pending cycles back by itself.
        g_runtime_counting_only = mode == 0;
        g_runtime_shadow_run = mode == 1;
        g_runtime_pending_cycles = 300;
        bus_read_u16(0x04000006);
        bus_write_u16(0x04000000, 0);
        runtime_flush_pending_cycles();
        EXPECT_EQ(g_runtime_pending_cycles, 300u) << mode;
        EXPECT_EQ(ppu_elapsed(*m.ppu, 0), 0u) << mode;
    }
    g_runtime_counting_only = 0;
    g_runtime_shadow_run = 0;
    runtime_flush_pending_cycles();
    EXPECT_EQ(g_runtime_pending_cycles, 0u);
    EXPECT_EQ(ppu_elapsed(*m.ppu, 0), 300u);
}

TEST_F(BusInterfaceTest, HighReadsAreTracedWhenTheRingIsOn)
{
    runtime_trace_reset();
    g_runtime_trace_on = 1;
    g_cpu.R[15] = 0x08000500;
    const uint8_t value = bus_read_u8(0x0E000010);
    bus_read_u32(0x08000000);  // below 0x0E000000: not traced
    RuntimeTraceEntry e[4] = {};
    // There is room for four entries but one is copied, so the ROM read left no event. aux holds
    // the access width, 1 for a byte.
    ASSERT_EQ(runtime_trace_copy_last(e, 4), 1u);
    EXPECT_EQ(e[0].kind, RUNTIME_TRACE_MEM_READ);
    EXPECT_EQ(e[0].pc, 0x08000500u);
    EXPECT_EQ(e[0].addr, 0x0E000010u);
    EXPECT_EQ(e[0].value, value);
    EXPECT_EQ(e[0].aux, 1u);
    g_runtime_trace_on = 0;
    runtime_trace_reset();
}

struct CycleCase {
    uint32_t addr, width, sequential, cycles;
};

TEST_F(BusInterfaceTest, MemCyclesFollowTheResetWaitStates)
{
    // A halfword costs 1 plus its waits, and a 16-bit region splits a word in two. ROM has 4 first
    // and 2 sequential waits, so a non-sequential word is (1 + 4) + (1 + 2) = 8 and a sequential
    // one 3 + 3 = 6.
    const CycleCase cases[] = {
        {0x02000000, 2, 0, 3}, {0x02000000, 4, 1, 6}, {0x03000000, 4, 0, 1}, {0x06000000, 4, 0, 2},
        {0x08000000, 2, 0, 5}, {0x08000000, 2, 1, 3}, {0x08000000, 4, 0, 8}, {0x08000000, 4, 1, 6},
    };
    for (const CycleCase& c : cases) {
        EXPECT_EQ(runtime_mem_cycles(c.addr, c.width, c.sequential), c.cycles) << std::hex << c.addr << " w" << c.width;
    }
}

TEST_F(BusInterfaceTest, ShadowRunPrefetchAdjustLeavesThePrefetchHeadAlone)
{
    g_runtime_waits.prefetch_enabled = 1;
    g_runtime_waits.prefetch_head = 0x08000108;
    g_runtime_shadow_run = 1;
    // The parentheses stop a function-like macro of this name from expanding, so the function
    // itself is called. Its result is the change to the 6 base cycles, not the new total.
    const uint32_t shadow = (runtime_prefetch_adjust)(6, 0x08000100, 1);
    EXPECT_EQ(g_runtime_waits.prefetch_head, 0x08000108u);
    g_runtime_shadow_run = 0;
    // Works on a copy because prefetch_adjust may move the head in the table it is given; the copy
    // then supplies the head expected after the real call.
    GbaWaitStates expected_table = g_runtime_waits;
    const uint32_t expected = GbaWaitStates::prefetch_adjust(expected_table, 6, 0x08000100, true) - 6;
    EXPECT_EQ(shadow, expected);
    EXPECT_EQ((runtime_prefetch_adjust)(6, 0x08000100, 1), expected);
    EXPECT_EQ(g_runtime_waits.prefetch_head, expected_table.prefetch_head);
}

TEST(BusInterfaceActiveBus, MakingABusCurrentSharesItsWaitTable)
{
    ostrel::test::reset_runtime_clock_state();
    auto bus = std::make_unique<gba::GbaBus>();
    runtime_set_active_bus(bus.get());
    EXPECT_EQ(runtime_active_bus(), bus.get());
    EXPECT_EQ(gba::gba_bus_current(), bus.get());
    EXPECT_EQ(bus->active_waits, &g_runtime_waits);

    // In 0x4317, bits 2-3 hold 1, which selects 3 first-access waits; bit 4 is set for 1
    // sequential wait; bit 14 turns prefetch on.
    bus_write_u16(0x04000204, 0x4317);  // WS0 3/1, prefetch on
    EXPECT_EQ(g_runtime_waits.n16[8], 3u);
    EXPECT_EQ(g_runtime_waits.s16[8], 1u);
    EXPECT_EQ(g_runtime_waits.prefetch_enabled, 1u);

    // Detaching must keep the guest's settings in own_waits before the runtime's table is reset,
    // otherwise the 3 would be lost to the default 4.
    runtime_set_active_bus(nullptr);
    EXPECT_EQ(runtime_active_bus(), nullptr);
    EXPECT_EQ(gba::gba_bus_current(), nullptr);
    EXPECT_EQ(bus->active_waits, &bus->own_waits);
    EXPECT_EQ(bus->own_waits.n16[8], 3u);   // the bus keeps what the guest set
    EXPECT_EQ(g_runtime_waits.n16[8], 4u);  // the runtime is back at the defaults
    EXPECT_EQ(g_runtime_waits.s16[8], 2u);
    EXPECT_EQ(g_runtime_waits.prefetch_enabled, 0u);
}

TEST(BusInterfaceActiveBus, MakingABusCurrentHandsItsIoTheRuntimeClockAndPc)
{
    ostrel::test::reset_runtime_clock_state();
    auto bus = std::make_unique<gba::GbaBus>();
    EXPECT_EQ(bus->io.clock.now(), 0u);
    EXPECT_EQ(bus->io.clock.guest_pc(), 0u);
    runtime_set_active_bus(bus.get());
    // Set after the bus became current, so matching results show that the clock reads the globals
    // live and did not copy them on activation.
    g_runtime_cycles = 123456;
    g_cpu.R[15] = 0x08000ABC;
    EXPECT_EQ(bus->io.clock.now(), 123456u);
    EXPECT_EQ(bus->io.clock.guest_pc(), 0x08000ABCu);
    runtime_set_active_bus(nullptr);
    g_cpu.R[15] = 0;
    g_runtime_cycles = 0;
}

TEST(BusInterfaceActiveBus, ActivePpuIsStored)
{
    gba::GbaPpu ppu;
    runtime_set_active_ppu(&ppu);
    EXPECT_EQ(runtime_active_ppu(), &ppu);
    runtime_set_active_ppu(nullptr);
    EXPECT_EQ(runtime_active_ppu(), nullptr);
}

}  // namespace
