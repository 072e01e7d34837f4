// The savestate, mod-state and widescreen-probe services the session calls.
//
// This build has no savestate container yet: every snapshot operation fails
// with a "snapshot: " message and leaves the machine untouched. The
// widescreen probe and margin sidecar are never armed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace ostrel {

// Process-wide registry of game-side state saved beside a snapshot.
class ModStateRegistry {
public:
    static ModStateRegistry* instance();
};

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

// The message every snapshot operation of this build fails with.
inline constexpr const char* kSnapshotUnavailable = "snapshot: savestates are not available in this build";

bool snapshot_save_file(const char* path, const SnapshotContext& ctx, std::string* err);
bool snapshot_load_file(const char* path, const SnapshotContext& ctx, std::string* err);
bool snapshot_serialize(std::vector<uint8_t>* out, const SnapshotContext& ctx, std::string* err);
bool snapshot_deserialize(const uint8_t* data, size_t len, const SnapshotContext& ctx, std::string* err);

// Widescreen tilemap probe and margin sidecar.
void ws_probe_arm();
bool ws_probe_armed();
void ws_probe_write_report(const char* path, uint32_t margin);
void ws_sidecar_arm();
bool ws_sidecar_armed();
bool ws_sidecar_active();
void ws_sidecar_sync_frame();
void ws_sidecar_fill_cache();
void ws_sidecar_write_report(const char* path, uint32_t margin);
int ws_sidecar_tile_provider(int32_t layer, int32_t x, int32_t y, uint16_t* entry);

}  // namespace ostrel
