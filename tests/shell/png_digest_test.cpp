// The shell's digests against published check values, and its PNG files
// taken apart byte by byte and decoded by libpng and zlib; the painted-frame
// loader reading files libpng wrote.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/digests.h"
#include "shell/png_io.h"
#include "support/digests.h"
#include "support/file_size_limit.h"
#include "support/png_file.h"
#include "support/temp_dir.h"

namespace {

using namespace korvs;

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A picture whose every byte depends on its place, so a shifted row or a
// swapped channel shows.
std::vector<uint8_t> pattern(int32_t w, int32_t h)
{
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return px;
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    uint32_t crc = 0;
};

std::vector<Chunk> chunks_of(const std::vector<uint8_t>& file)
{
    std::vector<Chunk> out;
    size_t at = 8;
    while (at + 12 <= file.size()) {
        Chunk c;
        const uint32_t len = be32(file, at);
        c.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
        c.data.assign(file.begin() + static_cast<ptrdiff_t>(at + 8),
                      file.begin() + static_cast<ptrdiff_t>(at + 8 + len));
        c.crc = be32(file, at + 8 + len);
        out.push_back(c);
        at += 12 + len;
    }
    EXPECT_EQ(at, file.size());
    return out;
}

TEST(ShellDigests, PublishedCheckValues)
{
    const std::string million_a(1000000, 'a');
    struct Case {
        std::string bytes;
        const char* sha1;
    } cases[] = {
        {"abc", ostrel_test::kAbcSha1},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha1_hex(c.bytes.data(), c.bytes.size()), c.sha1) << c.bytes.substr(0, 16);
        EXPECT_EQ(sha1_hex(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())), c.sha1);
    }
    EXPECT_EQ(crc32_ieee("123456789", 9), ostrel_test::kDigitsCrc);
    EXPECT_EQ(crc32_ieee(nullptr, 0), 0u);
    const std::vector<uint8_t> zeros(256, 0);
    EXPECT_EQ(crc32_ieee(zeros.data(), zeros.size()), ::crc32(0, zeros.data(), 256));
}

TEST(ShellPng, ChunkHelpersWriteBigEndianAndCrc)
{
    std::vector<uint8_t> out;
    png_put_u32_be(out, 0x12345678);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));

    out.clear();
    png_put_chunk(out, "tEXt", {'h', 'i'});
    ASSERT_EQ(out.size(), 4u + 4 + 2 + 4);
    EXPECT_EQ(be32(out, 0), 2u);
    EXPECT_EQ(std::string(out.begin() + 4, out.begin() + 8), "tEXt");
    EXPECT_EQ(be32(out, 10), ::crc32(0, reinterpret_cast<const Bytef*>("tEXthi"), 6));
}

// The stored blocks of the zlib stream: header bytes of each, their lengths
// and complements, and the Adler-32 at the end.
TEST(ShellPng, StoredBlocksSplitAt65535Bytes)
{
    struct Case {
        int32_t side;
        std::vector<size_t> blocks;
    } cases[] = {
        {1, {5}},
        {64, {16448}},                             // 64 rows of 1 + 256 bytes
        {128, {65535, 129}},                       // 65,664 bytes
        {256, {65535, 65535, 65535, 65535, 260}},  // 262,400 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        const std::vector<uint8_t> px = pattern(c.side, c.side);
        const std::vector<uint8_t> file = png_encode_rgba(px.data(), c.side, c.side);
        const std::vector<Chunk> chunks = chunks_of(file);
        ASSERT_EQ(chunks.size(), 3u);
        const std::vector<uint8_t>& z = chunks[1].data;
        ASSERT_GE(z.size(), 2u);
        EXPECT_EQ(z[0], 0x78);
        EXPECT_EQ(z[1], 0x01);
        std::vector<uint8_t> raw;
        size_t at = 2;
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            ASSERT_LE(at + 5, z.size());
            EXPECT_EQ(z[at], b + 1 == c.blocks.size() ? 1 : 0) << "block " << b;
            const size_t len = z[at + 1] | (z[at + 2] << 8);
            const size_t nlen = z[at + 3] | (z[at + 4] << 8);
            EXPECT_EQ(len, c.blocks[b]) << "block " << b;
            EXPECT_EQ(nlen, len ^ 0xFFFF);
            raw.insert(raw.end(), z.begin() + static_cast<ptrdiff_t>(at + 5),
                       z.begin() + static_cast<ptrdiff_t>(at + 5 + len));
            at += 5 + len;
        }
        ASSERT_EQ(at + 4, z.size());
        EXPECT_EQ(be32(z, at), ::adler32(1, raw.data(), static_cast<uInt>(raw.size())));

        // Each row is filter 0 and the row's pixels.
        const size_t row = static_cast<size_t>(c.side) * 4;
        ASSERT_EQ(raw.size(), static_cast<size_t>(c.side) * (row + 1));
        for (int32_t y = 0; y < c.side; ++y) {
            EXPECT_EQ(raw[y * (row + 1)], 0);
            EXPECT_EQ(0, std::memcmp(&raw[y * (row + 1) + 1], &px[y * row], row)) << "row " << y;
        }
        // zlib agrees that it is one whole stream.
        std::vector<uint8_t> inflated(raw.size());
        uLongf n = inflated.size();
        EXPECT_EQ(::uncompress(inflated.data(), &n, z.data(), z.size()), Z_OK);
        EXPECT_EQ(inflated, raw);
    }
}

