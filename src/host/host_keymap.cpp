/*
 * Turns ini text into a HostKeyMap and answers input questions against that map. Settings travel
 * from ini_file_read through ini_section_entries, which yields plain key and value strings, to the
 * keymap_apply functions, which convert the values and overwrite fields of the map. On input,
 * keymap_key_down compares presses with the stored hotkeys, pad_code_active tests a controller
 * snapshot, and rewind_repeat_step times the rewind pulses. The apply functions change only fields
 * whose keys appear, so earlier values hold for the rest.
 */
#include "host/host_keymap.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/file_read.h"

namespace ostrel {

namespace {

bool same_text_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter where char is signed: std::tolower is undefined for negative values
        // other than EOF, which bytes above 127 would become.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim_end(std::string_view s, bool line_end)
{
    while (!s.empty()) {
        const char c = s.back();
        if (is_blank(c) || (line_end && (c == '\r' || c == '\n'))) {
            s.remove_suffix(1);
        } else {
            break;
        }
    }
    return s;
}

std::string_view trim_start(std::string_view s)
{
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

// One line as a 512-byte line buffer reads it: up to and including '\n', at
// most 511 characters.
constexpr size_t kLineMax = 511;

// Indexed like HostKeyMap::scancodes, so a name's position decides which KEYINPUT bit it binds.
const char* const kKeyNames[HostKeyMap::kKeys] = {"a", "b", "select", "start", "right", "left", "up", "down", "r", "l"};

// Must follow the order of HotkeySlot, as must the field table in keymap_key_down; the three are
// joined by index alone.
const char* const kHotkeyNames[kHotkeyCount] = {
    "Fullscreen", "Pause",       "Turbo",         "WindowBigger", "WindowSmaller", "VolumeUp",
    "VolumeDown", "DisplayPerf", "SolarBrighter", "SolarDimmer",  "SolarLive",
};

struct Alias {
    const char* name;
    int32_t scancode;
};

// Names must be lower case, because keymap_scancode_from_value lowers the value before comparing.
const Alias kAliases[] = {
    {"tab", 43},       {"lalt", 226},  {"enter", 40},   {"space", 44},     {"lctrl", 224},
    {"rctrl", 228},    {"return", 40}, {"lshift", 225}, {"rshift", 229},   {"ralt", 230},
    {"backslash", 49}, {"escape", 41}, {"esc", 41},     {"backspace", 42},
};

}  // namespace

std::vector<std::pair<std::string, std::string>> ini_section_entries(std::string_view text, const char* section)
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::string_view wanted = section != nullptr ? std::string_view(section) : std::string_view();
    // Pairs ahead of the first header are dropped, even when section is null and the wanted name
    // is therefore empty.
    bool inside = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        // The newline counts toward len, and each pass takes at least one character, so the outer
        // loop ends. A line of 600 characters, newline included, comes out as pieces of 511 and
        // 89, the second parsed as a line of its own.
        while (pos + len < text.size() && len < kLineMax) {
            const char c = text[pos + len++];
            if (c == '\n') break;
        }
        std::string_view line = text.substr(pos, len);
        pos += len;

        line = trim_end(trim_start(line), true);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            std::string_view name = line.substr(1);
            const size_t close = name.find(']');
            // Without a closing bracket the rest of the line is the name; text after the bracket
            // is ignored. Blanks inside the brackets count, so "[ KeyMap ]" does not match KeyMap.
            // A section that occurs twice contributes both times.
            if (close != std::string_view::npos) name = name.substr(0, close);
            inside = same_text_nocase(name, wanted);
            continue;
        }
        if (!inside) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_end(line.substr(0, eq), false);
        std::string_view value = trim_start(line.substr(eq + 1));
        // A '#' ends the value wherever it stands, while ';' marks a comment only at the start of
        // a line. "Pause = Shift+P # note" gives "Pause" and "Shift+P", the final trim removing
        // the blank left before the '#'.
        const size_t hash = value.find('#');
        if (hash != std::string_view::npos) value = value.substr(0, hash);
        value = trim_end(value, false);
        out.emplace_back(std::string(key), std::string(value));
    }
    return out;
}

bool ini_file_read(const std::string& path, std::string* text, std::string* refusal)
{
    refusal->clear();
    const FileReadStatus status =
        read_input_file(path, FileKind{"a configuration file", {0, kIniFileMaxSize}}, text, refusal);
    if (!file_read_refused(status)) refusal->clear();
    return status == FileReadStatus::kOk;
}

