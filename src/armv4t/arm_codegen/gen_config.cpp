// ostrel-gen's configuration reader: a small TOML reader (strings, integers,
// floats, booleans, date-times as opaque tokens, arrays, inline tables,
// [tables] and [[arrays of tables]]) and the extraction of the translator's
// entries.
#include "armv4t/arm_codegen/gen_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "platform/file_read.h"

namespace ostrel {

namespace {

// ---- Document model --------------------------------------------------------

struct TomlMember;

struct TomlValue {
    enum class Kind { kString, kInteger, kFloat, kBool, kDatetime, kArray, kTable };
    Kind kind = Kind::kString;
    std::string text;  // strings
    int64_t integer = 0;
    std::vector<TomlValue> items;     // arrays
    std::vector<TomlMember> members;  // inline tables
    int line = 0;
};

// A key of an inline table. A named struct rather than std::pair: a pair of
// the still-incomplete TomlValue inside TomlValue is not portable.
struct TomlMember {
    std::string key;
    TomlValue value;
};

struct TomlPair {
    std::string key;  // dotted keys joined with '.'
    TomlValue value;
    int line = 0;
};

struct TomlSection {
    std::string name;  // "" for the root table
    bool array = false;
    int line = 0;
    std::vector<TomlPair> pairs;
};

struct TomlDocument {
    std::vector<TomlSection> sections;
};

bool is_bare_key_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_value_token_char(char c)
{
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int digit_value(char c, int base)
{
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

// Digits in `base` with single underscores between digits; false on any
// other character or on overflow past INT64_MAX (+1 when negative).
bool parse_digits(const std::string& body, int base, bool negative, int64_t& out)
{
    if (body.empty()) return false;
    const uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
    uint64_t value = 0;
    bool prev_digit = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '_') {
            if (!prev_digit || i + 1 == body.size()) return false;
            prev_digit = false;
            continue;
        }
        const int d = digit_value(c, base);
        if (d < 0) return false;
        if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        prev_digit = true;
    }
    out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

bool looks_like_datetime(const std::string& t)
{
    const auto digits = [&t](size_t from, size_t n) {
        if (t.size() < from + n) return false;
        for (size_t i = from; i < from + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
        }
        return true;
    };
    return (digits(0, 4) && t.size() >= 10 && t[4] == '-') || (digits(0, 2) && t.size() >= 8 && t[2] == ':');
}

bool parse_float_token(const std::string& token)
{
    std::string body = token;
    size_t start = (body[0] == '+' || body[0] == '-') ? 1 : 0;
    const std::string rest = body.substr(start);
    if (rest == "inf" || rest == "nan") return true;
    std::string clean;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '_') {
            const bool ok = i > 0 && i + 1 < body.size() && body[i - 1] >= '0' && body[i - 1] <= '9' &&
                            body[i + 1] >= '0' && body[i + 1] <= '9';
            if (!ok) return false;
            continue;
        }
        clean += body[i];
    }
    const char first = clean[start];
    if (first < '0' || first > '9') return false;
    errno = 0;
    char* endp = nullptr;
    std::strtod(clean.c_str(), &endp);
    return endp && *endp == '\0';
}

// ---- Reader ----------------------------------------------------------------

class TomlReader {
public:
    TomlReader(const std::string& text, const std::string& origin) : s_(text), origin_(origin) {}

