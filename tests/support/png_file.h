// Reads a PNG file as 8-bit RGB through libpng's simplified API.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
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