TEST(ShellPng, FileLayoutHeaderAndChunkCrcs)
{
    const std::vector<uint8_t> px = pattern(3, 2);
    const std::vector<uint8_t> file = png_encode_rgba(px.data(), 3, 2);
    const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    ASSERT_GT(file.size(), 8u);
    EXPECT_EQ(0, std::memcmp(file.data(), signature, 8));
    const std::vector<Chunk> chunks = chunks_of(file);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[0].data, (std::vector<uint8_t>{0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0, 0}));
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());
    for (const Chunk& c : chunks) {
        std::vector<uint8_t> body(c.type.begin(), c.type.end());
        body.insert(body.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(c.crc, ::crc32(0, body.data(), static_cast<uInt>(body.size()))) << c.type;
    }
}

class ShellPngFiles : public ostrel_test::TempDirTest {};

TEST_F(ShellPngFiles, LibpngReadsWhatWeWrite)
{
    const std::vector<uint8_t> px = pattern(37, 19);
    ASSERT_TRUE(png_write_rgba("out.png", px.data(), 37, 19));
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, "out.png")) << image.message;
    EXPECT_EQ(image.width, 37u);
    EXPECT_EQ(image.height, 19u);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(back, px);

    EXPECT_FALSE(png_write_rgba("no-such-folder/out.png", px.data(), 37, 19));
}

