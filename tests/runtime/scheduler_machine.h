// A machine made current for the runtime, with the runtime's clock,
// scheduler and bus-interface state reset.
#pragma once

#include <cstring>
#include <memory>

#include "hardware/bus/gba_bus.h"
#include "hardware/machine.h"
#include "hardware/ppu/ppu.h"
#include "runtime/core/cpu_state.h"
#include "runtime/flow/yield.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/scheduler.h"

namespace ostrel::test {

// Builds a GBA machine and makes it the runtime's current one for as long as a test object lives.
// Construction first clears the global clock, budget, hooks and interrupt depths, then registers
// the bus and PPU; destruction unregisters both and clears the same globals again. Since that
// state is shared by the whole process, two such objects must not be alive together. A separate
// observer counts drawn lines and finished frames once a test attaches it to the PPU.
inline void reset_runtime_clock_state()
{
    g_cpu = GuestCpuState{};
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000100;
    g_runtime_cycles = 0;
    g_runtime_pending_cycles = 0;
    g_runtime_dma_stolen = 0;
    g_runtime_event_budget = 0;
    g_runtime_vblank_starts = 0;
    g_runtime_in_sync = 0;
    g_runtime_from_halt = 0;
    g_runtime_counting_only = 0;
    g_runtime_shadow_run = 0;
    g_runtime_shadow_cycles = 0;
    g_runtime_observable_accesses = 0;
    g_runtime_last_io_pc = 0;
    g_runtime_last_io_width = 0;
    g_runtime_last_io_addr = 0;
    g_runtime_read_hook = nullptr;
    g_runtime_irq_depth = 0;
    g_runtime_irq_return_depth = 0;
    g_runtime_vblank_hook = nullptr;
    g_runtime_frame_start_hook = nullptr;
    g_runtime_periodic_hook = nullptr;
}

struct Machine {
    std::unique_ptr<gba::GbaMachine> machine = std::make_unique<gba::GbaMachine>();
    // Points into the object that `machine` owns, so `machine` must stay declared first: members
    // are initialised in declaration order.
    gba::GbaBus* const bus = &machine->bus;
    gba::GbaPpu* const ppu = &machine->ppu;

    Machine()
    {
        reset_runtime_clock_state();
        runtime_set_active_bus(bus);
        runtime_set_active_ppu(ppu);
    }
    ~Machine()
    {
        // Members are destroyed after this body, so the runtime lets go of both pointers while the
        // bus and PPU still exist.
        runtime_set_active_ppu(nullptr);
        runtime_set_active_bus(nullptr);
        reset_runtime_clock_state();
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    gba::GbaIo& io() { return bus->io; }

    // Puts the PPU at the start of `line`.
    void at_line(uint32_t line)
    {
        // Moves the position without running events for the lines skipped. The event budget keeps
        // its old value, so a test that relies on it sets or recomputes it.
        ppu->line = line;
        ppu->vcount = static_cast<uint16_t>(line);
        ppu->dot = 0;
        ppu->cycle_residue = 0;
    }

    // Interrupt sources enabled in IE with IME on.
    void enable_irqs(uint16_t ie)
    {
        io().write16(gba::GbaIo::kIe, ie);
        io().write16(gba::GbaIo::kIme, 1);
    }
};

// Counts render_scanline calls and published frames.
class CountingObserver : public gba::PpuObserver {
public:
    void on_scanline(gba::GbaPpu&, uint32_t line, uint16_t, const uint8_t*, const uint8_t*, const uint8_t*,
                     const uint8_t*) override
    {
        ++scanlines;
        last_line = line;
    }
    void on_frame_end() override { ++frames; }

    int scanlines = 0;
    uint32_t last_line = 0xFFFFFFFF;
    int frames = 0;
};

}  // namespace ostrel::test
