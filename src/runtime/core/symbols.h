// Guest symbol lookup: guest addresses as function name + offset, for
// diagnostics. The tables are not copied; they must outlive their use.
//
// GuestNameEntry and guest_symbols_set_table are declared in runtime_arm.h.
#ifndef OSTREL_RUNTIME_SYMBOLS_H
#define OSTREL_RUNTIME_SYMBOLS_H

#include <cstdint>

#include "runtime/runtime_arm.h"

extern "C" {

// BIOS symbol, in a 16-byte slot like GuestNameEntry; sorted by pc.
struct GuestBiosSymbolEntry {
    uint32_t pc;
    uint32_t reserved;
    const char* name;
};

// Named memory region, sorted by start; size 0 means 32 bytes.
struct GuestRegionEntry {
    uint32_t start;
    uint32_t size;
    const char* name;
};

void guest_symbols_set_bios_table(const GuestBiosSymbolEntry* table, uint32_t count);
void guest_symbols_set_regions(const GuestRegionEntry* table, uint32_t count);

// Name of the function at or below pc, or null; *offset (when given) gets
// pc - function start, 0 when nothing is found.
const char* guest_symbol_lookup(uint32_t pc, int32_t* offset);
// Name of the region holding addr, or null; *offset gets addr - start.
const char* guest_region_lookup(uint32_t addr, uint32_t* offset);

}  // extern "C"

static_assert(sizeof(GuestBiosSymbolEntry) == 16, "BIOS symbol slot is 16 bytes");
static_assert(sizeof(GuestRegionEntry) == 16, "region record is 16 bytes");

#endif  // OSTREL_RUNTIME_SYMBOLS_H
