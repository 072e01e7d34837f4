// What SHA-1 and SHA-256 share: the message in 64-byte blocks with the
// big-endian length padding, and the digest as hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ostrel {

inline constexpr size_t kDigestBlockSize = 64;

// Calls block(p) for each whole 64-byte block of the size bytes at data,
// then for the tail: the remaining bytes, the 0x80 marker and the 64-bit
// bit length, spilling into a second block when fewer than 8 bytes follow
// the marker.
template <class Block>
void digest_blocks(const void* data, size_t size, Block&& block)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t full = size - size % kDigestBlockSize;
    for (size_t off = 0; off < full; off += kDigestBlockSize) block(bytes + off);

    uint8_t tail[2 * kDigestBlockSize] = {};
    const size_t rest = size - full;
    if (rest != 0) std::memcpy(tail, bytes + full, rest);
    tail[rest] = 0x80;
    const size_t tail_len = rest + 1 + 8 <= kDigestBlockSize ? kDigestBlockSize : 2 * kDigestBlockSize;
    const uint64_t bits = static_cast<uint64_t>(size) * 8u;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t off = 0; off < tail_len; off += kDigestBlockSize) block(tail + off);
}

inline uint32_t digest_load_be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Each word of h as four big-endian bytes at out.
inline void digest_store_be32(const uint32_t* h, size_t words, uint8_t* out)
{
    for (size_t i = 0; i < words; ++i) {
        out[4 * i + 0] = static_cast<uint8_t>(h[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
}

// Two lower-case hexadecimal digits per byte, in order.
inline std::string digest_hex(const uint8_t* bytes, size_t size)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 15]);
    }
    return text;
}

}  // namespace ostrel
