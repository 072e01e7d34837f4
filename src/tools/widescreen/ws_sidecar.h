// Widescreen margin sidecar: a cache of BG1-BG3 tile-map entries indexed by
// world tile, filled by watching the game's metatile drawing and copying its
// maps (passive) or by calling the drawing function itself for the metatiles
// just outside the screen (active), and a margin-tile provider answering
// from it. Armed by OSTREL_WS_SIDECAR (with OSTREL_WS_WIP); runs on the
// guest's thread.
#pragma once

#include <cstdint>

namespace ostrel {

// Reads the sidecar's switches and, with the drawing and tile-map pointer
// addresses, arms it: its function-entry hook and its margin-tile provider
// replace whatever was installed. Called once per session; a call starts
// from a disarmed sidecar.
void ws_sidecar_arm();
bool ws_sidecar_armed();
bool ws_sidecar_active();

// The function-entry hook (installed as g_runtime_fn_entry_hook).
void ws_sidecar_fn_entry_hook(uint32_t pc);
// Passive upkeep: the game's maps at the watched slots go into the cache.
void ws_sidecar_sync_frame();
// Active upkeep: the drawing function is run, on the side, for the
// uncached metatiles around the screen. The CPU state, the call-return
// stack, the clock and guest memory are left as they were.
void ws_sidecar_fill_cache();

// The cached entry for screen position (x, y) of text background `layer`:
// 1 with *entry set, or 0.
int ws_sidecar_margin_tile(int32_t layer, int32_t x, int32_t y, uint16_t* entry);
// The provider (installed as g_ppu_margin_tile_hook).
int ws_sidecar_tile_provider(int layer, int x, int y, uint16_t* entry);

// Writes the verification report for a view `extra_px` wider on each side
// (after one more fill in active mode); false without a path, when not
// armed, without a bus or when the file cannot be made.
bool ws_sidecar_write_report(const char* path, uint32_t extra_px);

// Counters and cache state, for the report's readers.
struct WsSidecarStats {
    uint64_t draws = 0;
    uint64_t syncs = 0;
    uint64_t active_calls = 0;
    uint64_t provider_calls = 0;
    uint64_t provider_hits = 0;
    int cache_filled = 0;
    bool origin_valid = false;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
};
WsSidecarStats ws_sidecar_stats();

}  // namespace ostrel
