// The shared reader of the line-oriented configuration files, in both syntaxes.
#include "platform/line_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ostrel::LineConfigDocument;
using ostrel::LineConfigOptions;
using ostrel::LineConfigPair;
using ostrel::LineConfigSection;
using ostrel::LineConfigSyntax;
using ostrel::LineConfigValue;

// The two option sets differ in syntax alone, so a different result for the same text comes from
// the syntax.
constexpr LineConfigOptions kToml{LineConfigSyntax::kToml};
constexpr LineConfigOptions kLoose{LineConfigSyntax::kLoose};

// Reads text that must be accepted. The error starts out as "stale" to prove that a successful
// read clears it. A failed expectation does not stop the caller, which then gets whatever was
// read.
LineConfigDocument read_ok(const std::string& text, const LineConfigOptions& options)
{
    LineConfigDocument doc;
    std::string error = "stale";
    EXPECT_TRUE(ostrel::read_line_config(text, "cfg.toml", options, doc, error)) << error;
    EXPECT_EQ(error, "");
    return doc;
}

// Reads text that must be refused under the TOML syntax and returns the message, which begins with
// the file name passed in and the line number.
std::string toml_error(const std::string& text)
{
    LineConfigDocument doc;
    std::string error;
    EXPECT_FALSE(ostrel::read_line_config(text, "cfg.toml", kToml, doc, error)) << text;
    return error;
}

