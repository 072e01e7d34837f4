/*
 * Checks the cartridge header parser against small ROM images built in memory. Each test starts
 * from a known good image, overwrites only the bytes under test, parses it and compares the
 * decoded fields, so a failure points at one rule. The images share no state, which leaves the
 * tests free to run in any order. Between them they cover header decoding, the order of validity
 * checks, the minimum size and the search for save signatures beyond the header.
 */
#include "hardware/cart/rom_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using gba::GbaRomHeader;
using gba::parse_rom_header;

// A plausible cartridge: branch to 0x080000C0, title "AB", code "BOST",
// maker "01", fixed byte 0x96. Sum of 0xA0-0xBC: 0x41 + 0x42 + 'B' 'O' 'S' 'T'
// + '0' '1' + 0x96 + version 0 = 0x2B2, so the complement is (0xE7 - 0x2B2) & 0xFF = 0x35.
std::vector<uint8_t> make_rom(size_t size = 0x200)
{
    // The zero fill also supplies the unit code at 0xB3, the version at 0xBC and the title
    // padding. Size must be at least 0xBE, because the highest byte written below is 0xBD.
    std::vector<uint8_t> rom(size, 0);
    const uint8_t entry[4] = {0x2E, 0x00, 0x00, 0xEA};
    std::memcpy(rom.data(), entry, 4);
    for (size_t i = 0x04; i < 0xA0; ++i) rom[i] = static_cast<uint8_t>(i);  // logo-like bytes
    std::memcpy(&rom[0xA0], "AB", 2);
    std::memcpy(&rom[0xAC], "BOST", 4);
    std::memcpy(&rom[0xB0], "01", 2);
    rom[0xB2] = 0x96;
    rom[0xBD] = 0x35;
    return rom;
}

GbaRomHeader parse(const std::vector<uint8_t>& rom)
{
    return parse_rom_header(rom.data(), rom.size());
}

TEST(RomHeader, ParsesOurTestCartridge)
{
    const std::vector<uint8_t> rom = make_rom();
    EXPECT_EQ(gba::rom_header_complement(rom.data()), 0x35);
    const GbaRomHeader h = parse(rom);
    EXPECT_TRUE(h.valid);
    EXPECT_EQ(h.error, "");
    EXPECT_EQ(h.entry_word, 0xEA00002Eu);
    EXPECT_TRUE(h.entry_is_branch);
    // The offset field counts words from the entry address plus 8: 0x08000000 + 8 + 0x2E * 4 =
    // 0x080000C0.
    EXPECT_EQ(h.entry_target, 0x080000C0u);
    EXPECT_EQ(h.title, "AB");
    EXPECT_EQ(h.game_code, "BOST");
    EXPECT_EQ(h.maker_code, "01");
    EXPECT_EQ(h.fixed_byte, 0x96);
    EXPECT_EQ(h.unit_code, 0);
    EXPECT_EQ(h.version, 0);
    EXPECT_EQ(h.complement, 0x35);
    EXPECT_EQ(h.complement_expected, 0x35);
    EXPECT_TRUE(h.complement_ok);
    EXPECT_TRUE(h.logo_present);
    EXPECT_EQ(h.save_type, gba::kSaveTypeNone);
    EXPECT_EQ(h.save_signature, "");
}

TEST(RomHeader, ComplementCoversVersionByte)
{
    std::vector<uint8_t> rom = make_rom();
    rom[0xBC] = 0x05;  // version
    rom[0xBD] = 0x77;  // deliberately wrong
    const GbaRomHeader h = parse(rom);
    EXPECT_EQ(h.version, 5);
    // Version 5 raises the sum from 0x2B2 to 0x2B7, and (0xE7 - 0x2B7) & 0xFF = 0x30.
    EXPECT_EQ(h.complement_expected, 0x30);
    EXPECT_FALSE(h.complement_ok);
    EXPECT_TRUE(h.valid) << "the complement is informational";
}

TEST(RomHeader, EntryBranchTargets)
{
    // The 24-bit offset is signed: 0xFFFFFE is -2 words, which cancels the 8 and lands on
    // 0x08000000, while 0x7FFFFF is the furthest forward reach. BL counts as a branch, but the
    // conditional 0x0A00002E does not, and a rejected word leaves the target at 0.
    struct Case {
        uint32_t word;
        bool branch;
        uint32_t target;
    } cases[] = {{0xEA00002E, true, 0x080000C0}, {0xEAFFFFFE, true, 0x08000000}, {0xEB000000, true, 0x08000008},
                 {0xEA7FFFFF, true, 0x0A000004}, {0xEC000000, false, 0},         {0x0A00002E, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.word);
        std::vector<uint8_t> rom = make_rom();
        // The entry word is stored least significant byte first.
        for (int i = 0; i < 4; ++i) rom[i] = static_cast<uint8_t>(c.word >> (8 * i));
        const GbaRomHeader h = parse(rom);
        EXPECT_EQ(h.entry_is_branch, c.branch);
        EXPECT_EQ(h.entry_target, c.target);
    }
}

