// The "GBAS" snapshot container: the whole machine of a session (CPU and
// call-return stack, bus, I/O, sound, save memory, PPU, session counters
// and mod state) as one byte string, in memory or in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hardware/snapshot_section.h"
#include "platform/file_replace.h"
#include "tools/snapshot/mod_state.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace ostrel {

// What one snapshot save or load works on; owns nothing.
struct SnapshotContext {
    gba::GbaBus* bus = nullptr;
    gba::GbaPpu* ppu = nullptr;
    const char* rom_sha1 = nullptr;  // empty or null: no ROM check on load
    uint64_t* steps = nullptr;
    uint64_t* cycles = nullptr;
    uint64_t* frames = nullptr;
    ModStateRegistry* mod_state_registry = nullptr;
};

inline constexpr uint32_t kSnapshotVersion = 2;
inline constexpr size_t kSnapshotHeaderSize = 52;
inline constexpr size_t kSnapshotCpuBytes = 180;
// The largest state file read: the machine's sections (well under 4 MiB)
// plus a MODS section with every provider at its largest payload, with
// room for their headers.
inline constexpr uint64_t kSnapshotFileMaxSize =
    (uint64_t{4} << 20) + kModStateMaxProviders * (uint64_t{kModStateMaxPayload} + 4096);

// Section tags: four characters in reading order, read as a little-endian u32.
constexpr uint32_t snapshot_tag(const char (&name)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[3])) << 24;
}

// A failure leaves its message in *err when err is not null: "snapshot: ...",
// or the "mod state: ..." message of the MODS section. A failed load has
// changed nothing; state files are replaced through a synced temporary
// (with kRegularOnly only over a regular file or a free name).
bool snapshot_save_file(const char* path, const SnapshotContext& ctx, std::string* err,
                        ReplaceTarget target = ReplaceTarget::kFollowLinks);
bool snapshot_load_file(const char* path, const SnapshotContext& ctx, std::string* err);
bool snapshot_serialize(std::vector<uint8_t>* out, const SnapshotContext& ctx, std::string* err);
bool snapshot_deserialize(const uint8_t* data, size_t len, const SnapshotContext& ctx, std::string* err);

// The 40-byte ROM SHA-1 field: up to 40 characters of text, zero-filled.
void snapshot_put_rom_sha1(char field[40], const char* text);

// The CPU0 and META section readers.
void snapshot_read_cpu0(SectionReader& reader);
void snapshot_read_meta(SectionReader& reader, const SnapshotContext& ctx);

}  // namespace ostrel
