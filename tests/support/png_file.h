// Reads a PNG file as 8-bit RGB through libpng's simplified API.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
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

}  // namespace ostrel_test
