/*
 * Chooses a logical screen size from the window's drawable area and applies it to everything that
 * depends on it. The size is computed without side effects, either from the drawable's shape or,
 * in density mode, from a scale in drawable pixels per game pixel. The update then compares it
 * with the PPU's present size and, on a difference, resizes the window's frame first, then the
 * margins, the game's view and the frame buffer.
 */
#include "session/loop/resize_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hardware/machine.h"
#include "host/host_window.h"
#include "session/loop/frame_hooks.h"
#include "session/record/session.h"

namespace ostrel {

namespace {

constexpr uint32_t kBaseW = 240;
constexpr uint32_t kBaseH = 160;
constexpr uint32_t kWidthLimit = 896;
constexpr uint32_t kHeightLimit = 864;

// Rounds to the nearest whole pixel and compares as double, so an oversized value is limited
// before the cast to 32 bits.
uint32_t density_side(double drawable, double k, uint32_t base, uint32_t max)
{
    const double v = std::floor(drawable / k + 0.5);
    if (v > static_cast<double>(max)) return max;
    if (v < static_cast<double>(base)) return base;
    return static_cast<uint32_t>(v);
}

}  // namespace

ViewSize resize_view_size(const ViewRequest& r)
{
    const uint32_t max_w = std::clamp<uint32_t>(r.width_max, kBaseW, kWidthLimit);
    const uint32_t max_h = std::clamp<uint32_t>(r.height_max, kBaseH, kHeightLimit);
    ViewSize size;
    if (r.keep_faithful) return size;
    const bool positive = r.drawable_w > 0 && r.drawable_h > 0;
    if (!positive) return size;
    const int64_t w = r.drawable_w;
    const int64_t h = r.drawable_h;
    if (r.density) {
        const double s = static_cast<double>(std::max(r.view_zoom, 0.25f)) *
                         static_cast<double>(std::max(r.density_pixel_mm, 0.05f)) *
                         static_cast<double>(std::max(r.px_per_mm, 0.25f));
        const double dw = static_cast<double>(w);
        const double dh = static_cast<double>(h);
        // The inner max raises the wanted scale until neither side exceeds its maximum; the outer
        // min then lowers it until 240 x 160 fits, and wins if the two conflict. With a 1200 x 800
        // drawable, s = 4 and the largest limits, the inner result is 4, below the 5 that both
        // base sides allow, so the view is 300 x 200.
        const double k = std::min({dw / kBaseW, dh / kBaseH, std::max({s, dw / max_w, dh / max_h})});
        if (!(k > 0.0)) return size;
        size.width = density_side(dw, k, kBaseW, max_w);
        size.height = density_side(dh, k, kBaseH, max_h);
        return size;
    }
    // Width at height 160 for the drawable's shape, rounded: 1920 x 1080 gives 284. A tall 1080 x
    // 1920 gives 90, which is raised to 240, and the height is then worked out instead as 427.
    const int64_t v = (w * kBaseH + h / 2) / h;
    size.width = v > static_cast<int64_t>(max_w) ? max_w : std::max<uint32_t>(static_cast<uint32_t>(v), kBaseW);
    if (size.width == kBaseW) {
        const int64_t vh = (h * kBaseW + w / 2) / w;
        size.height = vh > static_cast<int64_t>(max_h) ? max_h : std::max<uint32_t>(static_cast<uint32_t>(vh), kBaseH);
    }
    return size;
}

bool resize_view_update(Session& s)
{
    HostWindow& window = s.window;
    if (!window.is_open()) return false;
    uint8_t prefs[2] = {0, 0};
    if (s.options.view_preferences != nullptr) s.options.view_preferences(prefs);
    // Applied before the enabled check, so the alignment follows the preference even with resizing
    // off.
    window.set_top_aligned_view(prefs[1] != 0);
    if (!s.flags.resize_view_enabled) return false;
    ViewRequest r;
    if (!window.drawable_size(&r.drawable_w, &r.drawable_h)) return false;
    SessionConfig& c = s.config();
    r.px_per_mm = window.px_per_mm();
    r.keep_faithful = prefs[0] != 0;
    r.density = s.flags.density;
    r.view_zoom = c.view_zoom;
    r.density_pixel_mm = s.options.density_pixel_mm;
    r.width_max = s.options.resize_width_max;
    r.height_max = s.options.resize_height_max;
    const ViewSize size = resize_view_size(r);

    gba::GbaPpu& ppu = s.ppu();
    if (size.width == ppu.frame_width() && size.height == ppu.frame_height()) return false;
    // Comes before the other changes: if the window refuses, the PPU margins and the frame buffer
    // keep matching the old size.
    if (!window.resize_frame(static_cast<int32_t>(size.width), static_cast<int32_t>(size.height))) return false;
    const uint32_t left = (size.width - kBaseW) / 2;
    // Takes the odd pixel when the extra width cannot be halved, as the bottom does for height:
    // 267 extra rows split into 133 and 134.
    const uint32_t right = size.width - kBaseW - left;
    const uint32_t top = (size.height - kBaseH) / 2;
    const uint32_t bottom = size.height - kBaseH - top;
    ppu.set_margins(left, right, top, bottom);
    window.set_margins(static_cast<int32_t>(left), static_cast<int32_t>(right), static_cast<int32_t>(top),
                       static_cast<int32_t>(bottom));
    c.view_width = static_cast<int32_t>(size.width);
    g_view_margin_max = std::max(left, right);
    if ((left | right | top | bottom) != 0 && s.options.extended_view_installer != nullptr &&
        !s.flags.extended_view_installed) {
        // Runs once per session, at the first size with a margin; later sizes do not call it
        // again.
        s.options.extended_view_installer(static_cast<int32_t>(left), static_cast<int32_t>(right));
        s.flags.extended_view_installed = true;
    }
    call_game_frame_hook(s);
    s.frame_buffer.assign(static_cast<size_t>(size.width) * size.height * 3, 0);
    if (!c.quiet) {
        std::fprintf(stderr, "[ostrel:runtime] resize-driven view: drawable=%dx%d logical=%ux%u margins=%u/%u\n",
                     r.drawable_w, r.drawable_h, size.width, size.height, left, right);
    }
    return true;
}

}  // namespace ostrel
