// Cartridge save kinds, the ROM signature scan that finds them, and the save
// configuration that combines the scan with game.toml and the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace gba {

// Cartridge save kinds, as stored in save configurations.
enum GbaSaveType : uint32_t {
    kSaveTypeNone = 0,
    kSaveTypeSram = 1,
    kSaveTypeFlash64 = 2,
    kSaveTypeFlash128 = 3,
    kSaveTypeEeprom = 4,
};

// Who chose the save type, in rising precedence.
enum SaveConfigSource : uint32_t {
    kSaveSourceRomSignature = 0,
    kSaveSourceGameConfig = 1,
    kSaveSourceEnvironment = 2,
};

struct SaveConfig {
    GbaSaveType type = kSaveTypeNone;
    uint64_t size = 0;  // bytes
    SaveConfigSource source = kSaveSourceRomSignature;
};

// Display name; "?" for a value outside the enumeration.
const char* save_type_name(uint32_t type);
// "sram", "eeprom", "flash512" or "flash1m" in any letter case; false (and
// `type` untouched) for anything else or a null `type`.
bool save_type_from_name(const std::string& name, uint32_t* type);
// Word-aligned scan for the save library's signature string; the first hit
// wins. `offset` and `signature` are filled only on a hit and may be null.
GbaSaveType detect_save_type(const uint8_t* rom, size_t length, uint32_t* offset, std::string* signature);
uint64_t save_type_default_size(uint32_t type);
bool save_size_matches_type(uint32_t type, uint64_t size);
// Environment over game.toml over the ROM signature; `configured_size` 0
// means the type's default size. On failure `out` is left alone and `error`
// (when given) holds the reason.
bool save_config_build(uint32_t detected_type, std::optional<uint32_t> configured_type, uint64_t configured_size,
                       const char* environment_value, SaveConfig* out, std::string* error);
const char* save_config_source_name(uint32_t source);

}  // namespace gba
