#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "armv4t/bus.h"
#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/io/io.h"
#include "hardware/ppu/ppu_geometry.h"

namespace {

// Flat test memory: EWRAM at 0x02, IWRAM at 0x03, I/O at 0x04 (forwarded to
// the I/O block), ROM at 0x08-0x0D. Every region costs 1 unless told.
class FakeBus : public armv4t::Bus {
public:
    explicit FakeBus(gba::GbaIo* io) : io_(io)
    {
        for (int r = 0; r < 16; ++r) n_cost[r] = s_cost[r] = 1;
    }

    uint8_t read8(uint32_t addr) override
    {
        if (region(addr) == 4) return io_->read8(addr - 0x04000000);
        uint8_t* p = at(addr);
        return p ? *p : 0;
    }
    uint16_t read16(uint32_t addr) override
    {
        if (region(addr) == 4) return io_->read16(addr - 0x04000000);
        return static_cast<uint16_t>(read8(addr) | (read8(addr + 1) << 8));
    }
    uint32_t read32(uint32_t addr) override
    {
        if (region(addr) == 4) return io_->read32(addr - 0x04000000);
        return static_cast<uint32_t>(read16(addr)) | (static_cast<uint32_t>(read16(addr + 2)) << 16);
    }
    void write8(uint32_t addr, uint8_t value) override
    {
        if (region(addr) == 4) return io_->write8(addr - 0x04000000, value);
        if (uint8_t* p = at(addr)) *p = value;
    }
    void write16(uint32_t addr, uint16_t value) override
    {
        writes.push_back({addr, value, 2});
        if (region(addr) == 4) return io_->write16(addr - 0x04000000, value);
        write8(addr, static_cast<uint8_t>(value));
        write8(addr + 1, static_cast<uint8_t>(value >> 8));
    }
    void write32(uint32_t addr, uint32_t value) override
    {
        writes.push_back({addr, value, 4});
        if (region(addr) == 4) return io_->write32(addr - 0x04000000, value);
        for (int i = 0; i < 4; ++i) write8(addr + i, static_cast<uint8_t>(value >> (8 * i)));
    }
    uint32_t access_cycles(uint32_t addr, uint32_t width, bool sequential) override
    {
        const uint32_t r = region(addr) & 0xF;
        const uint32_t base = sequential ? s_cost[r] : n_cost[r];
        return width == 4 && (r == 2 || r >= 8) ? base * 2 : base;  // 16-bit buses take two accesses
    }
    uint32_t wait_states(uint32_t, bool, bool) override { return 0; }
    uint32_t prefetch_adjust(uint32_t, uint32_t, bool) override { return 0; }

    void put16(uint32_t addr, uint16_t v)
    {
        *at(addr) = static_cast<uint8_t>(v);
        *at(addr + 1) = static_cast<uint8_t>(v >> 8);
    }
    uint16_t get16(uint32_t addr) { return static_cast<uint16_t>(*at(addr) | (*at(addr + 1) << 8)); }
    void put32(uint32_t addr, uint32_t v)
    {
        put16(addr, static_cast<uint16_t>(v));
        put16(addr + 2, static_cast<uint16_t>(v >> 16));
    }
    uint32_t get32(uint32_t addr) { return get16(addr) | (static_cast<uint32_t>(get16(addr + 2)) << 16); }

    struct Write {
        uint32_t addr;
        uint32_t value;
        uint32_t width;
    };
    std::vector<Write> writes;
    uint32_t n_cost[16];
    uint32_t s_cost[16];

private:
    static uint32_t region(uint32_t addr) { return addr >> 24; }
    uint8_t* at(uint32_t addr)
    {
        switch (region(addr)) {
        case 2: return &ewram_[addr & 0x3FFFF];
        case 3: return &iwram_[addr & 0x7FFF];
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13: return &rom_[addr & 0xFFFFF];
        default: return nullptr;
        }
    }

    gba::GbaIo* io_;
    std::vector<uint8_t> ewram_ = std::vector<uint8_t>(0x40000);
    std::vector<uint8_t> iwram_ = std::vector<uint8_t>(0x8000);
    std::vector<uint8_t> rom_ = std::vector<uint8_t>(0x100000);
};

// An I/O block whose DMA runs on a fake bus that forwards I/O back to it.
struct IoOnFakeBus {
    gba::GbaIo io{nullptr, &bus};
    FakeBus bus{&io};
};

uint32_t base_of(int ch)
{
    return 0x0B0u + 12u * static_cast<uint32_t>(ch);
}

// Sets SAD, DAD and CNT_L, then CNT_H with a halfword write.
void program_channel(gba::GbaIo& io, int ch, uint32_t sad, uint32_t dad, uint16_t count, uint16_t cnt_h)
{
    io.write32(base_of(ch), sad);
    io.write32(base_of(ch) + 4, dad);
    io.write16(base_of(ch) + 8, count);
    io.write16(base_of(ch) + 10, cnt_h);
}

// The I/O block runs its DMA on the fake bus; `apu` (may be null) is the APU
// it is built with.
class DmaTest : public ::testing::Test {
protected:
    explicit DmaTest(gba::GbaApu* apu = nullptr) : io(nullptr, &bus, apu) { io.clock.stolen = &stolen; }