bool ini_file_section_entries(const std::string& path, const char* section,
                              std::vector<std::pair<std::string, std::string>>* out)
{
    out->clear();
    std::string text;
    std::string refusal;
    if (!ini_file_read(path, &text, &refusal)) return false;
    *out = ini_section_entries(text, section);
    return true;
}

int32_t ini_int(const std::string& text)
{
    // strtoll itself saturates at the long long limits, so digit strings of any length reach the
    // clamps below with the right sign: "3000000000" gives 2147483647.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t keymap_scancode_from_value(const std::string& value)
{
    if (value.empty()) return 0;
    // SDL's own names are tried first and the aliases only fill the gaps: "LAlt" is no SDL name,
    // so it is lowered to "lalt" and found in the table as 226.
    const SDL_Scancode sc = SDL_GetScancodeFromName(value.c_str());
    if (sc != SDL_SCANCODE_UNKNOWN) return static_cast<int32_t>(sc);
    std::string lower = value;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const Alias& a : kAliases) {
        if (lower == a.name) return a.scancode;
    }
    return 0;
}

void keymap_apply_keybinds(HostKeyMap* map, const std::vector<std::pair<std::string, std::string>>& player1)
{
    for (const auto& [key, value] : player1) {
        for (int i = 0; i < HostKeyMap::kKeys; ++i) {
            // An empty or unknown value stores 0, which unbinds the key instead of keeping its
            // default.
            if (same_text_nocase(key, kKeyNames[i])) map->scancodes[i] = keymap_scancode_from_value(value);
        }
    }
}

void keymap_apply_hotkeys(HostKeyMap* map, const std::vector<std::pair<std::string, std::string>>& keymap)
{
    for (const auto& [key, value] : keymap) {
        for (int i = 0; i < kHotkeyCount; ++i) {
            // A value that parse_hotkey cannot read likewise clears the slot, default included.
            if (same_text_nocase(key, kHotkeyNames[i])) map->hotkeys[i] = parse_hotkey(value.c_str());
        }
    }
}

int32_t clamp_fast_forward(int32_t multiplier)
{
    // Limits the multiplier to 2..10, so 0, which ini_int also gives for text without digits,
    // becomes 2, and 50 becomes 10.
    return multiplier < 2 ? 2 : (multiplier > 10 ? 10 : multiplier);
}

void keymap_apply_launcher(HostKeyMap* map, const std::vector<std::pair<std::string, std::string>>& launcher)
{
    for (const auto& [key, value] : launcher) {
        if (same_text_nocase(key, "assist_tools")) {
            map->assist_tools = ini_int(value) != 0 ? 1 : 0;
        } else if (same_text_nocase(key, "assist_fast_forward_multiplier")) {
            map->fast_forward_multiplier = clamp_fast_forward(ini_int(value));
        } else if (same_text_nocase(key, "assist_rewind_key")) {
            map->assist_rewind_key = ini_int(value);
        } else if (same_text_nocase(key, "assist_fast_key")) {
            map->assist_fast_key = ini_int(value);
        } else if (same_text_nocase(key, "assist_rewind_pad")) {
            // Pad codes are stored unchecked; pad_code_active answers false for codes outside its
            // ranges, so 0 leaves the action without a pad input.
            map->assist_rewind_pad = ini_int(value);
        } else if (same_text_nocase(key, "assist_fast_pad")) {
            map->assist_fast_pad = ini_int(value);
        }
    }
}

HotkeyBinding parse_hotkey(const char* text)
{
    if (text == nullptr || *text == '\0') return {};
    uint16_t mods = 0;
    const char* rest = text;
    for (;;) {
        // Prefixes are case-sensitive and may come in any order. "Ctrl+Shift+F" collects 0x00C0 |
        // 0x0003 = 0x00C3 and leaves "F" for the key lookup.
        if (std::strncmp(rest, "Ctrl+", 5) == 0) {
            mods |= kHotkeyCtrl;
            rest += 5;
        } else if (std::strncmp(rest, "Alt+", 4) == 0) {
            mods |= kHotkeyAlt;
            rest += 4;
        } else if (std::strncmp(rest, "Shift+", 6) == 0) {
            mods |= kHotkeyShift;
            rest += 6;
        } else {
            break;
        }
    }
    const SDL_Keycode key = SDL_GetKeyFromName(rest);
    // An unknown key name discards the collected modifiers too, so the result is a fully unbound
    // slot.
    if (key == SDLK_UNKNOWN) return {};
    return {static_cast<uint32_t>(key), mods};
}

