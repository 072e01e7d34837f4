/*
 * Reads configuration text into a list of sections, each with its key and value pairs in file
 * order. read_line_config picks one of two syntaxes. The strict one is read by Reader, whose
 * methods share one cursor and line counter and stop at the first fault. The loose one goes line
 * by line, does not fail as a whole, and stores an unreadable line as a fault of its section. Both
 * start with a nameless section for pairs that come before any header, so the current section is
 * simply the last one in the list.
 */
#include "platform/line_config.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace ostrel {

namespace {

// Used for trimming, so it includes the line break characters: a loose line is trimmed together
// with its \n or \r\n. Reader::skip_ws is narrower on purpose of its grammar, where a newline ends
// a pair.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ---- kToml ----------------------------------------------------------------

bool is_bare_key_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Wide enough to take a whole number, date or time as one token, such as +1.5e-3 or 07:32:00. What
// the token means is settled afterwards in parse_token_value.
bool is_value_token_char(char c)
{
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

// Expects a valid code point: parse_escape has already refused surrogates and values above
// 0x10FFFF. For example, 0xE9 becomes C3 A9.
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
    // One test covers both cases: a character that is no digit keeps -1, and a digit too large for
    // the base, such as 8 in octal, is turned into -1.
    return v < base ? v : -1;
}

// Digits in `base` with single underscores between digits; false on any
// other character or on overflow past INT64_MAX (+1 when negative).
bool parse_digits(const std::string& body, int base, bool negative, int64_t& out)
{
    // A bare prefix such as 0x arrives here as an empty body.
    if (body.empty()) return false;
    const uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
    uint64_t value = 0;
    bool prev_digit = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '_') {
            // 1_000 is read as 1000, while _1, 1__0 and 1_ are refused.
            if (!prev_digit || i + 1 == body.size()) return false;
            prev_digit = false;
            continue;
        }
        const int d = digit_value(c, base);
        if (d < 0) return false;
        // Checked before multiplying, so value cannot wrap. With 922337203685477580 read so far, a
        // 7 still fits the positive limit and an 8 fits only the negative one.
        if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        prev_digit = true;
    }
    // The unsigned subtraction also handles 2^63, whose positive counterpart does not exist in
    // int64_t.
    out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

// Tests the shape only: four digits and a '-' in at least ten characters, or two digits and a ':'
// in at least eight. Month, day and hour ranges are not checked. 2024-1-1 is too short, so it goes
// on to the number rules and fails there.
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

// Only checks the token; the converted number is not handed back. The token must not be empty,
// since its first character is read at once.
bool parse_float_token(const std::string& token)
{
    std::string body = token;
    size_t start = (body[0] == '+' || body[0] == '-') ? 1 : 0;
    const std::string rest = body.substr(start);
    if (rest == "inf" || rest == "nan") return true;
    std::string clean;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '_') {
            // An underscore needs a digit on both sides, so 1_000.5 passes while 1_.5 and 1._5 do
            // not.
            const bool ok = i > 0 && i + 1 < body.size() && body[i - 1] >= '0' && body[i - 1] <= '9' &&
                            body[i + 1] >= '0' && body[i + 1] <= '9';
            if (!ok) return false;
            continue;
        }
        clean += body[i];
    }
    // start still fits the shortened text, because a sign is copied unchanged. A token with no
    // digit after its sign, such as .5, is refused here although strtod would accept it.
    const char first = clean[start];
    if (first < '0' || first > '9') return false;
    errno = 0;
    char* endp = nullptr;
    std::strtod(clean.c_str(), &endp);
    // strtod must use the whole text; for 1.5.2 it stops at the second point.
    return endp && *endp == '\0';
}

// The kToml syntax, read character by character.
class Reader {
public:
    // The text is held by reference and must outlive the reader; the origin is copied.
    Reader(const std::string& text, const std::string& origin) : s_(text), origin_(origin) {}

