#include "shell/launcher.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/exe_path.h"
#include "platform/file_read.h"
#include "platform/printable_text.h"
#include "shell/bps.h"
#include "shell/digests.h"
#include "shell/release_data.h"

namespace korvs {

namespace fs = std::filesystem;
using ostrel::printable_text;

namespace {

// What the launcher reads whole, each refused unread above its bound: a ROM
// is at most the largest cartridge, the BIOS far less.
constexpr uint64_t kRomFileMaxSize = uint64_t{32} << 20;
constexpr uint64_t kBiosFileMaxSize = uint64_t{1} << 20;
constexpr ostrel::FileKind kRomFile{"a ROM", {0, kRomFileMaxSize}};
constexpr ostrel::FileKind kCacheFile{"the patched image", {kPatchedRomSize, kPatchedRomSize}};
constexpr ostrel::FileKind kBiosFile{"a BIOS", {0, kBiosFileMaxSize}};

std::string working_dir()
{
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

std::string join(const std::string& folder, const char* name)
{
    return (fs::path(folder) / name).string();
}

bool has_arg(const ArgList& args, const char* arg)
{
    for (const std::string& a : args) {
        if (a == arg) return true;
    }
    return false;
}

// At most this many images that are not the dump are named in the message.
constexpr size_t kRefusedListed = 5;

// A .gba file the search looked at that is not the dump.
struct RefusedRom {
    std::string path;
    uint64_t size = 0;
    std::string sha1;  // empty until hashed
};

std::string errno_text(int error)
{
    return std::strerror(error);
}

// Writes the image to "<cache>.part" and renames it over the cache file;
// false with the reason in *reason.
bool write_cache(const std::string& cache, const std::vector<uint8_t>& image, std::string* reason)
{
    const fs::path folder = fs::path(cache).parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::error_code kind_ec;
    if (!fs::is_directory(folder, kind_ec)) {
        const bool in_the_way = fs::exists(fs::symlink_status(folder, kind_ec));
        *reason = in_the_way ? printable_text(folder.string()) + " is not a folder"
                             : "cannot create " + printable_text(folder.string()) + ": " + ec.message();
        return false;
    }
    const std::string part = cache + ".part";
    // A stale temporary (or a link planted in its place) goes first; the
    // new one is created afresh.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
        *reason = "cannot remove the old " + printable_text(part) + ": " + errno_text(errno);
        return false;
    }
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = "cannot create " + printable_text(part) + ": " + errno_text(errno);
        return false;
    }
    size_t done = 0;
    int error = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        *reason = "cannot write " + printable_text(part) + ": " + errno_text(error);
    } else if (std::rename(part.c_str(), cache.c_str()) != 0) {
        *reason = "cannot rename " + printable_text(part) + " to the cache file: " + errno_text(errno);
    } else {
        return true;
    }
    ::unlink(part.c_str());
    return false;
}

// Step 3: the cached patched image for a verified dump, or nothing when it
// could not be made, with the line that says why in *failure.
std::optional<std::string> patch_to_cache(const std::string& rom_path, const std::vector<uint8_t>& rom,
                                          const LauncherRelease& release, std::string* failure)
{
    const std::string cache = join(join(executable_dir(), kCacheFolder), kCacheFileName);
    std::vector<uint8_t> image;
    if (file_read_all(cache, kCacheFile, &image) && image.size() == kPatchedRomSize &&
        sha1_hex(image) == release.patched_rom_sha1) {
        return cache;
    }
    std::fprintf(stderr, "[korvs] applying the English retranslation to %s ...\n", printable_text(rom_path).c_str());
    std::string reason;
    if (release.patch == nullptr ||
        !bps_apply(release.patch, release.patch_size, rom, release.patched_rom_sha1, &image, &reason)) {
        if (release.patch == nullptr) reason = "not a BPS patch";
        *failure = "could not apply the retranslation: " + reason;
        return std::nullopt;
    }
    if (!write_cache(cache, image, &reason)) {
        *failure = "could not write " + printable_text(cache) + ": " + reason;
        return std::nullopt;
    }
    return cache;
}

