// PNG files of the shell: a minimal writer (stored deflate blocks, no
// compression) for sprite dumps and screenshots, and a loader of painted
// frames as 8-bit RGBA.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvs {

// Appends the value as four big-endian bytes.
void png_put_u32_be(std::vector<uint8_t>& out, uint32_t value);

// Appends one chunk: data length, the four-character type, the data and the
// CRC-32 of type and data.
void png_put_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data);

// The whole file of an RGBA8 image (width x height x 4 bytes, row-major).
std::vector<uint8_t> png_encode_rgba(const uint8_t* rgba, int32_t width, int32_t height);

// Writes png_encode_rgba's bytes to path through a synced temporary, so a
// failure leaves no file, and only over a regular file (or none). False on
// any failure, with "<path>: <reason>" in *error when error is given.
bool png_write_rgba(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height,
                    std::string* error = nullptr);

struct RgbaImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // width x height x 4: red, green, blue, alpha
};

// Reads any PNG as 8-bit RGBA; false (and `error` set) when the file is
// missing, not a regular file, larger than 32 MiB, cannot be decoded, or is
// empty or wider or taller than 8192; the error is "<path>: <reason>".
bool png_load_rgba(const std::string& path, RgbaImage* out, std::string* error = nullptr);

enum class PngLoad {
    kOk,
    kFailed,      // as png_load_rgba fails, with `error` set
    kOverBudget,  // the pixels would take more than the budget; nothing was decoded
};

// png_load_rgba within `budget` bytes of decoded pixels (width x height x 4),
// checked against the image's header before any pixel memory is taken.
PngLoad png_load_rgba(const std::string& path, uint64_t budget, RgbaImage* out, std::string* error = nullptr);

}  // namespace korvs
