// The pieces every whole-machine test shares: a machine made current for the
// runtime as the session makes it, a clean runtime session, the state the
// test BIOS leaves, and the main loop's step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hardware/bios/bios_image.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/machine.h"
#include "hardware/ppu/ppu.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/miss_log.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/scheduler.h"

namespace ostrel::test {

inline constexpr uint64_t kMachineFrameCycles = 280896;

inline std::vector<uint8_t> read_binary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The image counts as loaded only when it has the BIOS's exact size.
inline void load_bios(gba::GbaBiosImage& bios, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() == bios.data.size()) {
        std::memcpy(bios.data.data(), bytes.data(), bytes.size());
        bios.loaded = true;
    }
}

// As the session does: the machine's bus and PPU become the runtime's, with
// the clock at 0 and no cycles pending.
inline void make_machine_current(gba::GbaMachine& machine)
{
    runtime_set_active_bus(&machine.bus);
    runtime_set_active_ppu(&machine.ppu);
    runtime_trace_reset();  // clock 0, empty trace and fingerprint rings
    g_runtime_pending_cycles = 0;
    g_runtime_dma_stolen = 0;
    g_runtime_event_budget = 0;
    g_runtime_vblank_starts = 0;
    g_runtime_last_yield_vblank = 0;
}

// A session with nothing left of an earlier one: interrupt and call depths,
// break point, present hook, dispatch cache and bridge counters.
inline void begin_clean_session(gba::GbaBus& bus)
{
    g_runtime_irq_depth = 0;
    g_runtime_irq_return_depth = 0;
    g_runtime_call_base = 0;
    g_runtime_break_pc = 0;
    runtime_set_present_hook({});
    runtime_begin_session(&bus);
    runtime_dispatch_cache_clear();
    ostrel::self_heal_reset();
}

// Undoes make_machine_current once the session is over.
inline void end_machine_session()
{
    runtime_end_session();
    runtime_set_active_ppu(nullptr);
    runtime_set_active_bus(nullptr);
}

// The state the test BIOS leaves for the cartridge: SYS mode with
// interrupts enabled and the three stacks set.
inline void enter_as_test_bios_leaves()
{
    g_cpu = GuestCpuState{};
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[13] = 0x03007F00u;
    g_cpu.r13_bank[2] = 0x03007FA0u;
    g_cpu.r13_bank[3] = 0x03007FE0u;
}

// A cartridge handed over by the test BIOS, with the machine current for a
// clean session and the CPU at the ROM start, run in force-interpret mode
// (the caller sets g_force_interp back to 0).
inline void start_interpreted_cart(gba::GbaMachine& machine)
{
    make_machine_current(machine);
    begin_clean_session(machine.bus);
    enter_as_test_bios_leaves();
    g_cpu.R[15] = 0x08000000u;
    g_force_interp = 1;
}

// The main loop's step: while halted, advance time in event-sized pieces
// (at most one frame per step) until an interrupt wakes the CPU; else run
// one instruction (force-interpret mode) or dispatch R15. The devices are
// caught up before they are asked for their next event: cycles still
// pending (those of the halting instruction) would otherwise make the
// piece overshoot the event by that much.
inline void step_machine(gba::GbaBus& bus, gba::GbaPpu& ppu)
{
    if (bus.io.halted) {
        uint32_t budget = static_cast<uint32_t>(kMachineFrameCycles);
        for (;;) {
            runtime_flush_pending_cycles();
            uint32_t next = ppu.cycles_until_event();
            next = std::min(next, bus.io.cycles_to_timer_event());
            next = std::min(next, bus.apu.cycles_until_event());
            if (next == 0 || next == 0xFFFFFFFFu) next = 1;
            next = std::min(next, budget);
            runtime_tick(next);
            if (!bus.io.halted || next == budget) break;
            budget -= next;
        }
    } else if (g_force_interp) {
        runtime_force_interpret();
    } else {
        runtime_dispatch(g_cpu.R[15]);
    }
    // As the session's step: the clock holds every cycle of the step.
    runtime_settle_ticks();
}

}  // namespace ostrel::test
