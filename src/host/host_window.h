// The host window: the program's only SDL window, with its renderer, the
// frame texture, audio output, keyboard, controller and touch input. All of
// it runs on the main thread; SDL's audio thread enters only through the
// audio callback. Every operation of a closed window returns at once with
// its default result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/host_keys.h"
#include "host/host_overlay.h"

namespace ostrel {

class HostWindow {
public:
    struct Impl;

    static constexpr int kDefaultFastForward = kDefaultFastForwardMultiplier;
    static constexpr int kDefaultVolume = 100;
    static constexpr float kDefaultPxPerMm = 96.0f / 25.4f;

    HostWindow();
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    // Whether SDL can open a video device here.
    static bool available();
    bool is_open() const { return open_ && impl_; }
    // The open window's state (null while closed); for the host's own units.
    Impl* impl() const { return impl_.get(); }

    // Window.
    bool open(int32_t scale, int32_t frame_w, int32_t frame_h, const char* title, const char* screen, bool linear,
              bool sharp, bool resizable, bool adaptive);
    void close();
    bool resize_frame(int32_t w, int32_t h);
    bool drawable_size(int32_t* w, int32_t* h) const;
    void set_margins(int32_t left, int32_t right, int32_t top, int32_t bottom);
    void set_overlay_callback(PresentOverlayFn callback);
    void set_top_aligned_view(bool top);
    float px_per_mm() const;
    void set_fullscreen(int32_t mode);
    int32_t fullscreen_mode() const;
    void step_scale(int32_t delta);
    int32_t scale() const;
    void set_linear_filter(bool linear);
    bool linear_filter() const;
    void set_resizable(bool resizable);
    void set_title(const char* title);
    bool wait_while_backgrounded();

    // Presentation.
    void present(const uint8_t* rgb24);
    void set_title_fps(bool on);
    bool title_fps() const;

    // Keys, hotkeys and input.
    void load_keymap(const char* config_dir, uint8_t assist_default, uint8_t fast_forward_default);
    void poll_input(HostInputState* out);
    bool assist_tools_enabled() const;
    int32_t fast_forward_multiplier() const;
    void rumble(int32_t duration_ms, float strength);

    // Audio.
    void push_audio(const int16_t* samples, size_t count);
    void set_audio_playing(bool playing);
    bool audio_playing() const;
    void set_volume(int32_t percent);
    int32_t volume() const;

    // Touch pad.
    void set_touch_policy(bool game_claims_touch, uint32_t claims, int32_t pad_default, bool emulation);
    void load_touch_config(const char* config_dir);
    bool touch_pad_visible() const;
    void set_touch_pad_visible(bool visible);
    void save_touch_config();

    // Set from RunOptions.window_option before open(); the window never reads it.
    uint32_t option = 0;

private:
    bool open_ = false;
    std::unique_ptr<Impl> impl_;
};

// The process-wide open window's rumble; nothing without an open window.
void host_window_rumble(int32_t duration_ms, float strength);
// Sets the process-wide poll flag and returns its previous value; every poll
// clears it.
bool host_window_flag_exchange();

}  // namespace ostrel
