// Whether the instruction at the guest pc can touch nothing but plain memory
// (no memory at all, RAM, palette, VRAM, OAM, or for loads the ROM above its
// header), so that running it cannot be observed by devices.
#pragma once

#include "hardware/bus/gba_bus.h"
#include "runtime/runtime_arm.h"

namespace ostrel {

// Reads the opcode straight from the bus's storage: no bus access, no
// counting, no device catch-up.
bool insn_touches_plain_memory(const gba::GbaBus& bus, const GuestCpuState& cpu);

}  // namespace ostrel
