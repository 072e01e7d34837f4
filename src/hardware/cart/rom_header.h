// The 192-byte cartridge header at the start of a ROM image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hardware/cart/save_type.h"

namespace gba {

inline constexpr size_t kRomHeaderSize = 0xC0;

struct GbaRomHeader {
    uint32_t entry_word = 0;
    uint32_t entry_target = 0;  // branch target when entry_is_branch, else 0
    bool entry_is_branch = false;
    std::string title;       // 0xA0-0xAB without trailing NUL and space bytes
    std::string game_code;   // 0xAC-0xAF as stored
    std::string maker_code;  // 0xB0-0xB1 as stored
    uint8_t fixed_byte = 0;
    uint8_t unit_code = 0;
    uint8_t version = 0;
    uint8_t complement = 0;
    uint8_t complement_expected = 0;
    bool complement_ok = false;
    bool logo_present = false;
    GbaSaveType save_type = kSaveTypeNone;
    int32_t save_signature_offset = 0;
    std::string save_signature;
    bool valid = false;
    std::string error;  // empty when valid
};

// Header checksum over bytes 0xA0-0xBC of `header` (at least 0xBD bytes):
// 0xE7 minus their sum, modulo 256.
uint8_t rom_header_complement(const uint8_t* header);

// Never fails; an implausible image comes back with valid false and a reason.
GbaRomHeader parse_rom_header(const uint8_t* data, size_t size);

}  // namespace gba
