/* Conditions, flags and shifters of translated code.
 * Belongs to the translated-code interface: runtime_arm.h includes it at this
 * point of its declarations; include runtime_arm.h, not this file. */
#ifndef OSTREL_RUNTIME_GUEST_FLAGS_H
#define OSTREL_RUNTIME_GUEST_FLAGS_H

bool arm_cond_passes(uint32_t cond);
void arm_set_nz(uint32_t r);
void arm_set_nzc_logic(uint32_t r, uint32_t carry);
void arm_set_nzcv_add(uint32_t a, uint32_t b, uint32_t r);
void arm_set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r);
void arm_set_nzcv_sub(uint32_t a, uint32_t b, uint32_t r);
void arm_set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r);
uint32_t arm_shift_lsl(uint32_t v, uint32_t n, uint32_t set_carry);
uint32_t arm_shift_lsr(uint32_t v, uint32_t n, uint32_t set_carry);
uint32_t arm_shift_asr(uint32_t v, uint32_t n, uint32_t set_carry);
uint32_t arm_shift_ror(uint32_t v, uint32_t n, uint32_t set_carry);

#endif /* OSTREL_RUNTIME_GUEST_FLAGS_H */
