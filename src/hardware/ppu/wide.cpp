// Extended-view renderer: draws one row of a frame wider and taller than the screen by
// continuing the screen's rules into the margins, steered by the extended-view globals.
#include <algorithm>
#include <cstring>

#include "hardware/ppu/ppu.h"
#include "hardware/ppu/render_internal.h"

int (*g_ppu_margin_tile_hook)(int, int, int, uint16_t*) = nullptr;
int32_t g_ppu_margin_tiles_enabled = 0;
int32_t g_ppu_pillarbox = 0;
int32_t g_ppu_wide_extent = -1;
int32_t g_ppu_margin_window_clamp = 0;
int32_t g_ppu_obj_screen_clip = 0;
int32_t g_ppu_blank_left = 0;
int32_t g_ppu_blank_right = 0;
int32_t g_ppu_depth_map_enabled = 0;
uint16_t g_ppu_depth_map[160][896];

namespace gba {
namespace {

// Window control of screen column sx on this row (clamped to the screen when asked).
uint8_t screen_window(const PpuRow& r, int32_t sx)
{
    if (r.window_clamp) sx = std::clamp<int32_t>(sx, 0, kPpuScreenWidth - 1);
    return ppu_window_eval(r.win, r.objwin_on ? r.objwin : nullptr, sx, r.line);
}

// Window controls per frame column. With a provider and margin tiles off, margin columns
// take the row's common control, or show only the backdrop (and end up black) when the
// screen's columns disagree.
void fill_wide_window_bits(PpuRow& r)
{
    if (!r.win.any()) {
        std::fill(r.bits, r.bits + r.width, kPpuWinAll);
        return;
    }
    for (uint32_t c = 0; c < r.width; ++c) r.bits[c] = screen_window(r, static_cast<int32_t>(c) - r.left);
    if (r.provider == nullptr || r.tiles_enabled) return;

    const uint8_t common = screen_window(r, 0);
    bool uniform = true;
    for (int32_t sx = 1; sx < static_cast<int32_t>(kPpuScreenWidth) && uniform; ++sx)
        uniform = screen_window(r, sx) == common;
    r.margin_black = !uniform;
    for (uint32_t c = 0; c < r.width; ++c)
        if (r.is_margin_column(c)) r.bits[c] = uniform ? common : 0;
}

}  // namespace

void ppu_draw_line_wide(uint8_t* frame, int32_t row, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                        const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t left, uint32_t top)
{
    // Rows above the frame or past the largest frame height have no place to go, and the
    // line buffers hold 896 columns.
    const int64_t frame_row = int64_t{top} + row;
    if (frame_row < 0 || frame_row >= kPpuMaxFrameHeight || width == 0) return;
    uint8_t* out = frame + static_cast<size_t>(frame_row) * width * 3;
    width = std::min(width, kPpuMaxRowWidth);

    if (g_ppu_wide_extent >= 0) left = std::min(static_cast<uint32_t>(g_ppu_wide_extent), width - kPpuScreenWidth);
    const bool visible = row >= 0 && row < static_cast<int32_t>(kPpuScreenHeight);
    const auto provider = g_ppu_margin_tile_hook;
    if (!visible && !(g_ppu_margin_tiles_enabled && provider != nullptr && !g_ppu_pillarbox)) {
        std::memset(out, 0, size_t{width} * 3);
        return;
    }
    uint16_t* depth = visible && g_ppu_depth_map_enabled ? g_ppu_depth_map[row] : nullptr;
    if (depth != nullptr) std::fill(depth, depth + width, uint16_t{0x7FFF});
    if (dispcnt & 0x80) {  // forced blank
        std::memset(out, 0xFF, size_t{width} * 3);
        return;
    }

    PpuRow r;
    ppu_row_init(r, out, row, dispcnt, io, vram, oam, palette, width,
                 static_cast<int32_t>(std::min<uint32_t>(left, kPpuMaxRowWidth)));
    r.wide = true;
    r.provider = provider;
    r.tiles_enabled = g_ppu_margin_tiles_enabled != 0;
    r.window_clamp = g_ppu_margin_window_clamp != 0;
    r.depth = depth;
    const PpuObjectTransform* t = g_ppu_object_transform;
    r.transform = ppu_object_transform_valid(t) ? t : nullptr;
    if (visible && (dispcnt & 0x8000)) ppu_build_object_window(r);
    fill_wide_window_bits(r);

    ppu_draw_backgrounds(r);
    // The override image is not placed in a wider frame; it only suppresses the overlay.
    if (g_ppu_frame_override == nullptr) ppu_apply_sprite_overlay(r);
    if (dispcnt & 0x1000) ppu_draw_objects(r);
    ppu_draw_margin_objects(r);
    ppu_compose_row(r);
}

}  // namespace gba
