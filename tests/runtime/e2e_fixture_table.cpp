// The dispatch table of the end-to-end fixture tests (see e2e_fixture_table.h).
#include "e2e_fixture_table.h"

#include "runtime/fixtures/fixture_tables.h"
#include "runtime/flow/call_stack.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/scheduler.h"

namespace e2e_fixture {

Record& record()
{
    static Record r;
    return r;
}

namespace {

constexpr uint32_t kFlag = 0x03000F04;

// Translated instruction frame: the address is stored and the yield test
// runs before the work; the next address is stored and the cycles are
// charged after it.
#define INSN(addr)        \
    g_cpu.R[15] = (addr); \
    if (runtime_should_yield()) return
#define NEXT(addr, cycles) \
    g_cpu.R[15] = (addr);  \
    runtime_tick(cycles)

uint32_t take_resume()
{
    const uint32_t pc = g_runtime_resume_pc;
    g_runtime_resume_pc = 0;
    return pc;
}

// BX / POP {PC}: return through the call-return stack, else dispatch.
void guest_return(uint32_t target, uint32_t cycles)
{
    g_cpu.R[15] = target & ~1u;
    g_cpu.cpsr = (target & 1u) ? (g_cpu.cpsr | CPSR_T_BIT) : (g_cpu.cpsr & ~CPSR_T_BIT);
    runtime_tick(cycles);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    runtime_dispatch_with_exchange(target);
}

// BL: true when the callee came back to the return address.
bool guest_call(uint32_t target, uint32_t ret, uint32_t cycles)
{
    g_cpu.R[14] = ret;
    g_cpu.R[15] = target;
    runtime_call_push_return(ret);
    runtime_tick(cycles);
    runtime_dispatch(target);
    if (g_cpu.R[15] != ret) {
        runtime_call_cancel_return(ret);
        return false;
    }
    return true;
}

void fn_resume()
{
    Record& r = record();
    switch (take_resume()) {
    case kResumeFn + 4: goto L4;
    case kResumeFn + 8: goto L8;
    case kResumeFn + 12: goto L12;
    default: break;
    }
    INSN(kResumeFn);
    g_cpu.R[0] += 1;
    r.executed.push_back(kResumeFn);
    NEXT(kResumeFn + 4, 1);
L4:
    INSN(kResumeFn + 4);
    g_cpu.R[0] += 2;
    r.executed.push_back(kResumeFn + 4);
    ++g_runtime_vblank_starts;  // a frame boundary passes during this instruction
    NEXT(kResumeFn + 8, 1);
L8:
    INSN(kResumeFn + 8);
    g_cpu.R[0] += 4;
    r.executed.push_back(kResumeFn + 8);
    NEXT(kResumeFn + 12, 1);
L12:
    INSN(kResumeFn + 12);
    r.executed.push_back(kResumeFn + 12);
    guest_return(g_cpu.R[14], 3);
}

// mov r4, lr; mov r0, #10; bl callee; add r0, r0, #100; bx r4
template <uint32_t kFn, uint32_t kCallee>
void fn_caller()
{
    switch (take_resume()) {
    case kFn + 4: goto L4;
    case kFn + 8: goto L8;
    case kFn + 12: goto L12;
    case kFn + 16: goto L16;
    default: break;
    }
    INSN(kFn);  // mov r4, lr
    g_cpu.R[4] = g_cpu.R[14];
    NEXT(kFn + 4, 1);
L4:
    INSN(kFn + 4);  // mov r0, #10
    g_cpu.R[0] = 10;
    NEXT(kFn + 8, 1);
L8:
    INSN(kFn + 8);  // bl callee
    if (!guest_call(kCallee, kFn + 12, 3)) return;
L12:
    INSN(kFn + 12);  // add r0, r0, #100
    g_cpu.R[0] += 100;
    NEXT(kFn + 16, 1);
L16:
    INSN(kFn + 16);  // bx r4
    guest_return(g_cpu.R[4], 3);
}

void fn_recurse()
{
    Record& r = record();
    switch (take_resume()) {
    case kRecurseFn + 4: goto L4;
    case kRecurseFn + 8: goto L8;
    case kRecurseFn + 12: goto L12;
    case kRecurseFn + 16: goto L16;
    case kRecurseFn + 20: goto L20;
    default: break;
    }
    INSN(kRecurseFn);  // push {lr}
    if (runtime_call_depth() > r.max_call_depth) r.max_call_depth = runtime_call_depth();
    g_cpu.R[13] -= 4;
    bus_write_u32(g_cpu.R[13], g_cpu.R[14]);
    NEXT(kRecurseFn + 4, 2);
L4:
    INSN(kRecurseFn + 4);  // subs r0, r0, #1
    arm_set_nzcv_sub(g_cpu.R[0], 1, g_cpu.R[0] - 1);
    g_cpu.R[0] -= 1;
    NEXT(kRecurseFn + 8, 1);
L8:
    INSN(kRecurseFn + 8);  // beq pop
    if (g_cpu.cpsr & CPSR_Z_BIT) {
        NEXT(kRecurseFn + 20, 3);
        goto L20;
    }
    NEXT(kRecurseFn + 12, 1);
L12:
    INSN(kRecurseFn + 12);  // bl kRecurseFn
    if (!guest_call(kRecurseFn, kRecurseReturn, 3)) return;
L16:
    INSN(kRecurseFn + 16);  // nop
    NEXT(kRecurseFn + 20, 1);
L20:
    INSN(kRecurseFn + 20);  // pop {pc}
    const uint32_t target = bus_read_u32(g_cpu.R[13]);
    g_cpu.R[13] += 4;
    guest_return(target, 4);
}

// ldr r1, [r2]; cmp r1, #0; beq loop; bx lr -- r2 holds the flag address.
template <uint32_t Base, bool kMarked>
void fn_wait_loop()
{
    Record& r = record();
    switch (take_resume()) {
    case Base + 4: goto L4;
    case Base + 8: goto L8;
    case Base + 12: goto L12;
    default: break;
    }
L0:
    INSN(Base);
    ++r.loop_iterations;
    g_cpu.R[1] = bus_read_u32(g_cpu.R[2]);
    NEXT(Base + 4, 3);
L4:
    INSN(Base + 4);
    arm_set_nzcv_sub(g_cpu.R[1], 0, g_cpu.R[1]);
    NEXT(Base + 8, 1);
L8:
    INSN(Base + 8);
    if (g_cpu.cpsr & CPSR_Z_BIT) {
        NEXT(Base, 3);
        if (kMarked) runtime_idle_backedge(Base);
        goto L0;
    }
    NEXT(Base + 12, 1);
L12:
    INSN(Base + 12);
    guest_return(g_cpu.R[14], 3);
}

// Called by the BIOS interrupt code with lr into the BIOS. Clobbers r0,
// r1, r3 and r12, which the BIOS and runtime_irq restore.
void fn_user_irq()
{
    switch (take_resume()) {
    case kUserIrqFn + 4: goto L4;
    case kUserIrqFn + 8: goto L8;
    case kUserIrqFn + 12: goto L12;
    case kUserIrqFn + 16: goto L16;
    default: break;
    }
    INSN(kUserIrqFn);  // mov r3, #0x04000200 (two instructions in the guest)
    g_cpu.R[3] = 0x04000200u;
    g_cpu.R[0] = 0xBEEF;
    g_cpu.R[12] = 0xDEAD;
    NEXT(kUserIrqFn + 4, 2);
L4:
    INSN(kUserIrqFn + 4);  // ldrh r1, [r3, #2]
    g_cpu.R[1] = bus_read_u16(g_cpu.R[3] + 2);
    NEXT(kUserIrqFn + 8, 3);
L8:
    INSN(kUserIrqFn + 8);  // strh r1, [r3, #2]
    bus_write_u16(g_cpu.R[3] + 2, static_cast<uint16_t>(g_cpu.R[1]));
    NEXT(kUserIrqFn + 12, 2);
L12:
    INSN(kUserIrqFn + 12);  // flag += 1
    bus_write_u32(kFlag, bus_read_u32(kFlag) + 1);
    NEXT(kUserIrqFn + 16, 5);
L16:
    INSN(kUserIrqFn + 16);  // bx lr
    guest_return(g_cpu.R[14], 3);
}

void fn_done()
{
    take_resume();
    ++record().done;
}

void fn_landing()
{
    take_resume();
    ++record().landing;
    INSN(kLandingFn);
    guest_return(g_cpu.R[14], 3);
}

#undef INSN
#undef NEXT

}  // namespace
}  // namespace e2e_fixture

