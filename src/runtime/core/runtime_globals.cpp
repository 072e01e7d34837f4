// Process-wide runtime state that translated code, overlays and tools name,
// and the rest of the core layer's globals (core/globals.h).
#include "runtime/core/globals.h"
#include "runtime/runtime_arm.h"

extern "C" {

GuestCpuState g_cpu = {};
// g_runtime_waits is defined with the runtime's start-up (runtime_init.cpp),
// which sets its defaults.

uint32_t g_runtime_resume_pc = 0;
void (*g_runtime_fn_entry_hook)(uint32_t entry) = nullptr;
int g_runtime_insn_trace = 0;
int g_runtime_trace_on = 0;
uint64_t g_runtime_cycles = 0;
uint32_t g_runtime_break_pc = 0;
int32_t g_runtime_shadow_run = 0;
uint64_t g_runtime_shadow_cycles = 0;

uint32_t g_runtime_irq_depth = 0;
uint32_t g_runtime_irq_return_depth = 0;
uint64_t g_runtime_irq_entries = 0;
uint64_t g_runtime_irq_max_depth = 0;
uint32_t g_runtime_from_halt = 0;
uint64_t g_runtime_vblank_starts = 0;

gba::GbaBus* g_runtime_active_bus = nullptr;
gba::GbaPpu* g_runtime_active_ppu = nullptr;

}  // extern "C"

uint64_t g_runtime_irq_entry_vblank = 0;

// Constant-initialised: hooks register and enable from static initialisers.
std::atomic<uint32_t> g_runtime_mod_hooks_enabled{0};
