// The data of the game release this build targets: the built-in patch and
// the three expected digests (40 lower-case hexadecimal digits each). The
// program links one release data object (korvs_release_data in
// CMakeLists.txt); a build without a release file carries none.
#pragma once

#include <cstddef>

namespace korvs {

// False in a build without release data: the digests are empty and there is
// no patch.
extern const bool release_data_present;
// The user's ROM dump as sold (8 MiB).
extern const char unpatched_rom_sha1[];
// The 16 MiB patched image; also the session's expected ROM digest.
extern const char patched_rom_sha1[];
// The 16 KiB BIOS.
extern const char bios_sha1[];
// The BPS patch that turns the dump into the patched image.
extern const unsigned char* const builtin_bps_patch;
extern const size_t builtin_bps_patch_size;

// What a build without release data says, naming the file to supply.
inline constexpr const char* kNoReleaseDataMessage =
    "This build carries no release data (the built-in patch and the expected ROM and BIOS digests), so it "
    "cannot check or patch the ROM.\n\nBuild it again with -DOSTREL_RELEASE_FILE=<release file> given to cmake.";

}  // namespace korvs
