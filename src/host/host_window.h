// The host window: window, renderer, audio output and input devices of one
// session.
//
// This build has no window backend: available() answers false, open() fails,
// and every other operation returns at once with its closed-window result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_overlay.h"

namespace ostrel {

// The result of one poll of the host's events.
struct HostInputState {
    uint8_t quit = 0;
    uint16_t keys = 0x3FF;  // KEYINPUT, active low
    int32_t save_slot = 0;
    int32_t load_slot = 0;
    uint8_t solar_brighter = 0;
    uint8_t solar_dimmer = 0;
    uint8_t solar_live = 0;
    uint8_t turbo = 0;
    uint8_t rewind = 0;
    uint8_t fullscreen = 0;
    uint8_t pause = 0;
    uint8_t window_bigger = 0;
    uint8_t window_smaller = 0;
    uint8_t volume_up = 0;
    uint8_t volume_down = 0;
    uint8_t display_perf = 0;
    int32_t mouse_tilt = 0;
    uint8_t mouse_tilt_active = 0;
    float gyro_z_rate = 0.0f;
    uint8_t background = 0;
    uint8_t terminating = 0;
};

class HostWindow {
public:
    static constexpr int kDefaultFastForward = 4;
    static constexpr int kDefaultVolume = 100;
    static constexpr float kDefaultPxPerMm = 96.0f / 25.4f;

    HostWindow() = default;
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    // Whether a window backend exists in this build.
    static bool available();
    bool is_open() const { return false; }

    bool open(int scale, uint32_t frame_width, uint32_t frame_height, const char* title, const char* screen,
              bool linear_filter, bool sharp_filter, bool resizable, bool adaptive);
    void close();
    void load_keymap(const std::string& folder, uint8_t assist_tools_default, uint8_t fast_forward_default);
    void set_touch_policy(bool game_has_touch_mapper, uint32_t claims, int32_t pad_default, bool touch_emulation);
    void load_touch_config(const std::string& folder);
    void set_overlay_callback(PresentOverlayFn callback);
    void set_margins(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom);
    bool resize_frame(int width, int height);
    bool drawable_size(uint32_t* width, int* height) const;
    float px_per_mm() const;
    void set_top_aligned_view(bool top);
    void present(const uint8_t* frame);
    void push_audio(const int16_t* samples, size_t count);
    int fast_forward_multiplier() const;
    bool assist_tools_enabled() const;
    bool touch_pad_visible() const;
    int fullscreen_mode() const;
    void set_fullscreen(int mode);
    void step_scale(int delta);
    int volume() const;
    void set_volume(int percent);
    bool title_fps() const;
    void set_title_fps(bool on);
    bool wait_while_backgrounded();
    void poll_input(HostInputState* out);

    // Set from RunOptions.window_option before open().
    uint8_t option = 0;
};

}  // namespace ostrel
