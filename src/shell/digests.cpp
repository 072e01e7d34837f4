/*
 * Fronts the hardware library's SHA-1 and CRC-32 for the launcher; the vector overload passes its
 * bytes to the pointer one.
 */
#include "shell/digests.h"

#include "hardware/digest.h"

namespace korvs {

std::string sha1_hex(const void* data, size_t size)
{
    return gba::sha1_to_hex(gba::sha1_digest(data, size));
}

std::string sha1_hex(const std::vector<uint8_t>& bytes)
{
    return sha1_hex(bytes.data(), bytes.size());
}

uint32_t crc32_ieee(const void* data, size_t size)
{
    return gba::crc32(data, size);
}

}  // namespace korvs
