// SHA-1 (BIOS and ROM identification) and CRC-32 (zlib/PNG polynomial).
// Stateless; safe to call from any thread.
#ifndef OSTREL_HARDWARE_DIGEST_H
#define OSTREL_HARDWARE_DIGEST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gba {

using Sha1Digest = std::array<uint8_t, 20>;

// SHA-1 of size bytes at data; data may be null when size is 0.
Sha1Digest sha1_digest(const void* data, size_t size);

// The digest as 40 lower-case hexadecimal digits, in digest order.
std::string sha1_to_hex(const Sha1Digest& digest);

// CRC-32 (reflected 0xEDB88320, init 0xFFFFFFFF, final inversion); 0 for no bytes.
uint32_t crc32(const void* data, size_t size);

}  // namespace gba

#endif  // OSTREL_HARDWARE_DIGEST_H
