// "GBAMODS1" sidecar files: one opaque payload per named slot, tied to an
// identity, replaced through a flushed temporary with the previous file kept
// as the backup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel {

inline constexpr uint32_t kSidecarMaxIdentity = 256;
inline constexpr uint32_t kSidecarMaxPayload = 16u * 1024 * 1024;
inline constexpr size_t kSidecarHeaderSize = 24;

bool mod_state_sidecar_save(const std::filesystem::path& dir, const std::string& slot_key, const std::string& identity,
                            const std::vector<uint8_t>& payload, std::string* err);
bool mod_state_sidecar_load(const std::filesystem::path& dir, const std::string& slot_key, const std::string& identity,
                            std::vector<uint8_t>* out, std::string* err);

// What reading one sidecar file found.
enum SidecarRead : int {
    kSidecarValid = 0,
    kSidecarMissing = 1,
    kSidecarInvalid = 2,
    kSidecarOtherIdentity = 3,
};
// Reads one file; `out` receives the payload only when the file is valid
// and matches the identity.
int mod_state_sidecar_read_file(const std::filesystem::path& path, const std::string& identity,
                                std::vector<uint8_t>* out);

// A Windows path relative to the current folder of a drive ("C:", "C:x").
bool path_is_drive_relative(const std::filesystem::path& path);

void mod_state_put_u32(std::vector<uint8_t>& out, uint32_t value);
// Reflected CRC-32 (0xEDB88320); 0 for no bytes.
uint32_t mod_state_crc32(const uint8_t* bytes, size_t length);

}  // namespace ostrel
