// HostWindow::present: colour mapping, upload, layout, scaling, the overlay
// phase, the present itself with its cadence statistics, and the fps title.
#include <SDL.h>

#include <cstdarg>
#include <cstdio>

#include "host/host_overlay_sdl.h"
#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "host/present_layout.h"
#include "host/touch_input.h"
#include "host/touch_pad.h"

namespace ostrel {

namespace {

// The flag tests match those that make present() hand geometry to touch input. With no callback
// and no touch flag set, the overlay phase is skipped for that frame.
bool overlay_wanted(const HostWindow::Impl& s)
{
    return s.overlay != nullptr || s.touch_controls || s.game_claims_touch || s.touch_emulation;
}

PresentLayout lay_out(HostWindow::Impl& s, int32_t* W, int32_t* H)
{
    int w = 0, h = 0;
    if (s.resizable) {
        SDL_GetWindowSize(s.window, &w, &h);
    } else if (SDL_GetRendererOutputSize(s.renderer, &w, &h) != 0) {
        SDL_GetWindowSize(s.window, &w, &h);
    }
    *W = w;
    *H = h;
    PresentLayoutInput in;
    in.drawable_w = w;
    in.drawable_h = h;
    in.frame_w = s.frame_w;
    in.frame_h = s.frame_h;
    in.resizable = s.resizable != 0;
    in.top_aligned = s.top_aligned != 0;
    in.top_inset = s.inset_top;
    return present_layout(in);
}

// Prints the layout's size next to SDL's own output, window and viewport sizes, queried afresh, so
// that a mismatch between them shows in a single line. It has to run before the overlay callback,
// which may change the viewport.
void log_layout(HostWindow::Impl& s, int32_t W, int32_t H, const PresentLayout& v)
{
    int ow = 0, oh = 0, ww = 0, wh = 0;
    SDL_GetRendererOutputSize(s.renderer, &ow, &oh);
    SDL_GetWindowSize(s.window, &ww, &wh);
    SDL_Rect viewport{};
    SDL_RenderGetViewport(s.renderer, &viewport);
    host_say(
        "host_window: presentation drawable=%dx%d output=%dx%d window=%dx%d viewport=%d,%d %dx%d logical=%dx%d "
        "layout=%d,%d %dx%d\n",
        W, H, ow, oh, ww, wh, viewport.x, viewport.y, viewport.w, viewport.h, s.frame_w, s.frame_h, v.x, v.y, v.w, v.h);
}

// Reads the layout from the window's state rather than from a parameter, so present() must store
// the new layout before calling it. The names cross over: the view rectangle goes into layout_x to
// layout_h, while view_w and view_h receive the frame size. The insets go in the order left, top,
// right, bottom.
void hand_geometry_to_touch(const HostWindow::Impl& s)
{
    TouchViewGeometry g;
    g.drawable_w = s.drawable_w;
    g.drawable_h = s.drawable_h;
    g.layout_x = s.view_x;
    g.layout_y = s.view_y;
    g.layout_w = s.view_w;
    g.layout_h = s.view_h;
    g.scale = s.integer_scale;
    g.view_w = s.frame_w;
    g.view_h = s.frame_h;
    g.margin_left = s.margin_left;
    g.margin_right = s.margin_right;
    g.margin_top = s.margin_top;
    g.margin_bottom = s.margin_bottom;
    g.px_per_mm = s.px_per_mm;
    g.insets[0] = s.inset_left;
    g.insets[1] = s.inset_top;
    g.insets[2] = s.inset_right;
    g.insets[3] = s.inset_bottom;
    TouchInput::instance()->set_view_geometry(g);
}

// The sharp scaler is tried on each present, so a lasting failure would otherwise print on each
// frame. sharp_target() clears the flag after a successful creation, and a later failure is then
// reported again.
void report_sharp_fallback_once(HostWindow::Impl& s, const char* fmt, ...)
{
    if (s.sharp_fallback_reported) return;
    s.sharp_fallback_reported = 1;
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fflush(stderr);
}

void destroy_sharp_target(HostWindow::Impl& s)
{
    if (s.sharp_target) SDL_DestroyTexture(s.sharp_target);
    s.sharp_target = nullptr;
    s.sharp_w = s.sharp_h = 0;
}

// A k-fold target for the sharp scaler, reused while its size fits; null when
// the renderer cannot hold one.
SDL_Texture* sharp_target(HostWindow::Impl& s, int32_t k)
{
    // For a 240x160 frame and k = 4 the target is 960x640. A new frame size or a new k gives other
    // numbers and so forces a new texture.
    const int32_t tw = s.frame_w * k, th = s.frame_h * k;
    if (s.sharp_target && s.sharp_w == tw && s.sharp_h == th) return s.sharp_target;
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(s.renderer, &info) == 0) {
        // A positive sharp_limit_w or sharp_limit_h replaces the renderer's own maximum. A maximum
        // of 0 counts as unknown and rules nothing out, which leaves the decision to the creation
        // below.
        const int32_t max_w = s.sharp_limit_w > 0 ? s.sharp_limit_w : info.max_texture_width;
        const int32_t max_h = s.sharp_limit_h > 0 ? s.sharp_limit_h : info.max_texture_height;
        if ((max_w > 0 && max_w < tw) || (max_h > 0 && max_h < th)) {
            destroy_sharp_target(s);
            report_sharp_fallback_once(
                s, "host_window: sharp scaler target %dx%d exceeds renderer limit %dx%d; using nearest fallback\n", tw,
                th, max_w, max_h);
            return nullptr;
        }
    }
    // The old target goes first, so two large textures are not held at once, and a failed creation
    // leaves the pointer null and the sizes 0.
    destroy_sharp_target(s);
    SDL_Texture* t = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, tw, th);
    if (t == nullptr) {
        report_sharp_fallback_once(s, "host_window: sharp scaler target creation failed: %s; using nearest fallback\n",
                                   SDL_GetError());
        return nullptr;
    }
    // The target is copied opaquely, and linear filtering applies only to its final step onto the
    // view. The frame texture itself is filtered as nearest in sharp mode, so the k-fold
    // enlargement keeps hard pixel edges.
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
    SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
    s.sharp_target = t;
    s.sharp_w = tw;
    s.sharp_h = th;
    s.sharp_fallback_reported = 0;
    return t;
}

