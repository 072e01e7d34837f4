// PNG files of the tests, through libpng: one read as 8-bit RGB, and the
// one writer of 8-bit pictures, whole or a row at a time.
#pragma once

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ostrel_test {

struct PngImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, top row first
};

// False when the file is missing or not a PNG libpng can read.
inline bool read_png_file(const std::string& path, PngImage* out)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    out->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr)) return false;
    out->width = image.width;
    out->height = image.height;
    return true;
}

namespace png_write_detail {

// libpng's error text, kept for the caller.
struct Failure {
    char text[256] = "";
};

inline void failed(png_structp png, png_const_charp message)
{
    std::snprintf(static_cast<Failure*>(png_get_error_ptr(png))->text, sizeof(Failure::text), "%s", message);
    png_longjmp(png, 1);
}

inline void warned(png_structp, png_const_charp) {}

}  // namespace png_write_detail

// Bytes per pixel of an 8-bit PNG_COLOR_TYPE_GRAY, _GRAY_ALPHA, _RGB or
// _RGB_ALPHA picture; 0 for any other colour type.
inline size_t png_channels(int color_type)
{
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 0;
    }
}

// How hard write_png_rows works at a small file.
enum class PngPacking {
    kLibpng,   // libpng's own choice of filters and compression level
    kFastest,  // no filter and zlib's fastest level: for a large plain picture
};

// Writes a width x height PNG of 8-bit `color_type` pixels, as libpng's
// simplified writer lays one out (an sRGB chunk), taking each row from
// `row(y)`, top row first: width x png_channels(color_type) bytes, read
// before the next row is asked for, so a large picture need never be whole
// in memory. False, with the reason in *error when given, when it cannot be
// written.
inline bool write_png_rows(const std::string& path, uint32_t width, uint32_t height, int color_type,
                           const std::function<const uint8_t*(uint32_t y)>& row, std::string* error = nullptr,
                           PngPacking packing = PngPacking::kLibpng)
{
    if (png_channels(color_type) == 0) {
        if (error != nullptr) *error = "colour type " + std::to_string(color_type) + " is not written";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (error != nullptr) *error = path + ": " + std::strerror(errno);
        return false;
    }
    png_write_detail::Failure failure;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_write_detail::failed, png_write_detail::warned);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) std::snprintf(failure.text, sizeof failure.text, "libpng could not start a write");
    volatile bool written = false;
    // libpng returns here on an error; nothing between wants unwinding.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
        if (packing == PngPacking::kFastest) {
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
            png_set_compression_level(png, 1);
        }
        png_write_info(png, info);
        for (uint32_t y = 0; y < height; ++y) png_write_row(png, row(y));
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return true;
    if (error != nullptr) *error = path + ": " + (!written ? failure.text : "the file could not be closed");
    return false;
}

// The same for a whole picture: height rows of width x png_channels pixels.
inline bool write_png_file(const std::string& path, uint32_t width, uint32_t height, int color_type, const void* pixels,
                           std::string* error = nullptr)
{
    const size_t stride = size_t{width} * png_channels(color_type);
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    return write_png_rows(
        path, width, height, color_type, [&](uint32_t y) { return bytes + y * stride; }, error);
}

// "" when two 240x160 RGB pictures are equal, else where they first differ,
// with each side's pixel under its name.
inline std::string first_pixel_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                          const char* a_name = "got", const char* b_name = "want")
{
    if (a.size() != b.size()) return "sizes differ";
    for (size_t i = 0; i + 2 < a.size(); i += 3) {
        if (std::memcmp(&a[i], &b[i], 3) == 0) continue;
        char text[160];
        std::snprintf(text, sizeof text, "first difference at (%zu, %zu): %s %u,%u,%u %s %u,%u,%u", (i / 3) % 240,
                      (i / 3) / 240, a_name, a[i], a[i + 1], a[i + 2], b_name, b[i], b[i + 1], b[i + 2]);
        return text;
    }
    return "";
}

}  // namespace ostrel_test
