// JSON reader: the bytes as one request line, then the touch commands' member
// lookups on whatever parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json.h"

namespace {

// Walks every value; a container deeper than the reader allows means the
// nesting limit did not hold.
void walk(const ostrel::JsonValue& v, int depth)
{
    if (depth > ostrel::JsonReader::kMaxDepth) std::abort();
    for (const ostrel::JsonValue& e : v.array) walk(e, depth + 1);
    for (const auto& [key, member] : v.object) walk(member, depth + 1);
    std::string escaped;
    ostrel::json_escape(escaped, v.string.data(), v.string.size());
    if (escaped.size() < v.string.size() + 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so a read past the end is caught.
    char* text = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (text == nullptr) return 0;
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
    ostrel::JsonReader reader(text, size);
    ostrel::JsonValue v;
    std::string error;
    const bool ok = reader.parse(v, &error);
    if (ok != error.empty() || error.size() > 95) std::abort();
    if (ok) {
        walk(v, 0);
        for (const char* key : {"cmd", "x", "pointer", "limit", "points", "steps"}) {
            (void)ostrel::json_get_int(v, key, 0);
            (void)ostrel::json_get_string(v, key, "");
            (void)ostrel::json_find_member(v, key);
        }
    }
    std::free(text);
    return 0;
}