using namespace e2e_fixture;

OSTREL_FIXTURE_GUEST_TABLE(
    ostrel_fixture_arm(kResumeFn, fn_resume), ostrel_fixture_arm_interior(kResumeFn + 4, fn_resume),
    ostrel_fixture_arm_interior(kResumeFn + 8, fn_resume), ostrel_fixture_arm_interior(kResumeFn + 12, fn_resume),
    ostrel_fixture_arm(kCallerFn, (fn_caller<kCallerFn, 0x08002000u>)),
    ostrel_fixture_arm_interior(kCallerFn + 4, (fn_caller<kCallerFn, 0x08002000u>)),
    ostrel_fixture_arm_interior(kCallerFn + 8, (fn_caller<kCallerFn, 0x08002000u>)),
    ostrel_fixture_arm_interior(kCallerFn + 12, (fn_caller<kCallerFn, 0x08002000u>)),
    ostrel_fixture_arm_interior(kCallerFn + 16, (fn_caller<kCallerFn, 0x08002000u>)),
    ostrel_fixture_arm(kRecurseFn, fn_recurse), ostrel_fixture_arm_interior(kRecurseFn + 4, fn_recurse),
    ostrel_fixture_arm_interior(kRecurseFn + 8, fn_recurse), ostrel_fixture_arm_interior(kRecurseFn + 12, fn_recurse),
    ostrel_fixture_arm_interior(kRecurseFn + 16, fn_recurse), ostrel_fixture_arm_interior(kRecurseFn + 20, fn_recurse),
    ostrel_fixture_arm(kIdleFn, (fn_wait_loop<kIdleFn, true>)),
    ostrel_fixture_arm_interior(kIdleFn + 4, (fn_wait_loop<kIdleFn, true>)),
    ostrel_fixture_arm_interior(kIdleFn + 8, (fn_wait_loop<kIdleFn, true>)),
    ostrel_fixture_arm_interior(kIdleFn + 12, (fn_wait_loop<kIdleFn, true>)),
    ostrel_fixture_arm(kUserIrqFn, fn_user_irq), ostrel_fixture_arm_interior(kUserIrqFn + 4, fn_user_irq),
    ostrel_fixture_arm_interior(kUserIrqFn + 8, fn_user_irq), ostrel_fixture_arm_interior(kUserIrqFn + 12, fn_user_irq),
    ostrel_fixture_arm_interior(kUserIrqFn + 16, fn_user_irq),
    ostrel_fixture_arm(kBusyFn, (fn_wait_loop<kBusyFn, false>)),
    ostrel_fixture_arm_interior(kBusyFn + 4, (fn_wait_loop<kBusyFn, false>)),
    ostrel_fixture_arm_interior(kBusyFn + 8, (fn_wait_loop<kBusyFn, false>)),
    ostrel_fixture_arm_interior(kBusyFn + 12, (fn_wait_loop<kBusyFn, false>)),
    ostrel_fixture_arm(kJumpCallerFn, (fn_caller<kJumpCallerFn, 0x08002340u>)),
    ostrel_fixture_arm_interior(kJumpCallerFn + 4, (fn_caller<kJumpCallerFn, 0x08002340u>)),
    ostrel_fixture_arm_interior(kJumpCallerFn + 8, (fn_caller<kJumpCallerFn, 0x08002340u>)),
    ostrel_fixture_arm_interior(kJumpCallerFn + 12, (fn_caller<kJumpCallerFn, 0x08002340u>)),
    ostrel_fixture_arm_interior(kJumpCallerFn + 16, (fn_caller<kJumpCallerFn, 0x08002340u>)),
    ostrel_fixture_arm(kDoneFn, fn_done), ostrel_fixture_arm(kLandingFn, fn_landing));

OSTREL_FIXTURE_EMPTY_BIOS_TABLE();