    bool read(LineConfigDocument& doc, std::string& error);

private:
    // Keeps the first message, in the form origin:line: message, with the line the cursor is on at
    // that moment. After a fault inside a multi-line value this can be later than the line where
    // the pair began.
    bool fail(const std::string& message)
    {
        if (error_.empty()) error_ = origin_ + ":" + std::to_string(line_) + ": " + message;
        return false;
    }
    bool eof() const { return pos_ >= s_.size(); }
    // Gives '\0' past the end, so lookahead needs no bounds check. A NUL byte in the text looks
    // the same, which is why loops that must find the end ask eof().
    char peek(size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
    // The cursor must not be past the end, or compare throws. A remainder shorter than text simply
    // does not match.
    bool starts(const char* text) const { return s_.compare(pos_, std::char_traits<char>::length(text), text) == 0; }
    void skip_ws()
    {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }
    // A '\r' without a '\n' after it is no newline; within strings and comments it is refused as a
    // control character.
    bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    // Call only when at_newline() holds. This is the one place that moves line_, so a newline
    // skipped any other way would shift all later line numbers.
    void consume_newline()
    {
        pos_ += peek() == '\r' ? 2 : 1;
        ++line_;
    }
    bool skip_comment();
    bool finish_line();
    bool skip_blank_space();

    bool parse_line(LineConfigDocument& doc);
    bool parse_header(LineConfigDocument& doc);
    bool parse_key(std::string& key);
    bool parse_simple_key(std::string& part);
    bool parse_value(LineConfigValue& value, int depth);
    // At three of `quote`: a multi-line string opens or closes.
    bool at_triple(char quote) const { return peek() == quote && peek(1) == quote && peek(2) == quote; }
    // Basic strings ('"') take escapes, literal ones ('\'') do not.
    bool parse_string(std::string& out, char quote);
    bool parse_multiline_string(std::string& out, char quote);
    bool parse_multiline_backslash(std::string& out);
    bool parse_escape(std::string& out);
    bool parse_array(LineConfigValue& value, int depth);
    bool parse_inline_table(LineConfigValue& value, int depth);
    bool parse_token_value(LineConfigValue& value);

    const std::string& s_;
    std::string origin_;
    size_t pos_ = 0;
    int line_ = 1;
    std::string error_;
};

// Without a '#' there is nothing to do and the result is true. The newline is left for the caller,
// because finish_line and skip_blank_space treat it differently.
bool Reader::skip_comment()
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
bool Reader::finish_line()
{
    skip_ws();
    if (!skip_comment()) return false;
    if (eof()) return true;
    if (!at_newline()) return fail("unexpected text after the value");
    consume_newline();
    return true;
}

// Whitespace, comments and newlines (inside arrays).
bool Reader::skip_blank_space()
{
    // True does not mean that something follows: the cursor may be at the end of the text, so the
    // array code checks eof() itself.
    for (;;) {
        skip_ws();
        if (!skip_comment()) return false;
        if (!at_newline()) return true;
        consume_newline();
    }
}

bool Reader::read(LineConfigDocument& doc, std::string& error)
{
    // Old content of doc is dropped first. After a fault, doc keeps what was read up to that
    // point.
    doc.sections.clear();
    doc.sections.push_back(LineConfigSection{});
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
    // Success is judged by the message alone, so a parsing method that returns false must have
    // called fail(); otherwise the loop would stop early and still report success.
    return error_.empty();
}

bool Reader::parse_line(LineConfigDocument& doc)
{
    if (peek() == '[') return parse_header(doc) && finish_line();
    LineConfigPair pair;
    // Taken before the value is read, since an array or a multi-line string can end on a later
    // line.
    pair.line = line_;
    if (!parse_key(pair.key)) return false;
    skip_ws();
    if (peek() != '=') return fail("expected '=' after the key");
    ++pos_;
    skip_ws();
    if (!parse_value(pair.value, 0)) return false;
    LineConfigSection& section = doc.sections.back();
    // Keys are compared within the current section only, so the same key may appear again under
    // another header.
    for (const LineConfigPair& existing : section.pairs) {
        if (existing.key == pair.key) return fail("key '" + pair.key + "' is defined twice");
    }
    section.pairs.push_back(std::move(pair));
    return finish_line();
}

bool Reader::parse_header(LineConfigDocument& doc)
{
    LineConfigSection section;
    section.line = line_;
    // The two brackets must touch. In [ [a]] the second one is met by parse_key, which fails.
    section.array = peek(1) == '[';
    pos_ += section.array ? 2 : 1;
    skip_ws();
    if (!parse_key(section.name)) return false;
    skip_ws();
    if (section.array ? !starts("]]") : peek() != ']') return fail("unterminated table header");
    pos_ += section.array ? 2 : 1;
    // A [[name]] header may repeat, and each one adds a section of its own. Only plain tables are
    // compared with each other.
    if (!section.array) {
        for (const LineConfigSection& existing : doc.sections) {
            if (!existing.array && existing.name == section.name) {
                return fail("table [" + section.name + "] is defined twice");
            }
        }
    }
    doc.sections.push_back(std::move(section));
    return true;
}

// Joins the parts of a dotted key with '.' and drops the blanks around the dots, so a . b is
// stored as a.b. Shared by headers, pairs and inline tables.
bool Reader::parse_key(std::string& key)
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

bool Reader::parse_simple_key(std::string& part)
{
    if (peek() == '"' || peek() == '\'') {
        // Two quotes are an empty key, but three would open a multi-line string. This has to be
        // settled before parse_string, which would take the first two as a complete string.
        return !at_triple(peek()) ? parse_string(part, peek()) : fail("a key cannot be a multi-line string");
    }
    const size_t start = pos_;
    while (is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) return fail("expected a key");
    part = s_.substr(start, pos_ - start);
    return true;
}

bool Reader::parse_value(LineConfigValue& value, int depth)
{
    // Arrays and inline tables pass depth + 1 for their contents, so this stops runaway recursion:
    // depth 64 is read, depth 65 is not.
    if (depth > 64) return fail("values nested too deeply");
    value.line = line_;
    const char c = peek();
    if (c == '"' || c == '\'') {
        value.kind = LineConfigValue::Kind::kString;
        return at_triple(c) ? parse_multiline_string(value.text, c) : parse_string(value.text, c);
    }
    if (c == '[') return parse_array(value, depth);
    if (c == '{') return parse_inline_table(value, depth);
    return parse_token_value(value);
}

// Starts after the backslash. At the end of the text peek() gives '\0', which falls to the default
// case and fails.
bool Reader::parse_escape(std::string& out)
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
        // Eight hexadecimal digits fill 32 bits exactly, so cp cannot overflow before the range
        // test.
        const int n = e == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (int i = 0; i < n; ++i) {
            const int d = digit_value(peek(), 16);
            if (d < 0) return fail("bad unicode escape in a string");
            cp = cp * 16 + static_cast<uint32_t>(d);
            ++pos_;
        }
        // Surrogates are refused even in pairs; a character above 0xFFFF has to be written with
        // \U.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("bad unicode escape in a string");
        append_utf8(out, cp);
        return true;
    }
    default: return fail("unknown escape sequence in a string");
    }
}

