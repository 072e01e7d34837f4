// Host stand-ins for translated code, written in the shape the code
// generator emits: R15 := the instruction, yield test, work, cycles; calls
// push their return address and dispatch; returns ask the call-return stack.
#include "runtime/dormant_fixture.h"
#include "runtime/fixtures/fixture_tables.h"
#include "runtime/flow/call_stack.h"

namespace dormant_fixture {

Counters& counters()
{
    static Counters c;
    return c;
}

namespace {

// Reads the resume address and clears it, so it serves one entry only. Left set, it would also be
// seen by the next host function, such as B when A calls it. Zero means start at the beginning.
uint32_t take_resume()
{
    const uint32_t pc = g_runtime_resume_pc;
    g_runtime_resume_pc = 0;
    return pc;
}

// Every yield test comes after R15 is set and before the instruction's work. A return there
// therefore leaves R15 at an instruction that has not run yet.
void host_a()
{
    switch (take_resume()) {
    case kAAfterCall: goto after_call;
    case kALoop: goto loop;
    default: break;
    }
    g_cpu.R[15] = kA;
    if (runtime_should_yield()) return;
    g_cpu.R[0] = 0;
    runtime_tick(kAluCycles);

    g_cpu.R[15] = kACall;
    if (runtime_should_yield()) return;
    g_cpu.R[14] = kAAfterCall | 1u;
    g_cpu.R[15] = kB;
    runtime_call_push_return(kAAfterCall | 1u);
    runtime_tick(kCallCycles);
    runtime_dispatch(kB);
    // Any other R15 means B did not come back to this call, for example because it stopped at its
    // load. A then withdraws its entry and returns too, without running the code after the call.
    if (g_cpu.R[15] != kAAfterCall) {
        runtime_call_cancel_return(kAAfterCall | 1u);
        return;
    }
after_call:
    g_cpu.R[15] = kAAfterCall;
    if (runtime_should_yield()) return;
    g_cpu.R[3] = 1;
    runtime_tick(kAluCycles);
loop:
    for (;;) {
        g_cpu.R[15] = kALoop;
        if (runtime_should_yield()) return;
        runtime_tick(kLoopCycles);
    }
}

void host_b()
{
    const uint32_t resume = take_resume();
    // The eight adds lie two bytes apart, so pc reaches kBLoad at 0x03000200 + 8 * 2 = 0x03000210.
    // The return instruction is the way out besides a yield.
    for (uint32_t pc = resume ? resume : kB;; pc += 2) {
        g_cpu.R[15] = pc;
        if (runtime_should_yield()) return;
        if (pc == kBLoad) {
            g_cpu.R[0] = bus_read_u32(g_cpu.R[1]);
            ++counters().loads;
            runtime_tick(kLoadCycles);
        } else if (pc == kBReturn) {
            g_cpu.R[15] = g_cpu.R[14] & ~1u;
            runtime_tick(kReturnCycles);
            // If the call-return stack expects this address, the host function just returns.
            // Otherwise the target is dispatched from R14, whose bit 0 still carries the mode.
            if (runtime_call_should_return(g_cpu.R[15])) return;
            runtime_dispatch_with_exchange(g_cpu.R[14]);
            return;
        } else {
            g_cpu.R[2] += 1;
            runtime_tick(kAluCycles);
        }
    }
}

// The BIOS interrupt vector: acknowledge every flag, return from IRQ mode
// (SUBS PC, LR, #4).
void host_irq_vector()
{
    ++counters().irq_vector_runs;
    // Writing back the bits that were read clears exactly those flags, since the register clears a
    // flag when a 1 is written to it.
    bus_write_u16(0x04000202, bus_read_u16(0x04000202));
    runtime_exception_return(g_cpu.R[14] - 4);
}

}  // namespace
}  // namespace dormant_fixture

using namespace dormant_fixture;

// Interior entries name the same host function as the start of their guest function, which finds
// its place through take_resume.
OSTREL_FIXTURE_GUEST_TABLE(
    ostrel_fixture_thumb(kA, host_a), ostrel_fixture_thumb_interior(kAAfterCall, host_a),
    ostrel_fixture_thumb_interior(kALoop, host_a), ostrel_fixture_thumb(kB, host_b),
    ostrel_fixture_thumb_interior(0x03000202, host_b), ostrel_fixture_thumb_interior(0x03000204, host_b),
    ostrel_fixture_thumb_interior(0x03000206, host_b), ostrel_fixture_thumb_interior(0x03000208, host_b),
    ostrel_fixture_thumb_interior(0x0300020A, host_b), ostrel_fixture_thumb_interior(0x0300020C, host_b),
    ostrel_fixture_thumb_interior(0x0300020E, host_b), ostrel_fixture_thumb_interior(kBLoad, host_b),
    ostrel_fixture_thumb_interior(kBReturn, host_b));

OSTREL_FIXTURE_BIOS_TABLE(ostrel_fixture_arm(0x18, host_irq_vector));
