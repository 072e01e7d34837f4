/*
 * Pins down how a cartridge save type is named, sized, detected in a ROM image and combined with
 * overrides into one save configuration. Most tests walk a table of cases, and tracing labels
 * failures in many of those loops. The scan tests plant signature text in zero-filled images and
 * check what the detector and the header parser report. The configuration tests then feed
 * detected, configured and environment values to the builder, checking precedence, size rules and
 * exact error text. Output variables are often preloaded with marker values, so a failed call that
 * writes to them is caught.
 */
#include "hardware/cart/save_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hardware/cart/rom_header.h"

namespace {

using namespace gba;

TEST(SaveType, DisplayNamesAndDefaultSizes)
{
    // Type numbers past the known range must still give a printable name and size 0, which 5 and
    // 0xFFFFFFFF check. EEPROM accepts two sizes, but its default is the larger, 8192.
    struct Case {
        uint32_t type;
        const char* name;
        uint64_t size;
    } cases[] = {{0, "unknown", 0},
                 {1, "SRAM", 32768},
                 {2, "Flash 64KB (512 Kbit)", 65536},
                 {3, "Flash 128KB (1 Mbit)", 131072},
                 {4, "EEPROM", 8192},
                 {5, "?", 0},
                 {0xFFFFFFFF, "?", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(save_type_name(c.type), c.name);
        EXPECT_EQ(save_type_default_size(c.type), c.size);
    }
    EXPECT_STREQ(save_config_source_name(0), "rom-signature");
    EXPECT_STREQ(save_config_source_name(1), "game-config");
    EXPECT_STREQ(save_config_source_name(2), "environment");
    EXPECT_STREQ(save_config_source_name(3), "unknown");
}

TEST(SaveType, NamesParseInAnyLetterCase)
{
    // Matching ignores case but covers the whole string: "sram " with a trailing space is refused,
    // and so is a bare "flash", which doesn't say which of the two flash sizes is meant.
    struct Case {
        const char* text;
        bool ok;
        uint32_t type;
    } cases[] = {{"sram", true, 1},     {"SRAM", true, 1},    {"eeprom", true, 4},    {"EEProm", true, 4},
                 {"flash512", true, 2}, {"Flash1M", true, 3}, {"FLASH1M", true, 3},   {"flash", false, 0},
                 {"", false, 0},        {"sram ", false, 0},  {"flash128", false, 0}, {"none", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 0xAAAA is no valid type, so the check below can tell an untouched output from one reset
        // to 0.
        uint32_t type = 0xAAAA;
        EXPECT_EQ(save_type_from_name(c.text, &type), c.ok);
        EXPECT_EQ(type, c.ok ? c.type : 0xAAAAu) << "a refused name leaves the output alone";
    }
    // A valid name still fails when there is nowhere to store the type.
    EXPECT_FALSE(save_type_from_name("sram", nullptr));
}

TEST(SaveType, SizeMatchesType)
{
    // Type 0 pairs only with size 0, while EEPROM takes 512 or 8192 and nothing between, so 1024
    // fails. An unrecognised type such as 7 is refused even with size 0, although its default size
    // is 0.
    struct Case {
        uint32_t type;
        uint64_t size;
        bool ok;
    } cases[] = {{0, 0, true},       {0, 32768, false}, {1, 32768, true},  {1, 65536, false}, {2, 65536, true},
                 {2, 131072, false}, {3, 131072, true}, {3, 65536, false}, {4, 512, true},    {4, 8192, true},
                 {4, 1024, false},   {4, 0, false},     {7, 0, false},     {7, 32768, false}};
    for (const Case& c : cases) EXPECT_EQ(save_size_matches_type(c.type, c.size), c.ok) << c.type << " " << c.size;
}

// ---- Signature scan ----------------------------------------------------------

struct Placed {
    size_t offset;
    const char* text;
};

// Builds a zero-filled image and copies each text in without its terminator, cutting it at the end
// of the image. Every offset must be below size: a larger one would make size - p.offset wrap
// around and the copy run outside the buffer.
std::vector<uint8_t> rom_with(size_t size, const std::vector<Placed>& placed)
{
    std::vector<uint8_t> rom(size, 0x00);
    for (const Placed& p : placed) std::memcpy(&rom[p.offset], p.text, std::min(std::strlen(p.text), size - p.offset));
    return rom;
}

TEST(SaveTypeScan, SignatureTableAndAlignment)
{
    // A signature counts only at a multiple of 4 and more than 16 bytes before the end. In a
    // 0x400-byte image the limit is 0x3F0, so 0x3EC is found and 0x3F0 is not; likewise 17 bytes
    // leave offset 0 eligible and 16 bytes leave none.
    struct Case {
        const char* what;
        size_t size;
        std::vector<Placed> placed;
        GbaSaveType type;
        uint32_t offset;
        // The expected text is the matched prefix without version digits, so "FLASH1M_V103" is
        // reported as "FLASH1M_V".
        const char* signature;
    } cases[] = {
        {"first hit wins",
         0x400,
         {{0x100, "FLASH1M_V103"}, {0x200, "SRAM_V113"}},
         kSaveTypeFlash128,
         0x100,
         "FLASH1M_V"},
        {"eeprom", 0x400, {{0x20, "EEPROM_V124"}}, kSaveTypeEeprom, 0x20, "EEPROM_V"},
        {"sram", 0x400, {{0x3E8, "SRAM_V113"}}, kSaveTypeSram, 0x3E8, "SRAM_V"},
        {"flash512", 0x400, {{0x104, "FLASH512_V131"}}, kSaveTypeFlash64, 0x104, "FLASH512_V"},
        {"flash", 0x400, {{0x108, "FLASH_V126"}}, kSaveTypeFlash64, 0x108, "FLASH_V"},
        {"at offset 0", 0x40, {{0, "SRAM_V"}}, kSaveTypeSram, 0, "SRAM_V"},
        {"unaligned", 0x400, {{0x201, "SRAM_V113"}}, kSaveTypeNone, 0xFFFF, ""},
        {"unaligned before aligned", 0x400, {{0x102, "EEPROM_V"}, {0x300, "SRAM_V"}}, kSaveTypeSram, 0x300, "SRAM_V"},
        {"last offset that counts", 0x400, {{0x3EC, "SRAM_V"}}, kSaveTypeSram, 0x3EC, "SRAM_V"},
        {"within the last 16 bytes", 0x400, {{0x3F0, "SRAM_V"}}, kSaveTypeNone, 0xFFFF, ""},
        {"none", 0x400, {}, kSaveTypeNone, 0xFFFF, ""},
        {"17 bytes", 17, {{0, "SRAM_V"}}, kSaveTypeSram, 0, "SRAM_V"},
        {"16 bytes", 16, {{0, "SRAM_V"}}, kSaveTypeNone, 0xFFFF, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> rom = rom_with(c.size, c.placed);
        // Rows without a match expect 0xFFFF back, which means the detector must not write the
        // offset unless it finds something.
        uint32_t offset = 0xFFFF;
        std::string signature;
        EXPECT_EQ(detect_save_type(rom.data(), rom.size(), &offset, &signature), c.type);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(signature, c.signature);
        EXPECT_EQ(detect_save_type(rom.data(), rom.size(), nullptr, nullptr), c.type) << "outputs are optional";
    }
    // A null image yields no save type even when the stated length is non-zero.
    EXPECT_EQ(detect_save_type(nullptr, 1000, nullptr, nullptr), kSaveTypeNone);
}

TEST(SaveTypeScan, RomHeaderKeepsTheScanResult)
{
    // 0x2C0 is a multiple of 4 and well before the 0x3F0 limit, so the scan run during header
    // parsing must find it.
    std::vector<uint8_t> rom = rom_with(0x400, {{0x2C0, "FLASH1M_V103"}});
    const GbaRomHeader h = parse_rom_header(rom.data(), rom.size());
    EXPECT_EQ(h.save_type, kSaveTypeFlash128);
    EXPECT_EQ(h.save_signature_offset, 0x2C0);
    EXPECT_EQ(h.save_signature, "FLASH1M_V");
}

// ---- save_config_build -------------------------------------------------------

struct ConfigCase {
    const char* what;
    uint32_t detected;
    // Being optional separates "not configured" from an explicit 0: with 4 detected, a configured
    // 0 turns saving off instead of falling back to EEPROM.
    std::optional<uint32_t> configured;
    // 0 asks for the default size of whichever type wins; any other value must be valid for that
    // type.
    uint64_t size;
    // Null means the variable is unset. An empty string counts as set and is refused as an unknown
    // name, with no fallback to the other sources.
    const char* env;
    bool ok;
    // Compared only when ok is true; failing rows leave it empty and are checked against the
    // sentinel instead.
    SaveConfig out;
    const char* error;
};

TEST(SaveConfigBuild, SourcesInOrderOfPrecedenceAndSizes)
{
    // The type is settled first, environment over configuration over signature, and the size is
    // checked afterwards. With SRAM detected, "eeprom" in the environment and size 512, the result
    // is a 512-byte EEPROM, though 512 would be invalid for SRAM.
    const ConfigCase cases[] = {
        {"nothing at all", 0, std::nullopt, 0, nullptr, true, {kSaveTypeNone, 0, kSaveSourceRomSignature}, ""},
        {"signature alone",
         3,
         std::nullopt,
         0,
         nullptr,
         true,
         {kSaveTypeFlash128, 131072, kSaveSourceRomSignature},
         ""},
        {"game.toml over the signature", 3, 1u, 0, nullptr, true, {kSaveTypeSram, 32768, kSaveSourceGameConfig}, ""},
        {"environment over both", 3, 1u, 0, "eeprom", true, {kSaveTypeEeprom, 8192, kSaveSourceEnvironment}, ""},
        {"environment in any case",
         0,
         std::nullopt,
         0,
         "Flash1M",
         true,
         {kSaveTypeFlash128, 131072, kSaveSourceEnvironment},
         ""},
        {"eeprom keeps 512", 4, std::nullopt, 512, nullptr, true, {kSaveTypeEeprom, 512, kSaveSourceRomSignature}, ""},
        {"eeprom default 8192", 0, 4u, 0, nullptr, true, {kSaveTypeEeprom, 8192, kSaveSourceGameConfig}, ""},
        {"size applies to the environment's type",
         1,
         std::nullopt,
         512,
         "eeprom",
         true,
         {kSaveTypeEeprom, 512, kSaveSourceEnvironment},
         ""},
        {"configured none", 4, 0u, 0, nullptr, true, {kSaveTypeNone, 0, kSaveSourceGameConfig}, ""},
        {"sram 65536", 0, 1u, 65536, nullptr, false, {}, "save size 65536 is incompatible with SRAM (expected 32768)"},
        {"none with a size",
         0,
         std::nullopt,
         32768,
         nullptr,
         false,
         {},
         "save size 32768 is incompatible with unknown (expected 0)"},
        {"eeprom 1024",
         0,
         4u,
         1024,
         nullptr,
         false,
         {},
         "save size 1024 is incompatible with EEPROM (expected 512 or 8192)"},
        {"flash512 size",
         0,
         2u,
         131072,
         nullptr,
         false,
         {},
         "save size 131072 is incompatible with Flash 64KB (512 Kbit) (expected 65536)"},
        {"flash1m size",
         0,
         3u,
         65536,
         nullptr,
         false,
         {},
         "save size 65536 is incompatible with Flash 128KB (1 Mbit) (expected 131072)"},
        {"unknown environment",
         1,
         1u,
         0,
         "flash",
         false,
         {},
         "unknown OSTREL_SAVE_TYPE=\"flash\" (expected sram|eeprom|flash512|flash1m)"},
        {"empty environment counts as set",
         1,
         1u,
         0,
         "",
         false,
         {},
         "unknown OSTREL_SAVE_TYPE=\"\" (expected sram|eeprom|flash512|flash1m)"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        // 777 is not a valid size for any type, so a refused call that partly fills the output
        // shows up.
        const SaveConfig sentinel{kSaveTypeEeprom, 777, kSaveSourceEnvironment};
        SaveConfig out = sentinel;
        std::string error = "previous text";
        EXPECT_EQ(save_config_build(c.detected, c.configured, c.size, c.env, &out, &error), c.ok);
        const SaveConfig& want = c.ok ? c.out : sentinel;
        EXPECT_EQ(out.type, want.type);
        EXPECT_EQ(out.size, want.size);
        EXPECT_EQ(out.source, want.source);
        // Success must leave the caller's error string as it was, not clear it; failure must
        // replace the old text entirely.
        EXPECT_EQ(error, c.ok ? "previous text" : c.error);
    }
}

TEST(SaveConfigBuild, NullOutputAndOptionalError)
{
    std::string error;
    // The other arguments would succeed, so the null output alone causes this failure, and it is
    // reported through the error string.
    EXPECT_FALSE(save_config_build(1, std::nullopt, 0, nullptr, nullptr, &error));
    EXPECT_EQ(error, "save configuration output is null");
    SaveConfig out;
    // SRAM with 65536 bytes fails with a message to report, which exercises the error path without
    // a string to write to.
    EXPECT_FALSE(save_config_build(1, std::nullopt, 65536, nullptr, &out, nullptr));
    EXPECT_TRUE(save_config_build(1, std::nullopt, 0, nullptr, &out, nullptr));
    // Size 0 was passed, so 32768 is the SRAM default filled in by the builder.
    EXPECT_EQ(out.size, 32768u);
}

}  // namespace
