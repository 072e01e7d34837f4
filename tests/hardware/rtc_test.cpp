/*
 * Drives the emulated cartridge clock over the bus's GPIO registers, one pin change at a time, and
 * compares its replies with dates worked out by the C library. The fixture pins host time and the
 * ROM image first; a test then adjusts the environment or the host time and calls attach(),
 * because the clock takes both when it starts. Commands are built in layers, from pin writes to
 * bits, bytes and whole transfers framed by select() and deselect(). Later tests save and reload
 * the clock in the middle of a transfer, check the calendar arithmetic by itself, and exercise the
 * GPIO port with fake devices.
 */
#include "hardware/cart/rtc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/cart/gpio.h"
#include "platform/host_clock.h"

namespace {

using gba::GbaBus;
using gba::GbaRtc;
using ostrel::HostClockOverride;
using ostrel::HostDateTime;

// These are bus addresses: ROM starts at 0x08000000, so the three registers overlay ROM offsets
// 0xC4, 0xC6 and 0xC8. The port tests further down use the bare offsets.
constexpr uint32_t kGpioData = 0x080000C4;
constexpr uint32_t kGpioDirection = 0x080000C6;
constexpr uint32_t kGpioControl = 0x080000C8;
// Nanoseconds in a second, the unit of host.monotonic_ns.
constexpr int64_t kSecond = 1000000000;

// Independent reference: the C library's UTC calendar.
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second)
{
    // Zeroing matters because timegm also looks at members not set below.
    tm t{};
    // tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4, and the year
    // 1600 becomes -300.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC. mktime would apply the time zone of the machine running the
    // test, and the expected values would shift with it.
    return static_cast<int64_t>(timegm(&t));
}

// Runs before and after each fixture test, so neither the developer's shell nor an earlier test
// can switch the clock off, fix its epoch or turn tracing on.
void clear_rtc_env()
{
    unsetenv("RECOMP_RTC_EPOCH");
    unsetenv("RECOMP_RTC_OFF");
    unsetenv("RECOMP_TRACE_RTC");
}