    void program(int ch, uint32_t sad, uint32_t dad, uint16_t count, uint16_t cnt_h)
    {
        program_channel(io, ch, sad, dad, count, cnt_h);
    }
    uint16_t cnt_h(int ch) { return io.read16(base_of(ch) + 10); }
    // The devices' time a scanline on: a transfer of a few units has ended.
    void a_line_later() { io.tick_timers(gba::kPpuCyclesPerLine); }
    void fill_rom16(uint32_t addr, uint32_t units)
    {
        for (uint32_t i = 0; i < units; ++i) bus.put16(addr + 2 * i, static_cast<uint16_t>(0x1000 + i));
    }

    gba::GbaIo io;
    FakeBus bus{&io};
    uint32_t stolen = 0;  // what DMA handed the clock
};

TEST_F(DmaTest, WordWriteOfCountAndControlStartsImmediateTransfer)
{
    fill_rom16(0x08000000, 5);
    io.write32(base_of(3), 0x08000000);
    io.write32(base_of(3) + 4, 0x02000000);
    io.write32(base_of(3) + 8, 0x80000004);

    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bus.get16(0x02000000 + 2 * i), 0x1000 + i) << i;
    EXPECT_EQ(bus.get16(0x02000008), 0);  // exactly four units
    EXPECT_EQ(io.dma_words[3], 4u);
    EXPECT_EQ(io.dma_runs[3], 1u);
    EXPECT_EQ(cnt_h(3) & 0x8000, 0);
    // Address registers read back as written.
    EXPECT_EQ(io.read32(base_of(3)), 0x08000000u);
    EXPECT_EQ(io.read32(base_of(3) + 4), 0x02000000u);
}

struct CountCase {
    int channel;
    uint16_t cnt_l;
    uint32_t units;
};

void PrintTo(const CountCase& c, std::ostream* os)
{
    *os << "channel " << c.channel << " count " << c.cnt_l;
}

class DmaCountTest : public DmaTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(DmaCountTest, CountZeroMeansFullRange)
{
    const CountCase c = GetParam();
    program(c.channel, 0x08000000, 0x02000000, c.cnt_l, 0x8000);
    EXPECT_EQ(io.dma_words[c.channel], c.units);
    EXPECT_EQ(bus.writes.size(), c.units);
    EXPECT_EQ(bus.writes.back().addr, 0x02000000u + 2 * (c.units - 1));
}

INSTANTIATE_TEST_SUITE_P(Counts, DmaCountTest,
                         ::testing::Values(CountCase{3, 0, 0x10000}, CountCase{0, 0, 0x4000}, CountCase{1, 0, 0x4000},
                                           CountCase{2, 0, 0x4000}, CountCase{0, 0x8000, 0x8000}, CountCase{3, 1, 1}));

struct StepCase {
    const char* name;
    uint16_t timing;       // CNT_H bits 12-13
    uint16_t src_control;  // 0-3
    uint16_t dst_control;  // 0-3
    int32_t src_step;      // bytes per unit
    int32_t dst_step;
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

class DmaStepTest : public DmaTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(DmaStepTest, AddressControlsStepPerTransferKind)
{
    const StepCase c = GetParam();
    const uint32_t src = 0x08000100;
    const uint32_t dst = 0x02000100;
    fill_rom16(0x080000F0, 32);
    const uint16_t control =
        static_cast<uint16_t>(0x8000 | (c.timing << 12) | (c.src_control << 7) | (c.dst_control << 5));
    program(0, src, dst, 3, control);
    if (c.timing != 0) io.trigger_dma(c.timing);

