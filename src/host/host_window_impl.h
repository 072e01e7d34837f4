// State of an open host window, shared by the host's own units (window,
// presentation, input, audio, touch pad). Only src/host includes this.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hardware/ppu/lcd_colour.h"
#include "host/host_audio.h"
#include "host/host_keymap.h"
#include "host/host_overlay_sdl.h"
#include "host/host_window.h"
#include "host/present_cadence.h"

namespace ostrel {

// One active finger or mouse pointer on the touch pad.
struct PadPointer {
    uint64_t finger_id = 0;
    float x = 0, y = 0;
    uint16_t pad_keys = 0;
    uint8_t active = 0;
    uint8_t on_pad = 0;
    uint8_t on_toggle = 0;
    uint8_t dragging = 0;
    float start_x = 0, start_y = 0;
    float grab_dx = 0, grab_dy = 0;
    uint8_t forwarded = 0;
};

// The frame size, density, safe-area insets and layout as last presented
// are the OverlayLayout part.
struct HostWindow::Impl : OverlayLayout {
    // SDL objects.
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* frame_texture = nullptr;
    SDL_Texture* sharp_target = nullptr;
    int32_t sharp_w = 0;
    int32_t sharp_h = 0;
    uint8_t sharp_fallback_reported = 0;
    // When positive, stands in for the renderer's maximum texture size in the
    // sharp scaler's limit check (tests).
    int32_t sharp_limit_w = 0;
    int32_t sharp_limit_h = 0;

    // Keys, hotkeys, assist settings, controller, gyro, haptics, rewind repeat.
    HostKeyMap keys;

    // Pointers on the touch pad.
    PadPointer pointers[10];

    // Touch pad.
    uint8_t touch_controls = 0;
    uint8_t pad_visible = 0;
    uint8_t pad_visibility_saved = 0;
    uint8_t toggle_position_saved = 0;
    float toggle_x = 0;
    float toggle_y = 0;

    // Files.
    std::string config_dir;

    // Touch policy.
    uint8_t game_claims_touch = 0;
    uint32_t claims = 0;
    uint8_t touch_emulation = 0;

    // Density.
    float display_px_per_mm = 96.0f / 25.4f;
    uint8_t dpi_override = 0;

    // Extended-view margins.
    int32_t margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;

    // Layout as last presented.
    uint8_t layout_logged = 0;  // set by the first present

    // Present overlay callback (may be empty).
    PresentOverlayFn overlay = nullptr;

    // Flags.
    uint8_t top_aligned = 0;
    uint8_t insets_from_env = 0;
    uint8_t backgrounded = 0;

    // Audio device, bridge and direct queue.
    HostAudioState audio;

    // Colour model.
    std::unique_ptr<gba::LcdColorLut> color_lut;
    std::vector<uint8_t> color_buffer;

    // Frame.
    uint8_t non_default_frame = 0;
    uint8_t resizable = 0;
    uint8_t adaptive = 0;
    uint8_t linear = 0;
    uint8_t sharp = 0;

    // Window.
    int32_t scale = 1;
    int32_t fullscreen_mode = 0;
    int32_t volume = 100;

    // Title.
    uint8_t title_fps = 0;
    std::string title = "ostrel";
    uint32_t fps_window_start = 0;
    uint32_t fps_presents = 0;

    // Present cadence.
    std::vector<PresentCadenceRecord> cadence;
    uint64_t cadence_count = 0;
    uint64_t perf_frequency = 0;
    uint64_t previous_present_start = 0;
    uint8_t cadence_on = 0;
    std::string cadence_path;
};

// --- Audio ------------------------------------------------------------------
// The window's audio output on its state and at its volume.

// Opens the audio device for HostWindow::open (the audio subsystem is
// initialised before), with host_audio_callback on this state.
void host_audio_open(HostWindow::Impl& impl);
// The audio part of HostWindow::close. Safe when the audio never opened.
void host_audio_close(HostWindow::Impl& impl);

// HostWindow::push_audio of an open window.
void host_audio_push(HostWindow::Impl& impl, const int16_t* samples, size_t count);
void host_audio_set_playing(HostWindow::Impl& impl, bool playing);
bool host_audio_playing(const HostWindow::Impl& impl);

// For HostWindow::wait_while_backgrounded.
void host_audio_background(HostWindow::Impl& impl);
void host_audio_foreground(HostWindow::Impl& impl);

// SDL's audio callback in bridge mode; userdata is the HostWindow::Impl.
void host_audio_callback(void* userdata, uint8_t* stream, int bytes);

// --- Key map devices (need SDL's controller and sensor subsystems) ----------

// Opens the game controller at this joystick index unless one is open.
bool open_controller(HostWindow::Impl* impl, int32_t device_index);
// At window open: the first game controller and the first gyroscope.
void keymap_open_devices(HostWindow::Impl* impl);
// At window close: controller, its gyro, the device gyro and the haptic.
void keymap_close_devices(HostWindow::Impl* impl);

// --- Title --------------------------------------------------------------------

// Sets the window's title from UTF-8 text. On X11 a title beyond ASCII is
// written to WM_NAME and _NET_WM_NAME as UTF8_STRING by us: SDL converts it
// by the C library's locale, and under the "C" locale it garbles WM_NAME
// and leaves _NET_WM_NAME as it was.
void set_window_title(SDL_Window* window, const char* utf8);

// The process-wide open window, set by HostWindow::open and cleared by
// HostWindow::close; host_window_rumble uses it.
extern HostWindow* g_host_open_window;

// A message of the window's own on standard error, flushed at once.
void host_say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ostrel
