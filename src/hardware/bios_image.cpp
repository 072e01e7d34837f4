// Loading and checking the BIOS dump.
#include "hardware/bios_image.h"

#include <cstdio>

#include "hardware/digest.h"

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
    // Both are reset before the first exit, so a reload that fails cannot leave an earlier image
    // marked as loaded. The read methods return 0 from here until the final success.
    loaded = false;
    sha1.clear();

    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return fail(error, "open failed: " + path);

    long size = -1;
    // size stays -1 when the seek fails; that differs from kSize as well, so both cases share one
    // exit.
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size != static_cast<long>(kSize)) {
        std::fclose(file);
        const std::string got = size < 0 ? std::string("<seek failed>") : std::to_string(size);
        return fail(error, "BIOS size mismatch: expected " + std::to_string(kSize) + " bytes, got " + got);
    }

    std::rewind(file);
    const size_t got = std::fread(data.data(), 1, kSize, file);
    std::fclose(file);
    if (got != kSize) return fail(error, "short read from BIOS file: " + path);

    sha1 = sha1_to_hex(sha1_digest(data.data(), kSize));
    // sha1 is already set here, so after a mismatch the caller can still read the digest of the
    // rejected file.
    if (!expected_sha1.empty() && expected_sha1 != sha1)
        return fail(error, "BIOS SHA-1 mismatch: got " + sha1 + " expected " + expected_sha1);
    loaded = true;
    return true;
}

}  // namespace gba
