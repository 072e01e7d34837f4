// PNG and BMP writers (checked with libpng and zlib, which share no code with
// ours) and the periodic frame dump.
#include "session/files/frame_dump.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "support/temp_dir.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

// A test picture: every pixel differs from its neighbours.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h)
{
    // The width is widened to size_t before multiplying, so the byte count is not computed in 32
    // bits.
    std::vector<uint8_t> rgb(size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t{y} * w + x) * 3];
            // Bytes wrap at 256, yet neighbours still differ: one step right adds 3 to red, and
            // one step down adds 5 to green. A swapped channel, shifted row or flipped picture
            // therefore shows up in a comparison.
            p[0] = static_cast<uint8_t>(x * 3 + y);
            p[1] = static_cast<uint8_t>(y * 5 + (x >> 2));
            p[2] = static_cast<uint8_t>((x ^ y) * 7);
        }
    }
    return rgb;
}

// PNG lengths, sizes and CRCs are big-endian, and so is the Adler-32 at the end of a zlib stream.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// Used for BMP header fields and for the lengths of stored deflate blocks, both of which are
// little-endian even inside a PNG.
uint32_t le16(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}
uint32_t le32(const uint8_t* p)
{
    return le16(p) | (le16(p + 2) << 16);
}

// Decodes with libpng's simplified API into 8-bit RGB.
bool libpng_decode(const std::vector<uint8_t>& file, uint32_t* w, uint32_t* h, std::vector<uint8_t>* rgb)
{
    // The simplified API requires a zeroed structure with the version filled in before the first
    // call.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return false;
    // The format has to be chosen before PNG_IMAGE_SIZE is used, because the buffer size depends
    // on the channels per pixel. The row stride of 0 passed below asks for rows without padding,
    // as pattern() lays them out.
    image.format = PNG_FORMAT_RGB;
    rgb->assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) return false;
    *w = image.width;
    *h = image.height;
    return true;
}

// The offset counts from the start of the file to the first data byte, past the chunk's length and
// type fields.
struct Chunk {
    std::string type;
    size_t data_offset;
    uint32_t length;
};

// Walks the file chunk by chunk and checks each CRC on the way. A chunk takes 12 bytes besides its
// data: 4 for the length, 4 for the type and 4 for the CRC.
std::vector<Chunk> chunks_of(const std::vector<uint8_t>& png)
{
    std::vector<Chunk> out;
    // The walk starts behind the 8-byte signature.
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t len = be32(&png[at]);
        Chunk c{std::string(reinterpret_cast<const char*>(&png[at + 4]), 4), at + 8, len};
        // zlib's CRC-32 over type and data.
        const uint32_t crc = static_cast<uint32_t>(::crc32(0L, &png[at + 4], len + 4));
        // The CRC covers the type and the data but not the length field, hence len + 4 bytes from
        // the type onwards.
        EXPECT_EQ(be32(&png[at + 8 + len]), crc) << c.type;
        out.push_back(c);
        at += 12 + len;
    }
    // Any bytes left over behind the last chunk make this fail.
    EXPECT_EQ(at, png.size());
    return out;
}

TEST(PngWriter, DecodesBackToTheSamePixels)
{
    struct Size {
        uint32_t w, h;
    };
    // The sizes range from a single pixel to a picture that needs many blocks: 896x864 has 864
    // rows of 2,689 bytes, or 2,323,296 bytes, which takes 36 stored blocks of at most 65,535
    // bytes. 301 gives a row length that is not a multiple of 4.
    for (const Size s : {Size{240, 160}, Size{1, 1}, Size{301, 160}, Size{896, 864}}) {
        const std::vector<uint8_t> rgb = pattern(s.w, s.h);
        const std::vector<uint8_t> png = png_encode_rgb24(rgb.data(), s.w, s.h);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(libpng_decode(png, &w, &h, &decoded)) << s.w << "x" << s.h;
        EXPECT_EQ(w, s.w);
        EXPECT_EQ(h, s.h);
        // Compared with == inside EXPECT_TRUE, so that a failure names the picture size and does
        // not print pixel data.
        EXPECT_TRUE(decoded == rgb) << s.w << "x" << s.h;
    }
}

