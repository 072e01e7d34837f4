/*
 * Writes short TOML texts to a temporary folder, runs them through the session's config loader and
 * compares the resulting configuration, warnings and error text with exact expectations. The first
 * tests load one file through load_text, mostly from tables of cases that start each case with a
 * fresh configuration holding preset values, so a key that changed nothing can be told from one
 * that was emptied. The later tests call load_session_config, which finds the main file, takes the
 * region from it and then applies the overlay files named after that region. Later settings
 * replace earlier ones in the same configuration object.
 */
#include "session/start/game_toml.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hardware/cart/save_type.h"
#include "support/temp_dir.h"

namespace {

using ostrel::SessionConfig;

// Fixture for tests that load a single file. The folder helpers (write, at, make_dir) come from
// the base class, and at() gives the path that expected messages and resolved paths are built
// from.
class GameToml : public ostrel_test::TempDirTest {
protected:
    // Applies `text` as a file named game.toml in the test folder.
    bool load_text(const std::string& text, SessionConfig* config, std::string* error = nullptr,
                   std::string* region = nullptr, std::vector<std::string>* warnings = nullptr)
    {
        // Each call uses the same file name, so a second call in one test replaces the earlier
        // text. The configuration is not reset here: a test that passes the same object twice sees
        // the second file applied on top of the first.
        const std::string path = write("game.toml", text);
        // The loader takes region before error, the reverse of load_text's own parameters. Both
        // are std::string pointers, so swapping them would still compile and would put the error
        // text in the region.
        return ostrel::config_load_toml(path, config, region, error, warnings);
    }

