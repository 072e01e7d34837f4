#include "shell/mods.h"

#include <vector>

namespace korvs {
namespace {

// Built on first use: mods register from other units' static initialisers.
std::vector<ModRegistryEntry>& registry()
{
    static std::vector<ModRegistryEntry> entries;
    return entries;
}

}  // namespace

void mod_registry_add(const ModRegistryEntry& entry)
{
    registry().push_back(entry);
}

ModList mod_registry_available()
{
    ModList list;
    for (const ModRegistryEntry& entry : registry()) {
        if (list.count == kModRowsMax) break;
        if (entry.available != nullptr && entry.available()) list.entries[list.count++] = &entry;
    }
    return list;
}

}  // namespace korvs
