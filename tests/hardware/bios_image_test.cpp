/*
 * Checks loading a GBA BIOS image from disk and reading it back. The fixture writes files of a
 * fixed byte pattern into the test temp directory, and the tests load them with an expected SHA-1
 * or an empty string. Size is judged before digest, and the accessors return data only once both
 * have passed. TearDown removes the files that write_file recorded.
 */
#include "hardware/bios/bios_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using gba::GbaBiosImage;

// SHA-1 of the 16,384 bytes (7i + 3) & 0xFF, computed independently.
constexpr const char* kPatternSha1 = "9e5183039cd61fc886521b789462ea1f012d7476";
constexpr const char* kPatternSha1Upper = "9E5183039CD61FC886521B789462EA1F012D7476";

class BiosImageTest : public ::testing::Test {
protected:
    std::string write_file(const std::string& name, size_t size)
    {
        const std::string path = ::testing::TempDir() + "ostrel_bios_" + name + ".bin";
        std::vector<uint8_t> bytes(size);
        // The cast keeps the low byte, so the pattern repeats every 256 bytes: 3, 10, 17, 24 at
        // the start, 0xFC at offset 0x3FFF.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            // A size of 0 still leaves an empty file behind, since fopen has already created it.
            if (size > 0) std::fwrite(bytes.data(), 1, size, f);
            std::fclose(f);
        }
        paths.push_back(path);
        return path;
    }

    void TearDown() override
    {
        for (const std::string& p : paths) std::remove(p.c_str());
    }

    std::vector<std::string> paths;
};

TEST_F(BiosImageTest, WrongSizesAreRejected)
{
    for (size_t size : {size_t{16383}, size_t{16385}, size_t{0}, size_t{32768}}) {
        SCOPED_TRACE(size);
        const std::string path = write_file("size" + std::to_string(size), size);
        GbaBiosImage bios;
        std::string error;
        EXPECT_FALSE(bios.load(path, "", &error));
        EXPECT_EQ(error, "BIOS size mismatch: expected 16384 bytes, got " + std::to_string(size));
        EXPECT_FALSE(bios.loaded);
        EXPECT_TRUE(bios.sha1.empty());
    }
}

TEST_F(BiosImageTest, MissingFileNamesThePath)
{
    GbaBiosImage bios;
    std::string error;
    const std::string path = ::testing::TempDir() + "ostrel_no_such_bios.bin";
    EXPECT_FALSE(bios.load(path, "", &error));
    EXPECT_EQ(error, "open failed: " + path);
    EXPECT_FALSE(bios.load(path, ""));  // no error string asked for
}

TEST_F(BiosImageTest, DigestCheck)
{
    const std::string path = write_file("good", GbaBiosImage::kSize);
    struct Case {
        const char* expected;
        bool ok;
    } cases[] = {{"", true}, {kPatternSha1, true}, {kPatternSha1Upper, false}, {"9e51", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        GbaBiosImage bios;
        std::string error = "untouched";
        EXPECT_EQ(bios.load(path, c.expected, &error), c.ok);
        EXPECT_EQ(bios.loaded, c.ok);
        EXPECT_EQ(bios.sha1, kPatternSha1) << "the digest of what was read is kept either way";
        if (c.ok) {
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_EQ(error, std::string("BIOS SHA-1 mismatch: got ") + kPatternSha1 + " expected " + c.expected);
        }
    }
}

TEST_F(BiosImageTest, AccessorsAfterFailedAndGoodLoads)
{
    const std::string path = write_file("acc", GbaBiosImage::kSize);
    GbaBiosImage bios;
    EXPECT_EQ(bios.read32(0), 0u) << "nothing loaded";
    // The size is right and only the digest differs, so data is filled while loaded stays false.
    ASSERT_FALSE(bios.load(path, kPatternSha1Upper));
    EXPECT_EQ(bios.data[0], 3) << "bytes were read";
    EXPECT_EQ(bios.read32(0), 0u) << "but a failed load reads 0";

    ASSERT_TRUE(bios.load(path, kPatternSha1));
    // Little-endian: bytes 03 0A 11 18 read as 0x18110A03.
    EXPECT_EQ(bios.read32(0), 0x1811'0A03u);
    EXPECT_EQ(bios.read16(0x101), 0x110Au) << "any byte offset";
    EXPECT_EQ(bios.read8(0x3FFF), 0xFCu);
    // A read must fit whole: a halfword at 0x3FFF would need 0x4000, one past the end, so it gives
    // 0, not a partial value.
    EXPECT_EQ(bios.read16(0x3FFF), 0u);
    EXPECT_EQ(bios.read16(0x3FFE), 0xFCF5u);
    EXPECT_EQ(bios.read32(0x3FFD), 0u);
    EXPECT_EQ(bios.read32(0x3FFC), 0xFCF5EEE7u);
    EXPECT_EQ(bios.read8(0x4000), 0u);
    // Adding the width to this offset wraps to 3 in 32 bits, so a bounds check done that way would
    // let it through.
    EXPECT_EQ(bios.read32(0xFFFFFFFF), 0u);

    // A later failure clears the loaded state again.
    ASSERT_FALSE(bios.load(write_file("short", 100), ""));
    EXPECT_EQ(bios.read8(0), 0u);
}

}  // namespace
