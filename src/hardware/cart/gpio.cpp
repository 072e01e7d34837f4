// Cartridge GPIO port registers and the pin fan-out to its devices.
#include "hardware/cart/gpio.h"

namespace gba {

void GbaGpioPort::add_device(GpioDevice* device)
{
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

// Levels on the input pins: the first enabled device that drives a pin wins;
// an undriven input and every output pin read 0 here.
void GbaGpioPort::refresh_inputs()
{
    uint8_t levels = 0;
    for (uint8_t pin = 0; pin < 4; ++pin) {
        if (direction & (1u << pin)) continue;
        for (int32_t i = 0; i < device_count; ++i) {
            GpioDevice* device = devices[i];
            if (!device->enabled()) continue;
            const int32_t level = device->read(pin);
            if (level < 0) continue;
            levels = static_cast<uint8_t>(levels | ((level & 1) << pin));
            break;
        }
    }
    inputs = levels;
}

uint8_t GbaGpioPort::read(uint32_t rom_offset) const
{
    if (!read_enable) return 0;
    switch (rom_offset) {
    case kData: return static_cast<uint8_t>(((data & direction) | (inputs & ~direction)) & 0xF);
    case kDirection: return direction;
    case kControl: return 1;
    default: return 0;
    }
}

void GbaGpioPort::write(uint32_t rom_offset, uint32_t value)
{
    switch (rom_offset) {
    case kControl: read_enable = static_cast<uint8_t>(value & 1); break;
    case kDirection:
        direction = static_cast<uint8_t>(value & 0xF);
        refresh_inputs();
        break;
    case kData:
        data = static_cast<uint8_t>(value & 0xF);
        // Devices see all four bits, whatever the direction.
        for (int32_t i = 0; i < device_count; ++i)
            if (devices[i]->enabled()) devices[i]->write(data);
        refresh_inputs();
        break;
    default: break;
    }
}

}  // namespace gba
