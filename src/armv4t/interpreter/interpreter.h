// Reference ARMv4T interpreter: executes one decoded instruction on its own
// CPU record through armv4t::Bus and reports the cycles it took. It never
// fetches, decodes or enters an exception itself.
#pragma once

#include <bit>
#include <cstdint>

#include "armv4t/bus.h"
#include "armv4t/decoder.h"

namespace armv4t {

// Bits of InterpCpuState::flags.
inline constexpr uint8_t kFlagN = 1u << 0;
inline constexpr uint8_t kFlagZ = 1u << 1;
inline constexpr uint8_t kFlagC = 1u << 2;
inline constexpr uint8_t kFlagV = 1u << 3;
inline constexpr uint8_t kFlagI = 1u << 4;
inline constexpr uint8_t kFlagF = 1u << 5;
inline constexpr uint8_t kFlagT = 1u << 6;

// Bank index of a mode: FIQ 1, IRQ 2, SVC 3, ABT 4, UND 5, anything else 0.
uint32_t interp_bank_index(uint32_t mode);

struct InterpCpuState {
    uint32_t R[16] = {};  // r15 = address of the instruction being executed
    uint8_t flags = 0;    // N Z C V I F T in bits 0-6; bit 7 preserved
    uint8_t mode = 0x13;  // bits 0-4 the mode; bits 5-7 preserved
    uint32_t r13_bank[6] = {};
    uint32_t r14_bank[6] = {};
    uint32_t spsr_bank[6] = {};
    uint32_t r8_r12_usr[5] = {};
    uint32_t r8_r12_fiq[5] = {};
    uint8_t thumb = 0;  // kept equal to the T flag

    uint32_t cpsr() const;  // packed from flags and mode
    // Unpacks a CPSR into flags (bit 7 kept), mode (bits 5-7 kept) and thumb.
    void set_cpsr_bits(uint32_t cpsr);
    // Full CPSR write with the bank switch when the bank index changes.
    void write_cpsr(uint32_t cpsr);

    // CPSR := SPSR of the current mode (switching banks), then r15 = new_pc.
    // In USR or SYS mode only r15 is set.
    void exception_return(uint32_t new_pc);
    uint32_t read_user_reg(uint32_t n) const;
    void write_user_reg(uint32_t n, uint32_t value);

    // Mode entry on the record; no caller uses them.
    void enter_irq(uint32_t return_address);
    void enter_svc(uint32_t return_address);
};

enum class InterpResult : uint8_t {
    Continue = 0,    // no branch; r15 advanced past the instruction
    Branch = 1,      // r15 was written
    ModeChange = 2,  // CPSR restored from an SPSR; r15 written (a compare: the next instruction)
    Swi = 3,
    Undefined = 4,
    NotImplemented = 5,
};

const char* interp_result_name(InterpResult result);

namespace interp_detail {

// Bit f of entry `cond`: whether the condition passes with N Z C V = bits
// 0-3 of f.
constexpr uint16_t cond_pass_mask(uint8_t cond)
{
    uint16_t mask = 0;
    for (uint32_t f = 0; f < 16; ++f) {
        const bool n = f & kFlagN, z = f & kFlagZ, c = f & kFlagC, v = f & kFlagV;
        bool pass = false;
        switch (cond) {
        case kCondEq: pass = z; break;
        case kCondNe: pass = !z; break;
        case kCondCs: pass = c; break;
        case kCondCc: pass = !c; break;
        case kCondMi: pass = n; break;
        case kCondPl: pass = !n; break;
        case kCondVs: pass = v; break;
        case kCondVc: pass = !v; break;
        case kCondHi: pass = c && !z; break;
        case kCondLs: pass = !c || z; break;
        case kCondGe: pass = n == v; break;
        case kCondLt: pass = n != v; break;
        case kCondGt: pass = !z && n == v; break;
        case kCondLe: pass = z || n != v; break;
        case kCondAl: pass = true; break;
        default: break;
        }
        if (pass) mask = static_cast<uint16_t>(mask | (1u << f));
    }
    return mask;
}

inline constexpr uint16_t kCondPass[16] = {
    cond_pass_mask(0),  cond_pass_mask(1),  cond_pass_mask(2),  cond_pass_mask(3),
    cond_pass_mask(4),  cond_pass_mask(5),  cond_pass_mask(6),  cond_pass_mask(7),
    cond_pass_mask(8),  cond_pass_mask(9),  cond_pass_mask(10), cond_pass_mask(11),
    cond_pass_mask(12), cond_pass_mask(13), cond_pass_mask(14), cond_pass_mask(15),
};

}  // namespace interp_detail

inline bool interp_cond_passes(uint8_t cond, uint8_t flags)
{
    return ((interp_detail::kCondPass[cond & 0xFu] >> (flags & 0xFu)) & 1u) != 0;
}

struct ShiftResult {
    uint32_t value;
    bool carry;
};

// Barrel shifter. `immediate_zero` is true for an immediate-shift form whose
// amount is 0 (LSR/ASR #0 mean #32); register amounts pass the low byte of Rs.
// Inline: the step shifts on most data-processing instructions.
[[gnu::always_inline]] inline ShiftResult interp_shift(uint32_t value, uint8_t type, uint32_t amount,
                                                       bool immediate_zero, bool carry_in)
{
    const uint32_t bit31 = value >> 31;
    switch (type) {
    case kShiftLsl:
        if (amount == 0) return {value, carry_in};
        if (amount < 32) return {value << amount, ((value >> (32 - amount)) & 1u) != 0};
        if (amount == 32) return {0, (value & 1u) != 0};
        return {0, false};
    case kShiftLsr:
        if (amount == 0) return immediate_zero ? ShiftResult{0, bit31 != 0} : ShiftResult{value, carry_in};
        if (amount < 32) return {value >> amount, ((value >> (amount - 1)) & 1u) != 0};
        if (amount == 32) return {0, bit31 != 0};
        return {0, false};
    case kShiftAsr:
        if (amount == 0 && !immediate_zero) return {value, carry_in};
        if (amount == 0 || amount >= 32) return {bit31 ? 0xFFFFFFFFu : 0u, bit31 != 0};
        return {static_cast<uint32_t>(static_cast<int32_t>(value) >> amount), ((value >> (amount - 1)) & 1u) != 0};
    case kShiftRor: {
        if (amount == 0) return {value, carry_in};
        const uint32_t r = std::rotr(value, static_cast<int>(amount & 31));
        return {r, (r >> 31) != 0};
    }
    case kShiftRrx: return {(static_cast<uint32_t>(carry_in) << 31) | (value >> 1), (value & 1u) != 0};
    default: return {value, carry_in};
    }
}

InterpResult interpreter_step(InterpCpuState& state, Bus& bus, const DecodedInsn& insn, uint32_t* cycles);

}  // namespace armv4t
