// A test cartridge run instruction by instruction through the runtime in
// force-interpret mode, on the whole machine (bus, I/O, DMA, scheduler, PPU),
// entered at the ROM start in SYS mode without a BIOS.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/runtime_machine.h"

namespace ostrel::test {

class CartMachineTest : public ::testing::Test {
protected:
    // Loads the cartridge at `path`, which must hold at least `min_size`
    // bytes, and makes the machine current with the CPU at the ROM start.
    void start_cart(const std::string& path, size_t min_size, const char* missing)
    {
        rom = read_binary(path);
        ASSERT_GE(rom.size(), min_size) << missing;
        rom.resize(0x10000, 0);
        bus->attach_rom(rom.data(), rom.size());
        make_machine_current(*machine);
        runtime_begin_session(bus);
        g_cpu = GuestCpuState{};
        g_cpu.cpsr = CPU_MODE_SYS;
        g_cpu.R[13] = 0x03007F00u;
        g_cpu.R[15] = 0x08000000u;
        g_force_interp = 1;
    }

    void TearDown() override
    {
        g_force_interp = 0;
        end_machine_session();
    }

    std::unique_ptr<gba::GbaMachine> machine = std::make_unique<gba::GbaMachine>();
    gba::GbaBus* const bus = &machine->bus;
    gba::GbaPpu* const ppu = &machine->ppu;
    std::vector<uint8_t> rom;
};

}  // namespace ostrel::test
