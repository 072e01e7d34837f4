// Widescreen tilemap probe: records which metatile last drew each slot of
// the 32x32 background map, from the entries of the game's metatile-drawing
// function, and writes a provenance report of the widened view at exit.
// Armed by OSTREL_WS_PROBE_DRAWMETATILE; runs on the guest's thread.
#pragma once

#include <cstdint>

namespace ostrel {

// Reads the probe's switches and, with a drawing address, arms the probe
// and installs its function-entry hook. Called once per session; a call
// starts from a disarmed probe.
void ws_probe_arm();
bool ws_probe_armed();
// The function-entry hook (installed as g_runtime_fn_entry_hook).
void ws_probe_fn_entry_hook(uint32_t pc);
// Writes the report for a view `extra_px` wider on each side; false without
// a path, when not armed, without a bus or when the file cannot be made.
bool ws_probe_write_report(const char* path, uint32_t extra_px);

}  // namespace ostrel
