// Inputs that edit a saved container: 4 bytes per edit, a 24-bit offset
// (taken modulo the container's size) and a value that replaces the byte or,
// with `flip`, is XORed into it; a byte left over cuts the container to
// that many 256ths. And the fixtures the state harnesses load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace ostrel_fuzz {

inline std::vector<uint8_t> edited(const std::vector<uint8_t>& from, const uint8_t* edits, size_t size, bool flip)
{
    std::vector<uint8_t> out = from;
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        const uint32_t offset = edits[i] | (edits[i + 1] << 8) | (edits[i + 2] << 16);
        uint8_t& byte = out[offset % out.size()];
        byte = flip ? static_cast<uint8_t>(byte ^ edits[i + 3]) : edits[i + 3];
    }
    if (i < size) out.resize(out.size() * edits[i] / 256);
    return out;
}

// A fixture's bytes (a cartridge, the BIOS); a harness without it stops.
inline std::vector<uint8_t> read_fixture(const char* harness, const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        std::fprintf(stderr, "%s: cannot read %s\n", harness, path);
        std::abort();
    }
    return bytes;
}

}  // namespace ostrel_fuzz
