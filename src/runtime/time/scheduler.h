// Guest cycle clock and the lazy device scheduler: cycles accumulate as
// pending until the next device event (or an I/O access) and are then applied
// in steps that never cross a device event.
#pragma once

#include <cstdint>

#include "runtime/runtime_arm.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

extern "C" {

// g_runtime_cycles, g_runtime_shadow_run and g_runtime_shadow_cycles are
// declared in runtime_arm.h.
extern uint64_t g_runtime_pending_cycles;  // counted, not yet applied to the devices
// Cycles DMA took from the CPU (the active I/O block's clock adds them), not
// yet charged.
extern uint32_t g_runtime_dma_stolen;
extern int64_t g_runtime_event_budget;  // cycles left before the next device event
extern uint64_t g_runtime_vblank_starts;
extern int32_t g_runtime_in_sync;     // runtime_sync_devices is running
extern uint32_t g_runtime_from_halt;  // the last interrupt woke the CPU from halt

// Counting-only mode: runtime_tick only advances the clock; the bus functions
// skip the device catch-up; the scheduler calls no session hook; idle elision
// is off. Nothing in the program switches it on. The setter, which also
// disarms the stop, and the mode's yield block are in dormant_modes.h.
extern int32_t g_runtime_counting_only;
void runtime_set_counting_only(bool on);

// Execution-source tag of the cycle probe: "gen" for translated code; the
// interpreter paths set "bridge" or "finterp" while they run.
extern const char* g_runtime_cycprobe_source;

// Phase profiler (OSTREL_PHASE_PROF, read at start-up; profilers.h): host
// time spent in the scanline renderer.
extern int32_t g_runtime_phase_prof;
extern uint64_t g_runtime_phase_render_ns;
extern uint64_t g_runtime_phase_render_calls;

// runtime_tick is declared in runtime_arm.h. The session hooks it runs
// (periodic, frame-start, vblank) are the slots of yield.h.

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

}  // extern "C"
