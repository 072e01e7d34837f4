// Host stand-ins for the BIOS vectors, linked as the BIOS dispatch table of
// the fixture test programs: the IRQ vector 0x18 and the SWI vector 0x08 run
// these functions instead of interpreted BIOS code.
#pragma once

#include <functional>

namespace ostrel::test {

// Empty: the vector returns at once (SUBS PC, LR, #4 for the IRQ vector,
// MOVS PC, LR for the SWI vector).
extern std::function<void()> g_irq_vector;
extern std::function<void()> g_swi_vector;
extern unsigned g_irq_vector_calls;
extern unsigned g_swi_vector_calls;

void irq_vector_return();  // SUBS PC, LR, #4
void swi_vector_return();  // MOVS PC, LR

}  // namespace ostrel::test
