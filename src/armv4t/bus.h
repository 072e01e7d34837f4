// The abstract guest memory seen by the interpreter and the hardware model.
//
// The slot order is an interface: gba::MemoryBus adds report_unmapped after
// these, and gba::GbaBus implements them all.
#pragma once

#include <cstdint>

namespace armv4t {

class Bus {
public:
    virtual ~Bus() = default;

    virtual uint8_t read8(uint32_t addr) = 0;
    virtual uint16_t read16(uint32_t addr) = 0;
    virtual uint32_t read32(uint32_t addr) = 0;
    virtual void write8(uint32_t addr, uint8_t value) = 0;
    virtual void write16(uint32_t addr, uint16_t value) = 0;
    virtual void write32(uint32_t addr, uint32_t value) = 0;

    // Cycles of one data access (1 + wait states).
    virtual uint32_t access_cycles(uint32_t addr, uint32_t width, bool sequential) = 0;
    // Wait states of an instruction fetch, without the base cycle.
    virtual uint32_t wait_states(uint32_t addr, bool halfword, bool sequential) = 0;
    // Cycles of a data access corrected for the GamePak prefetch buffer.
    virtual uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) = 0;
};

}  // namespace armv4t