// Draws in two passes, the frame into the k-fold target and the target onto the view. False means
// that the view was not drawn and blit() has to do it; the render target may then still be the
// texture.
bool draw_sharp(HostWindow::Impl& s, int32_t k, const SDL_Rect& view)
{
    SDL_Texture* target = sharp_target(s, k);
    if (target == nullptr) return false;
    if (SDL_SetRenderTarget(s.renderer, target) != 0) return false;
    if (SDL_RenderCopy(s.renderer, s.frame_texture, nullptr, nullptr) != 0) return false;
    if (SDL_SetRenderTarget(s.renderer, nullptr) != 0) return false;
    return SDL_RenderCopy(s.renderer, target, nullptr, &view) == 0;
}

void blit(HostWindow::Impl& s)
{
    if (s.view_w <= 0 || s.view_h <= 0) return;
    const SDL_Rect view{s.view_x, s.view_y, s.view_w, s.view_h};
    // The letterboxed default frame of a fixed window: plain scaling.
    if (!layout_fits_view(s.frame_w, s.frame_h, s.resizable != 0)) {
        SDL_RenderCopy(s.renderer, s.frame_texture, nullptr, &view);
        return;
    }
    // The scale factor is worked out from the stored size and integer scale alone, so the position
    // keeps its default.
    PresentLayout v;
    v.w = s.view_w;
    v.h = s.view_h;
    v.integer_scale = s.integer_scale;
    const int32_t k = s.sharp ? sharp_scale_factor(v, s.frame_w, s.frame_h) : 0;
    // A factor of 1 would only copy the frame at its own size first, so the detour starts at 2.
    if (k >= 2 && draw_sharp(s, k, view)) return;
    // draw_sharp() can give up with its texture still bound. Without this reset the plain copy
    // would land in that texture and not in the window.
    SDL_SetRenderTarget(s.renderer, nullptr);
    SDL_RenderCopy(s.renderer, s.frame_texture, nullptr, &view);
}

// The renderer has no logical size and its whole target as the viewport,
// so the overlay draws in drawable pixels.
void overlay_phase(HostWindow::Impl& s)
{
    SdlOverlay overlay(&s, touch_now_ms(), s.renderer);
    // The callback draws before the touch pad, so the pad lies on top of whatever it draws.
    if (s.overlay != nullptr) s.overlay(overlay);
    touch_pad_draw(s, overlay);
    // Puts back the full viewport and plain blending, whatever the callback or the pad left set,
    // so that the next frame's clear and copies start from a known state.
    SDL_RenderSetViewport(s.renderer, nullptr);
    SDL_SetRenderDrawBlendMode(s.renderer, SDL_BLENDMODE_NONE);
}

