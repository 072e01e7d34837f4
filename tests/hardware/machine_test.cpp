// A machine's devices reach each other through the wiring made when it is
// built: the I/O block reads the PPU, runs DMA on the bus and feeds the APU.
#include "hardware/machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

constexpr uint32_t kDispstat = 0x04000004;
constexpr uint32_t kVcount = 0x04000006;

// DMA3, immediate, 32-bit units: `count` words from `source` to `dest`.
void dma3_words(gba::GbaBus& bus, uint32_t source, uint32_t dest, uint16_t count)
{
    bus.write32(0x040000D4, source);
    bus.write32(0x040000D8, dest);
    bus.write32(0x040000DC, 0x84000000u | count);  // enable, 32-bit
}

class MachineTest : public ::testing::Test {
protected:
    std::unique_ptr<gba::GbaMachine> m = std::make_unique<gba::GbaMachine>();
};

TEST_F(MachineTest, DisplayStatusAndVcountComeFromTheMachinesPpu)
{
    m->ppu.line = 161;
    m->ppu.dot = 260;
    m->ppu.vcount = 161;
    m->bus.write16(kDispstat, 0xA100);  // VCOUNT compare value 161
    // vblank (line 160 up), hblank (dot 252 up) and the VCOUNT match.
    EXPECT_EQ(m->bus.read16(kDispstat), 0xA107);
    EXPECT_EQ(m->bus.read16(kVcount), 161);
}

TEST_F(MachineTest, ReferencePointWritesAskTheMachinesPpuForAReload)
{
    m->bus.write16(0x04000028, 0x0100);  // BG2X low half
    EXPECT_EQ(m->ppu.affine[0].x_reload, 1);
    EXPECT_EQ(m->ppu.affine[0].y_reload, 0);
    m->bus.write16(0x0400003E, 0x0000);  // BG3Y high half
    EXPECT_EQ(m->ppu.affine[1].y_reload, 1);
    EXPECT_EQ(m->ppu.affine[1].x_reload, 0);
}

TEST_F(MachineTest, DmaMovesWordsOnTheMachinesBus)
{
    m->bus.write32(0x02000000, 0x11223344);
    m->bus.write32(0x02000004, 0x55667788);
    dma3_words(m->bus, 0x02000000, 0x03000010, 2);
    EXPECT_EQ(m->bus.read32(0x03000010), 0x11223344u);
    EXPECT_EQ(m->bus.read32(0x03000014), 0x55667788u);
    EXPECT_EQ(m->bus.io.dma_runs[3], 1u);
}

TEST_F(MachineTest, FifoWritesReachTheBusesApu)
{
    m->bus.write32(0x040000A0, 0x01020304);
    m->bus.write32(0x040000A4, 0x05060708);
    m->bus.write32(0x040000A4, 0x090A0B0C);
    EXPECT_EQ(m->bus.apu.fifo_a.count, 1);
    EXPECT_EQ(m->bus.apu.fifo_b.count, 2);
}

// A bus built without a PPU: the display registers are plain storage (VCOUNT
// reads 0), while DMA and the APU work as in a whole machine.
TEST(BusWithoutPpuTest, DisplayRegistersReadTheImageAndDmaStillRuns)
{
    auto bus = std::make_unique<gba::GbaBus>();
    bus->write16(kDispstat, 0xA1FF);
    EXPECT_EQ(bus->read16(kDispstat), 0xA1F8);  // no live status bits
    EXPECT_EQ(bus->read16(kVcount), 0);
    bus->write32(0x02000000, 0xCAFEF00D);
    dma3_words(*bus, 0x02000000, 0x03000000, 1);
    EXPECT_EQ(bus->read32(0x03000000), 0xCAFEF00Du);
    bus->write32(0x040000A0, 0x01020304);
    EXPECT_EQ(bus->apu.fifo_a.count, 1);
}

}  // namespace