TEST(PngWriter, LayoutOfAScreenFrame)
{
    const std::vector<uint8_t> rgb = pattern(240, 160);
    const std::vector<uint8_t> png = png_encode_rgb24(rgb.data(), 240, 160);
    const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::memcmp(png.data(), signature, 8), 0);

    const std::vector<Chunk> chunks = chunks_of(png);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_EQ(chunks[2].length, 0u);

    const uint8_t* ihdr = &png[chunks[0].data_offset];
    ASSERT_EQ(chunks[0].length, 13u);
    EXPECT_EQ(be32(ihdr), 240u);
    EXPECT_EQ(be32(ihdr + 4), 160u);
    // Eight bits per channel, colour type 2 for RGB without a palette, then zeros for compression,
    // filter method and no interlacing.
    const uint8_t rest[5] = {8, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(ihdr + 8, rest, 5), 0);

    // 160 rows of 721 bytes = 115,360: stored blocks of 65,535 and 49,825.
    const uint8_t* z = &png[chunks[1].data_offset];
    // The sum is the 2-byte zlib header, a 5-byte header before each of the two blocks, their data
    // and the 4-byte Adler-32: 115,376 bytes.
    ASSERT_EQ(chunks[1].length, 2u + 5 + 65535 + 5 + 49825 + 4);
    // The two header bytes read as 0x7801, or 30,721, which is 31 times 991; a zlib header must be
    // a multiple of 31.
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x01);
    EXPECT_EQ(z[2], 0);  // not final, stored
    EXPECT_EQ(le16(z + 3), 65535u);
    // A stored block repeats its length with all bits inverted. For 65,535 the inverse is 0, for
    // the second block's 49,825 it is 15,710.
    EXPECT_EQ(le16(z + 5), 0u);
    // Skips the zlib header, the first block header and the first block's data to reach the second
    // block header.
    const uint8_t* second = z + 2 + 5 + 65535;
    EXPECT_EQ(second[0], 1);  // final
    EXPECT_EQ(le16(second + 1), 49825u);
    EXPECT_EQ(le16(second + 3), 49825u ^ 0xFFFFu);

    // Rebuilds the uncompressed stream: each row is a filter byte of 0, meaning unfiltered,
    // followed by 240 * 3 = 720 colour bytes.
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < 160; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb.begin() + y * 720, rgb.begin() + (y + 1) * 720);
    }
    // The first block starts after 2 + 5 header bytes and is compared byte by byte. The second
    // block's data is covered by the checksum below, which zlib computes over all rows.
    EXPECT_EQ(std::memcmp(z + 7, raw.data(), 65535), 0);
    const uint32_t adler = static_cast<uint32_t>(::adler32(1L, raw.data(), static_cast<uInt>(raw.size())));
    EXPECT_EQ(be32(second + 5 + 49825), adler);
}

TEST(PngWriter, Adler32MatchesZlib)
{
    // The sizes lie around 5,552, the number of bytes zlib adds up before it must reduce its
    // 32-bit sums. Zero bytes must give the start value 1, and 200,000 needs many reductions.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{5551}, size_t{5552}, size_t{5553}, size_t{200000}}) {
        std::vector<uint8_t> data(n);
        // The bytes stay between 0xF9 and 0xFF, so the sums grow almost as fast as they can and a
        // reduction that comes too late would overflow.
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0xFF - (i * 31) % 7);
        // The leading :: selects zlib's function; the two-argument call below resolves to the
        // project's own.
        const uint32_t expected = static_cast<uint32_t>(::adler32(1L, data.data(), static_cast<uInt>(n)));
        EXPECT_EQ(adler32(data.data(), n), expected) << n;
    }
}

class DumpFileTest : public ostrel_test::TempDirTest {};

TEST_F(DumpFileTest, WritersReportFileFailures)
{
    const std::vector<uint8_t> rgb = pattern(8, 8);
    EXPECT_TRUE(png_write_rgb24(at("f.png"), rgb.data(), 8, 8));
    EXPECT_TRUE(bmp_write_rgb24(at("f.bmp"), rgb.data(), 8, 8));
    const std::string png = read(at("f.png"));
    // The file must hold exactly what the encoder returns, so the layout tests on the encoder also
    // apply to written files.
    EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.end()), png_encode_rgb24(rgb.data(), 8, 8));
    // The writers do not create a missing parent folder; they return false.
    EXPECT_FALSE(png_write_rgb24(at("missing/f.png"), rgb.data(), 8, 8));
    EXPECT_FALSE(bmp_write_rgb24(at("missing/f.bmp"), rgb.data(), 8, 8));
    // A folder that already has the target's name is another way for opening to fail.
    make_dir("taken.png");
    EXPECT_FALSE(png_write_rgb24(at("taken.png"), rgb.data(), 8, 8));
}

