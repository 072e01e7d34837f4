/*
 * Moves the CPU state between the runtime's record and the interpreter's, one function for each
 * direction. Registers and banked words are copied unchanged, while the CPSR is split into flag,
 * mode and thumb bytes on the way in and put together again on the way out.
 */
#include "runtime/interp/interp_state.h"

#include <cstring>

namespace ostrel {

namespace {

// Banked words are laid out identically in both records.
template <typename Dst, typename Src>
void copy_banks(Dst& dst, const Src& src)
{
    // Each length is taken from the destination, so both records must declare these arrays with
    // equal sizes.
    std::memcpy(dst.r13_bank, src.r13_bank, sizeof(dst.r13_bank));
    std::memcpy(dst.r14_bank, src.r14_bank, sizeof(dst.r14_bank));
    std::memcpy(dst.spsr_bank, src.spsr_bank, sizeof(dst.spsr_bank));
    std::memcpy(dst.r8_r12_usr, src.r8_r12_usr, sizeof(dst.r8_r12_usr));
    std::memcpy(dst.r8_r12_fiq, src.r8_r12_fiq, sizeof(dst.r8_r12_fiq));
}

}  // namespace

void interp_state_from_cpu(const GuestCpuState& cpu, armv4t::InterpCpuState& out)
{
    std::memcpy(out.R, cpu.R, sizeof(out.R));
    const uint32_t psr = cpu.cpsr;
    uint8_t flags = 0;
    if (psr & CPSR_N_BIT) flags |= armv4t::kFlagN;
    if (psr & CPSR_Z_BIT) flags |= armv4t::kFlagZ;
    if (psr & CPSR_C_BIT) flags |= armv4t::kFlagC;
    if (psr & CPSR_V_BIT) flags |= armv4t::kFlagV;
    if (psr & CPSR_I_BIT) flags |= armv4t::kFlagI;
    if (psr & CPSR_F_BIT) flags |= armv4t::kFlagF;
    if (psr & CPSR_T_BIT) flags |= armv4t::kFlagT;
    out.flags = static_cast<uint8_t>((out.flags & 0x80u) | flags);
    out.mode = static_cast<uint8_t>((out.mode & 0xE0u) | (psr & CPSR_MODE_MASK));
    copy_banks(out, cpu);
    // Kept in step with the T flag set above: CPSR 0x6000003F gives flags Z, C and T, mode 0x1F
    // and thumb 1.
    out.thumb = (psr & CPSR_T_BIT) ? 1 : 0;
}

void interp_state_to_cpu(const armv4t::InterpCpuState& in, GuestCpuState& cpu)
{
    std::memcpy(cpu.R, in.R, sizeof(cpu.R));
    const uint8_t f = in.flags;
    // Starting from the mode alone leaves bits 8-27 zero. T comes from the flag byte below, so a
    // change made only to `thumb` would be lost.
    uint32_t psr = in.mode & CPSR_MODE_MASK;
    if (f & armv4t::kFlagN) psr |= CPSR_N_BIT;
    if (f & armv4t::kFlagZ) psr |= CPSR_Z_BIT;
    if (f & armv4t::kFlagC) psr |= CPSR_C_BIT;
    if (f & armv4t::kFlagV) psr |= CPSR_V_BIT;
    if (f & armv4t::kFlagI) psr |= CPSR_I_BIT;
    if (f & armv4t::kFlagF) psr |= CPSR_F_BIT;
    if (f & armv4t::kFlagT) psr |= CPSR_T_BIT;
    cpu.cpsr = psr;
    copy_banks(cpu, in);
}

}  // namespace ostrel
