// Little-endian byte images of guest code and data, as the GBA stores them.
#pragma once

#include <cstdint>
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

}  // namespace ostrel_test
