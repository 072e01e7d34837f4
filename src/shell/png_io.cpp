#include "shell/png_io.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "shell/digests.h"

namespace korvs {

namespace {

constexpr uint32_t kAdlerModulus = 65521;
constexpr size_t kStoredBlockMax = 65535;
// Painted frames are a few hundred pixels; this keeps a damaged header from
// asking for gigabytes.
constexpr uint32_t kLoadSideMax = 8192;

uint32_t adler32(const std::vector<uint8_t>& bytes)
{
    uint32_t a = 1, b = 0;
    for (uint8_t byte : bytes) {
        a = (a + byte) % kAdlerModulus;
        b = (b + a) % kAdlerModulus;
    }
    return (b << 16) | a;
}

}  // namespace

void png_put_u32_be(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void png_put_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data)
{
    png_put_u32_be(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    png_put_u32_be(out, crc32_ieee(body.data(), body.size()));
}

std::vector<uint8_t> png_encode_rgba(const uint8_t* rgba, int32_t width, int32_t height)
{
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    const size_t h = height > 0 ? static_cast<size_t>(height) : 0;
    const size_t row_bytes = w * 4;

    std::vector<uint8_t> raw;
    raw.reserve(h * (row_bytes + 1));
    for (size_t y = 0; y < h; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), rgba + y * row_bytes, rgba + (y + 1) * row_bytes);
    }

    std::vector<uint8_t> zlib = {0x78, 0x01};
    size_t pos = 0;
    do {
        const size_t len = std::min(kStoredBlockMax, raw.size() - pos);
        const bool last = pos + len == raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(static_cast<uint8_t>(len));
        zlib.push_back(static_cast<uint8_t>(len >> 8));
        zlib.push_back(static_cast<uint8_t>(~len));
        zlib.push_back(static_cast<uint8_t>(~len >> 8));
        zlib.insert(zlib.end(), raw.begin() + static_cast<ptrdiff_t>(pos),
                    raw.begin() + static_cast<ptrdiff_t>(pos + len));
        pos += len;
    } while (pos < raw.size());
    png_put_u32_be(zlib, adler32(raw));

    std::vector<uint8_t> header;
    png_put_u32_be(header, static_cast<uint32_t>(w));
    png_put_u32_be(header, static_cast<uint32_t>(h));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, filter 0, no interlace

    std::vector<uint8_t> file = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    png_put_chunk(file, "IHDR", header);
    png_put_chunk(file, "IDAT", zlib);
    png_put_chunk(file, "IEND", {});
    return file;
}

bool png_write_rgba(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height)
{
    const std::vector<uint8_t> file = png_encode_rgba(rgba, width, height);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    return true;
}

bool png_load_rgba(const std::string& path, RgbaImage* out, std::string* error)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        if (error != nullptr) *error = image.message;
        png_image_free(&image);
        return false;
    }
    if (image.width == 0 || image.height == 0 || image.width > kLoadSideMax || image.height > kLoadSideMax) {
        if (error != nullptr) *error = "image too large";
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        if (error != nullptr) *error = image.message;
        png_image_free(&image);
        return false;
    }
    out->width = static_cast<int32_t>(image.width);
    out->height = static_cast<int32_t>(image.height);
    out->pixels = std::move(pixels);
    return true;
}

}  // namespace korvs
