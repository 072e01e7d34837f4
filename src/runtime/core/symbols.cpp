/*
 * Turns guest addresses into names by binary search over three caller-owned tables, which must be
 * sorted by address. The setters store only a pointer and a count, and the returned names point
 * into those same tables. Function lookup takes the nearest start at or below the address, while
 * region lookup also checks the size.
 */
#include "runtime/core/symbols.h"

namespace {

// Process-wide tables; plain zero-initialised data, so the generated code's
// static initialiser may install its table before anything else runs.
struct NameTables {
    const GuestNameEntry* names;
    uint32_t name_count;
    const GuestBiosSymbolEntry* bios;
    uint32_t bios_count;
    const GuestRegionEntry* regions;
    uint32_t region_count;
};

NameTables g_tables;

// Index + 1 of the last record whose key is <= value (0 when none), for
// records sorted by key.
template <typename Record, typename Key>
uint32_t last_at_or_below(const Record* table, uint32_t count, uint32_t value, Key key)
{
    // Records below lo have keys <= value and those from hi on have greater keys. With keys 0x100,
    // 0x200, 0x300 and value 0x250, lo goes 0 to 2, hi 3 to 2, and the result 2 means record 1.
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {  // first record above value
        uint32_t mid = lo + (hi - lo) / 2;
        if (key(table[mid]) <= value) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

extern "C" {

void guest_symbols_set_table(const GuestNameEntry* table, uint32_t count)
{
    g_tables.names = table;
    // A null table forces the count to 0, so the search never reads through the pointer.
    g_tables.name_count = table ? count : 0;
}

void guest_symbols_set_bios_table(const GuestBiosSymbolEntry* table, uint32_t count)
{
    g_tables.bios = table;
    g_tables.bios_count = table ? count : 0;
}

void guest_symbols_set_regions(const GuestRegionEntry* table, uint32_t count)
{
    g_tables.regions = table;
    g_tables.region_count = table ? count : 0;
}

const char* guest_symbol_lookup(uint32_t pc, int32_t* offset)
{
    if (offset) *offset = 0;
    // BIOS addresses try their own table first; with no record at or below pc, or a null name
    // there, the function table still gets its turn.
    if (pc <= 0x3FFF && g_tables.bios_count != 0) {
        uint32_t n = last_at_or_below(g_tables.bios, g_tables.bios_count, pc,
                                      [](const GuestBiosSymbolEntry& r) { return r.pc; });
        if (n != 0 && g_tables.bios[n - 1].name) {
            if (offset) *offset = static_cast<int32_t>(pc - g_tables.bios[n - 1].pc);
            return g_tables.bios[n - 1].name;
        }
    }
    uint32_t n = last_at_or_below(g_tables.names, g_tables.name_count, pc,
                                  [](const GuestNameEntry& r) { return static_cast<uint32_t>(r.pc); });
    if (n == 0) return nullptr;
    const GuestNameEntry& r = g_tables.names[n - 1];
    if (offset) *offset = static_cast<int32_t>(pc - static_cast<uint32_t>(r.pc));
    return r.name;
}

const char* guest_region_lookup(uint32_t addr, uint32_t* offset)
{
    if (offset) *offset = 0;
    uint32_t n = last_at_or_below(g_tables.regions, g_tables.region_count, addr,
                                  [](const GuestRegionEntry& r) { return r.start; });
    if (n == 0) return nullptr;
    const GuestRegionEntry& r = g_tables.regions[n - 1];
    // This cannot wrap, since the search guarantees r.start <= addr. With size 0, d = 31 still
    // matches and d = 32 returns null, leaving *offset at 0.
    uint32_t d = addr - r.start;
    uint32_t size = r.size == 0 ? 32 : r.size;
    if (d >= size) return nullptr;
    if (offset) *offset = d;
    return r.name;
}

}  // extern "C"