void present_and_record(HostWindow::Impl& s)
{
    if (!s.cadence_on) {
        SDL_RenderPresent(s.renderer);
        return;
    }
    // The two readings bracket the present call, so block_us is the time spent inside it. gap_us
    // runs from the start of one present to the start of the next and is 0 for the first, where
    // previous_present_start is still 0.
    const uint64_t t0 = SDL_GetPerformanceCounter();
    SDL_RenderPresent(s.renderer);
    const uint64_t t1 = SDL_GetPerformanceCounter();
    PresentCadenceRecord r;
    r.t = t0;
    r.refresh = 0;  // no compositor timing source on this platform
    r.block_us = cadence_ticks_to_us(t1 - t0, s.perf_frequency);
    r.gap_us = s.previous_present_start ? cadence_ticks_to_us(t0 - s.previous_present_start, s.perf_frequency) : 0;
    r.fullscreen = s.fullscreen_mode != 0 ? 1 : 0;
    s.previous_present_start = t0;
    cadence_record(s.cadence.data(), &s.cadence_count, r);
    if (s.cadence_count > 1 && s.cadence_count % kCadenceSummaryEvery == 0) {
        char line[256];
        cadence_summary_line(s.cadence.data(), s.cadence_count, 0.0, line, sizeof line);
        host_say("%s", line);
    }
}

// Counts presents over windows of at least 500 ms and then rewrites the title: 30 presents in 500
// ms give 30 * 1000 / 500 = 60.0 fps. A start of 0 means that no window has begun. The unsigned
// subtraction stays right when the tick counter wraps.
void update_fps_title(HostWindow::Impl& s)
{
    ++s.fps_presents;
    const uint32_t now = SDL_GetTicks();
    if (s.fps_window_start == 0) s.fps_window_start = now;
    const uint32_t elapsed = now - s.fps_window_start;
    if (elapsed <= 499) return;
    char text[192];
    std::snprintf(text, sizeof text, "%s \xE2\x80\x94 %.1f fps", s.title.c_str(),
                  static_cast<double>(s.fps_presents) * 1000.0 / static_cast<double>(elapsed));
    set_window_title(s.window, text);
    s.fps_window_start = now;
    s.fps_presents = 0;
}

}  // namespace

void HostWindow::present(const uint8_t* rgb24)
{
    if (!is_open() || rgb24 == nullptr) return;
    Impl& s = *impl_;
    const size_t bytes = static_cast<size_t>(s.frame_w) * s.frame_h * 3;
    const uint8_t* frame = rgb24;
    // The colour table is applied only when the buffer has exactly this frame's size, 240 * 160 *
    // 3 = 115200 bytes for a 240x160 frame. The caller's pixels are left untouched, since the
    // result goes into the window's own buffer.
    if (s.color_lut && !s.color_lut->identity && s.color_buffer.size() == bytes) {
        gba::lcd_color_apply(*s.color_lut, rgb24, s.color_buffer.data(), s.frame_w, s.frame_h);
        frame = s.color_buffer.data();
    }
    SDL_UpdateTexture(s.frame_texture, nullptr, frame, s.frame_w * 3);
    SDL_SetRenderDrawColor(s.renderer, 7, 11, 20, 255);
    SDL_RenderClear(s.renderer);

    int32_t W = 0, H = 0;
    const PresentLayout v = lay_out(s, &W, &H);
    // Compared before the fields below are overwritten. layout_logged makes the first present
    // count as a change even if the numbers happen to match.
    const bool changed = !s.layout_logged || W != s.drawable_w || H != s.drawable_h || v.x != s.view_x ||
                         v.y != s.view_y || v.w != s.view_w || v.h != s.view_h;
    if (changed) {
        s.layout_logged = 1;
        log_layout(s, W, H, v);
    }
    // Stored before anything is drawn, because blit(), the touch geometry and the overlay all read
    // the layout from the state.
    s.drawable_w = W;
    s.drawable_h = H;
    s.view_x = v.x;
    s.view_y = v.y;
    s.view_w = v.w;
    s.view_h = v.h;
    s.integer_scale = v.integer_scale;
    if (changed && s.touch_controls) touch_pad_log_layout(s);
    if (s.touch_controls || s.game_claims_touch || s.touch_emulation) hand_geometry_to_touch(s);

    blit(s);
    if (overlay_wanted(s)) overlay_phase(s);
    present_and_record(s);
    if (s.title_fps) update_fps_title(s);
}

void HostWindow::set_title_fps(bool on)
{
    if (!is_open()) return;
    Impl& s = *impl_;
    // Repeating the current setting must not restart a measurement in progress. A real change
    // starts a new one, and switching off restores the plain title.
    if ((s.title_fps != 0) == on) return;
    s.title_fps = on ? 1 : 0;
    s.fps_window_start = 0;
    s.fps_presents = 0;
    if (!on) set_window_title(s.window, s.title.c_str());
}

bool HostWindow::title_fps() const
{
    return is_open() && impl_->title_fps != 0;
}

}  // namespace ostrel