// The fatal message of a search that found .gba files but not the dump:
// each of them with its digest and size.
std::string wrong_roms_message(std::vector<RefusedRom>& refused)
{
    std::string text = "No .gba file found is the Korvs Tolvane (USA) dump this build needs:";
    for (size_t i = 0; i < refused.size() && i < kRefusedListed; ++i) {
        RefusedRom& r = refused[i];
        std::vector<uint8_t> bytes;
        if (r.sha1.empty() && file_read_all(r.path, kRomFile, &bytes)) r.sha1 = sha1_hex(bytes);
        text += "\n" + printable_text(r.path) + "\n(";
        if (!r.sha1.empty()) text += "SHA-1 " + r.sha1 + ", ";
        text += std::to_string(r.size) + " bytes)";
    }
    if (refused.size() > kRefusedListed) {
        text += "\nand " + std::to_string(refused.size() - kRefusedListed) + " more";
    }
    return text +
           "\n\nPut your own dump of the game (a .gba file, USA version, 8388608 bytes) in the \"rom\" folder next to "
           "this program, then start it again.";
}

bool is_unpatched_dump(const std::vector<uint8_t>& bytes, const std::string& digest, const LauncherRelease& release)
{
    return bytes.size() == kUnpatchedRomSize && digest == release.unpatched_rom_sha1;
}

// Step 2: the first verified dump in the search folders, by path. Every
// other .gba file it looked at goes to *refused.
std::optional<std::string> search_rom(const LauncherRelease& release, std::vector<uint8_t>* rom,
                                      std::vector<RefusedRom>* refused)
{
    const std::string exe = executable_dir();
    const std::string cwd = working_dir();
    const std::string folders[] = {join(exe, "rom"), join(cwd, "rom"), exe, cwd, join(exe, "roms"), join(cwd, "roms")};
    std::vector<std::string> searched;
    for (const std::string& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        // The program's folder may be the working folder: each folder once.
        bool seen = false;
        for (const std::string& earlier : searched) seen = seen || fs::equivalent(folder, earlier, ec);
        if (seen) continue;
        searched.push_back(folder);
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            const fs::path& path = it->path();
            if (path.extension().string() != ".gba") continue;
            if (!it->is_regular_file(entry_ec) || entry_ec) continue;
            const uint64_t size = it->file_size(entry_ec);
            if (entry_ec) continue;
            if (size != kUnpatchedRomSize) {
                refused->push_back({path.string(), size, {}});
                continue;
            }
            if (!file_read_all(path.string(), kRomFile, rom)) continue;
            const std::string digest = sha1_hex(*rom);
            if (is_unpatched_dump(*rom, digest, release)) return path.string();
            refused->push_back({path.string(), size, digest});
        }
    }
    return std::nullopt;
}

}  // namespace

LauncherRelease builtin_release()
{
    LauncherRelease r;
    r.unpatched_rom_sha1 = unpatched_rom_sha1;
    r.patched_rom_sha1 = patched_rom_sha1;
    r.bios_sha1 = bios_sha1;
    r.patch = builtin_bps_patch;
    r.patch_size = builtin_bps_patch_size;
    return r;
}

void shell_fatal(const ArgList& args, const std::string& message)
{
    std::fprintf(stderr, "[korvs] %s\n", message.c_str());
    std::fflush(stderr);
    if (!has_arg(args, "--no-window")) {
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, kMessageCaption, message.c_str(), nullptr);
    }
    std::exit(1);
}

bool file_read_all(const std::string& path, const ostrel::FileKind& kind, std::vector<uint8_t>* bytes,
                   ostrel::FileReadStatus* status, std::string* refusal)
{
    bytes->clear();
    std::string why;
    const ostrel::FileReadStatus got = ostrel::read_input_file(path, kind, bytes, &why);
    if (status != nullptr) *status = got;
    if (refusal != nullptr) *refusal = why;
    return got == ostrel::FileReadStatus::kOk;
}

std::string executable_dir()
{
    const std::string folder = ostrel::executable_folder();
    return folder.empty() ? working_dir() : folder;
}

ArgList launcher_prepare_args(int argc, char** argv)
{
    ArgList args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return launcher_prepare_args(args, builtin_release());
}

