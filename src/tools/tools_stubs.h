// The savestate, mod-state and widescreen-probe services the session calls.
// The widescreen probe and margin sidecar are never armed in this build.
#pragma once

#include <cstdint>

#include "tools/snapshot/mod_state.h"
#include "tools/snapshot/snapshot.h"

namespace ostrel {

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
