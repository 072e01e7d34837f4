// Cartridge GPIO port. The clock, gyro and light sensor never enable here,
// so the port is registered with devices that stay silent.
#include "hardware/gpio.h"

namespace gba {

// ---- Port ------------------------------------------------------------------

void GbaGpioPort::add_device(GpioDevice* device)
{
    // The port keeps the bare pointer, so a device must outlive it. Null, a repeated device and a
    // fifth device are dropped without notice. The order of adding sets the priority in
    // sample_inputs.
    if (device == nullptr || device_count >= 4) return;
    for (int32_t i = 0; i < device_count; ++i)
        if (devices[i] == device) return;
    devices[device_count++] = device;
}

bool GbaGpioPort::any_enabled() const
{
    for (int32_t i = 0; i < device_count; ++i)
        if (devices[i]->enabled()) return true;
    return false;
}

namespace {

// Levels on the input pins: the first enabled device that drives a pin wins.
uint8_t sample_inputs(const GbaGpioPort& port)
{
    uint8_t levels = 0;
    for (uint8_t pin = 0; pin < 4; ++pin) {
        // Output pins are skipped and stay 0 here; read() takes their level from `data` instead.
        if (port.direction & (1u << pin)) continue;
        for (int32_t i = 0; i < port.device_count; ++i) {
            GpioDevice* device = port.devices[i];
            if (!device->enabled()) continue;
            const int32_t level = device->read(pin);
            // A negative level means the device does not drive this pin, so the next device is
            // asked.
            if (level < 0) continue;
            levels = static_cast<uint8_t>(levels | ((level & 1) << pin));
            break;
        }
    }
    return levels;
}

}  // namespace

uint8_t GbaGpioPort::read(uint32_t rom_offset) const
{
    // With reads disabled every offset gives 0, whatever the registers hold.
    if (!read_enable) return 0;
    switch (rom_offset) {
    // Outputs return the written bit, inputs the sampled one: direction 0x7, data 0x5 and inputs
    // 0x8 give 0xD.
    case 0xC4: return static_cast<uint8_t>(((data & direction) | (inputs & ~direction)) & 0xF);
    case 0xC6: return direction;
    case 0xC8: return 1;
    default: return 0;
    }
}

void GbaGpioPort::write(uint32_t rom_offset, uint32_t value)
{
    switch (rom_offset) {
    case 0xC8:
        read_enable = static_cast<uint8_t>(value & 1);
        break;
    case 0xC6:
        direction = static_cast<uint8_t>(value & 0xF);
        // A pin that has just become an input needs its level sampled now, as read() uses only the
        // stored `inputs`.
        inputs = sample_inputs(*this);
        break;
    case 0xC4:
        data = static_cast<uint8_t>(value & 0xF);
        // Devices take the new pins before the inputs are sampled, because a clock edge in this
        // write can change the bit they present. They get all four written bits, including those
        // of input pins.
        for (int32_t i = 0; i < device_count; ++i)
            if (devices[i]->enabled()) devices[i]->write(data);
        inputs = sample_inputs(*this);
        break;
    default:
        break;
    }
}

// ---- Real-time clock -------------------------------------------------------

GbaRtc::GbaRtc() = default;

void GbaRtc::detect(const uint8_t*, size_t) { enabled_flag = false; }
void GbaRtc::write(uint8_t) {}
// -1 leaves the pin to other devices, where 0 would drive it low.
int32_t GbaRtc::read(uint8_t) { return -1; }
int64_t GbaRtc::now_seconds() const { return 0; }
void GbaRtc::use_guest_clock(int64_t, uint64_t) {}
void GbaRtc::advance_guest_clock(uint32_t) {}
// Writes no bytes, and load_state consumes none, so the two agree on the section layout.
void GbaRtc::save_state(std::vector<uint8_t>&) const {}
void GbaRtc::load_state(ostrel::SectionReader&) {}

// ---- Gyro ------------------------------------------------------------------

void GbaGyro::init(const uint8_t*, size_t) { enabled_flag = false; }
void GbaGyro::set_rate(int32_t) {}
void GbaGyro::write(uint8_t) {}
int32_t GbaGyro::read(uint8_t) { return -1; }
uint32_t GbaGyro::next_sample() { return 0; }

// ---- Light sensor ----------------------------------------------------------

void GbaSolarSensor::init(bool) { enabled_flag = false; }
void GbaSolarSensor::write(uint8_t) {}
int32_t GbaSolarSensor::read(uint8_t) { return -1; }
uint8_t GbaSolarSensor::threshold_level() const { return 0; }

}  // namespace gba
