// A bus with a synthetic ROM image made current for the runtime, as the
// session makes it, for the shell's per-frame code to read and patch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "runtime/time/bus_interface.h"

namespace shell_test {

class ShellBus {
public:
    explicit ShellBus(size_t rom_size) : rom(rom_size, 0xFF), bus(std::make_unique<gba::GbaBus>())
    {
        bus->attach_rom(rom.data(), rom.size());
        runtime_set_active_bus(bus.get());
    }
    ~ShellBus() { runtime_set_active_bus(nullptr); }
    ShellBus(const ShellBus&) = delete;
    ShellBus& operator=(const ShellBus&) = delete;

    void rom_word(uint32_t offset, uint32_t value) { std::memcpy(rom.data() + offset, &value, 4); }
    uint32_t rom_word(uint32_t offset) const
    {
        uint32_t value;
        std::memcpy(&value, rom.data() + offset, 4);
        return value;
    }
    void rom_bytes(uint32_t offset, const std::vector<uint8_t>& bytes)
    {
        std::memcpy(rom.data() + offset, bytes.data(), bytes.size());
    }

    // Guest RAM by address (EWRAM 0x02, IWRAM 0x03, VRAM 0x06).
    uint8_t* ram(uint32_t addr)
    {
        switch (addr >> 24) {
        case 0x02: return bus->ewram() + (addr & 0x3FFFF);
        case 0x03: return bus->iwram() + (addr & 0x7FFF);
        case 0x06: return bus->vram() + (addr - 0x06000000);
        default: ADD_FAILURE() << "no RAM at " << std::hex << addr; return bus->ewram();
        }
    }
    void put8(uint32_t addr, uint8_t value) { *ram(addr) = value; }
    void put16(uint32_t addr, uint16_t value) { std::memcpy(ram(addr), &value, 2); }
    void put32(uint32_t addr, uint32_t value) { std::memcpy(ram(addr), &value, 4); }
    uint8_t get8(uint32_t addr) { return *ram(addr); }
    uint32_t get32(uint32_t addr)
    {
        uint32_t value;
        std::memcpy(&value, ram(addr), 4);
        return value;
    }

    std::vector<uint8_t> rom;
    std::unique_ptr<gba::GbaBus> bus;
};

// Cases that use the shell's process-wide state need a process of their own
// (ctest runs every case alone).
inline bool claim_process()
{
    static int claims = 0;
    return ++claims == 1;
}

}  // namespace shell_test

#define REQUIRE_OWN_PROCESS() \
    if (!shell_test::claim_process()) GTEST_SKIP() << "needs a process of its own (run it alone, as ctest does)"
