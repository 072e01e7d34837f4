// The flow layer's process-wide state: dispatch, the call-return stack, SWI
// entry, yield decisions, and the slots through which dispatch reaches the
// miss path above it.
#ifndef OSTREL_RUNTIME_FLOW_GLOBALS_H
#define OSTREL_RUNTIME_FLOW_GLOBALS_H

#include <cstdint>
#include <functional>

#include "runtime/time/globals.h"

inline constexpr uint32_t kRuntimeDispatchCacheSlots = RUNTIME_DISPATCH_CACHE_SLOTS;
inline constexpr uint32_t kRuntimeCallStackSize = RUNTIME_CALL_STACK_SIZE;

extern "C" {

// The dispatch cache (RuntimeDispatchCacheSlot), RuntimeGuestCodeHook and
// the globals the fast path of dispatch reads are declared in
// guest_dispatch.h.
// SWI handler (call number) -> non-zero when it performed the call.
typedef int (*RuntimeSwiHook)(uint32_t number);

extern int g_runtime_cooperative_unwind;      // dormant: yields record a pending return
extern uint32_t g_runtime_pending_return_pc;  // the pending return's pc

// The call-return stack itself is declared in runtime_arm.h.
extern uint64_t g_runtime_call_evictions;  // evictions of host-less entries

extern RuntimeSwiHook g_runtime_swi_hook;  // high-level BIOS hook of runtime_swi, or null

extern int g_runtime_unwind_requested;            // the present hook asked for an unwind
extern uint64_t g_runtime_present_calls_limited;  // in-place presents that unwound at the depth limit
extern int g_runtime_interp_hook_suppressed;      // force-interpret asks the yield test to skip the interp hook
extern int g_runtime_frame_stop_pending;          // a frame limit waits for the next yield in USR or SYS mode

}  // extern "C"

// Present-in-place at a vblank boundary (set through yield.h); true asks for
// an unwind to the main loop.
extern std::function<bool()> g_runtime_present_hook;

// The two ways dispatch hands a target to the miss path (heal/miss_path.h).
// runtime_init.cpp fills them; dispatch calls them only off its table-hit
// path: when no table has the target, and when the dormant interpreter hook
// claims it.
using RuntimeDispatchMissSlot = void (*)(uint32_t target, uint32_t pc, uint32_t thumb);
using RuntimeBridgeSlot = bool (*)(uint32_t pc, bool thumb, uint32_t stop_pc, uint64_t limit);
extern RuntimeDispatchMissSlot g_runtime_dispatch_miss_slot;
extern RuntimeBridgeSlot g_runtime_bridge_slot;

#endif  // OSTREL_RUNTIME_FLOW_GLOBALS_H
