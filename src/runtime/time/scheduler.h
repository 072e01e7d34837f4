// Guest cycle clock and the lazy device scheduler: cycles accumulate as
// pending until the next device event (or an I/O access) and are then applied
// in steps that never cross a device event.
#pragma once

#include <cstdint>

#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

extern "C" {

// The scheduler's globals are declared in time/globals.h; g_runtime_cycles,
// g_runtime_shadow_run and g_runtime_shadow_cycles in runtime_arm.h, and
// g_runtime_vblank_starts and g_runtime_from_halt in core/globals.h. DMA
// adds the cycles it takes from the CPU to g_runtime_dma_stolen through the
// active I/O block's clock.
//
// Counting-only mode (g_runtime_counting_only): runtime_tick only advances
// the clock; the bus functions skip the device catch-up; the scheduler calls
// no session hook; idle elision is off. Nothing in the program switches it
// on. The setter, which also disarms the stop, and the mode's yield block
// are in flow/dormant_modes.h.
//
// g_runtime_cycprobe_source tags cycle-probe lines: "gen" for translated
// code; the interpreter paths set "bridge" or "finterp" while they run.
//
// runtime_tick is declared in runtime_arm.h (guest_time.h, with its fast
// path and the gate that decides between the two). The session hooks it runs
// (periodic, frame-start, vblank) are the slots of time/globals.h, set
// through flow/yield.h.

// Advances APU, timers, serial port and PPU by `cycles` and delivers the
// PPU's events (rendering, DMA, interrupts, session hooks).
void runtime_sync_devices(gba::GbaBus* bus, gba::GbaPpu* ppu, uint32_t cycles);
// Applies and zeroes g_runtime_pending_cycles. The count is taken before each
// sync, so cycles added while it runs (DMA stolen inside a hook) are applied
// too instead of being dropped.
void runtime_sync_pending(gba::GbaBus* bus, gba::GbaPpu* ppu);
// After an I/O write: collect DMA stolen cycles and recompute the budget.
void runtime_io_resync(void);
// Charges and zeroes g_runtime_dma_stolen.
void runtime_apply_dma_steal(gba::GbaBus* bus, gba::GbaPpu* ppu);
void runtime_recompute_budget(gba::GbaBus* bus, gba::GbaPpu* ppu);
// One stderr line per call while OSTREL_CYC_LO <= clock <= OSTREL_CYC_HI.
void runtime_cycprobe_log(const char* tag, uint32_t cycles);
// Runs the devices of the active bus and PPU for `cycles`.
void runtime_advance_devices(uint32_t cycles);
// Before the periodic hook slot changes: counts the fast path's ticks with
// the hook they were made under, and makes the next tick a full one.
void runtime_periodic_hook_changing(void);
// The halted CPU's time: runtime_tick in pieces that end at the next PPU,
// timer or APU event (1 when none is due) until an interrupt wakes the CPU
// inside a tick, `budget` cycles have passed or the session ends
// (runtime_end_forced). Returns the cycles advanced.
uint32_t runtime_run_halted(gba::GbaBus* bus, gba::GbaPpu* ppu, uint32_t budget);

// ---- Scheduler snapshot ------------------------------------------------------

struct RuntimeSchedulerSnapshot {
    uint64_t cycles;             // g_runtime_cycles
    uint64_t vblank_starts;      // g_runtime_vblank_starts
    uint64_t last_yield_vblank;  // g_runtime_last_yield_vblank
    uint64_t pending_cycles;     // g_runtime_pending_cycles
    int64_t event_budget;        // g_runtime_event_budget
};

void runtime_scheduler_capture(RuntimeSchedulerSnapshot* record);
// Writes the record back, empties the idle-elision records, clears the
// last-I/O record, counts one observable access, zeroes the VCOUNT-spin
// count and adds one to g_runtime_load_generation (which lets state derived
// from guest memory be dropped).
void runtime_scheduler_restore(const RuntimeSchedulerSnapshot* record);

}  // extern "C"
