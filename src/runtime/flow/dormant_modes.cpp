/*
 * Lets an outer loop take control back from running guest code, at a chosen cycle or at an
 * interrupt, and save or reload the execution state. Both cases end in runtime_yield, which throws
 * or, in cooperative mode, records R15 as a pending return; callers must therefore cope with it
 * returning. In counting-only mode the yield test drives the armed stop through flags in g_stop
 * that arming resets. With a context installed, interrupt entry pushes a continuation and the
 * matching return pops it, so the two must pair up. Restoring validates a record completely before
 * the first write.
 */
#include "runtime/flow/dormant_modes.h"

#include <stdexcept>

#include "hardware/bus/gba_bus.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/globals.h"
#include "runtime/time/plain_memory.h"

namespace {

// The armed stop of counting-only mode and what the yield checks since the
// arming have seen.
struct CountingStop {
    // False does not switch the stop off: once a check has run, an unarmed stop fires at the next
    // one.
    bool armed = false;
    uint64_t cycle = 0;
    bool checked = false;        // the check has run once since the arming
    bool saw_non_plain = false;  // an instruction not confined to plain memory was seen
};

CountingStop g_stop;

// Example with the stop at cycle 1000: the first check lets its instruction run whatever it
// touches; if that was not plain, the second check fires, otherwise plain code continues at clock
// 990 and is stopped at 1000.
bool stop_fires(bool plain)
{
    if (!g_stop.checked) return false;
    return !g_stop.armed || !plain || g_stop.saw_non_plain || runtime_guest_clock() >= g_stop.cycle;
}

void notify_context(RuntimeDispatchContext* context, uint32_t event)
{
    if (context->notify) context->notify(context->user, event, g_cpu.R[15]);
}

[[noreturn]] void invalid_context()
{
    throw std::invalid_argument("invalid runtime execution context");
}

void check_context_state(const RuntimeContextState* record)
{
    if (!record) invalid_context();
    const size_t entries = record->call_entries.size();
    // A base equal to the list size is valid and means there is nothing above it yet; three
    // entries with base 4 are refused.
    if (entries > kRuntimeCallStackSize || entries < record->call_base) invalid_context();
    if (record->irq_continuations.size() != record->irq_depth) invalid_context();
    // Continuations live in the context; without one there is no place for them.
    if (!record->irq_continuations.empty() && !g_runtime_dispatch_context) invalid_context();
    for (const RuntimeIrqContinuation& c : record->irq_continuations) {
        if (c.call_depth < c.call_base || c.call_depth > entries) {
            throw std::invalid_argument("invalid IRQ continuation");
        }
    }
}

}  // namespace