    // The warnings of a file that loads.
    std::vector<std::string> warnings_of(const std::string& text, SessionConfig* config)
    {
        std::string error;
        std::vector<std::string> warnings;
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can't be used in a
        // function that returns a value. After a failed load the caller still gets the warnings
        // collected so far.
        EXPECT_TRUE(load_text(text, config, &error, nullptr, &warnings)) << error;
        return warnings;
    }
};

// One file text and the check to run on the configuration it leaves. The check receives the
// fixture as well, because a path in the file is expected to come back resolved against the test
// folder, as in t.at("a").
struct TomlCase {
    const char* text;
    std::function<void(const GameToml& t, const SessionConfig& c)> check;
};

TEST_F(GameToml, KeysValuesQuotesCommentsAndTables)
{
    // Each row stands alone. Widths follow 240 + 2 * widescreen, so 43 gives 240 + 86 = 326; when
    // view_width = 300 follows, the later line wins. Integers take C prefixes: 0x100 is 256 and
    // 010 is octal 8. A '#' starts a comment outside quotes, so the unquoted a#b.gba is cut to "a"
    // while the quoted one stays whole.
    const TomlCase cases[] = {
        {"[rom]\npath = \"a#b.gba\"\n",
         [](const GameToml& t, const SessionConfig& c) { EXPECT_EQ(c.rom_path, t.at("a#b.gba")); }},
        {"[rom]\npath = a#b.gba\n",
         [](const GameToml& t, const SessionConfig& c) { EXPECT_EQ(c.rom_path, t.at("a")); }},
        {"[rom]\nsha1 = \"ABCDEF\"\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.rom_sha1, "abcdef"); }},
        {"[rom]\npath = TBD\nsha1 = \"TBD\"\n",
         [](const GameToml&, const SessionConfig& c) {
             // The same TBD acts differently by key: a path keeps what it had, while a digest is
             // emptied even though it held "preset" before the load.
             EXPECT_EQ(c.rom_path, "preset.gba");
             EXPECT_EQ(c.rom_sha1, "");
         }},
        {"[rom]\npath = \"\"\n", [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.rom_path, "preset.gba"); }},
        {"[rom]\ncrc32 = 0x1234abcd\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.rom_crc32, 0x1234ABCDu); }},
        {"[rom]\ncrc32 =\n", [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.rom_crc32, 0u); }},
        {"[bios]\ncrc32 = \"DEADBEEF\"\nsha1 = AbC\n",
         [](const GameToml&, const SessionConfig& c) {
             // A CRC-32 is read as hexadecimal with or without quotes and with or without the 0x
             // prefix. Digests are folded to lower case, so AbC is stored as "abc".
             EXPECT_EQ(c.bios_crc32, 0xDEADBEEFu);
             EXPECT_EQ(c.bios_sha1, "abc");
         }},
        {"[bios]\nsha1 = \"\"\n", [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.bios_sha1, ""); }},
        {"[video]\nwidescreen = 43\n", [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.view_width, 326); }},
        {"[video]\nwidescreen = 43\nview_width = 300\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.view_width, 300); }},
        {"[video]\nwidescreen = 0\nview_width = 0x100\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.view_width, 256); }},
        {"[video]\nscreen = \" lcd \"\nsharp_filter = true\naffine_filter = 1\nresize_view = false\n",
         [](const GameToml&, const SessionConfig& c) {
             // Blanks inside quotes belong to the value and are kept; those around an unquoted
             // value are trimmed, as the view_width row with its wide spacing shows.
             EXPECT_EQ(c.screen, " lcd ");
             EXPECT_TRUE(c.sharp_filter);
             EXPECT_TRUE(c.affine_filter);
             EXPECT_FALSE(c.resize_view);
         }},
        {"[bios]\nhle = 0\nhle_keep_intro = 1\nskip_intro = false\n",
         [](const GameToml&, const SessionConfig& c) {
             EXPECT_FALSE(c.bios_hle);
             EXPECT_TRUE(c.bios_hle_keep_intro);
             // This field is compared as an integer, unlike the two booleans above it: false gives
             // 0 here and true gives 1 in the next row.
             EXPECT_EQ(c.bios_skip_intro, 0);
         }},
        {"[bios]\nhle = 1\nskip_intro = true\n",
         [](const GameToml&, const SessionConfig& c) {
             EXPECT_TRUE(c.bios_hle);
             EXPECT_EQ(c.bios_skip_intro, 1);
         }},
        {"[audio]\nshadow = true\n", [](const GameToml&, const SessionConfig& c) { EXPECT_TRUE(c.audio_shadow); }},
        {"[save]\ntype = FLASH1M\nsize = 0x8000\npath = saves/g.sav\n",
         [](const GameToml& t, const SessionConfig& c) {
             // Fatal, because the next line dereferences the optional. ASSERT returns from this
             // lambda alone, so the loop goes on to the next case.
             ASSERT_TRUE(c.save_type.has_value());
             // The type name matches whatever its case: FLASH1M is accepted here although the
             // error text lists flash1m. The size 0x8000 is 8 * 4096 = 32768.
             EXPECT_EQ(*c.save_type, gba::kSaveTypeFlash128);
             EXPECT_EQ(c.save_size, 32768u);
             EXPECT_EQ(c.save_path, t.at("saves/g.sav"));
         }},
        {"[save]\ntype = \"\"\nsize = TBD\n",
         [](const GameToml&, const SessionConfig& c) {
             // An empty type and a TBD size are not errors, unlike a malformed one: the load
             // succeeds and leaves the optional without a value and the size at 0.
             EXPECT_FALSE(c.save_type.has_value());
             EXPECT_EQ(c.save_size, 0u);
         }},
        {"[save]\nsize = 010\n", [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.save_size, 8u); }},
        {"[game]\nshort_name = \"\"\n", [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.short_name, ""); }},
        // Keys before any header and under an empty or unknown table are ignored.
        {"sha1 = ffff\n[]\nsha1 = eeee\n[romx]\nsha1 = dddd\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.rom_sha1, "preset"); }},
        {"  [  video  ]  \r\n  view_width   =   320   \r\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.view_width, 320); }},
        {"[rom]\nsha1 = a=b\nsha1 = \"x # y\" # z\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.rom_sha1, "x # y"); }},
        {"[Rom]\nsha1 = 3333\n[rom]\nSHA1 = 4444\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.rom_sha1, "preset"); }},
        // Tables the session does not read are not its to judge.
        {"[[extra_func]]\naddr = 0x08000100\nentries = [\n  1,\n]\n[rom]\nsha1 = after\n",
         [](const GameToml&, const SessionConfig& c) { EXPECT_EQ(c.rom_sha1, "after"); }},
        {"[rom]\npath = \"a.gba\"\n[bios]\npath = b.bin\n",
         [](const GameToml&, const SessionConfig& c) {
             // The source is the file's name as a message would show it, without its folder, and
             // is recorded for both the quoted and the unquoted path.
             EXPECT_EQ(c.rom_path_source, "game.toml");
             EXPECT_EQ(c.bios_path_source, "game.toml");
         }},
    };
    for (const TomlCase& c : cases) {
        // Adds the file text to any failure inside the loop body, which is what tells the rows
        // apart in the output.
        SCOPED_TRACE(c.text);
        SessionConfig config;
        // These presets are what the "nothing changed" rows look for: rom_path must still be
        // "preset.gba" after an empty or TBD path, and rom_sha1 must still be "preset" when its
        // key sits under a wrong table or in the wrong case.
        config.rom_path = "preset.gba";
        config.rom_sha1 = "preset";
        config.view_width = 250;
        std::string error;
        // A failed load ends the whole test, since the check would otherwise judge a configuration
        // that was filled only in part.
        ASSERT_TRUE(load_text(c.text, &config, &error)) << error;
        c.check(*this, config);
    }
}

// A line that sets nothing (no '=', a header left open, no key) is skipped
// with a warning naming the file, the line and what was expected; the rest
// of the file still applies, in the table that was current.
TEST_F(GameToml, LinesThatSetNothingAreSkippedWithTheirLine)
{
    struct Case {
        const char* text;
        const char* warning;  // after "<path>:"
        const char* sha1;     // rom_sha1 after the file
    };
    const Case cases[] = {
        {"[rom]\n[video\nsha1 = later\n", "2: [video is skipped (expected ']' at the end of the table header)",
         "later"},
        {"[rom]\nsha1 = x\n[\n", "3: [ is skipped (expected ']' at the end of the table header)", "x"},
        {"[rom]\nsha1\nsha1 = later\n", "2: sha1 is skipped (expected key = value)", "later"},
        {"[rom]\nsha1 = kept\n[video]\n= 300\n", "4: = 300 is skipped (expected a key before '=')", "kept"},
        {"bare\n[rom]\nsha1 = x\n", "1: bare is skipped (expected key = value)", "x"},
        // The line is quoted with its control bytes escaped.
        {"[rom]\nsha1 = kept\n\x1B[2J\n", "3: \\x1B[2J is skipped (expected key = value)", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SessionConfig config;
        std::string error;
        std::vector<std::string> warnings;
        EXPECT_TRUE(load_text(c.text, &config, &error, nullptr, &warnings));
        // Comparing whole vectors checks the count too: a second warning for the same line, or
        // none, fails just as a wrong text does.
        EXPECT_EQ(warnings, std::vector<std::string>{at("game.toml") + ":" + c.warning});
        EXPECT_EQ(config.rom_sha1, c.sha1);
    }
}

// An opening '"' that is never closed is part of the value (a '#' after it
// starts no comment), with a warning naming the line.
TEST_F(GameToml, UnclosedQuoteStaysInTheValueWithAWarning)
{
    struct Case {
        const char* text;
        const char* short_name;
        const char* warning;  // after "<path>:"; "" for none
    };
    // The value starts with the quote character itself, so "open without its end is stored as five
    // characters, and a lone quote as one. In the second row the '#' stays in the value because
    // the quote was still open when it was met.
    const Case cases[] = {
        {"[game]\nshort_name = \"open\n", "\"open",
         "2: [game] short_name = \"open has a '\"' that is never closed; it is kept in the value"},
        {"[game]\nshort_name = \"open # not a comment\n", "\"open # not a comment",
         "2: [game] short_name = \"open # not a comment has a '\"' that is never closed; it is kept in the value"},
        {"[game]\nshort_name = \"\n", "\"",
         "2: [game] short_name = \" has a '\"' that is never closed; it is kept in the value"},
        // Quotes that close, and quotes after a comment began, are no fault.
        {"[game]\nshort_name = \"a # b\" # c \"\n", "a # b", ""},
        {"[game]\nshort_name = a\"b\"\n", "a\"b\"", ""},
        // Nor in a key the loader does not read, or a table it leaves alone.
        {"[game]\nnickname = \"open\n[[extra_func]]\nname = \"open\n", "preset", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SessionConfig config;
        // The last row needs this: its unclosed quotes belong to a key and a table that are not
        // read, so short_name must come out untouched.
        config.short_name = "preset";
        const std::vector<std::string> warnings = warnings_of(c.text, &config);
        EXPECT_EQ(config.short_name, c.short_name);
        // Tests the first character for the terminator. Comparing the pointer with "" would
        // compare addresses, not text.
        if (*c.warning == 0) {
            EXPECT_EQ(warnings, std::vector<std::string>{});
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{at("game.toml") + ":" + c.warning});
        }
    }
}

// A value the loader ignores, or reads as false or 0, leaves the rest of the
// file to apply and gets one warning with the file, the line and the value.
TEST_F(GameToml, ValuesOutsideTheirRulesAreIgnoredOrReadAsFalseWithAWarning)
{
    struct Case {
        const char* text;     // a [video] or [bios] line 2, then "[rom] sha1 = after"
        const char* warning;  // after "<path>:"
        std::function<void(const SessionConfig& c)> check;
    };
    // The widescreen limit keeps 240 + 2 * n within a 32-bit int: 1073741703 gives 2147483646,
    // while 1073741704 would give 2147483648, one past the largest value. An ignored width leaves
    // the preset 250, whereas a bad boolean or CRC-32 does overwrite its field, with false or 0.
    const Case cases[] = {
        {"[video]\nview_width = 200\n", "2: [video] view_width = 200 is ignored (expected an integer of at least 240)",
         [](const SessionConfig& c) { EXPECT_EQ(c.view_width, 250); }},
        {"[video]\nview_width = wide\n",
         "2: [video] view_width = wide is ignored (expected an integer of at least 240)",
         [](const SessionConfig& c) { EXPECT_EQ(c.view_width, 250); }},
        {"[video]\nwidescreen = -1\n",
         "2: [video] widescreen = -1 is ignored (expected an integer from 0 to 1073741703)",
         [](const SessionConfig& c) { EXPECT_EQ(c.view_width, 250); }},
        {"[video]\nwidescreen = 1073741704\n",
         "2: [video] widescreen = 1073741704 is ignored (expected an integer from 0 to 1073741703)",
         [](const SessionConfig& c) { EXPECT_EQ(c.view_width, 250); }},
        {"[bios]\nhle = yes\n", "2: [bios] hle = yes is read as false (only true or 1 mean true)",
         [](const SessionConfig& c) { EXPECT_FALSE(c.bios_hle); }},
        {"[video]\nresize_view = TRUE\n", "2: [video] resize_view = TRUE is read as false (only true or 1 mean true)",
         [](const SessionConfig& c) { EXPECT_FALSE(c.resize_view); }},
        {"[bios]\nskip_intro = on\n", "2: [bios] skip_intro = on is read as false (only true or 1 mean true)",
         [](const SessionConfig& c) { EXPECT_EQ(c.bios_skip_intro, 0); }},
        {"[rom]\ncrc32 = xyz\n",
         "2: [rom] crc32 = xyz is read as 0, so the CRC-32 is not checked (expected up to 8 hexadecimal digits)",
         [](const SessionConfig& c) { EXPECT_EQ(c.rom_crc32, 0u); }},
        {"[bios]\ncrc32 = 123456789\n",
         "2: [bios] crc32 = 123456789 is read as 0, so the CRC-32 is not checked (expected up to 8 hexadecimal "
         "digits)",
         [](const SessionConfig& c) { EXPECT_EQ(c.bios_crc32, 0u); }},
        // The value is quoted with its control bytes escaped.
        {"[audio]\nshadow = \"\x1B]0;x\x07\"\n",
         "2: [audio] shadow = \\x1B]0;x\\x07 is read as false (only true or 1 mean true)",
         [](const SessionConfig& c) { EXPECT_FALSE(c.audio_shadow); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SessionConfig config;
        // The presets are chosen to differ from what a bad value is read as: true for the booleans
        // expected to become false, and 7 for the checksums expected to become 0. Without them a
        // loader that skipped the line would pass as well. The 250 works the other way round,
        // since an ignored width has to survive.
        config.view_width = 250;
        config.bios_hle = true;
        config.resize_view = true;
        config.audio_shadow = true;
        config.rom_crc32 = 7;
        config.bios_crc32 = 7;
        std::string error;
        std::vector<std::string> warnings;
        // The added [rom] lines show that loading went on after the bad value. For the row that
        // already opens [rom] the table is simply opened a second time, which is accepted without
        // a warning.
        ASSERT_TRUE(load_text(std::string(c.text) + "[rom]\nsha1 = after\n", &config, &error, nullptr, &warnings))
            << error;
        EXPECT_EQ(warnings, std::vector<std::string>{at("game.toml") + ":" + c.warning});
        c.check(config);
        EXPECT_EQ(config.rom_sha1, "after");
    }

    // Nothing to say about a value within its rules or one left empty.
    SessionConfig config;
    // A checksum written as 0 ends up the same as an unreadable one, but it is a valid value and
    // so gets no warning. The empty and TBD entries cover a boolean, a checksum-free start and
    // both width keys in the same way.
    const std::vector<std::string> warnings = warnings_of(
        "[bios]\nhle = false\nskip_intro = 0\nhle_keep_intro =\ncrc32 = 0x00000000\n[rom]\ncrc32 = "
        "0\n[video]\nview_width = TBD\nwidescreen =\nsharp_filter = \"\"\n",
        &config);
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

// A key given again is warned about with what its later line did, key by
// key: a value the key takes is used; an empty or TBD value empties a text
// or digest key and reads as false or 0 for a boolean or a CRC-32; for a
// path, an integer or the save type it changes nothing, and neither does an
// ignored value. The warning says what the configuration then holds.
TEST_F(GameToml, AKeyGivenAgainSaysWhatTheLaterValueLeaves)
{
    // A case may expect several warnings, in the order in which they are met. The check also takes
    // the region, because that value is handed back beside the configuration and not in it.
    struct Case {
        const char* text;
        std::vector<std::string> warnings;  // after "<path>:"
        std::function<void(const GameToml& t, const SessionConfig& c, const std::string& region)> holds;
    };
    // Shared middle part of the save path warnings. The line number is put in front of it, and
    // what the later value did is put after it.
    const std::string save = ": [save] path is given again (first on line 2); ";
    const Case cases[] = {
        // Text.
        {"[video]\nscreen = backlit\nscreen = TBD\n",
         {"3: [video] screen is given again (first on line 2); this later TBD stands for no value and empties the "
          "value from line 2"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.screen, ""); }},
        {"[game]\nshort_name = demo\nshort_name = \"\"\n",
         {"3: [game] short_name is given again (first on line 2); this later value is empty and empties the value "
          "from line 2"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.short_name, ""); }},
        {"[game]\ndefault_region = eu\ndefault_region = TBD\n",
         {"3: [game] default_region is given again (first on line 2); this later TBD stands for no value and "
          "empties the value from line 2"},
         [](const GameToml&, const SessionConfig&, const std::string& region) { EXPECT_EQ(region, ""); }},
        // Digests: an emptied ROM digest is one the start then refuses.
        {"[rom]\nsha1 = ABC\nsha1 = TBD\n",
         {"3: [rom] sha1 is given again (first on line 2); this later TBD stands for no value and empties the value "
          "from line 2"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.rom_sha1, ""); }},
        {"[bios]\nsha1 = abc\nsha1 = DEF\n",
         {"3: [bios] sha1 is given again (first on line 2); this later value is used"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.bios_sha1, "def"); }},
        // CRC-32s and booleans.
        {"[rom]\ncrc32 = 0x1234\ncrc32 = TBD\n",
         {"3: [rom] crc32 is given again (first on line 2); this later TBD stands for no value and reads as 0 (not "
          "checked) in place of the value from line 2"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.rom_crc32, 0u); }},
        {"[bios]\nhle = true\nhle =\n",
         {"3: [bios] hle is given again (first on line 2); this later value is empty and reads as false in place "
          "of the value from line 2"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_FALSE(c.bios_hle); }},
        {"[video]\nsharp_filter = 0\nsharp_filter = 1\n",
         {"3: [video] sharp_filter is given again (first on line 2); this later value is used"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_TRUE(c.sharp_filter); }},
        // Paths.
        {"[save]\npath = a.sav\npath = b.sav\n",
         {"3" + save + "this later value is used"},
         [](const GameToml& t, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.save_path, t.at("b.sav")); }},
        {"[save]\npath = a.sav\npath = TBD\n",
         {"3" + save + "this later value changes nothing, so the value from line 2 stays"},
         [](const GameToml& t, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.save_path, t.at("a.sav")); }},
        {"[save]\npath = a.sav\npath = \"\"\npath = b.sav\npath =\n",
         {"3" + save + "this later value changes nothing, so the value from line 2 stays",
          "4" + save + "this later value is used",
          "5" + save + "this later value changes nothing, so the value from line 4 stays"},
         [](const GameToml& t, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.save_path, t.at("b.sav")); }},
        {"[save]\npath = TBD\npath =\n",
         {"3" + save + "this later value changes nothing either"},
         [](const GameToml& t, const SessionConfig& c, const std::string&) {
             // Neither line gave a path, so the one set before the load is still there; this is
             // why the warning ends in "either" and names no line whose value stays.
             EXPECT_EQ(c.save_path, t.at("preset.sav"));
         }},
        {"[rom]\npath = a.gba\npath = TBD\n",
         {"3: [rom] path is given again (first on line 2); this later value changes nothing, so the value from "
          "line 2 stays"},
         [](const GameToml& t, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.rom_path, t.at("a.gba")); }},
        // Integers and the save type.
        {"[video]\nview_width = 300\nview_width = TBD\n",
         {"3: [video] view_width is given again (first on line 2); this later value changes nothing, so the value "
          "from line 2 stays"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.view_width, 300); }},
        {"[video]\nwidescreen = 10\nwidescreen = 20\n",
         {"3: [video] widescreen is given again (first on line 2); this later value is used"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.view_width, 280); }},
        {"[save]\ntype = sram\ntype =\n",
         {"3: [save] type is given again (first on line 2); this later value changes nothing, so the value from "
          "line 2 stays"},
         [](const GameToml&, const SessionConfig& c, const std::string&) {
             // Compares two optionals, so a missing type fails the check without being
             // dereferenced.
             EXPECT_EQ(c.save_type, std::optional<uint32_t>(gba::kSaveTypeSram));
         }},
        // An ignored value gets its own warning first.
        {"[video]\nview_width = 300\nview_width = 100\n",
         {"3: [video] view_width = 100 is ignored (expected an integer of at least 240)",
          "3: [video] view_width is given again (first on line 2); this later value changes nothing, so the value "
          "from line 2 stays"},
         [](const GameToml&, const SessionConfig& c, const std::string&) { EXPECT_EQ(c.view_width, 300); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SessionConfig config;
        // Absolute presets, so that a path left alone has the same form as one the loader
        // resolved. The region starts as "preset" to show that a TBD region clears the caller's
        // string.
        config.save_path = at("preset.sav");
        config.rom_path = at("preset.gba");
        std::string region = "preset";
        std::string error;
        std::vector<std::string> warnings;
        ASSERT_TRUE(load_text(c.text, &config, &error, &region, &warnings)) << error;
        std::vector<std::string> want;
        // The cases leave out the file path because the temporary folder is known only while the
        // test runs.
        for (const std::string& w : c.warnings) want.push_back(at("game.toml") + ":" + w);
        EXPECT_EQ(warnings, want);
        c.holds(*this, config, region);
    }
}