// A write that fails returns false and leaves no file: a full disk, and a
// name held by something other than a regular file.
TEST_F(ShellPngFiles, FailedWritesReturnFalseAndLeaveNothing)
{
    const std::vector<uint8_t> px = pattern(37, 19);
    {
        const ostrel_test::FileSizeLimit full(100);
        std::string error;
        EXPECT_FALSE(png_write_rgba("full.png", px.data(), 37, 19, &error));
        EXPECT_EQ(error, "full.png: " + std::string(std::strerror(EFBIG)));
    }
    EXPECT_FALSE(std::filesystem::exists("full.png"));
    EXPECT_TRUE(std::filesystem::is_empty("."));

    std::string error;
    EXPECT_FALSE(png_write_rgba("/dev/full", px.data(), 37, 19, &error));
    EXPECT_EQ(error, "/dev/full: not a regular file (a device)");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST_F(ShellPngFiles, LoaderReadsLibpngFilesAsRgba)
{
    // A grey-alpha file and an RGB file: both come back as RGBA.
    const uint8_t ga[4] = {10, 200, 250, 0};  // two pixels: grey 10 alpha 200, grey 250 alpha 0
    ASSERT_TRUE(ostrel_test::write_png_file("ga.png", 2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, ga));
    const uint8_t rgb[6] = {1, 2, 3, 250, 128, 7};
    ASSERT_TRUE(ostrel_test::write_png_file("rgb.png", 1, 2, PNG_COLOR_TYPE_RGB, rgb));

    RgbaImage out;
    ASSERT_TRUE(png_load_rgba("rgb.png", &out));
    EXPECT_EQ(out.width, 1);
    EXPECT_EQ(out.height, 2);
    EXPECT_EQ(out.pixels, (std::vector<uint8_t>{1, 2, 3, 255, 250, 128, 7, 255}));
    ASSERT_TRUE(png_load_rgba("ga.png", &out));
    EXPECT_EQ(out.width, 2);
    ASSERT_EQ(out.pixels.size(), 8u);
    EXPECT_EQ(out.pixels[3], 200);
    EXPECT_EQ(out.pixels[7], 0);
}

TEST_F(ShellPngFiles, LoaderRefusesMissingDamagedAndHugeFiles)
{
    {
        std::ofstream("text.png") << "not a picture";
    }
    // A valid signature and IHDR claiming 100000 x 100000 pixels.
    std::vector<uint8_t> huge = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    png_put_u32_be(ihdr, 100000);
    png_put_u32_be(ihdr, 100000);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    png_put_chunk(huge, "IHDR", ihdr);
    std::ofstream("huge.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(huge.data()), static_cast<std::streamsize>(huge.size()));
    for (const char* name : {"missing.png", "text.png", "huge.png"}) {
        RgbaImage out;
        std::string error;
        EXPECT_FALSE(png_load_rgba(name, &out, &error)) << name;
        EXPECT_EQ(error.rfind(std::string(name) + ": ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::strlen(name) + 2) << name;
        EXPECT_TRUE(out.pixels.empty()) << name;
    }
    // Files that may not be read are refused before anything is read: a
    // FIFO without a writer, a device, a file above 32 MiB.
    ASSERT_EQ(mkfifo("fifo.png", 0644), 0);
    std::ofstream("vast.png").close();
    std::filesystem::resize_file("vast.png", (uint64_t{32} << 20) + 1);
    const std::pair<const char*, std::string> refused[] = {
        {"fifo.png", "fifo.png: not a regular file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
        {"vast.png", "vast.png: too large: 33554433 bytes, a painted frame is at most 33554432 bytes"},
    };
    for (const auto& [name, want] : refused) {
        RgbaImage out;
        std::string error;
        EXPECT_FALSE(png_load_rgba(name, &out, &error)) << name;
        EXPECT_EQ(error, want);
    }
}

// The loader's budget is that of the decoded pixels (width x height x 4),
// and the header alone decides it: a file whose header asks for more is
// refused without decoding a pixel, even when its picture data is cut short.
TEST_F(ShellPngFiles, LoaderKeepsWithinABudgetTheHeaderDecides)
{
    const std::vector<uint8_t> px = pattern(5, 3);
    ASSERT_TRUE(ostrel_test::write_png_file("small.png", 5, 3, PNG_COLOR_TYPE_RGB_ALPHA, px.data()));

    RgbaImage out;
    EXPECT_EQ(png_load_rgba("small.png", 59, &out), PngLoad::kOverBudget);
    EXPECT_TRUE(out.pixels.empty());
    EXPECT_EQ(png_load_rgba("small.png", 60, &out), PngLoad::kOk);
    EXPECT_EQ(out.pixels, px);

    // 8192 x 8192 (256 MiB of pixels) with a few bytes of picture data.
    std::vector<uint8_t> cut = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    png_put_u32_be(ihdr, 8192);
    png_put_u32_be(ihdr, 8192);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    png_put_chunk(cut, "IHDR", ihdr);
    png_put_chunk(cut, "IDAT", {0x78, 0x9C, 0x62, 0x00});
    std::ofstream("cut.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
    RgbaImage none;
    std::string error;
    EXPECT_EQ(png_load_rgba("cut.png", (uint64_t{256} << 20) - 1, &none, &error), PngLoad::kOverBudget);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(none.pixels.empty());
    // Failures other than the budget stay failures.
    EXPECT_EQ(png_load_rgba("missing.png", 0, &none, &error), PngLoad::kFailed);
    EXPECT_EQ(error, "missing.png: missing");
}

}  // namespace
