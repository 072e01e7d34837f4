// Cartridge save memory: SRAM, EEPROM and Flash backends side by side.
//
// The backends are not modelled yet: none is ever present, so the SAVE
// region and the EEPROM window behave as on a cartridge without save chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/snapshot_section.h"

namespace gba {

class GbaSaveMemory {
public:
    void init_sram(uint64_t size);
    void init_eeprom(uint64_t size);
    void init_flash(uint64_t size);

    bool load_sram(const uint8_t* bytes, size_t length);
    bool load_eeprom(const uint8_t* bytes, size_t length);
    bool load_flash(const uint8_t* bytes, size_t length);

    std::vector<uint8_t> sram_bytes() const;
    std::vector<uint8_t> eeprom_bytes() const;
    std::vector<uint8_t> flash_bytes() const;

    // Guest access from the bus.
    uint8_t sram_read8(uint32_t offset) const;
    void sram_write8(uint32_t offset, uint8_t value);
    uint8_t flash_read8(uint16_t offset) const;
    void flash_write8(uint16_t offset, uint8_t value);
    uint16_t eeprom_read_bit();
    void eeprom_write_bit(uint16_t value);

    // SAV0 snapshot section payload.
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);

    uint8_t sram_present = 0;
    uint64_t sram_size = 0;
    std::vector<uint8_t> sram_data;
    uint8_t dirty = 0;
    uint8_t eeprom_present = 0;
    uint64_t eeprom_size = 0;
    uint32_t eeprom_address_bits = 0;
    uint32_t eeprom_block_mask = 0;
    std::vector<uint8_t> eeprom_data;
    std::vector<uint8_t> eeprom_request_bits;
    uint8_t eeprom_read_armed = 0;
    uint32_t eeprom_read_address = 0;
    uint32_t eeprom_read_bit_index = 0;
    uint8_t flash_present = 0;
    uint64_t flash_size = 0;
    uint32_t flash_bank_count = 1;
    uint8_t flash_maker_id = 0xC2;
    uint8_t flash_device_id = 0x09;
    uint8_t flash_state = 0;
    uint8_t flash_id_mode = 0;
    uint8_t flash_bank = 0;
    std::vector<uint8_t> flash_data;
};

}  // namespace gba
