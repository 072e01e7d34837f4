// Save memory without a backend: the SAVE area reads 0xFF, the EEPROM line
// reads ready, and nothing is stored.
#include "hardware/save_memory.h"

namespace gba {

void GbaSaveMemory::init_sram(uint64_t) {}
void GbaSaveMemory::init_eeprom(uint64_t) {}
void GbaSaveMemory::init_flash(uint64_t) {}

// The arguments are ignored, and false tells the caller that no image was taken.
bool GbaSaveMemory::load_sram(const uint8_t*, size_t) { return false; }
bool GbaSaveMemory::load_eeprom(const uint8_t*, size_t) { return false; }
bool GbaSaveMemory::load_flash(const uint8_t*, size_t) { return false; }

std::vector<uint8_t> GbaSaveMemory::sram_bytes() const { return {}; }
std::vector<uint8_t> GbaSaveMemory::eeprom_bytes() const { return {}; }
std::vector<uint8_t> GbaSaveMemory::flash_bytes() const { return {}; }

// Offsets do not matter here, and a byte written never reads back.
uint8_t GbaSaveMemory::sram_read8(uint32_t) const { return 0xFF; }
void GbaSaveMemory::sram_write8(uint32_t, uint8_t) {}
uint8_t GbaSaveMemory::flash_read8(uint16_t) const { return 0xFF; }
void GbaSaveMemory::flash_write8(uint16_t, uint8_t) {}
// A guest polling this line after a write sees 1 on the first read, so it does not wait.
uint16_t GbaSaveMemory::eeprom_read_bit() { return 1; }
void GbaSaveMemory::eeprom_write_bit(uint16_t) {}

// Appends no bytes, matching load_state, which consumes none; the two have to change together.
void GbaSaveMemory::save_state(std::vector<uint8_t>&) const {}
void GbaSaveMemory::load_state(ostrel::SectionReader&) {}

}  // namespace gba
