// Flat-memory armv4t::Bus for tests and benchmarks: BIOS, EWRAM, IWRAM and a
// ROM window, a wait-state table shaped like the GBA's (n16/s16/n32/s32 by
// address bits 24-27), an optional prefetch correction and an access log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "armv4t/bus.h"

namespace ostrel::test {

struct FlatWaitTable {
    uint8_t n16[16] = {};
    uint8_t s16[16] = {};
    uint8_t n32[16] = {};
    uint8_t s32[16] = {};
};

// The table after a GBA reset (WAITCNT 0, memory control 0x0D000020).
inline FlatWaitTable gba_reset_waits()
{
    FlatWaitTable t;
    auto set = [&t](unsigned region, uint8_t n16, uint8_t s16, uint8_t n32, uint8_t s32) {
        t.n16[region] = n16;
        t.s16[region] = s16;
        t.n32[region] = n32;
        t.s32[region] = s32;
    };
    set(0x02, 2, 2, 5, 5);
    set(0x05, 0, 0, 1, 1);
    set(0x06, 0, 0, 1, 1);
    set(0x08, 4, 2, 7, 5);
    set(0x09, 4, 2, 7, 5);
    set(0x0A, 4, 4, 9, 9);
    set(0x0B, 4, 4, 9, 9);
    set(0x0C, 4, 8, 13, 17);
    set(0x0D, 4, 8, 13, 17);
    set(0x0E, 4, 4, 9, 9);
    set(0x0F, 4, 4, 9, 9);
    return t;
}

enum class BusOp : uint8_t {
    Read8,
    Read16,
    Read32,
    Write8,
    Write16,
    Write32,
    AccessCycles,
    WaitStates,
    PrefetchAdjust,
};

inline bool is_data_op(BusOp op)
{
    return op <= BusOp::Write32;
}

// One bus call. `value`: the value read or written, or the answer of a cost
// call. `width`: bytes accessed; 2 or 4 for a fetch-wait query; the cycles
// passed in for prefetch_adjust (whose `addr` is the pc and `sequential` the
// thumb flag).
struct BusAccess {
    BusOp op;
    uint32_t addr;
    uint32_t value;
    uint32_t width;
    bool sequential;
};

class FlatBus final : public armv4t::Bus {
public:
    static constexpr uint32_t kBiosBase = 0x00000000;
    static constexpr uint32_t kBiosSize = 0x4000;
    static constexpr uint32_t kEwramBase = 0x02000000;
    static constexpr uint32_t kEwramSize = 0x40000;
    static constexpr uint32_t kIwramBase = 0x03000000;
    static constexpr uint32_t kIwramSize = 0x8000;
    static constexpr uint32_t kRomBase = 0x08000000;
    static constexpr uint32_t kRomMaxSize = 0x2000000;

    using PrefetchHook = std::function<uint32_t(uint32_t cycles, uint32_t pc, bool thumb)>;

    // `rom_size` is clamped to 32 MiB; the ROM window 0x08000000-0x0DFFFFFF
    // mirrors every 32 MiB like the cartridge bus.
    explicit FlatBus(uint32_t rom_size = 0x400000)
        : bios_(kBiosSize),
          ewram_(kEwramSize),
          iwram_(kIwramSize),
          rom_(rom_size < kRomMaxSize ? rom_size : kRomMaxSize),
          waits_(gba_reset_waits())
    {
        log_.reserve(1024);
    }

    // --- set-up and inspection; none of these is logged ---

    // Copies bytes into backing memory (ROM and BIOS included). Returns false
    // when any byte would fall outside a region.
    bool load(uint32_t addr, const void* data, size_t size)
    {
        const auto* src = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) {
            uint8_t* p = locate(addr + static_cast<uint32_t>(i), 1);
            if (p == nullptr) return false;
            *p = src[i];
        }
        return true;
    }

