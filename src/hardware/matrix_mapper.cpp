// Matrix mapper held inactive: offsets pass through unchanged and register
// writes are ignored.
#include "hardware/matrix_mapper.h"

namespace gba {

void GbaMatrixMapper::init(const uint8_t*, uint64_t size_bytes)
{
    rom_size = size_bytes;
    active = false;
    reset();
}

void GbaMatrixMapper::reset()
{
    command = 0;
    physical = 0;
    virtual_offset = 0;
    size = 0x1000;
    apply_count = 0;
    mapped_end = 0;
    for (uint32_t& page : pages) page = 0;
}

void GbaMatrixMapper::write16(uint32_t, uint16_t) {}
void GbaMatrixMapper::write32(uint32_t, uint32_t) {}
void GbaMatrixMapper::apply() {}
void GbaMatrixMapper::write_register(uint32_t, uint32_t) {}

void GbaMatrixMapper::save_state(std::vector<uint8_t>&) const {}
void GbaMatrixMapper::load_state(ostrel::SectionReader&) {}

}  // namespace gba
