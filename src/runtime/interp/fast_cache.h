// Decoded instructions of the interpreter paths by address, instruction set
// and opcode word: the handler of force_fast.h and its fields, and beside
// them the whole record for the reference interpreter and for the callers'
// own looks at the instruction. A lookup compares the word in memory with
// the one decoded, so code that rewrites itself decodes afresh. `host` is
// where plain memory held the word when it was decoded, good while the
// inline map stays the one of the cache's generation.
//
// Both paths fetch as the bus's own read would (no device catch-up, no
// latches, the same BIOS read word), one cache per data bus B.
#ifndef OSTREL_RUNTIME_INTERP_FAST_CACHE_H
#define OSTREL_RUNTIME_INTERP_FAST_CACHE_H

#include <cstdint>
#include <cstring>

#include "armv4t/decoder.h"
#include "hardware/bios/bios_image.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/interp/force_fast.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"

namespace ostrel {

// The opcode word at `at` as the bus's own read gives it (no device
// catch-up, no latches): plain memory of the active bus through the inline
// map (*host: where), the readable BIOS from its image (an ARM fetch leaves
// its word as the bus's last BIOS word, as the bus's read does), the rest
// and a ROM read override from the bus (*host: null).
[[gnu::always_inline]] inline uint32_t fast_fetch_word(gba::GbaBus* bus, uint32_t at, uint32_t thumb,
                                                       const uint8_t** host)
{
    const GuestMemoryRegion& g = g_runtime_memory_map.region[at >> 24];
    const uint32_t off = (at & g.mask) - g.first;
    if (off < g.read_limit && bus == g_runtime_active_bus &&
        !(g.rom && (thumb ? g_bus_rom_read16_hook != nullptr : g_bus_rom_read32_hook != nullptr))) [[likely]] {
        *host = g.base + off;
        uint32_t v;
        std::memcpy(&v, g.base + off, sizeof v);  // four bytes fit below every read limit
        return thumb ? v & 0xFFFFu : v;
    }
    *host = nullptr;
    if (at < 0x4000u && bus->bios != nullptr && bus->bios_readable) {
        const gba::GbaBiosImage& bios = *bus->bios;
        uint32_t v;
        if (bios.loaded && at <= gba::GbaBiosImage::kSize - 4) [[likely]] {
            std::memcpy(&v, bios.data.data() + at, sizeof v);
        } else {
            v = thumb ? bios.read16(at) : bios.read32(at);
        }
        if (thumb) return v & 0xFFFFu;
        bus->last_bios_word = v;
        return v;
    }
    return thumb ? bus->read16(at) : bus->read32(at);
}

// The cost queries of a handler bus (force_fast.h), forwarded unchanged to
// the bus the interpreter paths run on; the data accesses are each path's
// own.
struct FastBusCosts {
    gba::GbaBus* bus;

    uint32_t access_cycles(uint32_t addr, uint32_t width, bool sequential) const
    {
        return bus->access_cycles(addr, width, sequential);
    }
    uint32_t wait_states(uint32_t addr, bool halfword, bool sequential) const
    {
        return bus->wait_states(addr, halfword, sequential);
    }
    uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) const
    {
        return bus->prefetch_adjust(cycles, pc, thumb);
    }
    const GbaWaitStates& wait_table() const { return *bus->active_waits; }
};

template <class B>
struct alignas(64) FastCacheEntry {
    uint32_t key = 0;   // (address | thumb) + 1; 0 = empty
    uint32_t word = 0;  // the opcode; a halfword in Thumb
    uint32_t mask = 0;  // of the opcode's bits in the word at `host`
    const uint8_t* host = nullptr;
    FastOp<B> op;
};

template <class B>
class FastDecodeCache {
public:
    using Entry = FastCacheEntry<B>;
    static_assert(sizeof(Entry) == 64);

    // By halfword address: ARM code fills every other slot.
    static constexpr uint32_t kEntries = 4096;

    static uint32_t slot(uint32_t at) { return (at >> 1) & (kEntries - 1); }

    // Forgets the host pointers when the inline map was filled anew.
    void follow_map()
    {
        if (generation_ == g_runtime_memory_map_generation) [[likely]]
            return;
        for (Entry& e : entries_) e.host = nullptr;
        generation_ = g_runtime_memory_map_generation;
    }

    // The entry of the instruction at `at` (aligned to its instruction set;
    // thumb 0 or 1). `Fetch`: read the word as the bus would; else read it
    // where plain memory held it at the decode (the caller has made the
    // cache follow the map and keeps the ROM read overrides off).
    template <bool Fetch>
    const Entry& lookup(gba::GbaBus* bus, uint32_t at, uint32_t thumb)
    {
        const Entry& e = entries_[slot(at)];
        if constexpr (Fetch) {
            const uint8_t* host = nullptr;
            if (e.key == (at | thumb) + 1u && fast_fetch_word(bus, at, thumb, &host) == e.word) [[likely]]
                return e;
        } else if (e.key == (at | thumb) + 1u && e.host != nullptr) [[likely]] {
            uint32_t v;
            std::memcpy(&v, e.host, sizeof v);
            if (((v ^ e.word) & e.mask) == 0) return e;
        }
        return decode(bus, at, thumb);
    }

    // The whole record of the entry at `at`, as lookup left it. A nested
    // step (an interrupt taken inside the tick) may decode into the slot:
    // read it before the step's tick.
    const armv4t::DecodedInsn& insn(uint32_t at) const { return insns_[slot(at)]; }

private:
    __attribute__((noinline)) const Entry& decode(gba::GbaBus* bus, uint32_t at, uint32_t thumb)
    {
        follow_map();
        const uint8_t* host = nullptr;
        const uint32_t word = fast_fetch_word(bus, at, thumb, &host);
        Entry& e = entries_[slot(at)];
        const uint32_t key = (at | thumb) + 1u;
        if (e.key != key || e.word != word) {
            armv4t::DecodedInsn& insn = insns_[slot(at)];
            insn = thumb ? armv4t::decode_thumb(static_cast<uint16_t>(word), at) : armv4t::decode_arm(word, at);
            e.op = fast_decode<B>(insn);
            e.key = key;
            e.word = word;
            e.mask = thumb ? 0xFFFFu : 0xFFFFFFFFu;
        }
        e.host = host;
        return e;
    }

    Entry entries_[kEntries];
    armv4t::DecodedInsn insns_[kEntries];
    // The map generation the host pointers belong to.
    uint32_t generation_ = 0;
};

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_INTERP_FAST_CACHE_H
