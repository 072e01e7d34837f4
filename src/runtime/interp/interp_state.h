// Conversion between the runtime's CPU record (one CPSR word) and the
// reference interpreter's record (flag byte, mode byte, thumb byte). Inline:
// the interpreter paths convert on every step.
#ifndef OSTREL_RUNTIME_INTERP_STATE_H
#define OSTREL_RUNTIME_INTERP_STATE_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "armv4t/interpreter/interpreter.h"
#include "runtime/runtime_arm.h"

namespace ostrel {

namespace interp_state_detail {

// The 28 banked words lie in the same order, one after the other, in both
// records.
inline constexpr size_t kBankWords = 6 + 6 + 6 + 5 + 5;
static_assert(offsetof(GuestCpuState, r8_r12_fiq) - offsetof(GuestCpuState, r13_bank) == 23 * sizeof(uint32_t));
static_assert(offsetof(armv4t::InterpCpuState, r8_r12_fiq) - offsetof(armv4t::InterpCpuState, r13_bank) ==
              23 * sizeof(uint32_t));
static_assert(offsetof(armv4t::InterpCpuState, r14_bank) - offsetof(armv4t::InterpCpuState, r13_bank) ==
              6 * sizeof(uint32_t));
static_assert(offsetof(armv4t::InterpCpuState, spsr_bank) - offsetof(armv4t::InterpCpuState, r13_bank) ==
              12 * sizeof(uint32_t));
static_assert(offsetof(armv4t::InterpCpuState, r8_r12_usr) - offsetof(armv4t::InterpCpuState, r13_bank) ==
              18 * sizeof(uint32_t));
static_assert(offsetof(GuestCpuState, r14_bank) - offsetof(GuestCpuState, r13_bank) == 6 * sizeof(uint32_t));
static_assert(offsetof(GuestCpuState, spsr_bank) - offsetof(GuestCpuState, r13_bank) == 12 * sizeof(uint32_t));
static_assert(offsetof(GuestCpuState, r8_r12_usr) - offsetof(GuestCpuState, r13_bank) == 18 * sizeof(uint32_t));

// CPSR bits 31-28 (N Z C V) as a nibble, N highest, to flag bits 0-3 (N
// lowest) and back: the nibble reversed.
inline constexpr uint8_t kReverse4[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                          0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};
// CPSR bits 7-5 (I F T), I highest, to flag bits 4-6 (I lowest) and back.
inline constexpr uint8_t kReverse3[8] = {0x0, 0x4, 0x2, 0x6, 0x1, 0x5, 0x3, 0x7};

}  // namespace interp_state_detail

// R0-R15 and the 28 banked words one to one; the flag byte's bits 0-6 and
// the mode byte's low 5 bits from the CPSR (their other bits are kept);
// thumb = CPSR.T.
inline void interp_state_from_cpu(const GuestCpuState& cpu, armv4t::InterpCpuState& out)
{
    using namespace interp_state_detail;
    std::memcpy(out.R, cpu.R, sizeof(out.R));
    const uint32_t psr = cpu.cpsr;
    const uint32_t flags = kReverse4[psr >> 28] | (kReverse3[(psr >> 5) & 7u] << 4);
    out.flags = static_cast<uint8_t>((out.flags & 0x80u) | flags);
    out.mode = static_cast<uint8_t>((out.mode & 0xE0u) | (psr & CPSR_MODE_MASK));
    std::memcpy(out.r13_bank, cpu.r13_bank, kBankWords * sizeof(uint32_t));
    out.thumb = (psr & CPSR_T_BIT) ? 1 : 0;
}

// R0-R15 and the CPSR alone, for a step that left the banked words as they
// were. The CPSR is rebuilt from the flag and mode bytes alone, so bits 8-27
// come back as 0, and T comes from the flag byte, not `thumb`.
inline void interp_state_regs_to_cpu(const armv4t::InterpCpuState& in, GuestCpuState& cpu)
{
    using namespace interp_state_detail;
    std::memcpy(cpu.R, in.R, sizeof(cpu.R));
    const uint32_t f = in.flags;
    cpu.cpsr = (in.mode & CPSR_MODE_MASK) | (static_cast<uint32_t>(kReverse4[f & 0xFu]) << 28) |
               (static_cast<uint32_t>(kReverse3[(f >> 4) & 7u]) << 5);
}

// The reverse of interp_state_from_cpu (see interp_state_regs_to_cpu for the
// CPSR).
inline void interp_state_to_cpu(const armv4t::InterpCpuState& in, GuestCpuState& cpu)
{
    using namespace interp_state_detail;
    interp_state_regs_to_cpu(in, cpu);
    std::memcpy(cpu.r13_bank, in.r13_bank, kBankWords * sizeof(uint32_t));
}

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_INTERP_STATE_H
