// ARM condition evaluation, flag setting and register-amount shifters on
// g_cpu.cpsr, shared by translated code and run-time compiled overlays.
#include "armv4t/decoder.h"
#include "runtime/runtime_arm.h"

namespace {

constexpr uint32_t kNzcvMask = CPSR_N_BIT | CPSR_Z_BIT | CPSR_C_BIT | CPSR_V_BIT;

uint32_t nz_bits(uint32_t r)
{
    return (r & CPSR_N_BIT) | (r == 0 ? CPSR_Z_BIT : 0u);
}

void set_nzcv(uint32_t r, bool carry, bool overflow)
{
    const uint32_t flags = nz_bits(r) | (carry ? CPSR_C_BIT : 0u) | (overflow ? CPSR_V_BIT : 0u);
    g_cpu.cpsr = (g_cpu.cpsr & ~kNzcvMask) | flags;
}

void write_carry(uint32_t set_carry, bool carry)
{
    if (!set_carry) return;
    g_cpu.cpsr = carry ? (g_cpu.cpsr | CPSR_C_BIT) : (g_cpu.cpsr & ~CPSR_C_BIT);
}

bool bit(uint32_t v, uint32_t n)
{
    return ((v >> n) & 1u) != 0;
}

}  // namespace

extern "C" {

bool arm_cond_passes(uint32_t cond)
{
    const uint32_t psr = g_cpu.cpsr;
    const bool n = (psr & CPSR_N_BIT) != 0;
    const bool z = (psr & CPSR_Z_BIT) != 0;
    const bool c = (psr & CPSR_C_BIT) != 0;
    const bool v = (psr & CPSR_V_BIT) != 0;
    switch (cond & 15u) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    case 14: return true;
    default: return false;  // NV
    }
}

void arm_set_nz(uint32_t r)
{
    g_cpu.cpsr = (g_cpu.cpsr & ~(CPSR_N_BIT | CPSR_Z_BIT)) | nz_bits(r);
}

void arm_set_nzc_logic(uint32_t r, uint32_t carry)
{
    const uint32_t mask = CPSR_N_BIT | CPSR_Z_BIT | CPSR_C_BIT;
    g_cpu.cpsr = (g_cpu.cpsr & ~mask) | nz_bits(r) | (carry ? CPSR_C_BIT : 0u);
}

void arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t r)
{
    set_nzcv(r, r < a, bit((a ^ r) & ~(a ^ b), 31));
}

void arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r)
{
    const uint64_t sum = uint64_t{a} + b + carry_in;
    set_nzcv(r, ((sum >> 32) & 1u) != 0, bit((a ^ r) & ~(a ^ b), 31));
}

void arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t r)
{
    set_nzcv(r, a >= b, bit((a ^ b) & (a ^ r), 31));
}

void arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r)
{
    const uint64_t sum = uint64_t{a} + uint32_t{~b} + carry_in;
    set_nzcv(r, ((sum >> 32) & 1u) != 0, bit((a ^ b) & (a ^ r), 31));
}

uint32_t arm_shift_lsl(uint32_t v, uint32_t n, uint32_t set_carry)
{
    if (n == 0) return v;
    if (n < 32) {
        write_carry(set_carry, bit(v, 32 - n));
        return v << n;
    }
    write_carry(set_carry, n == 32 && bit(v, 0));
    return 0;
}

uint32_t arm_shift_lsr(uint32_t v, uint32_t n, uint32_t set_carry)
{
    if (n == 0) return v;
    if (n < 32) {
        write_carry(set_carry, bit(v, n - 1));
        return v >> n;
    }
    write_carry(set_carry, n == 32 && bit(v, 31));
    return 0;
}

uint32_t arm_shift_asr(uint32_t v, uint32_t n, uint32_t set_carry)
{
    if (n == 0) return v;
    if (n < 32) {
        write_carry(set_carry, bit(v, n - 1));
        return static_cast<uint32_t>(static_cast<int32_t>(v) >> n);
    }
    const bool sign = bit(v, 31);
    write_carry(set_carry, sign);
    return sign ? 0xFFFFFFFFu : 0u;
}

uint32_t arm_shift_ror(uint32_t v, uint32_t n, uint32_t set_carry)
{
    if (n == 0) return v;
    const uint32_t k = n & 31u;
    const uint32_t result = k == 0 ? v : (v >> k) | (v << (32 - k));
    write_carry(set_carry, bit(result, 31));
    return result;
}

uint32_t runtime_mul_cycles(uint32_t rs, uint32_t is_signed, uint32_t base)
{
    return armv4t::arm_mul_cycles(rs, is_signed != 0, base);
}

}  // extern "C"
