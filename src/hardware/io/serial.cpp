// The serial port: the built-in transfer that completes without a partner,
// and the attach/detach protocol of a link device.
#include <stdexcept>

#include "hardware/io/io.h"
#include "hardware/io/serial_device.h"

namespace gba {

namespace {

constexpr uint16_t kSioStart = 0x0080;
constexpr uint16_t kSioInternalClock = 0x0001;
constexpr uint16_t kSioIrq = 0x4000;
// A bit of IF, unlike the three masks above, which apply to SIOCNT.
constexpr uint16_t kSerialIrqBit = 0x0080;

// 8-bit at 256 KHz, 8-bit at 2 MHz, 32-bit at 256 KHz, 32-bit at 2 MHz.
constexpr uint32_t kTransferCycles[4] = {512, 64, 2048, 256};

}  // namespace

void GbaIo::write_siocnt(uint16_t value)
{
    // Read before the store below, since the start test needs the previous start bit.
    const uint16_t old = reg16(kSiocnt);
    set_reg16(kSiocnt, value);
    if ((value & (kSioStart | kSioInternalClock)) != (kSioStart | kSioInternalClock)) return;
    // Only a start bit going from 0 to 1 begins a transfer; writing it again while one runs does
    // not restart the countdown.
    if ((old & kSioStart) != 0 || serial_active != 0) return;
    // Bit 12 selects 32-bit and bit 1 selects 2 MHz: 0x1083 gives index 3, 256 cycles.
    const uint32_t index = ((value >> 12) & 1) * 2 + ((value >> 1) & 1);
    serial_countdown = kTransferCycles[index];
    serial_active = 1;
}

void GbaIo::tick_serial_transfer(uint32_t cycles)
{
    // An attached device takes over the timing completely; the built-in countdown is left alone.
    if (serial_device != nullptr) {
        serial_device->advance(cycles);
        return;
    }
    if (serial_active == 0) return;
    if (serial_countdown > cycles) {
        serial_countdown -= cycles;
        return;
    }
    // No partner answers: the transfer ends with all ones received.
    serial_active = 0;
    serial_countdown = 0;
    // Clearing the start bit lets the next write that sets it count as a new start.
    const uint16_t siocnt = static_cast<uint16_t>(reg16(kSiocnt) & ~kSioStart);
    set_reg16(kSiocnt, siocnt);
    set_reg16(0x120, 0xFFFF);
    set_reg16(0x122, 0xFFFF);
    if ((siocnt & kSioIrq) != 0) raise_irq(kSerialIrqBit);
}

uint32_t GbaIo::serial_transfer_event() const
{
    if (serial_device != nullptr) return serial_device->cycles_to_event();
    if (serial_active == 0) return 0xFFFFFFFFu;
    // Never 0 while active, so the caller always has a step to take; that step ends the transfer.
    return serial_countdown > 0 ? serial_countdown : 1u;
}

void GbaIo::attach_serial_device(GbaSerialDevice* device)
{
    // Must come before the owner check, which would throw for a device already attached here.
    if (device == serial_device) return;
    if (device != nullptr && device->owner != nullptr) {
        throw std::logic_error("serial device already belongs to a GBA");
    }
    // Both links are cut before the old device is told, so its callback sees no owner.
    if (serial_device != nullptr) {
        GbaSerialDevice* old = serial_device;
        serial_device = nullptr;
        old->owner = nullptr;
        old->attached_changed();
    }
    // Drops a built-in transfer in progress without its interrupt.
    serial_active = 0;
    serial_countdown = 0;
    serial_device = device;
    if (device != nullptr) {
        device->owner = this;
        device->attached_changed();
    }
}

GbaSerialDevice::~GbaSerialDevice()
{
    if (owner == nullptr) return;
    GbaIo* io = owner;
    if (io->serial_device == this) io->serial_device = nullptr;
    owner = nullptr;
    // Any derived part is already destroyed here, so the call names this class's own version.
    GbaSerialDevice::attached_changed();
    io->serial_active = 0;
    io->serial_countdown = 0;
}

void GbaSerialDevice::raise_irq()
{
    // Sets the flag without testing SIOCNT's interrupt enable; does nothing while detached.
    if (owner != nullptr) owner->raise_irq(kSerialIrqBit);
}

}  // namespace gba
