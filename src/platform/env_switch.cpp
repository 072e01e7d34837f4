/*
 * Reads environment variables afresh on each call, as switches, text or numbers.
 */
#include "platform/env_switch.h"

#include <cerrno>
#include <cstdlib>

namespace ostrel {

// Only the first character counts: "no" is on, "01" off.
bool env_flag(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

// Only exactly "0" is off; "00" and empty are on.
bool env_default_on(const char* name)
{
    const char* v = std::getenv(name);
    return !(v && v[0] == '0' && v[1] == '\0');
}

bool env_is_set(const char* name)
{
    return std::getenv(name) != nullptr;
}

std::optional<std::string> env_string(const char* name)
{
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<uint64_t> env_number(const char* name)
{
    const char* v = std::getenv(name);
    // strtoull would wrap "-1" to a huge value.
    if (!v || !*v || *v == '-') return std::nullopt;
    char* end = nullptr;
    // A stale errno would pass for an overflow.
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 0);
    if (errno != 0 || end == v || *end != '\0') return std::nullopt;
    return static_cast<uint64_t>(n);
}

std::optional<int64_t> env_decimal(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Base 10 reads "010" as 10; env_number gives 8.
    long long n = std::strtoll(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(n);
}

uint64_t env_leading_number(const char* name, uint64_t fallback)
{
    const std::optional<std::string> v = env_string(name);
    if (!v) return fallback;
    // "12ab" gives 12; "xy" gives 0, not the fallback.
    return std::strtoull(v->c_str(), nullptr, 0);
}

}  // namespace ostrel