TEST(BmpWriter, OddWidthRowsArePadded)
{
    const uint32_t w = 241;
    const int32_t h = 3;
    const std::vector<uint8_t> rgb = pattern(w, h);
    const std::vector<uint8_t> bmp = bmp_encode_rgb24(rgb.data(), w, h);
    const uint32_t stride = 724;  // 723 rounded up to a multiple of 4
    // Three rows of 724 bytes plus 54 header bytes make 2,226. The check stops the test on a
    // mismatch because the fixed offsets below index into the buffer.
    ASSERT_EQ(bmp.size(), 54u + stride * h);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(&bmp[2]), 54u + stride * h);
    EXPECT_EQ(le32(&bmp[6]), 0u);
    EXPECT_EQ(le32(&bmp[10]), 54u);
    EXPECT_EQ(le32(&bmp[14]), 40u);
    EXPECT_EQ(le32(&bmp[18]), w);
    // The height is stored as a positive number, which in BMP means that rows run from bottom to
    // top; the loop below relies on it.
    EXPECT_EQ(le32(&bmp[22]), 3u);
    EXPECT_EQ(le16(&bmp[26]), 1u);
    EXPECT_EQ(le16(&bmp[28]), 24u);
    EXPECT_EQ(le32(&bmp[30]), 0u);
    EXPECT_EQ(le32(&bmp[34]), stride * h);
    EXPECT_EQ(le32(&bmp[38]), 2835u);
    EXPECT_EQ(le32(&bmp[42]), 2835u);
    EXPECT_EQ(le32(&bmp[46]), 0u);
    EXPECT_EQ(le32(&bmp[50]), 0u);
    for (int32_t file_row = 0; file_row < h; ++file_row) {
        const uint8_t* row = &bmp[54 + file_row * stride];
        const uint32_t y = static_cast<uint32_t>(h - 1 - file_row);  // bottom row first
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* src = &rgb[(y * w + x) * 3];
            // BMP stores blue, green, red, so the first and third bytes change places against the
            // source. A mismatch ends the test at once, as a wrong row order would otherwise
            // report nearly every pixel.
            ASSERT_EQ(row[x * 3 + 0], src[2]) << x << "," << y;
            ASSERT_EQ(row[x * 3 + 1], src[1]);
            ASSERT_EQ(row[x * 3 + 2], src[0]);
        }
        // The row's colour bytes end at index 722, so 723 is the single padding byte and has to be
        // zero.
        EXPECT_EQ(row[723], 0);
    }
}

// ---- Periodic frame dump ----------------------------------------------------

class FrameDumpEnvTest : public ostrel_test::EnvTempDirTest {
protected:
    FrameDumpEnvTest() : EnvTempDirTest({"OSTREL_FRAMEDUMP_DIR", "OSTREL_FRAMEDUMP_START", "OSTREL_FRAMEDUMP_COUNT"}) {}
};

TEST_F(FrameDumpEnvTest, SettingsFromTheEnvironment)
{
    FrameDumpSettings s = frame_dump_settings_from_env();
    // With none of the three variables set the dump is off, but start and count already carry
    // their defaults of 0 and 200.
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.start, 0u);
    EXPECT_EQ(s.count, 200u);

    struct Case {
        const char* start;
        uint64_t expected;
    };
    // The prefix selects the number base: 0x10 is hexadecimal 16, 010 is octal 8, and 25 is
    // decimal.
    for (const Case c : {Case{"0x10", 16}, Case{"010", 8}, Case{"25", 25}}) {
        // An empty folder still switches the dump on, so it is the presence of the variable that
        // counts and not its text.
        setenv("OSTREL_FRAMEDUMP_DIR", "", 1);
        setenv("OSTREL_FRAMEDUMP_START", c.start, 1);
        setenv("OSTREL_FRAMEDUMP_COUNT", "3", 1);
        s = frame_dump_settings_from_env();
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.start, c.expected) << c.start;
        EXPECT_EQ(s.count, 3u);
    }
}

