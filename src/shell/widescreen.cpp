/*
 * Decides once per frame whether and how the picture extends past the console's 240 columns, and
 * supplies background map entries for the columns outside. The frame hook runs the shell's other
 * per-frame work, stores the I/O register pointer and sets the renderer's switches; the tile
 * provider and its helpers then combine those registers with camera and map data from guest
 * memory. The provider depends on the hook having run, because register reads give 0 without the
 * pointer.
 */
#include "shell/widescreen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hardware/ppu/ppu.h"
#include "platform/env_switch.h"
#include "runtime/runtime_arm.h"
#include "session/loop/frame_hooks.h"
#include "session/record/run_options.h"
#include "shell/battle_speed.h"
#include "shell/menu_patches.h"
#include "shell/painted_hero.h"
#include "shell/settings.h"
#include "shell/sprite_dump.h"

namespace korvs {
namespace {

// I/O register offsets.
constexpr uint32_t kDispcnt = 0x00;
constexpr uint32_t kBgCnt = 0x08;   // + 2n
constexpr uint32_t kBgHofs = 0x10;  // + 4n
constexpr uint32_t kBgVofs = 0x12;  // + 4n
constexpr uint32_t kBg2Pa = 0x20;
constexpr uint32_t kBldcnt = 0x50;
constexpr uint32_t kBldy = 0x54;
constexpr uint32_t kVram = 0x06000000;
constexpr uint32_t kObjVram = 0x06010000;

constexpr int kEdgeRows = 24;  // 8-line rows tested for edge content

struct WidescreenState {
    // Borrowed from the last hook call and replaced or cleared by the next; null means no register
    // can be read.
    const uint8_t* io_regs = nullptr;
    uint32_t frame_count = 0;
    bool log = false;
    bool log_switches_read = false;
    bool log_tiles = false;
    bool log_trans = false;
    int64_t last_logged_mode = -99;
    uint64_t last_logged_frame = 0;
    int64_t last_transition = -1;
    // First index 0 for the left edge and 1 for the right; -1 not yet tested, 0 empty, 1 has
    // pixels.
    int8_t edge_content[2][kEdgeRows] = {};
    int64_t edge_frame = -1;
    uint32_t dump_counter = 0;
};

WidescreenState g_ws;

uint16_t io16(uint32_t offset)
{
    if (g_ws.io_regs == nullptr) return 0;
    return static_cast<uint16_t>(g_ws.io_regs[offset] | g_ws.io_regs[offset + 1] << 8);
}

bool battle_mode(uint32_t mode)
{
    return mode == 9 || mode == 10;
}

uint16_t tile_number(uint16_t entry)
{
    return entry & 0x3FF;
}

// The camera position corrected to the 9-bit scroll register's value.
int32_t scroll_near_camera(int32_t camera, uint16_t reg)
{
    // The register holds nine bits, so the nearest position with those bits is taken. Camera 1000
    // and register 500 give d = 12 and 1012; register 480 gives d = 504 and 1000 + 504 - 512 =
    // 992.
    const int32_t d = (static_cast<int32_t>(reg & 0x1FF) - camera) & 511;
    return d < 256 ? camera + d : camera + d - 512;
}

void log_tiles(uint32_t layout)
{
    for (int n = 0; n < 4; ++n) {
        std::printf("[korvs-ws-tiles] bg%d cnt %04X scroll %d,%d mapstate %u\n", n, io16(kBgCnt + 2 * n), ws_bg_hofs(n),
                    ws_bg_vofs(n), layout);
        const int32_t hofs = io16(kBgHofs + 4 * n) & 0x1FF;
        const int32_t vofs = io16(kBgVofs + 4 * n) & 0x1FF;
        for (const int32_t y : {100, 140, 152}) {
            std::printf("  y%3d:", y);
            for (int32_t x = -24; x <= 16; x += 8) {
                const uint16_t ring = ws_text_map_entry(n, (x + hofs) >> 3, (y + vofs) >> 3);
                uint16_t provided = 0;
                if (widescreen_tile_provider(n, x, y, &provided) != 1) provided = 0xFFFF;
                std::printf(" [hx%+d ring %04X prov %04X]", x, ring, provided);
            }
            std::printf("\n");
        }
    }
}

void log_frame(const ostrel::GameFrameInfo& info, uint32_t mode, uint32_t layout, uint32_t wipe)
{
    if (!g_ws.log_switches_read) {
        g_ws.log_switches_read = true;
        g_ws.log_tiles = ostrel::env_is_set("KORVS_WS_TILES");
        g_ws.log_trans = ostrel::env_is_set("KORVS_WS_TRANS");
    }
    if (g_ws.log_tiles && info.frame == 1700) log_tiles(layout);
    const uint16_t dispcnt = io16(kDispcnt);
    const uint16_t bldcnt = io16(kBldcnt);
    const uint16_t bldy = io16(kBldy);
    if (g_ws.log_trans) {
        // The fields overlap under the XOR, so this value can tell that something changed, but not
        // what.
        const uint32_t signature = (mode << 24) ^ (layout << 28) ^ ((wipe & 7) << 13) ^
                                   ((uint32_t{bldy} << 19) | (dispcnt ^ uint32_t{bldcnt} * 8));
        if (static_cast<int64_t>(signature) != g_ws.last_transition) {
            g_ws.last_transition = signature;
            std::printf(
                "[korvs-trans] frame %llu mode %d mapstate %u DISPCNT %04X (bgmode %u) BLDCNT %04X BLDY %u BG2PA %04X "
                "pillar %d left %d wipe %u\n",
                static_cast<unsigned long long>(info.frame), static_cast<int>(mode), layout, dispcnt, dispcnt & 7u,
                bldcnt, bldy & 0xFFu, io16(kBg2Pa), g_ppu_pillarbox, g_ppu_wide_extent, wipe & 7);
        }
    }
    if (static_cast<int64_t>(mode) != g_ws.last_logged_mode ||
        (mode == 3 && info.frame - g_ws.last_logged_frame >= 120)) {
        g_ws.last_logged_mode = mode;
        g_ws.last_logged_frame = info.frame;
        std::printf(
            "[korvs-ws] frame %llu mode %d DISPCNT %04X BGCNT %04X %04X %04X %04X HOFS %04X %04X %04X %04X VOFS %04X "
            "%04X %04X %04X\n",
            static_cast<unsigned long long>(info.frame), static_cast<int>(mode), dispcnt, io16(kBgCnt),
            io16(kBgCnt + 2), io16(kBgCnt + 4), io16(kBgCnt + 6), io16(kBgHofs), io16(kBgHofs + 4), io16(kBgHofs + 8),
            io16(kBgHofs + 12), io16(kBgVofs), io16(kBgVofs + 4), io16(kBgVofs + 8), io16(kBgVofs + 12));
        if (mode == 3) {
            int32_t camera[6];
            for (int i = 0; i < 6; ++i) camera[i] = static_cast<int32_t>(bus_read_u32(kCameraWords + 4 * i)) >> 8;
            std::printf("[korvs-ws]   camera px x/y: L0 %d/%d L1 %d/%d L2 %d/%d  tile origins L0 %u,%u L1 %u,%u\n",
                        camera[0], camera[1], camera[2], camera[3], camera[4], camera[5],
                        unsigned{bus_read_u16(kTileOrigins)}, unsigned{bus_read_u16(kTileOrigins + 2)},
                        unsigned{bus_read_u16(kTileOrigins + 4)}, unsigned{bus_read_u16(kTileOrigins + 6)});
        }
    }
}

}  // namespace

void widescreen_install_hooks(ostrel::RunOptions& options)
{
    g_ws.log = ostrel::env_is_set("KORVS_WS_LOG");
    options.frame_hook = shell_frame_hook;
    options.extended_view_installer = widescreen_enable_tile_provider;
}

void widescreen_enable_tile_provider(int32_t, int32_t)
{
    g_ppu_margin_tile_hook = widescreen_tile_provider;
    g_ppu_margin_tiles_enabled = 1;
    g_ppu_obj_screen_clip = 0;
}

bool widescreen_allowed(uint32_t mode)
{
    if (battle_mode(mode)) return true;
    const uint16_t dispcnt = io16(kDispcnt);
    // Bits 0-2 hold the background mode and bits 13-14 switch on windows 0 and 1; outside battle
    // either one rules out the wide picture.
    if ((dispcnt & 7) != 0 || (dispcnt & 0x6000) != 0) return false;
    if ((bus_read_u8(kWipeStateByte) & 6) != 0) return false;
    // A brightness fade under way.
    return (io16(kBldcnt) & 0x80) == 0 || (io16(kBldy) & 0x1F) == 0;
}

int32_t widescreen_extent(int32_t margins, int32_t scroll, int32_t map_pixels)
{
    // Splits the margins evenly unless the map ends too soon on one side, and returns the left
    // share. With margins 186 and a 480-pixel map, scroll 100 leaves 140 on the right, so the left
    // gets 93; scroll 200 leaves just 40, so the left takes 146; scroll 30 limits the left to 30.
    const int32_t m = margins;
    const int32_t right = std::max(map_pixels - scroll - 240, 0);
    int32_t e = right >= m - m / 2 ? m / 2 : m - right;
    e = std::min(e, std::max(scroll, 0));
    e = std::max(e, 0);
    return std::min(e, m);
}

void shell_frame_hook(const ostrel::GameFrameInfo* info)
{
    const uint32_t mode = bus_read_u32(kGameModeWord);
    menu_patch_update();
    sprite_dump_frame(g_ws.dump_counter++);
    hires_hero_update();
    battle_speed_apply(mode);
    ++g_ws.frame_count;
    // The highest register read is BLDY at 0x54, two bytes wide, so a block shorter than 0x56 is
    // not used. This has to precede the checks and scroll reads below, which go through the
    // pointer.
    g_ws.io_regs = info != nullptr && info->io_size >= 0x56 ? info->io_regs : nullptr;

    const bool battle = battle_mode(mode);
    g_ppu_margin_window_clamp = battle ? 1 : 0;
    const uint32_t layout = bus_read_u16(kMapLayoutWord);
    if (mode == 3 || battle) {
        const bool pillarbox = !(settings_widescreen() && widescreen_allowed(mode));
        g_ppu_pillarbox = pillarbox ? 1 : 0;
        g_ppu_wide_extent = -1;
        if (!pillarbox && layout != 0 && info != nullptr) {
            const int32_t margins = static_cast<int32_t>(info->left + info->right);
            const int32_t map_pixels = static_cast<int32_t>(bus_read_u16(kFieldMapWidth)) * 8;
            g_ppu_wide_extent = widescreen_extent(margins, ws_bg_hofs(0), map_pixels);
        }
    } else {
        g_ppu_pillarbox = 1;
        g_ppu_wide_extent = -1;
    }
    if (g_ws.log && info != nullptr) log_frame(*info, mode, layout, bus_read_u8(kWipeStateByte));
}

int32_t ws_bg_hofs(int n)
{
    // Each layer has two 32-bit words, x then y, with 8 fraction bits. The signed shift rounds
    // down, so -384 becomes -2.
    const int32_t camera = static_cast<int32_t>(bus_read_u32(kCameraWords + 8 * n)) >> 8;
    return g_ws.io_regs == nullptr ? camera : scroll_near_camera(camera, io16(kBgHofs + 4 * n));
}

int32_t ws_bg_vofs(int n)
{
    const int32_t camera = static_cast<int32_t>(bus_read_u32(kCameraWords + 4 + 8 * n)) >> 8;
    return g_ws.io_regs == nullptr ? camera : scroll_near_camera(camera, io16(kBgVofs + 4 * n));
}

uint16_t ws_bg_map_entry(int n, int32_t x, int32_t y)
{
    if (g_ws.io_regs == nullptr) return 0;
    const uint16_t cnt = io16(kBgCnt + 2 * n);
    const uint32_t size = cnt >> 14;
    const uint32_t base = (cnt >> 8) & 31;
    // Margin columns wrap in unsigned arithmetic: scroll 8 and x -24 give -16, which the mask
    // below turns into column 30 of a 32-wide map.
    uint32_t column = (uint32_t{io16(kBgHofs + 4 * n)} + static_cast<uint32_t>(x)) / 8;
    uint32_t row = (uint32_t{io16(kBgVofs + 4 * n)} + static_cast<uint32_t>(y)) / 8;
    const bool wide = (size & 1) != 0;
    const bool tall = (size & 2) != 0;
    column &= wide ? 63 : 31;
    row &= tall ? 63 : 31;
    uint32_t block = 0;
    if (column >= 32) block += 0x800;
    // A block of 32 x 32 entries takes 0x800 bytes. In a 64 x 64 map the lower pair follows two
    // upper blocks, so column 40, row 35 lands in the block at 0x1800; a map that is tall but not
    // wide has one block above.
    if (row >= 32) block += wide ? 0x1000 : 0x800;
    return bus_read_u16(kVram + base * 2048 + block + ((row % 32) * 32 + column % 32) * 2);
}

bool ws_row_has_content(int side, int32_t y, int64_t frame)
{
    if (frame != g_ws.edge_frame) {
        g_ws.edge_frame = frame;
        std::memset(g_ws.edge_content, -1, sizeof g_ws.edge_content);
    }
    if (y < 0 || y > 191) return false;
    int8_t& cell = g_ws.edge_content[side != 0 ? 1 : 0][y / 8];
    if (cell >= 0) return cell != 0;
    const uint16_t entry = ws_bg_map_entry(0, side != 0 ? 239 : 0, y);
    const uint16_t cnt = io16(kBgCnt);
    const uint32_t tile_size = (cnt & 0x80) != 0 ? 64 : 32;
    const uint32_t start = kVram + ((cnt >> 2) & 3) * 0x4000 + tile_number(entry) * tile_size;
    bool content = false;
    // A tile reaching into object memory is not examined and counts as empty.
    if (start + tile_size <= kObjVram) {
        for (uint32_t offset = 0; offset < tile_size && !content; offset += 4)
            content = bus_read_u32(start + offset) != 0;
    }
    cell = content ? 1 : 0;
    return content;
}

uint16_t ws_field_map_entry(int layer, int32_t tx, int32_t ty)
{
    // Metatiles are 2 x 2 tiles; the parities pick one of the four, 3 being the lower right.
    const uint32_t quadrant = (tx & 1) + 2 * (ty & 1);
    const uint32_t layout = bus_read_u16(kMapLayoutWord);
    const int32_t width = static_cast<int16_t>(bus_read_u16(kFieldMapWidth));
    const int32_t height = static_cast<int16_t>(bus_read_u16(kFieldMapHeight));
    // Positions repeat every 512 tiles, so tx -1 becomes 511, which a bounded map narrower than
    // 512 rejects just below.
    const int32_t column = tx & 511;
    const int32_t row = ty & 511;
    if (layout != 0 && (column >= width || row >= height)) return 0;
    if (layout == 0 && layer == 1) {
        // The special window of layer 1: 80 x 80 tiles at tile (364, 260).
        if (column < 364 || column > 443 || row < 260 || row > 339) return 0;
        // Each map row holds 40 metatile numbers of two bytes. Tile (367, 263) reads offset 1 * 80
        // + 2 = 82.
        const uint32_t map = bus_read_u32(kLayer1MapPointer);
        const uint32_t number = bus_read_u16(map + static_cast<uint32_t>((row - 260) / 2) * 80 +
                                             static_cast<uint32_t>((column - 364) & ~1));
        return bus_read_u16(kWindowMetatileTable + number * 8 + quadrant * 2);
    }
    const uint32_t map = bus_read_u32(kLayerMapPointers + 4 * static_cast<uint32_t>(layer));
    // Clearing the low bit of tx gives the metatile column times its two bytes. With width 60,
    // tile (7, 5) reads offset 6 + 4 * 30 = 126, which is entry 63: column 3 of row 2.
    const uint32_t metatiles_per_row = bus_read_u16(kFieldMapWidth) / 2u;
    const uint32_t number =
        bus_read_u16(map + static_cast<uint32_t>(tx & 0x1FE) + static_cast<uint32_t>(ty & 0x1FE) * metatiles_per_row);
    const uint32_t table = bus_read_u32(kMetatileTablePointer);
    return bus_read_u16(table + number * 8 + quadrant * 2);
}

uint16_t ws_text_map_entry(int layer, int32_t tx, int32_t ty)
{
    const uint32_t base = g_ws.io_regs == nullptr ? 0 : ((io16(kBgCnt + 2 * layer) >> 8) & 31) * 2048u;
    return bus_read_u16(kVram + base + ((static_cast<uint32_t>(ty) & 31) * 32 + (static_cast<uint32_t>(tx) & 31)) * 2);
}

int widescreen_tile_provider(int layer, int x, int y, uint16_t* entry)
{
    // A return of 0 leaves entry unwritten, so callers may read it only after a 1.
    if (layer < 0 || layer > 3) return 0;
    const uint32_t mode = bus_read_u32(kGameModeWord);
    if (mode == 10 && layer == 2) {
        uint16_t e = ws_bg_map_entry(2, x, y);
        // A blank tile: the nearest non-blank one up to 64 lines higher.
        for (int32_t up = 8; tile_number(e) == 0 && up <= 64 && y - up >= 0; up += 8) e = ws_bg_map_entry(2, x, y - up);
        *entry = e;
        return 1;
    }
    if (battle_mode(mode)) {
        if (layer != 0) return 0;
        const int32_t line = y + (io16(kBgVofs) & 0x1FF);
        if (line < 0 || line > 255) return 0;
        const int side = x < 0 ? 0 : 1;
        const uint16_t edge = ws_bg_map_entry(0, side == 0 ? 0 : 239, y);
        // A nonzero tile number at the screen edge is enough; tile 0 needs its pixels checked,
        // because it can hold a picture as well.
        if (tile_number(edge) == 0 && !ws_row_has_content(side, y, g_ws.frame_count)) return 0;
        *entry = ws_bg_map_entry(0, x, y);
        return 1;
    }
    if (mode == 3) {
        const int32_t tx = (ws_bg_hofs(layer) + x) >> 3;
        const int32_t ty = (ws_bg_vofs(layer) + y) >> 3;
        const bool bounded = bus_read_u16(kMapLayoutWord) != 0;
        // With a nonzero layout, layers 0 and 1 come from the game's map. With layout 0 just layer
        // 0 does, and layers 1 and 2 use the hardware map; what remains is declined.
        if (layer == 0 || (bounded && layer == 1)) {
            *entry = ws_field_map_entry(layer, tx, ty);
            return 1;
        }
        if (!bounded && layer <= 2) {
            *entry = ws_text_map_entry(layer, tx, ty);
            return 1;
        }
        return 0;
    }
    return 0;
}

}  // namespace korvs
