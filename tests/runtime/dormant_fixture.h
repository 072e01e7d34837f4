// Guest code for the dormant-mode tests: two Thumb functions in IWRAM with
// host stand-ins for their translated code (dormant_fixture_table.cpp), and
// a host stand-in for the BIOS interrupt vector.
//
//   A  0x03000100  mov r0, #0
//      0x03000102  bl B                 (two halfwords)
//      0x03000106  mov r3, #1           resume point after the call
//      0x03000108  b .                  resume point
//   B  0x03000200  add r2, #1           eight times, each a resume point
//      0x03000210  ldr r0, [r1]         resume point
//      0x03000212  bx lr                resume point
#pragma once

#include <cstdint>

namespace dormant_fixture {

inline constexpr uint32_t kA = 0x03000100;
inline constexpr uint32_t kACall = 0x03000102;
inline constexpr uint32_t kAAfterCall = 0x03000106;
inline constexpr uint32_t kALoop = 0x03000108;
inline constexpr uint32_t kB = 0x03000200;
inline constexpr uint32_t kBAdds = 8;
inline constexpr uint32_t kBLoad = 0x03000210;
inline constexpr uint32_t kBReturn = 0x03000212;

// Opcodes at those addresses, for the plain-memory predicate.
struct Opcode {
    uint32_t pc;
    uint16_t halfword;
};
inline constexpr Opcode kOpcodes[] = {
    {0x03000100, 0x2000}, {0x03000102, 0xF000}, {0x03000104, 0xF87D}, {0x03000106, 0x2301}, {0x03000108, 0xE7FE},
    {0x03000200, 0x3201}, {0x03000202, 0x3201}, {0x03000204, 0x3201}, {0x03000206, 0x3201}, {0x03000208, 0x3201},
    {0x0300020A, 0x3201}, {0x0300020C, 0x3201}, {0x0300020E, 0x3201}, {0x03000210, 0x6808}, {0x03000212, 0x4770},
};

// Cycles the stand-ins charge.
inline constexpr uint32_t kAluCycles = 1;
inline constexpr uint32_t kCallCycles = 4;
inline constexpr uint32_t kLoopCycles = 3;
inline constexpr uint32_t kLoadCycles = 3;
inline constexpr uint32_t kReturnCycles = 3;

// What the stand-ins did.
struct Counters {
    uint32_t loads = 0;  // B's ldr executed
    uint32_t irq_vector_runs = 0;
};
Counters& counters();

}  // namespace dormant_fixture
