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
// Each nested interrupt is a nested host call: past this depth a further
// one waits, pending, until a handler returns (the processor would take it;
// only a guest gone astray nests this deep).
inline constexpr uint32_t kIrqNestingMax = 32;

}  // namespace ostrel
