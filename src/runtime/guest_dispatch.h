/* Dispatch of translated code: the lookup cache and the inline fast path.
 * Belongs to the translated-code interface: runtime_arm.h includes it at this
 * point of its declarations; include runtime_arm.h, not this file.
 *
 * runtime_dispatch and runtime_dispatch_with_exchange are the complete
 * decisions, out of line (flow/dispatch.cpp). C reaches their inline fast
 * paths under the same names; C++ sources get them by defining
 * OSTREL_GUEST_FAST_PATHS, or by calling the _fast forms. Generated text
 * reaches them around the hand-over of its locals (guest_locals.h).
 *
 *   runtime_dispatch_fast: while no return is pending, the trace is off, no
 *   dormant hook or context is installed and the target lies outside the
 *   BIOS, a cache slot that holds the main table's entry for the target in
 *   the current mode is called at once (the resume pc set as the full path
 *   sets it). Everything else, a cache miss included, takes the full path,
 *   which fills the slot. */
#ifndef OSTREL_RUNTIME_GUEST_DISPATCH_H
#define OSTREL_RUNTIME_GUEST_DISPATCH_H

#define RUNTIME_DISPATCH_CACHE_SLOTS 4096u

/* A slot answers a lookup only when `table` names the table being searched
 * and `entry` matches the pc and the mode. */
typedef struct RuntimeDispatchCacheSlot {
    const GuestDispatchEntry* table;
    const GuestDispatchEntry* entry;
} RuntimeDispatchCacheSlot;

/* Guest-code hook (pc with bit 0 clear, thumb 0/1) -> non-zero when taken. */
typedef int (*RuntimeGuestCodeHook)(uint32_t pc, uint32_t thumb);

struct RuntimeDispatchContext;

extern RuntimeDispatchCacheSlot g_runtime_dispatch_cache[RUNTIME_DISPATCH_CACHE_SLOTS]; /* lookup cache */
extern RuntimeGuestCodeHook g_runtime_interp_pc_hook;             /* dormant: run this address in the interpreter */
extern RuntimeGuestCodeHook g_runtime_ram_code_hook;              /* dormant: offered RAM targets by runtime_dispatch */
extern struct RuntimeDispatchContext* g_runtime_dispatch_context; /* dormant: the installed execution context */
extern int g_runtime_pending_return;                              /* a pending return is set */

void(runtime_dispatch)(uint32_t target);
void(runtime_dispatch_with_exchange)(uint32_t target);

/* Cache slot of a target for the BIOS table and for the main table. */
static inline uint32_t runtime_dispatch_bios_slot(uint32_t target, uint32_t thumb)
{
    return (((target >> 1) & 0xFFFu) ^ (target >> 12) ^ thumb) & 0xFFFu;
}
static inline uint32_t runtime_dispatch_main_slot(uint32_t target, uint32_t thumb)
{
    return ((((target >> 12) ^ (target >> 1)) & 0xFFFu) ^ thumb);
}

OSTREL_GUEST_INLINE void runtime_dispatch_fast(uint32_t target)
{
    if (OSTREL_GUEST_LIKELY((g_runtime_pending_return | g_runtime_trace_on) == 0 && target >= 0x4000u &&
                            !g_runtime_dispatch_context && !g_runtime_interp_pc_hook && !g_runtime_ram_code_hook)) {
        const uint32_t thumb = (g_cpu.cpsr >> 5) & 1u;
        const uint32_t pc = target & ~1u;
        const RuntimeDispatchCacheSlot* slot = &g_runtime_dispatch_cache[runtime_dispatch_main_slot(target, thumb)];
        const GuestDispatchEntry* entry = slot->entry;
        if (OSTREL_GUEST_LIKELY(slot->table == guest_dispatch_table && entry && entry->pc == pc &&
                                (uint32_t)(entry->thumb != 0) == thumb)) {
            g_runtime_resume_pc = entry->interior ? pc : 0u;
            entry->fn();
            return;
        }
    }
    (runtime_dispatch)(target);
}

/* bx: the target's bit 0 selects the mode. */
OSTREL_GUEST_INLINE void runtime_dispatch_with_exchange_fast(uint32_t target)
{
    if (OSTREL_GUEST_LIKELY(g_runtime_trace_on == 0)) {
        g_cpu.cpsr = (g_cpu.cpsr & ~(uint32_t)CPSR_T_BIT) | ((target & 1u) << 5);
        runtime_dispatch_fast(target);
        return;
    }
    (runtime_dispatch_with_exchange)(target);
}

/* Generated text has its own forms of these names (guest_locals.h). */
#if defined(OSTREL_GUEST_FAST_NAMES) && !defined(OSTREL_GUEST_LOCAL_NAMES)
#define runtime_dispatch(target) runtime_dispatch_fast(target)
#define runtime_dispatch_with_exchange(target) runtime_dispatch_with_exchange_fast(target)
#endif

#endif /* OSTREL_RUNTIME_GUEST_DISPATCH_H */