TEST(RomHeader, TitleDropsOnlyTrailingPadding)
{
    // Spaces and NULs are stripped from the end in any mixture, yet both survive inside the title.
    // The last expected string needs its explicit length, or it would stop at the embedded NUL.
    struct Case {
        const char bytes[12];
        std::string title;
    } cases[] = {
        {{'A', 'B', ' ', ' ', 'C', 'D', 0, 0, 0, 0, 0, 0}, "AB  CD"},
        {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, ""},
        {{'O', 'S', 'T', 'R', 'E', 'L', 'T', 'E', 'S', 'T', 'X', 'Y'}, "OSTRELTESTXY"},
        {{'A', 0, 'B', ' ', 0, ' ', 0, 0, 0, 0, 0, 0}, std::string("A\0B", 3)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rom = make_rom();
        // A full 12-character title has no terminator, so the copy uses the fixed field width.
        std::memcpy(&rom[0xA0], c.bytes, 12);
        EXPECT_EQ(parse(rom).title, c.title);
    }
}

TEST(RomHeader, FirstFailedTestNamesTheError)
{
    // The first three rows break two fields at once to pin the order: entry word, then fixed byte,
    // then unit code.
    struct Case {
        uint32_t entry;
        uint8_t fixed;
        uint8_t unit;
        const char* error;
    } cases[] = {{0x00000000, 0x00, 0x00, "entry word is not an ARM B/BL"},
                 {0x00000000, 0x96, 0x01, "entry word is not an ARM B/BL"},
                 {0xEA00002E, 0x00, 0x01, "fixed byte 0xB2 != 0x96"},
                 {0xEA00002E, 0x96, 0x01, "main unit code != 0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<uint8_t> rom = make_rom();
        for (int i = 0; i < 4; ++i) rom[i] = static_cast<uint8_t>(c.entry >> (8 * i));
        rom[0xB2] = c.fixed;
        rom[0xB3] = c.unit;
        const GbaRomHeader h = parse(rom);
        EXPECT_FALSE(h.valid);
        EXPECT_EQ(h.error, c.error);
        EXPECT_EQ(h.game_code, "BOST") << "the other fields are still filled";
    }
}

TEST(RomHeader, TooSmallImage)
{
    const std::vector<uint8_t> rom = make_rom(0xBF);
    // A null pointer gives the same error as a short image, even though the size passed with it is
    // large enough.
    for (const GbaRomHeader& h : {parse(rom), parse_rom_header(nullptr, 0x200)}) {
        EXPECT_FALSE(h.valid);
        EXPECT_EQ(h.error, "rom smaller than header (need at least 0xC0 bytes)");
        EXPECT_EQ(h.entry_word, 0u) << "nothing else is read";
        EXPECT_EQ(h.game_code, "");
    }
    // 0xC0 is the exact lower limit, one byte more than the rejected image.
    EXPECT_TRUE(parse(make_rom(0xC0)).valid);
}

TEST(RomHeader, LogoPresence)
{
    // The logo area holds 156 bytes. It counts as present with up to 140 bytes of 0x00 or of 0xFF,
    // and as absent from 141.
    struct Case {
        size_t zeros;
        size_t ones;
        bool present;
    } cases[] = {{0, 0, true}, {140, 0, true}, {141, 0, false}, {0, 140, true}, {0, 141, false}, {156, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.zeros << " zeros, " << c.ones << " 0xFF");
        std::vector<uint8_t> rom = make_rom();
        // The 0x5A filler is neither 0x00 nor 0xFF, so only the bytes written next affect the
        // outcome.
        for (size_t i = 0; i < 156; ++i) rom[0x04 + i] = 0x5A;
        for (size_t i = 0; i < c.zeros; ++i) rom[0x04 + i] = 0x00;
        for (size_t i = 0; i < c.ones; ++i) rom[0x9F - i] = 0xFF;
        EXPECT_EQ(parse(rom).logo_present, c.present);
    }
}

TEST(RomHeader, SaveSignatureSearch)
{
    struct Placed {
        size_t offset;
        const char* text;
    };
    // Hits must start on a multiple of 4 and before the last 16 bytes: in this 0x300-byte image
    // 0x2EC is the last offset accepted and 0x2F0 is too late. The reported signature leaves out
    // the version digits, so "EEPROM_V124" comes back as "EEPROM_V".
    struct Case {
        const char* what;
        std::vector<Placed> placed;
        gba::GbaSaveType type;
        int32_t offset;
        const char* signature;
    } cases[] = {
        {"first hit wins", {{0x100, "FLASH1M_V"}, {0x200, "SRAM_V"}}, gba::kSaveTypeFlash128, 0x100, "FLASH1M_V"},
        {"eeprom near the end", {{0x2EC, "EEPROM_V124"}}, gba::kSaveTypeEeprom, 0x2EC, "EEPROM_V"},
        {"flash512", {{0x104, "FLASH512_V131"}}, gba::kSaveTypeFlash64, 0x104, "FLASH512_V"},
        {"flash", {{0x108, "FLASH_V126"}}, gba::kSaveTypeFlash64, 0x108, "FLASH_V"},
        {"sram", {{0x10C, "SRAM_V113"}}, gba::kSaveTypeSram, 0x10C, "SRAM_V"},
        {"unaligned", {{0x102, "SRAM_V113"}}, gba::kSaveTypeNone, 0, ""},
        {"in the last 16 bytes", {{0x2F0, "SRAM_V"}}, gba::kSaveTypeNone, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> rom = make_rom(0x300);
        for (const Placed& p : c.placed)
            std::memcpy(&rom[p.offset], p.text, std::min(std::strlen(p.text), rom.size() - p.offset));
        const GbaRomHeader h = parse(rom);
        EXPECT_EQ(h.save_type, c.type);
        EXPECT_EQ(h.save_signature_offset, c.offset);
        EXPECT_EQ(h.save_signature, c.signature);
        // The save type has no bearing on validity, so an image without a signature still passes.
        EXPECT_TRUE(h.valid);
    }
}

}  // namespace
