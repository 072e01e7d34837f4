/*
 * Drives the gyro and the light sensor mostly as a game reaches them, with 16-bit reads and writes
 * of the cartridge GPIO port on a GbaBus. A fixture attaches a ROM with a suitable game code, sets
 * the pin directions, and then toggles pins to clock sample bits or count pulses. Other checks
 * call the device objects directly to see state that the pins do not show. The sensors pick up
 * their environment settings while they are initialised, so a variable has to be set before
 * attach() or init(). The simulated light level is a global shared by the solar tests.
 */
#include "hardware/cart/sensors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"

namespace {

using gba::GbaBus;
using gba::GbaGyro;
using gba::GbaSolarSensor;

// The port lies inside the ROM address range: this is ROM offset 0xC4, and a read returns the ROM
// byte there when no device is on.
constexpr uint32_t kGpioData = 0x080000C4;
constexpr uint32_t kGpioDirection = 0x080000C6;
constexpr uint32_t kGpioControl = 0x080000C8;

// The environment belongs to the whole process. Clearing it before a test drops settings inherited
// from the shell, and clearing it afterwards keeps them from reaching the next test.
void clear_sensor_env()
{
    unsetenv("OSTREL_GYRO_TEST");
    unsetenv("RECOMP_SOLAR_OFF");
    unsetenv("RECOMP_SOLAR_FIXED");
    unsetenv("RECOMP_RTC_OFF");
    unsetenv("RECOMP_RTC_EPOCH");
}

// Bytes follow i * 3 + 1 so that ROM contents can be told from a zero: offset 0xC4 holds 589 mod
// 256 = 0x4D. The game code fills 0xAC to 0xAF, so an image shorter than 0xB0 bytes gets none.
std::vector<uint8_t> rom_with_code(const char* code, size_t size = 0x200)
{
    std::vector<uint8_t> rom(size, 0);
    for (size_t i = 0; i < size; ++i) rom[i] = static_cast<uint8_t>(i * 3 + 1);
    if (size >= 0xB0) std::memcpy(&rom[0xAC], code, 4);
    return rom;
}

class SensorTest : public ::testing::Test {
protected:
    void SetUp() override { clear_sensor_env(); }
    void TearDown() override { clear_sensor_env(); }
};

// ---- Gyro ------------------------------------------------------------------

class GyroBus : public SensorTest {
protected:
    void attach(const char* code = "RZWE")
    {
        rom = rom_with_code(code);
        bus = std::make_unique<GbaBus>();
        bus->attach_rom(rom.data(), rom.size());
        // Bit 0 of the control register makes the port readable.
        bus->write16(kGpioControl, 1);
        bus->write16(kGpioDirection, 0x3);  // load and clock out, data in
    }

    uint8_t pin2() { return (bus->read16(kGpioData) >> 2) & 1; }

    // Load, then one falling clock edge per further bit, MSB first.
    std::vector<uint8_t> read_sample_bits()
    {
        std::vector<uint8_t> bits;
        // The load itself presents the first bit, so it is read before any clock edge and the loop
        // supplies the other 15.
        bus->write16(kGpioData, 0x1);
        bits.push_back(pin2());
        bus->write16(kGpioData, 0x0);
        for (int i = 1; i < 16; ++i) {
            // The clock has to go high first because only the change from 1 to 0 shifts. Pin 0
            // stays low, so the sample is not loaded again.
            bus->write16(kGpioData, 0x2);
            bus->write16(kGpioData, 0x0);
            bits.push_back(pin2());
        }
        return bits;
    }

    static uint32_t value_of(const std::vector<uint8_t>& bits)
    {
        uint32_t v = 0;
        for (uint8_t b : bits) v = (v << 1) | b;
        return v;
    }

