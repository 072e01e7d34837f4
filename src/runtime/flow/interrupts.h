// IRQ entry: runtime_irq (declared in runtime_arm.h) enters IRQ mode at the
// BIOS vector 0x18 and keeps dispatching until the handler's exception return
// at the same nesting depth. g_runtime_irq_depth and
// g_runtime_irq_return_depth live in cpu_state.h.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/runtime_arm.h"

extern "C" {

extern uint64_t g_runtime_irq_entries;    // interrupts taken
extern uint64_t g_runtime_irq_max_depth;  // deepest nesting seen

}  // extern "C"

namespace ostrel {

// Dispatches after which a handler that has not returned is abandoned.
inline constexpr uint32_t kIrqMaxDispatches = 4000000;
// Trace events printed by the IRQ failure paths.
inline constexpr uint32_t kIrqTraceDumpDepth = 160;

}  // namespace ostrel
