// ostrel-gen's configuration reader and the seeds it gives the finder.
#include "armv4t/arm_codegen/gen_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/le_bytes.h"

namespace {

using ostrel::GenConfig;
using ostrel::JumpTableEntriesMode;

// Parses text that the test expects to be accepted. The function returns a value, so it can only
// use EXPECT_TRUE, as gtest's ASSERT macros need a void function. A rejected text is therefore
// recorded as a failure and the caller still gets the config, which is why callers check the list
// sizes with ASSERT_EQ before they index. The name "game.toml" is only a label for error messages;
// no file is opened.
GenConfig parse_ok(const std::string& text)
{
    GenConfig config;
    std::string error;
    EXPECT_TRUE(ostrel::parse_gen_config(text, "game.toml", config, error)) << error;
    return config;
}

// Returns the message for text that must be rejected. It also demands that the rejected text
// leaves no entries behind, so every row that uses it checks both the wording and the empty
// result.
std::string parse_error(const std::string& text)
{
    GenConfig config;
    std::string error;
    EXPECT_FALSE(ostrel::parse_gen_config(text, "game.toml", config, error)) << text;
    EXPECT_TRUE(config.extra_funcs.empty() && config.jump_tables.empty());
    return error;
}

// A proposal as the miss log writes it, header and candidate comment included.
const char kProposal[] =
    "# recomp_master_misses.toml.frag \xE2\x80\x94 AUTO-GENERATED proposal.\n"
    "# These guest PCs were reached by runtime_dispatch with no generated\n"
    "# function and were bridged through the interpreter this session.\n"
    "# config; this file is NEVER auto-merged (house rule: \"Never\n"
    "# auto-write game.toml\").\n"
    "#\n"
    "# game:  OSTREL DEMO\n# code:  ODMO\n# sha1:  (unknown)\n\n"
    "# \xE2\x94\x80\xE2\x94\x80 JUMP-TABLE CANDIDATE: 3 consecutive thumb misses in [0x08000100, 0x08000180] "
    "\xE2\x94\x80\xE2\x94\x80\n"
    "# add `[[jump_table]] addr=<base> stride=4 count=<CMP bound> format=\"abs32\" entries_mode=\"auto\"`.\n"
    "[[extra_func]]\n"
    "addr = 0x08000100\n"
    "mode = \"thumb\"\n"
    "note = \"proposed from self-heal miss-log; bridged x3; part of a JUMP-TABLE CANDIDATE (prefer a sized "
    "[[jump_table]])\"\n"
    "\n"
    "[[extra_func]]\n"
    "addr = 0x08000200\n"
    "mode = \"arm\"\n"
    "note = \"proposed from self-heal miss-log; bridged x1\"\n"
    "\n";

TEST(GenConfigParse, ReadsTheProposalFormat)
{
    const GenConfig config = parse_ok(kProposal);
    ASSERT_EQ(config.extra_funcs.size(), 2u);
    // Entries keep the order of the text, so index 0 is the Thumb proposal and index 1 the ARM
    // one.
    EXPECT_EQ(config.extra_funcs[0].addr, 0x08000100u);
    EXPECT_EQ(config.extra_funcs[0].thumb, 1u);
    EXPECT_TRUE(config.extra_funcs[0].name.empty());
    // The note holds "[[jump_table]]" inside a quoted value. It must come back as text and must
    // not open a new table.
    EXPECT_EQ(config.extra_funcs[0].note,
              "proposed from self-heal miss-log; bridged x3; part of a JUMP-TABLE CANDIDATE (prefer a sized "
              "[[jump_table]])");
    EXPECT_EQ(config.extra_funcs[0].line, 13);
    EXPECT_EQ(config.extra_funcs[1].addr, 0x08000200u);
    EXPECT_EQ(config.extra_funcs[1].thumb, 0u);
    // The words [[jump_table]] occur twice in the proposal, once in a comment and once in a note,
    // and neither may produce an entry.
    EXPECT_TRUE(config.jump_tables.empty());
}

TEST(GenConfigParse, ReadsJumpTablesAndNames)
{
    // The second table is written differently on purpose: a decimal address, a single-quoted mode,
    // and no stride or format, so it also covers the defaults.
    const GenConfig config = parse_ok(
        "[[jump_table]]\naddr = 0x0800_1000\nstride = 4\ncount = 6\nformat = \"abs32\"\nentries_mode = \"auto\"\n"
        "[[jump_table]]\naddr = 134225920\ncount = 2\nentries_mode = 'thumb'\n"
        "[[extra_func]]\naddr = 0x08000300\nmode = \"thumb\"\nname = \"Title_Menu_2\"\n");
    ASSERT_EQ(config.jump_tables.size(), 2u);
    EXPECT_EQ(config.jump_tables[0].addr, 0x08001000u);
    EXPECT_EQ(config.jump_tables[0].stride, 4u);
    EXPECT_EQ(config.jump_tables[0].count, 6u);
    EXPECT_EQ(config.jump_tables[0].entries_mode, JumpTableEntriesMode::kAuto);
    // 134225920 is 134217728 + 8192, that is 0x08000000 + 0x2000.
    EXPECT_EQ(config.jump_tables[1].addr, 0x08002000u);
    // The text gives no stride for this table, so 4 is the default.
    EXPECT_EQ(config.jump_tables[1].stride, 4u);
    EXPECT_EQ(config.jump_tables[1].entries_mode, JumpTableEntriesMode::kThumb);
    ASSERT_EQ(config.extra_funcs.size(), 1u);
    EXPECT_EQ(config.extra_funcs[0].name, "Title_Menu_2");
}

TEST(GenConfigParse, OtherTablesAreReadAndIgnored)
{
    // The text walks through TOML forms the reader has to get past without using them: multi-line
    // and literal strings, arrays with comments inside, inline tables, dotted and quoted keys,
    // dates, and prefixed numbers. The value of big is the largest signed 64-bit integer, one
    // below the number that the error test expects to be refused. The last line puts a key called
    // extra_func inside [game.sub], where it is an ordinary key.
    const GenConfig config = parse_ok(
        "# game.toml\n"
        "title = \"Demo\"   # trailing comment\n"
        "[rom]\npath = 'C:\\roms\\demo.gba'\nsha1 = \"\"\"\nabc\\\n   def\"\"\"\n"
        "[game]\nshort_name = \"demo\"\nregions = [\"usa\", \"eur\",\n  # inside an array\n]\n"
        "speed = 1.5e0\nscale = -inf\nflag = true\nwhen = 1979-05-27T07:32:00Z\n"
        "\"quoted key\" = { a = 1, b.c = [1, [2, 3]] }\n"
        "dotted.key = 0o17\nbits = 0b1010\nbig = +9_223_372_036_854_775_807\n"
        "literal = '''\nraw \\n text'''\nunicode = \"\\u00E9\\U0001F600\"\n"
        "[[extra_func]]\naddr = 0x08000000\nmode = \"arm\"\n"
        "[game.sub]\nextra_func = 1\n");
    // Only the [[extra_func]] header counts. The key of the same name under [game.sub] adds
    // nothing and raises no error.
    ASSERT_EQ(config.extra_funcs.size(), 1u);
    EXPECT_EQ(config.extra_funcs[0].addr, 0x08000000u);
}

// One row of a rejection table, used both for parse errors and for errors found against the image.
// The text is turned into a std::string from a plain pointer, so a row cannot contain a zero byte.
struct ErrorCase {
    const char* what;
    const char* text;
    // The complete message, compared word for word including the line number. Changing any wording
    // in the reader means changing the row here.
    const char* message;
};

TEST(GenConfigParse, BadInputGivesALineAndAReason)
{
    const ErrorCase cases[] = {
        {"unterminated string", "[[extra_func]]\naddr = 0x08000000\nmode = \"thumb\n",
         "game.toml:3: unterminated string"},
        {"missing equals", "[[extra_func]]\naddr 0x08000000\n", "game.toml:2: expected '=' after the key"},
        {"duplicate key", "[[extra_func]]\naddr = 1\naddr = 2\n", "game.toml:3: key 'addr' is defined twice"},
        {"duplicate table", "[rom]\n[rom]\n", "game.toml:2: table [rom] is defined twice"},
        {"text after a value", "a = 1 2\n", "game.toml:1: unexpected text after the value"},
        {"unterminated header", "[[extra_func]\n", "game.toml:1: unterminated table header"},
        {"unterminated array", "a = [1, 2\n", "game.toml:2: unterminated array"},
        {"bad escape", "a = \"\\q\"\n", "game.toml:1: unknown escape sequence in a string"},
        {"missing value", "a =\n", "game.toml:1: expected a value"},
        {"leading zeros", "[[extra_func]]\naddr = 08\n", "game.toml:2: bad number '08': leading zeros"},
        {"bad underscore", "a = 1__0\n", "game.toml:1: bad number '1__0'"},
        {"bad hex digit", "a = 0x8G\n", "game.toml:1: bad number '0x8G'"},
        {"signed hex", "a = -0x10\n", "game.toml:1: bad number '-0x10': a prefixed integer takes no sign"},
        {"integer overflow", "a = 9223372036854775808\n", "game.toml:1: bad number '9223372036854775808'"},
        {"bare word", "a = thumb\n", "game.toml:1: bad number 'thumb'"},
        {"address too large", "[[extra_func]]\naddr = 0x1_0000_0000\nmode = \"arm\"\n",
         "game.toml:2: [[extra_func]] addr: expected an integer from 0 to 0xFFFFFFFF"},
        {"negative address", "[[extra_func]]\naddr = -4\nmode = \"arm\"\n",
         "game.toml:2: [[extra_func]] addr: expected an integer from 0 to 0xFFFFFFFF"},
        {"address as text", "[[extra_func]]\naddr = \"0x08000000\"\nmode = \"arm\"\n",
         "game.toml:2: [[extra_func]] addr: expected an integer from 0 to 0xFFFFFFFF"},
        {"float address", "[[extra_func]]\naddr = 1.0\nmode = \"arm\"\n",
         "game.toml:2: [[extra_func]] addr: expected an integer from 0 to 0xFFFFFFFF"},
        {"bad mode", "[[extra_func]]\naddr = 0x08000000\nmode = \"Thumb\"\n",
         "game.toml:3: [[extra_func]] mode: expected \"thumb\" or \"arm\""},
        {"missing mode", "[[extra_func]]\naddr = 0x08000000\n", "game.toml:1: [[extra_func]] needs mode"},
        {"missing addr", "[[extra_func]]\nmode = \"arm\"\n", "game.toml:1: [[extra_func]] needs addr"},
        {"misaligned Thumb", "[[extra_func]]\naddr = 0x08000001\nmode = \"thumb\"\n",
         "game.toml:1: [[extra_func]] addr must be even for Thumb code"},
        {"misaligned ARM", "[[extra_func]]\naddr = 0x08000002\nmode = \"arm\"\n",
         "game.toml:1: [[extra_func]] addr must be word-aligned for ARM code"},
        {"name with a dash", "[[extra_func]]\naddr = 0\nmode = \"arm\"\nname = \"my-func\"\n",
         "game.toml:4: [[extra_func]] name: only letters, digits and '_' are allowed"},
        {"name with a space", "[[extra_func]]\naddr = 0\nmode = \"arm\"\nname = \"a b\"\n",
         "game.toml:4: [[extra_func]] name: only letters, digits and '_' are allowed"},
        {"name that closes a comment", "[[extra_func]]\naddr = 0\nmode = \"arm\"\nname = \"x*/y\"\n",
         "game.toml:4: [[extra_func]] name: only letters, digits and '_' are allowed"},
        {"non-ASCII name", "[[extra_func]]\naddr = 0\nmode = \"arm\"\nname = \"f\xC3\xA9\"\n",
         "game.toml:4: [[extra_func]] name: only letters, digits and '_' are allowed"},
        {"empty name", "[[extra_func]]\naddr = 0\nmode = \"arm\"\nname = \"\"\n",
         "game.toml:4: [[extra_func]] name: only letters, digits and '_' are allowed"},
        {"unknown key", "[[extra_func]]\naddr = 0\nmode = \"arm\"\nforced = true\n",
         "game.toml:4: [[extra_func]] unknown key 'forced'"},
        {"single-bracket table", "[extra_func]\naddr = 0\n",
         "game.toml:1: [extra_func] must be an array of tables: write [[extra_func]]"},
        {"root array", "jump_table = []\n", "game.toml:1: write jump_table entries as [[jump_table]] tables"},
        {"zero count", "[[jump_table]]\naddr = 0x08000000\ncount = 0\n",
         "game.toml:3: [[jump_table]] count: expected 1 to 1024"},
        {"huge count", "[[jump_table]]\naddr = 0x08000000\ncount = 1025\n",
         "game.toml:3: [[jump_table]] count: expected 1 to 1024"},
        {"odd stride", "[[jump_table]]\naddr = 0x08000000\nstride = 3\ncount = 2\n",
         "game.toml:3: [[jump_table]] stride: expected a multiple of 4"},
        {"format", "[[jump_table]]\naddr = 0x08000000\ncount = 2\nformat = \"rel16\"\n",
         "game.toml:4: [[jump_table]] format: only \"abs32\" is supported"},
        {"entries mode", "[[jump_table]]\naddr = 0x08000000\ncount = 2\nentries_mode = \"mixed\"\n",
         "game.toml:4: [[jump_table]] entries_mode: expected \"auto\", \"thumb\" or \"arm\""},
        {"missing count", "[[jump_table]]\naddr = 0x08000000\n", "game.toml:1: [[jump_table]] needs count"},
        {"misaligned table", "[[jump_table]]\naddr = 0x08000002\ncount = 1\n",
         "game.toml:1: [[jump_table]] addr must be word-aligned"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every row that differs,
    // each labelled by its what text.
    for (const ErrorCase& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.what;
}

TEST(GenConfigLoad, MissingFileIsAnError)
{
    GenConfig config;
    std::string error;
    EXPECT_FALSE(ostrel::load_gen_config("/nonexistent/dir/game.toml", config, error));
    // Nothing was read, so this message carries the path but no line number, unlike the parse
    // errors.
    EXPECT_EQ(error, "cannot open configuration /nonexistent/dir/game.toml");
}

TEST(GenConfigLoad, ErrorsNameTheFile)
{
    const std::string path = testing::TempDir() + "gen_config_bad.toml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_gen_config opens it. With a named stream the text could still sit in its
    // buffer.
    std::ofstream(path) << "[[extra_func]]\naddr = 0x08000000\nmode = \"arm\"\n\n[[extra_func]]\naddr = x\n";
    GenConfig config;
    std::string error;
    EXPECT_FALSE(ostrel::load_gen_config(path, config, error));
    EXPECT_EQ(error, path + ":6: bad number 'x'");
    // The checks above do not end the test when they fail, so the temporary file is removed in
    // that case too.
    std::remove(path.c_str());
}

TEST(GenConfigNames, IdentifierRule)
{
    EXPECT_TRUE(ostrel::is_identifier_name("a"));
    // A digit may come first, so this rule is looser than the one for a C identifier.
    EXPECT_TRUE(ostrel::is_identifier_name("0start_Z9"));
    EXPECT_FALSE(ostrel::is_identifier_name(""));
    EXPECT_FALSE(ostrel::is_identifier_name("a.b"));
    EXPECT_FALSE(ostrel::is_identifier_name("a\"b"));
    // The length 3 is given because a plain literal would stop at the zero byte and become "a",
    // which is accepted above.
    EXPECT_FALSE(ostrel::is_identifier_name(std::string("a\0b", 3)));
}

// ---- Seeding the finder ----------------------------------------------------

class GenConfigApply : public testing::Test {
protected:
    // Address of rom[0]. With the 0x400 bytes allocated below, the image covers 0x08000000 up to
    // but not including 0x08000400.
    static constexpr uint32_t kBase = 0x08000000;

    // The finder gets a pointer into rom, and the tests write table words after construction and
    // expect them to be seen. The vector must therefore not be resized or reassigned once the
    // fixture exists.
    GenConfigApply() : rom(0x400, 0), finder(rom.data(), rom.size(), kBase) {}

    // Writes one little-endian word at a guest address. The address must lie between kBase and
    // kBase + 0x3FC, because the index is computed without a range check.
    void put32(uint32_t address, uint32_t v) { ostrel_test::put_le32(&rom[address - kBase], v); }

    // Runs both stages, text to GenConfig and GenConfig to the fixture's finder. Seeds collect in
    // that finder, so a test that counts them should call this once; gtest builds a new fixture
    // for each test.
    bool apply(const std::string& text, std::string& error)
    {
        const GenConfig config = parse_ok(text);
        return ostrel::apply_gen_config(config, finder, error);
    }

    // Declared before finder because members are initialised in declaration order and the finder's
    // constructor uses rom.data().
    std::vector<uint8_t> rom;
    ostrel::FunctionFinder finder;
};

TEST_F(GenConfigApply, ExtraFuncsBecomeSeeds)
{
    std::string error;
    ASSERT_TRUE(
        apply("[[extra_func]]\naddr = 0x08000010\nmode = \"thumb\"\nname = \"intro\"\n"
              "[[extra_func]]\naddr = 0x08000020\nmode = \"arm\"\n",
              error))
        << error;
    ASSERT_EQ(finder.seeds.size(), 2u);
    // Seeds are expected in the order of the configuration text.
    EXPECT_EQ(finder.seeds[0].address, 0x08000010u);
    EXPECT_EQ(finder.seeds[0].thumb, 1u);
    EXPECT_EQ(finder.seeds[0].name, "intro");
    EXPECT_EQ(finder.seeds[0].source, 0u);
    EXPECT_EQ(finder.seeds[0].speculative, 0u);
    EXPECT_EQ(finder.seeds[0].forced, 0u);
    EXPECT_EQ(finder.seeds[1].address, 0x08000020u);
    EXPECT_EQ(finder.seeds[1].thumb, 0u);
    // Without a name key the seed stays unnamed; unlike table cases, extra functions get no
    // generated name.
    EXPECT_TRUE(finder.seeds[1].name.empty());
    // Extra functions mark code only. Just the jump tables add data ranges.
    EXPECT_TRUE(finder.data_ranges.empty());
}

TEST_F(GenConfigApply, JumpTableEntriesBecomeNamedSeedsAndTheTableData)
{
    // In auto mode, bit 0 of each entry chooses the instruction set and is then removed:
    // 0x08000201 becomes Thumb at 0x08000200, and 0x08000300 stays ARM.
    put32(0x08000100, 0x08000201);  // Thumb case
    put32(0x08000104, 0x08000300);  // ARM case
    put32(0x08000108, 0x08000211);
    std::string error;
    ASSERT_TRUE(
        apply("[[jump_table]]\naddr = 0x08000100\nstride = 4\ncount = 3\nformat = \"abs32\"\n"
              "entries_mode = \"auto\"\n",
              error))
        << error;
    ASSERT_EQ(finder.seeds.size(), 3u);
    EXPECT_EQ(finder.seeds[0].address, 0x08000200u);
    EXPECT_EQ(finder.seeds[0].thumb, 1u);
    // The generated name joins the table address and the entry index, here 0x08000100 and entry 0.
    EXPECT_EQ(finder.seeds[0].name, "autojt_08000100_00");
    EXPECT_EQ(finder.seeds[1].address, 0x08000300u);
    EXPECT_EQ(finder.seeds[1].thumb, 0u);
    EXPECT_EQ(finder.seeds[1].name, "autojt_08000100_01");
    EXPECT_EQ(finder.seeds[2].address, 0x08000210u);
    EXPECT_EQ(finder.seeds[2].name, "autojt_08000100_02");
    ASSERT_EQ(finder.data_ranges.size(), 1u);
    EXPECT_EQ(finder.data_ranges[0].start, 0x08000100u);
    // The end is exclusive: 0x08000100 + 3 entries of 4 bytes gives 0x0800010C.
    EXPECT_EQ(finder.data_ranges[0].end, 0x0800010Cu);
}

TEST_F(GenConfigApply, ForcedEntryModesAndStride)
{
    // Both entries have bit 0 clear, so auto mode would call them ARM; the forced mode must win.
    // With stride 8 the second entry is at 0x08000108, and the word at 0x08000104 stays 0 and is
    // skipped.
    put32(0x08000100, 0x08000200);
    put32(0x08000108, 0x08000204);
    std::string error;
    ASSERT_TRUE(apply("[[jump_table]]\naddr = 0x08000100\nstride = 8\ncount = 2\nentries_mode = \"thumb\"\n", error))
        << error;
    ASSERT_EQ(finder.seeds.size(), 2u);
    EXPECT_EQ(finder.seeds[0].thumb, 1u);
    EXPECT_EQ(finder.seeds[1].address, 0x08000204u);
    // The range covers count times stride, 2 * 8 = 0x10 bytes, so the gap after each entry belongs
    // to the table as well.
    EXPECT_EQ(finder.data_ranges[0].end, 0x08000110u);
}

TEST_F(GenConfigApply, ErrorsAgainstTheImage)
{
    put32(0x08000100, 0x08000202);  // misaligned for ARM
    put32(0x08000110, 0x09000001);  // outside the image
    put32(0x08000120, 0x08000200);
    // This is the last word of the image. Entry 0 of the table there is valid, so the error has to
    // come from entry 1 at 0x08000400.
    put32(0x080003FC, 0x08000200);
    // Each row parses cleanly and fails only when it meets the image or an earlier entry. Names
    // given in the text and names generated for table cases share one set, so a function called
    // "autojt_08000120_00" collides with entry 0 of the table at 0x08000120. In the wrapping row,
    // 0xFFFFFFF0 + 16 passes 32 bits; entry 0 is outside the image too, so the expected message
    // shows that the wrap is checked first.
    const ErrorCase cases[] = {
        {"extra_func outside", "[[extra_func]]\naddr = 0x03000000\nmode = \"thumb\"\n",
         "extra_func 0x03000000 (line 1) lies outside the ROM image"},
        {"extra_func past the end", "[[extra_func]]\naddr = 0x08000400\nmode = \"thumb\"\n",
         "extra_func 0x08000400 (line 1) lies outside the ROM image"},
        {"extra_func twice",
         "[[extra_func]]\naddr = 0x08000010\nmode = \"arm\"\n[[extra_func]]\naddr = 0x08000010\n"
         "mode = \"arm\"\n",
         "extra_func 0x08000010 (line 4) is listed twice (first on line 1)"},
        {"name twice",
         "[[extra_func]]\naddr = 0x08000010\nmode = \"arm\"\nname = \"f\"\n[[extra_func]]\n"
         "addr = 0x08000020\nmode = \"arm\"\nname = \"f\"\n",
         "seed name 'f' of extra_func 0x08000020 (line 5) is already used by extra_func 0x08000010 (line 1)"},
        {"name taken by a table case",
         "[[extra_func]]\naddr = 0x08000010\nmode = \"arm\"\n"
         "name = \"autojt_08000120_00\"\n[[jump_table]]\naddr = 0x08000120\ncount = 1\n",
         "seed name 'autojt_08000120_00' of jump_table 0x08000120 (line 5) is already used by extra_func 0x08000010 "
         "(line 1)"},
        {"misaligned ARM case", "[[jump_table]]\naddr = 0x08000100\ncount = 1\n",
         "jump_table 0x08000100 (line 1): entry 0 (0x08000202) is not a word-aligned ARM address"},
        {"case outside the image", "[[jump_table]]\naddr = 0x08000110\ncount = 1\n",
         "jump_table 0x08000110 (line 1): entry 0 (0x09000001) points outside the ROM image"},
        {"table past the image", "[[jump_table]]\naddr = 0x080003FC\ncount = 2\n",
         "jump_table 0x080003FC (line 1): entry 1 at 0x08000400 lies outside the ROM image"},
        {"table outside the image", "[[jump_table]]\naddr = 0x02000000\ncount = 1\n",
         "jump_table 0x02000000 (line 1): entry 0 at 0x02000000 lies outside the ROM image"},
        {"table twice", "[[jump_table]]\naddr = 0x08000120\ncount = 1\n[[jump_table]]\naddr = 0x08000120\ncount = 1\n",
         "jump_table 0x08000120 (line 4) is listed twice (first on line 1)"},
        {"table wrapping", "[[jump_table]]\naddr = 0xFFFFFFF0\nstride = 16\ncount = 2\n",
         "jump_table 0xFFFFFFF0 (line 1) runs past the end of the address space"},
    };
    for (const ErrorCase& c : cases) {
        // Several rows use the same address, 0x08000010 for one, so each gets its own finder.
        // Seeds left from an earlier row could otherwise turn up as duplicates.
        ostrel::FunctionFinder fresh(rom.data(), rom.size(), kBase);
        std::string error;
        // parse_ok reports a failure of its own if the text does not parse, which keeps a parse
        // error from passing as an image error.
        EXPECT_FALSE(ostrel::apply_gen_config(parse_ok(c.text), fresh, error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
    }
}

}  // namespace
