// Section payload helpers shared by every snapshot section writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ostrel {

// Appends the value as four bytes, low byte first.
inline void snapshot_put_u32(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 24));
}

// Bounded little-endian reader over one section payload. A byte past the end
// reads 0, clears `ok` and does not advance, so a value cut by the end keeps
// the bytes that were present. A block that does not fit reads as zeros,
// clears `ok` and consumes nothing.
struct SectionReader {
    const uint8_t* cur = nullptr;
    const uint8_t* end = nullptr;
    bool ok = true;

    SectionReader() = default;
    SectionReader(const uint8_t* data, size_t size) : cur(data), end(data + size) {}

    size_t remaining() const { return static_cast<size_t>(end - cur); }

    uint8_t u8()
    {
        if (cur >= end) {
            ok = false;
            return 0;
        }
        return *cur++;
    }
    uint16_t u16()
    {
        uint16_t lo = u8();
        uint16_t hi = u8();
        return static_cast<uint16_t>(lo | (hi << 8));
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
        return v;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(u8()) << (8 * i);
        return v;
    }
    void block(void* dst, size_t n)
    {
        if (n == 0) return;  // a payload with no storage has a null cursor
        if (remaining() < n) {
            std::memset(dst, 0, n);
            ok = false;
            return;
        }
        std::memcpy(dst, cur, n);
        cur += n;
    }
};

}  // namespace ostrel
