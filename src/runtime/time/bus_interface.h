// The bus interface of translated code: the six C-linkage memory functions
// forward to the active gba::GbaBus and keep the lazily advanced devices
// consistent around I/O accesses. Also holds the runtime's active bus and PPU.
#pragma once

#include <cstdint>

#include "runtime/runtime_arm.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

extern "C" {

// Optional read override (pc, addr, width, value, out); a non-zero result
// replaces the value with *out.
typedef int (*RuntimeReadHook)(uint32_t pc, uint32_t addr, uint32_t width, uint32_t value, uint32_t* out);

extern gba::GbaBus* g_runtime_active_bus;
extern gba::GbaPpu* g_runtime_active_ppu;
// Accesses the guest program could observe (idle-loop elision compares it).
extern uint64_t g_runtime_observable_accesses;
// R15, width in bytes and address of the last guest read in the I/O region.
extern uint32_t g_runtime_last_io_pc;
extern uint32_t g_runtime_last_io_width;
extern uint32_t g_runtime_last_io_addr;
extern RuntimeReadHook g_runtime_read_hook;

// bus_read_u8..bus_write_u32, runtime_mem_cycles and runtime_prefetch_adjust
// are declared in runtime_arm.h.

// Makes `bus` current (its wait-state table moves into g_runtime_waits); null
// hands the table back and resets g_runtime_waits to the power-on defaults.
void runtime_set_active_bus(gba::GbaBus* bus);
void runtime_set_active_ppu(gba::GbaPpu* ppu);
gba::GbaBus* runtime_active_bus(void);
gba::GbaPpu* runtime_active_ppu(void);
// Applies the pending cycles to the devices (the I/O pre-sync step alone).
void runtime_flush_pending_cycles(void);

}  // extern "C"
