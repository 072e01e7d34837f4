// Environment switches. Each switch has one truth rule; callers on hot paths
// read once and cache the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {

// On when set, non-empty and not beginning with '0'.
bool env_flag(const char* name);
// Default-on switch: off only for the exact value "0".
bool env_default_on(const char* name);
// On whenever set, whatever the value (even empty).
bool env_is_set(const char* name);
// The value, or nullopt when unset.
std::optional<std::string> env_string(const char* name);
// Unsigned number in decimal, 0x hexadecimal or leading-0 octal; nullopt when
// unset, empty or not a number.
std::optional<uint64_t> env_number(const char* name);
// Signed decimal number; nullopt when unset, empty or not a number.
std::optional<int64_t> env_decimal(const char* name);
// The leading number as strtoull reads it in base 0 (no digits: 0);
// `fallback` when unset.
uint64_t env_leading_number(const char* name, uint64_t fallback);

}  // namespace ostrel
