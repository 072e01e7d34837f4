/*
 * Turns a guest address into a call of its host function. A target first passes the pending-return
 * test, then the optional hooks, then a cached lookup in the BIOS or main table, and what the
 * chosen table lacks goes to the miss slot. Both tables share one cache whose slots remember the
 * table they were filled from. The CPU mode is part of the key: it comes from the T bit in CPSR,
 * not from bit 0 of the target, so runtime_dispatch_with_exchange must set T before it dispatches.
 * Both tables must be sorted by pc, or the binary search can miss entries.
 */
#include "runtime/flow/dispatch.h"

#include <stdexcept>

#include "runtime/flow/globals.h"

extern "C" {

RuntimeDispatchCacheSlot g_runtime_dispatch_cache[RUNTIME_DISPATCH_CACHE_SLOTS] = {};
RuntimeGuestCodeHook g_runtime_interp_pc_hook = nullptr;
RuntimeGuestCodeHook g_runtime_ram_code_hook = nullptr;
RuntimeDispatchContext* g_runtime_dispatch_context = nullptr;

int g_runtime_cooperative_unwind = 0;
int g_runtime_pending_return = 0;
uint32_t g_runtime_pending_return_pc = 0;

}  // extern "C"

namespace {

inline bool entry_matches(const GuestDispatchEntry* entry, uint32_t pc, uint32_t thumb)
{
    return entry && entry->pc == pc && (entry->thumb != 0) == (thumb != 0);
}

inline bool slot_hit(const RuntimeDispatchCacheSlot& slot, const GuestDispatchEntry* table, uint32_t pc, uint32_t thumb)
{
    // The table pointer is tested first, so an entry cached from the other table, or from one
    // since swapped out, is not even read.
    return slot.table == table && entry_matches(slot.entry, pc, thumb);
}

// First entry with entry.pc >= pc, then the entries at pc for one in the
// requested mode.
const GuestDispatchEntry* search_table(const GuestDispatchEntry* table, uint32_t count, uint32_t pc, uint32_t thumb)
{
    // Everything below lo has a smaller pc, and everything from hi on has this pc or a larger one.
    // For pcs 0x100, 0x200, 0x200, 0x300 and target 0x200, mid goes 2, 1, 0 and lo ends at 1, the
    // first of the pair.
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (table[mid].pc < pc) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    for (uint32_t i = lo; i < count && table[i].pc == pc; ++i) {
        if ((table[i].thumb != 0) == (thumb != 0)) return &table[i];
    }
    return nullptr;
}

// Cached lookup in one table; a successful search takes over the slot.
inline const GuestDispatchEntry* cached_lookup(const GuestDispatchEntry* table, uint32_t count, uint32_t slot_index,
                                               uint32_t pc, uint32_t thumb)
{
    RuntimeDispatchCacheSlot& slot = g_runtime_dispatch_cache[slot_index];
    if (slot_hit(slot, table, pc, thumb)) return slot.entry;
    const GuestDispatchEntry* entry = search_table(table, count, pc, thumb);
    // Failed searches are not cached: the slot keeps its old entry and the next try searches
    // again.
    if (entry) slot = {table, entry};
    return entry;
}

inline const GuestDispatchEntry* lookup(uint32_t target, uint32_t pc, uint32_t thumb)
{
    if (target < 0x4000) {
        return cached_lookup(bios_dispatch_table, bios_dispatch_count, runtime_dispatch_bios_slot(target, thumb), pc,
                             thumb);
    }
    return cached_lookup(guest_dispatch_table, guest_dispatch_count, runtime_dispatch_main_slot(target, thumb), pc,
                         thumb);
}

inline bool dormant_hooks_present()
{
    return g_runtime_dispatch_context || g_runtime_interp_pc_hook || g_runtime_ram_code_hook;
}

// The extension points other front ends install; true when one of them
// handled the target.
__attribute__((noinline)) bool run_dormant_hooks(uint32_t target, uint32_t pc, uint32_t thumb)
{
    RuntimeDispatchContext* context = g_runtime_dispatch_context;
    if (context && context->dispatch && context->dispatch(context->user, pc, thumb)) return true;
    if (g_runtime_interp_pc_hook && g_runtime_interp_pc_hook(pc, thumb)) {
        if (context) throw std::logic_error("multiplayer requires native dispatch coverage");
        g_runtime_bridge_slot(pc, thumb != 0, 0, 0);
        return true;
    }
    if (g_runtime_ram_code_hook && target >= 0x02000000 && target <= 0x03FFFFFF &&
        (!context || !context->ram_dispatch_filter || context->ram_dispatch_filter(context->user, pc, thumb))) {
        // The hook runs guest code of its own; it must not see the unwind mode.
        int saved = g_runtime_cooperative_unwind;
        g_runtime_cooperative_unwind = 0;
        int ran = g_runtime_ram_code_hook(pc, thumb);
        g_runtime_cooperative_unwind = saved;
        if (ran) return true;
    }
    return false;
}

}  // namespace

