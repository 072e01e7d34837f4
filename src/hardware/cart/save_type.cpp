// Save type names, the signature scan and the save configuration.
#include "hardware/cart/save_type.h"

#include <cctype>
#include <cstring>

namespace gba {

namespace {

// The length leaves out the terminating zero, so memcmp matches just the prefix and ignores what
// follows it in the ROM.
struct SaveSignature {
    const char* text;
    size_t length;
    GbaSaveType type;
};

// Tested in this order at each offset.
constexpr SaveSignature kSaveSignatures[] = {
    {"EEPROM_V", 8, kSaveTypeEeprom},     {"SRAM_V", 6, kSaveTypeSram},     {"FLASH1M_V", 9, kSaveTypeFlash128},
    {"FLASH512_V", 10, kSaveTypeFlash64}, {"FLASH_V", 7, kSaveTypeFlash64},
};

// Lets callers pass null when they do not want the message.
void set_error(std::string* error, std::string text)
{
    if (error != nullptr) *error = std::move(text);
}

// Used for the error text alone; the real check is save_size_matches_type, and the two lists must
// be changed together.
std::string expected_sizes(uint32_t type)
{
    switch (type) {
    case kSaveTypeNone: return "0";
    case kSaveTypeSram: return "32768";
    case kSaveTypeFlash64: return "65536";
    case kSaveTypeFlash128: return "131072";
    case kSaveTypeEeprom: return "512 or 8192";
    default: return "a known save type";
    }
}

}  // namespace

// Takes a plain integer, so a value outside the enum can still be named in an error message.
const char* save_type_name(uint32_t type)
{
    switch (type) {
    case kSaveTypeNone: return "unknown";
    case kSaveTypeSram: return "SRAM";
    case kSaveTypeFlash64: return "Flash 64KB (512 Kbit)";
    case kSaveTypeFlash128: return "Flash 128KB (1 Mbit)";
    case kSaveTypeEeprom: return "EEPROM";
    default: return "?";
    }
}

// Matches without regard to case and leaves *type untouched when the name is unknown.
bool save_type_from_name(const std::string& name, uint32_t* type)
{
    if (type == nullptr) return false;
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "sram")
        *type = kSaveTypeSram;
    else if (lower == "eeprom")
        *type = kSaveTypeEeprom;
    else if (lower == "flash512")
        *type = kSaveTypeFlash64;
    else if (lower == "flash1m")
        *type = kSaveTypeFlash128;
    else
        return false;
    return true;
}

// The lowest matching offset wins. No two table entries can match at the same place, as none is a
// prefix of another. The optional outputs are written only on a hit.
GbaSaveType detect_save_type(const uint8_t* rom, size_t length, uint32_t* offset, std::string* signature)
{
    if (rom == nullptr || length <= 16) return kSaveTypeNone;
    // The save library strings sit in word-aligned literal data; a hit must
    // leave 16 bytes behind it, so every signature fits.
    for (size_t at = 0; at + 16 < length; at += 4) {
        for (const SaveSignature& sig : kSaveSignatures) {
            if (std::memcmp(rom + at, sig.text, sig.length) != 0) continue;
            if (offset != nullptr) *offset = static_cast<uint32_t>(at);
            if (signature != nullptr) signature->assign(sig.text, sig.length);
            return sig.type;
        }
    }
    return kSaveTypeNone;
}

// EEPROM defaults to the larger of its two sizes; a 512-byte chip has to be asked for through the
// configured size.
uint64_t save_type_default_size(uint32_t type)
{
    switch (type) {
    case kSaveTypeSram: return 32768;
    case kSaveTypeFlash64: return 65536;
    case kSaveTypeFlash128: return 131072;
    case kSaveTypeEeprom: return 8192;
    default: return 0;
    }
}

bool save_size_matches_type(uint32_t type, uint64_t size)
{
    switch (type) {
    case kSaveTypeNone: return size == 0;
    case kSaveTypeSram: return size == 32768;
    case kSaveTypeFlash64: return size == 65536;
    case kSaveTypeFlash128: return size == 131072;
    case kSaveTypeEeprom: return size == 512 || size == 8192;
    default: return false;
    }
}

// Settles the type first and the size second. *out is written only on success.
bool save_config_build(uint32_t detected_type, std::optional<uint32_t> configured_type, uint64_t configured_size,
                       const char* environment_value, SaveConfig* out, std::string* error)
{
    if (out == nullptr) {
        set_error(error, "save configuration output is null");
        return false;
    }
    // The environment value beats the game configuration, which beats the detected type. An
    // unknown name in the environment is an error and does not fall back to the others.
    uint32_t type = detected_type;
    SaveConfigSource source = kSaveSourceRomSignature;
    if (environment_value != nullptr) {
        if (!save_type_from_name(environment_value, &type)) {
            set_error(error, std::string("unknown OSTREL_SAVE_TYPE=\"") + environment_value +
                                 "\" (expected sram|eeprom|flash512|flash1m)");
            return false;
        }
        source = kSaveSourceEnvironment;
    } else if (configured_type.has_value()) {
        type = *configured_type;
        source = kSaveSourceGameConfig;
    }

    // Size 0 means the type's default. The range test comes before the cast, so an unknown type
    // number ends in the error below.
    if (configured_size == 0 && type <= kSaveTypeEeprom) {
        *out = SaveConfig{static_cast<GbaSaveType>(type), save_type_default_size(type), source};
        return true;
    }
    // An explicit size must fit exactly: 512 is accepted for EEPROM, but 131072 with the 64 KB
    // Flash type is refused.
    if (configured_size != 0 && save_size_matches_type(type, configured_size)) {
        *out = SaveConfig{static_cast<GbaSaveType>(type), configured_size, source};
        return true;
    }
    set_error(error, "save size " + std::to_string(configured_size) + " is incompatible with " + save_type_name(type) +
                         " (expected " + expected_sizes(type) + ")");
    return false;
}

const char* save_config_source_name(uint32_t source)
{
    switch (source) {
    case kSaveSourceRomSignature: return "rom-signature";
    case kSaveSourceGameConfig: return "game-config";
    case kSaveSourceEnvironment: return "environment";
    default: return "unknown";
    }
}

}  // namespace gba
