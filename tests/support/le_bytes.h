// Little-endian byte images of guest code and data, as the GBA stores them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_test {

inline std::vector<uint8_t> le_words(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> bytes;
    for (const uint32_t w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return bytes;
}

inline std::vector<uint8_t> le_halves(const std::vector<uint16_t>& halves)
{
    std::vector<uint8_t> bytes;
    for (const uint16_t h : halves) {
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    return bytes;
}

// Stores `v` at p[0..3].
inline void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Signed 16-bit little-endian samples (what SDL's disk audio driver writes);
// an odd last byte is left out.
inline std::vector<int16_t> le_samples(const std::string& bytes)
{
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    return out;
}

}  // namespace ostrel_test