extern "C" {

// ---- Counting-only mode --------------------------------------------------

void runtime_set_counting_only(bool on)
{
    g_runtime_counting_only = on ? 1 : 0;
    g_stop.armed = false;
    runtime_request_full_checks();
}

void runtime_arm_stop(uint64_t cycle)
{
    g_stop.armed = true;
    g_stop.cycle = cycle;
    g_stop.checked = false;
    g_stop.saw_non_plain = false;
}

void runtime_clear_stop(void)
{
    // Leaves `checked` alone; if a check has already run, the next counting-only yield test fires.
    g_stop.armed = false;
}

void runtime_stop_at(uint32_t pc)
{
    // Throws directly instead of calling runtime_yield, so this unwinds by exception even with
    // cooperative unwinding on.
    if (g_runtime_counting_only && g_stop.checked) {
        g_cpu.R[15] = pc;
        throw ostrel::RuntimeDispatchYield{};
    }
    g_stop.armed = false;
}

bool runtime_counting_only_should_yield(void)
{
    if (g_runtime_pending_return && runtime_take_pending_return()) return true;
    gba::GbaBus* bus = g_runtime_active_bus;
    // Taken before an interrupt can run and change the registers, so it describes the instruction
    // this check guards. Without a bus or an armed stop it is false.
    const bool plain = bus && g_stop.armed && ostrel::insn_touches_plain_memory(*bus, g_cpu);
    if (stop_fires(plain)) {
        runtime_yield();
        // Unwinding cooperatively: stop before this instruction, not after it
        // (it would run again when the loop resumes at the pending pc).
        if (g_runtime_pending_return) return true;
    }
    if (bus && (g_cpu.cpsr & CPSR_I_BIT) == 0 && bus->io.irq_pending()) {
        runtime_irq(g_cpu.R[15]);
        // With a context installed the interrupt entry can come back with a pending return, and
        // the caller must then leave before running the instruction.
        if (g_runtime_pending_return && runtime_take_pending_return()) return true;
    }
    g_stop.checked = true;
    if (!plain) g_stop.saw_non_plain = true;
    return false;
}

// ---- Unwinding -------------------------------------------------------------

void runtime_yield(void)
{
    if (g_runtime_cooperative_unwind) {
        g_runtime_pending_return = 1;
        g_runtime_pending_return_pc = g_cpu.R[15];
        return;
    }
    throw ostrel::RuntimeDispatchYield{};
}

// ---- Execution contexts ----------------------------------------------------

void runtime_set_context(RuntimeDispatchContext* context)
{
    // Only the pointer is kept, so the context must outlive its installation.
    g_runtime_dispatch_context = context;
    g_runtime_cooperative_unwind = 0;
    g_runtime_pending_return = 0;
}

bool runtime_has_context(void)
{
    return g_runtime_dispatch_context != nullptr;
}

void runtime_capture_context(RuntimeContextState* record)
{
    if (!record) return;
    record->cpu = g_cpu;
    const uint32_t* entries = runtime_call_stack_entries();
    // Copies live entries only. The host mark is not recorded because restoring sets it to the
    // depth: no host frame waits on restored entries.
    record->call_entries.assign(entries, entries + runtime_call_depth());
    record->call_base = g_runtime_call_base;
    record->irq_depth = g_runtime_irq_depth;
    record->irq_return_depth = g_runtime_irq_return_depth;
    record->resume_pc = g_runtime_resume_pc;
    record->from_halt = g_runtime_from_halt;
    record->irq_entries = g_runtime_irq_entries;
    record->hooks = RuntimeContextHooks{g_runtime_read_hook, g_runtime_ram_code_hook, g_runtime_interp_pc_hook,
                                        g_runtime_fn_entry_hook, g_runtime_swi_hook};
    if (RuntimeDispatchContext* context = g_runtime_dispatch_context) {
        record->irq_continuations = context->irq_continuations;
    } else {
        record->irq_continuations.clear();
    }
}

void runtime_restore_context(const RuntimeContextState* record)
{
    check_context_state(record);
    g_cpu = record->cpu;
    runtime_call_stack_restore(record->call_entries.data(), static_cast<uint32_t>(record->call_entries.size()));
    g_runtime_call_base = record->call_base;
    g_runtime_irq_depth = record->irq_depth;
    g_runtime_irq_return_depth = record->irq_return_depth;
    g_runtime_resume_pc = record->resume_pc;
    g_runtime_from_halt = record->from_halt;
    g_runtime_irq_entries = record->irq_entries;
    g_runtime_read_hook = record->hooks.read;
    g_runtime_ram_code_hook = record->hooks.ram_code;
    g_runtime_interp_pc_hook = record->hooks.interp_pc;
    g_runtime_fn_entry_hook = record->hooks.fn_entry;
    g_runtime_swi_hook = record->hooks.swi;
    if (RuntimeDispatchContext* context = g_runtime_dispatch_context) {
        context->irq_continuations = record->irq_continuations;
    }
    g_runtime_interp_hook_suppressed = 0;
    // Another machine's CPU state and hooks.
    runtime_request_full_checks();
}

void runtime_context_irq_enter(const RuntimeIrqContinuation* continuation)
{
    RuntimeDispatchContext* context = g_runtime_dispatch_context;
    // Stored and announced before the yield, which may throw and skip whatever follows. A context
    // must be installed by now.
    context->irq_continuations.push_back(*continuation);
    notify_context(context, RUNTIME_CONTEXT_IRQ_ENTER);
    runtime_yield();
}

void runtime_context_irq_return(void)
{
    RuntimeDispatchContext* context = g_runtime_dispatch_context;
    if (!context || context->irq_continuations.empty()) throw std::logic_error("IRQ return without continuation");
    // Copied by value, because pop_back ends the life of the element.
    const RuntimeIrqContinuation c = context->irq_continuations.back();
    context->irq_continuations.pop_back();
    // R15 and CPSR are not restored here; R15 must already hold the interrupted address, because
    // that is where the loop resumes.
    for (int i = 0; i < 4; ++i) g_cpu.R[i] = c.r0_r3[i];
    g_cpu.R[12] = c.r12;
    // The handler's entries above the interrupted code's go with it.
    if (g_runtime_call_depth > c.call_depth) g_runtime_call_depth = c.call_depth;
    if (g_runtime_call_host_mark > g_runtime_call_depth) g_runtime_call_host_mark = g_runtime_call_depth;
    g_runtime_call_base = c.call_base;
    g_runtime_irq_return_depth = c.return_depth;
    if (g_runtime_irq_depth > 0) --g_runtime_irq_depth;
    notify_context(context, RUNTIME_CONTEXT_IRQ_RETURN);
    runtime_yield();
}

}  // extern "C"
