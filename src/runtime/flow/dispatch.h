// Guest dispatch: guest address -> host function, through a 4096-slot cache
// in front of a binary search of the generated tables.
//
// runtime_dispatch, runtime_dispatch_with_exchange and runtime_has_native_entry
// are declared in runtime_arm.h (translated code calls them).
#ifndef OSTREL_RUNTIME_DISPATCH_H
#define OSTREL_RUNTIME_DISPATCH_H

#include <cstdint>
#include <vector>

#include "runtime/flow/globals.h"
#include "runtime/runtime_arm.h"

extern "C" {

// The cache (RuntimeDispatchCacheSlot, kRuntimeDispatchCacheSlots), the hooks
// and the cooperative-unwinding state are declared in flow/globals.h.
//
// Guest-code hooks (RuntimeGuestCodeHook), cleared by the session and never
// installed in this program:
//   g_runtime_interp_pc_hook: run this address in the interpreter (consulted
//     by runtime_dispatch, runtime_should_yield and runtime_irq).
//   g_runtime_ram_code_hook: offered RAM targets by runtime_dispatch; a
//     non-zero answer means it ran the code.
//
// A target no table has goes to the miss path through
// g_runtime_dispatch_miss_slot; one the interpreter hook claims runs in the
// bridge through g_runtime_bridge_slot (flow/globals.h).

// What runtime_irq saves when, with an execution context installed, it
// unwinds to the context's loop instead of running the handler nested; the
// exception return from IRQ mode restores it.
struct RuntimeIrqContinuation {
    uint32_t r0_r3[4];
    uint32_t r12;
    uint32_t call_base;     // the call-return base of the interrupted code
    uint32_t call_depth;    // the call-return depth at the interrupt
    uint32_t return_depth;  // g_runtime_irq_return_depth before the entry
};

// Events an execution context is told of, right before the unwind.
#define RUNTIME_CONTEXT_IRQ_ENTER 1u  /* R15 is the IRQ vector */
#define RUNTIME_CONTEXT_IRQ_RETURN 2u /* R15 is the interrupted instruction */

// An execution context: one of several machines driven by one front end
// (runtime_set_context, flow/dormant_modes.h). runtime_dispatch tries `dispatch`
// first; with a context installed an address without a native entry is an
// error, and interrupts unwind to the context's loop instead of nesting.
// Nothing installs one in this program.
struct RuntimeDispatchContext {
    void* user = nullptr;
    // Non-zero: the context ran the code at pc.
    int (*dispatch)(void* user, uint32_t pc, uint32_t thumb) = nullptr;
    // Asked for RAM targets (0x02000000-0x03FFFFFF) before the RAM-code
    // hook; zero keeps the target from the hook. Unset: the hook sees all.
    int (*ram_dispatch_filter)(void* user, uint32_t pc, uint32_t thumb) = nullptr;
    // Told of every IRQ entry and return (RUNTIME_CONTEXT_*) with R15.
    void (*notify)(void* user, uint32_t event, uint32_t pc) = nullptr;
    // One per IRQ nesting level, innermost last.
    std::vector<RuntimeIrqContinuation> irq_continuations = {};
};

// Cooperative unwinding (dormant): instead of throwing, a yield records a
// pending return; while one is set, runtime_dispatch,
// runtime_call_cancel_return and runtime_should_yield only set R15 := the
// pending pc and return, so the host frames unwind by ordinary returns.
// Whoever runs guest code in this mode clears the pending return once back
// in its loop. Nothing switches it on in this program.
// Also clears any pending return.
void runtime_set_cooperative_unwind(bool on);
// When a pending return is set: R15 := the pending pc, true. Else false.
bool runtime_take_pending_return(void);

// Empties every cache slot (tests, and callers that swap tables).
void runtime_dispatch_cache_clear(void);

}  // extern "C"

#endif  // OSTREL_RUNTIME_DISPATCH_H
