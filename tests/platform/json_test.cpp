// The JSON reader, the member helpers and the escaper.
#include "platform/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

namespace {

using ostrel::JsonReader;
using ostrel::JsonValue;

// Runs a fresh reader over exactly text.size() bytes and passes its verdict and message back. The
// text has to live as long as the reader, which holds here because the reader is local to the
// call.
bool parse(const std::string& text, JsonValue* out, std::string* error)
{
    JsonReader reader(text.data(), text.size());
    return reader.parse(*out, error);
}

// One malformed input with the exact message it must give. The text is a std::string and not a
// char pointer because one case is built at run time.
struct FailCase {
    const char* name;
    std::string text;
    const char* error;
};

TEST(JsonReader, ReportsTheFirstFaultWithItsOffset)
{
    // The limit is 65 open containers, so the 66th '[' at offset 65 is refused before a single ']'
    // is read.
    const std::string deep66 = std::string(66, '[') + std::string(66, ']');
    const FailCase cases[] = {
        {"empty", "", "unexpected end at offset 0"},
        {"only space", " \t\r\n", "unexpected end at offset 4"},
        {"66 nested", deep66, "nesting too deep at offset 65"},
        {"trailing comma in object", "{\"a\":1,}", "expected key at offset 7"},
        {"key not a string", "{a:1}", "expected key at offset 1"},
        {"object cut after comma", "{\"a\":1,", "expected key at offset 7"},
        {"missing colon", "{\"a\" 1}", "expected : at offset 5"},
        {"object cut", "{\"a\":1", "expected , or } at offset 6"},
        {"object junk", "{\"a\":1;", "expected , or } at offset 6"},
        {"missing comma", "[1 2]", "expected , or ] at offset 3"},
        {"array cut", "[1", "expected , or ] at offset 2"},
        {"trailing comma in array", "[1,]", "expected value at offset 3"},
        {"short literal", "tru", "bad literal at offset 0"},
        {"wrong literal", "[nul]", "bad literal at offset 1"},
        {"trailing literal", "truex", "trailing characters after JSON value"},
        {"two values", "1 2", "trailing characters after JSON value"},
        {"two dots", "1.2.3", "bad number at offset 5"},
        {"lone minus", "-", "bad number at offset 1"},
        {"plus then minus", "+-1", "bad number at offset 3"},
        {"exponent only", "e5", "bad number at offset 2"},
        {"no value", "}", "expected value at offset 0"},
        {"bad escape", "\"a\\x\"", "bad escape at offset 4"},
        {"short unicode", "\"\\u12", "short unicode escape at offset 3"},
        {"bad unicode", "\"\\u12g4\"", "bad unicode escape at offset 6"},
        {"bad low half", "\"\\ud83d\\uzzzz\"", "bad unicode escape at offset 10"},
        {"unterminated", "\"abc", "unterminated string at offset 4"},
        {"backslash at end", "\"ab\\", "unterminated string at offset 4"},
    };
    for (const FailCase& c : cases) {
        JsonValue v;
        std::string error;
        EXPECT_FALSE(parse(c.text, &v, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(JsonReader, NestingLimitAllowsSixtyFiveContainers)
{
    JsonValue v;
    std::string error;
    // This is the deepest input accepted, one level less than the 66 that fail above.
    ASSERT_TRUE(parse(std::string(65, '[') + std::string(65, ']'), &v, &error)) << error;
    int depth = 0;
    // Follows the first element down from the root, counting one level per array.
    for (const JsonValue* p = &v; p->type == JsonValue::kArray; p = p->array.empty() ? nullptr : &p->array[0]) {
        ++depth;
        // The innermost array is empty, so the walk must stop here. The step would otherwise set p
        // to null and the loop condition would read through it.
        if (p->array.empty()) break;
    }
    EXPECT_EQ(depth, 65);
    // Wraps the number 1 in 66 objects, to show that objects count towards the nesting limit just
    // as arrays do.
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 66; ++i) s += "{\"k\":";
        s += "1";
        for (int i = 0; i < 66; ++i) s += "}";
        return s;
    }();
    EXPECT_FALSE(parse(objects, &v, &error));
    // A search limited to position 0 is a prefix test, so the offset at the end of the message is
    // left open.
    EXPECT_EQ(error.rfind("nesting too deep", 0), 0u) << error;
}

TEST(JsonReader, ReadsValuesOfEveryType)
{
    JsonValue v;
    std::string error;
    // The key "a" is given twice. The later value replaces the earlier one, so eight written
    // members leave seven entries and "a" reads 3.
    ASSERT_TRUE(
        parse(" {\"a\":1,\"b\":2,\"a\":3, \"s\":\"x\\/y\\n\", \"t\":true,\"f\":false,\"n\":null,"
              "\"l\":[1,[],{}]} ",
              &v, &error))
        << error;
    // The type is asserted first because the lookups below throw when a key is absent.
    ASSERT_EQ(v.type, JsonValue::kObject);
    EXPECT_EQ(v.object.size(), 7u);
    EXPECT_EQ(v.object.at("a").number, 3.0);
    EXPECT_EQ(v.object.at("b").number, 2.0);
    EXPECT_EQ(v.object.at("s").string, "x/y\n");
    EXPECT_EQ(v.object.at("t").type, JsonValue::kBoolean);
    EXPECT_EQ(v.object.at("t").boolean, 1);
    EXPECT_EQ(v.object.at("f").boolean, 0);
    EXPECT_EQ(v.object.at("n").type, JsonValue::kNull);
    const JsonValue& l = v.object.at("l");
    ASSERT_EQ(l.array.size(), 3u);
    EXPECT_EQ(l.array[1].type, JsonValue::kArray);
    EXPECT_EQ(l.array[2].type, JsonValue::kObject);
    // Keys in byte order, a prefix first.
    JsonValue keys;
    ASSERT_TRUE(parse("{\"ab\":1,\"b\":2,\"a\":3}", &keys, &error));
    std::string order;
    // Walking the object gives sorted keys, not the written order ab, b, a. Code that prints or
    // compares members can rely on this order.
    for (const auto& [k, unused] : keys.object) order += k + ",";
    EXPECT_EQ(order, "a,ab,b,");
}

TEST(JsonReader, NumbersAreLenientAndLocaleFree)
{
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"+1", 1.0}, {"01", 1.0}, {".5", 0.5}, {"1.", 1.0}, {"-2.5e2", -250.0}, {"1E-3", 0.001}, {"-0", 0.0},
    };
    // A locale with a decimal comma must not change the reading.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied into a string because a later setlocale call may overwrite the storage the pointer
    // refers to.
    const std::string saved = old != nullptr ? old : "C";
    // When this locale is not installed the call returns null and changes nothing, so the cases
    // then run under the locale already in force.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // where installed
    for (const auto& c : cases) {
        JsonValue v;
        std::string error;
        ASSERT_TRUE(parse(c.text, &v, &error)) << c.text << ": " << error;
        EXPECT_EQ(v.type, JsonValue::kNumber);
        // Allows a few units in the last place, which matters for a value such as 0.001 that has
        // no exact binary form. "-0" passes because negative zero compares equal to zero.
        EXPECT_DOUBLE_EQ(v.number, c.value) << c.text;
    }
    std::setlocale(LC_NUMERIC, saved.c_str());

    JsonValue big;
    std::string error;
    // Numbers outside the range of a double are accepted, not reported as faults. Overflow gives
    // an infinity with the sign kept, underflow gives zero, and a long run of plain digits
    // overflows in the same way as an exponent.
    ASSERT_TRUE(
        parse("[1e400,-1e400,1e-400,100000000000000000000000000000000000000000000000000000000000000000000000"
              "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
              "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
              "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000]",
              &big, &error))
        << error;
    EXPECT_TRUE(std::isinf(big.array[0].number) && big.array[0].number > 0);
    EXPECT_TRUE(std::isinf(big.array[1].number) && big.array[1].number < 0);
    EXPECT_EQ(big.array[2].number, 0.0);
    EXPECT_TRUE(std::isinf(big.array[3].number));
}

TEST(JsonReader, DecodesUnicodeEscapesToUtf8)
{
    // A pair of halves is joined before encoding: d83d and de00 give 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, written as four bytes. A half without its partner is not an error but is
    // written as three bytes of its own, and the text after it is kept. Raw control bytes and
    // bytes that are not UTF-8 inside a string pass through unchanged.
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u0041\\u07FF\"", "A\xDF\xBF"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\ud83d\"", "\xED\xA0\xBD"},
        {"\"\\ud83dx\"", "\xED\xA0\xBDx"},
        {"\"\\ude00\"", "\xED\xB8\x80"},
        // The second half is not checked: 0xDBFF, 0xFFFF combine beyond U+10FFFF.
        {"\"\\udbff\\uffff\"", "\xF4\x91\xBF\xBF"},
        {"\"\\b\\f\\r\\t\\\\\\\"\"", "\b\f\r\t\\\""},
        {"\"\x01\xFF\"", "\x01\xFF"},
    };
    for (const auto& c : cases) {
        JsonValue v;
        std::string error;
        ASSERT_TRUE(parse(c.text, &v, &error)) << c.text << ": " << error;
        EXPECT_EQ(v.string, c.bytes) << c.text;
    }
}

