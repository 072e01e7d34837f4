// Matrix ROM mapper: maps 512-byte pages of a physical ROM larger than the
// 32 MiB window into window offsets 0x0000-0x1FFF.
//
// Only the pass-through part is in place: the mapper never activates, so
// every offset maps to itself (bounds-checked against the image).
#pragma once

#include <cstdint>
#include <vector>

#include "tools/snapshot_section.h"

namespace gba {

class GbaMatrixMapper {
public:
    static constexpr uint32_t kAperture = 0x2000;
    static constexpr uint32_t kPageSize = 0x200;

    void init(const uint8_t* rom, uint64_t size);
    void reset();

    // Maps a ROM offset (already masked to 25 bits); false when width is 0,
    // `out` is null, or the `width` bytes do not all lie inside the image.
    bool translate(uint32_t offset, uint32_t width, uint32_t* out) const
    {
        if (width == 0 || out == nullptr) return false;
        uint64_t mapped = offset;
        if (active && offset < kAperture) mapped = static_cast<uint64_t>(pages[offset >> 9]) + (offset & 0x1FF);
        if (mapped > rom_size || rom_size - mapped < width) return false;
        *out = static_cast<uint32_t>(mapped);
        return true;
    }

    // Register window: bits 8-24 of the address equal 0x800100.
    static bool is_register(uint32_t addr) { return (addr & 0x01FFFF00u) == 0x00800100u; }

    void write16(uint32_t addr, uint16_t value);
    void write32(uint32_t addr, uint32_t value);
    void apply();
    void write_register(uint32_t number, uint32_t value);

    // Mapper part of the BUS0 snapshot section.
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);

    bool active = false;
    uint64_t rom_size = 0;
    uint32_t command = 0;
    uint32_t physical = 0;
    uint32_t virtual_offset = 0;
    uint32_t size = 0x1000;
    uint32_t apply_count = 0;
    uint32_t mapped_end = 0;
    uint32_t pages[16] = {};
};

}  // namespace gba
