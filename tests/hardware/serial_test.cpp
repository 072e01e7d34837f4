/*
 * Checks the serial port of GbaIo with and without a link device. On its own, a halfword or word
 * write that sets the start bit begins a countdown, tick_serial runs it down, and completion fills
 * the data with ones, clears the start bit and may raise an interrupt. With a device attached, SIO
 * register accesses, ticks and event queries go to the device instead, and FakeDevice records
 * them. Block and device point at each other, so the remaining tests check that attaching,
 * swapping, refusing and destroying keep both pointers in step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hardware/io/io.h"
#include "hardware/io/serial_device.h"

namespace {

constexpr uint32_t kSiocnt = gba::GbaIo::kSiocnt;

class SerialTest : public ::testing::Test {
protected:
    gba::GbaIo io;
};

// The cycles are the transfer's bits times the cycles per bit. SIOCNT bit 12 selects 32 bits
// instead of 8, and bit 1 selects 8 cycles per bit instead of 64: 0x1081 takes 32 * 64 = 2048 and
// 0x5083 takes 32 * 8 = 256. Bit 0 selects the internal clock and bit 7 starts the transfer.
struct SpeedCase {
    uint16_t siocnt;
    uint32_t cycles;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as SpeedCase.
void PrintTo(const SpeedCase& c, std::ostream* os)
{
    *os << "siocnt 0x" << std::hex << c.siocnt;
}

class SerialSpeedTest : public SerialTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SerialSpeedTest, TransferWithoutPartnerCompletesWithAllOnes)
{
    const SpeedCase c = GetParam();
    io.write16(0x120, 0x1234);
    io.write16(0x122, 0x5678);
    io.write16(0x12A, 0x00AB);
    io.write16(kSiocnt, c.siocnt);
    EXPECT_EQ(io.cycles_to_serial_event(), c.cycles);

    // Stopping one cycle short shows that no result appears early: the start bit still reads as
    // set and the data is unchanged.
    io.tick_serial(c.cycles - 1);
    EXPECT_EQ(io.serial_active, 1);
    EXPECT_EQ(io.cycles_to_serial_event(), 1u);
    EXPECT_EQ(io.read16(kSiocnt), c.siocnt);
    EXPECT_EQ(io.read32(0x120), 0x56781234u);

    io.tick_serial(1);
    EXPECT_EQ(io.serial_active, 0);
    EXPECT_EQ(io.read16(kSiocnt), c.siocnt & ~0x80);
    // All 32 bits become ones even when the case selects an 8-bit transfer.
    EXPECT_EQ(io.read32(0x120), 0xFFFFFFFFu);
    EXPECT_EQ(io.read16(0x124), 0u);       // only SIODATA32 is filled
    EXPECT_EQ(io.read16(0x12A), 0x00ABu);  // SIODATA8 keeps what was written
    // IF bit 7 is the serial interrupt, raised only if SIOCNT bit 14 enables it.
    EXPECT_EQ(io.if_flags(), (c.siocnt & 0x4000) ? 0x80u : 0u);
    // This value means that no event is due.
    EXPECT_EQ(io.cycles_to_serial_event(), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SerialSpeedTest,
                         ::testing::Values(SpeedCase{0x0081, 512}, SpeedCase{0x0083, 64}, SpeedCase{0x1081, 2048},
                                           SpeedCase{0x5083, 256}, SpeedCase{0x4081, 512}));

TEST_F(SerialTest, OneLongTickCompletesTheTransfer)
{
    io.write16(kSiocnt, 0x5083);
    // Far more than the 256 cycles needed, so completion must not depend on a tick landing exactly
    // on the end.
    io.tick_serial(100000);
    EXPECT_EQ(io.read16(kSiocnt), 0x5003);
    EXPECT_EQ(io.if_flags(), 0x80u);
}

TEST_F(SerialTest, StartAgainWhileRunningKeepsCountdown)
{
    io.write16(kSiocnt, 0x0081);
    io.tick_serial(500);
    io.write16(kSiocnt, 0x1083);  // another start: stored bit 7 already set
    // 512 - 500 = 12 cycles are left. A restarted countdown would hold 256 for the new value.
    EXPECT_EQ(io.serial_countdown, 12u);
    io.write16(kSiocnt, 0x0001);
    io.write16(kSiocnt, 0x0081);  // a fresh rising start while still running
    EXPECT_EQ(io.serial_countdown, 12u);
}

TEST_F(SerialTest, ClearingStartBitDoesNotCancel)
{
    io.write16(kSiocnt, 0x4081);
    io.write16(kSiocnt, 0x4001);
    // The start bit only triggers the transfer. Once it runs, the countdown alone decides when it
    // ends, and the interrupt still arrives.
    io.tick_serial(512);
    EXPECT_EQ(io.serial_active, 0);
    EXPECT_EQ(io.read32(0x120), 0xFFFFFFFFu);
    EXPECT_EQ(io.if_flags(), 0x80u);
}

TEST_F(SerialTest, ExternalClockNeverCompletes)
{
    // With bit 0 clear the clock comes from the partner. There is none, so no countdown starts and
    // the start bit stays set.
    io.write16(kSiocnt, 0x0080);
    EXPECT_EQ(io.cycles_to_serial_event(), 0xFFFFFFFFu);
    io.tick_serial(1000000);
    EXPECT_EQ(io.read16(kSiocnt), 0x0080);
    EXPECT_EQ(io.serial_active, 0);
}

TEST_F(SerialTest, ByteWriteToSiocntOnlyStores)
{
    // As a halfword write, the same value would start a 512-cycle transfer.
    io.write8(kSiocnt, 0x81);
    EXPECT_EQ(io.read16(kSiocnt), 0x0081);
    EXPECT_EQ(io.serial_active, 0);
    EXPECT_EQ(io.cycles_to_serial_event(), 0xFFFFFFFFu);
}

TEST_F(SerialTest, WordWriteReachingSiocntStarts)
{
    io.write32(kSiocnt, 0x00000083);
    EXPECT_EQ(io.serial_countdown, 64u);
}

// ---- Link devices -----------------------------------------------------------

class FakeDevice : public gba::GbaSerialDevice {
public:
    // The log is borrowed and has to outlive the attachment; null turns logging off.
    explicit FakeDevice(std::vector<std::string>* log = nullptr) : log_(log) {}
    ~FakeDevice() override { destroyed = true; }

    uint16_t read16(uint32_t offset) override
    {
        reads.push_back(offset);
        // The reply carries the offset, so a test can tell which register was asked and which byte
        // of it came back.
        return static_cast<uint16_t>(0xA000 | offset);
    }
    void write16(uint32_t offset, uint16_t value, uint16_t mask) override { writes.push_back({offset, value, mask}); }
    void advance(uint32_t cycles) override { advanced += cycles; }
    uint32_t cycles_to_event() override { return 77; }
    void attached_changed() override
    {
        ++notifications;
        // owner is what tells the two events apart, so it has to be updated before this
        // notification.
        if (log_ != nullptr) log_->push_back(owner != nullptr ? "attached" : "detached");
    }

    struct Write {
        uint32_t offset;
        uint16_t value;
        uint16_t mask;
    };
    std::vector<uint32_t> reads;
    std::vector<Write> writes;
    uint64_t advanced = 0;
    int notifications = 0;
    bool destroyed = false;

private:
    std::vector<std::string>* log_;
};

TEST_F(SerialTest, AttachedDeviceOwnsSioRegistersInEveryWidth)
{
    FakeDevice dev;
    io.attach_serial_device(&dev);
    ASSERT_EQ(dev.owner, &io);

    EXPECT_EQ(io.read16(0x128), 0xA128);
    EXPECT_EQ(io.read8(0x12B), 0xA1);  // high half of the halfword at 0x12A
    EXPECT_EQ(io.read8(0x12A), 0x2A);
    // A word read becomes two halfword reads, with 0x120 in the low half and 0x122 in the high
    // half.
    EXPECT_EQ(io.read32(0x120), 0xA122A120u);
    EXPECT_EQ(io.read16(0x134), 0xA134);
    EXPECT_EQ(io.read16(0x12C), 0u);  // outside the SIO ranges: the image
    EXPECT_EQ(io.read16(0x130), 0x3FF);

    io.write16(0x128, 0x5083);
    // A byte write reaches the device as a halfword at the even address, with the value moved into
    // its half and the mask marking the written byte: 0x80 at 0x135 becomes 0x8000 at 0x134 with
    // mask 0xFF00.
    io.write8(0x135, 0x80);
    io.write8(0x120, 0x12);
    // Split into two halfword writes, low half first, which brings the total to five.
    io.write32(0x124, 0x11112222);
    ASSERT_EQ(dev.writes.size(), 5u);
    EXPECT_EQ(dev.writes[0].offset, 0x128u);
    EXPECT_EQ(dev.writes[0].value, 0x5083);
    EXPECT_EQ(dev.writes[0].mask, 0xFFFF);
    EXPECT_EQ(dev.writes[1].offset, 0x134u);
    EXPECT_EQ(dev.writes[1].value, 0x8000);
    EXPECT_EQ(dev.writes[1].mask, 0xFF00);
    EXPECT_EQ(dev.writes[2].value, 0x0012);
    EXPECT_EQ(dev.writes[2].mask, 0x00FF);
    EXPECT_EQ(dev.writes[3].offset, 0x124u);
    EXPECT_EQ(dev.writes[3].value, 0x2222);
    EXPECT_EQ(dev.writes[4].offset, 0x126u);

    // The image and the built-in transfer are bypassed.
    EXPECT_EQ(io.regs[0x128], 0);
    EXPECT_EQ(io.serial_active, 0);
    EXPECT_EQ(io.io_unhandled, 0u);

    io.tick_serial(300);
    EXPECT_EQ(dev.advanced, 300u);
    EXPECT_EQ(io.cycles_to_serial_event(), 77u);

    dev.raise_irq();
    EXPECT_EQ(io.if_flags(), 0x80u);
}

TEST_F(SerialTest, AttachingSameDeviceAgainIsNoOp)
{
    FakeDevice dev;
    io.attach_serial_device(&dev);
    ASSERT_EQ(dev.notifications, 1);
    io.attach_serial_device(&dev);
    EXPECT_EQ(dev.notifications, 1);
    EXPECT_EQ(io.serial_device, &dev);
}

TEST_F(SerialTest, AttachingNullDetachesAndNotifies)
{
    std::vector<std::string> log;
    FakeDevice dev(&log);
    io.attach_serial_device(&dev);
    io.attach_serial_device(nullptr);
    EXPECT_EQ(io.serial_device, nullptr);
    EXPECT_EQ(dev.owner, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"attached", "detached"}));
    dev.raise_irq();  // detached: nothing
    EXPECT_EQ(io.if_flags(), 0u);
    // The port is back on the image.
    io.write16(0x128, 0x0081);
    EXPECT_EQ(io.serial_countdown, 512u);
}

TEST_F(SerialTest, SwappingDevicesDetachesTheOldOne)
{
    FakeDevice a;
    FakeDevice b;
    io.attach_serial_device(&a);
    io.attach_serial_device(&b);
    EXPECT_EQ(a.owner, nullptr);
    // One notification for being attached and one for being replaced.
    EXPECT_EQ(a.notifications, 2);
    EXPECT_EQ(b.owner, &io);
    EXPECT_EQ(b.notifications, 1);
}

TEST_F(SerialTest, AttachingResetsTheBuiltInTransfer)
{
    io.write16(kSiocnt, 0x0081);
    ASSERT_EQ(io.serial_active, 1);
    FakeDevice dev;
    io.attach_serial_device(&dev);
    EXPECT_EQ(io.serial_active, 0);
    EXPECT_EQ(io.serial_countdown, 0u);
    io.attach_serial_device(nullptr);
    io.tick_serial(1000);
    EXPECT_EQ(io.read32(0x120), 0u);  // the abandoned transfer never completes
}

TEST_F(SerialTest, DeviceOfAnotherBlockIsRefused)
{
    gba::GbaIo other;
    FakeDevice theirs;
    FakeDevice mine;
    other.attach_serial_device(&theirs);
    // Attached first so that the test can show the refusal happens before the current device is
    // let go.
    io.attach_serial_device(&mine);
    try {
        io.attach_serial_device(&theirs);
        FAIL() << "expected std::logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "serial device already belongs to a GBA");
    }
    EXPECT_EQ(io.serial_device, &mine);
    EXPECT_EQ(mine.owner, &io);
    EXPECT_EQ(theirs.owner, &other);
    EXPECT_EQ(other.serial_device, &theirs);
}

TEST_F(SerialTest, DestroyingDeviceDetachesIt)
{
    auto dev = std::make_unique<FakeDevice>();
    io.attach_serial_device(dev.get());
    // FakeDevice's own destructor does not detach, so the base class has to. Otherwise the block
    // would keep a pointer to freed memory and use it on the next SIO access.
    dev.reset();
    EXPECT_EQ(io.serial_device, nullptr);
    EXPECT_EQ(io.read16(0x130), 0x3FF);
    io.write16(kSiocnt, 0x0083);
    EXPECT_EQ(io.serial_countdown, 64u);
}

// The lifetimes are reversed here: the block goes first, and it has to clear owner and notify the
// device, or the device would be left pointing at a destroyed block.
TEST(SerialLifetimeTest, DestroyingBlockDetachesDevice)
{
    FakeDevice dev;
    {
        gba::GbaIo io;
        io.attach_serial_device(&dev);
    }
    EXPECT_EQ(dev.owner, nullptr);
    EXPECT_EQ(dev.notifications, 2);
}

}  // namespace
