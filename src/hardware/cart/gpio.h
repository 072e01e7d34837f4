// Cartridge GPIO port: four pins behind ROM offsets 0xC4-0xC9, fanned out to
// the chips wired to them (real-time clock, gyro, light sensor).
#pragma once

#include <cstdint>

namespace gba {

class GpioDevice {
public:
    virtual ~GpioDevice() = default;
    // Whether the device takes part.
    virtual bool enabled() const = 0;
    // The port's 4-bit data register after every data write.
    virtual void write(uint8_t pins) = 0;
    // Level (0 or 1) driven on `pin`, or -1 when the device leaves it alone.
    virtual int32_t read(uint8_t pin) = 0;
};

class GbaGpioPort {
public:
    static constexpr uint32_t kData = 0xC4;
    static constexpr uint32_t kDirection = 0xC6;
    static constexpr uint32_t kControl = 0xC8;

    // Ignored for null, a fifth device, or one already registered.
    void add_device(GpioDevice* device);
    bool any_enabled() const;
    // One register byte at a ROM offset; 0 while reads are disabled.
    uint8_t read(uint32_t rom_offset) const;
    // A write at a register's offset; the bus passes wider writes whole.
    void write(uint32_t rom_offset, uint32_t value);

    uint8_t data = 0;       // last value written to 0xC4 (4 bits)
    uint8_t inputs = 0;     // levels driven by the devices (4 bits)
    uint8_t direction = 0;  // set = the console drives the pin
    uint8_t read_enable = 0;
    GpioDevice* devices[4] = {};
    int32_t device_count = 0;

private:
    void refresh_inputs();
};

}  // namespace gba
