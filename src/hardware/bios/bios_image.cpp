// Loading and checking the BIOS dump.
#include "hardware/bios/bios_image.h"

#include <algorithm>
#include <vector>

#include "hardware/digest.h"
#include "platform/file_read.h"

namespace gba {

namespace {

bool fail(std::string* error, std::string message)
{
    if (error != nullptr) *error = std::move(message);
    return false;
}

}  // namespace

bool GbaBiosImage::load(const std::string& path, const std::string& expected_sha1, std::string* error)
{
    loaded = false;
    sha1.clear();

    // Opened without blocking and measured before reading: a FIFO, a device
    // or a folder never gets as far as a read.
    ostrel::InputFile file;
    if (file.open(path) != ostrel::FileReadStatus::kOk) return fail(error, "open failed: " + path);
    if (file.size() != kSize) {
        return fail(error, "BIOS size mismatch: expected " + std::to_string(kSize) + " bytes, got " +
                               std::to_string(file.size()));
    }
    std::vector<uint8_t> bytes;
    if (file.read_all(&bytes) != ostrel::FileReadStatus::kOk) return fail(error, "short read from BIOS file: " + path);
    std::copy(bytes.begin(), bytes.end(), data.begin());

    sha1 = sha1_to_hex(sha1_digest(data.data(), kSize));
    if (!expected_sha1.empty() && expected_sha1 != sha1)
        return fail(error, "BIOS SHA-1 mismatch: got " + sha1 + " expected " + expected_sha1);
    loaded = true;
    return true;
}

}  // namespace gba
