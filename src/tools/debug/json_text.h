// Escaping for text placed inside JSON strings: double quote, backslash and
// control bytes only, so UTF-8 text keeps its bytes.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Appends the text as a quoted JSON string.
void debug_json_escape(std::string& out, std::string_view text);

}  // namespace ostrel
