// Cartridge header checks; the save signature comes from the save type scan.
#include "hardware/cart/rom_header.h"

namespace gba {

namespace {

// Decodes the fixed-offset fields of a cartridge header into a GbaRomHeader and judges whether the
// image is plausible. parse_rom_header() returns early on a null or short image, so the later
// reads stay inside the header. Text fields are copied by length, which keeps any embedded NUL
// bytes.
std::string header_text(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

uint8_t rom_header_complement(const uint8_t* header)
{
    uint32_t sum = 0;
    // Only the low eight bits of the sum matter; 29 zero bytes give 0xE7.
    for (size_t i = 0xA0; i <= 0xBC; ++i) sum += header[i];
    return static_cast<uint8_t>(0xE7u - sum);
}

GbaRomHeader parse_rom_header(const uint8_t* data, size_t size)
{
    GbaRomHeader h;
    if (data == nullptr || size < kRomHeaderSize) {
        h.error = "rom smaller than header (need at least 0xC0 bytes)";
        return h;
    }

    h.entry_word = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                   (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    // The mask leaves out bit 24, the link bit, so both B and BL with the "always" condition
    // match.
    h.entry_is_branch = (h.entry_word & 0xFE000000u) == 0xEA000000u;
    if (h.entry_is_branch) {
        // 24-bit signed word offset from the pipeline pc (entry + 8).
        const int32_t words = static_cast<int32_t>(h.entry_word << 8) >> 8;
        // 0xEA00002E holds 0x2E words, or 0xB8 bytes, and so leads to 0x080000C0. A negative
        // offset wraps correctly in unsigned arithmetic.
        h.entry_target = 0x08000008u + static_cast<uint32_t>(words) * 4u;
    }

    // A title made up of padding alone shrinks to an empty string.
    size_t title_len = 12;
    while (title_len > 0 && (data[0xA0 + title_len - 1] == 0x00 || data[0xA0 + title_len - 1] == 0x20)) --title_len;
    h.title = header_text(data + 0xA0, title_len);
    h.game_code = header_text(data + 0xAC, 4);
    h.maker_code = header_text(data + 0xB0, 2);
    h.fixed_byte = data[0xB2];
    h.unit_code = data[0xB3];
    h.version = data[0xBC];
    h.complement = data[0xBD];
    h.complement_expected = rom_header_complement(data);
    h.complement_ok = h.complement == h.complement_expected;

    size_t zeros = 0;
    size_t ones = 0;
    for (size_t i = 0x04; i <= 0x9F; ++i) {
        zeros += data[i] == 0x00;
        ones += data[i] == 0xFF;
    }
    // Of the 156 bytes, at least 16 must differ from 0x00 and at least 16 from 0xFF, so a blank or
    // erased area does not count as a logo.
    h.logo_present = zeros < 141 && ones < 141;

    uint32_t signature_offset = 0;
    h.save_type = detect_save_type(data, size, &signature_offset, &h.save_signature);
    h.save_signature_offset = static_cast<int32_t>(signature_offset);

    // A wrong checksum or an absent logo is recorded but does not make the header invalid.
    h.valid = h.entry_is_branch && h.fixed_byte == 0x96 && h.unit_code == 0;
    if (!h.entry_is_branch)
        h.error = "entry word is not an ARM B/BL";
    else if (h.fixed_byte != 0x96)
        h.error = "fixed byte 0xB2 != 0x96";
    else if (h.unit_code != 0)
        h.error = "main unit code != 0";
    return h;
}

}  // namespace gba