    ASSERT_EQ(bus.writes.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t s = src + static_cast<uint32_t>(c.src_step * static_cast<int32_t>(i));
        EXPECT_EQ(bus.writes[i].addr, dst + static_cast<uint32_t>(c.dst_step * static_cast<int32_t>(i))) << i;
        EXPECT_EQ(bus.writes[i].value, bus.get16(s)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, DmaStepTest,
    ::testing::Values(StepCase{"ImmSrcInc", 0, 0, 0, 2, 2}, StepCase{"ImmSrcDec", 0, 1, 0, -2, 2},
                      StepCase{"ImmSrcFixed", 0, 2, 0, 0, 2}, StepCase{"ImmSrc3Increments", 0, 3, 0, 2, 2},
                      StepCase{"ImmDstDec", 0, 0, 1, 2, -2}, StepCase{"ImmDstFixed", 0, 0, 2, 2, 0},
                      StepCase{"ImmDst3Increments", 0, 0, 3, 2, 2}, StepCase{"VblankSrcInc", 1, 0, 0, 2, 2},
                      StepCase{"VblankSrcDec", 1, 1, 0, -2, 2}, StepCase{"VblankSrcFixed", 1, 2, 0, 0, 2},
                      StepCase{"VblankSrc3Fixed", 1, 3, 0, 0, 2}, StepCase{"HblankDstDec", 2, 0, 1, 2, -2},
                      StepCase{"HblankDstFixed", 2, 0, 2, 2, 0}, StepCase{"HblankDst3Increments", 2, 0, 3, 2, 2}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST_F(DmaTest, ImmediateTransferMasksAddressesToUnitAndUsesRegisters)
{
    bus.put32(0x08000010, 0xCAFEBABE);
    // 32-bit units: low two bits of both addresses are dropped, top nibble too.
    program(0, 0xF8000013, 0x02000022, 1, 0x8400);
    ASSERT_EQ(bus.writes.size(), 1u);
    EXPECT_EQ(bus.writes[0].addr, 0x02000020u);
    EXPECT_EQ(bus.writes[0].width, 4u);
    EXPECT_EQ(bus.get32(0x02000020), 0xCAFEBABEu);
    // Latched at the enable edge, not moved by the immediate transfer.
    EXPECT_EQ(io.dma_next_source[0], 0x08000013u);
    EXPECT_EQ(io.dma_next_dest[0], 0x02000022u);
}

TEST_F(DmaTest, ImmediateRepeatStaysEnabledAndEndIrqRaisesChannelBit)
{
    program(2, 0x08000000, 0x02000000, 2, 0x8000 | 0x4000 | 0x0200);
    EXPECT_EQ(cnt_h(2), 0xC200);
    EXPECT_EQ(io.if_flags(), 1u << 10);
    EXPECT_EQ(io.dma_runs[2], 1u);
}

TEST_F(DmaTest, ControlWriteWithEnableAlreadySetStartsNothing)
{
    program(1, 0x08000000, 0x02000000, 2, 0x8000 | 0x0200);  // repeat keeps it enabled
    ASSERT_EQ(io.dma_runs[1], 1u);
    io.write32(base_of(1), 0x08000100);
    io.write16(base_of(1) + 10, 0x8000 | 0x0200);
    EXPECT_EQ(io.dma_runs[1], 1u);
    EXPECT_EQ(io.dma_next_source[1], 0x08000000u);
}

TEST_F(DmaTest, ByteWritesToControlOnlyStore)
{
    io.write32(base_of(0), 0x08000000);
    io.write32(base_of(0) + 4, 0x02000000);
    io.write16(base_of(0) + 8, 1);
    io.write8(base_of(0) + 11, 0x80);
    EXPECT_EQ(cnt_h(0), 0x8000);
    EXPECT_EQ(io.dma_runs[0], 0u);
    EXPECT_EQ(io.dma_next_source[0], 0u);
    EXPECT_TRUE(bus.writes.empty());
}

TEST_F(DmaTest, NothingRunsWithoutBus)
{
    gba::GbaIo lone;  // built without a bus
    lone.clock.stolen = &stolen;
    program_channel(lone, 0, 0x08000000, 0x02000000, 4, 0x8000);
    program_channel(lone, 1, 0x08000000, 0x02000000, 4, 0x9000);
    lone.trigger_dma(1);
    lone.run_fifo_dma(1);
    EXPECT_EQ(lone.dma_runs[0] + lone.dma_runs[1], 0u);
    EXPECT_EQ(stolen, 0u);
    EXPECT_EQ(lone.dma_cycles(0x08000000, 0x02000000, false, 4), 0u);
}

TEST_F(DmaTest, VblankTransferRunsOnlyOnItsMode)
{
    program(0, 0x08000000, 0x02000000, 2, 0x9000);  // vblank, no repeat
    EXPECT_EQ(io.dma_runs[0], 0u);
    io.trigger_dma(2);
    EXPECT_EQ(io.dma_runs[0], 0u);
    io.trigger_dma(1);
    EXPECT_EQ(io.dma_runs[0], 1u);
    EXPECT_EQ(cnt_h(0), 0x1000);  // enable cleared without repeat
    EXPECT_EQ(io.dma_next_source[0], 0x08000004u);
    EXPECT_EQ(io.dma_next_dest[0], 0x02000004u);
    io.trigger_dma(1);
    EXPECT_EQ(io.dma_runs[0], 1u);
}

TEST_F(DmaTest, EnablingLatchesAddressesUntilReEnabled)
{
    fill_rom16(0x08000000, 0x100);
    program(3, 0x08000000, 0x02000000, 1, 0x9200);  // vblank, repeat
    io.write32(base_of(3), 0x08000080);             // ignored while enabled
    io.trigger_dma(1);
    EXPECT_EQ(bus.writes.back().value, bus.get16(0x08000000));

    io.write16(base_of(3) + 10, 0x1200);  // disable
    io.write16(base_of(3) + 10, 0x9200);  // enable again: latches the new SAD
    io.trigger_dma(1);
    EXPECT_EQ(bus.writes.back().value, bus.get16(0x08000080));
}

TEST_F(DmaTest, HblankRepeatWithDestControl3RestartsEveryLine)
{
    program(0, 0x08000000, 0x02000000, 4, static_cast<uint16_t>(0xA200 | (3 << 5)));
    io.trigger_dma(2);
    a_line_later();
    io.trigger_dma(2);
    ASSERT_EQ(bus.writes.size(), 8u);
    EXPECT_EQ(bus.writes[4].addr, 0x02000000u);     // second line starts again at DAD
    EXPECT_EQ(io.dma_next_source[0], 0x08000010u);  // the source continues
    EXPECT_EQ(io.dma_next_dest[0], 0x02000000u);
    EXPECT_EQ(cnt_h(0) & 0x8000, 0x8000);
}

TEST_F(DmaTest, HblankRepeatWithDestControl0Continues)
{
    program(0, 0x08000000, 0x02000000, 4, 0xA200);
    io.trigger_dma(2);
    a_line_later();
    io.trigger_dma(2);
    ASSERT_EQ(bus.writes.size(), 8u);
    EXPECT_EQ(bus.writes[4].addr, 0x02000008u);
    EXPECT_EQ(io.dma_next_dest[0], 0x02000010u);
    EXPECT_EQ(io.dma_runs[0], 2u);
    EXPECT_EQ(io.dma_words[0], 8u);
}

TEST_F(DmaTest, TimedTransferReadsCountEveryRunAndRunsChannelsInOrder)
{
    program(2, 0x08000000, 0x02000100, 1, 0x9200);
    program(1, 0x08000000, 0x02000000, 1, 0x9200);
    io.write16(base_of(2) + 8, 3);
    io.trigger_dma(1);
    ASSERT_EQ(bus.writes.size(), 4u);
    EXPECT_EQ(bus.writes[0].addr, 0x02000000u);  // channel 1 before channel 2
    EXPECT_EQ(bus.writes[1].addr, 0x02000100u);
    EXPECT_EQ(io.dma_words[2], 3u);
}

TEST_F(DmaTest, TimedEndIrqRaisesChannelBit)
{
    program(3, 0x08000000, 0x02000000, 1, 0xD000);
    io.trigger_dma(1);
    EXPECT_EQ(io.if_flags(), 1u << 11);
}

TEST_F(DmaTest, SpecialTimingNeverRunsOnVblankOrHblank)
{
    program(0, 0x08000000, 0x02000000, 1, 0xB000);
    program(3, 0x08000000, 0x02000000, 1, 0xB000);
    io.trigger_dma(1);
    io.trigger_dma(2);
    EXPECT_TRUE(bus.writes.empty());
}

// A timed transfer that takes longer than the time to its next trigger:
// triggers that come while it runs are not taken, the first after its
// cycles is, and enabling the channel again makes it take the next at once.
struct LongTransferCase {
    const char* name;
    int channel;
    int mode;  // 1 vblank, 2 hblank
    uint16_t cnt_h;
    uint32_t period;  // cycles from one trigger to the next
};

void PrintTo(const LongTransferCase& c, std::ostream* os)
{
    *os << c.name;
}

class DmaLongTransferTest : public DmaTest, public ::testing::WithParamInterface<LongTransferCase> {
protected:
    // 0x4000 halfwords from ROM (N 5, S 3) into EWRAM: 53 lines.
    static constexpr uint32_t kLongCost = 5 + 1 + 0x3FFF * (3 + 1) + 2;
    // One halfword from ROM: N + N + 2.
    static constexpr uint32_t kShortCost = 5 + 1 + 2;

    void SetUp() override
    {
        bus.n_cost[8] = 5;
        bus.s_cost[8] = 3;
    }
    void program_long(int ch, uint16_t cnt_h) { program(ch, 0x08000000, 0x02000000, 0x4000, 0x8000 | cnt_h); }
    void program_short(int ch, uint16_t cnt_h) { program(ch, 0x08000000, 0x02010000, 1, 0x8000 | cnt_h); }
    // Triggers every `period` cycles until `until` cycles from now have passed.
    void trigger_until(int mode, uint32_t period, uint32_t until)
    {
        for (uint32_t t = period; t <= until; t += period) {
            io.tick_timers(period);
            io.trigger_dma(mode);
        }
    }
};

TEST_P(DmaLongTransferTest, TriggersDuringTheTransferAreNotTaken)
{
    const LongTransferCase c = GetParam();
    program_long(c.channel, c.cnt_h);
    io.trigger_dma(c.mode);
    ASSERT_EQ(io.dma_runs[c.channel], 1u);
    ASSERT_EQ(stolen, kLongCost);
    const uint32_t before_end = kLongCost - kLongCost % c.period;
    trigger_until(c.mode, c.period, before_end);
    EXPECT_EQ(io.dma_runs[c.channel], 1u) << "taken while the first still ran";
    trigger_until(c.mode, c.period, c.period);
    EXPECT_EQ(io.dma_runs[c.channel], 2u);
    EXPECT_EQ(stolen, 2 * kLongCost);
    io.write16(base_of(c.channel) + 10, c.cnt_h);
    io.write16(base_of(c.channel) + 10, static_cast<uint16_t>(0x8000 | c.cnt_h));
    io.trigger_dma(c.mode);
    EXPECT_EQ(io.dma_runs[c.channel], 3u);
}

INSTANTIATE_TEST_SUITE_P(Timings, DmaLongTransferTest,
                         ::testing::Values(LongTransferCase{"Dma0Hblank", 0, 2, 0x2200, gba::kPpuCyclesPerLine},
                                           LongTransferCase{"Dma3Hblank", 3, 2, 0x2200, gba::kPpuCyclesPerLine},
                                           // A fifth of a frame: vblanks 1,000 cycles apart.
                                           LongTransferCase{"Dma1Vblank", 1, 1, 0x1200, 1000}),
                         [](const ::testing::TestParamInfo<LongTransferCase>& info) {
                             return std::string(info.param.name);
                         });

// A channel of higher priority (a lower number) takes its trigger during a
// long transfer of a lower one, whose end moves on by its cycles.
TEST_F(DmaLongTransferTest, HigherChannelTakesItsTriggersAndDelaysTheLongOne)
{
    // 16,600 halfwords on channel 3: 4 x 16,600 + 4 cycles, ending 116
    // cycles before the hblank of line 54 when nothing delays it.
    program(3, 0x08000000, 0x02000000, 16600, 0xA200);
    program_short(0, 0x2200);
    const uint32_t line = gba::kPpuCyclesPerLine;
    const uint64_t own_end = kShortCost + 4 * 16600 + 4;
    ASSERT_LT(own_end, 54u * line);
    io.trigger_dma(2);  // channel 0 first, then 3
    trigger_until(2, line, 53 * line);
    EXPECT_EQ(io.dma_runs[0], 54u) << "channel 0 takes every line";
    EXPECT_EQ(io.dma_runs[3], 1u);
    // Each of channel 0's 53 later transfers held channel 3 back 8 cycles:
    // it ends past the hblank of line 54.
    ASSERT_GT(own_end + 53 * kShortCost, 54u * line);
    trigger_until(2, line, line);
    EXPECT_EQ(io.dma_runs[3], 1u) << "taken before the cycles channel 0 took from it had passed";
    trigger_until(2, line, line);
    EXPECT_EQ(io.dma_runs[3], 2u);
}

// A channel of lower priority waits for a long transfer of a higher one:
// its short transfer ends after the long one, and it takes no trigger
// until then.
TEST_F(DmaLongTransferTest, LowerChannelWaitsForTheLongOne)
{
    program_long(0, 0x2200);
    program_short(3, 0x2200);
    io.trigger_dma(2);
    const uint32_t line = gba::kPpuCyclesPerLine;
    const uint32_t end = kLongCost + kShortCost;
    trigger_until(2, line, end - end % line);
    EXPECT_EQ(io.dma_runs[0], 1u);
    EXPECT_EQ(io.dma_runs[3], 1u) << "channel 3 took a trigger while it waited";
    trigger_until(2, line, line);
    EXPECT_EQ(io.dma_runs[0], 2u);
    EXPECT_EQ(io.dma_runs[3], 2u);
}

struct CostCase {
    const char* name;
    uint32_t src;
    uint32_t dst;
    uint16_t cnt_h;  // without enable
    uint16_t units;
    uint32_t expected;
};

void PrintTo(const CostCase& c, std::ostream* os)
{
    *os << c.name;
}

class DmaCostTest : public DmaTest, public ::testing::WithParamInterface<CostCase> {};

TEST_P(DmaCostTest, StolenCyclesFollowStartAddresses)
{
    const CostCase c = GetParam();
    bus.n_cost[8] = 5;  // ROM: N 5, S 3 (per 16-bit access)
    bus.s_cost[8] = 3;
    bus.n_cost[3] = 1;
    bus.s_cost[3] = 1;
    program(0, c.src, c.dst, c.units, static_cast<uint16_t>(0x8000 | c.cnt_h));
    if ((c.cnt_h & 0x3000) != 0) io.trigger_dma((c.cnt_h >> 12) & 3);
    EXPECT_EQ(stolen, c.expected);
    EXPECT_EQ(io.dma_cycles(c.src & 0x0FFFFFFE, c.dst, (c.cnt_h & 0x400) != 0, c.units), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Costs, DmaCostTest,
                         ::testing::Values(
                             // 1 + 1 + 3 x (1 + 1) + 2
                             CostCase{"Iwram16x4", 0x03000000, 0x03000100, 0x0000, 4, 10},
                             // 5 + 1 + 3 x (3 + 1) + 2
                             CostCase{"Rom16x4", 0x08000000, 0x03000000, 0x0000, 4, 20},
                             // 32-bit from ROM takes two 16-bit accesses: 10 + 1 + 1 x (6 + 1) + 2
                             CostCase{"Rom32x2", 0x08000000, 0x03000000, 0x0400, 2, 20},
                             // A single unit: N + N + 2
                             CostCase{"Vblank16x1", 0x08000000, 0x03000000, 0x1000, 1, 8}),
                         [](const ::testing::TestParamInfo<CostCase>& info) { return std::string(info.param.name); });

TEST_F(DmaTest, StolenCyclesAccumulateUntilTaken)
{
    program(0, 0x03000000, 0x03000100, 4, 0x8000);
    program(1, 0x03000000, 0x03000100, 4, 0x8000);
    EXPECT_EQ(stolen, 20u);
    EXPECT_EQ(io.dma_cycles(0x03000000, 0x03000100, false, 0), 0u);
}

TEST_F(DmaTest, TransferIntoIoRegistersGoesThroughTheBlock)
{
    // Copy a timer reload and a control word (enable) into timer 2.
    bus.put16(0x02000000, 0xFF00);
    bus.put16(0x02000002, 0x0080);
    program(0, 0x02000000, 0x04000108, 2, 0x8000);
    EXPECT_EQ(io.timer_reload[2], 0xFF00);
    EXPECT_EQ(io.timer_control[2], 0x0080);
    EXPECT_EQ(io.read16(0x108), 0xFF00);
}

// ---- Sound FIFO transfers ---------------------------------------------------

TEST_F(DmaTest, FifoTransferMovesFourWordsPerRequest)
{
    for (uint32_t i = 0; i < 8; ++i) bus.put32(0x02000000 + 4 * i, 0x11110000u + i);
    program(1, 0x02000000, 0x040000A0, 0, 0xB640);  // enable, special, 32-bit, repeat, fixed dest
    EXPECT_EQ(io.dma_runs[1], 0u);

    io.run_fifo_dma(1);
    ASSERT_EQ(bus.writes.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bus.writes[i].addr, 0x040000A0u);
        EXPECT_EQ(bus.writes[i].value, 0x11110000u + i);
    }
    EXPECT_EQ(io.dma_next_source[1], 0x02000010u);
    EXPECT_EQ(io.dma_next_dest[1], 0x040000A0u);
    a_line_later();
    io.run_fifo_dma(1);
    EXPECT_EQ(bus.writes.back().value, 0x11110007u);
    EXPECT_EQ(io.dma_runs[1], 2u);
    EXPECT_EQ(io.dma_words[1], 8u);
    EXPECT_EQ(cnt_h(1), 0xB640);
    // N(s) + N(d) + 3 x (S(s) + S(d)) + 2 at width 4: EWRAM doubles, I/O does not.
    EXPECT_EQ(stolen, 2u * (2 + 1 + 3 * (2 + 1) + 2));
}

TEST_F(DmaTest, FifoTransferNeedsSpecialTimingAnd32BitUnits)
{
    program(1, 0x02000000, 0x040000A0, 0, 0xB240);  // bit 10 clear
    io.run_fifo_dma(1);
    program(2, 0x02000000, 0x040000A4, 0, 0x9640);  // vblank timing
    io.run_fifo_dma(2);
    io.run_fifo_dma(0);  // not a FIFO channel
    io.run_fifo_dma(3);
    EXPECT_TRUE(bus.writes.empty());
    EXPECT_EQ(io.dma_runs[1] + io.dma_runs[2], 0u);
}

TEST_F(DmaTest, FifoTransferFallsBackToRegistersWhenNothingLatched)
{
    bus.put32(0x02000040, 0xABCD0123);
    io.write32(base_of(2), 0x02000040);
    io.write32(base_of(2) + 4, 0x040000A4);
    io.write8(base_of(2) + 10, 0x40);  // byte writes: stored, nothing latched
    io.write8(base_of(2) + 11, 0xF6);
    ASSERT_EQ(io.dma_next_source[2], 0u);
    io.run_fifo_dma(2);
    ASSERT_EQ(bus.writes.size(), 4u);
    EXPECT_EQ(bus.writes[0].addr, 0x040000A4u);
    EXPECT_EQ(bus.writes[0].value, 0xABCD0123u);
    EXPECT_EQ(io.dma_next_source[2], 0x02000050u);
    EXPECT_EQ(io.if_flags(), 1u << 10);  // end IRQ (bit 14) on channel 2
}

// Timer 0 overflows clock FIFO A; a FIFO that is short of data before the
// sample is taken asks for one refill on channel 1.
class FifoTimerTest : public DmaTest {
protected:
    // The APU is built after the fixture's I/O block, which only keeps its
    // address.
    FifoTimerTest() : DmaTest(&apu)
    {
        program(1, 0x02000000, 0x040000A0, 0, 0xB640);
        program(2, 0x02000100, 0x040000A4, 0, 0xB640);
        io.write16(0x100, 0xFFFF);  // timer 0 overflows every cycle
        io.write16(0x102, 0x0080);
    }
    void SetUp() override
    {
        apu.fifo_a.count = 0;
        if (!apu.fifo_needs_data(false)) GTEST_SKIP() << "the APU does not model its FIFOs yet";
    }
    gba::GbaApu apu;
};

TEST_F(FifoTimerTest, EachOverflowRefillsTheShortFifoOfThatTimer)
{
    io.write16(gba::GbaIo::kSoundcntH, 0x4000);  // FIFO A on timer 0, FIFO B on timer 1
    // An overflow every 256 cycles, more than a refill takes.
    io.write16(0x102, 0x0000);
    io.write16(0x100, 0xFF00);
    io.write16(0x102, 0x0080);
    for (uint64_t n = 1; n <= 3; ++n) {
        apu.fifo_a.count = 3;
        apu.fifo_b.count = 0;
        io.tick_timers(256);
        EXPECT_EQ(io.dma_runs[1], n);
        EXPECT_EQ(io.dma_runs[2], 0u);
    }
}

// A request that comes while the channel's last refill still holds the bus
// is not taken: the overflow of every cycle asks more often than a refill
// of EWRAM words can be made.
TEST_F(FifoTimerTest, RequestDuringTheRefillIsNotTaken)
{
    io.write16(gba::GbaIo::kSoundcntH, 0x4000);
    apu.fifo_a.count = 3;
    io.tick_timers(1);
    ASSERT_EQ(io.dma_runs[1], 1u);
    const uint32_t cost = stolen;
    ASSERT_GT(cost, 2u);
    apu.fifo_a.count = 3;
    io.tick_timers(1);
    EXPECT_EQ(io.dma_runs[1], 1u);
    // The cycles the refill took have passed: the next request is taken.
    io.tick_timers(cost);
    apu.fifo_a.count = 3;
    io.tick_timers(1);
    EXPECT_EQ(io.dma_runs[1], 2u);
}

TEST_F(FifoTimerTest, FifoWithFourWordsAsksForNothing)
{
    io.write16(gba::GbaIo::kSoundcntH, 0x0000);  // both FIFOs on timer 0
    apu.fifo_a.count = 4;
    apu.fifo_b.count = 3;
    io.tick_timers(1);
    EXPECT_EQ(io.dma_runs[1], 0u);
    EXPECT_EQ(io.dma_runs[2], 1u);
}

// ---- FIFO transfers on the machine's bus ---------------------------------------------

// A bus with the cartridge's words at 0x08000000 (word i is 0x1000 + i) and
// EWRAM's at 0x02000000 (0x2000 + i), FIFO stolen cycles counted; with
// `watched`, an observer that lets every write through sees the writes.
struct FifoDmaRig {
    explicit FifoDmaRig(bool watched)
    {
        rom.resize(0x1000);
        for (uint32_t i = 0; i < rom.size() / 4; ++i) {
            const uint32_t v = 0x1000 + i;
            std::memcpy(rom.data() + 4 * i, &v, 4);
        }
        bus->attach_rom(rom.data(), rom.size());
        for (uint32_t i = 0; i < 0x100; ++i) bus->write32(0x02000000 + 4 * i, 0x2000 + i);
        bus->io.clock.stolen = &stolen;
        observer.context = &seen;
        observer.write = [](void* context, const gba::MemoryWriteEvent&) {
            ++*static_cast<int*>(context);
            return 0;
        };
        if (watched) bus->access_observer = &observer;
    }
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    std::vector<uint8_t> rom;
    uint32_t stolen = 0;
    int seen = 0;
    gba::MemoryAccessObserver observer;
};

// FIFO transfers from plain memory leave what the bus's own reads and writes
// leave (they go by it while nothing watches the bus), from RAM, from ROM,
// past the image's end and with every source step.
TEST(FifoDmaOnMachineBus, PlainMemoryArrivesAsThroughTheBus)
{
    for (const uint32_t source : {0x02000010u, 0x08000010u, 0x08000FF0u}) {
        for (const uint16_t src_control : {0, 1, 2}) {
            for (const int channel : {1, 2}) {
                SCOPED_TRACE(::testing::Message()
                             << std::hex << source << " source control " << src_control << " channel " << channel);
                FifoDmaRig direct(false), watched(true);
                for (FifoDmaRig* rig : {&direct, &watched}) {
                    gba::GbaBus& bus = *rig->bus;
                    const uint32_t base = 0x040000B0u + 12u * static_cast<uint32_t>(channel);
                    bus.write32(base, source);
                    bus.write32(base + 4, channel == 1 ? 0x040000A4u : 0x040000A0u);
                    bus.write16(base + 10, static_cast<uint16_t>(0xB640 | src_control << 7));
                    rig->seen = 0;
                    for (int i = 0; i < 3; ++i) {
                        bus.io.run_fifo_dma(channel);
                        bus.io.tick_timers(gba::kPpuCyclesPerLine);  // the next request, a while later
                    }
                }
                EXPECT_EQ(watched.seen, 12) << "the watched bus took the transfers";
                const gba::GbaApu& a = direct.bus->apu;
                const gba::GbaApu& b = watched.bus->apu;
                for (const bool fifo_b : {false, true}) {
                    const gba::ApuFifo& x = fifo_b ? a.fifo_b : a.fifo_a;
                    const gba::ApuFifo& y = fifo_b ? b.fifo_b : b.fifo_a;
                    EXPECT_EQ(x.count, y.count);
                    EXPECT_EQ(x.write, y.write);
                    EXPECT_EQ(std::memcmp(x.data, y.data, sizeof x.data), 0);
                }
                EXPECT_EQ(std::memcmp(direct.bus->io.regs + 0xA0, watched.bus->io.regs + 0xA0, 8), 0);
                EXPECT_EQ(direct.bus->io.dma_next_source[channel], watched.bus->io.dma_next_source[channel]);
                EXPECT_EQ(direct.stolen, watched.stolen);
                EXPECT_GT(direct.stolen, 0u);
            }
        }
    }
}

// ---- Watch lines --------------------------------------------------------------

TEST(DmaWatchDeathTest, ImmediateAndTimedTransfersReportWatchedDestination)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("OSTREL_DMA_WATCH_ADDR", "0x02000002", 1);
            IoOnFakeBus rig;
            gba::GbaIo& io = rig.io;
            FakeBus& bus = rig.bus;
            bus.put16(0x08000002, 0xBEEF);
            io.write32(0x0D4, 0x08000000);
            io.write32(0x0D8, 0x02000000);
            io.write32(0x0DC, 0x80000003);
            io.write32(0x0B0, 0x08000000);
            io.write32(0x0B4, 0x02000000);
            io.write16(0x0B8, 2);
            io.write16(0x0BA, 0x9000);
            io.trigger_dma(1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[dma-watch\\] ch=3 dad=0x02000000 \\(hit 0x02000002\\) src=0x08000002 val=0x0000BEEF size=2 "
        "word=1/3 cnt_h=0x8000\n"
        "\\[dma-watch:timed\\] mode=1 ch=0 dad=0x02000002 src=0x08000002 val=0x0000BEEF size=2 word=1/2 "
        "cnt_h=0x9000\n");
}

}  // namespace