// A bus with a clock cartridge, driven through the GPIO registers the way
// the clock library bit-bangs them, against a pinned host clock.
class RtcBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_rtc_env();
        // The fields run year, month, day, weekday, hour, minute, second: the second 5 is the
        // weekday and the time is 15:30:00.
        host.local_time = HostDateTime{2024, 5, 17, 5, 15, 30, 0};  // Friday
        // A round 1000 seconds of uptime, so tests can predict start_host_seconds and step the
        // time from there.
        host.monotonic_ns = 1000 * kSecond;
        // The override is given the address of the member, so a later change to host is seen by a
        // clock that is already running.
        ostrel::host_clock_override(&host);
        rom.assign(0x400, 0x00);
        // Gives ROM bytes that differ from GPIO values: offset 0xC4 holds 196 * 3 + 1 = 589, which
        // is 0x4D after truncation, so a read shows which of the two answered.
        for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 3 + 1);
        std::memcpy(&rom[0x101], "SIIRTC_V", 8);  // odd offset
    }

    void TearDown() override
    {
        // Must happen while host still exists, since the override points into this fixture. The
        // members are destroyed only after TearDown.
        ostrel::host_clock_override(nullptr);
        clear_rtc_env();
    }

    // Builds a fresh bus each time, so a loop can call it once per case and start with a clock in
    // its power-on state. Environment variables and host time have to be set before the call.
    void attach()
    {
        bus = std::make_unique<GbaBus>();
        bus->attach_rom(rom.data(), rom.size());
    }

    GbaRtc& rtc() { return bus->rtc; }
    // Bit 0 is SCK, bit 1 is SIO and bit 2 is CS, so 5 means CS and SCK high with SIO low.
    void pins(uint8_t v) { bus->write16(kGpioData, v); }

    // CS low with SCK high, then CS high: a transfer starts.
    void select()
    {
        // Control 1 makes the registers readable, and direction 7 makes all three pins outputs.
        // The direction has to be set again for each transfer because receive_data leaves SIO as
        // an input.
        bus->write16(kGpioControl, 1);
        bus->write16(kGpioDirection, 7);
        pins(1);
        pins(5);
    }
    // Dropping CS while SCK stays high ends the transfer without adding a clock edge.
    void deselect() { pins(1); }

    // CS stays high throughout. A 1 bit is written as 6 then 7, a 0 bit as 4 then 5, so SIO is
    // already stable when SCK rises.
    void send_bit(uint8_t bit)
    {
        pins(static_cast<uint8_t>(4 | (bit << 1)));  // SCK low
        pins(static_cast<uint8_t>(5 | (bit << 1)));  // SCK rising edge takes SIO
    }
    // The byte's bits as they go over the wire, first bit = bit 7.
    void send_wire(uint8_t byte)
    {
        for (int i = 7; i >= 0; --i) send_bit((byte >> i) & 1);
    }
    // Data bytes may go in either order, unlike send_wire. With lsb_first, 0x17 leaves as 1, 1, 1,
    // 0, 1, 0, 0, 0.
    void send_data(uint8_t byte, bool lsb_first)
    {
        for (int i = 0; i < 8; ++i) send_bit((byte >> (lsb_first ? i : 7 - i)) & 1);
    }
    // One full clock, then SIO is taken from bit 1 of the data register. SIO must be an input at
    // this point, because an output pin reads back the value last written instead of the chip's
    // level.
    uint8_t clock_in_bit()
    {
        pins(4);
        pins(5);
        return (bus->read16(kGpioData) >> 1) & 1;
    }
    uint8_t receive_data(bool lsb_first)
    {
        bus->write16(kGpioDirection, 5);  // SIO becomes an input
        uint8_t byte = 0;
        // The first bit received lands in bit 0 when lsb_first is set and in bit 7 otherwise,
        // mirroring send_data.
        for (int i = 0; i < 8; ++i) byte |= static_cast<uint8_t>(clock_in_bit() << (lsb_first ? i : 7 - i));
        return byte;
    }

    // The command byte is sent as given; lsb_first applies to the replies only. A count of 0 sends
    // the command and ends the transfer.
    std::vector<uint8_t> read_command(uint8_t wire, size_t count, bool lsb_first)
    {
        select();
        send_wire(wire);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < count; ++i) out.push_back(receive_data(lsb_first));
        deselect();
        return out;
    }
    // An empty data list sends just the command, which is how a reset is issued.
    void write_command(uint8_t wire, const std::vector<uint8_t>& data, bool lsb_first = true)
    {
        select();
        send_wire(wire);
        for (uint8_t b : data) send_data(b, lsb_first);
        deselect();
    }

    // Commands as sent with 0110 first (data least significant bit first).
    static constexpr uint8_t kReset = 0x60;
    // The lowest bit tells a read from a write and the three bits above it pick the register: 0x62
    // is 0110 001 0, a write to register 1, and 0x65 is 0110 010 1, a read of register 2.
    static constexpr uint8_t kStatusWrite = 0x62;
    static constexpr uint8_t kStatusRead = 0x63;
    static constexpr uint8_t kDateWrite = 0x64;
    static constexpr uint8_t kDateRead = 0x65;
    static constexpr uint8_t kTimeWrite = 0x66;
    static constexpr uint8_t kTimeRead = 0x67;

    // The seven bytes are year, month, day, weekday, hour, minute and second in BCD, with the hour
    // shaped by the status register.
    std::vector<uint8_t> read_date() { return read_command(kDateRead, 7, true); }
    void set_status(uint8_t status) { write_command(kStatusWrite, {status}); }

    // Members are destroyed in reverse order, so bus goes before rom, whose data() pointer it was
    // given. Keep bus last.
    HostClockOverride host;
    std::vector<uint8_t> rom;
    std::unique_ptr<GbaBus> bus;
};

// ---- Detection ---------------------------------------------------------------

TEST_F(RtcBus, SignatureAtAnOddOffsetEnablesAndStartsTheClock)
{
    attach();
    EXPECT_TRUE(rtc().enabled());
    EXPECT_TRUE(rtc().started);
    // The wall-clock reading is turned into seconds as if it were UTC, so local 15:30 stays 15:30
    // with no zone offset. The next check pairs it with the monotonic second at which it was
    // taken.
    EXPECT_EQ(rtc().base_seconds, utc_seconds(2024, 5, 17, 15, 30, 0));
    EXPECT_EQ(rtc().start_host_seconds, 1000);
    EXPECT_TRUE(bus->gpio.any_enabled());
}