    bool read(TomlDocument& doc, std::string& error);

private:
    bool fail(const std::string& message)
    {
        if (error_.empty()) error_ = origin_ + ":" + std::to_string(line_) + ": " + message;
        return false;
    }
    bool eof() const { return pos_ >= s_.size(); }
    char peek(size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
    bool starts(const char* text) const { return s_.compare(pos_, std::char_traits<char>::length(text), text) == 0; }
    void skip_ws()
    {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }
    bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    void consume_newline()
    {
        pos_ += peek() == '\r' ? 2 : 1;
        ++line_;
    }
    bool skip_comment();
    bool finish_line();
    bool skip_blank_space();

    bool parse_line(TomlDocument& doc);
    bool parse_header(TomlDocument& doc);
    bool parse_key(std::string& key);
    bool parse_simple_key(std::string& part);
    bool parse_value(TomlValue& value, int depth);
    // At three of `quote`: a multi-line string opens or closes.
    bool at_triple(char quote) const { return peek() == quote && peek(1) == quote && peek(2) == quote; }
    // Basic strings ('"') take escapes, literal ones ('\'') do not.
    bool parse_string(std::string& out, char quote);
    bool parse_multiline_string(std::string& out, char quote);
    bool parse_multiline_backslash(std::string& out);
    bool parse_escape(std::string& out);
    bool parse_array(TomlValue& value, int depth);
    bool parse_inline_table(TomlValue& value, int depth);
    bool parse_token_value(TomlValue& value);

    const std::string& s_;
    std::string origin_;
    size_t pos_ = 0;
    int line_ = 1;
    std::string error_;
};

bool TomlReader::skip_comment()
{
    if (peek() != '#') return true;
    while (!eof() && !at_newline()) {
        const unsigned char c = static_cast<unsigned char>(peek());
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("control character in a comment");
        ++pos_;
    }
    return true;
}

// Whitespace and a comment up to the end of the line, which is consumed.
bool TomlReader::finish_line()
{
    skip_ws();
    if (!skip_comment()) return false;
    if (eof()) return true;
    if (!at_newline()) return fail("unexpected text after the value");
    consume_newline();
    return true;
}

// Whitespace, comments and newlines (inside arrays).
bool TomlReader::skip_blank_space()
{
    for (;;) {
        skip_ws();
        if (!skip_comment()) return false;
        if (!at_newline()) return true;
        consume_newline();
    }
}

bool TomlReader::read(TomlDocument& doc, std::string& error)
{
    doc.sections.clear();
    doc.sections.push_back(TomlSection{});
    while (!eof()) {
        skip_ws();
        if (eof()) break;
        if (at_newline()) {
            consume_newline();
            continue;
        }
        if (peek() == '#') {
            if (!finish_line()) break;
            continue;
        }
        if (!parse_line(doc)) break;
    }
    error = error_;
    return error_.empty();
}

bool TomlReader::parse_line(TomlDocument& doc)
{
    if (peek() == '[') return parse_header(doc) && finish_line();
    TomlPair pair;
    pair.line = line_;
    if (!parse_key(pair.key)) return false;
    skip_ws();
    if (peek() != '=') return fail("expected '=' after the key");
    ++pos_;
    skip_ws();
    if (!parse_value(pair.value, 0)) return false;
    TomlSection& section = doc.sections.back();
    for (const TomlPair& existing : section.pairs) {
        if (existing.key == pair.key) return fail("key '" + pair.key + "' is defined twice");
    }
    section.pairs.push_back(std::move(pair));
    return finish_line();
}

bool TomlReader::parse_header(TomlDocument& doc)
{
    TomlSection section;
    section.line = line_;
    section.array = peek(1) == '[';
    pos_ += section.array ? 2 : 1;
    skip_ws();
    if (!parse_key(section.name)) return false;
    skip_ws();
    if (section.array ? !starts("]]") : peek() != ']') return fail("unterminated table header");
    pos_ += section.array ? 2 : 1;
    if (!section.array) {
        for (const TomlSection& existing : doc.sections) {
            if (!existing.array && existing.name == section.name) {
                return fail("table [" + section.name + "] is defined twice");
            }
        }
    }
    doc.sections.push_back(std::move(section));
    return true;
}

bool TomlReader::parse_key(std::string& key)
{
    key.clear();
    for (;;) {
        std::string part;
        if (!parse_simple_key(part)) return false;
        key += part;
        skip_ws();
        if (peek() != '.') return true;
        ++pos_;
        skip_ws();
        key += '.';
    }
}

bool TomlReader::parse_simple_key(std::string& part)
{
    if (peek() == '"' || peek() == '\'') {
        return !at_triple(peek()) ? parse_string(part, peek()) : fail("a key cannot be a multi-line string");
    }
    const size_t start = pos_;
    while (is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) return fail("expected a key");
    part = s_.substr(start, pos_ - start);
    return true;
}

bool TomlReader::parse_value(TomlValue& value, int depth)
{
    if (depth > 64) return fail("values nested too deeply");
    value.line = line_;
    const char c = peek();
    if (c == '"' || c == '\'') {
        value.kind = TomlValue::Kind::kString;
        return at_triple(c) ? parse_multiline_string(value.text, c) : parse_string(value.text, c);
    }
    if (c == '[') return parse_array(value, depth);
    if (c == '{') return parse_inline_table(value, depth);
    return parse_token_value(value);
}

bool TomlReader::parse_escape(std::string& out)
{
    const char e = peek();
    ++pos_;
    switch (e) {
    case 'b': out += '\b'; return true;
    case 't': out += '\t'; return true;
    case 'n': out += '\n'; return true;
    case 'f': out += '\f'; return true;
    case 'r': out += '\r'; return true;
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case 'u':
    case 'U': {
        const int n = e == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (int i = 0; i < n; ++i) {
            const int d = digit_value(peek(), 16);
            if (d < 0) return fail("bad unicode escape in a string");
            cp = cp * 16 + static_cast<uint32_t>(d);
            ++pos_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("bad unicode escape in a string");
        append_utf8(out, cp);
        return true;
    }
    default: return fail("unknown escape sequence in a string");
    }
}

bool TomlReader::parse_string(std::string& out, char quote)
{
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
        if (eof() || at_newline()) return fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(peek());
        ++pos_;
        if (c == quote) return true;
        if (c == '\\' && quote == '"') {
            if (!parse_escape(out)) return false;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("control character in a string");
        out += static_cast<char>(c);
    }
}

bool TomlReader::parse_multiline_string(std::string& out, char quote)
{
    pos_ += 3;
    out.clear();
    if (at_newline()) consume_newline();
    for (;;) {
        if (eof()) return fail("unterminated multi-line string");
        if (at_triple(quote)) {
            pos_ += 3;
            // Up to two quotes right before the closing delimiter belong to the string.
            for (int i = 0; i < 2 && peek() == quote; ++i, ++pos_) out += quote;
            return true;
        }
        if (at_newline()) {
            out += '\n';
            consume_newline();
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(peek());
        if (c == '\\' && quote == '"') {
            ++pos_;
            if (!parse_multiline_backslash(out)) return false;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("control character in a string");
        out += static_cast<char>(c);
        ++pos_;
    }
}

// After a backslash in a multi-line basic string: an escape, or a
// line-ending backslash, which drops the newline and the leading blanks.
bool TomlReader::parse_multiline_backslash(std::string& out)
{
    size_t p = pos_;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    if (p < s_.size() && (s_[p] == '\n' || s_[p] == '\r')) {
        pos_ = p;
        for (;;) {
            skip_ws();
            if (!at_newline()) return true;
            consume_newline();
        }
    }
    return parse_escape(out);
}

bool TomlReader::parse_array(TomlValue& value, int depth)
{
    value.kind = TomlValue::Kind::kArray;
    ++pos_;
    for (;;) {
        if (!skip_blank_space()) return false;
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        if (eof()) return fail("unterminated array");
        TomlValue item;
        if (!parse_value(item, depth + 1)) return false;
        value.items.push_back(std::move(item));
        if (!skip_blank_space()) return false;
        if (eof()) return fail("unterminated array");
        if (peek() == ',') {
            ++pos_;
            continue;
        }
        if (peek() != ']') return fail("expected ',' or ']' in an array");
    }
}

bool TomlReader::parse_inline_table(TomlValue& value, int depth)
{
    value.kind = TomlValue::Kind::kTable;
    ++pos_;
    skip_ws();
    if (peek() == '}') {
        ++pos_;
        return true;
    }
    for (;;) {
        std::string key;
        skip_ws();
        if (!parse_key(key)) return false;
        skip_ws();
        if (peek() != '=') return fail("expected '=' after the key");
        ++pos_;
        skip_ws();
        TomlValue member;
        if (!parse_value(member, depth + 1)) return false;
        for (const auto& existing : value.members) {
            if (existing.key == key) return fail("key '" + key + "' is defined twice");
        }
        value.members.push_back(TomlMember{std::move(key), std::move(member)});
        skip_ws();
        if (peek() == ',') {
            ++pos_;
            continue;
        }
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        return fail("expected ',' or '}' in an inline table");
    }
}

bool TomlReader::parse_token_value(TomlValue& value)
{
    const size_t start = pos_;
    while (is_value_token_char(peek())) ++pos_;
    const std::string t = s_.substr(start, pos_ - start);
    if (t.empty()) return fail("expected a value");
    if (t == "true" || t == "false") {
        value.kind = TomlValue::Kind::kBool;
        return true;
    }
    if (looks_like_datetime(t)) {
        value.kind = TomlValue::Kind::kDatetime;
        return true;
    }
    const bool negative = t[0] == '-';
    const size_t sign = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    const std::string body = t.substr(sign);
    int base = 10;
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    }
    const bool floaty =
        base == 10 && (body.find_first_of(".eE") != std::string::npos || body == "inf" || body == "nan");
    if (floaty) {
        if (!parse_float_token(t)) return fail("bad number '" + t + "'");
        value.kind = TomlValue::Kind::kFloat;
        return true;
    }
    value.kind = TomlValue::Kind::kInteger;
    if (base != 10) {
        if (sign) return fail("bad number '" + t + "': a prefixed integer takes no sign");
        if (!parse_digits(body.substr(2), base, false, value.integer)) return fail("bad number '" + t + "'");
        return true;
    }
    if (body.size() > 1 && body[0] == '0') return fail("bad number '" + t + "': leading zeros");
    if (!parse_digits(body, 10, negative, value.integer)) return fail("bad number '" + t + "'");
    return true;
}

// ---- Extraction ------------------------------------------------------------

struct EntryReader {
    const std::string& origin;
    const TomlSection& section;
    std::string& error;

    bool fail(int line, const std::string& message)
    {
        error = origin + ":" + std::to_string(line) + ": [[" + section.name + "]] " + message;
        return false;
    }

    bool get_u32(const TomlPair& pair, uint32_t& out)
    {
        const TomlValue& v = pair.value;
        if (v.kind != TomlValue::Kind::kInteger || v.integer < 0 || v.integer > 0xFFFFFFFFll) {
            return fail(pair.line, pair.key + ": expected an integer from 0 to 0xFFFFFFFF");
        }
        out = static_cast<uint32_t>(v.integer);
        return true;
    }

    bool get_string(const TomlPair& pair, std::string& out)
    {
        if (pair.value.kind != TomlValue::Kind::kString) return fail(pair.line, pair.key + ": expected a string");
        out = pair.value.text;
        return true;
    }
};

bool read_extra_func(const std::string& origin, const TomlSection& section, GenConfig& config, std::string& error)
{
    EntryReader r{origin, section, error};
    ExtraFuncEntry e;
    e.line = section.line;
    bool have_addr = false;
    bool have_mode = false;
    for (const TomlPair& p : section.pairs) {
        if (p.key == "addr") {
            if (!r.get_u32(p, e.addr)) return false;
            have_addr = true;
        } else if (p.key == "mode") {
            std::string mode;
            if (!r.get_string(p, mode)) return false;
            if (mode != "thumb" && mode != "arm") return r.fail(p.line, "mode: expected \"thumb\" or \"arm\"");
            e.thumb = mode == "thumb" ? 1 : 0;
            have_mode = true;
        } else if (p.key == "name") {
            if (!r.get_string(p, e.name)) return false;
            if (!is_identifier_name(e.name)) {
                return r.fail(p.line, "name: only letters, digits and '_' are allowed");
            }
        } else if (p.key == "note") {
            if (!r.get_string(p, e.note)) return false;
        } else {
            return r.fail(p.line, "unknown key '" + p.key + "'");
        }
    }
    if (!have_addr) return r.fail(section.line, "needs addr");
    if (!have_mode) return r.fail(section.line, "needs mode");
    if ((e.addr & (e.thumb ? 1u : 3u)) != 0) {
        return r.fail(section.line,
                      e.thumb ? "addr must be even for Thumb code" : "addr must be word-aligned for ARM code");
    }
    config.extra_funcs.push_back(std::move(e));
    return true;
}

bool read_jump_table(const std::string& origin, const TomlSection& section, GenConfig& config, std::string& error)
{
    EntryReader r{origin, section, error};
    JumpTableEntry t;
    t.line = section.line;
    bool have_addr = false;
    bool have_count = false;
    for (const TomlPair& p : section.pairs) {
        std::string text;
        if (p.key == "addr") {
            if (!r.get_u32(p, t.addr)) return false;
            have_addr = true;
        } else if (p.key == "stride") {
            if (!r.get_u32(p, t.stride)) return false;
            if (t.stride < 4 || t.stride % 4 != 0) return r.fail(p.line, "stride: expected a multiple of 4");
        } else if (p.key == "count") {
            if (!r.get_u32(p, t.count)) return false;
            if (t.count < 1 || t.count > kMaxConfiguredTableEntries) {
                return r.fail(p.line, "count: expected 1 to " + std::to_string(kMaxConfiguredTableEntries));
            }
            have_count = true;
        } else if (p.key == "format") {
            if (!r.get_string(p, text)) return false;
            if (text != "abs32") return r.fail(p.line, "format: only \"abs32\" is supported");
        } else if (p.key == "entries_mode") {
            if (!r.get_string(p, text)) return false;
            if (text == "auto")
                t.entries_mode = JumpTableEntriesMode::kAuto;
            else if (text == "thumb")
                t.entries_mode = JumpTableEntriesMode::kThumb;
            else if (text == "arm")
                t.entries_mode = JumpTableEntriesMode::kArm;
            else
                return r.fail(p.line, "entries_mode: expected \"auto\", \"thumb\" or \"arm\"");
        } else {
            return r.fail(p.line, "unknown key '" + p.key + "'");
        }
    }
    if (!have_addr) return r.fail(section.line, "needs addr");
    if (!have_count) return r.fail(section.line, "needs count");
    if ((t.addr & 3u) != 0) return r.fail(section.line, "addr must be word-aligned");
    config.jump_tables.push_back(t);
    return true;
}

bool extract_config(const std::string& origin, const TomlDocument& doc, GenConfig& config, std::string& error)
{
    for (const TomlPair& p : doc.sections.front().pairs) {
        if (p.key == "extra_func" || p.key == "jump_table") {
            error = origin + ":" + std::to_string(p.line) + ": write " + p.key + " entries as [[" + p.key + "]] tables";
            return false;
        }
    }
    for (const TomlSection& section : doc.sections) {
        const bool ours = section.name == "extra_func" || section.name == "jump_table";
        if (!ours) continue;
        if (!section.array) {
            error = origin + ":" + std::to_string(section.line) + ": [" + section.name +
                    "] must be an array of tables: write [[" + section.name + "]]";
            return false;
        }
        const bool ok = section.name == "extra_func" ? read_extra_func(origin, section, config, error)
                                                     : read_jump_table(origin, section, config, error);
        if (!ok) return false;
    }
    return true;
}

// ---- Seeding ---------------------------------------------------------------

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

struct SeedNames {
    std::unordered_map<std::string, std::string> where;  // name -> who took it

    bool claim(const std::string& name, const std::string& who, std::string& error)
    {
        if (name.empty()) return true;
        const auto [it, fresh] = where.emplace(name, who);
        if (!fresh) error = "seed name '" + name + "' of " + who + " is already used by " + it->second;
        return fresh;
    }
};

bool apply_extra_funcs(const GenConfig& config, FunctionFinder& finder, SeedNames& names, std::string& error)
{
    std::unordered_map<FinderKey, int> seen;
    for (const ExtraFuncEntry& e : config.extra_funcs) {
        const std::string who = "extra_func " + hex32(e.addr) + " (line " + std::to_string(e.line) + ")";
        if (!finder_has_bytes(finder, e.addr, e.thumb ? 2 : 4)) {
            error = who + " lies outside the ROM image";
            return false;
        }
        const auto [it, fresh] = seen.emplace(finder_key(e.addr, e.thumb), e.line);
        if (!fresh) {
            error = who + " is listed twice (first on line " + std::to_string(it->second) + ")";
            return false;
        }
        if (!names.claim(e.name, who, error)) return false;
        FinderSeed seed;
        seed.address = e.addr;
        seed.thumb = e.thumb;
        seed.name = e.name;
        finder_add_seed(finder, seed);
    }
    return true;
}

bool apply_jump_table(const JumpTableEntry& t, FunctionFinder& finder, SeedNames& names, std::string& error)
{
    const std::string who = "jump_table " + hex32(t.addr) + " (line " + std::to_string(t.line) + ")";
    const uint64_t end = static_cast<uint64_t>(t.addr) + static_cast<uint64_t>(t.stride) * t.count;
    if (end > 0x100000000ull) {
        error = who + " runs past the end of the address space";
        return false;
    }
    for (uint32_t i = 0; i < t.count; ++i) {
        const uint32_t at = t.addr + i * t.stride;
        if (!finder_has_bytes(finder, at, 4)) {
            error = who + ": entry " + std::to_string(i) + " at " + hex32(at) + " lies outside the ROM image";
            return false;
        }
        const uint32_t word = finder_read_u32(finder, at);
        const uint8_t thumb = t.entries_mode == JumpTableEntriesMode::kAuto    ? (word & 1u)
                              : t.entries_mode == JumpTableEntriesMode::kThumb ? 1
                                                                               : 0;
        const uint32_t target = word & ~1u;
        const std::string entry_text = who + ": entry " + std::to_string(i) + " (" + hex32(word) + ")";
        if (!thumb && (target & 3u) != 0) {
            error = entry_text + " is not a word-aligned ARM address";
            return false;
        }
        if (!finder_has_bytes(finder, target, thumb ? 2 : 4)) {
            error = entry_text + " points outside the ROM image";
            return false;
        }
        char name[40];
        std::snprintf(name, sizeof name, "autojt_%08X_%02u", static_cast<unsigned>(t.addr), static_cast<unsigned>(i));
        if (!names.claim(name, who, error)) return false;
        FinderSeed seed;
        seed.address = target;
        seed.thumb = thumb;
        seed.name = name;
        finder_add_seed(finder, seed);
    }
    finder_add_data_range(finder, t.addr, static_cast<uint32_t>(end), "configured jump_table");
    return true;
}

}  // namespace

bool is_identifier_name(const std::string& name)
{
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool parse_gen_config(const std::string& text, const std::string& origin, GenConfig& out, std::string& error)
{
    out = GenConfig{};
    TomlDocument doc;
    TomlReader reader(text, origin);
    if (!reader.read(doc, error)) return false;
    GenConfig config;
    if (!extract_config(origin, doc, config, error)) return false;
    out = std::move(config);
    return true;
}

bool load_gen_config(const std::string& path, GenConfig& out, std::string& error)
{
    // A folder, a FIFO or a device is refused without blocking; a file above
    // the configuration limit before it is read.
    InputFile file;
    const FileReadStatus opened = file.open(path);
    if (opened != FileReadStatus::kOk) {
        error = "cannot open configuration " + path;
        if (opened != FileReadStatus::kMissing) error += std::string(": ") + file_read_reason(opened);
        return false;
    }
    if (file.check_size(FileSizeRange{0, kTextFileMaxSize}) != FileReadStatus::kOk) {
        error = "configuration " + path + " is " + std::to_string(file.size()) + " bytes, larger than 16 MiB";
        return false;
    }
    std::string text;
    if (file.read_all(&text) != FileReadStatus::kOk) {
        error = "cannot read configuration " + path;
        return false;
    }
    return parse_gen_config(text, path, out, error);
}

bool apply_gen_config(const GenConfig& config, FunctionFinder& finder, std::string& error)
{
    SeedNames names;
    if (!apply_extra_funcs(config, finder, names, error)) return false;
    std::unordered_map<uint32_t, int> bases;
    for (const JumpTableEntry& t : config.jump_tables) {
        const auto [it, fresh] = bases.emplace(t.addr, t.line);
        if (!fresh) {
            error = "jump_table " + hex32(t.addr) + " (line " + std::to_string(t.line) +
                    ") is listed twice (first on line " + std::to_string(it->second) + ")";
            return false;
        }
        if (!apply_jump_table(t, finder, names, error)) return false;
    }
    return true;
}

}  // namespace ostrel
