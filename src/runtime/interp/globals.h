// The interp layer's process-wide state.
#ifndef OSTREL_RUNTIME_INTERP_GLOBALS_H
#define OSTREL_RUNTIME_INTERP_GLOBALS_H

#include <cstdint>

#include "runtime/flow/globals.h"

extern "C" {

// Force-interpret mode, set by the session: the main loop and the IRQ
// handler loop run every instruction through runtime_force_interpret.
extern int32_t g_force_interp;

// Undefined-instruction exceptions taken (runtime_undefined_exception).
extern uint64_t g_runtime_undefined_exceptions;

}  // extern "C"

#endif  // OSTREL_RUNTIME_INTERP_GLOBALS_H