TEST(JsonReader, NeverReadsPastTheGivenLength)
{
    // The bytes after the length would complete the value.
    const char text[] = "[1,2]";
    JsonValue v;
    // Length 4 leaves "[1,2" and hides the ']' that sits at index 4. Reading one byte too many
    // would make the parse succeed.
    JsonReader cut(text, 4);
    std::string error;
    EXPECT_FALSE(cut.parse(v, &error));
    EXPECT_EQ(error, "expected , or ] at offset 4");
    const char literal[] = "true";
    JsonReader short_literal(literal, 3);
    EXPECT_FALSE(short_literal.parse(v, &error));
    EXPECT_EQ(error, "bad literal at offset 0");
    const char number[] = "12345";
    // Only "12" belongs to the input. A conversion that ran on to the terminating zero would give
    // 12345.
    JsonReader short_number(number, 2);
    ASSERT_TRUE(short_number.parse(v, &error));
    EXPECT_EQ(v.number, 12.0);
}

TEST(JsonMembers, GetIntReadsNumbersAndIntegerStrings)
{
    JsonValue v;
    std::string error;
    ASSERT_TRUE(
        parse("{\"hex\":\"0x1F\",\"oct\":\"017\",\"mixed\":\"12abc\",\"word\":\"abc\",\"neg\":-2.7,"
              "\"pos\":2.9,\"spaced\":\" -0x10\",\"sign\":\"-\",\"zx\":\"0x\",\"huge\":1e30,\"inf\":1e400,"
              "\"sat\":\"99999999999999999999\",\"bool\":true,\"null\":null,\"arr\":[1]}",
              &v, &error))
        << error;
    // Strings are read with their base prefix, so "017" is octal 15, and reading stops at the
    // first unusable character, so "12abc" is 12. With no digit at all the fallback -7 is
    // returned, yet "0x" still gives 0 from its leading zero. Fractions are cut towards zero. An
    // oversized number falls back, whereas an oversized digit string saturates.
    const struct {
        const char* key;
        int64_t expected;
    } cases[] = {
        {"hex", 31},     {"oct", 15},  {"mixed", 12}, {"word", -7},    {"neg", -2}, {"pos", 2},
        {"spaced", -16}, {"sign", -7}, {"zx", 0},     {"huge", -7},    {"inf", -7}, {"sat", INT64_MAX},
        {"bool", -7},    {"null", -7}, {"arr", -7},   {"missing", -7},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrel::json_get_int(v, c.key, -7), c.expected) << c.key;
    EXPECT_EQ(ostrel::json_get_string(v, "hex", "d"), "0x1F");
    // A number is not turned into text: a member of another type gives the fallback.
    EXPECT_EQ(ostrel::json_get_string(v, "neg", "d"), "d");
    EXPECT_EQ(ostrel::json_find_member(v, "nope"), nullptr);
    // Looking up a member in a value that is not an object gives null, so callers need no type
    // check first.
    EXPECT_EQ(ostrel::json_find_member(v.object.at("arr"), "hex"), nullptr);
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes)
{
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {std::string("a\t", 2), "\"a\\t\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {std::string("\b\f\n\r", 4), "\"\\u0008\\u000c\\n\\r\""},
        {std::string("\"\\/", 3), "\"\\\"\\\\/\""},
        {std::string("\x7F\xC3\xA9", 3), "\"\x7F\xC3\xA9\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto& c : cases) {
        // Starting with "x" shows that the escaper appends to its output, quotes included, and
        // does not clear it.
        std::string out = "x";
        ostrel::json_escape(out, c.text.data(), c.text.size());
        EXPECT_EQ(out, "x" + c.escaped);
    }
    // The second argument is the message length in bytes: bad "x" has 7.
    EXPECT_EQ(ostrel::json_error_reply("bad \"x\"", 7), "{\"ok\":false,\"error\":\"bad \\\"x\\\"\"}");
}

