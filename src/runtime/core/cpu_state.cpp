// Mode switches and status-register access on g_cpu. The exception return,
// which also ends an IRQ handler, is with the IRQ entry (interp/interrupts).
#include "runtime/core/cpu_state.h"

#include <cstring>

namespace {

constexpr uint32_t kFiqRegs = 5;  // R8-R12

uint32_t current_mode()
{
    return g_cpu.cpsr & CPSR_MODE_MASK;
}

bool is_user_or_system(uint32_t mode)
{
    return mode == CPU_MODE_USR || mode == CPU_MODE_SYS;
}

// Only the five exception modes own an SPSR of their own.
bool has_own_spsr(uint32_t mode)
{
    return runtime_bank_index(mode) != 0;
}

// MSR field mask (bit 0 control ... bit 3 flags) to a byte mask.
uint32_t field_byte_mask(uint32_t fields)
{
    uint32_t mask = 0;
    for (uint32_t byte = 0; byte < 4; ++byte) {
        if (fields & (1u << byte)) mask |= 0xFFu << (byte * 8);
    }
    return mask;
}

// A pending interrupt may have become takeable: the next tick tests it.
void note_cpsr_change(uint32_t old_cpsr)
{
    if ((old_cpsr ^ g_cpu.cpsr) & (CPSR_I_BIT | CPSR_MODE_MASK)) runtime_request_full_checks();
}

// CPSR := SPSR of the current mode, with the bank switch. The caller has
// checked that the current mode is neither USR nor SYS.
void restore_from_spsr(uint32_t old_mode)
{
    const uint32_t new_cpsr = g_cpu.spsr_bank[runtime_bank_index(old_mode)];
    const uint32_t old_cpsr = g_cpu.cpsr;
    g_cpu.cpsr = new_cpsr;
    note_cpsr_change(old_cpsr);
    runtime_switch_bank(old_mode, new_cpsr & CPSR_MODE_MASK);
}

}  // namespace

extern "C" {

void runtime_switch_bank(uint32_t old_mode, uint32_t new_mode)
{
    old_mode &= CPSR_MODE_MASK;
    new_mode &= CPSR_MODE_MASK;
    const uint32_t old_index = runtime_bank_index(old_mode);
    const uint32_t new_index = runtime_bank_index(new_mode);

    g_cpu.r13_bank[old_index] = g_cpu.R[13];
    g_cpu.r14_bank[old_index] = g_cpu.R[14];
    uint32_t* old_hi = old_mode == CPU_MODE_FIQ ? g_cpu.r8_r12_fiq : g_cpu.r8_r12_usr;
    std::memcpy(old_hi, &g_cpu.R[8], kFiqRegs * sizeof(uint32_t));

    g_cpu.R[13] = g_cpu.r13_bank[new_index];
    g_cpu.R[14] = g_cpu.r14_bank[new_index];
    const uint32_t* new_hi = new_mode == CPU_MODE_FIQ ? g_cpu.r8_r12_fiq : g_cpu.r8_r12_usr;
    std::memcpy(&g_cpu.R[8], new_hi, kFiqRegs * sizeof(uint32_t));
}

uint32_t runtime_mrs_cpsr(void)
{
    return g_cpu.cpsr;
}

uint32_t runtime_mrs_spsr(void)
{
    return g_cpu.spsr_bank[runtime_bank_index(current_mode())];
}

void runtime_msr_cpsr(uint32_t value, uint32_t mask)
{
    const uint32_t old_mode = current_mode();
    uint32_t m = field_byte_mask(mask);
    if (old_mode == CPU_MODE_USR) m &= 0xFF000000u;  // user code may only touch the flags
    const uint32_t old_cpsr = g_cpu.cpsr;
    g_cpu.cpsr = (g_cpu.cpsr & ~m) | (value & m);
    note_cpsr_change(old_cpsr);
    const uint32_t new_mode = current_mode();
    if (runtime_bank_index(old_mode) != runtime_bank_index(new_mode)) {
        runtime_switch_bank(old_mode, new_mode);
    }
}

void runtime_msr_spsr(uint32_t value, uint32_t mask)
{
    const uint32_t mode = current_mode();
    if (!has_own_spsr(mode)) return;
    const uint32_t m = field_byte_mask(mask);
    uint32_t& spsr = g_cpu.spsr_bank[runtime_bank_index(mode)];
    spsr = (spsr & ~m) | (value & m);
}

uint32_t runtime_read_user_reg(uint32_t n)
{
    n &= 15;
    const uint32_t mode = current_mode();
    if (n >= 8 && n <= 12) {
        return mode == CPU_MODE_FIQ ? g_cpu.r8_r12_usr[n - 8] : g_cpu.R[n];
    }
    if (n == 13 || n == 14) {
        if (is_user_or_system(mode)) return g_cpu.R[n];
        return n == 13 ? g_cpu.r13_bank[0] : g_cpu.r14_bank[0];
    }
    return g_cpu.R[n];
}

void runtime_write_user_reg(uint32_t n, uint32_t value)
{
    n &= 15;
    const uint32_t mode = current_mode();
    if (n >= 8 && n <= 12) {
        (mode == CPU_MODE_FIQ ? g_cpu.r8_r12_usr[n - 8] : g_cpu.R[n]) = value;
        return;
    }
    if ((n == 13 || n == 14) && !is_user_or_system(mode)) {
        (n == 13 ? g_cpu.r13_bank[0] : g_cpu.r14_bank[0]) = value;
        return;
    }
    g_cpu.R[n] = value;
}

void runtime_restore_cpsr_from_spsr(void)
{
    const uint32_t mode = current_mode();
    if (is_user_or_system(mode)) return;
    restore_from_spsr(mode);
}

uint32_t runtime_exception_return_refill(uint32_t target)
{
    const uint32_t mode = current_mode();
    const uint32_t psr = is_user_or_system(mode) ? g_cpu.cpsr : g_cpu.spsr_bank[runtime_bank_index(mode)];
    return runtime_refill_cycles(target, (psr & CPSR_T_BIT) ? 1u : 0u);
}

}  // extern "C"
