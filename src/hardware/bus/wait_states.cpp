// WAITCNT / memory-control decoding and the GamePak prefetch buffer model.
#include "hardware/bus/wait_states.h"

#include <algorithm>
#include <cstring>

namespace {

// First-access (non-sequential) waits selected by a two-bit WAITCNT field.
constexpr uint8_t kFirstAccess[4] = {4, 3, 2, 8};

// The region index is the top byte of the address. The values are waits on top of the access's own
// cycle, which is why the callers' word formulas add 1.
void set_region(GbaWaitStates& t, unsigned region, unsigned n16, unsigned s16, unsigned n32, unsigned s32)
{
    t.n16[region] = static_cast<uint8_t>(n16);
    t.s16[region] = static_cast<uint8_t>(s16);
    t.n32[region] = static_cast<uint8_t>(n32);
    t.s32[region] = static_cast<uint8_t>(s32);
}

// One GamePak area: two address regions sharing a first and a second access.
void set_rom_area(GbaWaitStates& t, unsigned region, unsigned n, unsigned s)
{
    // A word here is two halfword accesses, so it costs both waits plus the second access's own
    // cycle. With n = 4 and s = 2, a first word waits 4 + 2 + 1 = 7 and a following one 2 * 2 + 1
    // = 5.
    for (unsigned r = region; r < region + 2; ++r) set_region(t, r, n, s, n + s + 1, 2 * s + 1);
}

}  // namespace

void GbaWaitStates::reset(GbaWaitStates& table)
{
    // Clearing has to come first: regions not set below keep zero waits from it.
    std::memset(&table, 0, sizeof(table));
    set_region(table, 0x02, 2, 2, 5, 5);
    set_region(table, 0x05, 0, 0, 1, 1);
    set_region(table, 0x06, 0, 0, 1, 1);
    apply_waitcnt(table, 0);
    table.prefetch_enabled = 0;
    table.prefetch_head = 0;
}

void GbaWaitStates::apply_waitcnt(GbaWaitStates& table, uint16_t waitcnt)
{
    unsigned sram = kFirstAccess[waitcnt & 3];
    // This area has no faster sequential access, so N and S are equal; a field of 0 gives 4 waits
    // for a halfword and 9 for a word.
    for (unsigned r = 0x0E; r <= 0x0F; ++r) set_region(table, r, sram, sram, 2 * sram + 1, 2 * sram + 1);
    set_rom_area(table, 0x08, kFirstAccess[(waitcnt >> 2) & 3], (waitcnt & (1u << 4)) ? 1 : 2);
    set_rom_area(table, 0x0A, kFirstAccess[(waitcnt >> 5) & 3], (waitcnt & (1u << 7)) ? 1 : 4);
    set_rom_area(table, 0x0C, kFirstAccess[(waitcnt >> 8) & 3], (waitcnt & (1u << 10)) ? 1 : 8);
    table.prefetch_enabled = (waitcnt >> 14) & 1u;
}

bool GbaWaitStates::apply_memctl(GbaWaitStates& table, uint32_t memctl)
{
    uint32_t w = (memctl >> 24) & 0xF;
    if (w == 15) return false;  // hardware locks up; keep the current waits
    // The field counts down: 13 gives 2 waits (5 for a word), the same as reset(), and 14 gives 1
    // (3 for a word).
    uint32_t x = 15 - w;
    set_region(table, 0x02, x, x, 2 * x + 1, 2 * x + 1);
    return true;
}

uint32_t GbaWaitStates::prefetch_adjust(GbaWaitStates& table, uint32_t cycles, uint32_t pc, bool thumb)
{
    if (!table.prefetch_enabled || pc < 0x08000000u || pc > 0x0DFFFFFFu) return cycles;

    const uint32_t fetch = pc + (thumb ? 4u : 8u);
    // Unsigned on purpose: a head behind the fetch address wraps to a huge distance and counts as
    // an empty buffer, just like a jump far away.
    const uint32_t distance = table.prefetch_head - fetch;
    uint32_t buffered = 0;
    uint32_t room = 8;  // the buffer holds eight halfwords
    if (distance < 16) {
        buffered = distance >> 1;
        room = 8 - buffered;
    }

    const uint32_t region = pc >> 24;
    const uint32_t s = table.s16[region];
    uint32_t n = 1;
    uint32_t t = s + 1;
    // Counts the halfwords fetched while the bus is otherwise idle for `cycles`. With s = 1, an
    // empty buffer and cycles = 12, it stops at n = 8 and t = 9 because the buffer is full.
    while (t < cycles && n < room) {
        ++n;
        t = n * s + 1;
    }
    // Since n + buffered is at most 8, the head ends at most 14 bytes past the fetch address,
    // within the distance test above.
    table.prefetch_head = fetch + 2 * (n + buffered) - 2;

    // Modular on purpose: the correction is usually negative.
    const uint32_t correction = std::max(cycles, t) - cycles + s - table.n16[region] - t;
    return cycles + correction;
}
