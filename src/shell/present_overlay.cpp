/*
 * Draws the shell's additions over the presented frame and handles their hot keys. The hook placed
 * in the run options passes SDL's keyboard state and one static OverlayState to overlay_present,
 * which draws the painted hero first so that the text boxes lie on top. Key presses are found by
 * comparing with the state kept from the previous present, and a setting changed by one shows in
 * the same present.
 */
#include "shell/present_overlay.h"

#include <SDL.h>

#include <cstdio>

#include "session/record/run_options.h"
#include "shell/painted_hero.h"
#include "shell/settings.h"

namespace korvs {

namespace {

constexpr uint32_t kBoxColour = 0xAA000000;
constexpr uint32_t kGlyphColour = 0xFFFFFFFF;

struct Glyph {
    char c;
    uint8_t rows[5];
};

// Each row holds three bits, the highest being the left column: 5 is on, off, on. The set covers
// the speed and FPS texts; a new text needs its characters added here, or they stay blank.
constexpr Glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'F', {7, 4, 7, 4, 4}},
    {'P', {7, 5, 7, 4, 4}}, {'S', {7, 4, 7, 1, 7}}, {'X', {5, 5, 2, 5, 5}},
};

OverlayState g_overlay;

}  // namespace

void overlay_install_hooks(ostrel::RunOptions& options)
{
    options.present_overlay = shell_present_overlay;
}

const uint8_t* overlay_glyph(char c)
{
    for (const Glyph& g : kFont) {
        if (g.c == c) return g.rows;
    }
    return nullptr;
}

int32_t overlay_pixel_size(int32_t drawable_height)
{
    // Integer division gives 3 for a height of 720 and 4 for 1080; below 480 it would drop to 1 or
    // 0, so 2 is the floor.
    return drawable_height < 480 ? 2 : drawable_height / 240;
}

void overlay_draw_text_box(ostrel::HostOverlay& o, float x, float y, int32_t p, const std::string& text)
{
    const int32_t border = 2 * p;
    const auto n = static_cast<int32_t>(text.size());
    o.fill_rect(x, y, static_cast<float>(overlay_box_width(p, n)), static_cast<float>(overlay_box_height(p)), 0.0f,
                kBoxColour, true);
    const float pf = static_cast<float>(p);
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* rows = overlay_glyph(text[static_cast<size_t>(i)]);
        // A character without a glyph, such as the space before "FPS", leaves its cell empty but
        // still takes up its width.
        if (rows == nullptr) continue;
        const float cell_x = x + static_cast<float>(border + i * 4 * p);
        for (int32_t r = 0; r < 5; ++r) {
            for (int32_t col = 0; col < 3; ++col) {
                if ((rows[r] >> (2 - col)) & 1) {
                    o.fill_rect(cell_x + static_cast<float>(col * p), y + static_cast<float>(border + r * p), pf, pf,
                                0.0f, kGlyphColour, true);
                }
            }
        }
    }
}

void overlay_present(ostrel::HostOverlay& o, const uint8_t* keys, OverlayState& state)
{
    hires_hero_draw(o);

    if (keys != nullptr) {
        const bool down = keys[kSpeedDownScancode] != 0;
        const bool up = keys[kSpeedUpScancode] != 0;
        // Only a new press counts, so holding a key does not repeat. If the other key is already
        // held, up wins and adds 0.25.
        if ((down && !state.speed_down_was_down) || (up && !state.speed_up_was_down)) {
            settings_set_battle_speed(settings_battle_speed() + (up ? 0.25 : -0.25));
            state.toast = kToastPresents;
        }
        state.speed_down_was_down = down;
        state.speed_up_was_down = up;
    }

    const int32_t p = overlay_pixel_size(o.drawable_height());
    const int32_t border = 2 * p;
    const ostrel::OverlayInsets insets = o.safe_insets();

    if (state.toast > 0) {
        // Counted in presents, not in time, and lowered before drawing, so the last unit still
        // shows the toast.
        --state.toast;
        char text[32];
        std::snprintf(text, sizeof text, "X%.2f", settings_battle_speed());
        const int32_t w = overlay_box_width(p, static_cast<int32_t>(std::char_traits<char>::length(text)));
        overlay_draw_text_box(o, static_cast<float>(o.drawable_width() - w - border - insets.right),
                              static_cast<float>(insets.top + border), p, text);
    }

    if (keys != nullptr) {
        const bool fps = keys[kFpsScancode] != 0;
        if (fps && !state.fps_was_down) settings_set_fps_counter(!settings_fps_counter());
        state.fps_was_down = fps;
    }

    if (settings_fps_counter()) {
        const uint32_t t = o.now_ms();
        if (state.fps_start_ms == 0) state.fps_start_ms = t;
        ++state.fps_frames;
        // Unsigned subtraction stays right when the millisecond count wraps.
        const uint32_t elapsed = t - state.fps_start_ms;
        if (elapsed > 499) {
            // 30 frames in 500 ms give 30 * 1000 / 500 = 60.0; until the next window closes, this
            // value stays on screen.
            state.fps_value = state.fps_frames * 1000.0 / elapsed;
            state.fps_frames = 0;
            state.fps_start_ms = t;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.1f FPS", state.fps_value);
        overlay_draw_text_box(o, static_cast<float>(insets.left + border), static_cast<float>(insets.top + border), p,
                              text);
    }
}

void shell_present_overlay(ostrel::HostOverlay& o)
{
    overlay_present(o, SDL_GetKeyboardState(nullptr), g_overlay);
}

}  // namespace korvs
