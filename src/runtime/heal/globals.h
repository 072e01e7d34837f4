// The heal layer's process-wide state: the function-entry mod-hook table.
#ifndef OSTREL_RUNTIME_HEAL_GLOBALS_H
#define OSTREL_RUNTIME_HEAL_GLOBALS_H

#include <cstdint>

#include "runtime/runtime_arm.h"

inline constexpr uint32_t kGbaModHookCapacity = 32;

extern "C" {

// Returns non-zero when it replaced the function (it has set R15 and the
// registers the caller expects itself). A zero answer has its changes to
// the CPU state undone.
typedef int (*GbaModCallback)(uint32_t pc, uint32_t thumb, GuestCpuState* cpu);

struct GbaModHook {
    const char* name;  // not copied; must stay valid
    uint32_t pc;       // bit 0 clear
    uint32_t thumb;    // 0 ARM, 1 Thumb
    int32_t enabled;   // 0 or 1, changed atomically
    GbaModCallback callback;
};

// Mod hooks, filled from the front (mod_hooks.h); constant-initialised, since
// registration runs in static initialisers before main.
extern GbaModHook g_gba_mod_hooks[kGbaModHookCapacity];

}  // extern "C"

#endif  // OSTREL_RUNTIME_HEAL_GLOBALS_H
