// Key bindings, hotkeys and assist settings of the host window, and the
// reading of keybinds.ini and config.ini. Works without an SDL video device;
// the window opens and closes the key map's devices.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_keys.h"

namespace ostrel {

// Modifier classes of a HotkeyBinding; either side of a class matches.
inline constexpr uint16_t kHotkeyCtrl = 0x00C0;
inline constexpr uint16_t kHotkeyAlt = 0x0300;
inline constexpr uint16_t kHotkeyShift = 0x0003;

// Hotkey slots, in config.ini order.
enum HotkeySlot : int {
    kHotkeyFullscreen = 0,
    kHotkeyPause,
    kHotkeyTurbo,
    kHotkeyWindowBigger,
    kHotkeyWindowSmaller,
    kHotkeyVolumeUp,
    kHotkeyVolumeDown,
    kHotkeyDisplayPerf,
    kHotkeySolarBrighter,
    kHotkeySolarDimmer,
    kHotkeySolarLive,
    kHotkeyCount,
};

// Held-input repeat of rewind: a pulse at the press, then one every 500 ms.
struct RewindRepeat {
    uint8_t held = 0;
    uint32_t next = 0;  // tick count of the next pulse
};

struct HostKeyMap {
    static constexpr int kKeys = 10;

    // SDL scancode per KEYINPUT bit (A, B, Select, Start, Right, Left, Up,
    // Down, R, L); 0 = unbound.
    int32_t scancodes[kKeys] = {
        SDL_SCANCODE_X,    SDL_SCANCODE_Z,  SDL_SCANCODE_RSHIFT, SDL_SCANCODE_RETURN, SDL_SCANCODE_RIGHT,
        SDL_SCANCODE_LEFT, SDL_SCANCODE_UP, SDL_SCANCODE_DOWN,   SDL_SCANCODE_V,      SDL_SCANCODE_C,
    };
    HotkeyBinding hotkeys[kHotkeyCount] = {
        {SDLK_RETURN, kHotkeyAlt},  // Fullscreen
        {SDLK_p, kHotkeyShift},     // Pause
        {SDLK_TAB, 0},              // Turbo
        {},
        {},
        {},
        {},           // WindowBigger, WindowSmaller, VolumeUp, VolumeDown
        {SDLK_f, 0},  // DisplayPerf
        {},
        {},
        {},  // SolarBrighter, SolarDimmer, SolarLive
    };
    int32_t assist_rewind_key = SDL_SCANCODE_1;
    int32_t assist_fast_key = SDL_SCANCODE_2;
    int32_t assist_rewind_pad = 109;  // left trigger pressed
    int32_t assist_fast_pad = 111;    // right trigger pressed
    uint8_t assist_tools = 1;
    int32_t fast_forward_multiplier = kDefaultFastForwardMultiplier;
    RewindRepeat rewind;

    // The one open game controller.
    SDL_GameController* controller = nullptr;
    int32_t controller_id = -1;
    uint8_t controller_gyro = 0;
    // The first gyroscope sensor of the device.
    SDL_Sensor* device_gyro = nullptr;
    uint8_t gyro_reported = 0;
    // Rumble.
    SDL_Haptic* haptic = nullptr;
    uint8_t haptic_initialised = 0;

    // Tick source of the rewind repeat; SDL_GetTicks when null.
    uint32_t (*ticks)() = nullptr;
};

// --- Settings files ---------------------------------------------------------

// key = value pairs of one section (name compared without regard to case) of
// an ini text, in file order; a later pair overrides an earlier one when
// applied in order. Lines longer than 511 characters are read in pieces.
std::vector<std::pair<std::string, std::string>> ini_section_entries(std::string_view text, const char* section);
// keybinds.ini and config.ini are refused above this size.
inline constexpr uint64_t kIniFileMaxSize = uint64_t{1} << 20;

// Reads an ini file whole, never waiting on a FIFO or a device. False when
// it cannot be had; `refusal` then holds "<path>: <reason>" when the entry
// is there but may not be read (not a regular file, too large), and is
// empty for a missing or unreadable file.
bool ini_file_read(const std::string& path, std::string* text, std::string* refusal);
// The section's entries of a file; false, with no entries, where
// ini_file_read fails.
bool ini_file_section_entries(const std::string& path, const char* section,
                              std::vector<std::pair<std::string, std::string>>* out);
// Decimal integer prefix of text (after spaces), 0 for none, saturated to
// the 32-bit range.
int32_t ini_int(const std::string& text);

// A keybinds.ini value: an SDL scancode name or one of the aliases; 0 for an
// empty or unknown value.
int32_t keymap_scancode_from_value(const std::string& value);

// Applies the section player1 of keybinds.ini, and the sections KeyMap and
// Launcher of config.ini. Pairs outside the known keys are ignored.
void keymap_apply_keybinds(HostKeyMap* map, const std::vector<std::pair<std::string, std::string>>& player1);
void keymap_apply_hotkeys(HostKeyMap* map, const std::vector<std::pair<std::string, std::string>>& keymap);
void keymap_apply_launcher(HostKeyMap* map, const std::vector<std::pair<std::string, std::string>>& launcher);

int32_t clamp_fast_forward(int32_t multiplier);

// --- Matching ---------------------------------------------------------------

// The binding fires for this keycode and modifier state: same keycode
// (0 never matches) and each of Ctrl, Alt and Shift present exactly when the
// binding has it.
bool hotkey_matches(const HotkeyBinding& binding, uint32_t keycode, uint16_t mod);
// The binding's modifier classes equal those of the modifier state.
bool hotkey_mods_match(uint16_t binding_mods, uint16_t mod);

// What one key-down did besides setting fields of `out`.
enum class KeyDownEffect { kNone, kBackGesture };

// One non-repeat key press: back gesture, Escape, F1..F9 slots, hotkeys
// (all but Turbo).
KeyDownEffect keymap_key_down(const HostKeyMap& map, uint32_t keycode, uint16_t mod, bool touch_emulation,
                              HostInputState* out);

// The controller's buttons and axes at one moment.
struct PadSnapshot {
    uint8_t buttons[SDL_CONTROLLER_BUTTON_MAX] = {};
    int16_t axes[SDL_CONTROLLER_AXIS_MAX] = {};
};

// Pad codes: 1..21 a button (code - 1); 100..111 an axis (code - 100) / 2,
// odd codes at >= 16000, even codes at <= -16000; any other code never.
bool pad_code_active(int32_t code, const PadSnapshot& pad);

// Advances the repeat and tells whether this poll carries a rewind pulse.
bool rewind_repeat_step(RewindRepeat* repeat, bool active, uint32_t now);

}  // namespace ostrel
