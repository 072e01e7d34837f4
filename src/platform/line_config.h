// The reader of the line-oriented configuration files (game.toml, its region
// overlays and the generator's entries): [tables], key = value pairs and '#'
// comments, read into a document of sections in file order. Two syntaxes:
//
// kToml: TOML values (basic and literal strings with escapes, multi-line
// strings, integers, floats, booleans, date-times as opaque tokens, arrays,
// inline tables), dotted and quoted keys, [[arrays of tables]]. A fault, a
// key given twice in one section or a [table] given twice is an error
// "<origin>:<line>: <reason>".
//
// kLoose: every line stands alone. A comment starts at the first '#'
// outside double quotes (each '"' toggles, no escapes); the rest is trimmed;
// "[...]" opens a section named by the trimmed text between the brackets;
// otherwise the key is the trimmed text before the first '=', the value the
// trimmed text after it, less one pair of enclosing double quotes (an
// opening '"' never closed stays in the value, and the pair is marked). A
// key or a section may repeat; every value is a string. A line without '=' (a header without its
// ']' among them) or with an empty key is kept as a fault of its section,
// for the caller to judge; the loose syntax has no other error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

struct LineConfigMember;

struct LineConfigValue {
    enum class Kind { kString, kInteger, kFloat, kBool, kDatetime, kArray, kTable };
    Kind kind = Kind::kString;
    std::string text;  // strings
    int64_t integer = 0;
    std::vector<LineConfigValue> items;     // arrays
    std::vector<LineConfigMember> members;  // inline tables
    int line = 0;
};

// A key of an inline table. A named struct rather than std::pair: a pair of
// the still-incomplete LineConfigValue inside LineConfigValue is not portable.
struct LineConfigMember {
    std::string key;
    LineConfigValue value;
};

struct LineConfigPair {
    std::string key;  // dotted keys joined with '.'
    LineConfigValue value;
    int line = 0;
    bool open_quote = false;  // kLoose: a '"' of the line is never closed
};

// A kLoose line that says nothing the reader can take.
struct LineConfigFault {
    int line = 0;
    std::string expected;  // "key = value", ...
    std::string text;      // the line, comment and white space removed
};

struct LineConfigSection {
    std::string name;  // "" for the root table
    bool array = false;
    int line = 0;  // of the header; 0 for the root table
    std::vector<LineConfigPair> pairs;
    std::vector<LineConfigFault> faults;  // kLoose only
};

struct LineConfigDocument {
    std::vector<LineConfigSection> sections;  // the root table first
};

enum class LineConfigSyntax : uint8_t { kToml, kLoose };

struct LineConfigOptions {
    LineConfigSyntax syntax = LineConfigSyntax::kToml;
};

// Reads `text` into `doc`; `origin` names it in messages. On false, `error`
// holds the first fault and `doc` what was read before it.
bool read_line_config(const std::string& text, const std::string& origin, const LineConfigOptions& options,
                      LineConfigDocument& doc, std::string& error);

// The text without leading and trailing white space (space, tab, line feed,
// vertical tab, form feed, carriage return).
std::string line_config_trim(const char* text, size_t length);

}  // namespace ostrel