    // Declared before bus, so the bus is destroyed first, while the buffer it was given still
    // exists.
    std::vector<uint8_t> rom;
    std::unique_ptr<GbaBus> bus;
};

TEST_F(GyroBus, RestingSampleShiftsOutMsbFirst)
{
    attach();
    ASSERT_TRUE(bus->gyro.enabled());
    EXPECT_EQ(bus->gpio.device_count, 3);
    EXPECT_EQ(read_sample_bits(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(GyroBus, RateSetsTheSampleWithinItsRange)
{
    // The sample is the stored rate plus 1792, so 100 gives 1892. Rates are limited to
    // -1792..2303, which maps onto 0..4095. In the INT32_MAX row the limit has to come before the
    // addition, which would otherwise overflow.
    struct Case {
        int32_t rate;
        int32_t stored;
        uint32_t sample;
    } cases[] = {{0, 0, 0x700},      {-5000, -1792, 0}, {5000, 2303, 4095},    {-1792, -1792, 0},
                 {2303, 2303, 4095}, {100, 100, 1892},  {INT32_MIN, -1792, 0}, {INT32_MAX, 2303, 4095}};
    attach();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        bus->gyro.set_rate(c.rate);
        EXPECT_EQ(bus->gyro.rate, c.stored);
        EXPECT_EQ(value_of(read_sample_bits()), c.sample);
    }
}

TEST_F(GyroBus, RisingEdgeAndIdleWritesDoNotShift)
{
    attach();
    bus->gyro.set_rate(0x7FF - 1792);  // sample 0x07FF: 0000 0111 1111 1111
    bus->write16(kGpioData, 0x1);
    EXPECT_EQ(pin2(), 0);
    bus->write16(kGpioData, 0x2);  // rising edge only
    bus->write16(kGpioData, 0x2);
    // Presenting the top bit has already shifted once: 0x07FF << 1 = 0x0FFE. Finding that value
    // here shows that neither the rising edge nor the repeated write shifted again.
    EXPECT_EQ(bus->gyro.shift, 0x0FFE);
    // The clock is high on entry, so each pass starts with a falling edge. Five of them after the
    // loaded bit reach the sixth.
    for (int i = 0; i < 5; ++i) {
        bus->write16(kGpioData, 0x0);
        bus->write16(kGpioData, 0x2);
    }
    EXPECT_EQ(pin2(), 1) << "sixth bit of 0x07FF";
}

TEST_F(GyroBus, PinTwoIsUndrivenBeforeTheFirstLoad)
{
    attach();
    // -1 means that the gyro does not drive the pin. The device is asked directly because pin2()
    // can only give 0 or 1.
    EXPECT_EQ(bus->gyro.read(2), -1);
    EXPECT_EQ(bus->gyro.read(0), -1);
    EXPECT_EQ(bus->gyro.read(1), -1);
    bus->write16(kGpioData, 0x1);
    EXPECT_EQ(bus->gyro.read(2), 0);
    EXPECT_EQ(bus->gyro.read(3), -1);
}

TEST_F(SensorTest, GyroEnablesOnlyForItsGameCodes)
{
    // 176 is 0xB0, the smallest size that holds the whole code; 175 cuts off its last byte.
    struct Case {
        const char* code;
        size_t size;
        bool enabled;
    } cases[] = {{"RZWE", 0x200, true},  {"RZWJ", 0x200, true}, {"RZWP", 0x200, true}, {"RZWD", 0x200, false},
                 {"AZWE", 0x200, false}, {"RZWE", 176, true},   {"RZWE", 175, false}};
    setenv("OSTREL_GYRO_TEST", "sweep", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " " << c.size);
        // The buffer keeps its full size and only the size passed to init changes, so the 175 row
        // tests the length check while the code is still in memory.
        std::vector<uint8_t> rom = rom_with_code(c.code, 0x200);
        GbaGyro gyro;
        gyro.init(rom.data(), c.size);
        EXPECT_EQ(gyro.enabled(), c.enabled);
        EXPECT_EQ(gyro.sweep, c.enabled) << "the test switch only acts on an enabled gyro";
    }
    GbaGyro none;
    none.init(nullptr, 0x1000);
    EXPECT_FALSE(none.enabled());
}

TEST_F(SensorTest, GyroTestSwitchValues)
{
    // Numbers follow C prefixes, so "0x100" is 256 and "010" is octal 8, and they are limited to
    // the range of set_rate. "sweep" is case-sensitive, and text that is not a number leaves a
    // rate of 0.
    struct Case {
        const char* value;
        bool sweep;
        int32_t rate;
    } cases[] = {{"sweep", true, 0}, {"256", false, 256},          {"0x100", false, 256}, {"-5000", false, -1792},
                 {"010", false, 8},  {"99999999999", false, 2303}, {"Sweep", false, 0},   {"", false, 0}};
    std::vector<uint8_t> rom = rom_with_code("RZWJ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("OSTREL_GYRO_TEST", c.value, 1);
        GbaGyro gyro;
        // A leftover rate lets the rows that expect 0 prove that init overwrites it.
        gyro.set_rate(77);
        gyro.init(rom.data(), rom.size());
        EXPECT_EQ(gyro.sweep, c.sweep);
        EXPECT_EQ(gyro.rate, c.rate);
    }
}

// The wave climbs from 512 to 3072 in 119 steps with fractions dropped: t = 1 gives 512 + 2560 /
// 119 = 533, and t = 2 gives 512 + 5120 / 119 = 555.
TEST_F(SensorTest, GyroSweepIsATriangleWave)
{
    setenv("OSTREL_GYRO_TEST", "sweep", 1);
    std::vector<uint8_t> rom = rom_with_code("RZWE");
    GbaGyro gyro;
    gyro.init(rom.data(), rom.size());
    std::vector<uint32_t> samples;
    for (int i = 0; i < 480; ++i) samples.push_back(gyro.next_sample());
    EXPECT_EQ((std::vector<uint32_t>(samples.begin(), samples.begin() + 4)),
              (std::vector<uint32_t>{512, 533, 555, 576}));
    EXPECT_EQ(samples[119], 3072u) << "sample 120 (t = 119)";
    EXPECT_EQ(samples[120], 3072u) << "sample 121 (t = 120 mirrors 119)";
    EXPECT_LT(samples[121], 3072u) << "then the wave falls";
    EXPECT_EQ(samples[239], 512u);
    EXPECT_EQ(samples[240], 512u) << "period of 240 samples";
    for (int i = 0; i < 240; ++i) EXPECT_EQ(samples[i], samples[i + 240]);
    EXPECT_EQ(gyro.shift, samples.back()) << "next_sample keeps the sample without presenting a bit";
    EXPECT_FALSE(gyro.out_valid);
}

// ---- Light sensor ------------------------------------------------------------

uint8_t g_brightness = 0;
// g_brightness keeps its value from one test to the next, so a test that depends on the level sets
// it first, before pulsing reset.
uint8_t test_level(GbaSolarSensor&)
{
    return g_brightness;
}

class SolarBus : public SensorTest {
protected:
    void attach(bool enable = true)
    {
        rom = rom_with_code("U3IE");
        bus = std::make_unique<GbaBus>();
        // Has to be set before attach_rom, which initialises the sensor and prints its status
        // line. Standard output is captured around that one call so that tests can compare the
        // line.
        bus->solar_enabled = enable ? 1 : 0;
        ::testing::internal::CaptureStdout();
        bus->attach_rom(rom.data(), rom.size());
        init_output = ::testing::internal::GetCapturedStdout();
        bus->solar.level_source = test_level;
        bus->write16(kGpioControl, 1);
        bus->write16(kGpioDirection, 0x7);  // clock, reset, select out; comparator in
    }

    GbaSolarSensor& solar() { return bus->solar; }
    uint8_t comparator() { return (bus->read16(kGpioData) >> 3) & 1; }
    void reset()
    {
        bus->write16(kGpioData, 0x2);
        bus->write16(kGpioData, 0x0);
    }
    // The rising edge counts; the return to low makes the next rising edge possible.
    void pulse()
    {
        bus->write16(kGpioData, 0x1);
        bus->write16(kGpioData, 0x0);
    }
    // Pulses until the comparator trips, as the game counts them.
    int pulses_to_trip(int limit = 5000)
    {
        // The pin is checked before each pulse, so a threshold of 0 returns 0. The default limit
        // is more than the 4096 counts of a full turn, so -1 means that the comparator stayed low
        // throughout.
        for (int n = 0; n <= limit; ++n) {
            if (comparator()) return n;
            pulse();
        }
        return -1;
    }

    std::vector<uint8_t> rom;
    std::unique_ptr<GbaBus> bus;
    std::string init_output;
};

TEST_F(SolarBus, BrighterLightTripsSooner)
{
    // The comparator goes high when the count reaches 255 minus the brightness: at brightness 100
    // that takes 155 pulses.
    struct Case {
        uint8_t brightness;
        int pulses;
    } cases[] = {{0, 255}, {1, 254}, {100, 155}, {200, 55}, {255, 0}};
    attach();
    ASSERT_TRUE(solar().enabled());
    EXPECT_EQ(init_output, "solar_sensor=ENABLED\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.brightness));
        g_brightness = c.brightness;
        reset();
        EXPECT_EQ(solar().threshold, 255 - c.brightness);
        EXPECT_EQ(pulses_to_trip(), c.pulses);
    }
}

TEST_F(SolarBus, ResetAndPulseInOneWriteCountOne)
{
    attach();
    g_brightness = 0;
    bus->write16(kGpioData, 0x3);  // reset high and clock high together
    EXPECT_EQ(solar().counter, 1);
    bus->write16(kGpioData, 0x3);  // clock still high: no new pulse
    EXPECT_EQ(solar().counter, 1) << "a held reset keeps the count at the one pulse it latched with";
    bus->write16(kGpioData, 0x0);
    // One pulse is already counted, so the threshold of 255 is 254 pulses away.
    EXPECT_EQ(pulses_to_trip(), 254);
}

TEST_F(SolarBus, CounterWrapsAtTwelveBits)
{
    attach();
    g_brightness = 0;
    reset();
    // The last pulse takes the 12-bit count from 4095 to 0, below the threshold of 255 again, so
    // the comparator reads low.
    for (int i = 0; i < 4096; ++i) pulse();
    EXPECT_EQ(solar().counter, 0);
    EXPECT_EQ(comparator(), 0);
}

TEST_F(SolarBus, DeselectedSensorLeavesPinThreeToOthers)
{
    attach();
    g_brightness = 255;
    reset();
    ASSERT_EQ(comparator(), 1);
    bus->write16(kGpioData, 0x4);  // chip select high: not selected
    EXPECT_EQ(solar().read(3), -1);
    EXPECT_EQ(comparator(), 0) << "nothing else drives pin 3";
    const uint16_t before = solar().counter;
    // pulse() would not do here: it writes the select pin low and so selects the sensor again.
    bus->write16(kGpioData, 0x5);
    bus->write16(kGpioData, 0x4);
    EXPECT_EQ(solar().counter, before) << "pulses while deselected do not count";
    EXPECT_EQ(solar().read(0), -1);
}

TEST_F(SolarBus, NoLevelSourceMeansDarkness)
{
    attach();
    solar().level_source = nullptr;
    reset();
    EXPECT_EQ(solar().threshold, 255);
    EXPECT_EQ(solar().threshold_level(), 255);
}

TEST_F(SolarBus, FixedLevelSwitch)
{
    // The whole text has to be a number from 0 to 255, with C prefixes allowed, so "020" is 16.
    // Other values are ignored and leave the sensor enabled but not pinned.
    struct Case {
        const char* value;
        bool fixed;
        uint8_t level;
    } cases[] = {{"255", true, 255}, {"0", true, 0},   {"0x10", true, 16}, {"020", true, 16},
                 {"256", false, 0},  {"-1", false, 0}, {"12x", false, 0},  {"", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("RECOMP_SOLAR_FIXED", c.value, 1);
        attach();
        EXPECT_EQ(solar().fixed, c.fixed);
        EXPECT_EQ(solar().fixed_level, c.level);
        EXPECT_EQ(init_output,
                  c.fixed ? "solar_sensor=ENABLED (RECOMP_SOLAR_FIXED pinned)\n" : "solar_sensor=ENABLED\n");
        if (c.fixed) {
            g_brightness = 7;  // ignored while pinned
            reset();
            EXPECT_EQ(pulses_to_trip(), 255 - c.level);
        }
    }
}

TEST_F(SolarBus, OffUnlessAskedAndNotSwitchedOff)
{
    // The presence of RECOMP_SOLAR_OFF is what counts: even "0" or an empty value turns the sensor
    // off.
    struct Case {
        bool enable;
        const char* off;
    } cases[] = {{false, nullptr}, {true, "0"}, {true, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.enable << " " << (c.off ? c.off : "(unset)"));
        clear_sensor_env();
        if (c.off != nullptr) setenv("RECOMP_SOLAR_OFF", c.off, 1);
        attach(c.enable);
        EXPECT_FALSE(solar().enabled());
        EXPECT_EQ(init_output, "");
        EXPECT_EQ(bus->read8(kGpioData), rom[0xC4]) << "no device on: ROM bytes";
    }
}

}  // namespace
