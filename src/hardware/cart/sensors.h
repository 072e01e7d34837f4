// Cartridge sensors on the GPIO port: a rotation sensor shifted out bit by
// bit, and a light sensor read by counting clock pulses until a comparator
// trips.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hardware/cart/gpio.h"

namespace gba {

class GbaGyro : public GpioDevice {
public:
    static constexpr int32_t kRateMin = -1792;
    static constexpr int32_t kRateMax = 2303;
    static constexpr uint32_t kRest = 1792;  // sample at rest

    // Enabled for the game codes RZWE, RZWJ and RZWP; OSTREL_GYRO_TEST then
    // pins a rate or, with "sweep", runs a triangle wave.
    void init(const uint8_t* rom, size_t size);
    void set_rate(int32_t value);
    bool enabled() const override { return enabled_flag; }
    // Pin 0 loads a sample, falling edges on pin 1 shift it out on pin 2.
    void write(uint8_t pins) override;
    int32_t read(uint8_t pin) override;
    // Computes the next sample into `shift` without presenting a bit.
    uint32_t next_sample();

    bool enabled_flag = false;  // "enabled"
    uint8_t last_sck = 0;
    bool out_valid = false;
    uint8_t out_bit = 0;
    bool sweep = false;
    int32_t rate = 0;
    uint16_t shift = 0;
    uint32_t sweep_count = 0;

private:
    uint32_t sample();
};

class GbaSolarSensor : public GpioDevice {
public:
    // Brightness 0-255 for the sensor now (brighter = more light).
    using LevelSource = uint8_t (*)(GbaSolarSensor& sensor);

    // Enabled when asked and RECOMP_SOLAR_OFF is unset; RECOMP_SOLAR_FIXED
    // pins the brightness.
    void init(bool enable);
    bool enabled() const override { return enabled_flag; }
    // Pin 0 clock, pin 1 reset, pin 2 chip select (active low).
    void write(uint8_t pins) override;
    // Pin 3 while selected: the comparator output.
    int32_t read(uint8_t pin) override;
    // The threshold a reset would latch now.
    uint8_t threshold_level();

    bool enabled_flag = false;  // "enabled"
    LevelSource level_source = nullptr;
    uint16_t counter = 0;  // 12 bits
    uint8_t threshold = 0;
    bool clock_low = false;
    bool selected = false;
    bool fixed = false;
    uint8_t fixed_level = 0;
};

}  // namespace gba