// The variable disables the clock by being present, whatever its value. The third case places
// seven of the eight signature characters at the very end of the image, where a search must
// neither match nor run past the last byte.
TEST_F(RtcBus, DetectionOffCases)
{
    struct Case {
        const char* what;
        const char* rtc_off;
        bool cut_signature;
    } cases[] = {{"RECOMP_RTC_OFF=0 still disables", "0", false},
                 {"RECOMP_RTC_OFF empty disables", "", false},
                 {"signature cut by the image end", nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the third case would still carry the setting of the second and would pass
        // without testing the signature.
        clear_rtc_env();
        if (c.rtc_off != nullptr) setenv("RECOMP_RTC_OFF", c.rtc_off, 1);
        std::vector<uint8_t> image = rom;
        if (c.cut_signature) {
            // The complete signature at 0x101 has to go first, or it would enable the clock
            // whatever the tail holds.
            std::memset(&image[0x101], 0, 8);
            std::memcpy(&image[image.size() - 7], "SIIRTC_", 7);
        }
        bus = std::make_unique<GbaBus>();
        bus->attach_rom(image.data(), image.size());
        EXPECT_FALSE(rtc().enabled());
        EXPECT_FALSE(bus->gpio.any_enabled());
        // Reads are switched on deliberately, so that the ROM bytes seen below come from the
        // absence of an enabled device and not from a closed port.
        bus->write16(kGpioControl, 1);
        EXPECT_EQ(bus->read8(kGpioData), image[0xC4]) << "GPIO offsets read as ROM while no device is on";
        EXPECT_EQ(bus->read16(kGpioControl), image[0xC8] | (image[0xC9] << 8));
    }
}

// ---- Serial protocol ---------------------------------------------------------

TEST_F(RtcBus, DateTimeReadInBothCommandOrders)
{
    // 0x65 is 01100101 and reads 10100110, or 0xA6, when reversed. The clock recognises the
    // command in both orders and then uses the order it found for the data bytes.
    struct Case {
        const char* what;
        uint8_t wire;
        bool lsb_data;
    } cases[] = {{"0x65 most significant bit first", 0x65, true},
                 {"0x65 least significant bit first arrives as 0xA6", 0xA6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach();
        const std::vector<uint8_t> date = read_command(c.wire, 7, c.lsb_data);
        EXPECT_EQ(rtc().lsb_data, c.lsb_data);
        EXPECT_EQ(rtc().reg, 2);
        // 2024-05-17, Friday, 3 pm in 12-hour mode, 30 minutes.
        EXPECT_EQ(date, (std::vector<uint8_t>{0x24, 0x05, 0x17, 0x05, 0x83, 0x30, 0x00}));
    }
}

// In 12-hour mode bit 7 marks pm and the rest is BCD from 12 to 11: hour 15 gives 0x80 + 3 = 0x83,
// noon gives 0x92, 23 gives 0x91 and midnight gives 0x12. Status 0x40 selects 24-hour mode, where
// 15 is plain 0x15.
TEST_F(RtcBus, HourByteIn12And24HourModes)
{
    struct Case {
        uint8_t status;
        uint8_t hour;
        uint8_t expected;
    } cases[] = {{0x00, 15, 0x83}, {0x40, 15, 0x15}, {0x00, 0, 0x12},  {0x00, 12, 0x92}, {0x00, 11, 0x11},
                 {0x00, 23, 0x91}, {0x40, 0, 0x00},  {0x40, 23, 0x23}, {0x40, 9, 0x09}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << int(c.status) << " hour " << int(c.hour));
        // The hour has to change before attach(), because a running clock does not look at the
        // wall clock again.
        host.local_time.hour = c.hour;
        attach();
        set_status(c.status);
        EXPECT_EQ(read_command(kTimeRead, 3, true), (std::vector<uint8_t>{c.expected, 0x30, 0x00}));
    }
}

TEST_F(RtcBus, StatusRegisterWriteReadAndReset)
{
    attach();
    EXPECT_EQ(read_command(kStatusRead, 1, true), std::vector<uint8_t>{0x00});
    set_status(0x4A);
    EXPECT_EQ(rtc().status, 0x4A);
    EXPECT_EQ(read_command(kStatusRead, 1, true), std::vector<uint8_t>{0x4A});
    // Moves the clock away from host time so that the reset has an offset to clear. The assertion
    // after it stops the test if there is none.
    write_command(kDateWrite, {0x30, 0x01, 0x02, 0x00, 0x03, 0x04, 0x05});
    ASSERT_NE(rtc().offset_seconds, 0);
    write_command(kReset, {});
    EXPECT_EQ(rtc().status, 0);
    EXPECT_EQ(rtc().offset_seconds, 0);
    // Hour byte 0x83 shows that the reset brought back 12-hour mode as well as host time.
    EXPECT_EQ(read_date(), (std::vector<uint8_t>{0x24, 0x05, 0x17, 0x05, 0x83, 0x30, 0x00}));
    read_command(0x61, 0, true);  // a reset sent as a read resets as well
    EXPECT_EQ(rtc().status, 0);
}

TEST_F(RtcBus, SettingTheClockKeepsAnOffsetThatRunsOn)
{
    attach();
    set_status(0x40);
    // The hour 0x23 needs the 24-hour mode set just before; the clock decodes the byte by its
    // current status.
    write_command(kDateWrite, {0x30, 0x12, 0x31, 0x06, 0x23, 0x59, 0x50});
    EXPECT_EQ(rtc().offset_seconds, utc_seconds(2030, 12, 31, 23, 59, 50) - utc_seconds(2024, 5, 17, 15, 30, 0));
    // 2030-12-31 is a Tuesday; the weekday byte written is ignored.
    EXPECT_EQ(read_date(), (std::vector<uint8_t>{0x30, 0x12, 0x31, 0x02, 0x23, 0x59, 0x50}));
    // Fifteen seconds after 23:59:50 on December 31 is 00:00:05 on January 1, so one step carries
    // through every field and moves the weekday from 2 to 3.
    host.monotonic_ns += 15 * kSecond;
    host.local_time.hour = 3;  // the wall clock is read only at start
    EXPECT_EQ(read_date(), (std::vector<uint8_t>{0x31, 0x01, 0x01, 0x03, 0x00, 0x00, 0x05}));
    // Uptime is now 1015.5 seconds and the fraction is dropped, so the seconds byte stays at 5.
    host.monotonic_ns += kSecond / 2;
    EXPECT_EQ(read_command(kTimeRead, 3, true), (std::vector<uint8_t>{0x00, 0x00, 0x05})) << "whole seconds";
}

// Each field is first held to its own range, then the date is carried over as a calendar would do
// it. Day 0x32 becomes 31, and June 31 becomes July 1; February 30 is within 1 to 31, so it passes
// the first step and becomes March 1 in 2024.
TEST_F(RtcBus, WrittenFieldsAreNormalised)
{
    struct Case {
        const char* what;
        uint8_t status;
        std::vector<uint8_t> written;  // year, month, day, weekday, hour, minute, second
        int64_t expected;
    } cases[] = {
        {"February 30 rolls into March",
         0x40,
         {0x24, 0x02, 0x30, 0x00, 0x10, 0x00, 0x00},
         utc_seconds(2024, 3, 1, 10, 0, 0)},
        {"month 0 reads as January",
         0x40,
         {0x24, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00},
         utc_seconds(2024, 1, 5, 0, 0, 0)},
        {"month 13 reads as December",
         0x40,
         {0x24, 0x13, 0x05, 0x00, 0x00, 0x00, 0x00},
         utc_seconds(2024, 12, 5, 0, 0, 0)},
        {"day 0 reads as the 1st", 0x40, {0x24, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}, utc_seconds(2024, 6, 1, 0, 0, 0)},
        {"day 32 reads as the 31st",
         0x40,
         {0x24, 0x06, 0x32, 0x00, 0x00, 0x00, 0x00},
         utc_seconds(2024, 7, 1, 0, 0, 0)},
        {"hour 25 in 24-hour mode",
         0x40,
         {0x24, 0x06, 0x01, 0x00, 0x25, 0x00, 0x00},
         utc_seconds(2024, 6, 1, 23, 0, 0)},
        {"minute and second above 59",
         0x40,
         {0x24, 0x06, 0x01, 0x00, 0x01, 0x60, 0x99},
         utc_seconds(2024, 6, 1, 1, 59, 59)},
        {"3 pm in 12-hour mode", 0x00, {0x24, 0x06, 0x01, 0x00, 0x83, 0x00, 0x00}, utc_seconds(2024, 6, 1, 15, 0, 0)},
        {"12 am in 12-hour mode is midnight",
         0x00,
         {0x24, 0x06, 0x01, 0x00, 0x12, 0x00, 0x00},
         utc_seconds(2024, 6, 1, 0, 0, 0)},
        {"12 pm in 12-hour mode is noon",
         0x00,
         {0x24, 0x06, 0x01, 0x00, 0x92, 0x00, 0x00},
         utc_seconds(2024, 6, 1, 12, 0, 0)},
        {"year 99", 0x40, {0x99, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, utc_seconds(2099, 1, 1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach();
        // Has to come before the date write, since the status decides whether hour byte 0x83 means
        // 3 pm.
        set_status(c.status);
        write_command(kDateWrite, c.written);
        // Host time stands still during the case, so the clock must read exactly the value
        // written.
        EXPECT_EQ(rtc().now_seconds(), c.expected);
    }
}

TEST_F(RtcBus, TimeWriteKeepsTheDate)
{
    attach();
    set_status(0x40);
    // Moves the time backwards from 15:30:00 to 08:15:42, which gives an offset of -26058 seconds
    // and must not change the day.
    write_command(kTimeWrite, {0x08, 0x15, 0x42});
    EXPECT_EQ(rtc().now_seconds(), utc_seconds(2024, 5, 17, 8, 15, 42));
    write_command(kTimeWrite, {0x07, 0x00, 0x00}, true);
    EXPECT_EQ(read_date(), (std::vector<uint8_t>{0x24, 0x05, 0x17, 0x05, 0x07, 0x00, 0x00}));
}

// Sends three of the seven date bytes and then drops CS. A write takes effect as a whole or not at
// all, so the year still reads 0x24 and not 0x30.
TEST_F(RtcBus, TransferCutShortCommitsNothing)
{
    attach();
    select();
    send_wire(kDateWrite);
    for (uint8_t b : {0x30, 0x12, 0x31}) send_data(b, true);
    deselect();
    EXPECT_EQ(rtc().state, 0u);
    EXPECT_EQ(rtc().offset_seconds, 0);
    EXPECT_EQ(read_date()[0], 0x24);
}

TEST_F(RtcBus, BitsAfterTheLastByteOfAReadAreIgnored)
{
    attach();
    // Ending on a 1 tells a held output apart from a pin nobody drives, which the port reads as 0.
    set_status(0x81);  // last bit out (bit 7, least significant first) is 1
    select();
    send_wire(kStatusRead);
    EXPECT_EQ(receive_data(true), 0x81);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(clock_in_bit(), 1) << "out_bit stays at the last bit sent";
    // Eight surplus clocks would have moved the index to 2 if they had counted as another byte.
    EXPECT_EQ(rtc().byte_index, 1u);
    deselect();
}

TEST_F(RtcBus, FixedEpochStandsStillUntilSetAndThenStays)
{
    // Set before attach() because the clock reads the variable when it is constructed.
    setenv("RECOMP_RTC_EPOCH", "0", 1);
    attach();
    EXPECT_TRUE(rtc().epoch_fixed);
    // 1970-01-01 was a Thursday; midnight reads 12 am.
    const std::vector<uint8_t> epoch{0x70, 0x01, 0x01, 0x04, 0x12, 0x00, 0x00};
    EXPECT_EQ(read_date(), epoch);
    host.monotonic_ns += 3600 * kSecond;
    EXPECT_EQ(read_date(), epoch);
    set_status(0x40);
    // Setting a fixed clock moves it but does not make it run: an hour later it still shows the
    // written time. The weekday byte was written as 0 and comes back as 5, worked out from the
    // date.
    write_command(kDateWrite, {0x25, 0x07, 0x04, 0x00, 0x12, 0x34, 0x56});
    host.monotonic_ns += 3600 * kSecond;
    EXPECT_EQ(read_date(), (std::vector<uint8_t>{0x25, 0x07, 0x04, 0x05, 0x12, 0x34, 0x56}));
}

// A leading number is enough, so "12abc" gives 12 and leading blanks are skipped. Text with no
// digits at the start leaves the epoch unfixed and 0.
TEST_F(RtcBus, EpochValuesThatCount)
{
    struct Case {
        const char* value;
        bool fixed;
        int64_t epoch;
    } cases[] = {{"0", true, 0},           {"1700000000", true, 1700000000},
                 {"-86400", true, -86400}, {"12abc", true, 12},
                 {"abc", false, 0},        {"", false, 0},
                 {"-", false, 0},          {" 42", true, 42}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("RECOMP_RTC_EPOCH", c.value, 1);
        // A new clock for each case, since the value is taken in the constructor. No bus is
        // needed.
        GbaRtc clock;
        EXPECT_EQ(clock.epoch_fixed, c.fixed);
        EXPECT_EQ(clock.epoch, c.epoch);
    }
}

TEST_F(RtcBus, TraceLines)
{
    setenv("RECOMP_TRACE_RTC", "", 1);  // any value, even empty
    // Attached before capturing starts, so the compared text holds output from the transfers
    // alone.
    attach();
    ASSERT_TRUE(rtc().trace);
    ::testing::internal::CaptureStderr();
    // The trace names the bit order of the command, not of the data: a command sent with the most
    // significant bit first prints "msb" although its data bytes travel the other way.
    read_command(kDateRead, 7, true);
    read_command(0xA6, 7, false);
    set_status(0x40);
    write_command(kDateWrite, {0x30, 0x12, 0x31, 0x00, 0x23, 0x59, 0x50});
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string offset =
        std::to_string(utc_seconds(2030, 12, 31, 23, 59, 50) - utc_seconds(2024, 5, 17, 15, 30, 0));
    // Compares the whole output, so an extra or reordered line fails as well.
    EXPECT_EQ(err,
              "rtc: cmd reg=2 read len=7 msb\n"
              "rtc: cmd reg=2 read len=7 lsb\n"
              "rtc: cmd reg=1 write len=1 msb\n"
              "rtc: cmd reg=2 write len=7 msb\n"
              "rtc: clock set to 2030-12-31 23:59:50 (offset " +
                  offset + " s)\n");
}

TEST_F(RtcBus, GuestClockCountsCycles)
{
    attach();
    rtc().use_guest_clock(1000, 0);
    EXPECT_EQ(rtc().now_seconds(), 1000);
    // One guest second is 2^24 cycles. The first call completes a second and the next stops one
    // cycle short of another, so the clock reads 1001 while the remainder is kept.
    rtc().advance_guest_clock(1u << 24);
    rtc().advance_guest_clock((1u << 24) - 1);
    EXPECT_EQ(rtc().now_seconds(), 1001);
    set_status(0x40);
    // Second 1001 lies on 1970-01-01, and a time write keeps the date, so 01:00:00 is second 3600.
    write_command(kTimeWrite, {0x01, 0x00, 0x00});
    EXPECT_EQ(rtc().now_seconds(), 3600);
}

// ---- BUS0 clock sub-block ----------------------------------------------------

TEST_F(RtcBus, SubBlockRoundTripMidTransfer)
{
    attach();
    set_status(0x40);
    select();
    send_wire(kDateRead);
    // Stops inside the second byte of a date read: the year is complete and two bits of the month
    // are out, so the saved state has both a byte index and a bit count to carry.
    EXPECT_EQ(receive_data(true), 0x24);
    bus->write16(kGpioDirection, 5);
    // Two separate statements fix the order of the clocks. Two calls within one expression could
    // run in either order.
    const uint8_t bit0 = clock_in_bit();
    const uint8_t bit1 = clock_in_bit();
    const uint8_t first_bits = static_cast<uint8_t>(bit0 | (bit1 << 1));

    std::vector<uint8_t> block;
    rtc().save_state(block);
    ASSERT_EQ(block.size(), GbaRtc::kSnapshotSize);
    EXPECT_EQ(block[0], 1) << "enabled";
    EXPECT_EQ(block[4], 2) << "sending data";

    host.monotonic_ns += 500 * kSecond;  // restored later on another host time
    host.local_time = HostDateTime{2001, 1, 1, 1, 1, 1, 1};
    GbaRtc restored;
    ostrel::SectionReader reader(block.data(), block.size());
    restored.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_TRUE(restored.enabled());
    EXPECT_EQ(restored.byte_index, 1u);
    EXPECT_EQ(restored.bit_count, 2);
    EXPECT_EQ(restored.base_seconds, utc_seconds(2024, 5, 17, 15, 30, 0));
    // Loading restarts the count from the current host second, 1000 + 500. The saved reading
    // therefore goes on from 15:30:00 instead of jumping ahead by the time spent unloaded.
    EXPECT_EQ(restored.start_host_seconds, 1500);
    EXPECT_EQ(restored.offset_seconds, 0);
    EXPECT_EQ(restored.now_seconds(), utc_seconds(2024, 5, 17, 15, 30, 0)) << "the saved reading, not host time";
    std::vector<uint8_t> again;
    restored.save_state(again);
    // The bytes match although the two clocks have different host start seconds, 1000 and 1500, so
    // that value is not part of the block.
    EXPECT_EQ(again, block);

    // The rest of the month byte comes out of the restored chip.
    uint8_t month = first_bits;
    for (int i = 2; i < 8; ++i) {
        // Pins are written straight to the restored clock, without a bus. CS stays high, so the
        // transfer continues from bit 2 and no new command starts.
        restored.write(4);
        restored.write(5);
        month = static_cast<uint8_t>(month | (restored.read(1) << i));
    }
    EXPECT_EQ(month, 0x05);
}

TEST_F(RtcBus, SubBlockShortAndOutOfRangeFields)
{
    attach();
    std::vector<uint8_t> block;
    rtc().save_state(block);

    GbaRtc cut;
    // Nine bytes cover the enabled flag, the state and the bit count but only part of the
    // four-byte index, so the later fields have no data at all.
    ostrel::SectionReader short_reader(block.data(), 9);  // into byte_index
    cut.load_state(short_reader);
    EXPECT_FALSE(short_reader.ok);
    EXPECT_TRUE(cut.enabled());
    EXPECT_EQ(cut.started, false);
    EXPECT_EQ(cut.base_seconds, 0) << "missing seconds read 0";

    // All bytes are present here, so the reader stays ok; only the values are out of range. The
    // index and length come down to 7, while an impossible state or bit count goes back to 0.
    std::vector<uint8_t> bad = block;
    bad[4] = 9;      // state
    bad[6] = 12;     // bit_count
    bad[7] = 100;    // byte_index
    bad[15] = 200;   // length
    bad[30] = 0xFF;  // reg
    GbaRtc mended;
    ostrel::SectionReader reader(bad.data(), bad.size());
    mended.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(mended.byte_index, 7u);
    EXPECT_EQ(mended.length, 7u);
    EXPECT_EQ(mended.state, 0u);
    EXPECT_EQ(mended.bit_count, 0);
    EXPECT_EQ(mended.reg, 7);
    for (uint8_t state : {1, 2, 3}) {  // every protocol state stays inside the buffer
        mended.state = state;
        // Makes CS look already high, so the first write below is taken as a clock within the
        // transfer and not as the start of a new one.
        mended.last_cs = 1;
        mended.byte_index = 0;
        // Eighty clocks make ten bytes, more than the length of 7 allows. There is no expectation
        // here: an access outside the buffer would show up as a crash or a sanitizer report.
        for (int i = 0; i < 80; ++i) {
            mended.write(4 | ((i & 1) << 1));
            mended.write(5 | ((i & 1) << 1));
        }
    }
}

// ---- Calendar ----------------------------------------------------------------

TEST(RtcCalendar, MatchesTheCLibraryUtcCalendar)
{
    // Chosen for the edges of the calendar: the last second before 1970 is -1, 2000 is a leap year
    // while 1900 and 2100 are not, and 1600 lies far below zero.
    struct Case {
        int year, month, day, hour, minute, second;
    } cases[] = {{1970, 1, 1, 0, 0, 0}, {1969, 12, 31, 23, 59, 59}, {2000, 2, 29, 12, 0, 0},
                 {1900, 3, 1, 0, 0, 0}, {2100, 2, 28, 23, 59, 59},  {2024, 12, 31, 23, 59, 59},
                 {1600, 1, 1, 0, 0, 0}, {2165, 12, 31, 23, 59, 59}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day);
        const int64_t expected = utc_seconds(c.year, c.month, c.day, c.hour, c.minute, c.second);
        gba::RtcDateTime d;
        d.year = c.year;
        d.month = static_cast<uint8_t>(c.month);
        d.day = static_cast<uint8_t>(c.day);
        d.hour = static_cast<uint8_t>(c.hour);
        d.minute = static_cast<uint8_t>(c.minute);
        d.second = static_cast<uint8_t>(c.second);
        EXPECT_EQ(gba::rtc_seconds_from_date(d), expected);
        // Converts back from the library's number and not from the result above, so an error in
        // one direction cannot cancel one in the other.
        const gba::RtcDateTime back = gba::rtc_date_from_seconds(expected);
        const time_t t = static_cast<time_t>(expected);
        tm ref{};
        gmtime_r(&t, &ref);
        EXPECT_EQ(back.year, ref.tm_year + 1900);
        EXPECT_EQ(back.month, ref.tm_mon + 1);
        EXPECT_EQ(back.day, ref.tm_mday);
        // The input left the weekday unset, so this value has to come from the day count.
        EXPECT_EQ(back.weekday, ref.tm_wday);
        EXPECT_EQ(back.hour, ref.tm_hour);
        EXPECT_EQ(back.minute, ref.tm_min);
        EXPECT_EQ(back.second, ref.tm_sec);
    }
}

TEST(HostClock, RealClockGivesACalendarAndNeverGoesBack)
{
    // Removes any override so that the test reads the machine's own clock whatever ran before it.
    ostrel::host_clock_override(nullptr);
    const HostDateTime now = ostrel::host_local_time();
    EXPECT_GE(now.year, 2020);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_GE(now.day, 1);
    EXPECT_LE(now.day, 31);
    EXPECT_LE(now.weekday, 6);
    EXPECT_LE(now.hour, 23);
    EXPECT_LE(now.second, 59);
    const int64_t a = ostrel::host_monotonic_ns();
    const int64_t b = ostrel::host_monotonic_ns();
    // Two quick readings may be equal when the clock is coarse, so equality is accepted.
    EXPECT_LE(a, b);
    EXPECT_EQ(ostrel::host_monotonic_seconds(), ostrel::host_monotonic_ns() / kSecond);
}

// ---- GPIO port -----------------------------------------------------------------

class FakeDevice : public gba::GpioDevice {
public:
    // One level per pin, where -1 means the device does not drive that pin. read() indexes the
    // list without a check, so it needs all four entries.
    explicit FakeDevice(std::vector<int32_t> levels) : levels_(std::move(levels)) {}
    bool enabled() const override { return on; }
    void write(uint8_t pins) override { written.push_back(pins); }
    int32_t read(uint8_t pin) override { return levels_[pin]; }

    bool on = true;
    std::vector<uint8_t> written;

private:
    std::vector<int32_t> levels_;
};

TEST(GpioPort, RegistersAndPinFanOut)
{
    gba::GbaGpioPort port;
    FakeDevice silent({-1, -1, -1, -1});
    FakeDevice first({1, 1, -1, 0});
    FakeDevice second({1, 0, 1, 1});
    // A null pointer and a second registration of the same device are both ignored, so five calls
    // leave three devices.
    port.add_device(nullptr);
    port.add_device(&silent);
    port.add_device(&first);
    port.add_device(&first);
    port.add_device(&second);
    EXPECT_EQ(port.device_count, 3);

    EXPECT_EQ(port.read(0xC4), 0) << "reads are off until the control register allows them";
    // Only bit 0 of the control register is kept, so 0xFF reads back as 1.
    port.write(0xC8, 0xFF);
    EXPECT_EQ(port.read_enable, 1);
    EXPECT_EQ(port.read(0xC8), 1);
    port.write(0xC6, 0xF5);  // pins 0 and 2 are outputs
    EXPECT_EQ(port.read(0xC6), 0x5);
    port.write(0xC4, 0xFA);
    EXPECT_EQ(port.data, 0xA);
    EXPECT_EQ(first.written, std::vector<uint8_t>{0xA}) << "all four bits reach the devices";
    // Pins 0 and 2 show data (0, 0); pin 1 is driven by `first` (1), pin 3
    // by `first` too (0, before `second`).
    EXPECT_EQ(port.read(0xC4), 0x2);
    for (uint32_t off : {0xC5u, 0xC7u, 0xC9u, 0xCAu}) EXPECT_EQ(port.read(off), 0) << off;

    first.on = false;
    // With `first` switched off, the next device that drives a pin supplies its level. Pins 0 and
    // 2 are outputs and show the written 1s, so the result is 0xD.
    port.write(0xC4, 0x5);
    EXPECT_EQ(first.written.size(), 1u) << "disabled devices are not written";
    EXPECT_EQ(port.read(0xC4), 0x5 | 0x0 | 0x8) << "pin 1 from `second` (0), pin 3 from `second` (1)";
    second.on = false;
    silent.on = false;
    EXPECT_FALSE(port.any_enabled());
    port.write(0xC6, 0x0);
    EXPECT_EQ(port.inputs, 0) << "undriven inputs read 0";
    port.write(0xC8, 0);
    EXPECT_EQ(port.read(0xC6), 0);
}

TEST(GpioPort, FifthDeviceIsIgnored)
{
    gba::GbaGpioPort port;
    FakeDevice d[5] = {FakeDevice({-1, -1, -1, -1}), FakeDevice({-1, -1, -1, -1}), FakeDevice({-1, -1, -1, -1}),
                       FakeDevice({-1, -1, -1, -1}), FakeDevice({-1, -1, -1, -1})};
    for (FakeDevice& dev : d) port.add_device(&dev);
    EXPECT_EQ(port.device_count, 4);
    // Devices keep the order in which they were added, so the fourth holds the last slot and the
    // fifth leaves no trace.
    EXPECT_EQ(port.devices[3], &d[3]);
}

TEST_F(RtcBus, BusRoutesGpioOnlyWhileEnabledAndReadable)
{
    attach();
    EXPECT_EQ(bus->read8(kGpioData), rom[0xC4]) << "read-enable off: ROM bytes";
    bus->write16(kGpioControl, 1);
    // All three clock pins are outputs, so the data register returns the value written and not
    // levels from the clock.
    bus->write16(kGpioDirection, 0x7);
    bus->write8(kGpioData, 0x5);
    EXPECT_EQ(bus->read8(kGpioData), 0x5);
    // Data sits in the low half and direction in the high half, giving 0x00070005.
    EXPECT_EQ(bus->read32(kGpioData), 0x5u | (0x7u << 16)) << "word of 0xC4-0xC7";
    EXPECT_EQ(bus->read16(kGpioControl), 1u);
    EXPECT_EQ(bus->read32(0x080000C8), static_cast<uint32_t>(rom[0xC8] | (rom[0xC9] << 8) | (rom[0xCA] << 16) |
                                                             (static_cast<uint32_t>(rom[0xCB]) << 24)))
        << "a word reaching past 0xC9 reads ROM";
    EXPECT_EQ(bus->unmapped_accesses, 0u);
}

}  // namespace
