/*
 * Stores a slot's mod payload in a file of its own, with a checksum and an identity that must
 * match on load. Saving builds the whole file in memory, writes and flushes it under a temporary
 * name, moves the current file to the backup name and then renames the new one into place. Loading
 * tries the main file first and turns to the backup when that one is missing or damaged. Both
 * directions normalize the slot key and refuse drive-relative directories before they touch a
 * file.
 */
#include "tools/snapshot/mod_state_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "hardware/digest.h"
#include "platform/file_read.h"
#include "tools/snapshot/mod_state.h"

namespace ostrel {

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'G', 'B', 'A', 'M', 'O', 'D', 'S', '1'};
constexpr uint32_t kSidecarVersion = 1;
// Largest file the reader accepts. The 64-bit operand keeps the sum from wrapping.
constexpr uint64_t kMaxFileSize = kSidecarHeaderSize + uint64_t{kSidecarMaxIdentity} + kSidecarMaxPayload;

bool fail(std::string* err, const char* message)
{
    if (err != nullptr) *err = message;
    return false;
}

uint32_t get_u32(const uint8_t* p)
{
    // Low byte first: 01 02 00 00 gives 513. Each byte is widened before its shift, since a
    // promoted int would overflow at 24 bits for values from 0x80.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Writes the whole buffer to a fresh `path`; false on any stream failure.
bool write_whole(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed by hand because the last buffered bytes are written here; the destructor would hide a
    // failure.
    out.close();
    return !out.fail();
}

// Opens an existing file for reading and writing and flushes it to the disk.
bool flush_to_disk(const fs::path& path)
{
    // Opened again by path because std::ofstream gives no descriptor to pass to fsync.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    int rc;
    // A signal can interrupt fsync, which says nothing about the disk, so it is repeated.
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const bool closed = ::close(fd) == 0;
    return rc == 0 && closed;
}

// All three names lie in one directory, so the renames stay within it.
struct SlotFiles {
    fs::path mods, tmp, bak;
};

SlotFiles slot_files(const fs::path& dir, const std::string& key)
{
    return SlotFiles{dir / (key + ".mods"), dir / (key + ".tmp"), dir / (key + ".bak")};
}

}  // namespace

void mod_state_put_u32(std::vector<uint8_t>& out, uint32_t value)
{
    snapshot_put_u32(out, value);
}

uint32_t mod_state_crc32(const uint8_t* bytes, size_t length)
{
    // An empty range has the checksum 0 by definition here and doesn't reach gba::crc32.
    return length == 0 ? 0 : gba::crc32(bytes, length);
}

bool path_is_drive_relative(const fs::path& path)
{
    const std::string text = path.string();
    if (text.size() < 2) return false;
    const char letter = text[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) || text[1] != ':') return false;
    // "C:" and "C:saves" are drive-relative, as they depend on the current directory of that
    // drive; "C:\saves" and "C:/saves" are not.
    return text.size() == 2 || (text[2] != '\\' && text[2] != '/');
}

