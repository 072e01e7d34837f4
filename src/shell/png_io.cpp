/*
 * Writes and reads the shell's RGBA images. Writing encodes the whole PNG in memory through the
 * session's frame dump encoder and then replaces the target file. Reading takes the whole file
 * into memory and lets libpng parse the header, so that the size limits and the caller's byte
 * budget are checked before pixel memory is allocated. The caller's image is filled in only after
 * a complete decode.
 */
#include "shell/png_io.h"

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "session/files/frame_dump.h"

namespace korvs {

namespace {

// Painted frames are a few hundred pixels; this keeps a damaged header from
// asking for gigabytes.
constexpr uint32_t kLoadSideMax = 8192;
// A painted frame's file is read whole; a larger one is refused unread.
constexpr uint64_t kLoadFileMaxSize = uint64_t{32} << 20;

}  // namespace

void png_put_u32_be(std::vector<uint8_t>& out, uint32_t value)
{
    ostrel::png_put_be32(out, value);
}

void png_put_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data)
{
    ostrel::png_put_chunk(out, type, data.data(), data.size());
}

std::vector<uint8_t> png_encode_rgba(const uint8_t* rgba, int32_t width, int32_t height)
{
    // A negative size becomes 0, because the cast alone would turn -1 into 4294967295.
    return ostrel::png_encode_rgba32(rgba, width > 0 ? static_cast<uint32_t>(width) : 0,
                                     height > 0 ? static_cast<uint32_t>(height) : 0);
}

bool png_write_rgba(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height, std::string* error)
{
    const std::vector<uint8_t> file = png_encode_rgba(rgba, width, height);
    const ostrel::ReplaceResult r =
        ostrel::replace_file(path, file.data(), file.size(), ostrel::ReplaceTarget::kRegularOnly);
    if (r.ok()) return true;
    if (error != nullptr) *error = ostrel::replace_failure(path, r);
    return false;
}

bool png_load_rgba(const std::string& path, RgbaImage* out, std::string* error)
{
    // No budget applies here: the largest image accepted, 8192 x 8192, takes 268435456 bytes, so
    // kOverBudget cannot occur.
    return png_load_rgba(path, UINT64_MAX, out, error) == PngLoad::kOk;
}

PngLoad png_load_rgba(const std::string& path, uint64_t budget, RgbaImage* out, std::string* error)
{
    // Read without blocking and within bounds, then decoded from memory.
    std::vector<uint8_t> file;
    std::string refusal;
    if (ostrel::read_input_file(path, ostrel::FileKind{"a painted frame", {1, kLoadFileMaxSize}}, &file, &refusal) !=
        ostrel::FileReadStatus::kOk) {
        if (error != nullptr) *error = refusal;
        return PngLoad::kFailed;
    }
    png_image image;
    // libpng's simplified API requires a zeroed structure with the version set before reading
    // begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        if (error != nullptr) *error = path + ": " + image.message;
        png_image_free(&image);
        return PngLoad::kFailed;
    }
    if (image.width == 0 || image.height == 0 || image.width > kLoadSideMax || image.height > kLoadSideMax) {
        if (error != nullptr) *error = path + ": image too large";
        png_image_free(&image);
        return PngLoad::kFailed;
    }
    // The header alone tells the size, so a frame over the budget never
    // takes its memory.
    if (uint64_t{image.width} * image.height * 4 > budget) {
        // *error and *out stay untouched on this path, so the caller has to word its own message.
        png_image_free(&image);
        return PngLoad::kOverBudget;
    }
    // PNG_IMAGE_SIZE depends on the format, so RGBA has to be chosen before the buffer is sized; a
    // 2 x 3 image then gets 24 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // The pixels are decoded from the file buffer, which must therefore stay alive until here.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        if (error != nullptr) *error = path + ": " + image.message;
        png_image_free(&image);
        return PngLoad::kFailed;
    }
    out->width = static_cast<int32_t>(image.width);
    out->height = static_cast<int32_t>(image.height);
    out->pixels = std::move(pixels);
    return PngLoad::kOk;
}

}  // namespace korvs
