// Mode banking of the guest CPU state, shared by the runtime's exception,
// interrupt and interpreter code.
#ifndef OSTREL_RUNTIME_CPU_STATE_H
#define OSTREL_RUNTIME_CPU_STATE_H

#include <cstdint>

#include "runtime/core/globals.h"
#include "runtime/runtime_arm.h"

extern "C" {

// Bank slot of a mode: FIQ 1, IRQ 2, SVC 3, ABT 4, UND 5; USR, SYS and every
// invalid mode value share slot 0.
inline uint32_t runtime_bank_index(uint32_t mode)
{
    switch (mode & CPSR_MODE_MASK) {
    case CPU_MODE_FIQ: return 1;
    case CPU_MODE_IRQ: return 2;
    case CPU_MODE_SVC: return 3;
    case CPU_MODE_ABT: return 4;
    case CPU_MODE_UND: return 5;
    default: return 0;
    }
}

// Saves R13, R14 and R8-R12 of old_mode into their slots and loads those of
// new_mode. Runs unconditionally; callers decide whether the banks differ.
void runtime_switch_bank(uint32_t old_mode, uint32_t new_mode);

}  // extern "C"

#endif  // OSTREL_RUNTIME_CPU_STATE_H
