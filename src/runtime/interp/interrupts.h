// IRQ entry: runtime_irq (declared in runtime_arm.h) enters IRQ mode at the
// BIOS vector 0x18 and keeps dispatching until the handler's exception return
// at the same nesting depth, running each step translated or, in
// force-interpret mode, in the interpreter. The exception return
// (runtime_exception_return, runtime_note_irq_return) is here too. The
// nesting state (g_runtime_irq_depth, g_runtime_irq_return_depth,
// g_runtime_irq_entries, g_runtime_irq_max_depth) lives in core/globals.h.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/interp/globals.h"
#include "runtime/runtime_arm.h"

namespace ostrel {

// Dispatches after which a handler that has not returned is abandoned.
inline constexpr uint32_t kIrqMaxDispatches = 4000000;
// Trace events printed by the IRQ failure paths.
inline constexpr uint32_t kIrqTraceDumpDepth = 160;

// The undefined-instruction exception, as the processor takes it for an
// encoding it does not have (at `pc`, in Thumb or ARM state, `raw` its
// bits): UND mode with I set and T clear, SPSR_und = the old CPSR, LR_und =
// the next instruction, R15 = the BIOS vector 0x04; 3 cycles. Reported on
// standard error the first time and then at every power of two.
void runtime_undefined_exception(uint32_t pc, bool thumb, uint32_t raw);

// OSTREL_ABORT_ON_UNDEFINED: an undefined instruction stops the program
// fatally instead, for finding where a guest went astray.
bool runtime_undefined_is_fatal();

}  // namespace ostrel
