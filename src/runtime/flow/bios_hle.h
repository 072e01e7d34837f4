// High-level BIOS services (the SWI hook of BIOS mode 1) and the register
// state the BIOS intro leaves behind, for booting straight into the cartridge.
//
// The services work on g_cpu R0-R3 and on guest memory through the C-linkage
// bus functions, and charge an estimated cycle cost with runtime_tick.
#pragma once

#include <cstdint>

#include "runtime/runtime_arm.h"

extern "C" {

// Performs SWI `number` (6-25 and 31): 1 when performed, 0 when declined
// (nothing touched).
int bios_hle_swi(uint32_t number);

// Registers as the BIOS leaves them before jumping to the cartridge (system
// mode, the three stacks set up), R15 := entry; clears the user interrupt
// vector at 0x03007FFC.
void runtime_direct_boot(uint32_t entry);

}  // extern "C"
