/*
 * Checks the SHA-256 digest, written as hex, against known values. Each table entry becomes a test
 * of its own that hashes the input in one call and compares the text form, so a fault in either
 * the hashing or the hex conversion shows up. A separate test covers a null pointer and an input
 * of many blocks.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Sha256Case {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // Padding adds a marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fits one block, while
    // 56 bytes need a second.
    std::string input;
    const char* hex;
};

class Sha256Vectors : public ::testing::TestWithParam<Sha256Case> {};

TEST_P(Sha256Vectors, MatchesReferenceDigest)
{
    const Sha256Case& c = GetParam();
    EXPECT_EQ(ostrel::sha256_to_hex(ostrel::sha256_digest(c.input.data(), c.input.size())), c.hex);
}

// Reference digests from an independent sha256sum; the lengths around 56
// and 64 put the padding's length field in the first or a second block.
INSTANTIATE_TEST_SUITE_P(
    Digest, Sha256Vectors,
    ::testing::Values(
        Sha256Case{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Sha256Case{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Sha256Case{"FipsTwoBlock", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Sha256Case{"A55", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        Sha256Case{"A56", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        Sha256Case{"A63", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        Sha256Case{"A64", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        Sha256Case{"A65", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        Sha256Case{"A119", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"}),
    [](const ::testing::TestParamInfo<Sha256Case>& info) { return std::string(info.param.name); });

TEST(Sha256, NullWithZeroLengthAndAMebibyte)
{
    // A null pointer is accepted when the length is zero and gives the digest of the empty input.
    EXPECT_EQ(ostrel::sha256_to_hex(ostrel::sha256_digest(nullptr, 0)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The top byte of a Fibonacci hash of the index.
    std::vector<uint8_t> data(1u << 20);
    // The product wraps at 32 bits by unsigned arithmetic, so the data is the same on every
    // platform. Index 1 gives 0x9E3779B1 and so the byte 0x9E.
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    EXPECT_EQ(ostrel::sha256_to_hex(ostrel::sha256_digest(data.data(), data.size())),
              "ca6073392ee71dbd1a2d356c3caa233f8f828ae17f8f8ba8570ee3491be128ab");
}

}  // namespace
