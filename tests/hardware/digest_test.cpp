/*
 * Compares SHA-1 and CRC-32 results with known values. Short strings go through a parameterized
 * suite that hashes and formats to hex in one step, while separate tests cover empty input, raw
 * digest byte order and a generated 1 MiB buffer shared by both algorithms.
 */
#include "hardware/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fixed 1 MiB pattern: the top byte of a Fibonacci-hash of the index.
std::vector<uint8_t> pattern_mib()
{
    std::vector<uint8_t> data(1u << 20);
    // The product wraps modulo 2^32; index 1 gives 0x9E3779B1, so byte 0x9E.
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    return data;
}

struct Sha1Case {
    // Becomes the test name suffix, so it must be unique and alphanumeric.
    const char* name;
    std::string input;
    const char* hex;
};

class Sha1Vectors : public ::testing::TestWithParam<Sha1Case> {};

// The run of lengths straddles the padding limit: 55 bytes plus the 0x80 marker and 8 length bytes
// fill one 64-byte block exactly, 56 spill into a second.
TEST_P(Sha1Vectors, MatchesReferenceDigest)
{
    const Sha1Case& c = GetParam();
    EXPECT_EQ(gba::sha1_to_hex(gba::sha1_digest(c.input.data(), c.input.size())), c.hex);
}

// Reference digests from an independent sha1sum.
INSTANTIATE_TEST_SUITE_P(
    Digest, Sha1Vectors,
    ::testing::Values(Sha1Case{"Empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                      Sha1Case{"Abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                      Sha1Case{"FipsTwoBlock", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                               "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                      Sha1Case{"A55", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
                      Sha1Case{"A56", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
                      Sha1Case{"A63", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
                      Sha1Case{"A64", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
                      Sha1Case{"A65", std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"}),
    [](const ::testing::TestParamInfo<Sha1Case>& info) { return std::string(info.param.name); });

TEST(Sha1, NullPointerWithZeroLengthIsEmptyDigest)
{
    EXPECT_EQ(gba::sha1_to_hex(gba::sha1_digest(nullptr, 0)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, MebibytePattern)
{
    const std::vector<uint8_t> data = pattern_mib();
    EXPECT_EQ(gba::sha1_to_hex(gba::sha1_digest(data.data(), data.size())), "c058519eb9d3e3426bf722e900beaeae7d100081");
}

// Looks at the raw array, because a byte-order error in sha1_digest could be cancelled by a
// matching one in sha1_to_hex.
TEST(Sha1, DigestBytesAreBigEndianWords)
{
    const gba::Sha1Digest d = gba::sha1_digest("abc", 3);
    EXPECT_EQ(d[0], 0xA9);
    EXPECT_EQ(d[1], 0x99);
    EXPECT_EQ(d[2], 0x3E);
    EXPECT_EQ(d[3], 0x36);
    EXPECT_EQ(d[19], 0x9D);
}

TEST(Crc32, StandardCheckValue)
{
    EXPECT_EQ(gba::crc32("123456789", 9), 0xCBF43926u);
}

// With no input, the initial all-ones value and the final inversion cancel to 0.
TEST(Crc32, NoBytesIsZero)
{
    EXPECT_EQ(gba::crc32(nullptr, 0), 0u);
    // The pointer is valid here, so only the length tells crc32 to leave the byte out.
    EXPECT_EQ(gba::crc32("x", 0), 0u);
}

TEST(Crc32, MebibytePattern)
{
    // Expected value from zlib.crc32.
    const std::vector<uint8_t> data = pattern_mib();
    EXPECT_EQ(gba::crc32(data.data(), data.size()), 0x158987C5u);
}

}  // namespace
