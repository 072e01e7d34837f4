// Matrix mapper registers, page mapping and its BUS0 sub-block.
#include "hardware/cart/matrix_mapper.h"

#include <algorithm>

namespace gba {

namespace {

// Remaps the first 8 KiB of the ROM window by keeping a physical base address for each of its
// sixteen 512-byte pages. Register writes latch a source, a window offset and a size; a command
// write of 1 or 0x11 then makes apply() copy them into the page table, which translate() reads on
// each lookup below the aperture. The command therefore has to be written last, as it uses
// whatever the other registers hold at that moment. init() decides whether the mapper is active,
// and an inactive one ignores register writes.
constexpr uint32_t kPageBits = 0x1E00;  // whole pages inside the aperture

uint32_t register_number(uint32_t addr)
{
    // Dropping the low two bits gives both halves of a register the same number: 0x08800108 and
    // 0x0880010A are both register 2.
    return (addr >> 2) & 0xF;
}

}  // namespace

void GbaMatrixMapper::init(const uint8_t* rom, uint64_t size_bytes)
{
    rom_size = size_bytes;
    // The size test comes before the read of byte 0xAC, so a short image is not read past its end.
    active = rom != nullptr && size_bytes > kWindowSize && rom[0xAC] == 'M';
    reset();
}

void GbaMatrixMapper::clear_registers()
{
    command = 0;
    physical = 0;
    virtual_offset = 0;
    size = 0x1000;
    apply_count = 0;
    mapped_end = 0;
    std::fill(std::begin(pages), std::end(pages), 0u);
}

void GbaMatrixMapper::reset()
{
    clear_registers();
    if (!active) return;
    // Power-on layout: the first 4 KiB show themselves, the second 4 KiB
    // show physical 0x200-0x11FF.
    physical = 0x200;
    virtual_offset = 0x1000;
    mapped_end = 0x1200;
    for (uint32_t k = 0; k < 8; ++k) {
        pages[k] = k * kPageSize;
        pages[8 + k] = 0x200 + k * kPageSize;
    }
}

void GbaMatrixMapper::apply()
{
    // Rejects offsets and sizes that are not multiples of 0x200. The mask tops out at 0x1E00, so a
    // size of 0x2000 is refused as well.
    if ((virtual_offset & ~kPageBits) != 0 || size == 0 || (size & ~kPageBits) != 0) return;
    // Keeps the page index below 16: 0x1000 bytes at 0x1200 would end at 0x2200 and are refused.
    if (virtual_offset + size > kAperture) return;
    const uint32_t first = virtual_offset / kPageSize;
    // With physical 0x4000, virtual_offset 0x400 and size 0x600, pages 2 to 4 become 0x4000,
    // 0x4200 and 0x4400.
    for (uint32_t k = 0; k < size / kPageSize; ++k) pages[first + k] = physical + kPageSize * k;
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(physical) + size, 0xFFFFFFFFu);
    mapped_end = std::max(mapped_end, static_cast<uint32_t>(end));
    ++apply_count;
}

void GbaMatrixMapper::set_command(uint32_t value)
{
    command = value;
    if (value == 1 || value == 0x11) apply();
}

void GbaMatrixMapper::write_register(uint32_t number, uint32_t value)
{
    switch (number) {
    case 0: set_command(value); break;
    case 1: physical = value & 0x3FFFFFF; break;
    case 2: virtual_offset = value & 0x7FFFFF; break;
    case 3:
        // A zero size is dropped, leaving the previous one in force.
        if (value != 0) size = value * kPageSize;
        break;
    default: break;
    }
}

void GbaMatrixMapper::write32(uint32_t addr, uint32_t value)
{
    if (!active || !is_register(addr)) return;
    write_register(register_number(addr), value);
}

void GbaMatrixMapper::write16(uint32_t addr, uint16_t value)
{
    if (!active || !is_register(addr)) return;
    // Either half of a register replaces its low 16 bits.
    switch (register_number(addr)) {
    case 0: set_command((command & 0xFFFF0000u) | value); break;
    case 1: physical = (physical & 0x3FF0000u) | value; break;
    case 2: virtual_offset = (virtual_offset & 0x7F0000u) | value; break;
    case 3: {
        const uint32_t pages_written = (size & 0xFFFF0000u) | value;
        if (pages_written != 0) size = pages_written * kPageSize;
        break;
    }
    default: break;
    }
}

// ---- BUS0 sub-block --------------------------------------------------------

void GbaMatrixMapper::save_state(std::vector<uint8_t>& out) const
{
    // The field order is shared with load_state(); 1 + 8 + 24 + 64 bytes make up kSnapshotSize.
    out.push_back(active ? 1 : 0);
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(rom_size));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(rom_size >> 32));
    for (uint32_t v : {command, physical, virtual_offset, size, apply_count, mapped_end})
        ostrel::snapshot_put_u32(out, v);
    for (uint32_t page : pages) ostrel::snapshot_put_u32(out, page);
}

void GbaMatrixMapper::load_state(ostrel::SectionReader& reader)
{
    // All fields are read before any is judged, so the reader ends up past this block even when
    // the contents are then discarded.
    const bool saved_active = reader.u8() != 0;
    const uint64_t saved_rom_size = reader.u64();
    command = reader.u32();
    physical = reader.u32();
    virtual_offset = reader.u32();
    size = reader.u32();
    apply_count = reader.u32();
    mapped_end = reader.u32();
    for (uint32_t& page : pages) page = reader.u32();
    // Pages only make sense for the very ROM they were taken with.
    active = saved_active && rom_size > kWindowSize && saved_rom_size == rom_size;
    if (!active) clear_registers();
}

}  // namespace gba
