// The save is replaced through replace_file (platform/file_replace.h): the
// save file is always either the old bytes or the new ones, and the old save
// is never deleted first.
#include "session/files/save_flush.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "hardware/cart/save_memory.h"
#include "hardware/machine.h"
#include "platform/file_replace.h"
#include "platform/printable_text.h"
#include "platform/standard_output.h"
#include "session/record/session.h"
#include "session/record/session_config.h"

namespace ostrel {

namespace {

// The folder itself, or the nearest one above it that is there ("." above a
// relative path); *missing, when given, is the one below it on the way, or
// empty when the folder itself is there.
std::filesystem::path first_existing_folder(std::filesystem::path folder, std::filesystem::path* missing = nullptr)
{
    namespace fs = std::filesystem;
    if (folder.empty()) folder = ".";
    std::error_code ec;
    while (!fs::exists(fs::symlink_status(folder, ec))) {
        fs::path up = folder.parent_path();
        if (up.empty()) up = ".";
        if (up == folder) break;
        if (missing != nullptr) *missing = std::move(folder);
        folder = std::move(up);
    }
    return folder;
}

std::vector<uint8_t> save_bytes(const gba::GbaSaveMemory& save)
{
    if (save.sram_present) return save.sram_bytes();
    if (save.flash_present) return save.flash_bytes();
    return save.eeprom_bytes();
}

}  // namespace

std::string save_folder_problem(const std::string& save_path)
{
    namespace fs = std::filesystem;
    // The flush makes missing folders: what counts is the first that exists,
    // and whether the first missing one can be made in it.
    fs::path missing;
    fs::path folder = first_existing_folder(fs::path(replace_target_path(save_path)).parent_path(), &missing);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return printable_text(folder.string()) + " is not a folder";
    // Real entries made and removed: permission bits alone do not tell
    // (root passes them, a read-only mount does not, and /proc refuses new
    // entries whatever they say).
    bool made = false;
    if (!missing.empty()) {
        made = ::mkdir(missing.c_str(), 0777) == 0;
        // Made by someone else meanwhile: it exists, as the flush wants.
        if (!made && errno != EEXIST) {
            return printable_text(missing.string()) +
                   " cannot be created: " + create_error_text(folder.string(), errno);
        }
        folder = missing;
    }
    std::string probe = (folder / ".ostrel-save-probe-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    if (made) ::rmdir(missing.c_str());
    if (fd < 0) {
        // /proc is there, yet takes no file: that is the reason, not a missing folder.
        const std::string why = create_error_text(folder.string(), error);
        return why == std::strerror(error) ? printable_text(folder.string()) + ": " + why : why;
    }
    return {};
}

std::string save_temp_path(const std::string& save_path)
{
    return replace_temp_path(save_path);
}

namespace {

// The failure's message in *error and its line in *line.
bool fail(std::string* error, std::string* line, const std::string& message)
{
    if (error != nullptr) *error = message;
    *line = "[ostrel:runtime] " + message;
    return false;
}

// The flush; a failure's line goes to *line, unprinted.
bool flush_unprinted(gba::GbaSaveMemory& save, const SessionConfig& config, std::string* error, std::string* line)
{
    const bool has_backend = save.sram_present || save.flash_present || save.eeprom_present;
    const std::string& path = config.save_path;
    if (!has_backend || path.empty() || !save.dirty) return true;

    const std::vector<uint8_t> bytes = save_bytes(save);

    // The folder of the file written: the link's target's when the save is a link.
    const std::filesystem::path folder = std::filesystem::path(replace_target_path(path)).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // A regular file in the way may not be reported as an error.
        if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
            ec = std::make_error_code(std::errc::not_a_directory);
        }
        if (ec) {
            const std::string why = ec.value() == ENOENT && ec.category() == std::generic_category()
                                        ? create_error_text(first_existing_folder(folder).string(), ENOENT)
                                        : ec.message();
            return fail(error, line, "could not create save directory " + printable_text(folder.string()) + ": " + why);
        }
    }

    const ReplaceResult r = replace_file(path, bytes.data(), bytes.size());
    switch (r.failed) {
    case ReplaceStep::kNone: break;
    case ReplaceStep::kNotRegular:  // not asked for
    case ReplaceStep::kOpen:
        return fail(error, line,
                    "could not open save file for write " + printable_text(r.temp_path) + ": " + replace_open_error(r));
    case ReplaceStep::kWrite:
        return fail(error, line,
                    "could not write save file " + printable_text(r.temp_path) + ": " + std::strerror(r.error));
    case ReplaceStep::kRename:
        // The previous save stays in place and the new bytes in the temporary.
        *line = std::string("[ostrel:runtime] save rename failed: ") + std::strerror(r.error);
        return false;
    }

    save.dirty = 0;
    if (!config.quiet) {
        std::printf("save_flushed path=\"%s\" size=%zu\n", printable_text(path).c_str(), bytes.size());
        flush_stdout();
    }
    return true;
}

void print_line(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

bool save_flush(gba::GbaSaveMemory& save, const SessionConfig& config, std::string* error)
{
    std::string line;
    if (flush_unprinted(save, config, error, &line)) return true;
    print_line(line);
    return false;
}

bool session_save_flush(Session& s, FlushReport report)
{
    if (!s.machine) return true;
    std::string line;
    const bool ok = flush_unprinted(s.bus().save_memory, s.config(), &s.error, &line);
    if (!ok && (report == FlushReport::kEvery || line != s.save_failure)) print_line(line);
    s.save_failure = std::move(line);
    return ok;
}

}  // namespace ostrel
