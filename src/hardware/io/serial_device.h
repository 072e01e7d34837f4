// A link partner plugged into the serial port. While attached it owns the SIO
// registers (0x120-0x12B, 0x134-0x135) and their timing.
#pragma once

#include <cstdint>

namespace gba {

class GbaIo;

class GbaSerialDevice {
public:
    GbaSerialDevice() = default;
    GbaSerialDevice(const GbaSerialDevice&) = delete;
    GbaSerialDevice& operator=(const GbaSerialDevice&) = delete;

    // Detaches from the owner, if any.
    virtual ~GbaSerialDevice();

    virtual uint16_t read16(uint32_t offset) = 0;
    // mask: 0xFFFF for a halfword, 0x00FF or 0xFF00 for a byte.
    virtual void write16(uint32_t offset, uint16_t value, uint16_t mask) = 0;
    virtual void advance(uint32_t cycles) = 0;
    virtual uint32_t cycles_to_event() = 0;
    // Called after the device was attached or detached.
    virtual void attached_changed() {}

    // Sets the serial interrupt flag on the owner; nothing when detached.
    void raise_irq();

    // The I/O block this device is attached to; set by GbaIo::attach_serial_device.
    GbaIo* owner = nullptr;
};

}  // namespace gba