bool hotkey_mods_match(uint16_t binding_mods, uint16_t mod)
{
    for (const uint16_t cls : {kHotkeyCtrl, kHotkeyAlt, kHotkeyShift}) {
        // Each class is reduced to present or absent before comparing, so left Ctrl alone (0x0040)
        // satisfies 0x00C0. Bits outside the three classes, such as Caps Lock, have no influence.
        if (((binding_mods & cls) != 0) != ((mod & cls) != 0)) return false;
    }
    return true;
}

bool hotkey_matches(const HotkeyBinding& binding, uint32_t keycode, uint16_t mod)
{
    return binding.keycode != 0 && binding.keycode == keycode && hotkey_mods_match(binding.mods, mod);
}

KeyDownEffect keymap_key_down(const HostKeyMap& map, uint32_t keycode, uint16_t mod, bool touch_emulation,
                              HostInputState* out)
{
    // The fixed keys are tested before the configurable ones and return early, so a hotkey bound
    // to Escape or F1..F9 never fires here.
    if (keycode == static_cast<uint32_t>(SDLK_AC_BACK) ||
        (touch_emulation && keycode == static_cast<uint32_t>(SDLK_BACKSPACE))) {
        return KeyDownEffect::kBackGesture;
    }
    if (keycode == static_cast<uint32_t>(SDLK_ESCAPE)) {
        out->quit = 1;
        return KeyDownEffect::kNone;
    }
    if (keycode >= static_cast<uint32_t>(SDLK_F1) && keycode <= static_cast<uint32_t>(SDLK_F9)) {
        // Slots count from 1, which keeps 0 as the untouched default: F3 loads slot 3 and Shift+F3
        // saves it.
        const int32_t slot = static_cast<int32_t>(keycode - static_cast<uint32_t>(SDLK_F1)) + 1;
        if ((mod & KMOD_SHIFT) != 0) {
            out->save_slot = slot;
        } else {
            out->load_slot = slot;
        }
        return KeyDownEffect::kNone;
    }
    // Turbo has no field here because it is a level that lasts while held, not an edge. The loop
    // does not stop at a match, so slots sharing one binding all fire.
    uint8_t* const fields[kHotkeyCount] = {
        &out->fullscreen,     &out->pause,        nullptr,           &out->window_bigger,
        &out->window_smaller, &out->volume_up,    &out->volume_down, &out->display_perf,
        &out->solar_brighter, &out->solar_dimmer, &out->solar_live,
    };
    for (int i = 0; i < kHotkeyCount; ++i) {
        if (fields[i] != nullptr && hotkey_matches(map.hotkeys[i], keycode, mod)) *fields[i] = 1;
    }
    return KeyDownEffect::kNone;
}

bool pad_code_active(int32_t code, const PadSnapshot& pad)
{
    if (code >= 1 && code <= 21) {
        const int32_t button = code - 1;
        // The bound against SDL's button count protects the array where the SDL headers define
        // fewer than 21 buttons.
        return button < SDL_CONTROLLER_BUTTON_MAX && pad.buttons[button] != 0;
    }
    if (code >= 100 && code <= 111) {
        // Two codes share each axis: 109 gives axis 4 and, being odd, needs at least 16000; 108 is
        // the same axis at -16000 or below.
        const int32_t axis = (code - 100) / 2;
        const int32_t v = pad.axes[axis];
        return (code & 1) != 0 ? v >= 16000 : v <= -16000;
    }
    return false;
}

bool rewind_repeat_step(RewindRepeat* repeat, bool active, uint32_t now)
{
    if (!active) {
        repeat->held = 0;
        repeat->next = 0;
        return false;
    }
    // The first active poll pulses at once. Releasing clears held, so a new press never waits out
    // the old interval.
    if (repeat->held == 0) {
        repeat->held = 1;
        repeat->next = now + 500;
        return true;
    }
    // The signed difference keeps working when the tick count wraps: with next at 0x1E4 and now at
    // 0xFFFFFFF8 it is 492, so no pulse is due. The next time is counted from now, so a late poll
    // yields one pulse and no burst to catch up.
    if (static_cast<int32_t>(repeat->next - now) <= 0) {
        repeat->next = now + 500;
        return true;
    }
    return false;
}

}  // namespace ostrel
