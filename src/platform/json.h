// A small JSON reader for request lines received over the network, member
// lookups with defaults, and the string escaper of the replies.
//
// The reader parses one text held in memory (it need not end in a NUL and is
// never read past its length) by recursive descent with a nesting limit. It
// never throws: a failed parse reports the first fault with its byte offset.
// Numbers are lenient: a leading '+', leading zeros, ".5" and "1." are
// numbers; the conversion does not depend on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ostrel {

struct JsonValue {
    static constexpr int32_t kNull = 0;
    static constexpr int32_t kBoolean = 1;
    static constexpr int32_t kNumber = 2;
    static constexpr int32_t kString = 3;
    static constexpr int32_t kArray = 4;
    static constexpr int32_t kObject = 5;

    int32_t type = kNull;
    uint8_t boolean = 0;
    double number = 0.0;
    std::string string;
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;  // the last of repeated keys wins
};

class JsonReader {
public:
    // Containers nested deeper than this many levels below the top one fail.
    static constexpr int kMaxDepth = 64;

    JsonReader(const char* data, size_t size) : data(data), size(size) {}

    // One complete JSON text. On failure `error_out` (when given) receives
    // the message; `out` may then be partly filled.
    bool parse(JsonValue& out, std::string* error_out = nullptr);

    const char* data;
    size_t size;
    size_t pos = 0;
    std::string error;

private:
    bool parse_value(JsonValue& out, int depth);
    bool parse_object(JsonValue& out, int depth);
    bool parse_array(JsonValue& out, int depth);
    bool parse_literal(const char* word);
    bool parse_number(JsonValue& out);
    bool parse_string(std::string& out);
    bool parse_hex4(uint32_t* value);
    void skip_space();
    bool at_end() const { return pos >= size; }
    bool fail(const char* message, size_t offset);
};

// The member `key` of an object; null when `value` is no object or lacks it.
const JsonValue* json_find_member(const JsonValue& value, const char* key);
// The member's text when it is a string, else `fallback`.
std::string json_get_string(const JsonValue& value, const char* key, const std::string& fallback);
// A number truncated toward zero (NaN or outside the 64-bit range: the
// default); a string read as an integer with automatic base (leading space
// and a sign allowed, 0x hexadecimal, a leading 0 octal, saturated) when it
// has at least one digit; anything else: the default.
int64_t json_get_int(const JsonValue& value, const char* key, int64_t fallback);

// Appends the bytes as a quoted JSON string; bytes that are not UTF-8 become
// \ufffd, so the result is valid UTF-8 whatever the bytes were.
void json_escape(std::string& out, const char* text, size_t length);
// {"ok":false,"error":<message>}
std::string json_error_reply(const char* message, size_t length);

// Appends the code point as UTF-8 (values above 0x10FFFF as four bytes too).
void json_append_utf8(std::string& out, uint32_t code_point);

}  // namespace ostrel
