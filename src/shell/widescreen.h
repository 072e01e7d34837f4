// The game's widescreen rules: the margin-tile provider that tells the
// extended-frame renderer which tile-map entry to draw in the margins, and
// the frame hook that decides each frame between a true extended view and a
// pillarboxed one and where the 240-pixel screen sits inside the frame. The
// frame hook is also the shell's per-frame entry point.
#pragma once

#include <cstdint>

namespace ostrel {
struct GameFrameInfo;
struct RunOptions;
}  // namespace ostrel

namespace korvs {

// Guest RAM of the game read by the rules.
inline constexpr uint32_t kMapLayoutWord = 0x0202ECF4;  // non-zero: a bounded field map
inline constexpr uint32_t kFieldMapWidth = 0x020324A4;  // u16, 8-pixel tiles
inline constexpr uint32_t kFieldMapHeight = 0x020324A6;
inline constexpr uint32_t kLayerMapPointers = 0x02032E88;  // u32 per layer
inline constexpr uint32_t kLayer1MapPointer = 0x02032E8C;
inline constexpr uint32_t kMetatileTablePointer = 0x02032E90;
inline constexpr uint32_t kWindowMetatileTable = 0x02036E98;
inline constexpr uint32_t kCameraWords = 0x03000054;  // x, y (1/256 pixel) per layer, 8 bytes apart
inline constexpr uint32_t kWipeStateByte = 0x03005EE8;
inline constexpr uint32_t kTileOrigins = 0x0203249C;  // four u16 (logged only)

// Sets the frame hook and the extended-view installer; latches KORVS_WS_LOG.
void widescreen_install_hooks(ostrel::RunOptions& options);
// The extended-view installer: installs widescreen_tile_provider.
void widescreen_enable_tile_provider(int32_t left_margin, int32_t right_margin);
void shell_frame_hook(const ostrel::GameFrameInfo* info);

// 1 with *entry set to the tile-map entry to draw at screen pixel (x, y) of
// text background `layer` (x < 0: left margin, x >= 240: right margin);
// 0: the pixel is left transparent.
int widescreen_tile_provider(int layer, int x, int y, uint16_t* entry);

// True when the game's picture allows the extended view this frame.
bool widescreen_allowed(uint32_t mode);
// Column of the 240-pixel screen inside a frame with `margins` extra
// columns, for BG0 scroll `scroll` over a map `map_pixels` wide.
int32_t widescreen_extent(int32_t margins, int32_t scroll, int32_t map_pixels);

int32_t ws_bg_hofs(int n);
int32_t ws_bg_vofs(int n);
uint16_t ws_bg_map_entry(int n, int32_t x, int32_t y);
bool ws_row_has_content(int side, int32_t y, int64_t frame);
uint16_t ws_field_map_entry(int layer, int32_t tx, int32_t ty);
uint16_t ws_text_map_entry(int layer, int32_t tx, int32_t ty);

}  // namespace korvs
