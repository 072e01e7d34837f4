/*
 * Reads guest memory and I/O registers straight from the active bus's arrays, and parses address
 * and offset switches from the environment. Guest reads go through ws_guest_span, which keeps an
 * access inside one memory. Nothing here stops the caller on failure: the result is null, 0 or the
 * fallback.
 */
#include "tools/widescreen/ws_guest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "hardware/bus/gba_bus.h"
#include "hardware/io/io.h"
#include "platform/env_switch.h"
#include "runtime/time/bus_interface.h"

namespace ostrel {

namespace {

struct GuestArea {
    uint32_t base;
    uint32_t size;
    uint32_t offset;  // in GbaBus::memory
};

// Only the first copy of each memory is listed, so a mirror address such as 0x03FFFFF0 is refused.
constexpr GuestArea kAreas[] = {
    {0x02000000u, gba::GbaBus::kEwramSize, gba::GbaBus::kEwramBase},
    {0x03000000u, gba::GbaBus::kIwramSize, gba::GbaBus::kIwramBase},
    {0x06000000u, gba::GbaBus::kVramSize, gba::GbaBus::kVramBase},
};

const char* env_value(const char* name)
{
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

uint8_t* ws_guest_span(uint32_t addr, uint32_t size)
{
    gba::GbaBus* bus = runtime_active_bus();
    if (bus == nullptr || size == 0) return nullptr;
    for (const GuestArea& a : kAreas) {
        if (addr < a.base) continue;
        // In 64 bits a huge size cannot wrap the sum. Four bytes at 0x0203FFFE would end at offset
        // 0x40002, past EWRAM, and are refused.
        const uint64_t off = static_cast<uint64_t>(addr) - a.base;
        if (off + size > a.size) continue;
        return bus->memory + a.offset + off;
    }
    return nullptr;
}

uint32_t ws_guest_read(uint32_t addr, uint32_t width)
{
    const uint8_t* p = ws_guest_span(addr, width);
    if (p == nullptr) return 0;
    uint32_t v = 0;
    // Widths above 4 would shift past the 32-bit result.
    for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

uint16_t ws_io_reg(uint32_t offset)
{
    gba::GbaBus* bus = runtime_active_bus();
    if (bus == nullptr || offset + 1 >= gba::GbaIo::kSize) return 0;
    return static_cast<uint16_t>(bus->io.regs[offset] | bus->io.regs[offset + 1] << 8);
}

uint32_t ws_env_address(const char* name, const char* tag)
{
    const char* v = env_value(name);
    if (v == nullptr) return 0;
    // A digit first: no sign, no leading space.
    const std::optional<uint64_t> n = (*v >= '0' && *v <= '9') ? env_number(name) : std::nullopt;
    if (!n || *n > 0xFFFFFFFFull) {
        std::fprintf(stderr, "%s ignoring %s=\"%s\": not a 32-bit address\n", tag, name, v);
        return 0;
    }
    return static_cast<uint32_t>(*n);
}

int32_t ws_env_offset(const char* name, const char* tag, int32_t fallback)
{
    const char* v = env_value(name);
    if (v == nullptr) return fallback;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would look like a bad
    // value.
    errno = 0;
    const long long n = std::strtoll(v, &end, 0);
    // Refuses text without digits, trailing text such as "12px", and values beyond 32 bits.
    if (errno != 0 || end == v || *end != '\0' || n < INT32_MIN || n > INT32_MAX) {
        std::fprintf(stderr, "%s ignoring %s=\"%s\": not a number\n", tag, name, v);
        return fallback;
    }
    return n == 0 ? fallback : static_cast<int32_t>(n);
}

}  // namespace ostrel
