// The core layer's process-wide state: IRQ nesting, the frame count and the
// machine the runtime drives. Every layer above reads it. Translated code's
// own globals (g_cpu, g_runtime_cycles, ...) are declared in runtime_arm.h.
#ifndef OSTREL_RUNTIME_CORE_GLOBALS_H
#define OSTREL_RUNTIME_CORE_GLOBALS_H

#include <atomic>
#include <cstdint>

#include "runtime/runtime_arm.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

extern "C" {

extern uint32_t g_runtime_irq_depth;         // current IRQ nesting depth
extern uint32_t g_runtime_irq_return_depth;  // depth of the last return from IRQ mode; 0: none since the entry
extern uint64_t g_runtime_irq_entries;       // interrupts taken
extern uint64_t g_runtime_irq_max_depth;     // deepest nesting seen
extern uint32_t g_runtime_from_halt;         // the last interrupt woke the CPU from halt
extern uint64_t g_runtime_vblank_starts;     // vblank starts, counted by the scheduler

extern gba::GbaBus* g_runtime_active_bus;  // runtime_set_active_bus (time/bus_interface.h)
extern gba::GbaPpu* g_runtime_active_ppu;  // runtime_set_active_ppu

extern int32_t g_runtime_phase_prof;           // OSTREL_PHASE_PROF, read at start-up (profilers.h)
extern uint64_t g_runtime_phase_render_ns;     // host time spent in the scanline renderer
extern uint64_t g_runtime_phase_render_calls;  // scanlines rendered while timing

}  // extern "C"

// g_runtime_vblank_starts when IRQ mode was last entered from another mode.
extern uint64_t g_runtime_irq_entry_vblank;

// Enabled function-entry mod hooks, kept by heal/mod_hooks.cpp (changed from
// any thread); while it is 0 no guest function has a hook to run.
extern std::atomic<uint32_t> g_runtime_mod_hooks_enabled;

#endif  // OSTREL_RUNTIME_CORE_GLOBALS_H
