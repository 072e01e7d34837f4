// Cartridge save memory: SRAM, EEPROM and Flash backends side by side. The
// session brings up at most one; an absent backend ignores guest accesses.
// A save file is the backend's raw bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hardware/snapshot_section.h"

namespace gba {

class GbaSaveMemory {
public:
    static constexpr uint64_t kSramSize = 32768;
    static constexpr uint64_t kSramLargeSize = 65536;
    static constexpr uint64_t kEepromMaxSize = 8192;
    static constexpr uint64_t kFlashBankSize = 65536;
    static constexpr uint8_t kFlashMakerId = 0xC2;
    static constexpr uint8_t kFlashDevice64 = 0x1C;
    static constexpr uint8_t kFlashDevice128 = 0x09;

    GbaSaveMemory();

    // Each brings up its backend erased (0xFF) and clears the dirty flag.
    void init_sram(uint64_t size);
    void init_eeprom(uint64_t size);
    void init_flash(uint64_t size);

    // Save file bytes into a present backend: false (memory unchanged) for an
    // absent backend, a null pointer with bytes, or more bytes than the
    // backend holds. A short file leaves the rest erased.
    bool load_sram(const uint8_t* bytes, size_t length);
    bool load_eeprom(const uint8_t* bytes, size_t length);
    bool load_flash(const uint8_t* bytes, size_t length);

    // The backend's bytes for the save file; empty when absent.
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
    // False when a field the payload holds lies outside what load_state can
    // take as it is (chip sizes, lengths, indices); missing fields pass.
    static bool state_in_range(ostrel::SectionReader in);

    // SRAM
    uint8_t sram_present = 0;
    uint64_t sram_size = 0;
    std::vector<uint8_t> sram_data;
    // Some backend byte changed since the last load or flush.
    uint8_t dirty = 0;
    // EEPROM
    uint8_t eeprom_present = 0;
    uint64_t eeprom_size = 0;
    uint32_t eeprom_address_bits = 0;
    uint32_t eeprom_block_mask = 0;
    std::array<uint8_t, kEepromMaxSize> eeprom_data;
    std::vector<uint8_t> eeprom_request_bits;  // one 0/1 entry per bit, oldest first
    uint8_t eeprom_read_armed = 0;
    uint32_t eeprom_read_address = 0;
    uint32_t eeprom_read_bit_index = 0;
    // Flash
    uint8_t flash_present = 0;
    uint64_t flash_size = 0;
    uint32_t flash_bank_count = 1;
    uint8_t flash_maker_id = kFlashMakerId;
    uint8_t flash_device_id = kFlashDevice128;
    uint8_t flash_state = 0;  // command sequence step, 0-7
    uint8_t flash_id_mode = 0;
    uint8_t flash_bank = 0;
    std::vector<uint8_t> flash_data;

private:
    void eeprom_reset_request();
    void eeprom_finish_write();
    void flash_erase(uint64_t begin, uint64_t count);
    uint64_t flash_address(uint16_t offset) const
    {
        return static_cast<uint64_t>(flash_bank) * kFlashBankSize + offset;
    }
};

}  // namespace gba
