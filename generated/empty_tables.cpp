// Empty guest tables: what a program links when no generated translation
// units are present. Every guest address then misses and runs in the
// interpreter.
#include "runtime/runtime_arm.h"

extern "C" {

// One zeroed record each keeps the arrays non-empty; the counts say 0.
const GuestDispatchEntry guest_dispatch_table[1] = {};
const uint32_t guest_dispatch_count = 0;
const GuestDispatchEntry bios_dispatch_table[1] = {};
const uint32_t bios_dispatch_count = 0;

}  // extern "C"

namespace {

const GuestNameEntry kGuestNames[1] = {};

// The generated code hands its name table over before main; so does this.
struct NameTableInit {
    NameTableInit() { guest_symbols_set_table(kGuestNames, 0); }
};
const NameTableInit g_name_table_init;

}  // namespace
