/*
 * Encodes frames as PNG or BMP entirely in memory and hands the finished bytes to one shared file
 * writer, so encoding never leaves a partial file. PNG rows are wrapped in an uncompressed zlib
 * stream and then in chunks, which needs no compression library. The periodic dump sits on top:
 * settings come from the environment, and each presented frame is checked against start and count,
 * given a numbered path and written as PNG. Its counter and warning flags live in the settings
 * object, so the same object must be passed for every frame.
 */
#include "session/files/frame_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "hardware/digest.h"
#include "platform/env_switch.h"
#include "platform/file_replace.h"
#include "platform/printable_text.h"

namespace ostrel {

namespace {

// Keeps only the low 16 bits; put_le32 relies on this order to emit the low half first.
void put_le16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le32(std::vector<uint8_t>& out, uint32_t v)
{
    put_le16(out, v & 0xFFFF);
    put_le16(out, v >> 16);
}

// zlib header, stored deflate blocks of at most 65,535 bytes, Adler-32.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw)
{
    constexpr size_t kBlock = 65535;
    std::vector<uint8_t> z;
    // Five header bytes a block plus two of zlib header and four of checksum. For 70,000 raw bytes
    // that is blocks of 65,535 and 4,465, and 70,016 bytes in all.
    z.reserve(raw.size() + (raw.size() / kBlock + 1) * 5 + 6);
    // The two header bytes name deflate with a 32 KiB window; read as one big-endian number they
    // must be a multiple of 31, and 0x7801 is 31 * 991.
    z.push_back(0x78);
    z.push_back(0x01);
    size_t pos = 0;
    // The body runs at least once, so empty input still gets the final block a deflate stream must
    // have.
    do {
        const size_t len = raw.size() - pos < kBlock ? raw.size() - pos : kBlock;
        const bool last = pos + len == raw.size();
        // Bit 0 marks the last block and the zero type bits mean "stored". A whole byte is enough
        // because stored data starts on a byte boundary.
        z.push_back(last ? 1 : 0);
        put_le16(z, static_cast<uint32_t>(len));
        // The length is repeated as its one's complement, which decoders check: 4465 is 0x1171, so
        // 0xEE8E follows.
        put_le16(z, static_cast<uint32_t>(len) ^ 0xFFFF);
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
    } while (pos < raw.size());
    png_put_be32(z, adler32(raw.data(), raw.size()));
    return z;
}

// Through a synced temporary and only over a regular file (or none), so a
// failed write leaves no short file; a pipe or a device is written straight
// to unless `target` is kRegularOnly.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, ReplaceTarget target, std::string* error)
{
    const ReplaceResult r = replace_file(path, bytes.data(), bytes.size(), target);
    if (!r.ok() && error != nullptr) *error = replace_failure(path, r);
    return r.ok();
}

// Returns false so that the writers can hand its result straight back.
bool no_picture(const std::string& path, std::string* error)
{
    if (error != nullptr) *error = path + ": no picture to write";
    return false;
}

}  // namespace

// ---- Image writers ----------------------------------------------------------

uint32_t adler32(const uint8_t* data, size_t size)
{
    constexpr uint32_t kMod = 65521;
    uint32_t a = 1;
    uint32_t b = 0;
    while (size > 0) {
        // 5552 bytes keep both sums below 2^32 before the reduction.
        const size_t n = size < 5552 ? size : 5552;
        for (size_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        a %= kMod;
        b %= kMod;
        data += n;
        size -= n;
    }
    // The single byte "a" (97) gives a = 98 and b = 98, hence 0x00620062; empty input gives 1.
    return (b << 16) | a;
}

void png_put_be32(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void png_put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size)
{
    png_put_be32(out, static_cast<uint32_t>(size));
    // Taken after the length is written, because the CRC covers the type and data but not the
    // length.
    const size_t crc_from = out.size();
    out.insert(out.end(), type, type + 4);
    // The guard lets IEND pass a null pointer with size 0.
    if (size > 0) out.insert(out.end(), data, data + size);
    png_put_be32(out, gba::crc32(out.data() + crc_from, out.size() - crc_from));
}

namespace {

// Rows of `channels` bytes a pixel under PNG colour type `colour_type`.
std::vector<uint8_t> png_encode(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                uint8_t colour_type)
{
    // Widened before multiplying, so a large width does not wrap in 32 bits. Each row gains one
    // filter byte: a 240x160 RGB frame has rows of 720 bytes and 721 * 160 = 115,360 raw bytes.
    const size_t row = size_t{width} * channels;
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        if (row > 0) raw.insert(raw.end(), pixels + y * row, pixels + (y + 1) * row);
    }

    std::vector<uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    png_put_be32(ihdr, width);
    png_put_be32(ihdr, height);
    // Eight bits a channel and the colour type, then the standard compression and filter methods
    // and no interlacing.
    ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});
    png_put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    const std::vector<uint8_t> z = zlib_stored(raw);
    png_put_chunk(png, "IDAT", z.data(), z.size());
    png_put_chunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace

std::vector<uint8_t> png_encode_rgb24(const uint8_t* rgb, uint32_t width, uint32_t height)
{
    // Colour type 2 means three channels and type 6 below means four; the two arguments must agree
    // or readers will misplace the pixels.
    return png_encode(rgb, width, height, 3, 2);
}

std::vector<uint8_t> png_encode_rgba32(const uint8_t* rgba, uint32_t width, uint32_t height)
{
    return png_encode(rgba, width, height, 4, 6);
}

bool png_write_rgb24(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height, std::string* error,
                     ReplaceTarget target)
{
    // A null pointer is accepted when either side is zero, since no pixel is read then.
    if (rgb == nullptr && width != 0 && height != 0) return no_picture(path, error);
    return write_file(path, png_encode_rgb24(rgb, width, height), target, error);
}

std::vector<uint8_t> bmp_encode_rgb24(const uint8_t* rgb, uint32_t width, int32_t height)
{
    // A negative height yields no rows here; bmp_write_rgb24 refuses it before encoding.
    const uint32_t rows = height > 0 ? static_cast<uint32_t>(height) : 0;
    // Rounds the row up to a multiple of four: width 240 stays at 720 bytes, while 241 goes from
    // 723 to 724 and gets one zero byte of padding.
    const uint32_t stride = (3 * width + 3) & ~3u;
    const uint32_t pixels = stride * rows;
    std::vector<uint8_t> bmp;
    // The 54 bytes are the 14-byte file header and the 40-byte info header, so the pixels start at
    // offset 54.
    bmp.reserve(size_t{pixels} + 54);
    bmp.push_back('B');
    bmp.push_back('M');
    put_le32(bmp, pixels + 54);
    put_le16(bmp, 0);
    put_le16(bmp, 0);
    put_le32(bmp, 54);
    put_le32(bmp, 40);
    put_le32(bmp, width);
    put_le32(bmp, static_cast<uint32_t>(height));
    put_le16(bmp, 1);
    put_le16(bmp, 24);
    put_le32(bmp, 0);
    put_le32(bmp, pixels);
    put_le32(bmp, 2835);
    put_le32(bmp, 2835);
    put_le32(bmp, 0);
    put_le32(bmp, 0);
    // Counts down so that the last row is stored first, as a positive BMP height requires. Testing
    // before the decrement ends the unsigned loop after row 0 and skips it for zero rows.
    for (uint32_t y = rows; y-- > 0;) {
        const uint8_t* p = rgb + size_t{y} * width * 3;
        for (uint32_t x = 0; x < width; ++x, p += 3) {
            bmp.push_back(p[2]);
            bmp.push_back(p[1]);
            bmp.push_back(p[0]);
        }
        for (uint32_t pad = 3 * width; pad < stride; ++pad) bmp.push_back(0);
    }
    return bmp;
}

bool bmp_write_rgb24(const std::string& path, const uint8_t* rgb, uint32_t width, int32_t height, std::string* error)
{
    // Negative heights would mean top-down rows, which these frames never use.
    if (height < 0 || (rgb == nullptr && width != 0 && height != 0)) return no_picture(path, error);
    return write_file(path, bmp_encode_rgb24(rgb, width, height), ReplaceTarget::kRegularOrStream, error);
}

// ---- Periodic frame dump ----------------------------------------------------

FrameDumpSettings frame_dump_settings_from_env()
{
    FrameDumpSettings s;
    if (const std::optional<std::string> dir = env_string("OSTREL_FRAMEDUMP_DIR")) {
        s.enabled = true;
        s.folder = *dir;
    }
    s.start = env_leading_number("OSTREL_FRAMEDUMP_START", 0);
    if (const std::optional<std::string> count = env_string("OSTREL_FRAMEDUMP_COUNT")) {
        const long long n = std::strtoll(count->c_str(), nullptr, 10);
        // Negative or non-numeric text becomes 0, and then frame_dump_periodic neither writes a
        // frame nor asks for the session to end. When the variable is unset, the default count of
        // the struct stays.
        s.count = n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    return s;
}

bool frame_dump_path(const std::string& folder, uint64_t frame, std::string* path)
{
    // Large enough for the 20 digits of the largest frame number; six is only the minimum width,
    // so frame 42 gives "/f_000042.png". That name has 13 characters, which leaves 498 for the
    // folder.
    char name[32];
    std::snprintf(name, sizeof name, "/f_%06llu.png", static_cast<unsigned long long>(frame));
    if (folder.size() + std::strlen(name) > kFrameDumpPathMax) return false;
    *path = folder + name;
    return true;
}

// With start 100 and count 3, frames 100, 101 and 102 are handled if presented in turn, and the
// third call returns true. Calls after that return false again, so the caller must act on the one
// true result.
bool frame_dump_periodic(FrameDumpSettings& dump, uint64_t frame, const uint8_t* rgb, uint32_t width, uint32_t height)
{
    if (!dump.enabled || frame < dump.start || dump.written >= dump.count) return false;
    std::string path;
    if (frame_dump_path(dump.folder, frame, &path)) {
        // The files are named here, in a folder: a FIFO among them would only
        // stall the running game while it waits for a reader.
        std::string error;
        if (!png_write_rgb24(path, rgb, width, height, &error, ReplaceTarget::kRegularOnly) && !dump.warned_write) {
            std::fprintf(stderr, "[ostrel:runtime] frame dump: cannot write %s; later failures are not reported\n",
                         printable_text(error).c_str());
            dump.warned_write = true;
        }
    } else if (!dump.warned_long_path) {
        // Never cut the name down into some other path.
        std::fprintf(stderr, "[ostrel:runtime] frame dump folder path too long, frames not dumped: %s\n",
                     printable_text(dump.folder).c_str());
        dump.warned_long_path = true;
    }
    // Counts the frame even if its write failed or its path was too long, so a bad folder cannot
    // keep the session from reaching its end.
    dump.written += 1;
    return dump.written >= dump.count;
}

}  // namespace ostrel
