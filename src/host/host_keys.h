// What the host window's keys give: the input state of one poll of its
// events and the hotkey bindings of its key map. No SDL.
#pragma once

#include <cstdint>

namespace ostrel {

// The result of one poll of the host's events. Pressed-hotkey fields are
// edges (one poll); turbo is a level; rewind_step is a pulse train.
struct HostInputState {
    uint8_t quit = 0;
    uint16_t keys = 0x3FF;  // KEYINPUT, active low
    int32_t save_slot = 0;
    int32_t load_slot = 0;
    uint8_t solar_brighter = 0;
    uint8_t solar_dimmer = 0;
    uint8_t solar_live = 0;
    uint8_t turbo = 0;
    uint8_t rewind_step = 0;
    uint8_t fullscreen = 0;
    uint8_t pause = 0;
    uint8_t window_bigger = 0;
    uint8_t window_smaller = 0;
    uint8_t volume_up = 0;
    uint8_t volume_down = 0;
    uint8_t display_perf = 0;
    int32_t drag_dx = 0;
    uint8_t drag_active = 0;
    float gyro_rate = 0.0f;
    uint8_t went_background = 0;
    uint8_t terminating = 0;
};

// One hotkey: SDL keycode (0 = unbound) and modifier classes (0x00C0 Ctrl,
// 0x0300 Alt, 0x0003 Shift).
struct HotkeyBinding {
    uint32_t keycode = 0;
    uint16_t mods = 0;
};

// The fast-forward multiplier until the launcher settings give one.
inline constexpr int kDefaultFastForwardMultiplier = 4;

// "Ctrl+", "Alt+", "Shift+" prefixes, then an SDL key name; 0 when unbound.
HotkeyBinding parse_hotkey(const char* text);

}  // namespace ostrel
