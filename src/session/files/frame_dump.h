// Frame images of a session: PNG and BMP writers for 24-bit frames and the
// periodic frame dump of the window loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_replace.h"
#include "session/record/file_state.h"

namespace ostrel {

// ---- Image writers ----------------------------------------------------------

// The whole PNG file of a width x height RGB frame (rows top first): one
// IDAT chunk holding a zlib stream of stored deflate blocks.
std::vector<uint8_t> png_encode_rgb24(const uint8_t* rgb, uint32_t width, uint32_t height);
// Writes it through a synced temporary renamed over `path`, only over a
// regular file or a free name, or straight into a pipe or a character device
// at `path` (ReplaceTarget::kRegularOrStream; the periodic dump passes
// kRegularOnly). False on failure, with "<path>: <reason>" in *error when
// error is given (no file is left behind).
bool png_write_rgb24(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height,
                     std::string* error = nullptr, ReplaceTarget target = ReplaceTarget::kRegularOrStream);
// The same file layout for a width x height RGBA8 image (colour type 6).
std::vector<uint8_t> png_encode_rgba32(const uint8_t* rgba, uint32_t width, uint32_t height);

// Appends the value as four big-endian bytes.
void png_put_be32(std::vector<uint8_t>& out, uint32_t value);
// Appends one chunk: data length, the four-character type, the data and the
// CRC-32 of type and data.
void png_put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size);

// The whole 24-bit BMP file (bottom-up rows, BGR, padded to 4 bytes).
std::vector<uint8_t> bmp_encode_rgb24(const uint8_t* rgb, uint32_t width, int32_t height);
// Written as png_write_rgb24 writes.
bool bmp_write_rgb24(const std::string& path, const uint8_t* rgb, uint32_t width, int32_t height,
                     std::string* error = nullptr);

// Adler-32 as zlib computes it (sums 1 and 0, modulus 65521).
uint32_t adler32(const uint8_t* data, size_t size);

// ---- Periodic frame dump (window loop) --------------------------------------

inline constexpr size_t kFrameDumpPathMax = 511;

// OSTREL_FRAMEDUMP_DIR, OSTREL_FRAMEDUMP_START (automatic base),
// OSTREL_FRAMEDUMP_COUNT (decimal).
FrameDumpSettings frame_dump_settings_from_env();

// "<folder>/f_NNNNNN.png"; false when it would exceed kFrameDumpPathMax.
bool frame_dump_path(const std::string& folder, uint64_t frame, std::string* path);

// One presented frame: writes it when due (the write result is ignored; a
// path too long is skipped with one warning) and returns true once `count`
// frames have been handled, when the session is to end.
bool frame_dump_periodic(FrameDumpSettings& dump, uint64_t frame, const uint8_t* rgb, uint32_t width, uint32_t height);

}  // namespace ostrel
