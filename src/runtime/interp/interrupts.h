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
// Interpreter bridges nest (an SWI or an interrupt inside bridged code
// dispatches again); guest code that keeps re-entering itself that way is
// stopped fatally past this depth instead of overflowing the host stack.
inline constexpr uint32_t kBridgeMaxNesting = 32;
// Bridges running now, counted by the miss path. With kBridgeMaxNesting of
// them running, an interrupt's handler would start one more at the vector:
// the interrupt waits, pending, as one past kIrqNestingMax does.
extern uint32_t g_bridge_nesting;

}  // namespace ostrel
