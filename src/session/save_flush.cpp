// The save replace is one rename(): the temporary is complete and synced
// before it takes the save's name, so the save file is always either the old
// bytes or the new ones. The old save is never deleted first.
#include "session/save_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "hardware/gba_bus.h"
#include "session/session_config.h"

namespace ostrel {

namespace {

bool write_all(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable; a folder that cannot be synced is left as is.
void sync_folder(const std::filesystem::path& folder)
{
    const std::string name = folder.empty() ? std::string(".") : folder.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::vector<uint8_t> save_bytes(const gba::GbaSaveMemory& save)
{
    if (save.sram_present) return save.sram_bytes();
    if (save.flash_present) return save.flash_bytes();
    return save.eeprom_bytes();
}

bool fail(const SaveFlushContext& ctx, const std::string& message)
{
    if (ctx.error != nullptr) *ctx.error = message;
    std::fprintf(stderr, "[ostrel:runtime] %s\n", message.c_str());
    return false;
}

// The temporary file with all bytes on disk; the error text on failure.
bool write_temporary(const std::string& temp, const std::vector<uint8_t>& bytes, std::string* error)
{
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "could not open save file for write " + temp;
        return false;
    }
    const bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
        *error = "could not write save file " + temp;
        return false;
    }
    return true;
}

}  // namespace

std::string save_temp_path(const std::string& save_path) { return save_path + ".tmp"; }

bool save_flush(const SaveFlushContext& ctx)
{
    if (ctx.bus == nullptr || ctx.config == nullptr) return true;
    gba::GbaSaveMemory& save = ctx.bus->save_memory;
    const bool has_backend = save.sram_present || save.flash_present || save.eeprom_present;
    const std::string& path = ctx.config->save_path;
    if (!has_backend || path.empty() || !save.dirty) return true;

    const std::vector<uint8_t> bytes = save_bytes(save);

    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // A regular file in the way may not be reported as an error.
        if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
            ec = std::make_error_code(std::errc::not_a_directory);
        }
        if (ec) return fail(ctx, "could not create save directory " + folder.string() + ": " + ec.message());
    }

    const std::string temp = save_temp_path(path);
    std::string message;
    if (!write_temporary(temp, bytes, &message)) return fail(ctx, message);

    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // The previous save stays in place and the new bytes in the temporary.
        std::fprintf(stderr, "[ostrel:runtime] save rename failed: %s\n", std::strerror(errno));
        return false;
    }
    sync_folder(folder);

    save.dirty = 0;
    if (!ctx.config->quiet) {
        std::printf("save_flushed path=\"%s\" size=%zu\n", path.c_str(), bytes.size());
        std::fflush(stdout);
    }
    return true;
}

}  // namespace ostrel
