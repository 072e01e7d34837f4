// Hand-written stand-ins for translated functions, in the shape the code
// generator emits (R15 store, yield test, work, R15 of the next instruction,
// runtime_tick), with an interior entry for every instruction.
#pragma once

#include <cstdint>
#include <vector>

namespace e2e_fixture {

inline constexpr uint32_t kResumeFn = 0x08001000;  // four additions, yields are resumed
inline constexpr uint32_t kCallerFn = 0x08001100;  // calls the missed callee at 0x08002000
inline constexpr uint32_t kCallerReturn = 0x0800110C;
inline constexpr uint32_t kRecurseFn = 0x08001200;  // calls itself r0 - 1 times
inline constexpr uint32_t kRecurseReturn = 0x08001210;
inline constexpr uint32_t kIdleFn = 0x08001300;        // marked idle loop waiting for the flag
inline constexpr uint32_t kUserIrqFn = 0x08001400;     // user IRQ handler: ack, flag += 1
inline constexpr uint32_t kBusyFn = 0x08001600;        // unmarked loop waiting for the flag
inline constexpr uint32_t kJumpCallerFn = 0x08001700;  // as kCallerFn, calling the missed jumper at 0x08002340
inline constexpr uint32_t kJumpCallerReturn = 0x0800170C;
inline constexpr uint32_t kDoneFn = 0x08001FF0;     // end marker
inline constexpr uint32_t kLandingFn = 0x08002104;  // entered from interpreted code

struct Record {
    std::vector<uint32_t> executed;  // kResumeFn instructions, in order
    uint64_t loop_iterations = 0;    // kIdleFn / kBusyFn loop heads
    uint32_t max_call_depth = 0;     // seen at kRecurseFn entries
    int done = 0;                    // kDoneFn calls
    int landing = 0;                 // kLandingFn calls
};

Record& record();

}  // namespace e2e_fixture
