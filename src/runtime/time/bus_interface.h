// The bus interface of translated code: the six C-linkage memory functions
// forward to the active gba::GbaBus and keep the lazily advanced devices
// consistent around I/O accesses. Also sets the runtime's active bus and PPU.
#pragma once

#include <cstdint>

#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

extern "C" {

// The active bus and PPU are declared in core/globals.h; the access count,
// the last-I/O record and the read hook (RuntimeReadHook) in time/globals.h.

// bus_read_u8..bus_write_u32, runtime_mem_cycles and runtime_prefetch_adjust
// are declared in runtime_arm.h; the first seven serve plain memory inline
// and call their *_slow versions (defined here) for everything else.

// Makes `bus` current (its wait-state table moves into g_runtime_waits); null
// hands the table back and resets g_runtime_waits to the power-on defaults.
void runtime_set_active_bus(gba::GbaBus* bus);
void runtime_set_active_ppu(gba::GbaPpu* ppu);
gba::GbaBus* runtime_active_bus(void);
gba::GbaPpu* runtime_active_ppu(void);
// Applies the pending cycles to the devices (the I/O pre-sync step alone).
void runtime_flush_pending_cycles(void);
// Rebuilds g_runtime_memory_map (guest_memory.h) for the active bus; the bus
// calls it when the current bus or its cartridge changes. The map serves
// inline only while the active bus is current with g_runtime_waits.
void runtime_memory_map_refresh(void);

}  // extern "C"
