// A whole test machine for the end-to-end runtime tests: bus, PPU, our test
// BIOS and the e2e ROM (e2e_rom.s), made current for the runtime, with the
// runtime's clock, scheduler and stacks reset, and the main loop's step.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/machine.h"
#include "hardware/ppu/ppu.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/swi.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/self_heal.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/scheduler.h"
#include "support/runtime_machine.h"

namespace e2e {

// Addresses of e2e_rom.s.
inline constexpr uint32_t kHaltLoop = 0x08000000;
inline constexpr uint32_t kHaltWakeReturn = 0x08000010;  // the instruction after the halting store
inline constexpr uint32_t kIrqAckHandler = 0x08000040;
inline constexpr uint32_t kBusyLoop = 0x08000080;
inline constexpr uint32_t kStoreHalf = 0x080000C0;
inline constexpr uint32_t kTenAdds = 0x08000100;
inline constexpr uint32_t kSwiCall = 0x08000140;
inline constexpr uint32_t kMissedCallee = 0x08002000;
inline constexpr uint32_t kMissedLeadIn = 0x08002100;
inline constexpr uint32_t kLanding = 0x08002104;
inline constexpr uint32_t kMissedWait = 0x08002200;
inline constexpr uint32_t kMissedCaller = 0x08002300;  // calls kLanding, then goes on
inline constexpr uint32_t kMissedJumper = 0x08002340;  // jumps to kLanding

inline constexpr uint32_t kFlag = 0x03000F04;  // set by the interrupt handlers
inline constexpr uint32_t kUserIrqVector = 0x03007FFC;
inline constexpr uint32_t kBiosIrqFlags = 0x03007FF8;

// Guest clock of the PPU events, from the start of the clock.
inline constexpr uint64_t kLineCycles = 1232;
inline constexpr uint64_t kFrameCycles = ostrel::test::kMachineFrameCycles;
inline constexpr uint64_t kVblankCycle = 160 * kLineCycles;  // 197,120
inline constexpr uint64_t kHblankCycle = 252 * 4;            // 1,008 into every line
inline constexpr uint64_t kHaltWake = 7;

using ostrel::test::read_binary;

class Machine {
public:
    Machine()
    {
        ostrel::test::load_bios(bios_image, read_binary(OSTREL_TEST_BIOS));
        rom = read_binary(OSTREL_E2E_ROM);
        rom.resize(0x10000, 0);
        bus->bios = &bios_image;
        bus->attach_rom(rom.data(), rom.size());
        ostrel::test::make_machine_current(*machine);
        g_runtime_swi_hook = nullptr;
        ostrel::test::begin_clean_session(*bus);
        ostrel::test::enter_as_test_bios_leaves();
    }

    ~Machine()
    {
        g_force_interp = 0;
        runtime_set_present_hook({});
        ostrel::test::end_machine_session();
    }

    bool ready() const { return bios_image.loaded && rom.size() >= 0x2400; }

    // Interrupt sources: DISPSTAT, IE and IME through the runtime's bus.
    void enable_irqs(uint16_t dispstat, uint16_t ie, uint32_t user_handler)
    {
        bus_write_u32(kUserIrqVector, user_handler);
        bus_write_u16(0x04000004, dispstat);
        bus_write_u16(0x04000200, ie);
        bus_write_u16(0x04000208, 1);
    }

    // The main loop's step (one instruction, a dispatch, or time while halted).
    void step() { ostrel::test::step_machine(*bus, *ppu); }

    // Steps until `done` holds; false when max_steps ran out first.
    template <typename Done>
    bool run_until(Done done, uint64_t max_steps)
    {
        for (uint64_t i = 0; i < max_steps; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }

    uint32_t flag() const
    {
        uint32_t v;
        std::memcpy(&v, bus->iwram() + (kFlag & 0x7FFF), 4);
        return v;
    }

    // The IRQ log records added since `before` (the log is never emptied).
    static std::vector<IrqLogEntry> irq_log_since(uint32_t before)
    {
        const uint32_t now = runtime_irq_log_count();
        std::vector<IrqLogEntry> out(now - before);
        if (!out.empty()) runtime_irq_log_copy_last(out.data(), now - before);
        return out;
    }

    std::unique_ptr<gba::GbaMachine> machine = std::make_unique<gba::GbaMachine>();
    gba::GbaBus* const bus = &machine->bus;
    gba::GbaPpu* const ppu = &machine->ppu;
    gba::GbaBiosImage bios_image;
    std::vector<uint8_t> rom;
};

}  // namespace e2e