bool Reader::parse_string(std::string& out, char quote)
{
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
        // Tested before the character is taken, so a string left open is reported on its own line
        // and does not swallow the next one.
        if (eof() || at_newline()) return fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(peek());
        ++pos_;
        if (c == quote) return true;
        // In a literal string the backslash is ordinary text, so 'C:\new' keeps all its
        // characters.
        if (c == '\\' && quote == '"') {
            if (!parse_escape(out)) return false;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("control character in a string");
        out += static_cast<char>(c);
    }
}

bool Reader::parse_multiline_string(std::string& out, char quote)
{
    pos_ += 3;
    out.clear();
    // A newline directly after the opening quotes is not part of the string.
    if (at_newline()) consume_newline();
    for (;;) {
        if (eof()) return fail("unterminated multi-line string");
        // With x followed by five quotes, the first three are stepped over and the remaining two
        // are added, so the string is x"".
        if (at_triple(quote)) {
            pos_ += 3;
            // Up to two quotes right before the closing delimiter belong to the string.
            for (int i = 0; i < 2 && peek() == quote; ++i, ++pos_) out += quote;
            return true;
        }
        if (at_newline()) {
            // A line break is stored as a single '\n', also when the text has "\r\n".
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
bool Reader::parse_multiline_backslash(std::string& out)
{
    // Looks ahead without moving the cursor. If no line end follows the blanks, parse_escape must
    // still see the first of them and refuse it as an unknown escape.
    size_t p = pos_;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    if (p < s_.size() && (s_[p] == '\n' || s_[p] == '\r')) {
        pos_ = p;
        // Empty lines are dropped as well: a backslash, two line breaks and some blanks before b
        // leave just the b.
        for (;;) {
            skip_ws();
            if (!at_newline()) return true;
            consume_newline();
        }
    }
    return parse_escape(out);
}

bool Reader::parse_array(LineConfigValue& value, int depth)
{
    value.kind = LineConfigValue::Kind::kArray;
    ++pos_;
    for (;;) {
        if (!skip_blank_space()) return false;
        // Reached at the start and after each comma, so both [] and a trailing comma as in [1, 2,
        // ] are accepted. In [,] the comma goes to parse_value, which fails.
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        if (eof()) return fail("unterminated array");
        LineConfigValue item;
        if (!parse_value(item, depth + 1)) return false;
        value.items.push_back(std::move(item));
        if (!skip_blank_space()) return false;
        if (eof()) return fail("unterminated array");
        if (peek() == ',') {
            ++pos_;
            continue;
        }
        // A ']' is not consumed here; the next round of the loop takes it.
        if (peek() != ']') return fail("expected ',' or ']' in an array");
    }
}

// Uses skip_ws between members, not skip_blank_space, so newlines and comments are not allowed
// there.
bool Reader::parse_inline_table(LineConfigValue& value, int depth)
{
    value.kind = LineConfigValue::Kind::kTable;
    ++pos_;
    skip_ws();
    if (peek() == '}') {
        ++pos_;
        return true;
    }
    for (;;) {
        std::string key;
        skip_ws();
        // After a comma a key must follow, so { a = 1, } fails here, unlike an array with a
        // trailing comma.
        if (!parse_key(key)) return false;
        skip_ws();
        if (peek() != '=') return fail("expected '=' after the key");
        ++pos_;
        skip_ws();
        LineConfigValue member;
        if (!parse_value(member, depth + 1)) return false;
        for (const auto& existing : value.members) {
            if (existing.key == key) return fail("key '" + key + "' is defined twice");
        }
        value.members.push_back(LineConfigMember{std::move(key), std::move(member)});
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

// Sorts a bare token by its text, in an order that matters. Only an integer has its value stored;
// for a boolean, a date or time and a float just the kind is set.
bool Reader::parse_token_value(LineConfigValue& value)
{
    const size_t start = pos_;
    while (is_value_token_char(peek())) ++pos_;
    const std::string t = s_.substr(start, pos_ - start);
    if (t.empty()) return fail("expected a value");
    if (t == "true" || t == "false") {
        value.kind = LineConfigValue::Kind::kBool;
        return true;
    }
    // Comes before the number rules, which would refuse the '-' or ':' inside a date or time.
    if (looks_like_datetime(t)) {
        value.kind = LineConfigValue::Kind::kDatetime;
        return true;
    }
    const bool negative = t[0] == '-';
    const size_t sign = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    const std::string body = t.substr(sign);
    int base = 10;
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    }
    // The base is tested first, because the e in 0x1e is a digit and not an exponent.
    const bool floaty =
        base == 10 && (body.find_first_of(".eE") != std::string::npos || body == "inf" || body == "nan");
    if (floaty) {
        if (!parse_float_token(t)) return fail("bad number '" + t + "'");
        value.kind = LineConfigValue::Kind::kFloat;
        return true;
    }
    value.kind = LineConfigValue::Kind::kInteger;
    if (base != 10) {
        if (sign) return fail("bad number '" + t + "': a prefixed integer takes no sign");
        if (!parse_digits(body.substr(2), base, false, value.integer)) return fail("bad number '" + t + "'");
        return true;
    }
    // A single 0 is fine, also as -0 or +0; 012 is refused rather than read as octal.
    if (body.size() > 1 && body[0] == '0') return fail("bad number '" + t + "': leading zeros");
    // Words that match nothing above, such as foo, and a lone sign also fail here as bad numbers.
    if (!parse_digits(body, 10, negative, value.integer)) return fail("bad number '" + t + "'");
    return true;
}

// ---- kLoose ---------------------------------------------------------------

// Everything from the first '#' outside double quotes on is a comment;
// *open_quote tells whether a quote is still open where the content ends.
size_t loose_content_length(const std::string& text, size_t begin, size_t end, bool* open_quote)
{
    bool in_quotes = false;
    for (size_t i = begin; i < end; ++i) {
        // Each '"' simply toggles the state; a backslash before it has no effect. For a = "x # y"
        // # z the content ends before the second '#'.
        if (text[i] == '"') {
            in_quotes = !in_quotes;
        } else if (text[i] == '#' && !in_quotes) {
            *open_quote = false;
            return i - begin;
        }
    }
    *open_quote = in_quotes;
    return end - begin;
}

// A line that opens a section, holds a key = value pair, or is kept as a
// fault of its section; a '[' line without its ']' is read as any other.
void read_loose_line(const std::string& text, size_t begin, size_t end, int line_number, LineConfigDocument& doc)
{
    bool open_quote = false;
    const std::string line = line_config_trim(text.data() + begin, loose_content_length(text, begin, end, &open_quote));
    if (line.empty()) return;
    if (line.front() == '[' && line.back() == ']') {
        LineConfigSection section;
        // Repeated names are not merged, so each header opens a new section. With doubled brackets
        // only the outer pair is removed: [[x]] gets the name [x].
        section.name = line.size() >= 2 ? line_config_trim(line.data() + 1, line.size() - 2) : std::string();
        section.line = line_number;
        doc.sections.push_back(std::move(section));
        return;
    }
    LineConfigSection& section = doc.sections.back();
    // The first '=' divides the line, so a = b = c has the key a and the value b = c.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
        // The fault keeps the line number, the form that was expected and the trimmed line;
        // reading goes on with the next line.
        section.faults.push_back(
            {line_number, line.front() == '[' ? "']' at the end of the table header" : "key = value", line});
        return;
    }
    LineConfigPair pair;
    pair.key = line_config_trim(line.data(), eq);
    pair.line = line_number;
    std::string value = line_config_trim(line.data() + eq + 1, line.size() - eq - 1);
    if (pair.key.empty()) {
        section.faults.push_back({line_number, "a key before '='", line});
        return;
    }
    // An opening '"' that is never closed is part of the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    pair.value.text = std::move(value);
    pair.value.line = line_number;
    // For a = "x the value keeps its quote and open_quote is true. A '#' after that quote is then
    // part of the value too.
    pair.open_quote = open_quote;
    // Repeated keys are all kept, in order, unlike in Reader, which refuses them.
    section.pairs.push_back(std::move(pair));
}

void read_loose(const std::string& text, LineConfigDocument& doc)
{
    doc.sections.clear();
    doc.sections.push_back(LineConfigSection{});
    int line_number = 1;
    for (size_t begin = 0; begin < text.size(); ++line_number) {
        const size_t newline = text.find('\n', begin);
        // The newline belongs to the line, so begin moves forward in each round even over empty
        // lines. A last line without a newline ends with the text.
        const size_t end = newline == std::string::npos ? text.size() : newline + 1;
        read_loose_line(text, begin, end, line_number, doc);
        begin = end;
    }
}

}  // namespace

// Text made only of blanks gives an empty string: the first loop stops at end, and the second has
// nothing left to remove.
std::string line_config_trim(const char* text, size_t length)
{
    size_t begin = 0;
    size_t end = length;
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text + begin, end - begin);
}

bool read_line_config(const std::string& text, const std::string& origin, const LineConfigOptions& options,
                      LineConfigDocument& doc, std::string& error)
{
    // The loose syntax returns true with an empty error even when lines were unreadable, so its
    // callers have to look at the faults of each section.
    error.clear();
    if (options.syntax == LineConfigSyntax::kLoose) {
        read_loose(text, doc);
        return true;
    }
    Reader reader(text, origin);
    return reader.read(doc, error);
}

}  // namespace ostrel
