// The mod registry: optional shell features that the CONFIG menu lists as
// switchable rows. Filled during static initialisation, read-only after.
#pragma once

#include <cstddef>

namespace korvs {

struct ModRegistryEntry {
    const char* id;            // switch key ("mod.<id>" in the settings file)
    const char* display_name;  // text of the CONFIG row
    bool (*available)();       // null: never listed
    bool (*enabled)();
    void (*set_enabled)(bool on);  // the mod saves its own switch
};

inline constexpr size_t kModRowsMax = 4;

// The entries whose available() answers true, in registration order.
struct ModList {
    const ModRegistryEntry* entries[kModRowsMax] = {};
    size_t count = 0;
};

// Appends a copy of the entry; entries are never removed.
void mod_registry_add(const ModRegistryEntry& entry);
// At most the first four available entries.
ModList mod_registry_available();

}  // namespace korvs
