/* The clock tick and the yield test of translated code.
 * Belongs to the translated-code interface: runtime_arm.h includes it at this
 * point of its declarations; include runtime_arm.h, not this file. */
#ifndef OSTREL_RUNTIME_GUEST_TIME_H
#define OSTREL_RUNTIME_GUEST_TIME_H

void runtime_tick(uint32_t cycles);
bool runtime_should_yield(void);

#endif /* OSTREL_RUNTIME_GUEST_TIME_H */
