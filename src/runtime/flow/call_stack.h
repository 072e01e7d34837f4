// The call-return stack: guest return addresses pushed by translated BLs, so
// that a guest return can end the callee's host function by a plain return.
//
// runtime_call_push_return, runtime_call_should_return and
// runtime_call_cancel_return are declared in runtime_arm.h.
#ifndef OSTREL_RUNTIME_CALL_STACK_H
#define OSTREL_RUNTIME_CALL_STACK_H

#include <cstdint>

#include "runtime/flow/globals.h"
#include "runtime/runtime_arm.h"

extern "C" {

// The stack (kRuntimeCallStackSize entries, bit 0 clear, bottom first), its
// depth, host mark, base and eviction count are declared in flow/globals.h.
// Entries in [base, mark) are host-less: restored entries no host frame waits
// on. Only they may be evicted when the stack is full. Entries below the base
// belong to code interrupted by an IRQ: neither searched nor evicted.

uint32_t runtime_call_depth(void);
const uint32_t* runtime_call_stack_entries(void);
// Replaces the stack by min(count, 1024) values; the mark becomes the depth.
void runtime_call_stack_restore(const uint32_t* values, uint32_t count);

// Empty the stack (depth and mark 0) at session start and end; the base is
// left alone. `bus` is the session's bus (unused here).
void runtime_begin_session(void* bus);
void runtime_end_session(void);

}  // extern "C"

#endif  // OSTREL_RUNTIME_CALL_STACK_H
