/*
 * Computes SHA-1 and CRC-32 over a memory buffer and formats the SHA-1 result as text. For SHA-1 a
 * local state starts from the standard constants, the block helper feeds it one block at a time,
 * and the five words are then stored big-endian. CRC-32 needs no blocks: it folds in one byte at a
 * time through a constant table. No state outlives a call.
 */
#include "hardware/digest.h"

#include "platform/digest_blocks.h"

namespace gba {
namespace {

uint32_t rotl(uint32_t v, unsigned n)
{
    // `n` must be 1 to 31, since a shift by 32 is undefined.
    return (v << n) | (v >> (32 - n));
}

struct Sha1State {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

    // Reads 64 bytes at `p` and folds them into `h`, so blocks must arrive in message order.
    void block(const uint8_t* p)
    {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = ostrel::digest_load_be32(p + 4 * t);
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
        // Adding to the old words, not replacing them, chains each block to those before it.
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
            // One step per bit of the index, lowest bit first, matching the right shift in
            // crc32().
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            entry[i] = c;
        }
    }
};

constexpr Crc32Table kCrc32Table;

}  // namespace

Sha1Digest sha1_digest(const void* data, size_t size)
{
    Sha1State state;
    ostrel::digest_blocks(data, size, [&](const uint8_t* block) { state.block(block); });
    Sha1Digest out{};
    ostrel::digest_store_be32(state.h, 5, out.data());
    return out;
}

std::string sha1_to_hex(const Sha1Digest& digest)
{
    return ostrel::digest_hex(digest.data(), digest.size());
}

uint32_t crc32(const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    // The low byte of the running value, mixed with the input, picks the entry that stands for
    // eight single-bit steps.
    for (size_t i = 0; i < size; ++i) crc = kCrc32Table.entry[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace gba
