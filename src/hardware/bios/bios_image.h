// The user's 16 KiB BIOS dump.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gba {

class GbaBiosImage {
public:
    static constexpr size_t kSize = 16384;

    // Reads the file and checks its SHA-1 against `expected_sha1` (40
    // lower-case hex digits; empty skips the check). On failure `loaded`
    // stays false and *error, when given, holds the reason.
    bool load(const std::string& path, const std::string& expected_sha1, std::string* error = nullptr);

    // Little-endian at any byte offset; 0 when not loaded or when the value
    // does not lie wholly inside the image.
    uint8_t read8(uint32_t offset) const { return (loaded && offset < kSize) ? data[offset] : 0; }
    uint16_t read16(uint32_t offset) const
    {
        if (!loaded || offset > kSize - 2) return 0;
        return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
    }
    uint32_t read32(uint32_t offset) const
    {
        if (!loaded || offset > kSize - 4) return 0;
        return static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
               (static_cast<uint32_t>(data[offset + 2]) << 16) | (static_cast<uint32_t>(data[offset + 3]) << 24);
    }

    bool loaded = false;
    std::array<uint8_t, kSize> data{};
    std::string sha1;  // hex digest of the last file read; empty before
};

}  // namespace gba
