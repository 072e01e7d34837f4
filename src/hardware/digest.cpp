#include "hardware/digest.h"

#include <cstring>

namespace gba {
namespace {

constexpr size_t kBlockSize = 64;

uint32_t rotl(uint32_t v, unsigned n)
{
    return (v << n) | (v >> (32 - n));
}

uint32_t load_be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Sha1State {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

    void block(const uint8_t* p)
    {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = load_be32(p + 4 * t);
        for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            const uint32_t tmp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = tmp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
};

struct Crc32Table {
    uint32_t entry[256];

    constexpr Crc32Table() : entry()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            entry[i] = c;
        }
    }
};

constexpr Crc32Table kCrc32Table;

}  // namespace

Sha1Digest sha1_digest(const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    Sha1State state;
    const size_t full = size - size % kBlockSize;
    for (size_t off = 0; off < full; off += kBlockSize) state.block(bytes + off);

    // Tail: the remaining bytes, the 0x80 marker and the 64-bit bit length,
    // spilling into a second block when fewer than 8 bytes follow the marker.
    uint8_t tail[2 * kBlockSize] = {};
    const size_t rest = size - full;
    if (rest != 0) std::memcpy(tail, bytes + full, rest);
    tail[rest] = 0x80;
    const size_t tail_len = rest + 1 + 8 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
    const uint64_t bits = static_cast<uint64_t>(size) * 8u;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t off = 0; off < tail_len; off += kBlockSize) state.block(tail + off);

    Sha1Digest out{};
    for (int i = 0; i < 5; ++i) {
        out[4 * i + 0] = static_cast<uint8_t>(state.h[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(state.h[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(state.h[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(state.h[i]);
    }
    return out;
}

std::string sha1_to_hex(const Sha1Digest& digest)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (uint8_t byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 15]);
    }
    return text;
}

uint32_t crc32(const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = kCrc32Table.entry[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace gba
