/*
 * Keeps a table of named function-entry hooks and decides, when a guest function is entered,
 * whether a host callback takes the call over. Registration appends a disabled record and then
 * raises the hook count, and lookups walk just the records below that count. Switching a name on
 * or off changes the flags of its records and moves a shared total of enabled ones, which the
 * entry check reads first.
 */
#include "runtime/heal/mod_hooks.h"

#include <atomic>
#include <cstring>

#include "runtime/core/globals.h"

extern "C" {
GbaModHook g_gba_mod_hooks[kGbaModHookCapacity] = {};
}

namespace {

// All constant-initialised: static initialisers of other units register
// hooks before main, in any order relative to this unit.
std::atomic<uint32_t> g_hook_count{0};
std::atomic<uint64_t> g_replaced_count{0};

std::atomic_ref<int32_t> enabled_flag(GbaModHook& hook)
{
    return std::atomic_ref<int32_t>(hook.enabled);
}

bool same_name(const GbaModHook& hook, const char* name)
{
    return std::strcmp(hook.name, name) == 0;
}

}  // namespace

extern "C" {

bool gba_mod_register(const char* name, uint32_t pc, uint32_t thumb, GbaModCallback callback)
{
    if (!name || !*name || !callback || thumb > 1) return false;
    // For example, 0x08000102 is accepted in Thumb (bit 0 clear) but refused in ARM, where the low
    // two bits must be clear.
    if (pc & (thumb ? 1u : 3u)) return false;
    const uint32_t count = g_hook_count.load();
    for (uint32_t i = 0; i < count; ++i) {
        const GbaModHook& h = g_gba_mod_hooks[i];
        // A repeated registration leaves the record's enabled flag as it is, so it does not switch
        // off a running hook.
        if (same_name(h, name) && h.pc == pc && h.thumb == thumb && h.callback == callback) return true;
    }
    if (count == kGbaModHookCapacity) return false;
    // The record keeps the caller's pointer, so the name's text must outlive the table's use.
    g_gba_mod_hooks[count] = GbaModHook{name, pc, thumb, 0, callback};
    g_hook_count.store(count + 1);
    return true;
}

bool gba_mod_set_enabled(const char* name, bool enable)
{
    if (!name) return false;
    bool matched = false;
    const int32_t value = enable ? 1 : 0;
    const uint32_t count = g_hook_count.load();
    for (uint32_t i = 0; i < count; ++i) {
        GbaModHook& h = g_gba_mod_hooks[i];
        if (!same_name(h, name)) continue;
        matched = true;
        // The total moves just on a real change: with two records of one name, one already on,
        // enabling adds 1, not 2.
        if (enabled_flag(h).exchange(value) == value) continue;
        if (enable) {
            g_runtime_mod_hooks_enabled.fetch_add(1);
        } else {
            g_runtime_mod_hooks_enabled.fetch_sub(1);
        }
    }
    return matched;
}

void gba_mod_disable_all(void)
{
    const uint32_t count = g_hook_count.load();
    for (uint32_t i = 0; i < count; ++i) enabled_flag(g_gba_mod_hooks[i]).store(0);
    g_runtime_mod_hooks_enabled.store(0);
}

bool gba_mod_is_enabled(const char* name)
{
    if (!name) return false;
    const uint32_t count = g_hook_count.load();
    for (uint32_t i = 0; i < count; ++i) {
        GbaModHook& h = g_gba_mod_hooks[i];
        if (same_name(h, name) && enabled_flag(h).load() != 0) return true;
    }
    return false;
}

uint64_t gba_mod_replaced_count(void)
{
    return g_replaced_count.load();
}

uint32_t gba_mod_hook_count(void)
{
    return g_hook_count.load();
}

uint32_t gba_mod_enabled_count(void)
{
    return g_runtime_mod_hooks_enabled.load();
}

int gba_mod_function_entry(uint32_t pc, uint32_t thumb, GuestCpuState* cpu)
{
    // The common case (nothing enabled) costs this one load.
    if (!cpu || g_runtime_mod_hooks_enabled.load(std::memory_order_relaxed) == 0) return 0;
    // Records hold even addresses, so a Thumb pc such as 0x08000101 is looked up as 0x08000100.
    const uint32_t p = pc & ~1u;
    const uint32_t t = thumb != 0 ? 1u : 0u;
    const uint32_t count = g_hook_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        GbaModHook& h = g_gba_mod_hooks[i];
        if (h.pc != p || h.thumb != t || enabled_flag(h).load() == 0) continue;
        // A hook that lets the function run must leave no trace in the state.
        const GuestCpuState saved = *cpu;
        // Hooks are tried in order of registration; the first non-zero answer ends the search and
        // its changes to the CPU state stay. The saved copy covers the CPU state alone, so guest
        // memory written by a declining hook is not put back.
        if (h.callback(p, t, cpu) != 0) {
            g_replaced_count.fetch_add(1);
            return 1;
        }
        *cpu = saved;
    }
    return 0;
}

}  // extern "C"