// Text that is not UTF-8 becomes U+FFFD, one for each maximal part of a
// sequence that cannot be completed, so every reply is valid UTF-8; whole
// sequences pass unchanged.
TEST(JsonEscape, ReplacesBytesThatAreNotUtf8)
{
    // The replacement is written as a six-character ASCII escape, not as the three UTF-8 bytes of
    // U+FFFD.
    const std::string r = "\\ufffd";
    // F0 9F 98 is a good start of a sequence, so when '(' cuts it the three bytes give one
    // replacement and '(' survives. After E0 the byte 80 is not allowed, so nothing joins up and
    // E0 80 AF gives three. In C3 C3 A9 only the first lead is replaced, as the second begins a
    // whole sequence.
    const struct {
        const char* what;
        std::string text;
        std::string escaped;
    } cases[] = {
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"bytes never used", "\xC0\xC1\xF5\xFF", r + r + r + r},
        {"cut at the end", "a\xE2\x82", "a" + r},
        {"cut by an ASCII byte", "\xF0\x9F\x98(", r + "("},
        {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"lead after lead", "\xC3\xC3\xA9", r + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::string out;
        ostrel::json_escape(out, c.text.data(), c.text.size());
        EXPECT_EQ(out, "\"" + c.escaped + "\"") << c.what;
    }
}

}  // namespace
