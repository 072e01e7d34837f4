// What the widescreen probe and sidecar share: guest reads confined to the
// work RAMs and VRAM of the active bus, and their address switches.
#pragma once

#include <cstdint>

namespace ostrel {

// The little-endian value of `width` (1, 2 or 4) bytes at `addr` of the
// active bus; 0 unless the whole access lies inside EWRAM, IWRAM or VRAM.
uint32_t ws_guest_read(uint32_t addr, uint32_t width);
inline uint16_t ws_guest_read16(uint32_t addr)
{
    return static_cast<uint16_t>(ws_guest_read(addr, 2));
}
inline uint32_t ws_guest_read32(uint32_t addr)
{
    return ws_guest_read(addr, 4);
}
// Host address of `size` bytes at `addr` inside one of those memories, or
// null (also without a bus).
uint8_t* ws_guest_span(uint32_t addr, uint32_t size);
// A 16-bit register of the active bus's I/O image (0 without a bus).
uint16_t ws_io_reg(uint32_t offset);

// A guest address switch: an unsigned number with its base taken from its
// prefix. Unset or empty: 0. A value that is not a number or does not fit
// in 32 bits is reported on standard error with `tag` and counts as 0.
uint32_t ws_env_address(const char* name, const char* tag);
// A signed offset switch, base from the prefix; unset, empty, 0 or bad
// (reported as above): `fallback`.
int32_t ws_env_offset(const char* name, const char* tag, int32_t fallback);

// The 32 x 32 tilemap of a text background, the screen's width in tiles,
// and what each map slot was last drawn from (a world tile).
inline constexpr int kWsMapTiles = 32;
inline constexpr int kWsMapSlots = kWsMapTiles * kWsMapTiles;
inline constexpr int kWsScreenTiles = 30;
struct WsOwnerSlot {
    int16_t x;
    int16_t y;
    uint8_t valid;
};

// Floor division and floor modulo for the tile arithmetic.
inline int32_t ws_floor_div(int32_t a, int32_t b)
{
    const int32_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
inline int32_t ws_floor_mod(int32_t a, int32_t b)
{
    return a - ws_floor_div(a, b) * b;
}

}  // namespace ostrel