extern "C" {

// The parentheses around the name keep it from being expanded should a function-like macro called
// runtime_dispatch be defined.
void(runtime_dispatch)(uint32_t target)
{
    if (g_runtime_pending_return && runtime_take_pending_return()) return;
    uint32_t pc = target & ~1u;
    if (g_runtime_trace_on) runtime_trace_event(RUNTIME_TRACE_DISPATCH, pc, target, 0, 0);
    uint32_t thumb = (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u;
    if (dormant_hooks_present() && run_dormant_hooks(target, pc, thumb)) return;
    const GuestDispatchEntry* entry = lookup(target, pc, thumb);
    // Not in the tables: the miss path decides (healed overlay, context
    // error, bridge).
    if (!entry) return g_runtime_dispatch_miss_slot(target, pc, thumb);
    // The host function consumes this at its top, before any guest code runs.
    g_runtime_resume_pc = entry->interior ? pc : 0;
    return entry->fn();
}

void(runtime_dispatch_with_exchange)(uint32_t target)
{
    if (target & 1u) {
        g_cpu.cpsr |= CPSR_T_BIT;
    } else {
        g_cpu.cpsr &= ~CPSR_T_BIT;
    }
    if (g_runtime_trace_on) runtime_trace_event(RUNTIME_TRACE_EXCHANGE, target & ~1u, target, 0, 0);
    return runtime_dispatch(target);
}

bool runtime_has_native_entry(uint32_t pc, uint32_t thumb)
{
    uint32_t p = pc & ~1u;
    uint32_t t = thumb != 0 ? 1u : 0u;
    // A BIOS entry outside its slot reads as absent even when the table has it, while the
    // main-table query below searches and may fill a slot.
    if (pc <= 0x3FFF) {
        // BIOS addresses answer from the cache alone.
        return slot_hit(g_runtime_dispatch_cache[runtime_dispatch_bios_slot(pc, t)], bios_dispatch_table, p, t);
    }
    return cached_lookup(guest_dispatch_table, guest_dispatch_count, runtime_dispatch_main_slot(pc, t), p, t) !=
           nullptr;
}

void runtime_dispatch_cache_clear(void)
{
    // Needed when a table's contents change at the same address, since a slot is matched by its
    // table pointer and the entry it points to.
    for (RuntimeDispatchCacheSlot& slot : g_runtime_dispatch_cache) slot = {nullptr, nullptr};
}

void runtime_set_cooperative_unwind(bool on)
{
    g_runtime_cooperative_unwind = on ? 1 : 0;
    g_runtime_pending_return = 0;
}

bool runtime_take_pending_return(void)
{
    // The flag stays set despite the name, so further dispatches, cancels and yield tests on the
    // way out turn back too.
    if (!g_runtime_pending_return) return false;
    g_cpu.R[15] = g_runtime_pending_return_pc;
    return true;
}

}  // extern "C"
