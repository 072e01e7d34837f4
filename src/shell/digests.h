// The launcher's digests: SHA-1 as hexadecimal text and the common CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvs {

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string sha1_hex(const std::vector<uint8_t>& bytes);
std::string sha1_hex(const void* data, size_t size);

// CRC-32 (reflected 0xEDB88320, inverted before and after); 0 for no bytes.
uint32_t crc32_ieee(const void* data, size_t size);

}  // namespace korvs
