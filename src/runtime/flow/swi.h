// SWI entry: runtime_swi (declared in runtime_arm.h) offers the call to the
// high-level BIOS hook and otherwise enters the BIOS at its SWI vector 0x08
// in supervisor mode.
#pragma once

#include <cstdint>

#include "runtime/flow/globals.h"
#include "runtime/runtime_arm.h"

extern "C" {

// The optional SWI handler g_runtime_swi_hook (RuntimeSwiHook: call number ->
// non-zero when it performed the call) is declared in flow/globals.h.

// BIOS modes.
#define RUNTIME_BIOS_LLE 0 /* every SWI runs the BIOS code */
#define RUNTIME_BIOS_HLE 1 /* high-level services, BIOS code for the rest */

// Stores the mode; mode 1 installs bios_hle_swi as the SWI hook, any other
// mode removes the hook.
void runtime_set_bios_mode(int mode);
int runtime_bios_mode(void);
// "LLE (recompiled BIOS)", "HLE (with LLE fallback)" or "unknown".
const char* bios_mode_name(int mode);

// High-level BIOS services: 1 when performed, 0 when declined.
int bios_hle_swi(uint32_t number);

}  // extern "C"