TEST_F(GameToml, AKeyGivenAgainWarnsAndTheLastOneWins)
{
    SessionConfig config;
    const std::vector<std::string> warnings = warnings_of(
        "[rom]\nsha1 = first\n[video]\nview_width = 300\n[rom]\nsha1 = second\nextra = 1\nextra = "
        "2\n[video]\nwidescreen = 43\n",
        &config);
    EXPECT_EQ(config.rom_sha1, "second");
    EXPECT_EQ(config.view_width, 326);
    // A key the loader does not read is not its to judge; view_width and
    // widescreen are two keys.
    EXPECT_EQ(warnings, std::vector<std::string>{at("game.toml") +
                                                 ":6: [rom] sha1 is given again (first on line 2); this later value "
                                                 "is used"});
}

TEST_F(GameToml, ByteOrderMarkIsSkipped)
{
    // Both loads share this object. The first sets "abc"; in the second the mark makes the key
    // something other than sha1, so the "x" is dropped as an unknown key's value and the digest
    // stays.
    SessionConfig config;
    EXPECT_EQ(warnings_of("\xEF\xBB\xBF[rom]\r\nsha1 = ABC\r\n", &config), std::vector<std::string>{});
    EXPECT_EQ(config.rom_sha1, "abc");
    // Only at the start of the file: elsewhere it is part of the key.
    EXPECT_EQ(warnings_of("[rom]\n\xEF\xBB\xBFsha1 = x\n", &config), std::vector<std::string>{});
    EXPECT_EQ(config.rom_sha1, "abc");
}

