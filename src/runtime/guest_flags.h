/* Conditions, flags and shifters of translated code.
 * Belongs to the translated-code interface: runtime_arm.h includes it at this
 * point of its declarations; include runtime_arm.h, not this file.
 *
 * Inline so that the block of every guest instruction sets its flags without
 * a call. Each helper writes only the bits it names; the others keep their
 * values. */
#ifndef OSTREL_RUNTIME_GUEST_FLAGS_H
#define OSTREL_RUNTIME_GUEST_FLAGS_H

#define ARM_NZCV_MASK (CPSR_N_BIT | CPSR_Z_BIT | CPSR_C_BIT | CPSR_V_BIT)

#if defined(__GNUC__) || defined(__clang__)
#define ARM_FLAGS_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define ARM_FLAGS_UNLIKELY(x) (x)
#endif

/* N from bit 31 of r, Z when r is 0, in their CPSR positions. A result of 0
 * is the rarer case: where the compiler branches on it, the other case
 * falls through. */
static inline uint32_t arm_nz_bits(uint32_t r)
{
    return (r & CPSR_N_BIT) | (ARM_FLAGS_UNLIKELY(r == 0u) ? CPSR_Z_BIT : 0u);
}

static inline void arm_write_nzcv(uint32_t r, uint32_t carry, uint32_t overflow)
{
    g_cpu.cpsr =
        (g_cpu.cpsr & ~ARM_NZCV_MASK) | arm_nz_bits(r) | (carry ? CPSR_C_BIT : 0u) | (overflow ? CPSR_V_BIT : 0u);
}

static inline bool arm_cond_passes(uint32_t cond)
{
    const uint32_t psr = g_cpu.cpsr;
    const uint32_t n = (psr >> 31) & 1u;
    const uint32_t z = (psr >> 30) & 1u;
    const uint32_t c = (psr >> 29) & 1u;
    const uint32_t v = (psr >> 28) & 1u;
    switch (cond & 15u) {
    case 0: return z != 0u;
    case 1: return z == 0u;
    case 2: return c != 0u;
    case 3: return c == 0u;
    case 4: return n != 0u;
    case 5: return n == 0u;
    case 6: return v != 0u;
    case 7: return v == 0u;
    case 8: return c != 0u && z == 0u;
    case 9: return c == 0u || z != 0u;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return z == 0u && n == v;
    case 13: return z != 0u || n != v;
    case 14: return true;
    default: return false; /* NV */
    }
}

static inline void arm_set_nz(uint32_t r)
{
    g_cpu.cpsr = (g_cpu.cpsr & ~(CPSR_N_BIT | CPSR_Z_BIT)) | arm_nz_bits(r);
}

/* Logical ops: N, Z of the result and C from the shifter; V keeps its value. */
static inline void arm_set_nzc_logic(uint32_t r, uint32_t carry)
{
    g_cpu.cpsr = (g_cpu.cpsr & ~(CPSR_N_BIT | CPSR_Z_BIT | CPSR_C_BIT)) | arm_nz_bits(r) | (carry ? CPSR_C_BIT : 0u);
}

static inline void arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t r)
{
    arm_write_nzcv(r, r < a, ((a ^ r) & ~(a ^ b)) >> 31);
}

static inline void arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r)
{
    const uint64_t sum = (uint64_t)a + b + carry_in;
    arm_write_nzcv(r, (uint32_t)(sum >> 32) & 1u, ((a ^ r) & ~(a ^ b)) >> 31);
}

static inline void arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t r)
{
    arm_write_nzcv(r, a >= b, ((a ^ b) & (a ^ r)) >> 31);
}

static inline void arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r)
{
    const uint64_t sum = (uint64_t)a + (uint32_t)~b + carry_in;
    arm_write_nzcv(r, (uint32_t)(sum >> 32) & 1u, ((a ^ b) & (a ^ r)) >> 31);
}

/* Register-amount shifters: an amount of 0 returns v and leaves C alone;
 * with set_carry the carry-out goes into C. */
static inline void arm_write_carry(uint32_t set_carry, uint32_t carry)
{
    if (!set_carry) return;
    g_cpu.cpsr = carry ? (g_cpu.cpsr | CPSR_C_BIT) : (g_cpu.cpsr & ~CPSR_C_BIT);
}

static inline uint32_t arm_shift_lsl(uint32_t v, uint32_t n, uint32_t set_carry)
{
    if (n == 0u) return v;
    if (n < 32u) {
        arm_write_carry(set_carry, (v >> (32u - n)) & 1u);
        return v << n;
    }
    arm_write_carry(set_carry, n == 32u && (v & 1u));
    return 0u;
}

static inline uint32_t arm_shift_lsr(uint32_t v, uint32_t n, uint32_t set_carry)
{
    if (n == 0u) return v;
    if (n < 32u) {
        arm_write_carry(set_carry, (v >> (n - 1u)) & 1u);
        return v >> n;
    }
    arm_write_carry(set_carry, n == 32u && (v >> 31));
    return 0u;
}

static inline uint32_t arm_shift_asr(uint32_t v, uint32_t n, uint32_t set_carry)
{
    if (n == 0u) return v;
    if (n < 32u) {
        arm_write_carry(set_carry, (v >> (n - 1u)) & 1u);
        return (uint32_t)((int32_t)v >> n);
    }
    arm_write_carry(set_carry, v >> 31);
    return (v >> 31) ? 0xFFFFFFFFu : 0u;
}

static inline uint32_t arm_shift_ror(uint32_t v, uint32_t n, uint32_t set_carry)
{
    if (n == 0u) return v;
    const uint32_t k = n & 31u;
    const uint32_t result = k == 0u ? v : (v >> k) | (v << (32u - k));
    arm_write_carry(set_carry, result >> 31);
    return result;
}

#endif /* OSTREL_RUNTIME_GUEST_FLAGS_H */