    // Loads a whole file at `addr`; false when it cannot be read or does not fit.
    bool load_file(uint32_t addr, const std::string& path)
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return false;
        std::vector<uint8_t> bytes;
        uint8_t chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
        return !bytes.empty() && load(addr, bytes.data(), bytes.size());
    }

    uint8_t peek8(uint32_t addr) const { return static_cast<uint8_t>(get(addr, 1)); }
    uint16_t peek16(uint32_t addr) const { return static_cast<uint16_t>(get(addr, 2)); }
    uint32_t peek32(uint32_t addr) const { return get(addr, 4); }
    void poke8(uint32_t addr, uint8_t v) { put(addr, v, 1); }
    void poke16(uint32_t addr, uint16_t v) { put(addr, v, 2); }
    void poke32(uint32_t addr, uint32_t v) { put(addr, v, 4); }

    FlatWaitTable& waits() { return waits_; }
    // All wait states 0: every access costs 1 cycle.
    void set_zero_waits() { waits_ = FlatWaitTable{}; }
    void reset_waits() { waits_ = gba_reset_waits(); }

    // Replaces the identity prefetch correction; an empty hook restores it.
    void set_prefetch_hook(PrefetchHook hook) { prefetch_hook_ = std::move(hook); }

    // Logging is on by default; benchmarks turn it off.
    void set_logging(bool on) { logging_ = on; }
    const std::vector<BusAccess>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    size_t count(BusOp op) const
    {
        size_t n = 0;
        for (const BusAccess& a : log_) n += a.op == op ? 1 : 0;
        return n;
    }
    std::vector<BusAccess> data_accesses() const
    {
        std::vector<BusAccess> out;
        for (const BusAccess& a : log_)
            if (is_data_op(a.op)) out.push_back(a);
        return out;
    }
    // Reads and writes that hit no region, and writes dropped by BIOS or ROM.
    uint64_t unmapped_accesses() const { return unmapped_; }

    // --- armv4t::Bus ---

    uint8_t read8(uint32_t addr) override { return static_cast<uint8_t>(read(BusOp::Read8, addr, 1)); }
    uint16_t read16(uint32_t addr) override { return static_cast<uint16_t>(read(BusOp::Read16, addr, 2)); }
    uint32_t read32(uint32_t addr) override { return read(BusOp::Read32, addr, 4); }
    void write8(uint32_t addr, uint8_t value) override { write(BusOp::Write8, addr, value, 1); }
    // Stores arrive with the CPU's unaligned address; memory aligns them.
    void write16(uint32_t addr, uint16_t value) override { write(BusOp::Write16, addr & ~1u, value, 2); }
    void write32(uint32_t addr, uint32_t value) override { write(BusOp::Write32, addr & ~3u, value, 4); }

    uint32_t access_cycles(uint32_t addr, uint32_t width, bool sequential) override
    {
        uint32_t cycles = 1;
        if (addr <= 0x0FFFFFFF) {
            const uint32_t r = addr >> 24;
            if (r >= 0x0E)
                cycles += waits_.n16[r];  // SRAM has an 8-bit bus and no sequential access
            else if (width == 4)
                cycles += sequential ? waits_.s32[r] : waits_.n32[r];
            else
                cycles += sequential ? waits_.s16[r] : waits_.n16[r];
        }
        record(BusOp::AccessCycles, addr, cycles, width, sequential);
        return cycles;
    }

    uint32_t wait_states(uint32_t addr, bool halfword, bool sequential) override
    {
        uint32_t w = 0;
        if (addr <= 0x0FFFFFFF) {
            const uint32_t r = addr >> 24;
            if (halfword)
                w = sequential ? waits_.s16[r] : waits_.n16[r];
            else
                w = sequential ? waits_.s32[r] : waits_.n32[r];
        }
        record(BusOp::WaitStates, addr, w, halfword ? 2 : 4, sequential);
        return w;
    }

    uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) override
    {
        const uint32_t out = prefetch_hook_ ? prefetch_hook_(cycles, pc, thumb) : cycles;
        record(BusOp::PrefetchAdjust, pc, out, cycles, thumb);
        return out;
    }

private:
    // Backing bytes for [addr, addr + width), or null when the span leaves its
    // region.
    uint8_t* locate(uint32_t addr, uint32_t width)
    {
        return const_cast<uint8_t*>(static_cast<const FlatBus*>(this)->locate(addr, width));
    }
    const uint8_t* locate(uint32_t addr, uint32_t width) const
    {
        const std::vector<uint8_t>* mem = nullptr;
        uint32_t offset = 0;
        const uint32_t r = addr >> 24;
        if (addr < kBiosSize) {
            mem = &bios_;
            offset = addr;
        } else if (r == 0x02) {
            mem = &ewram_;
            offset = addr & (kEwramSize - 1);
        } else if (r == 0x03) {
            mem = &iwram_;
            offset = addr & (kIwramSize - 1);
        } else if (r >= 0x08 && r <= 0x0D) {
            mem = &rom_;
            offset = addr & (kRomMaxSize - 1);
        } else {
            return nullptr;
        }
        if (static_cast<uint64_t>(offset) + width > mem->size()) return nullptr;
        return mem->data() + offset;
    }

    static bool read_only(uint32_t addr) { return addr < kBiosSize || ((addr >> 24) >= 0x08 && (addr >> 24) <= 0x0D); }

    uint32_t get(uint32_t addr, uint32_t width) const
    {
        const uint8_t* p = locate(addr, width);
        if (p == nullptr) return 0;
        uint32_t v = 0;
        for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        return v;
    }
    bool put(uint32_t addr, uint32_t v, uint32_t width)
    {
        uint8_t* p = locate(addr, width);
        if (p == nullptr) return false;
        for (uint32_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
        return true;
    }

    uint32_t read(BusOp op, uint32_t addr, uint32_t width)
    {
        if (locate(addr, width) == nullptr) ++unmapped_;
        const uint32_t v = get(addr, width);
        record(op, addr, v, width, false);
        return v;
    }
    void write(BusOp op, uint32_t addr, uint32_t v, uint32_t width)
    {
        if (read_only(addr) || !put(addr, v, width)) ++unmapped_;
        record(op, addr, v, width, false);
    }

    void record(BusOp op, uint32_t addr, uint32_t value, uint32_t width, bool sequential)
    {
        if (logging_) log_.push_back(BusAccess{op, addr, value, width, sequential});
    }

    std::vector<uint8_t> bios_;
    std::vector<uint8_t> ewram_;
    std::vector<uint8_t> iwram_;
    std::vector<uint8_t> rom_;
    FlatWaitTable waits_;
    PrefetchHook prefetch_hook_;
    std::vector<BusAccess> log_;
    bool logging_ = true;
    uint64_t unmapped_ = 0;
};

}  // namespace ostrel::test
