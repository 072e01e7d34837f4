// The dispatch-miss path: the miss handler and the interpreter bridge that
// runs guest code without a host function. runtime_dispatch reaches it
// through the slots of flow/globals.h, which runtime_init.cpp fills with
// dispatch_not_found and self_heal_bridge.
#ifndef OSTREL_RUNTIME_MISS_PATH_H
#define OSTREL_RUNTIME_MISS_PATH_H

#include <cstdint>

namespace ostrel {

// Default instruction limit of the bridge.
inline constexpr uint64_t kBridgeDefaultLimit = 200000000ull;
// Runs guest code at pc in the reference interpreter on the live CPU state
// until it returns to the stop address (stop_pc, else the top call-return
// entry, else r14) or reaches a translated entry. limit 0 means the default
// and makes running past it fatal; a non-zero limit returns false instead.
// Outside interrupt handlers it also returns true, after at least one
// instruction, when the yield test asks to yield or the CPU halted: R15 is
// then where it stopped, its callers return at once and the main loop's next
// dispatch there goes on with the same code (the limit counts afresh).
bool self_heal_bridge(uint32_t pc, bool thumb, uint32_t stop_pc, uint64_t limit);

// runtime_dispatch's answer to a target no table has (pc = target & ~1,
// thumb = CPSR.T): a healed overlay runs it; with an execution context
// installed it is an error (std::logic_error "multiplayer native dispatch
// entry is missing: ..."); otherwise runtime_dispatch_miss.
void dispatch_not_found(uint32_t target, uint32_t pc, uint32_t thumb);

}  // namespace ostrel

extern "C" {

// The miss handler: entered when neither the dispatch table nor a healed
// overlay has the target. Returns non-zero.
int runtime_dispatch_miss(uint32_t target);

}  // extern "C"

#endif  // OSTREL_RUNTIME_MISS_PATH_H