ArgList launcher_prepare_args(const ArgList& in, const LauncherRelease& release)
{
    ArgList args = in;
    // Step 1: the value of the last "--rom" that has one.
    size_t rom_value = 0;
    if (args.size() >= 3) {
        for (size_t i = 1; i + 1 < args.size(); ++i) {
            if (args[i] == "--rom") rom_value = i + 1;
        }
    }
    std::vector<uint8_t> rom;
    if (rom_value != 0) {
        const std::string path = args[rom_value];
        ostrel::FileReadStatus status = ostrel::FileReadStatus::kOk;
        std::string refusal;
        // Too large to be either image: the wrong file, as a wrong digest is.
        if (!file_read_all(path, kRomFile, &rom, &status, &refusal) && status == ostrel::FileReadStatus::kTooLarge) {
            shell_fatal(args, "This ROM is not the Korvs Tolvane (USA) dump this build needs:\n" + refusal);
        }
        if (status == ostrel::FileReadStatus::kOk) {
            const std::string digest = sha1_hex(rom);
            if (digest != release.patched_rom_sha1) {
                if (!is_unpatched_dump(rom, digest, release)) {
                    shell_fatal(args, "This ROM is not the Korvs Tolvane (USA) dump this build needs:\n" +
                                          printable_text(path) + "\n(SHA-1 " + digest + ")");
                }
                // Without the cache the session is left the dump, and refuses it by its digest.
                std::string failure;
                if (std::optional<std::string> cache = patch_to_cache(path, rom, release, &failure)) {
                    args[rom_value] = *cache;
                } else {
                    std::fprintf(stderr, "[korvs] %s\n", failure.c_str());
                }
            }
        }
    } else {
        std::vector<RefusedRom> refused;
        std::optional<std::string> found = search_rom(release, &rom, &refused);
        if (!found && !refused.empty()) shell_fatal(args, wrong_roms_message(refused));
        if (!found) {
            shell_fatal(args,
                        "Korvs Tolvane (USA) ROM not found.\n\nPut your own dump of the game (a .gba file, USA "
                        "version) in the \"rom\" folder next to this program, then start it again.");
        }
        // A search that found the dump but could not make the image leaves
        // the session nothing to run: the reason is the last word.
        std::string failure;
        std::optional<std::string> cache = patch_to_cache(*found, rom, release, &failure);
        if (!cache) shell_fatal(args, failure);
        args.emplace_back("--rom");
        args.push_back(*cache);
    }
    rom.clear();
    rom.shrink_to_fit();

    // Step 4: the BIOS.
    if (has_arg(args, "--bios")) return args;
    const std::string candidates[] = {join(join(executable_dir(), "bios"), "gba_bios.bin"),
                                      join(join(working_dir(), "bios"), "gba_bios.bin")};
    // In this platform's own form, bios/gba_bios.bin here.
    const std::string bios_name = join("bios", "gba_bios.bin");
    for (const std::string& path : candidates) {
        std::vector<uint8_t> bios;
        ostrel::FileReadStatus status = ostrel::FileReadStatus::kOk;
        std::string refusal;
        const bool read = file_read_all(path, kBiosFile, &bios, &status, &refusal);
        if (ostrel::file_read_refused(status)) std::fprintf(stderr, "[korvs] %s\n", refusal.c_str());
        // A file too large to read is there, and is not the BIOS.
        if (!read && status != ostrel::FileReadStatus::kTooLarge) continue;
        if (bios.size() != kBiosSize || sha1_hex(bios) != release.bios_sha1) {
            shell_fatal(args, "The file " + bios_name +
                                  " is not the GBA BIOS this program needs.\n\nIt must be the "
                                  "standard 16 KB Game Boy Advance BIOS (SHA-1 " +
                                  release.bios_sha1 + ").");
        }
        args.emplace_back("--bios");
        args.push_back(path);
        return args;
    }
    shell_fatal(args,
                "GBA BIOS not found.\n\nPut your own dump of the Game Boy Advance BIOS, named gba_bios.bin, in "
                "the \"bios\" folder next to this program, then start it again.");
}

}  // namespace korvs