// Without a list the warnings go to standard error as they are met.
TEST_F(GameToml, WarningsArePrintedWhenNotCollected)
{
    SessionConfig config;
    // Capturing has to begin before the load, because the warning is written during it.
    // GetCapturedStderr ends the capture and returns the text.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_text("[bios]\nhle = yes\n", &config));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ostrel:runtime] warning: " + at("game.toml") +
                  ":2: [bios] hle = yes is read as false (only true or 1 mean true)\n");
}

TEST_F(GameToml, RegionIsHandedBackOnlyWhenAskedFor)
{
    SessionConfig config;
    std::string region;
    ASSERT_TRUE(load_text("[game]\ndefault_region = usa\nshort_name = demo\n", &config, nullptr, &region));
    EXPECT_EQ(region, "usa");
    EXPECT_EQ(config.short_name, "demo");
    // Passing null for the region is allowed even when the file sets one: the load still succeeds.
    ASSERT_TRUE(load_text("[game]\ndefault_region = eur\n", &config, nullptr, nullptr));
}

// A malformed save type or size fails the load, unlike the bad values above that only warn.
// Loading stops at that line: sha1 = kept was applied before it and remains, and sha1 = later is
// not reached. A caller must therefore expect a partly filled configuration after a failure.
TEST_F(GameToml, InvalidSaveValuesFailAndKeepEarlierSettings)
{
    struct Case {
        const char* text;
        std::string message;
    };
    const std::string path = at("game.toml");
    const std::string size_error = "invalid [save].size value in " + path;
    // The whole size text has to be a number: 32k has a trailing letter, " 5" keeps its blank
    // because of the quotes, and -1 is negative. The long number is 2 to the power 64, one more
    // than 64 unsigned bits can hold. These errors name the file but not the line.
    const Case cases[] = {
        {"[rom]\nsha1 = kept\n[save]\ntype = flash\n[rom]\nsha1 = later\n",
         "invalid [save].type value \"flash\" in " + path + " (expected sram|eeprom|flash512|flash1m)"},
        {"[rom]\nsha1 = kept\n[save]\nsize = 32k\n[rom]\nsha1 = later\n", size_error},
        {"[rom]\nsha1 = kept\n[save]\nsize = -1\n", size_error},
        {"[rom]\nsha1 = kept\n[save]\nsize = 18446744073709551616\n", size_error},
        {"[rom]\nsha1 = kept\n[save]\nsize = \" 5\"\n", size_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SessionConfig config;
        std::string error;
        EXPECT_FALSE(load_text(c.text, &config, &error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(config.rom_sha1, "kept");
    }
    SessionConfig config;
    // The largest accepted size, 2 to the power 64 minus 1, is the neighbour of the value rejected
    // above.
    ASSERT_TRUE(load_text("[save]\nsize = 18446744073709551615\n", &config));
    EXPECT_EQ(config.save_size, 18446744073709551615ull);
}

// The size's file and line go with it, for the check against the save type
// that comes later; a size left empty keeps the one before.
TEST_F(GameToml, SaveSizeRemembersWhereItWasGiven)
{
    SessionConfig config;
    ASSERT_TRUE(load_text("[save]\nsize = 12\nsize = TBD\n", &config));
    EXPECT_EQ(config.save_size, 12u);
    EXPECT_EQ(config.save_size_source, at("game.toml") + ":2");
    ASSERT_TRUE(load_text("[game]\n[save]\n\nsize = 0x200\n", &config));
    EXPECT_EQ(config.save_size_source, at("game.toml") + ":4");
}

TEST_F(GameToml, UnopenableFileIsAnError)
{
    SessionConfig config;
    std::string error;
    EXPECT_FALSE(ostrel::config_load_toml(at("nothing.toml"), &config, nullptr, &error));
    EXPECT_EQ(error, "could not open config " + at("nothing.toml"));
    // A folder does exist under its name, so it gets its own reason after the path, where a
    // missing file gets none.
    make_dir("folder.toml");
    EXPECT_FALSE(ostrel::config_load_toml(at("folder.toml"), &config, nullptr, &error));
    EXPECT_EQ(error, "could not open config " + at("folder.toml") + ": a directory");
}

TEST_F(GameToml, TrimAndPathResolution)
{
    // The second argument is the number of characters to look at: six blanks, three of text and
    // six blanks make 15. Trimming stops at the first non-blank from either end, so the blank
    // inside "a b" stays. With a count of 1 below, nothing after the "x" is seen.
    EXPECT_EQ(ostrel::config_trim(" \t\r\n\v\fa b\f\v\n\r\t ", 15), "a b");
    EXPECT_EQ(ostrel::config_trim("  ", 2), "");
    EXPECT_EQ(ostrel::config_trim("xy  ", 1), "x");
    // Dots and doubled slashes are folded away: "roms/.." cancels out here, and ".." in the next
    // line removes "demo" from the base. An absolute path ignores the base but is folded too.
    EXPECT_EQ(ostrel::config_resolve_path("/games/demo", "roms/../roms/./a.gba"), "/games/demo/roms/a.gba");
    EXPECT_EQ(ostrel::config_resolve_path("/games/demo", "../bios//b.bin"), "/games/bios/b.bin");
    EXPECT_EQ(ostrel::config_resolve_path("/games/demo", "/abs/./x/../c.gba"), "/abs/c.gba");
}

// Fixture for the whole stage: load_session_config reads config_path from the configuration
// itself, then the overlays. The tests write to the test folder and expect relative config paths
// to start there, with an untouched configuration naming game.toml.
class SessionConfigFiles : public GameToml {
protected:
    bool load(SessionConfig* config, std::string* error) { return ostrel::load_session_config(config, error); }
};

TEST_F(SessionConfigFiles, MissingOrEmptyConfigPathLoadsNothing)
{
    SessionConfig config;
    std::string error;
    // Has to run before game.toml is written below, as it covers the default path with no file
    // behind it.
    EXPECT_TRUE(load(&config, &error));
    config.config_path = "absent/other.toml";
    EXPECT_TRUE(load(&config, &error));
    config.config_path = "";
    write("game.toml", "[rom]\nsha1 = abc\n");
    EXPECT_TRUE(load(&config, &error));
    // The file exists by now, so the empty digest shows that an empty config_path turns loading
    // off and does not fall back to the default name.
    EXPECT_EQ(config.rom_sha1, "");
    EXPECT_TRUE(error.empty());
}

TEST_F(SessionConfigFiles, FolderInPlaceOfTheFileFailsWithItsAbsolutePath)
{
    make_dir("sub/game.toml");
    SessionConfig config;
    // The "./" checks that the path in the error has been made absolute and folded, not copied
    // from the setting.
    config.config_path = "sub/./game.toml";
    std::string error;
    EXPECT_FALSE(load(&config, &error));
    EXPECT_EQ(error, "could not open config " + at("sub/game.toml") + ": a directory");
}

TEST_F(SessionConfigFiles, RegionOverlaysLoadInOrderFromTheConfigFolder)
{
    // With region usa and short name demo_game the overlays are config/usa.toml,
    // config/demo_game_usa.toml and config/demogame_usa.toml, the last with the underscore
    // removed. The width goes 250, 260, 270, 280, so 280 proves the order. The digest is last set
    // by usa.toml and the checksum by the second overlay, so keys that later files leave out
    // survive.
    write("g/game.toml",
          "[game]\ndefault_region = usa\nshort_name = demo_game\n[rom]\nsha1 = main\n[video]\nview_width = 250\n");
    write("g/config/usa.toml", "[rom]\nsha1 = region\ncrc32 = 1\n[video]\nview_width = 260\n");
    write("g/config/demo_game_usa.toml", "[rom]\ncrc32 = 2\n[video]\nview_width = 270\n");
    write("g/config/demogame_usa.toml", "[video]\nview_width = 280\n[bios]\npath = b.bin\n");
    SessionConfig config;
    config.config_path = at("g/game.toml");
    std::string error;
    ASSERT_TRUE(load(&config, &error)) << error;
    EXPECT_EQ(config.rom_sha1, "region");
    EXPECT_EQ(config.rom_crc32, 2u);
    EXPECT_EQ(config.view_width, 280);
    // A relative path in an overlay starts in the overlay's own folder.
    EXPECT_EQ(config.bios_path, at("g/config/b.bin"));
}

TEST_F(SessionConfigFiles, ShortNameWithoutUnderscoreFormsTwoCandidates)
{
    write("game.toml", "[game]\ndefault_region = usa\nshort_name = demo\n");
    // Removing underscores from demo changes nothing, so besides the region file there is just
    // demo_usa.toml. Each of the two sets a different key, which shows that both were applied.
    write("config/usa.toml", "[video]\nview_width = 260\n");
    write("config/demo_usa.toml", "[rom]\nsha1 = second\n");
    SessionConfig config;
    std::string error;
    ASSERT_TRUE(load(&config, &error)) << error;
    EXPECT_EQ(config.view_width, 260);
    EXPECT_EQ(config.rom_sha1, "second");
}

TEST_F(SessionConfigFiles, ShortNameFromRunOptionsNamesTheOverlayWhenTheFileSetsNone)
{
    write("game.toml", "[game]\ndefault_region = jpn\n");
    write("config/my_game_jpn.toml", "[rom]\nsha1 = named\n");
    write("config/mygame_jpn.toml", "[rom]\ncrc32 = 5\n");
    SessionConfig config;
    // Set before the load, as run options would be. game.toml gives no short name, so this one
    // stays and names both overlays, with and without the underscore.
    config.short_name = "my_game";
    std::string error;
    ASSERT_TRUE(load(&config, &error)) << error;
    EXPECT_EQ(config.rom_sha1, "named");
    EXPECT_EQ(config.rom_crc32, 5u);
}

TEST_F(SessionConfigFiles, OverlaysCannotChooseTheRegion)
{
    write("game.toml", "[game]\ndefault_region = usa\n");
    write("config/usa.toml", "[game]\ndefault_region = eur\n[rom]\nsha1 = usa\n");
    write("config/eur.toml", "[rom]\nsha1 = eur\n");
    SessionConfig config;
    std::string error;
    ASSERT_TRUE(load(&config, &error)) << error;
    // If the overlay's eur had been taken as the region, eur.toml would have replaced this digest
    // with "eur".
    EXPECT_EQ(config.rom_sha1, "usa");

    // Without a region in the main file no overlay is read at all.
    write("game.toml", "[rom]\nsha1 = main\n");
    // A new object, as the first one already holds "usa". config/usa.toml is still in the folder,
    // so "main" shows that it was not picked up.
    SessionConfig plain;
    ASSERT_TRUE(load(&plain, &error)) << error;
    EXPECT_EQ(plain.rom_sha1, "main");
}

TEST_F(SessionConfigFiles, WarningsOfEachFileNameThatFile)
{
    write("game.toml", "[game]\ndefault_region = usa\n[bios]\nhle = on\n");
    write("config/usa.toml", "[video]\nview_width = 100\n");
    SessionConfig config;
    std::string error;
    std::vector<std::string> warnings;
    // Calls the loader directly because the fixture's load() passes no list for the warnings.
    ASSERT_TRUE(ostrel::load_session_config(&config, &error, &warnings)) << error;
    // The outer parentheses keep the comma between the two strings from splitting the macro's
    // arguments. The main file's warning comes first because it is read before its overlay.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            at("game.toml") + ":4: [bios] hle = on is read as false (only true or 1 mean true)",
                            at("config/usa.toml") +
                                ":2: [video] view_width = 100 is ignored (expected an integer of at least 240)"}));
}

TEST_F(SessionConfigFiles, BadOverlayFailsTheStageWithTheOverlayPath)
{
    write("game.toml", "[game]\ndefault_region = usa\n");
    write("config/usa.toml", "[save]\nsize = lots\n");
    SessionConfig config;
    std::string error;
    EXPECT_FALSE(load(&config, &error));
    EXPECT_EQ(error, "invalid [save].size value in " + at("config/usa.toml"));

    // Emptying this overlay makes it load without error, so the second failure can come only from
    // the folder that stands in place of x_usa.toml.
    write("config/usa.toml", "");
    make_dir("config/x_usa.toml");
    // game.toml sets no short name, so this value forms the overlay name x_usa.toml. An overlay
    // may be absent, but one that is present and can't be read fails the stage.
    config.short_name = "x";
    EXPECT_FALSE(load(&config, &error));
    EXPECT_EQ(error, "could not open config " + at("config/x_usa.toml") + ": a directory");
}

}  // namespace
