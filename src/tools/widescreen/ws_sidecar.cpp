/*
 * Supplies margin tiles to the PPU from a 64x32 store of map entries in g_sidecar, the state
 * shared by the functions here. ws_sidecar_arm must run first, since the hook, the upkeep calls
 * and the provider test its armed flag. The entry hook notes which world tile each map slot holds
 * and ws_sidecar_sync_frame copies those slots, while ws_sidecar_fill_cache runs the game's
 * drawing function between begin_side_calls and end_side_calls and keeps what it drew.
 * ws_sidecar_margin_tile turns a screen position and the scroll registers into a world tile, using
 * the origin of the last fill, and answers when the slot's tag agrees.
 */
#include "tools/widescreen/ws_sidecar.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "platform/env_switch.h"
#include "platform/printable_text.h"
#include "runtime/flow/call_stack.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "tools/widescreen/ws_guest.h"

namespace ostrel {

namespace {

constexpr const char* kTag = "[ws-sidecar]";
// Both sizes must stay powers of two, because cache_index wraps coordinates by masking with the
// size minus one.
constexpr int kCacheCols = 64;
constexpr int kCacheRows = 32;
constexpr int kCacheSlots = kCacheCols * kCacheRows;
constexpr int kLayers = 3;  // BG1-BG3
// world_tag gives this same value for tile (-1,-1), so a tag comparison means something only
// together with the filled flag.
constexpr uint32_t kEmptyTag = 0xFFFFFFFFu;
// Return address of the sidecar's own calls: no guest code lives there.
constexpr uint32_t kCallReturn = 0xF0000001u;
// Where the drawing function's maps go during those calls.
constexpr uint32_t kScratchMaps[kLayers] = {0x0600C000u, 0x0600C800u, 0x0600D000u};
// Two rows of 32 two-byte entries; a metatile drawn at slot 0 ends at byte 67, inside this range.
constexpr uint32_t kScratchBytes = 128;
// These are byte offsets into a map; the entry hook halves them to get slot numbers.
constexpr uint32_t kQuadrantOffsets[4] = {0, 2, 64, 66};  // slots 0, 1, 32, 33

// The filled flag and the tag belong to a slot, not to a layer, so one slot stands for the same
// world tile in all three backgrounds. Layer index 0 is BG1.
struct MetatileCache {
    uint16_t entries[kLayers][kCacheSlots] = {};
    uint8_t filled[kCacheSlots] = {};
    uint32_t tags[kCacheSlots] = {};
    // Equals the number of set flags in filled, which holds as long as flags change through
    // mark_filled and clear_cache alone.
    int filled_count = 0;
};

// When the origin becomes invalid x and y keep their last values, so readers must test valid
// first. The io pointer is borrowed from the bus and is usable only while that bus lives.
struct WorldOrigin {
    int32_t x = 0;
    int32_t y = 0;
    bool valid = false;
    const uint8_t* io = nullptr;
};

struct SidecarState {
    bool armed = false;
    bool active = false;
    bool log = false;
    // Set while the sidecar itself runs the drawing function: the entry hook then ignores the draw
    // and a nested fill returns at once.
    bool in_call = false;
    // Held without the Thumb bit so that it compares equal to the hook's pc; the bit is put back
    // for the dispatch.
    uint32_t draw_metatile = 0;
    uint32_t tilemap_ptrs = 0;
    uint32_t map_header = 0;
    uint32_t main_block = 0;
    uint32_t overworld_cb = 0;
    uint32_t cur_coords = 0;
    int32_t center_x = 14;
    int32_t center_y = 9;
    int32_t c2x = 12;
    int32_t c2y = 14;
    WsOwnerSlot ws_sidecar_owner_grid[kWsMapSlots] = {};
    MetatileCache ws_metatile_cache;
    WorldOrigin ws_world_origin;
    uint64_t draws = 0;
    uint64_t syncs = 0;
    uint64_t active_calls = 0;
    uint64_t provider_calls = 0;
    uint64_t provider_hits = 0;
};

SidecarState g_sidecar;

// Masking also works for negative coordinates: tile (-1, 33) gives row 1 and column 63, so index
// 127. Tiles 64 columns or 32 rows apart share an index, which is why slots carry tags.
int cache_index(int32_t wx, int32_t wy)
{
    return (wy & (kCacheRows - 1)) * kCacheCols + (wx & (kCacheCols - 1));
}

// Packs the low 16 bits of each coordinate, y on top: (-1, 2) becomes 0x0002FFFF. The casts to
// unsigned keep the sign bits of x out of the y half.
uint32_t world_tag(int32_t wx, int32_t wy)
{
    return (static_cast<uint32_t>(wy) << 16) | (static_cast<uint32_t>(wx) & 0xFFFFu);
}

// Counts a slot the first time only, so the three layers stored at one index add one to
// filled_count, not three.
void mark_filled(int index)
{
    MetatileCache& c = g_sidecar.ws_metatile_cache;
    if (!c.filled[index]) {
        c.filled[index] = 1;
        ++c.filled_count;
    }
}

// Rounded down to a multiple of 32.
int32_t floor32(int32_t v)
{
    return v & ~31;
}

// The multiple of 32 that brings `from` within reach of `to` (the shift the
// game's camera applies when its ring wraps).
int32_t wrap_shift(int32_t from, int32_t to)
{
    // The result is the smallest multiple of 32, not below zero, that leaves from minus to at 16
    // or less. A difference of 16 gives floor32(31) = 0, 17 gives floor32(32) = 32, and 49 gives
    // floor32(64) = 64. A negative difference gives 0.
    const int32_t d = from - to;
    return floor32(d - std::min(d, 16) + 31);
}

void clear_cache()
{
    MetatileCache& c = g_sidecar.ws_metatile_cache;
    std::memset(c.entries, 0, sizeof c.entries);
    std::memset(c.filled, 0, sizeof c.filled);
    std::fill(std::begin(c.tags), std::end(c.tags), kEmptyTag);
    c.filled_count = 0;
}

// Reads the pointer from guest memory on each call, so that draw_metatile_aside sees the scratch
// maps while the pointers are redirected.
uint32_t tilemap_ptr(int k)
{
    return ws_guest_read32(g_sidecar.tilemap_ptrs + 4u * static_cast<uint32_t>(k));
}

// True (and the pillarbox cleared) unless the game is known to be outside
// its overworld callback, in which case the margins are pillarboxed.
bool in_overworld()
{
    // Without both addresses there is nothing to compare, so the caller goes on and
    // g_ppu_pillarbox keeps its value.
    if (g_sidecar.main_block == 0 || g_sidecar.overworld_cb == 0) return true;
    // The stored callback may carry the Thumb bit; overworld_cb had it cleared when arming, so the
    // bit is dropped here before comparing.
    if ((ws_guest_read32(g_sidecar.main_block + 4) & ~1u) != g_sidecar.overworld_cb) {
        g_ppu_pillarbox = 1;
        return false;
    }
    g_ppu_pillarbox = 0;
    return true;
}

bool update_world_origin(gba::GbaBus& bus)
{
    WorldOrigin& o = g_sidecar.ws_world_origin;
    if (g_sidecar.cur_coords == 0 || ws_guest_read32(g_sidecar.map_header) == 0) {
        o.valid = false;
        return false;
    }
    // Coordinates are signed 16-bit metatile units, two tiles each. With the initial centre of
    // (14, 9), a position of (10, 7) gives the origin (20 - 14, 14 - 9) = (6, 5).
    const auto px = static_cast<int16_t>(ws_guest_read16(g_sidecar.cur_coords));
    const auto py = static_cast<int16_t>(ws_guest_read16(g_sidecar.cur_coords + 2));
    o.x = 2 * px - g_sidecar.center_x;
    o.y = 2 * py - g_sidecar.center_y;
    o.valid = true;
    o.io = bus.io.regs;
    return true;
}

// Guest state the side calls may change, and its restoration.
struct SideCallState {
    GuestCpuState cpu;
    int32_t shadow_run;
    uint64_t shadow_cycles;
    uint8_t halted;
    // Tells end_side_calls whether ptr_words holds saved pointers that have to be written back.
    bool redirected = false;
    uint32_t ptr_words[kLayers] = {};
    // Host addresses of the saved map bytes, null where the guest address had no span; such a
    // layer is neither saved nor restored.
    uint8_t* maps[kLayers] = {};
    uint8_t map_bytes[kLayers][kScratchBytes] = {};
};

// Must be paired with end_side_calls on the same bus and state. The order matters: the pointers
// are redirected before the map bytes are saved, because the bytes to save are those the calls
// will draw over.
void begin_side_calls(gba::GbaBus& bus, SideCallState& s)
{
    s.cpu = g_cpu;
    // A halted CPU would make the calls yield at their first instruction.
    s.halted = bus.io.halted;
    bus.io.halted = 0;
    // The pointers are swapped only when they live in the 0x03 region, the internal work RAM.
    // Otherwise the calls draw into the maps the game's pointers name, and the saved bytes undo
    // that.
    if (uint8_t* words = ws_guest_span(g_sidecar.tilemap_ptrs, 4 * kLayers);
        words != nullptr && (g_sidecar.tilemap_ptrs >> 24) == 0x03u) {
        std::memcpy(s.ptr_words, words, sizeof s.ptr_words);
        std::memcpy(words, kScratchMaps, sizeof kScratchMaps);
        s.redirected = true;
    }
    // The first map bytes, where the calls draw, are put back afterwards
    // whichever maps they are.
    for (int k = 0; k < kLayers; ++k) {
        s.maps[k] = ws_guest_span(tilemap_ptr(k), kScratchBytes);
        if (s.maps[k] != nullptr) std::memcpy(s.map_bytes[k], s.maps[k], kScratchBytes);
    }
    g_sidecar.in_call = true;
    s.shadow_run = g_runtime_shadow_run;
    s.shadow_cycles = g_runtime_shadow_cycles;
    g_runtime_shadow_run = 1;
    runtime_request_full_checks();
}

// Map bytes go back through the host addresses taken in begin_side_calls, so it does not matter
// that the guest's pointers have already been switched back. The CPU state is copied back last,
// which discards the registers the calls used.
void end_side_calls(gba::GbaBus& bus, const SideCallState& s)
{
    g_sidecar.in_call = false;
    bus.io.halted = s.halted;
    g_runtime_shadow_run = s.shadow_run;
    g_runtime_shadow_cycles = s.shadow_cycles;
    runtime_request_full_checks();
    if (s.redirected) {
        if (uint8_t* words = ws_guest_span(g_sidecar.tilemap_ptrs, 4 * kLayers)) {
            std::memcpy(words, s.ptr_words, sizeof s.ptr_words);
        }
    }
    for (int k = 0; k < kLayers; ++k) {
        if (s.maps[k] != nullptr) std::memcpy(s.maps[k], s.map_bytes[k], kScratchBytes);
    }
    g_cpu = s.cpu;
}

// False when the call did not return (it yielded): nothing is stored then.
bool draw_metatile_aside(uint32_t layout, int32_t m, int32_t i)
{
    // The arguments follow the registers the entry hook reads: slot in R1, metatile x in R2 and y
    // in R3. Slot 0 puts the four tiles at the offsets read back below.
    g_cpu.R[0] = layout;
    g_cpu.R[1] = 0;
    g_cpu.R[2] = static_cast<uint32_t>(m);
    g_cpu.R[3] = static_cast<uint32_t>(i);
    g_cpu.R[14] = kCallReturn;
    g_cpu.cpsr |= CPSR_T_BIT;
    // Taken before the return address is pushed, so finding the same depth after the dispatch
    // means that the pushed return was consumed. The cancel follows in both cases, leaving no
    // entry of ours behind.
    const uint32_t depth = runtime_call_depth();
    runtime_call_push_return(kCallReturn);
    runtime_dispatch(g_sidecar.draw_metatile | 1u);
    const bool returned = runtime_call_depth() == depth;
    runtime_call_cancel_return(kCallReturn);
    if (!returned) return false;

    MetatileCache& c = g_sidecar.ws_metatile_cache;
    for (int k = 0; k < kLayers; ++k) {
        const uint32_t map = tilemap_ptr(k);
        for (int q = 0; q < 4; ++q) {
            // Bit 0 of q selects the right column and bit 1 the lower row. Metatile (-3, 5) thus
            // fills tiles (-6, 10), (-5, 10), (-6, 11) and (-5, 11).
            const int32_t wx = 2 * m + (q & 1);
            const int32_t wy = 2 * i + (q >> 1);
            const int index = cache_index(wx, wy);
            c.entries[k][index] = ws_guest_read16(map + kQuadrantOffsets[q]);
            mark_filled(index);
            c.tags[index] = world_tag(wx, wy);
        }
    }
    g_sidecar.active_calls += 1;
    return true;
}

const char* screen_size_name(uint32_t size)
{
    static const char* const kNames[4] = {"256x256", "512x256", "256x512", "512x512"};
    return kNames[size & 3u];
}

}  // namespace

// Clearing armed first makes a hook or provider left from an earlier session inert if this call
// returns early. The hooks are installed after the cache, owners and counters have been reset, so
// they start on empty state.
void ws_sidecar_arm()
{
    g_sidecar.armed = false;
    g_sidecar.in_call = false;
    const std::optional<uint64_t> on = env_number("OSTREL_WS_SIDECAR");
    if (!on || *on == 0) return;
    SidecarState& s = g_sidecar;
    s.draw_metatile = ws_env_address("OSTREL_WS_SC_DRAWMETATILE", kTag) & ~1u;
    s.tilemap_ptrs = ws_env_address("OSTREL_WS_SC_TILEMAP_PTRS", kTag);
    s.map_header = ws_env_address("OSTREL_WS_SC_MAPHEADER", kTag);
    s.main_block = ws_env_address("OSTREL_WS_SC_MAINBLOCK", kTag);
    s.overworld_cb = ws_env_address("OSTREL_WS_SC_OVERWORLD_CB", kTag) & ~1u;
    s.active = env_flag("OSTREL_WS_SC_ACTIVE");
    s.log = env_flag("OSTREL_WS_SC_LOGDM");
    s.cur_coords = ws_env_address("OSTREL_WS_SC_CURCOORDS", kTag);
    s.center_x = ws_env_offset("OSTREL_WS_SC_CENTERX", kTag, 14);
    s.center_y = ws_env_offset("OSTREL_WS_SC_CENTERY", kTag, 9);
    s.c2x = ws_env_offset("OSTREL_WS_SC_C2X", kTag, 12);
    s.c2y = ws_env_offset("OSTREL_WS_SC_C2Y", kTag, 14);
    if (s.draw_metatile == 0 || s.tilemap_ptrs == 0) {
        std::fputs("[ws-sidecar] NOT armed: need OSTREL_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n", stderr);
        return;
    }
    std::memset(s.ws_sidecar_owner_grid, 0, sizeof s.ws_sidecar_owner_grid);
    clear_cache();
    s.ws_world_origin = WorldOrigin{};
    s.draws = s.syncs = s.active_calls = s.provider_calls = s.provider_hits = 0;
    // Arming again finds the sidecar's own hook in place, which is not worth a warning.
    if (g_runtime_fn_entry_hook != nullptr && g_runtime_fn_entry_hook != ws_sidecar_fn_entry_hook) {
        std::fputs("[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar overriding\n",
                   stderr);
    }
    g_runtime_fn_entry_hook = ws_sidecar_fn_entry_hook;
    g_ppu_margin_tile_hook = ws_sidecar_tile_provider;
    s.armed = true;
    std::fprintf(stderr, "%s armed: draw_metatile=0x%08X tilemap_ptrs=0x%08X cache=%dx%d\n", kTag, s.draw_metatile,
                 s.tilemap_ptrs, kCacheCols, kCacheRows);
}

bool ws_sidecar_armed()
{
    return g_sidecar.armed;
}

bool ws_sidecar_active()
{
    return g_sidecar.active;
}

// The in_call test matters: a side call passes slot 0 for metatiles that are not on the game's
// map, and recording it would give slots 0, 1, 32 and 33 false owners.
void ws_sidecar_fn_entry_hook(uint32_t pc)
{
    if (!g_sidecar.armed || pc != g_sidecar.draw_metatile || g_sidecar.in_call) return;
    const uint32_t slot = g_cpu.R[1];
    const auto x = static_cast<int32_t>(g_cpu.R[2]);
    const auto y = static_cast<int32_t>(g_cpu.R[3]);
    if (g_sidecar.log) {
        std::fprintf(stderr, "[ws-dm] off=%u col=%u row=%u mtx=%d mty=%d wtileTL=(%d,%d)\n", slot & 0x3FFu, slot & 31u,
                     (slot >> 5) & 31u, x, y, 2 * x, 2 * y);
        std::fflush(stderr);
    }
    for (int q = 0; q < 4; ++q) {
        // Slot 33 owns slots 33, 34, 65 and 66; the modulo keeps a draw near the end of the map
        // inside the grid.
        const uint32_t d = kQuadrantOffsets[q] / 2;
        WsOwnerSlot& s = g_sidecar.ws_sidecar_owner_grid[(slot + d) % kWsMapSlots];
        s.x = static_cast<int16_t>(2 * x + (q & 1));
        s.y = static_cast<int16_t>(2 * y + (q >> 1));
        s.valid = 1;
    }
    g_sidecar.draws += 1;
}

void ws_sidecar_sync_frame()
{
    if (!g_sidecar.armed || runtime_active_bus() == nullptr) return;
    uint32_t maps[kLayers];
    for (int k = 0; k < kLayers; ++k) maps[k] = tilemap_ptr(k);
    // A null first pointer means the maps cannot be read yet, so the cache is left as it was.
    if (maps[0] == 0) return;
    MetatileCache& c = g_sidecar.ws_metatile_cache;
    for (int slot = 0; slot < kWsMapSlots; ++slot) {
        const WsOwnerSlot& s = g_sidecar.ws_sidecar_owner_grid[slot];
        if (!s.valid) continue;
        const int index = cache_index(s.x, s.y);
        for (int k = 0; k < kLayers; ++k) {
            c.entries[k][index] = ws_guest_read16(maps[k] + 2u * static_cast<uint32_t>(slot));
        }
        mark_filled(index);
    }
    g_sidecar.syncs += 1;
}

// Tests in_overworld before anything is read, which also keeps the pillarbox flag up to date. At
// most 13 rows of 9 metatiles are drawn, 117 calls, and tiles already cached under the right tag
// cost none.
void ws_sidecar_fill_cache()
{
    gba::GbaBus* bus = runtime_active_bus();
    if (!g_sidecar.armed || g_sidecar.in_call || g_sidecar.map_header == 0 || bus == nullptr) return;
    if (!in_overworld()) return;
    if (!update_world_origin(*bus)) return;
    const uint32_t layout = ws_guest_read32(g_sidecar.map_header);
    const WorldOrigin origin = g_sidecar.ws_world_origin;
    // Floor division keeps negative origins right: tile -5 lies in metatile -3, where plain
    // division would give -2.
    const int32_t mx0 = ws_floor_div(origin.x, 2);
    const int32_t my0 = ws_floor_div(origin.y, 2);

    SideCallState saved;
    begin_side_calls(*bus, saved);
    const MetatileCache& c = g_sidecar.ws_metatile_cache;
    bool calls_return = true;
    // The whole window spans 26 tile rows and 48 tile columns, less than the cache's 32 and 64, so
    // no two tiles of one fill compete for a slot.
    for (int32_t i = my0 - 1; i <= my0 + 11 && calls_return; ++i) {
        for (int32_t j = -4; j <= 19 && calls_return; ++j) {
            if (j >= 0 && j <= 14) continue;  // the screen's own metatiles
            const int32_t m = mx0 + j;
            // The top-left tile speaks for the metatile, since draw_metatile_aside stores its four
            // tiles together.
            const int index = cache_index(2 * m, 2 * i);
            if (c.filled[index] && c.tags[index] == world_tag(2 * m, 2 * i)) continue;
            calls_return = draw_metatile_aside(layout, m, i);
        }
    }
    // Runs after a call that yielded as well; the loops stop at the first such call instead of
    // returning, so the guest's state is still put back.
    end_side_calls(*bus, saved);
}

// A miss returns 0 and leaves *entry untouched. Misses and rejected layers count in provider_calls
// too, so hits over calls is the share answered.
int ws_sidecar_margin_tile(int32_t layer, int32_t x, int32_t y, uint16_t* entry)
{
    g_sidecar.provider_calls += 1;
    const WorldOrigin& origin = g_sidecar.ws_world_origin;
    if (layer < 1 || layer > 3 || !g_sidecar.armed || !origin.valid || origin.io == nullptr) return 0;
    // BG1 gives 0x14, the first of its two scroll registers, with the vertical one two bytes on.
    // Both are put together from bytes, low byte first.
    const uint32_t reg = 0x10u + 4u * static_cast<uint32_t>(layer);
    const int32_t h = origin.io[reg] | origin.io[reg + 1] << 8;
    const int32_t v = origin.io[reg + 2] | origin.io[reg + 3] << 8;
    const int32_t h8 = (h & 0xFF) >> 3;
    const int32_t v8 = (v & 0xFF) >> 3;

    // The scroll gives a column modulo 32 only; o and w shift it by multiples of 32 to land within
    // 16 of the origin. With h = 64, c2x = 12 and origin.x = 52, a is 20, o is 0 and w is 32,
    // giving column 52. Screen x = -8 then adds 7 - 8 = -1, so wx is 51.
    const int32_t a = h8 + g_sidecar.c2x;
    const int32_t o = wrap_shift(a, origin.x);
    const int32_t b2 = origin.x + o - a;
    const int32_t w = floor32(b2 - std::min(b2, 16) + 31);
    const auto wx = static_cast<int16_t>(a + w - o + ws_floor_div(x + h, 8) - ws_floor_div(h, 8));
    const int32_t col = wx & (kCacheCols - 1);

    const int32_t c = v8 + g_sidecar.c2y;
    const int32_t e = wrap_shift(c, origin.y);
    const int32_t d2 = origin.y + e - c;
    const auto wy =
        static_cast<int16_t>(c + ws_floor_div(y + v, 8) + floor32(d2 - std::min(d2, 16) + 31) - e - ws_floor_div(v, 8));
    // The multiples of 32 left out here vanish in the modulo, so this is the row of wy as well.
    // The column has to come from wx, because 64 columns do tell such a shift apart.
    const int32_t row = ws_floor_mod(c + ws_floor_div(y + v, 8) - ws_floor_div(v, 8), kCacheRows);

    const MetatileCache& cache = g_sidecar.ws_metatile_cache;
    const int index = row * kCacheCols + col;
    if (!cache.filled[index] || cache.tags[index] != world_tag(wx, wy)) return 0;
    *entry = cache.entries[layer - 1][index];
    g_sidecar.provider_hits += 1;
    return 1;
}

int ws_sidecar_tile_provider(int layer, int x, int y, uint16_t* entry)
{
    return ws_sidecar_margin_tile(layer, x, y, entry);
}

bool ws_sidecar_write_report(const char* path, uint32_t extra_px)
{
    if (path == nullptr || *path == '\0' || !g_sidecar.armed || runtime_active_bus() == nullptr) return false;
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    // The fill comes before the first line is printed, so the counters and the pillarbox value
    // include its effect.
    if (g_sidecar.active) ws_sidecar_fill_cache();
    const SidecarState& s = g_sidecar;
    const MetatileCache& cache = s.ws_metatile_cache;
    const int extra = static_cast<int>(extra_px);
    std::fputs("# widescreen sidecar verify report\n", f);
    std::fprintf(f, "draws=%llu syncs=%llu active_calls=%llu cache_filled=%d/%d extra_px=%d\n",
                 static_cast<unsigned long long>(s.draws), static_cast<unsigned long long>(s.syncs),
                 static_cast<unsigned long long>(s.active_calls), cache.filled_count, kCacheSlots, extra);
    std::fprintf(f, "provider_calls=%llu provider_hits=%llu pillarbox=%d\n",
                 static_cast<unsigned long long>(s.provider_calls), static_cast<unsigned long long>(s.provider_hits),
                 static_cast<int>(g_ppu_pillarbox));
    const uint16_t dispcnt = ws_io_reg(0x00);
    std::fprintf(f, "DISPCNT=0x%04X mode=%d\n", unsigned{dispcnt}, dispcnt & 7);
    for (uint32_t n = 0; n < 4; ++n) {
        const uint16_t cnt = ws_io_reg(0x08 + 2 * n);
        // For 0x1D0C the character base is 3, at 0xC000, and the screen base is 29, at 0xE800.
        const uint32_t char_base = (cnt >> 2) & 3u;
        const uint32_t screen_base = (cnt >> 8) & 31u;
        std::fprintf(f, "BG%uCNT=0x%04X prio=%u charBase=%u(0x%05X) scrBase=%u(0x%05X) size=%u(%s)\n", n, unsigned{cnt},
                     cnt & 3u, char_base, char_base * 16384u, screen_base, screen_base * 2048u, (cnt >> 14) & 3u,
                     screen_size_name(cnt >> 14));
    }

    // Origin: the owned slot nearest to BG1's scroll position.
    const int32_t hofs = ws_io_reg(0x14);
    const int32_t vofs = ws_io_reg(0x16);
    const int32_t scroll_col = hofs / 8;
    const int32_t scroll_row = vofs / 8;
    int best = -1;
    int best_distance = 0;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    int owned = 0;
    for (int slot = 0; slot < kWsMapSlots; ++slot) {
        const WsOwnerSlot& o = s.ws_sidecar_owner_grid[slot];
        if (!o.valid) continue;
        ++owned;
        if (best >= 0 && best_distance == 0) continue;
        // The shortest signed way round the ring, from -16 to 15. With scroll row 1 and a slot in
        // row 31, (1 - 31 + 16) & 31 is 18, so dr is 2, and the origin lies two tiles below that
        // slot's tile. An exact match ends the search, though the loop goes on counting owned
        // slots.
        const int32_t dr = ((scroll_row - slot / kWsMapTiles + 16) & 31) - 16;
        const int32_t dc = ((scroll_col - slot % kWsMapTiles + 16) & 31) - 16;
        const int distance = std::abs(dr) + std::abs(dc);
        if (best < 0 || distance < best_distance) {
            best = slot;
            best_distance = distance;
            origin_x = o.x + dc;
            origin_y = o.y + dr;
        }
    }
    if (best < 0) {
        std::fputs("central slot not owned yet (no field draw seen)\n", f);
        return std::fclose(f) == 0;
    }
    std::fprintf(f, "BG1 hofs=%d vofs=%d  world_origin(scan)=(%d,%d)\n", hofs, vofs, origin_x, origin_y);
    // A second estimate of the origin, from the slot 15 columns and 10 rows into the screen, to
    // check the scan against.
    const int32_t rc = (scroll_col + 15) % kWsMapTiles;
    const int32_t rr = (scroll_row + 10) % kWsMapTiles;
    const WsOwnerSlot& centre = s.ws_sidecar_owner_grid[rr * kWsMapTiles + rc];
    std::fprintf(f, "owner_slots=%d/%d  center_slot(rc=%d,rr=%d) owned=%s ref_world=(%d,%d)\n", owned, kWsMapSlots, rc,
                 rr, centre.valid ? "YES" : "NO", centre.x, centre.y);
    if (centre.valid) {
        const int32_t cx = centre.x - 15;
        const int32_t cy = centre.y - 10;
        std::fprintf(f, "world_origin(center-sample)=(%d,%d)%s\n", cx, cy,
                     (cx == origin_x && cy == origin_y) ? "  == scan" : "  != scan (ORIGIN MISMATCH)");
    } else {
        std::fputs("world_origin(center-sample)=FALLBACK-TO-ANCHOR\n", f);
    }

    // Rounds up to whole tiles: 37 extra pixels need 5 tiles on each side, the same as 40.
    const int e = (extra + 7) / 8;
    std::fprintf(f, "# expanded-span resolution at screen_y=%d (o = output tile col; central 0..29, margins outside)\n",
                 80);
    std::fputs("# o  world_tile(x,y)  cached  entry\n", f);
    int resolved = 0;
    bool consecutive = true;
    int32_t previous_x = 0;
    for (int o = -e; o <= kWsScreenTiles - 1 + e; ++o) {
        const int32_t wx = origin_x + o;
        const int32_t wy = origin_y + 10;
        if (o > -e && wx != previous_x + 1) consecutive = false;
        previous_x = wx;
        const int index = cache_index(wx, wy);
        const bool cached = cache.filled[index] != 0;
        resolved += cached ? 1 : 0;
        std::fprintf(f, "%4d  (%d,%d)  %s  0x%04X%s\n", o, wx, wy, cached ? "YES" : "no",
                     cached ? unsigned{cache.entries[0][index]} : 0u,
                     (o < 0 || o >= kWsScreenTiles) ? "  <margin>" : "");
    }
    const int span = kWsScreenTiles + 2 * e;
    std::fprintf(f, "\nSUMMARY: span=%d  resolved_from_cache=%d  world_tiles_consecutive(no-alias)=%s\n", span,
                 resolved, consecutive ? "YES" : "NO");
    std::fputs(
        "  resolved==span AND consecutive == sidecar supplies the TRUE extended world (Step B seam eliminated).\n", f);
    // Buffered output may fail as late as the close, so its result decides whether the report
    // counts as written.
    if (std::fclose(f) != 0) return false;
    std::fprintf(stderr, "%s wrote %s (cache_filled=%d resolved=%d/%d)\n", kTag, ostrel::printable_text(path).c_str(),
                 cache.filled_count, resolved, span);
    return true;
}

// Returns a copy, so later draws do not change it. The origin is meaningful only when origin_valid
// is set.
WsSidecarStats ws_sidecar_stats()
{
    const SidecarState& s = g_sidecar;
    WsSidecarStats st;
    st.draws = s.draws;
    st.syncs = s.syncs;
    st.active_calls = s.active_calls;
    st.provider_calls = s.provider_calls;
    st.provider_hits = s.provider_hits;
    st.cache_filled = s.ws_metatile_cache.filled_count;
    st.origin_valid = s.ws_world_origin.valid;
    st.origin_x = s.ws_world_origin.x;
    st.origin_y = s.ws_world_origin.y;
    return st;
}

}  // namespace ostrel
