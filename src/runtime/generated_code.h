/* The header of generated guest code: translation units and overlays include
 * this and nothing else. Valid as C (C99 and later) and as C++.
 *
 * Everything emitted text names is declared by runtime_arm.h; this adds
 * only what is particular to generated text.
 */
#ifndef OSTREL_RUNTIME_GENERATED_CODE_H
#define OSTREL_RUNTIME_GENERATED_CODE_H

/* The text of translated functions: keeps the tick credit and the load
 * latch in locals (runtime/guest_locals.h). */
#define OSTREL_GENERATED_TEXT 1
#include "runtime/runtime_arm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Operand 2 of a Thumb ALU-immediate site computed when the code runs. Only
 * text generated with such sites names it; nothing generates that text, so
 * it has no body. */
uint32_t runtime_thumb_alu_immediate(uint32_t pc, uint32_t imm);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OSTREL_RUNTIME_GENERATED_CODE_H */
