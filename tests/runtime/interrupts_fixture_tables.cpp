// Fixture dispatch tables: BIOS entries at the SWI and IRQ vectors.
#include "runtime/interrupts_fixture.h"
#include "runtime/runtime_arm.h"

namespace ostrel::test {

std::function<void()> g_irq_vector;
std::function<void()> g_swi_vector;
unsigned g_irq_vector_calls = 0;
unsigned g_swi_vector_calls = 0;

void irq_vector_return()
{
    // runtime_irq puts the interrupted address plus 4 in R14, so 0x08001238 there resumes at
    // 0x08001234.
    runtime_exception_return(g_cpu.R[14] - 4);
}
void swi_vector_return()
{
    // On SWI entry R14 already holds the return address, so nothing is subtracted.
    runtime_exception_return(g_cpu.R[14]);
}

}  // namespace ostrel::test

namespace {

void host_swi_vector()
{
    // Counts before the handler runs, so a handler sees 1 during its first call.
    ++ostrel::test::g_swi_vector_calls;
    if (ostrel::test::g_swi_vector)
        ostrel::test::g_swi_vector();
    else
        ostrel::test::swi_vector_return();
}

void host_irq_vector()
{
    ++ostrel::test::g_irq_vector_calls;
    if (ostrel::test::g_irq_vector)
        ostrel::test::g_irq_vector();
    else
        ostrel::test::irq_vector_return();
}

}  // namespace

extern "C" {

// C++ has no zero-length arrays, so an empty table needs one unused element and a count of 0.
const GuestDispatchEntry guest_dispatch_table[1] = {};
const uint32_t guest_dispatch_count = 0;
const GuestDispatchEntry bios_dispatch_table[2] = {
    {0x08, 0, 0, 0, host_swi_vector},
    {0x18, 0, 0, 0, host_irq_vector},
};
const uint32_t bios_dispatch_count = 2;

}  // extern "C"