TEST_F(FrameDumpEnvTest, DumpsCountFramesFromTheStartThenEnds)
{
    // The folder is made up front because the dump does not create it; FailedWriteIsReportedOnce
    // shows what happens otherwise.
    make_dir("frames");
    setenv("OSTREL_FRAMEDUMP_DIR", at("frames").c_str(), 1);
    setenv("OSTREL_FRAMEDUMP_START", "0x10", 1);
    setenv("OSTREL_FRAMEDUMP_COUNT", "3", 1);
    FrameDumpSettings s = frame_dump_settings_from_env();
    const std::vector<uint8_t> rgb = pattern(240, 160);
    std::vector<bool> ends;
    // The frames run from 14 to 21. Start 16 and count 3 write frames 16, 17 and 18, and the call
    // for 18, the fifth, is the one that returns true. Later calls return false again, so a caller
    // has to act on that single signal.
    for (uint64_t f = 14; f < 22; ++f) ends.push_back(frame_dump_periodic(s, f, rgb.data(), 240, 160));
    EXPECT_EQ(ends, (std::vector<bool>{false, false, false, false, true, false, false, false}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at("frames"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f_000016.png", "f_000017.png", "f_000018.png"}));
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> decoded;
    const std::string file = read(at("frames/f_000016.png"));
    ASSERT_TRUE(libpng_decode(std::vector<uint8_t>(file.begin(), file.end()), &w, &h, &decoded));
    EXPECT_TRUE(decoded == rgb);
}

TEST_F(FrameDumpEnvTest, CountZeroWritesNothingAndNeverEnds)
{
    // The dump goes to the temporary folder itself, so a stray file of any name would be noticed
    // at the end.
    setenv("OSTREL_FRAMEDUMP_DIR", at(".").c_str(), 1);
    setenv("OSTREL_FRAMEDUMP_COUNT", "0", 1);
    FrameDumpSettings s = frame_dump_settings_from_env();
    const std::vector<uint8_t> rgb = pattern(4, 4);
    for (uint64_t f = 0; f < 5; ++f) EXPECT_FALSE(frame_dump_periodic(s, f, rgb.data(), 4, 4));
    EXPECT_TRUE(fs::is_empty(at(".")));
}

TEST_F(FrameDumpEnvTest, OverlongPathIsSkippedNotTruncated)
{
    // The folder grows to at least 505 characters, and "/f_000007.png" adds another 13, which
    // makes the path too long for frame_dump_path.
    std::string folder = at("x");
    while (folder.size() < 505) folder += "/abcdefgh";
    FrameDumpSettings s;
    s.enabled = true;
    s.folder = folder;
    s.count = 2;
    std::string path;
    EXPECT_FALSE(frame_dump_path(folder, 7, &path));
    // Six digits are a minimum width: frame 1234567 keeps all seven digits.
    EXPECT_TRUE(frame_dump_path(at("d"), 1234567, &path));
    EXPECT_EQ(path, at("d") + "/f_1234567.png");

    const std::vector<uint8_t> rgb = pattern(4, 4);
    testing::internal::CaptureStderr();
    // A skipped frame still counts towards the limit of 2, so the second call ends the dump
    // although no file was written. The message appears for the first frame alone.
    EXPECT_FALSE(frame_dump_periodic(s, 1, rgb.data(), 4, 4));
    EXPECT_TRUE(frame_dump_periodic(s, 2, rgb.data(), 4, 4));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ostrel:runtime] frame dump folder path too long, frames not dumped: " + folder + "\n");
    EXPECT_TRUE(fs::is_empty(at(".")));
}

TEST_F(FrameDumpEnvTest, FailedWriteIsReportedOnce)
{
    FrameDumpSettings s;
    s.enabled = true;
    s.folder = at("missing");
    s.count = 3;
    const std::vector<uint8_t> rgb = pattern(4, 4);
    testing::internal::CaptureStderr();
    // All three writes fail because the folder is missing, but the expected text names frame 0
    // only.
    for (uint64_t f = 0; f < 3; ++f) frame_dump_periodic(s, f, rgb.data(), 4, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ostrel:runtime] frame dump: cannot write " + at("missing/f_000000.png") + ": " +
                       std::strerror(ENOENT) + "; later failures are not reported\n");
    // The counter advances for failed writes too. If it counted successes only, a dump into a
    // missing folder would never reach its end.
    EXPECT_EQ(s.written, 3u);
}

}  // namespace
