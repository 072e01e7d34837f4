// Modes of the runtime interface that nothing in this program switches on;
// overlay libraries and other front ends may use them:
//   - counting-only mode with an armed stop (runtime_set_counting_only),
//   - unwinding to the caller's loop (runtime_yield), by a thrown
//     RuntimeDispatchYield or cooperatively by ordinary returns,
//   - execution contexts for several machines (runtime_set_context) with
//     capture and restore of the runtime's execution state.
// The scheduler snapshot is with the scheduler (time/scheduler.h).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/flow/dispatch.h"
#include "runtime/flow/globals.h"
#include "runtime/runtime_arm.h"

namespace ostrel {

// Thrown to unwind the host frames of guest code to the loop that runs it in
// these modes, which catches it and continues at R15.
struct RuntimeDispatchYield {};

}  // namespace ostrel

extern "C" {

// ---- Counting-only mode --------------------------------------------------
// g_runtime_counting_only lives in time/globals.h. While it is on runtime_tick
// only advances the clock, the devices are not caught up, the scheduler
// calls no session hook, idle elision is off, and runtime_should_yield
// answers from runtime_counting_only_should_yield.

// Also disarms the stop.
void runtime_set_counting_only(bool on);
// Arms the stop at `cycle` and forgets what earlier checks saw.
void runtime_arm_stop(uint64_t cycle);
void runtime_clear_stop(void);
// In counting-only mode once the yield check has run: R15 := pc and throws
// RuntimeDispatchYield. Otherwise disarms the stop.
void runtime_stop_at(uint32_t pc);
// The yield test of counting-only mode. Once armed, the stop lets the first
// instruction run and then guest code that touches only plain memory up to
// the stop cycle; it fires before any other instruction, or when the stop
// is disarmed, or at the stop cycle. Takes a pending interrupt.
bool runtime_counting_only_should_yield(void);

// ---- Unwinding -------------------------------------------------------------
// Throws RuntimeDispatchYield; with cooperative unwinding (dispatch.h)
// records a pending return at R15 instead and returns.
void runtime_yield(void);

// ---- Execution contexts ----------------------------------------------------

// Hook pointers a context carries with it.
struct RuntimeContextHooks {
    RuntimeReadHook read;
    RuntimeGuestCodeHook ram_code;
    RuntimeGuestCodeHook interp_pc;
    void (*fn_entry)(uint32_t entry);
    RuntimeSwiHook swi;
};

// The runtime's execution state of one machine.
struct RuntimeContextState {
    GuestCpuState cpu;
    std::vector<uint32_t> call_entries;  // the call-return list, bottom first
    uint32_t call_base;
    uint32_t irq_depth;
    uint32_t irq_return_depth;
    uint32_t resume_pc;
    uint32_t from_halt;
    uint64_t irq_entries;
    RuntimeContextHooks hooks;
    std::vector<RuntimeIrqContinuation> irq_continuations;  // the context's, one per IRQ level
};

// Installs a context (null removes it); also switches cooperative unwinding
// off and clears any pending return.
void runtime_set_context(RuntimeDispatchContext* context);
bool runtime_has_context(void);
// Copies the runtime's state (and the installed context's continuations).
void runtime_capture_context(RuntimeContextState* record);
// Checks the record, then restores all of it and clears the interpreter-hook
// suppression. std::invalid_argument "invalid runtime execution context"
// (call-return list above 1024 entries or below the base, continuations not
// one per IRQ level, or continuations without an installed context) or
// "invalid IRQ continuation" (a depth outside its base and the list); a
// refused record changes nothing.
void runtime_restore_context(const RuntimeContextState* record);

// runtime_irq with a context installed: saves the continuation and unwinds
// to the context's loop (R15 is the IRQ vector).
void runtime_context_irq_enter(const RuntimeIrqContinuation* continuation);
// An exception return out of IRQ mode with a context installed: restores the
// innermost continuation and unwinds to the context's loop (R15 is the
// interrupted instruction). std::logic_error "IRQ return without
// continuation" when there is none.
void runtime_context_irq_return(void);

}  // extern "C"
