/*
 * Gives the widescreen probe and sidecar calls empty bodies: arming has no effect, reports write
 * no file, and the tile provider leaves its entry untouched.
 */
#include "tools/tools_stubs.h"

namespace ostrel {

void ws_probe_arm() {}
bool ws_probe_armed()
{
    return false;
}
void ws_probe_write_report(const char*, uint32_t) {}
void ws_sidecar_arm() {}
bool ws_sidecar_armed()
{
    return false;
}
bool ws_sidecar_active()
{
    return false;
}
void ws_sidecar_sync_frame() {}
void ws_sidecar_fill_cache() {}
void ws_sidecar_write_report(const char*, uint32_t) {}
int ws_sidecar_tile_provider(int32_t, int32_t, int32_t, uint16_t*)
{
    return 0;
}

}  // namespace ostrel
