// Render extension hooks: a frame override image, a blended sprite overlay, the object
// transform, margin object pixels, background remapping and affine filtering. Nothing in
// the machine installs them; a shell or mod may.
#include <algorithm>
#include <cstdlib>

#include "hardware/ppu/ppu.h"
#include "hardware/ppu/render_internal.h"

// Lets outside code change what a PpuRow shows, through global pointers and hook functions where
// null means off. The setters just store a pointer, so what it refers to has to stay alive while
// rows are drawn. Checks run at use, not at set: an overlay or transform that fails its validity
// test is passed over. The override replaces both pixel layers of a row, the overlay blends over
// the top one and margin objects are inserted by key, so the order of these steps changes the
// picture.
const uint16_t (*g_ppu_frame_override)[160][240] = nullptr;
const gba::PpuObjectTransform* g_ppu_object_transform = nullptr;
const gba::PpuSpriteOverlay* g_ppu_sprite_overlay = nullptr;

// On wide rows wide_object_x asks this hook first and g_ppu_obj_x_hook second. A nonzero return
// accepts the X written through the pointer; on zero that write is discarded.
int (*g_ppu_obj_place_hook)(uint32_t, uint16_t, uint16_t, uint16_t, int32_t*) = nullptr;
int (*g_ppu_obj_x_hook)(uint32_t, int32_t*) = nullptr;
const gba::PpuMarginObjectPixel* (*g_ppu_margin_object_hook)(int32_t, int32_t*, int32_t*) = nullptr;
int (*g_ppu_bg_row_remap_hook)(uint32_t, int32_t, int32_t, int32_t*, int32_t*) = nullptr;
int32_t g_ppu_bg_row_remap_mask = 0xF;
int (*g_ppu_bg_pixel_remap_hook)(uint32_t, int32_t, int32_t, int32_t*) = nullptr;
int32_t g_ppu_bg_pixel_remap_mask = 0xF;
int32_t g_ppu_affine_filter = 0;
int (*g_ppu_affine_filter_hook)(uint32_t, int32_t) = nullptr;

extern "C" {

void ppu_set_frame_override(const uint16_t (*image)[160][240])
{
    g_ppu_frame_override = image;
}
const uint16_t (*ppu_frame_override(void))[160][240]
{
    return g_ppu_frame_override;
}
void ppu_set_object_transform(const gba::PpuObjectTransform* t)
{
    g_ppu_object_transform = t;
}
const gba::PpuObjectTransform* ppu_object_transform(void)
{
    return g_ppu_object_transform;
}
void ppu_set_sprite_overlay(const gba::PpuSpriteOverlay* o)
{
    g_ppu_sprite_overlay = o;
}
const gba::PpuSpriteOverlay* ppu_sprite_overlay(void)
{
    return g_ppu_sprite_overlay;
}

// Resets the three pointers that have setters; the function hooks, the remap masks and
// g_ppu_affine_filter keep their values.
void ppu_clear_render_hooks(void)
{
    g_ppu_frame_override = nullptr;
    g_ppu_object_transform = nullptr;
    g_ppu_sprite_overlay = nullptr;
}

}  // extern "C"

