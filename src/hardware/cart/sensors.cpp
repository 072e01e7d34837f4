// Gyro and light sensor devices of the GPIO port.
#include "hardware/cart/sensors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/env_switch.h"

namespace gba {

namespace {

// Whole string as a number in decimal, 0x hexadecimal or leading-0 octal.
bool parse_number(const char* text, long long* out)
{
    // Null stands for an unset variable and fails like an empty string; `out` keeps its value on
    // every failure.
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 0);
    // The first test catches text without digits, the second trailing characters, so "12x" is
    // refused rather than read as 12.
    if (end == text || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

// ---- Gyro ------------------------------------------------------------------

void GbaGyro::init(const uint8_t* rom, size_t size)
{
    enabled_flag = false;
    // 0xB0 is the first size that holds all four code bytes at 0xAC to 0xAF, so a shorter image
    // leaves the gyro disabled.
    if (rom != nullptr && size >= 0xB0) {
        const uint8_t* code = rom + 0xAC;
        enabled_flag =
            std::memcmp(code, "RZWE", 4) == 0 || std::memcmp(code, "RZWJ", 4) == 0 || std::memcmp(code, "RZWP", 4) == 0;
    }
    rate = 0;
    shift = 0;
    sweep_count = 0;
    last_sck = 0;
    out_valid = false;
    out_bit = 0;
    sweep = false;
    if (!enabled_flag) return;
    const std::optional<std::string> test = ostrel::env_string("OSTREL_GYRO_TEST");
    if (!test || test->empty()) return;
    if (*test == "sweep") {
        sweep = true;
        return;
    }
    // Unlike parse_number this takes leading digits and ignores the rest, and text without digits
    // gives rate 0. Clamping comes before the narrowing so that a huge value cannot wrap into
    // range.
    const long long v = std::strtoll(test->c_str(), nullptr, 0);
    rate = static_cast<int32_t>(std::clamp<long long>(v, kRateMin, kRateMax));
}

void GbaGyro::set_rate(int32_t value)
{
    rate = std::clamp(value, kRateMin, kRateMax);
}

uint32_t GbaGyro::sample()
{
    // The rate limits keep the sum within 12 bits: 1792 - 1792 = 0 and 1792 + 2303 = 4095.
    if (!sweep) return static_cast<uint32_t>(static_cast<int32_t>(kRest) + rate);
    // Triangle wave 512 -> 3072 -> 512 over 240 samples; 0x226B903 is
    // 2^32 / 119 rounded up.
    const uint32_t t = sweep_count % 240;
    ++sweep_count;
    // Rises 0 to 119, then falls 119 to 0, so both the peak and the trough last two samples.
    const uint64_t tri = t < 120 ? t : 239 - t;
    // The product needs 64 bits. For t = 60 the scaled part is 60 * 2560 / 119 = 1290, giving
    // 1802.
    return 512 + static_cast<uint32_t>((tri * 2560u * 0x226B903u) >> 32);
}

uint32_t GbaGyro::next_sample()
{
    const uint32_t s = sample();
    shift = static_cast<uint16_t>(s);
    return s;
}

void GbaGyro::write(uint8_t pins)
{
    const uint8_t load = pins & 1;
    const uint8_t sck = (pins >> 1) & 1;
    // Load wins over the clock, and every write with it high takes a fresh sample, which also
    // advances a sweep. Bit 15 is presented at once, so `shift` keeps the sample already moved by
    // one.
    if (load) {
        const uint16_t s = static_cast<uint16_t>(sample());
        out_bit = (s >> 15) & 1;
        out_valid = true;
        shift = static_cast<uint16_t>(s << 1);
    } else if (!sck && last_sck) {
        out_bit = (shift >> 15) & 1;
        out_valid = true;
        shift = static_cast<uint16_t>(shift << 1);
    }
    // Updated on loads too, so a clock that was high during the load gives a falling edge on the
    // next low write.
    last_sck = sck;
}

int32_t GbaGyro::read(uint8_t pin)
{
    return pin == 2 && out_valid ? out_bit : -1;
}

// ---- Light sensor ----------------------------------------------------------

void GbaSolarSensor::init(bool enable)
{
    enabled_flag = enable && !ostrel::env_is_set("RECOMP_SOLAR_OFF");
    counter = 0;
    threshold = 255;
    clock_low = false;
    selected = false;
    fixed = false;
    fixed_level = 0;
    long long level = 0;
    const std::optional<std::string> fixed_text = ostrel::env_string("RECOMP_SOLAR_FIXED");
    if (parse_number(fixed_text ? fixed_text->c_str() : nullptr, &level) && level >= 0 && level <= 255) {
        fixed = true;
        fixed_level = static_cast<uint8_t>(level);
    }
    if (enabled_flag) std::printf("solar_sensor=ENABLED%s\n", fixed ? " (RECOMP_SOLAR_FIXED pinned)" : "");
}

uint8_t GbaSolarSensor::threshold_level()
{
    // More light means a lower threshold and fewer pulses: level 200 trips at 55.
    if (fixed) return static_cast<uint8_t>(255 - fixed_level);
    if (level_source != nullptr) return static_cast<uint8_t>(255 - level_source(*this));
    return 255;
}

void GbaSolarSensor::write(uint8_t pins)
{
    const bool clock = pins & 1;
    const bool reset = pins & 2;
    selected = (pins & 4) == 0;
    // While deselected the count and clock state are kept, and read() leaves the pin alone.
    if (!selected) return;
    // The threshold is latched here only, so a brightness change during a count waits for the next
    // reset. Setting `clock_low` lets a clock that is high in the same write count as the first
    // pulse.
    if (reset) {
        counter = 0;
        clock_low = true;
        threshold = threshold_level();
    }
    // Only a low-to-high change counts; after 4095 the counter returns to 0.
    if (clock && clock_low) counter = static_cast<uint16_t>((counter + 1) & 0xFFF);
    clock_low = !clock;
}

int32_t GbaSolarSensor::read(uint8_t pin)
{
    if (pin != 3 || !selected) return -1;
    return counter >= threshold ? 1 : 0;
}

}  // namespace gba
