// Cartridge GPIO port (ROM offsets 0xC4-0xC9) and the devices wired to it:
// real-time clock, gyro and light sensor.
//
// The devices are not modelled yet: none of them ever enables, so the port
// stays out of the way and offsets 0xC4-0xC9 read as ROM bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/snapshot_section.h"

namespace gba {

class GpioDevice {
public:
    virtual ~GpioDevice() = default;
    virtual bool enabled() const = 0;
    // The port's 4-bit data register after every data write.
    virtual void write(uint8_t pins) = 0;
    // Level (0 or 1) driven on `pin`, or -1 when the device leaves it alone.
    virtual int32_t read(uint8_t pin) = 0;
};

class GbaRtc : public GpioDevice {
public:
    GbaRtc();

    void detect(const uint8_t* rom, size_t size);
    bool enabled() const override { return enabled_flag; }
    void write(uint8_t pins) override;
    int32_t read(uint8_t pin) override;
    int64_t now_seconds() const;

    void use_guest_clock(int64_t base_seconds, uint64_t cycles);
    void advance_guest_clock(uint32_t cycles);

    // Clock part of the BUS0 snapshot section.
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);

    bool guest_clock = false;
    uint64_t guest_cycles = 0;
    bool enabled_flag = false;  // "enabled"
    uint8_t last_sck = 0;
    uint8_t last_cs = 0;
    uint8_t out_bit = 0;
    uint32_t state = 0;
    uint8_t command = 0;
    uint8_t bit_count = 0;
    uint64_t byte_index = 0;
    uint64_t length = 0;
    uint8_t buffer[7] = {};
    uint8_t reg = 0;
    bool lsb_data = false;
    uint8_t status = 0;
    int64_t offset_seconds = 0;
    bool started = false;
    int64_t base_seconds = 0;
    int64_t start_host_seconds = 0;
    bool epoch_fixed = false;
    int64_t epoch = 0;
    bool trace = false;
};

class GbaGyro : public GpioDevice {
public:
    void init(const uint8_t* rom, size_t size);
    void set_rate(int32_t rate);
    bool enabled() const override { return enabled_flag; }
    void write(uint8_t pins) override;
    int32_t read(uint8_t pin) override;
    uint32_t next_sample();

    bool enabled_flag = false;  // "enabled"
    uint8_t last_sck = 0;
    bool out_valid = false;
    uint8_t out_bit = 0;
    bool sweep = false;
    int32_t rate = 0;
    uint16_t shift = 0;
    uint32_t sweep_count = 0;
};

class GbaSolarSensor : public GpioDevice {
public:
    using LevelSource = uint8_t (*)(GbaSolarSensor& sensor);

    void init(bool enable);
    bool enabled() const override { return enabled_flag; }
    void write(uint8_t pins) override;
    int32_t read(uint8_t pin) override;
    uint8_t threshold_level() const;

    bool enabled_flag = false;  // "enabled"
    LevelSource level_source = nullptr;
    uint16_t counter = 0;
    uint8_t threshold = 0;
    bool clock_low = false;
    bool selected = false;
    bool fixed = false;
    uint8_t fixed_level = 0;
};

class GbaGpioPort {
public:
    void add_device(GpioDevice* device);
    bool any_enabled() const;
    uint8_t read(uint32_t rom_offset) const;
    void write(uint32_t rom_offset, uint32_t value);

    uint8_t data = 0;
    uint8_t inputs = 0;
    uint8_t direction = 0;
    uint8_t read_enable = 0;
    GpioDevice* devices[4] = {};
    int32_t device_count = 0;
};

}  // namespace gba