bool mod_state_sidecar_save(const fs::path& dir, const std::string& slot_key, const std::string& identity,
                            const std::vector<uint8_t>& payload, std::string* err)
{
    std::string key;
    if (!mod_state_normalize_slot_key(slot_key, &key, err)) return false;
    if (path_is_drive_relative(dir)) return fail(err, "mod state: drive-relative sidecar directory rejected");
    if (identity.size() > kSidecarMaxIdentity || payload.size() > kSidecarMaxPayload) {
        return fail(err, "mod state: sidecar identity or payload too large");
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(err, "mod state: cannot create sidecar directory");

    std::vector<uint8_t> file;
    file.reserve(kSidecarHeaderSize + identity.size() + payload.size());
    for (const char c : kMagic) file.push_back(static_cast<uint8_t>(c));
    mod_state_put_u32(file, kSidecarVersion);
    mod_state_put_u32(file, static_cast<uint32_t>(identity.size()));
    mod_state_put_u32(file, static_cast<uint32_t>(payload.size()));
    // The checksum field, at offset 20 after 8 magic bytes and three 4-byte fields. It is zero
    // while the CRC over the whole file is computed.
    mod_state_put_u32(file, 0);
    file.insert(file.end(), identity.begin(), identity.end());
    file.insert(file.end(), payload.begin(), payload.end());
    const uint32_t crc = mod_state_crc32(file.data(), file.size());
    // Stored low byte first, as get_u32 reads it: 0x11223344 becomes 44 33 22 11 at offsets 20 to
    // 23.
    for (int i = 0; i < 4; ++i) file[20 + i] = static_cast<uint8_t>(crc >> (8 * i));

    const SlotFiles f = slot_files(dir, key);
    if (!write_whole(f.tmp, file)) return fail(err, "mod state: temporary sidecar write failed");
    // Flushed before any rename, so the current file is moved only once the new contents have been
    // handed to the disk.
    if (!flush_to_disk(f.tmp)) {
        fs::remove(f.tmp, ec);
        return fail(err, "mod state: temporary sidecar flush failed");
    }
    if (fs::exists(f.mods, ec)) {
        fs::remove(f.bak, ec);
        // From here until the next rename there is no .mods file; a load in that gap finds the
        // previous save as .bak. This rename also overwrites the ec of the remove above.
        fs::rename(f.mods, f.bak, ec);
        if (ec) {
            fs::remove(f.tmp, ec);
            return fail(err, "mod state: cannot make sidecar backup");
        }
    }
    fs::rename(f.tmp, f.mods, ec);
    // The temporary file isn't deleted on this path, unlike in the failures before it.
    if (ec) return fail(err, "mod state: atomic sidecar replacement failed (backup retained)");
    return true;
}

int mod_state_sidecar_read_file(const fs::path& path, const std::string& identity, std::vector<uint8_t>* out)
{
    // Opened without blocking and measured before anything is allocated.
    std::vector<uint8_t> file;
    const FileReadStatus read = read_input_file(path.string(), FileSizeRange{kSidecarHeaderSize, kMaxFileSize}, &file);
    if (read == FileReadStatus::kMissing) return kSidecarMissing;
    if (read != FileReadStatus::kOk) return kSidecarInvalid;
    const uint64_t size = file.size();
    if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return kSidecarInvalid;

    const uint32_t version = get_u32(file.data() + 8);
    const uint32_t identity_length = get_u32(file.data() + 12);
    const uint32_t payload_length = get_u32(file.data() + 16);
    const uint32_t stored_crc = get_u32(file.data() + 20);
    // The size must match to the byte, so neither a cut-off file nor one with extra bytes passes.
    // The sum is 64-bit and can't wrap.
    if (version != kSidecarVersion || payload_length > kSidecarMaxPayload || identity_length > kSidecarMaxIdentity ||
        size != kSidecarHeaderSize + uint64_t{identity_length} + payload_length) {
        return kSidecarInvalid;
    }
    // Puts the field back to the zero it held when the CRC was computed; only the copy in memory
    // changes.
    std::memset(file.data() + 20, 0, 4);
    if (mod_state_crc32(file.data(), file.size()) != stored_crc) return kSidecarInvalid;
    const uint8_t* id = file.data() + kSidecarHeaderSize;
    // Comes after the checksum, so kSidecarOtherIdentity means an intact file that belongs to
    // something else. The lengths are compared first, which keeps memcmp within both buffers.
    if (identity_length != identity.size() || std::memcmp(id, identity.data(), identity_length) != 0) {
        return kSidecarOtherIdentity;
    }
    // A null out turns the call into a pure check of the file.
    if (out != nullptr) out->assign(id + identity_length, id + identity_length + payload_length);
    return kSidecarValid;
}

bool mod_state_sidecar_load(const fs::path& dir, const std::string& slot_key, const std::string& identity,
                            std::vector<uint8_t>* out, std::string* err)
{
    if (out == nullptr) return fail(err, "mod state: null payload output");
    std::string key;
    if (!mod_state_normalize_slot_key(slot_key, &key, err)) return false;
    if (path_is_drive_relative(dir)) return fail(err, "mod state: drive-relative sidecar directory rejected");
    const SlotFiles f = slot_files(dir, key);
    std::vector<uint8_t> payload;
    switch (mod_state_sidecar_read_file(f.mods, identity, &payload)) {
    case kSidecarValid: *out = std::move(payload); return true;
    // An intact file with another identity ends the load; the backup is not tried in its place.
    case kSidecarOtherIdentity: return fail(err, "mod state: sidecar identity mismatch");
    // Missing and invalid are treated alike, and both lead on to the backup.
    default: break;
    }
    switch (mod_state_sidecar_read_file(f.bak, identity, &payload)) {
    case kSidecarValid: *out = std::move(payload); return true;
    case kSidecarOtherIdentity: return fail(err, "mod state: backup identity mismatch");
    default: return fail(err, "mod state: no valid sidecar slot");
    }
}

}  // namespace ostrel