namespace gba {
namespace {

bool tile_range_ok(uint32_t start, uint32_t count)
{
    return count != 0 && start < 1024 && start + count <= 1024;
}

bool rects_ok(const PpuObjectTransform& t)
{
    const bool tiles = t.tile_rect_x < 64 && t.tile_rect_y < 64 && t.tile_rect_x + t.tile_rect_w <= 64 &&
                       t.tile_rect_y + t.tile_rect_h <= 64 && t.tile_rect_w != 0 && t.tile_rect_h != 0;
    const bool screen = t.screen_rect_x < 240 && t.screen_rect_y < 160 && t.screen_rect_x + t.screen_rect_w <= 240 &&
                        t.screen_rect_y + t.screen_rect_h <= 160 && t.screen_rect_w != 0 && t.screen_rect_h != 0;
    return tiles && screen;
}

bool rects_zero(const PpuObjectTransform& t)
{
    return (t.tile_rect_x | t.tile_rect_y | t.tile_rect_w | t.tile_rect_h | t.screen_rect_x | t.screen_rect_y |
            t.screen_rect_w | t.screen_rect_h) == 0;
}

// round(v / 256), halves away from zero.
int32_t round_div256(int64_t v)
{
    // Division truncates toward zero, so the magnitude is rounded and the sign put back: -384
    // gives (384 + 128) / 256 = 2, returned as -2.
    const int64_t q = (std::llabs(v) + 128) / 256;
    return static_cast<int32_t>(v < 0 ? -q : q);
}

bool within(int32_t v, int32_t centre, int32_t half)
{
    return v >= centre - half && v <= centre + half;
}

// Mixes one channel of the overlay colour over the pixel below it.
uint32_t mix(uint32_t over, uint32_t under, uint32_t a, uint32_t limit)
{
    // The weights are sixteenths and the 8 rounds to nearest: over 31, under 0, a 8 gives 256 >> 4
    // = 16. a must not exceed 16, or 16 - a wraps.
    return std::min<uint32_t>((over * a + under * (16 - a) + 8) >> 4, limit);
}

uint16_t overlay_blend(uint16_t over, uint16_t under, uint32_t a)
{
    const uint32_t r = mix(over & 31u, under & 31u, a, 31);
    // Bit 15 serves as an extra low bit of green and can tip the result. Green 11 over 10 at a 8
    // mixes 22 and 20 to 21, stored as 10; with bit 15 set in the upper colour, 23 and 20 give 22,
    // stored as 11.
    const uint32_t g6 = mix(((over >> 5) & 31u) * 2 + (over >> 15), ((under >> 5) & 31u) * 2 + (under >> 15), a, 63);
    const uint32_t b = mix((over >> 10) & 31u, (under >> 10) & 31u, a, 31);
    return static_cast<uint16_t>(r | ((g6 >> 1) << 5) | (b << 10));
}

// Builds a pixel that colour effects treat as BG2, whose first and second target bits in BLDCNT
// are 2 and 10. Being a first target also needs the window's effects bit at column c.
PpuPixel hook_pixel(const PpuRow& r, uint16_t color, uint32_t c)
{
    PpuPixel p{};
    p.color = color;
    p.key = kPpuKeyHook;
    p.layer = kPpuLayerHook;
    p.first_target = static_cast<uint8_t>((r.bits[c] & kPpuWinEffects) && (r.bldcnt & 0x04));
    p.second_target = static_cast<uint8_t>((r.bldcnt >> 10) & 1);
    p.valid = 1;
    return p;
}

}  // namespace

bool ppu_object_transform_valid(const PpuObjectTransform* t)
{
    if (t == nullptr || t->version != 9) return false;
    if (t->half_width > 240 || t->half_height > 160 || t->flags >= 64) return false;
    // Scale 0 means unset and is applied as 256. Other values run from 128 (half size) to 256
    // (full size) and need flag 0x04.
    if (t->scale != 0 && !(t->scale >= 128 && t->scale <= 256 && (t->flags & 0x04))) return false;
    if (t->reserved0 != 0 || t->reserved1 != 0 || t->bg_mask > 15) return false;
    // The background fields go together: with mask and keep both 0 the rectangles must be zero
    // too; otherwise keep must be 1, the mask 1 to 15 and both rectangles non-empty and in range.
    if (t->bg_mask == 0 && t->bg_keep == 0) {
        if (!rects_zero(*t)) return false;
    } else if (t->bg_keep != 1 || t->bg_mask == 0 || !rects_ok(*t)) {
        return false;
    }
    if ((t->flags & 0x20) && !(t->flags & 0x04)) return false;
    if (t->flags & 0x04) {
        if (!tile_range_ok(t->tiles_a_start, t->tiles_a_count)) return false;
        if (t->tiles_b_count != 0 && !tile_range_ok(t->tiles_b_start, t->tiles_b_count)) return false;
    }
    return true;
}

// Works in two stages: with flag 0x04 an object whose tile is unlisted is settled first and never
// moved; the others move if their corner or centre lies in the source box. An object that matches
// nothing keeps the default placement.
PpuObjectPlacement ppu_object_transform_apply(const PpuObjectTransform* t, int32_t x, int32_t y, uint32_t width,
                                              uint32_t height, uint32_t tile, bool affine, uint32_t index)
{
    PpuObjectPlacement p;
    if (!ppu_object_transform_valid(t)) return p;
    const int32_t hw = t->half_width, hh = t->half_height;
    const bool corner_in = within(x, t->src_x, hw) && within(y, t->src_y, hh);
    const int32_t cx = x + static_cast<int32_t>(width / 2), cy = y + static_cast<int32_t>(height / 2);
    const bool centre_in = within(cx, t->src_x, hw) && within(cy, t->src_y, hh);
    const bool listed =
        (tile >= t->tiles_a_start && tile < uint32_t{t->tiles_a_start} + t->tiles_a_count) ||
        (t->tiles_b_count != 0 && tile >= t->tiles_b_start && tile < uint32_t{t->tiles_b_start} + t->tiles_b_count);

    if ((t->flags & 0x04) && !listed) {
        if (t->flags & 0x20) {
            // Two 64-bit words hold one bit per OAM entry: index 70 reads bit 6 of obj_mask_hi.
            const uint64_t mask = index < 64 ? t->obj_mask_lo : t->obj_mask_hi;
            const bool kept = index < 128 && ((mask >> (index & 63)) & 1);
            p.action = kept ? PpuObjectAction::kDraw : PpuObjectAction::kHide;
            return p;
        }
        const bool big = width >= 32 || height >= 32;
        if ((corner_in || centre_in) && ((t->flags & 0x10) || ((t->flags & 0x08) && big)))
            p.action = PpuObjectAction::kHide;
        return p;
    }
    // A matching centre is enough unless flag 0x02 demands the corner.
    if (!corner_in && ((t->flags & 0x02) || !centre_in)) return p;

    const uint32_t s = (!affine && (t->flags & 0x04)) ? (t->scale != 0 ? t->scale : 256u) : 256u;
    p.action = PpuObjectAction::kMove;
    p.scale = s;
    // Scales the offset from the source point: x 110, src_x 100, dst_x 50, s 128 gives 50 + 1280 /
    // 256 = 55. The int64_t matters because s is unsigned: a negative 32-bit offset would wrap.
    p.x = t->dst_x + round_div256(int64_t{x - t->src_x} * s);
    p.y = t->dst_y + round_div256(int64_t{y - t->src_y} * s);
    return p;
}

bool ppu_sprite_overlay_valid(const PpuSpriteOverlay* o)
{
    return o != nullptr && o->version == 1 && o->colors != nullptr && o->alphas != nullptr && o->width >= 1 &&
           o->width <= 64 && o->height >= 1 && o->height <= 64 && o->stride >= o->width && o->stride <= 64 &&
           o->reserved16 == 0 && o->reserved32 == 0;
}

uint8_t ppu_window_bits_at(const PpuRow& r, int32_t x, int32_t y)
{
    if (!r.win.any()) return kPpuWinAll;
    if (y == r.line) {
        if (r.window_clamp) x = std::clamp<int32_t>(x, 0, kPpuScreenWidth - 1);
        return ppu_window_eval(r.win, r.objwin_on ? r.objwin : nullptr, x, y);
    }
    if (r.win.covers(0, x, y)) return r.win.inside[0];
    if (r.win.covers(1, x, y)) return r.win.inside[1];
    // The object-window mask covers r.line alone, so on another line membership is unknown; with
    // the object window enabled, nothing is allowed there.
    return (r.dispcnt & 0x8000) ? 0 : r.win.outside;
}

void ppu_apply_frame_override(PpuRow& r)
{
    const uint16_t(*image)[160][240] = g_ppu_frame_override;
    if (image == nullptr || !r.visible) return;
    const uint32_t n = std::min<uint32_t>(r.width, kPpuScreenWidth);
    for (uint32_t x = 0; x < n; ++x) {
        r.buf.top[x] = (r.keep && r.kept[x].valid) ? r.kept[x] : hook_pixel(r, (*image)[r.line][x], x);
        r.buf.below[x] = kPpuEmptyPixel;
    }
}

void ppu_apply_sprite_overlay(PpuRow& r)
{
    const PpuSpriteOverlay* o = g_ppu_sprite_overlay;
    if (!ppu_sprite_overlay_valid(o)) return;
    const int32_t rr = r.line - o->y;
    if (rr < 0 || rr >= o->height) return;
    const int64_t base = int64_t{o->x} + (r.wide ? r.left : 0);
    const uint16_t* colors = o->colors + static_cast<uint32_t>(rr) * o->stride;
    const uint8_t* alphas = o->alphas + static_cast<uint32_t>(rr) * o->stride;
    for (uint32_t j = 0; j < o->width; ++j) {
        const int64_t col = base + j;
        if (col < 0 || col >= r.width) continue;
        const uint32_t c = static_cast<uint32_t>(col);
        if (!(r.bits[c] & 0x04)) continue;
        const uint32_t a = alphas[j];
        // 0 leaves the pixel as it is, and above 16 the weight in mix would wrap.
        if (a < 1 || a > 16) continue;
        const PpuPixel mixed = hook_pixel(r, overlay_blend(colors[j], r.buf.top[c].color, a), c);
        // The blend above has already read the old top, which now moves to below before being
        // overwritten.
        r.buf.below[c] = r.buf.top[c];
        r.buf.top[c] = mixed;
    }
}

void ppu_draw_margin_objects(PpuRow& r)
{
    if (g_ppu_margin_object_hook == nullptr || !(r.dispcnt & 0x1000) || g_ppu_pillarbox) return;
    int32_t x0 = 0, count = 0;
    const PpuMarginObjectPixel* px = g_ppu_margin_object_hook(r.line, &x0, &count);
    if (px == nullptr || count < 1 || count > 896 || x0 < -896 || x0 > 896) return;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t sx = x0 + k;
        if (!ppu_outside_screen(sx, r.line)) continue;
        const int64_t col = int64_t{r.left} + sx;
        if (col < 0 || col >= r.width) continue;
        const uint32_t c = static_cast<uint32_t>(col);
        if (!(r.bits[c] & kPpuWinObj) && !r.tiles_enabled) continue;
        const PpuMarginObjectPixel& m = px[k];
        if ((m.color & 0x8000) || m.priority > 3) continue;
        PpuPixel p{};
        p.color = m.color;
        // Same key layout as draw_object, so margin and OAM objects sort together, lower keys in
        // front: priority 2, order 5 gives 517.
        p.key = m.priority * 256 + (m.order & 0x7F);
        p.layer = kPpuLayerObject;
        p.first_target = static_cast<uint8_t>(m.semi_transparent == 1 && (r.bits[c] & kPpuWinEffects));
        p.second_target = static_cast<uint8_t>((r.bldcnt >> 12) & 1);
        p.valid = 1;
        if (r.visible) ppu_depth_lower(r, c, p.key);
        ppu_insert(r.buf, c, p);
    }
}

bool ppu_affine_filter_row(const PpuRow& r, uint32_t bg)
{
    // The hook is asked per background and line, and not called while the switch is 0.
    return g_ppu_affine_filter != 0 && g_ppu_affine_filter_hook != nullptr && g_ppu_affine_filter_hook(bg, r.line) != 0;
}

}  // namespace gba
