/*
 * Turns JSON text held in memory into a tree of JsonValue, and writes strings back out in escaped
 * form. parse() starts a recursive descent in which parse_value looks at one byte and hands over
 * to the method for that kind of value; they all share the cursor pos and the text in error. A
 * method that fails records its message through fail() and returns false, which its callers pass
 * up. parse() resets neither pos nor error, so each text needs a fresh JsonReader. The lookups
 * work on the finished tree, and the escaping functions need no reader.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

namespace ostrel {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Only finds where a number token ends; order and repetition are not checked. A run such as 1-2 is
// taken as one token, which convert_decimal then refuses.
bool is_number_byte(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Also reads the digits of octal and decimal text for parse_integer_auto_base, which itself stops
// at a digit not below its base.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decimal exponent of the leading significant digit of a well-formed
// number text (sign already taken); used to tell overflow from underflow.
int64_t leading_exponent(const char* p, const char* end)
{
    // For 123e400 there are three digits before the point, so the result is 2 + 400 = 402, an
    // overflow. For 0.001e-400 there are two zeros after the point, so it is -3 - 400 = -403, an
    // underflow.
    int64_t digits_before_point = 0;
    int64_t zeros_after_point = 0;
    bool seen_point = false;
    bool seen_digit = false;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            seen_point = true;
        } else if (!seen_digit && *p == '0') {
            if (seen_point) ++zeros_after_point;
        } else {
            seen_digit = true;
            if (!seen_point) ++digits_before_point;
        }
    }
    int64_t exponent = 0;
    if (p < end) {
        ++p;
        bool negative = false;
        if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
        for (; p < end; ++p) {
            // The test comes before the multiplication, so a long row of exponent digits leaves
            // the value below 1000000000 instead of overflowing it.
            if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
        }
        if (negative) exponent = -exponent;
    }
    return (digits_before_point > 0 ? digits_before_point - 1 : -(zeros_after_point + 1)) + exponent;
}

// Converts the whole of [p, end) as a decimal number, independent of the
// locale; false unless every byte belongs to it. An optional '+' may lead.
bool convert_decimal(const char* p, const char* end, double* out)
{
    // from_chars accepts a leading minus but no plus, so the plus is stepped over here. A second
    // sign is refused, or +-1 would pass as a number.
    if (p < end && *p == '+') {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) return false;
    }
    const bool negative = p < end && *p == '-';
    double value = 0.0;
    const std::from_chars_result r = std::from_chars(p, end, value, std::chars_format::general);
    // from_chars reports where the number text ends even when the value is out of range, so this
    // test can come first. Both 1e and 1-2 fail here, because the conversion stops after the 1.
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // An out-of-range conversion leaves value unset, so the result is chosen here: 1e400
        // becomes infinity and -1e-400 becomes -0.0.
        const char* digits = negative ? p + 1 : p;
        const double magnitude = leading_exponent(digits, end) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
        value = negative ? -magnitude : magnitude;
    } else if (r.ec != std::errc()) {
        // A lone plus leaves an empty range, where the end test above passes; only the error code
        // catches it.
        return false;
    }
    *out = value;
    return true;
}

// An integer with automatic base at the start of `text`, as the C library's
// conversion reads it (leading white space, a sign, 0x or a leading 0),
// saturated to the 64-bit range; false when no digit was taken.
bool parse_integer_auto_base(const std::string& text, int64_t* out)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t base = 10;
    if (i < n && text[i] == '0') {
        // The byte after the x must be a hexadecimal digit before the prefix is taken. In 0xg it
        // is not, so the text reads as octal 0 and the rest is ignored.
        if (i + 2 < n && (text[i + 1] == 'x' || text[i + 1] == 'X') && hex_digit(text[i + 2]) >= 0) {
            base = 16;
            i += 2;
        } else {
            // The leading 0 stays in place and counts as a digit: 0 gives 0, 010 gives 8, and 09
            // gives 0 because the 9 ends an octal number.
            base = 8;
        }
    }
    // The negative range reaches one further than the positive one, so -9223372036854775808 is
    // read exactly and not saturated.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    bool any = false;
    bool saturated = false;
    for (; i < n; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0 || static_cast<uint64_t>(d) >= base) break;
        any = true;
        // Dividing the limit avoids a product that could wrap. Once saturated is set, later digits
        // are still consumed but no longer matter, because the limit replaces the magnitude at the
        // end.
        if (magnitude > (limit - static_cast<uint64_t>(d)) / base) {
            saturated = true;
        } else {
            magnitude = magnitude * base + static_cast<uint64_t>(d);
        }
    }
    if (!any) return false;
    if (saturated) magnitude = limit;
    *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace

// Returns false so that a caller can report and leave in one statement. Only the first message is
// kept, and one longer than the buffer is cut short.
bool JsonReader::fail(const char* message, size_t offset)
{
    if (error.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "%s at offset %zu", message, offset);
        error = text;
    }
    return false;
}

void JsonReader::skip_space()
{
    while (pos < size && is_space(data[pos])) ++pos;
}

bool JsonReader::parse(JsonValue& out, std::string* error_out)
{
    skip_space();
    bool ok = parse_value(out, 0);
    if (ok) {
        skip_space();
        // A complete value is not enough: 1 2 parses the 1, then fails here on the 2.
        if (!at_end()) {
            if (error.empty()) error = "trailing characters after JSON value";
            ok = false;
        }
    }
    if (!ok && error_out != nullptr) *error_out = error.empty() ? "invalid JSON" : error;
    return ok;
}

bool JsonReader::parse_value(JsonValue& out, int depth)
{
    // The top value has depth 0, so depth 64 is still read and depth 65 fails, for a scalar as
    // much as for a container. This bounds the stack that the recursion can use.
    if (depth > kMaxDepth) return fail("nesting too deep", pos);
    skip_space();
    if (at_end()) return fail("unexpected end", pos);
    switch (data[pos]) {
    case '"':
        out.type = JsonValue::kString;
        ++pos;
        return parse_string(out.string);
    case '[': return parse_array(out, depth);
    case '{': return parse_object(out, depth);
    case 't':
        out.type = JsonValue::kBoolean;
        out.boolean = 1;
        return parse_literal("true");
    case 'f':
        out.type = JsonValue::kBoolean;
        out.boolean = 0;
        return parse_literal("false");
    case 'n': out.type = JsonValue::kNull; return parse_literal("null");
    default: return parse_number(out);
    }
}

bool JsonReader::parse_object(JsonValue& out, int depth)
{
    ++pos;
    out.type = JsonValue::kObject;
    skip_space();
    if (!at_end() && data[pos] == '}') {
        ++pos;
        return true;
    }
    for (;;) {
        skip_space();
        // After a comma the loop comes back here, so a trailing comma as in {"a":1,} fails for
        // want of a key.
        if (at_end() || data[pos] != '"') return fail("expected key", pos < size ? pos : size);
        ++pos;
        std::string key;
        if (!parse_string(key)) return false;
        skip_space();
        if (at_end() || data[pos] != ':') return fail("expected :", pos < size ? pos : size);
        ++pos;
        // The member is read into a fresh value and then moved in. Reading straight into the map
        // entry would mix a repeated key's old array items with the new ones.
        JsonValue member;
        if (!parse_value(member, depth + 1)) return false;
        out.object[key] = std::move(member);
        skip_space();
        if (at_end()) return fail("expected , or }", size);
        const char c = data[pos];
        if (c == '}') {
            ++pos;
            return true;
        }
        if (c != ',') return fail("expected , or }", pos);
        ++pos;
    }
}

bool JsonReader::parse_array(JsonValue& out, int depth)
{
    ++pos;
    out.type = JsonValue::kArray;
    skip_space();
    if (!at_end() && data[pos] == ']') {
        ++pos;
        return true;
    }
    for (;;) {
        out.array.emplace_back();
        // The new element is filled in place. After a trailing comma, as in [1,], parse_value
        // meets the ] and fails with "expected value".
        if (!parse_value(out.array.back(), depth + 1)) return false;
        skip_space();
        if (at_end()) return fail("expected , or ]", size);
        const char c = data[pos];
        if (c == ']') {
            ++pos;
            return true;
        }
        if (c != ',') return fail("expected , or ]", pos);
        ++pos;
    }
}

bool JsonReader::parse_literal(const char* word)
{
    const size_t n = std::strlen(word);
    // The length is compared first, so memcmp does not read past the end of a cut-off word such as
    // tru.
    if (size - pos >= n && std::memcmp(data + pos, word, n) == 0) {
        pos += n;
        return true;
    }
    return fail("bad literal", pos);
}

bool JsonReader::parse_number(JsonValue& out)
{
    const size_t start = pos;
    if (!at_end() && (data[pos] == '-' || data[pos] == '+')) ++pos;
    while (!at_end() && is_number_byte(data[pos])) ++pos;
    // Any byte that starts no other kind of value ends up here, so this is also the message for
    // stray text such as abc.
    if (pos == start) return fail("expected value", start);
    double value = 0.0;
    if (!convert_decimal(data + start, data + pos, &value)) return fail("bad number", pos);
    out.type = JsonValue::kNumber;
    out.number = value;
    return true;
}

// Starts just after the opening quote and leaves pos just after the closing one. Keys and string
// values both come through here.
bool JsonReader::parse_string(std::string& out)
{
    out.clear();
    for (;;) {
        if (at_end()) return fail("unterminated string", size);
        const char c = data[pos++];
        if (c == '"') return true;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (at_end()) return fail("unterminated string", size);
        const char e = data[pos++];
        switch (e) {
        case '"':
        case '\\':
        case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            uint32_t cp = 0;
            if (!parse_hex4(&cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF && size - pos >= 6 && data[pos] == '\\' && data[pos + 1] == 'u') {
                pos += 2;
                uint32_t low = 0;
                if (!parse_hex4(&low)) return false;
                cp = (cp - 0xD800) * 0x400 + low - 0xDC00 + 0x10000;
            }
            json_append_utf8(out, cp);
            break;
        }
        default: return fail("bad escape", pos);
        }
    }
}

bool JsonReader::parse_hex4(uint32_t* value)
{
    // The subtraction cannot wrap, because pos does not pass size. *value is written only when all
    // four digits are good.
    if (size - pos < 4) return fail("short unicode escape", pos);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(data[pos++]);
        if (d < 0) return fail("bad unicode escape", pos);
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// Each byte after the first carries six bits. For 0x20AC the top four bits give E2, the next six
// 82 and the last six AC.
void json_append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

const JsonValue* json_find_member(const JsonValue& value, const char* key)
{
    // The map lookup builds a std::string from key, which must not be null. The result points into
    // value and lasts only as long as that member does.
    if (value.type != JsonValue::kObject || key == nullptr) return nullptr;
    const auto it = value.object.find(key);
    return it != value.object.end() ? &it->second : nullptr;
}

std::string json_get_string(const JsonValue& value, const char* key, const std::string& fallback)
{
    const JsonValue* m = json_find_member(value, key);
    return (m != nullptr && m->type == JsonValue::kString) ? m->string : fallback;
}

int64_t json_get_int(const JsonValue& value, const char* key, int64_t fallback)
{
    const JsonValue* m = json_find_member(value, key);
    if (m == nullptr) return fallback;
    if (m->type == JsonValue::kNumber) {
        // NaN fails both comparisons.
        constexpr double kLimit = 9223372036854775808.0;
        // 2^63 is exact as a double while the largest int64_t is not, hence the strict upper
        // bound. Casting a value outside this range would be undefined, and an infinity from an
        // overflowed number gets the fallback here.
        if (!(m->number >= -kLimit && m->number < kLimit)) return fallback;
        return static_cast<int64_t>(m->number);
    }
    if (m->type == JsonValue::kString) {
        int64_t v = 0;
        return parse_integer_auto_base(m->string, &v) ? v : fallback;
    }
    return fallback;
}

namespace {

// The length of the whole UTF-8 sequence at text[i] (a byte of 0x80 or
// above), or 0 when it is not one; *part then holds the bytes that one
// U+FFFD stands for (the lead and the continuations it could still take).
size_t utf8_sequence(const unsigned char* text, size_t length, size_t i, size_t* part)
{
    const unsigned char lead = text[i];
    // A byte that cannot lead a sequence, such as 0x80 or 0xC1, leaves need at 0. The loop then
    // does not run, and the result is 0 with a part of 1.
    size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    *part = 1;
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= length) return 0;
        const unsigned char c = text[i + k];
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
        *part = k + 1;
    }
    return need == 0 ? 0 : need + 1;
}

}  // namespace

void json_escape(std::string& out, const char* text, size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    out.push_back('"');
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            size_t part = 1;
            const size_t n = utf8_sequence(bytes, length, i, &part);
            if (n != 0) {
                out.append(text + i, n);
                // The loop adds one more, so i moves on by n in total.
                i += n - 1;
            } else {
                out.append("\\ufffd");
                i += part - 1;
            }
            continue;
        }
        switch (c) {
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        default:
            if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
                out.append(hex);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

// The message goes through json_escape, so quotes or line breaks in it cannot end the string
// early.
std::string json_error_reply(const char* message, size_t length)
{
    std::string out = "{\"ok\":false,\"error\":";
    json_escape(out, message, length);
    out.push_back('}');
    return out;
}

}  // namespace ostrel
