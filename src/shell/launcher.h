// The ROM and BIOS launcher: finds the user's dump of the game, checks it,
// patches it into the cached image this build was translated from, finds
// and checks the BIOS, and points --rom and --bios at the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_read.h"

namespace korvs {

using ArgList = std::vector<std::string>;

inline constexpr uint64_t kUnpatchedRomSize = uint64_t{8} << 20;
inline constexpr uint64_t kPatchedRomSize = uint64_t{16} << 20;
inline constexpr uint64_t kBiosSize = 16384;
inline constexpr const char* kCacheFolder = "cache";
inline constexpr const char* kCacheFileName = "korvs_tolvane_usa_retranslated.gba";
inline constexpr const char* kMessageCaption = "Korvs Tolvane Recomp";

// What the launcher checks against and applies.
struct LauncherRelease {
    std::string unpatched_rom_sha1;
    std::string patched_rom_sha1;
    std::string bios_sha1;
    const uint8_t* patch = nullptr;
    size_t patch_size = 0;
};

// The release data this program carries.
LauncherRelease builtin_release();

// Writes "[korvs] <message>" to standard error; unless an argument is
// "--no-window" shows it in a message box too; then ends the process with
// exit code 1.
[[noreturn]] void shell_fatal(const ArgList& args, const std::string& message);

// Reads the whole file, never waiting on a FIFO or a device, and refusing
// it unread outside `kind`'s sizes. False when it cannot be had; `status`
// and `refusal` (file_read_refusal's words), when given, say why.
bool file_read_all(const std::string& path, const ostrel::FileKind& kind, std::vector<uint8_t>* bytes,
                   ostrel::FileReadStatus* status = nullptr, std::string* refusal = nullptr);

// The executable's folder, or the working folder when it is unknown.
std::string executable_dir();

// The whole launcher over argv; returns the list the session gets.
ArgList launcher_prepare_args(int argc, char** argv);
ArgList launcher_prepare_args(const ArgList& args, const LauncherRelease& release);

}  // namespace korvs
