/*
 * Lets registered callbacks stand in for guest functions. Hooks are appended disabled to a fixed
 * table and switched on or off by name; at a function entry the enabled hooks for that address and
 * state run in registration order until one reports that it replaced the function.
 */
#include "runtime/mod_hooks.h"

#include <atomic>
#include <cstring>

extern "C" {
GbaModHook g_gba_mod_hooks[kGbaModHookCapacity] = {};
}

namespace {

// A plain integer, so registration must not overlap with lookups or toggles on other threads.
uint32_t g_hook_count = 0;
std::atomic<uint32_t> g_enabled_count{0};
std::atomic<uint64_t> g_replaced_count{0};

std::atomic_ref<int32_t> enabled_flag(GbaModHook& hook)
{
    return std::atomic_ref<int32_t>(hook.enabled);
}

}  // namespace

extern "C" {

bool gba_mod_register(const char* name, uint32_t pc, uint32_t thumb, GbaModCallback callback)
{
    if (!name || !*name || !callback || thumb > 1) return false;
    if (pc & (thumb ? 1u : 3u)) return false;
    for (uint32_t i = 0; i < g_hook_count; ++i) {
        const GbaModHook& h = g_gba_mod_hooks[i];
        // An exact repeat succeeds even when the table is full, and leaves the enabled state
        // alone.
        if (std::strcmp(h.name, name) == 0 && h.pc == pc && h.thumb == thumb && h.callback == callback) {
            return true;
        }
    }
    if (g_hook_count == kGbaModHookCapacity) return false;
    // Only the name pointer is stored, so the string must outlive the table.
    g_gba_mod_hooks[g_hook_count++] = GbaModHook{name, pc, thumb, 0, callback};
    return true;
}

bool gba_mod_set_enabled(const char* name, bool enable)
{
    if (!name) return false;
    bool matched = false;
    const int32_t value = enable ? 1 : 0;
    for (uint32_t i = 0; i < g_hook_count; ++i) {
        GbaModHook& h = g_gba_mod_hooks[i];
        if (std::strcmp(h.name, name) != 0) continue;
        matched = true;
        // Counting real changes only keeps the total exact when a hook is enabled twice.
        if (enabled_flag(h).exchange(value) != value) {
            if (enable) {
                g_enabled_count.fetch_add(1);
            } else {
                g_enabled_count.fetch_sub(1);
            }
        }
    }
    return matched;
}

uint64_t gba_mod_replaced_count(void)
{
    return g_replaced_count.load();
}

int gba_mod_function_entry(uint32_t pc, uint32_t thumb, GuestCpuState* cpu)
{
    // With no hook enabled, an entry costs just this one load.
    if (!cpu || g_enabled_count.load(std::memory_order_relaxed) == 0) return 0;
    const uint32_t p = pc & ~1u;
    const uint32_t t = thumb != 0 ? 1u : 0u;
    for (uint32_t i = 0; i < g_hook_count; ++i) {
        GbaModHook& h = g_gba_mod_hooks[i];
        if (!enabled_flag(h).load() || h.pc != p || h.thumb != t) continue;
        // A hook that lets the function run must leave no trace in the state.
        const GuestCpuState saved = *cpu;
        // Nonzero keeps the callback's changes to the state and skips later hooks.
        if (h.callback(p, t, cpu) != 0) {
            g_replaced_count.fetch_add(1);
            return 1;
        }
        *cpu = saved;
    }
    return 0;
}

}  // extern "C"
