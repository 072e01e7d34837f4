/* The functions of guest_locals_text.c, written as generated text is. */
#ifndef OSTREL_TESTS_RUNTIME_GUEST_LOCALS_TEXT_H
#define OSTREL_TESTS_RUNTIME_GUEST_LOCALS_TEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defined by the test: runs at every call out of the functions below. */
void text_probe(void);

/* runtime_tick(first), a call out, runtime_tick(then), a call out. */
void text_ticks(uint32_t first, uint32_t then);
/* R15 = pc and the yield test: 1 when it asks to yield, else a call out and 0. */
int text_should_yield(uint32_t pc);
/* One load of `width` bytes by the instruction at pc, then a call out. */
uint32_t text_load(uint32_t width, uint32_t addr, uint32_t pc, uint32_t thumb, uint32_t* cycles);
/* Two word loads by two instructions, then a call out. */
void text_two_loads(uint32_t first, uint32_t first_pc, uint32_t second, uint32_t second_pc, uint32_t thumb);
/* One store of `width` bytes by the Thumb instruction at pc, then a call out. */
void text_store(uint32_t width, uint32_t addr, uint32_t value, uint32_t pc, uint32_t* cycles);
/* The words of a block store (stm) of `n` words at addr, as the text of one
 * stores them: through one host address when it is given one (1 returned),
 * else word by word (0); then a call out. */
int text_block_store(uint32_t addr, const uint32_t* words, uint32_t n);
/* A word store, a call out, another word store at the same address, a call out. */
void text_store_call_store(uint32_t addr, uint32_t first, uint32_t second);
/* The Thumb instruction at pc loads a word, a call out, the one after it
 * loads the same word, a call out: the cycles of each load. */
void text_load_call_load(uint32_t addr, uint32_t pc, uint32_t* first, uint32_t* second);

/* A run with the given bound spending `cycles` for `insns` instructions
 * (1 when it took its fast path), then a call out. */
int text_run(uint32_t bound, uint32_t cycles, uint32_t insns);
/* runtime_tick(cycles), a push of ret, then a call out. */
void text_tick_push(uint32_t cycles, uint32_t ret);
/* runtime_tick(cycles) and the return test of pc: 1 when it returns, else
 * a call out and 0. */
int text_tick_return(uint32_t cycles, uint32_t pc);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
