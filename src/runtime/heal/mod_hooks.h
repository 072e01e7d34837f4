// Function-entry mod hooks: host callbacks that observe or replace a guest
// function, registered by name (disabled) and enabled when wanted.
//
// gba_mod_function_entry is declared in runtime_arm.h (translated code calls
// it at the entry of each hooked function; the interpreter paths ask it at
// every function entry they reach).
#ifndef OSTREL_RUNTIME_MOD_HOOKS_H
#define OSTREL_RUNTIME_MOD_HOOKS_H

#include <cstdint>

#include "runtime/heal/globals.h"

extern "C" {

// GbaModCallback, GbaModHook and the table g_gba_mod_hooks are declared in
// heal/globals.h.

// Appends a disabled hook. False for a null or empty name, a null callback,
// thumb > 1, a pc misaligned for the mode (pc & 3 in ARM, pc & 1 in Thumb)
// or a full table; an identical registration (same name text, pc, mode and
// callback) succeeds without adding a record.
bool gba_mod_register(const char* name, uint32_t pc, uint32_t thumb, GbaModCallback callback);
// Enables or disables every record of that name; false when none matches.
bool gba_mod_set_enabled(const char* name, bool enable);
void gba_mod_disable_all(void);
// True when any record of that name is enabled.
bool gba_mod_is_enabled(const char* name);
// Calls that a hook replaced.
uint64_t gba_mod_replaced_count(void);

// Number of records and of enabled records (diagnostics; safe from any
// thread).
uint32_t gba_mod_hook_count(void);
uint32_t gba_mod_enabled_count(void);

}  // extern "C"

#endif  // OSTREL_RUNTIME_MOD_HOOKS_H
