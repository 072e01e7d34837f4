// IRQ entry as a nested host call: enter IRQ mode at the BIOS vector and run
// the handler until its exception return at this nesting depth. The handler
// loop steps with the dispatcher or the interpreter, so it sits above both.
#include "runtime/interp/interrupts.h"

#include <cstdio>
#include <cstdlib>

#include "platform/env_switch.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/dormant_modes.h"
#include "runtime/interp/globals.h"
#include "runtime/interp/interp_paths.h"

namespace {

constexpr uint32_t kIrqVector = 0x18;

// OSTREL_ABORT_ON_IRQ_DEPTH, read once; 0 means no limit.
uint32_t irq_depth_limit()
{
    static const uint32_t limit = [] {
        const auto v = ostrel::env_decimal("OSTREL_ABORT_ON_IRQ_DEPTH");
        if (!v || *v <= 0) return 0u;
        return *v > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(*v);
    }();
    return limit;
}

// What runtime_irq restores after the handler, whatever the handler did.
struct IrqSaved {
    uint32_t r0_r3[4];
    uint32_t r12;
    uint32_t return_depth;
    uint32_t call_base;
};

// IRQ mode with I set, T clear and F unchanged; LR_irq is the return address
// plus 4 (the handler returns with SUBS PC, LR, #4).
void enter_irq_mode(uint32_t ret)
{
    const uint32_t old_cpsr = g_cpu.cpsr;
    const uint32_t old_mode = old_cpsr & CPSR_MODE_MASK;
    const uint32_t new_cpsr = (old_cpsr & ~0xBFu) | 0x92u;
    if (old_mode != CPU_MODE_IRQ) {
        runtime_switch_bank(old_mode, CPU_MODE_IRQ);
        g_runtime_irq_entry_vblank = g_runtime_vblank_starts;
    }
    g_cpu.cpsr = new_cpsr;
    g_cpu.spsr_bank[2] = old_cpsr;
    g_cpu.R[14] = ret + 4;
    g_cpu.R[15] = kIrqVector;
}

void run_handler_step()
{
    if (g_force_interp) {
        runtime_force_interpret();
        return;
    }
    const uint32_t pc = g_cpu.R[15];
    const uint32_t thumb = (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u;
    if (g_runtime_interp_pc_hook && g_runtime_interp_pc_hook(pc & ~1u, thumb)) {
        runtime_force_interpret();
        return;
    }
    runtime_dispatch(pc);
}

// Dispatches until the handler returns from IRQ mode at `depth`, or the
// session's end is forced (quietly: the handler is left where it is).
void run_handler(uint32_t depth)
{
    uint32_t dispatches = 0;
    do {
        run_handler_step();
        ++dispatches;
    } while (g_runtime_irq_return_depth != depth && dispatches < ostrel::kIrqMaxDispatches && !runtime_end_forced());
    if (g_runtime_irq_return_depth == depth) return;
    if (dispatches < ostrel::kIrqMaxDispatches) {
        runtime_note_forced_end(kForcedInHandler);
        return;
    }
    std::fprintf(stderr,
                 "runtime_irq: handler at depth %u did not iret after %u dispatches (R15=0x%08X, cpsr=0x%08X) "
                 "\xE2\x80\x94 abandoning\n",
                 depth, ostrel::kIrqMaxDispatches, g_cpu.R[15], g_cpu.cpsr);
    runtime_trace_dump(ostrel::kIrqTraceDumpDepth);
}

// An interrupt past a nesting bound stays pending; each bound says so at
// its 1st, 2nd, 4th, ... interrupt held.
[[gnu::noinline]] void hold_irq()
{
    static uint64_t held_at_irq_bound = 0;
    static uint64_t held_at_bridge_bound = 0;
    const bool irq_bound = g_runtime_irq_depth >= ostrel::kIrqNestingMax;
    const uint64_t held = irq_bound ? ++held_at_irq_bound : ++held_at_bridge_bound;
    if ((held & (held - 1)) != 0) return;
    if (irq_bound) {
        std::fprintf(stderr,
                     "runtime_irq: nesting depth %u reached; further interrupts wait for a handler to return "
                     "(#%llu)\n",
                     g_runtime_irq_depth, static_cast<unsigned long long>(held));
    } else {
        std::fprintf(stderr,
                     "runtime_irq: interpreter bridges nest %u deep at interrupt depth %u; further interrupts wait "
                     "for a handler to return (#%llu)\n",
                     ostrel::g_bridge_nesting, g_runtime_irq_depth, static_cast<unsigned long long>(held));
    }
}

}  // namespace

namespace ostrel {

uint32_t g_bridge_nesting = 0;

}  // namespace ostrel

extern "C" {

void runtime_irq(uint32_t ret)
{
    if (g_runtime_irq_depth >= ostrel::kIrqNestingMax || ostrel::g_bridge_nesting >= ostrel::kBridgeMaxNesting)
        [[unlikely]] {
        hold_irq();
        return;
    }
    // A session whose end is forced takes no more interrupts; this one stays
    // pending.
    if (runtime_end_forced()) [[unlikely]]
        return;
    ++g_runtime_irq_entries;
    const uint32_t depth = g_runtime_irq_depth + 1;
    if (depth > g_runtime_irq_max_depth) g_runtime_irq_max_depth = depth;
    const uint32_t limit = irq_depth_limit();
    if (limit > 0 && depth >= limit) {
        std::fprintf(stderr, "runtime_irq: nesting depth %u reached (entries=%llu) ret=0x%08X cpsr=0x%08X\n", depth,
                     static_cast<unsigned long long>(g_runtime_irq_entries), ret, g_cpu.cpsr);
        runtime_trace_dump(ostrel::kIrqTraceDumpDepth);
        runtime_fatal_stop(g_cpu.R[15]);
    }
    g_runtime_irq_depth = depth;

    IrqSaved saved{};
    for (int i = 0; i < 4; ++i) saved.r0_r3[i] = g_cpu.R[i];
    saved.r12 = g_cpu.R[12];

    // IE then IF through the bus functions, so the devices are caught up first.
    const uint32_t ie = bus_read_u16(0x04000200);
    const uint32_t src = ie & bus_read_u16(0x04000202);
    const uint32_t cpsr = g_cpu.cpsr;
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_IRQ, ret, src, cpsr, depth);
    runtime_irq_log_record(runtime_guest_clock(), src, ret, cpsr, g_runtime_from_halt);

    enter_irq_mode(ret);

    saved.return_depth = g_runtime_irq_return_depth;
    g_runtime_irq_return_depth = 0;
    // The handler must not pop the entries of the code it interrupted.
    saved.call_base = g_runtime_call_base;
    g_runtime_call_base = runtime_call_depth();

    if (g_runtime_dispatch_context) [[unlikely]] {
        // The context's loop runs the handler; its exception return restores this.
        const RuntimeIrqContinuation c{{saved.r0_r3[0], saved.r0_r3[1], saved.r0_r3[2], saved.r0_r3[3]},
                                       saved.r12,
                                       saved.call_base,
                                       runtime_call_depth(),
                                       saved.return_depth};
        runtime_context_irq_enter(&c);
        return;
    }
    run_handler(depth);

    for (int i = 0; i < 4; ++i) g_cpu.R[i] = saved.r0_r3[i];
    g_cpu.R[12] = saved.r12;
    g_runtime_irq_return_depth = saved.return_depth;
    g_runtime_call_base = saved.call_base;
    g_runtime_irq_depth -= 1;
    // A vblank boundary that waited for the handler is due now.
    runtime_request_full_checks();
}

void runtime_exception_return(uint32_t target)
{
    const uint32_t mode = g_cpu.cpsr & CPSR_MODE_MASK;
    // CPSR := SPSR, except in USR and SYS mode, which have none.
    runtime_restore_cpsr_from_spsr();
    if (mode == CPU_MODE_IRQ) g_runtime_irq_return_depth = g_runtime_irq_depth;
    g_cpu.R[15] = target;
    if (mode == CPU_MODE_IRQ && g_runtime_dispatch_context) runtime_context_irq_return();
}

void runtime_note_irq_return(uint32_t old_mode)
{
    if (old_mode != CPU_MODE_IRQ) return;
    g_runtime_irq_return_depth = g_runtime_irq_depth;
    if (g_runtime_dispatch_context) runtime_context_irq_return();
}

}  // extern "C"
