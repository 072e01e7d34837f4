// Matrix ROM mapper: on cartridges larger than the 32 MiB window, maps
// 512-byte pages of the physical ROM into window offsets 0x0000-0x1FFF.
// Inactive (every offset maps to itself) for any other cartridge.
#pragma once

#include <cstdint>
#include <vector>

#include "hardware/snapshot_section.h"

namespace gba {

class GbaMatrixMapper {
public:
    static constexpr uint32_t kAperture = 0x2000;
    static constexpr uint32_t kPageSize = 0x200;
    static constexpr uint64_t kWindowSize = 0x2000000;
    static constexpr size_t kSnapshotSize = 97;

    // Active for a ROM of more than 32 MiB whose game code begins with 'M'.
    void init(const uint8_t* rom, uint64_t size);
    // Registers and pages as after init(), keeping `active`.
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

    // Register window: ROM addresses whose bits 8-24 equal 0x800100.
    static bool is_register(uint32_t addr)
    {
        return addr >= 0x08000000u && addr <= 0x0DFFFFFFu && (addr & 0x01FFFF00u) == 0x00800100u;
    }

    // Register writes; nothing outside the window or while inactive.
    void write16(uint32_t addr, uint16_t value);
    void write32(uint32_t addr, uint32_t value);
    // Maps `size` bytes from `physical` at window offset `virtual_offset`
    // when they form whole pages inside the aperture.
    void apply();
    // Word write by register number (0 command, 1 physical, 2 window
    // offset, 3 size in pages).
    void write_register(uint32_t number, uint32_t value);

    // Mapper part of the BUS0 snapshot section (kSnapshotSize bytes).
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);

    bool active = false;
    uint64_t rom_size = 0;
    uint32_t command = 0;
    uint32_t physical = 0;
    uint32_t virtual_offset = 0;
    uint32_t size = 0x1000;  // bytes
    uint32_t apply_count = 0;
    uint32_t mapped_end = 0;
    uint32_t pages[16] = {};

private:
    void clear_registers();
    void set_command(uint32_t value);
};

}  // namespace gba
