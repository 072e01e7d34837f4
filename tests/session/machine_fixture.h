// A small machine for session tests: our test BIOS, a ROM made of the given
// ARM words at 0x08000000, the machine made current and the CPU booted
// straight into the ROM (force-interpret mode).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hardware/bios/bios_image.h"
#include "hardware/machine.h"
#include "runtime/flow/bios_hle.h"
#include "runtime/flow/swi.h"
#include "runtime/flow/yield.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/scheduler.h"
#include "session/loop/main_loop.h"
#include "session/record/session.h"
#include "session/start/machine_setup.h"

namespace ostrel_test {

// ARM encodings used by the test programs.
inline constexpr uint32_t kArmBranchSelf = 0xEAFFFFFE;  // b .
inline constexpr uint32_t kArmNop = 0xE1A00000;         // mov r0, r0
inline constexpr uint32_t kArmBxLr = 0xE12FFF1E;        // bx lr

// A cartridge image: the entry branch to 0xC0, the fixed header byte, then
// `code` at 0x080000C0.
inline std::vector<uint8_t> make_rom_image(const std::vector<uint32_t>& code, size_t min_size = 0x200)
{
    std::vector<uint8_t> rom(std::max(min_size, 0xC0 + code.size() * 4), 0);
    const uint32_t entry = 0xEA00002E;  // b 0x080000C0
    for (int i = 0; i < 4; ++i) rom[i] = static_cast<uint8_t>(entry >> (8 * i));
    rom[0xB2] = 0x96;
    for (size_t w = 0; w < code.size(); ++w) {
        for (int i = 0; i < 4; ++i) rom[0xC0 + w * 4 + i] = static_cast<uint8_t>(code[w] >> (8 * i));
    }
    return rom;
}

// A session record around the machine, so the loop, the frame work and the
// hooks run on it as in a real session. Its options may be set before use.
struct TestMachine {
    ostrel::RunOptions options;
    ostrel::Session session{options};
    gba::GbaMachine* machine;
    gba::GbaBus* bus;
    gba::GbaPpu* ppu;
    ostrel::SessionCounters& counters = session.counters;

    explicit TestMachine(const std::vector<uint32_t>& code)
    {
        session.images.rom = make_rom_image(code);
        session.machine.emplace();
        machine = &*session.machine;
        bus = &machine->bus;
        ppu = &machine->ppu;
        EXPECT_TRUE(session.images.bios.load(OSTREL_TEST_BIOS, std::string()));
        bus->bios = &session.images.bios;
        bus->attach_rom(session.images.rom.data(), session.images.rom.size());
        runtime_set_bios_mode(RUNTIME_BIOS_HLE);
        ostrel::machine_make_current(*machine);
        g_runtime_pending_cycles = 0;
        g_runtime_dma_stolen = 0;
        g_runtime_event_budget = 0;
        ostrel::machine_reset_cpu();
        runtime_direct_boot(0x080000C0);
        g_force_interp = 1;
        clear_hooks();
        // A host with nothing held (a closed window's poll would ask to quit).
        session.pump.poll = [](ostrel::HostInputState*) {};
    }

    ~TestMachine()
    {
        clear_hooks();
        runtime_set_active_bus(nullptr);
        runtime_set_active_ppu(nullptr);
        g_force_interp = 0;
    }

    static void clear_hooks()
    {
        runtime_set_present_hook({});
        runtime_set_periodic_hook({});
        runtime_set_frame_start_hook({});
        runtime_set_vblank_hook({});
    }

    void step() { ostrel::run_one_step(*machine, counters); }
    void halt() { bus->io.halted = 1; }
};

}  // namespace ostrel_test