// "section.key=value@line" for every string pair, in document order.
std::vector<std::string> flatten(const LineConfigDocument& doc)
{
    std::vector<std::string> out;
    for (const LineConfigSection& s : doc.sections) {
        for (const LineConfigPair& p : s.pairs) {
            // Only the text of a value is shown, so an integer appears with nothing after '=', as
            // in ".a=@1". Sections without pairs and recorded faults leave no trace here and need
            // checks of their own.
            out.push_back(s.name + "." + p.key + "=" + p.value.text + "@" + std::to_string(p.line));
        }
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(LineConfigToml, EmptyInputGivesTheRootTableAlone)
{
    for (const char* text : {"", "\n\n", "   \t\n", "# only a comment", "\r\n# c\r\n"}) {
        const LineConfigDocument doc = read_ok(text, kToml);
        // The root table exists even when nothing was written in it, so callers may use
        // sections[0] after any successful read. The count is asserted because the next lines
        // index into it.
        ASSERT_EQ(doc.sections.size(), 1u) << text;
        EXPECT_EQ(doc.sections[0].name, "");
        EXPECT_FALSE(doc.sections[0].array);
        EXPECT_TRUE(doc.sections[0].pairs.empty());
    }
}

TEST(LineConfigToml, SectionsKeepFileOrderAndHeaderLines)
{
    // Each [[entry]] header opens a section of its own, so four headers and the root make five. In
    // the last header the blanks around the dot and the quotes are dropped, which turns its two
    // parts into the name "a.b c".
    const LineConfigDocument doc = read_ok(
        "top = 'x'\n\n[rom]\npath = \"a\"\n[[entry]]\nk = 'one'\n[[entry]]\nk = 'two'\n[ a . \"b c\" ]\n", kToml);
    ASSERT_EQ(doc.sections.size(), 5u);
    EXPECT_EQ(doc.sections[1].name, "rom");
    EXPECT_EQ(doc.sections[1].line, 3);
    EXPECT_FALSE(doc.sections[1].array);
    EXPECT_EQ(doc.sections[2].name, "entry");
    EXPECT_TRUE(doc.sections[2].array);
    EXPECT_EQ(doc.sections[3].line, 7);
    EXPECT_EQ(doc.sections[4].name, "a.b c");
    EXPECT_EQ(flatten(doc), (Lines{".top=x@1", "rom.path=a@4", "entry.k=one@6", "entry.k=two@8"}));
}

TEST(LineConfigToml, StringsTakeEscapesOnlyWhenBasic)
{
    const LineConfigDocument doc = read_ok(
        "basic = \"a\\tb\\\"c\\\\d\\u00E9\"\n"
        "literal = 'C:\\roms\\n'\n"
        "hash = \"#not a comment\"  # a comment\n"
        "multi = \"\"\"\nline1\nline2\"\"\"\n"
        "joined = \"\"\"a \\\n    b\"\"\"\n",
        kToml);
    EXPECT_EQ(flatten(doc), (Lines{".basic=a\tb\"c\\d\xC3\xA9@1", ".literal=C:\\roms\\n@2", ".hash=#not a comment@3",
                                   ".multi=line1\nline2@4", ".joined=a b@7"}));
}

TEST(LineConfigToml, TypedValues)
{
    const LineConfigDocument doc =
        read_ok("i = 0x1F\nn = -12\nf = 1.5\nb = false\nd = 1979-05-27\na = [1, 'x']\nt = { k = 2 }\n", kToml);
    // Each kind fills its own field: integer for whole numbers after the base is resolved (0x1F is
    // 31), items for arrays and members for inline tables. The elements are full values themselves
    // and can be of mixed kinds.
    const std::vector<LineConfigPair>& p = doc.sections[0].pairs;
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[0].value.kind, LineConfigValue::Kind::kInteger);
    EXPECT_EQ(p[0].value.integer, 31);
    EXPECT_EQ(p[1].value.integer, -12);
    EXPECT_EQ(p[2].value.kind, LineConfigValue::Kind::kFloat);
    EXPECT_EQ(p[3].value.kind, LineConfigValue::Kind::kBool);
    EXPECT_EQ(p[4].value.kind, LineConfigValue::Kind::kDatetime);
    ASSERT_EQ(p[5].value.items.size(), 2u);
    EXPECT_EQ(p[5].value.items[1].text, "x");
    ASSERT_EQ(p[6].value.members.size(), 1u);
    EXPECT_EQ(p[6].value.members[0].key, "k");
    EXPECT_EQ(p[6].value.members[0].value.integer, 2);
}

TEST(LineConfigToml, CrlfEndsLinesAndCountsOnce)
{
    const LineConfigDocument doc = read_ok("a = 1\r\n[t]\r\nb = \"x\"\r\n", kToml);
    ASSERT_EQ(doc.sections.size(), 2u);
    EXPECT_EQ(doc.sections[1].line, 2);
    EXPECT_EQ(flatten(doc), (Lines{".a=@1", "t.b=x@3"}));
    EXPECT_EQ(toml_error("a = 1\r\nb = 2\r\nc 3\r\n"), "cfg.toml:3: expected '=' after the key");
}

struct TomlErrorCase {
    const char* what;
    const char* text;
    const char* message;
};

TEST(LineConfigToml, FaultsNameTheLine)
{
    const TomlErrorCase cases[] = {
        {"duplicate key", "a = 1\n\na = 2\n", "cfg.toml:3: key 'a' is defined twice"},
        {"duplicate key in an inline table", "t = { a = 1, a = 2 }\n", "cfg.toml:1: key 'a' is defined twice"},
        {"duplicate table", "[x]\na = 1\n[y]\n[x]\n", "cfg.toml:4: table [x] is defined twice"},
        {"bare word line", "[x]\njust words\n", "cfg.toml:2: expected '=' after the key"},
        {"no key", "= 1\n", "cfg.toml:1: expected a key"},
        {"text after a header", "[x] y\n", "cfg.toml:1: unexpected text after the value"},
        {"unterminated string", "a = 'open\n", "cfg.toml:1: unterminated string"},
        {"unterminated multi-line string", "a = \"\"\"\nstill open\n", "cfg.toml:3: unterminated multi-line string"},
        {"control character in a comment", "a = 1 # bell \x07\n", "cfg.toml:1: control character in a comment"},
        {"control character in a string", "a = \"x\x01\"\n", "cfg.toml:1: control character in a string"},
        {"bad unicode escape", "a = \"\\uD800\"\n", "cfg.toml:1: bad unicode escape in a string"},
        {"multi-line key", "\"\"\"k\"\"\" = 1\n", "cfg.toml:1: a key cannot be a multi-line string"},
        {"unclosed inline table", "t = { a = 1\n", "cfg.toml:1: expected ',' or '}' in an inline table"},
        {"array separator", "a = [1 2]\n", "cfg.toml:1: expected ',' or ']' in an array"},
        {"bad float", "a = 1.5x\n", "cfg.toml:1: bad number '1.5x'"},
    };
    for (const TomlErrorCase& c : cases) EXPECT_EQ(toml_error(c.text), c.message) << c.what;
    // Seventy open brackets pass the depth limit, so that message comes before the missing ']'
    // could be noticed.
    EXPECT_EQ(toml_error("a = " + std::string(70, '[')), "cfg.toml:1: values nested too deeply");
}

TEST(LineConfigToml, AnArrayOfTablesMayRepeatButNotBecomeATable)
{
    // A plain [e] after [[e]] headers is accepted and opens one more section: the root and three
    // headers make four. The refusal below needs two plain headers of the same name.
    EXPECT_EQ(read_ok("[[e]]\n[[e]]\n[e]\n", kToml).sections.size(), 4u);
    EXPECT_EQ(toml_error("[e]\n[e]\n"), "cfg.toml:2: table [e] is defined twice");
}

TEST(LineConfigToml, TheFirstFaultIsKeptWithWhatCameBefore)
{
    LineConfigDocument doc;
    std::string error;
    EXPECT_FALSE(ostrel::read_line_config("a = 1\n[t]\nb = \n c = 'x\n", "here", kToml, doc, error));
    EXPECT_EQ(error, "here:3: expected a value");
    ASSERT_EQ(doc.sections.size(), 2u);
    EXPECT_EQ(doc.sections[0].pairs.size(), 1u);
}

TEST(LineConfigLoose, LinesThatSayNothingAreFaultsOfTheirSection)
{
    // Unusable lines do not make the read fail. They are stored with the section they stand in,
    // and the pairs after them are still read. Keys may contain blanks. A quote that is never
    // closed stays in the value and keeps the '#' after it from starting a comment.
    const LineConfigDocument doc = read_ok(
        "key before any header = 1\nbare word\n[rom]\n= empty key\nno equals here\npath=x.gba\nname = \"open # x\n"
        "lone = \"\n",
        kLoose);
    ASSERT_EQ(doc.sections.size(), 2u);
    EXPECT_EQ(flatten(doc),
              (Lines{".key before any header=1@1", "rom.path=x.gba@6", "rom.name=\"open # x@7", "rom.lone=\"@8"}));
    // Puts line, expected form and original text into one string, so a single comparison covers
    // all three.
    auto faults = [](const ostrel::LineConfigSection& s) {
        Lines out;
        for (const ostrel::LineConfigFault& f : s.faults) {
            out.push_back(std::to_string(f.line) + ": " + f.expected + " | " + f.text);
        }
        return out;
    };
    EXPECT_EQ(faults(doc.sections[0]), (Lines{"2: key = value | bare word"}));
    EXPECT_EQ(faults(doc.sections[1]), (Lines{"4: a key before '=' | = empty key", "5: key = value | no equals here"}));
}

// A '[' line without its ']' opens no section: it is a fault of the current
// one, or a key = value pair when it has '='.
TEST(LineConfigLoose, AHeaderWithoutItsBracketOpensNoSection)
{
    // Because "[rom" opens nothing, b = 2 still belongs to the root. Text after the bracket spoils
    // a header too, so "[rom] extra" is a fault, while "[x = y" becomes a pair with the key "[x".
    const LineConfigDocument doc = read_ok("a = 1\n[rom\nb = 2\n[rom] extra\n[\n[x = y\n", kLoose);
    ASSERT_EQ(doc.sections.size(), 1u);
    EXPECT_EQ(flatten(doc), (Lines{".a=1@1", ".b=2@3", ".[x=y@6"}));
    ASSERT_EQ(doc.sections[0].faults.size(), 3u);
    for (const ostrel::LineConfigFault& f : doc.sections[0].faults) {
        EXPECT_EQ(f.expected, "']' at the end of the table header") << f.text;
    }
}

TEST(LineConfigLoose, CommentsStopAtTheFirstHashOutsideDoubleQuotes)
{
    // A '#' needs no blank before it, so b is cut to "x". Single quotes give no protection, so c
    // keeps only "'x". The comment is removed before the outer quotes are, which is why the quoted
    // word in the comment of d does not disturb its value.
    const LineConfigDocument doc = read_ok(
        "[rom]\n"
        "a = \"x#y.gba\"   # comment\n"
        "b = x#y.gba\n"
        "c = 'x#y'\n"
        "d = \"q\" # \"odd\" quote\n"
        "# whole line\n"
        "   # indented\n",
        kLoose);
    EXPECT_EQ(flatten(doc), (Lines{"rom.a=x#y.gba@2", "rom.b=x@3", "rom.c='x@4", "rom.d=q@5"}));
}

// The pair of a line whose last '"' is still open at its end is marked; a
// quote inside a comment counts for nothing.
TEST(LineConfigLoose, AQuoteNeverClosedMarksItsPair)
{
    // What counts is whether the number of quotes before any comment is odd: third has three and
    // is marked, inner has two and is not. The mark lets a caller tell a forgotten quote from a
    // value that merely contains one.
    const LineConfigDocument doc = read_ok(
        "[t]\nopen = \"x # y\nlone = \"\nclosed = \"x\"\ninner = a\"b\"\nthird = \"q\"q\"\ncomment = \"x\" # \"\n",
        kLoose);
    ASSERT_EQ(doc.sections.size(), 2u);
    Lines open;
    for (const LineConfigPair& p : doc.sections[1].pairs) {
        if (p.open_quote) open.push_back(p.key);
    }
    EXPECT_EQ(open, (Lines{"open", "lone", "third"}));
}

TEST(LineConfigLoose, ValuesAreRawTextLessOnePairOfDoubleQuotes)
{
    // Exactly one outer pair of double quotes is removed, so ""x"" becomes "x" with its inner
    // quotes. A backslash has no special meaning, so the quote after it still closes the value.
    // The first '=' splits the line, which leaves a=b whole, and a key with nothing after '=' is a
    // pair with empty text, not a fault.
    const LineConfigDocument doc = read_ok(
        "[t]\n"
        "plain =   two words  \n"
        "quoted = \"  kept inside  \"\n"
        "escapes = \"a\\tb\\\"\n"
        "nested = \"\"x\"\"\n"
        "single = 'x'\n"
        "empty = \"\"\n"
        "eq = a=b\n"
        "bare =\n",
        kLoose);
    EXPECT_EQ(flatten(doc), (Lines{"t.plain=two words@2", "t.quoted=  kept inside  @3", "t.escapes=a\\tb\\@4",
                                   "t.nested=\"x\"@5", "t.single='x'@6", "t.empty=@7", "t.eq=a=b@8", "t.bare=@9"}));
    for (const LineConfigPair& p : doc.sections[1].pairs) EXPECT_EQ(p.value.kind, LineConfigValue::Kind::kString);
}

TEST(LineConfigLoose, HeadersAreTrimmedAndMayRepeat)
{
    // A repeated [video] is neither refused nor merged: it opens a second section, and a repeated
    // key gives two pairs. Callers must decide which one counts. "[]" opens a section with an
    // empty name, separate from the root, and [[extra]] loses one pair of brackets only, so it is
    // no array of tables here.
    const LineConfigDocument doc = read_ok("[ video ]\na = 1\n[]\nb = 2\n[video]\na = 3\na = 4\n[[extra]]\n", kLoose);
    ASSERT_EQ(doc.sections.size(), 5u);
    EXPECT_EQ(doc.sections[1].name, "video");
    EXPECT_EQ(doc.sections[2].name, "");
    EXPECT_EQ(doc.sections[4].name, "[extra]");
    EXPECT_FALSE(doc.sections[4].array);
    EXPECT_EQ(doc.sections[4].line, 8);
    EXPECT_EQ(flatten(doc), (Lines{"video.a=1@2", ".b=2@4", "video.a=3@6", "video.a=4@7"}));
}

TEST(LineConfigLoose, CrlfAndOtherWhiteSpaceAreTrimmed)
{
    // Vertical tab and form feed around '=' are trimmed like blanks, but the blank inside the
    // quotes is kept. The last line is read although no newline ends it.
    const LineConfigDocument doc = read_ok("[rom]\r\npath = \"a b\"\r\n\tsha1\v=\fABC \r\nlast = z", kLoose);
    EXPECT_EQ(flatten(doc), (Lines{"rom.path=a b@2", "rom.sha1=ABC@3", "rom.last=z@4"}));
}

TEST(LineConfigLoose, EmptyInputGivesTheRootTableAlone)
{
    for (const char* text : {"", "\n", "\r\n\r\n", "# c\n"}) {
        const LineConfigDocument doc = read_ok(text, kLoose);
        ASSERT_EQ(doc.sections.size(), 1u) << text;
        EXPECT_TRUE(doc.sections[0].pairs.empty());
    }
}

// Text that keeps to what both syntaxes take: tables, double-quoted strings
// without escapes, comments.
TEST(LineConfigSyntaxes, TheCommonSubsetReadsAlike)
{
    // The texts also mix line endings, leave out the last newline and put a '#' inside quotes.
    // Values must stay quoted here: a bare number would be an integer in one syntax and text in
    // the other.
    const char* const texts[] = {
        "[rom]\npath = \"a#b.gba\"  # the image\nsha1 = \"ABC\"\n",
        "# heading\n\ntop = \"x\"\n[video]\nscreen = \"\"\n[audio]\r\nshadow = \"1\"\r\n",
        "[ game ]\nshort_name = \"demo game\"\n\n\n[save]\ntype = \"sram\"",
    };
    for (const char* text : texts) {
        const LineConfigDocument toml = read_ok(text, kToml);
        const LineConfigDocument loose = read_ok(text, kLoose);
        EXPECT_EQ(flatten(loose), flatten(toml)) << text;
        ASSERT_EQ(loose.sections.size(), toml.sections.size()) << text;
        for (size_t i = 0; i < toml.sections.size(); ++i) {
            // Names and header lines are compared separately because flatten says nothing of a
            // section without pairs and gives no header lines.
            EXPECT_EQ(loose.sections[i].name, toml.sections[i].name) << text;
            EXPECT_EQ(loose.sections[i].line, toml.sections[i].line) << text;
        }
    }
}

TEST(LineConfigTrim, RemovesTheSixWhiteSpaceCharactersAtBothEnds)
{
    // The length 15 is six white space characters, the three of "a b" and six more. The inner
    // blank stays.
    EXPECT_EQ(ostrel::line_config_trim(" \t\n\v\f\ra b\r\f\v\n\t ", 15), "a b");
    EXPECT_EQ(ostrel::line_config_trim("  ", 2), "");
    // Only the first 3 bytes are given, so the blanks after them are never part of the input.
    EXPECT_EQ(ostrel::line_config_trim("abc  ", 3), "abc");
    // A zero byte is not white space and does not end the text, so all three bytes come back.
    const std::string nul("\0x\0", 3);
    EXPECT_EQ(ostrel::line_config_trim(nul.data(), nul.size()), nul);
}

}  // namespace
