// The host window's input: the key map files, one poll of SDL's events and
// input state per pump, the game controller, gyroscope and rumble.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "host/host_keymap.h"
#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "host/touch_input.h"
#include "host/touch_pad.h"

namespace ostrel {

namespace {

// Cleared by each poll of an open window and set by host_window_flag_exchange.
std::atomic<bool> g_poll_flag{false};

// Rates in radians per second whose size is below these limits read as zero. A rate of 0.03 passes
// for the device's own gyroscope but not for a controller's.
constexpr float kDeviceGyroDeadZone = 0.025f;
constexpr float kControllerGyroDeadZone = 0.035f;

// Any one of the three settings sends finger events to the touch code, and it also turns off the
// plain mouse drag in poll_input.
bool touch_routing_on(const HostWindow::Impl& im)
{
    return im.touch_controls != 0 || im.game_claims_touch != 0 || im.touch_emulation != 0;
}

// A mouse position (window coordinates) in drawable pixels of the stored
// layout; a finger's is its window fraction times the drawable size.
void mouse_to_drawable(const HostWindow::Impl& im, int32_t x, int32_t y, float* dx, float* dy)
{
    // The window may be measured in coarser units than its drawable: x = 100 in a window 400 wide
    // with an 800-pixel drawable becomes 200. A size of zero gives position 0 instead of dividing
    // by zero.
    int ww = 0, wh = 0;
    SDL_GetWindowSize(im.window, &ww, &wh);
    *dx = ww > 0 ? static_cast<float>(x) * static_cast<float>(im.drawable_w) / static_cast<float>(ww) : 0.0f;
    *dy = wh > 0 ? static_cast<float>(y) * static_cast<float>(im.drawable_h) / static_cast<float>(wh) : 0.0f;
}

// Injects the gesture straight into the touch model without any pointer events, so its positions
// stay at their zero defaults.
void push_back_gesture()
{
    TouchGesture g;
    g.kind = kGestureBack;
    g.fingers = 1;
    g.t_ms = touch_now_ms();
    g.source = kTouchSourceFinger;
    TouchInput::instance()->push_gesture(g);
}

// The arrays are indexed by SDL's own button and axis codes, which the key table in poll_input
// relies on.
void read_pad(SDL_GameController* c, PadSnapshot* pad)
{
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
        pad->buttons[b] = SDL_GameControllerGetButton(c, static_cast<SDL_GameControllerButton>(b));
    }
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
        pad->axes[a] = SDL_GameControllerGetAxis(c, static_cast<SDL_GameControllerAxis>(a));
    }
}

// Scancode 0 is SDL's "unknown", so an unbound key is not held. The upper check keeps a number
// from the key map inside SDL's array.
bool scancode_held(const uint8_t* state, int count, int32_t scancode)
{
    return scancode > 0 && scancode < count && state[scancode] != 0;
}

// The sensor is switched off while the handle is still open. The id of -1 then stands for no
// controller, and calling this with none open only resets the fields.
void close_controller(HostKeyMap& k)
{
    if (k.controller != nullptr) {
        if (k.controller_gyro != 0) SDL_GameControllerSetSensorEnabled(k.controller, SDL_SENSOR_GYRO, SDL_FALSE);
        SDL_GameControllerClose(k.controller);
    }
    k.controller = nullptr;
    k.controller_id = -1;
    k.controller_gyro = 0;
}

// Devices that are not game controllers or fail to open are passed over; the first one that opens
// is kept.
void open_first_controller(HostWindow::Impl* impl)
{
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (open_controller(impl, i)) return;
    }
}

}  // namespace

// Takes SDL's device index, which can shift as devices come and go, and stores the instance id,
// which stays with the opened device. Only one controller is held at a time, so the call returns
// false while one is open.
bool open_controller(HostWindow::Impl* impl, int32_t device_index)
{
    if (impl == nullptr || device_index < 0) return false;
    HostKeyMap& k = impl->keys;
    if (k.controller != nullptr) return false;
    if (SDL_IsGameController(device_index) != SDL_TRUE) return false;
    SDL_GameController* c = SDL_GameControllerOpen(device_index);
    if (c == nullptr) return false;
    k.controller = c;
    SDL_Joystick* j = SDL_GameControllerGetJoystick(c);
    k.controller_id = j != nullptr ? static_cast<int32_t>(SDL_JoystickInstanceID(j)) : -1;
    // Having the sensor is not enough: the flag is set only when it could also be switched on, and
    // poll_input reads the sensor only with the flag set.
    k.controller_gyro = (SDL_GameControllerHasSensor(c, SDL_SENSOR_GYRO) == SDL_TRUE &&
                         SDL_GameControllerSetSensorEnabled(c, SDL_SENSOR_GYRO, SDL_TRUE) == 0)
                            ? 1
                            : 0;
    const char* name = SDL_GameControllerName(c);
    std::fprintf(stderr, "host_window: controller=%s id=%d gyro=%s\n", name != nullptr ? name : "unknown",
                 k.controller_id, k.controller_gyro != 0 ? "enabled" : "unavailable");
    std::fflush(stderr);
    return true;
}

// Opens only what is still missing, so it can be called again without opening a device twice.
void keymap_open_devices(HostWindow::Impl* impl)
{
    if (impl == nullptr) return;
    if (impl->keys.controller == nullptr) open_first_controller(impl);
    if (impl->keys.device_gyro == nullptr) {
        const int n = SDL_NumSensors();
        for (int i = 0; i < n; ++i) {
            if (SDL_SensorGetDeviceType(i) != SDL_SENSOR_GYRO) continue;
            impl->keys.device_gyro = SDL_SensorOpen(i);
            if (impl->keys.device_gyro != nullptr) {
                const char* name = SDL_SensorGetName(impl->keys.device_gyro);
                std::fprintf(stderr, "host_window: device gyro=%s\n", name != nullptr ? name : "available");
                std::fflush(stderr);
            }
            // Only the first gyroscope listed is tried, even when it fails to open.
            break;
        }
    }
}

// Each handle is set to null after closing, so a second call finds nothing to close and
// keymap_open_devices can open the controller and gyroscope anew.
void keymap_close_devices(HostWindow::Impl* impl)
{
    if (impl == nullptr) return;
    HostKeyMap& k = impl->keys;
    close_controller(k);
    if (k.device_gyro != nullptr) SDL_SensorClose(k.device_gyro);
    k.device_gyro = nullptr;
    if (k.haptic != nullptr) SDL_HapticClose(k.haptic);
    k.haptic = nullptr;
}

void HostWindow::load_keymap(const char* config_dir, uint8_t assist_default, uint8_t fast_forward_default)
{
    if (!is_open() || config_dir == nullptr) return;
    HostKeyMap& k = impl_->keys;
    // The caller's defaults are stored before either file is read, so that they are in place when
    // the settings are applied.
    k.assist_tools = assist_default;
    k.fast_forward_multiplier = clamp_fast_forward(fast_forward_default);
    const std::string dir(config_dir);
    std::string text;
    std::string refusal;
    // The two files are independent: failing to read one does not stop the other. A failure that
    // gives no reason passes silently.
    if (ini_file_read(dir + "/" + "keybinds.ini", &text, &refusal)) {
        keymap_apply_keybinds(&k, ini_section_entries(text, "player1"));
    } else if (!refusal.empty()) {
        host_say("host_window: key bindings not read: %s\n", refusal.c_str());
    }
    if (ini_file_read(dir + "/" + "config.ini", &text, &refusal)) {
        keymap_apply_hotkeys(&k, ini_section_entries(text, "KeyMap"));
        keymap_apply_launcher(&k, ini_section_entries(text, "Launcher"));
    } else if (!refusal.empty()) {
        host_say("host_window: configuration not read: %s\n", refusal.c_str());
    }
}

// Drains the event queue first and reads the held state afterwards, because polling events is what
// updates SDL's keyboard, mouse and sensor state. One-time happenings come from the events; keys,
// turbo and gyroscope come from the state.
void HostWindow::poll_input(HostInputState* out)
{
    if (out == nullptr) return;
    *out = HostInputState{};
    if (!is_open()) {
        // A closed window reports quit, so a loop that watches for it ends.
        out->quit = 1;
        return;
    }
    Impl& im = *impl_;
    HostKeyMap& k = im.keys;
    // Taken once, so the finger events, the gesture tick and the mouse drag of this poll all
    // follow the same answer.
    const bool routed = touch_routing_on(im);

    SDL_Event e;
    while (SDL_PollEvent(&e) != 0) {
        switch (e.type) {
        case SDL_QUIT: out->quit = 1; break;
        case SDL_APP_WILLENTERBACKGROUND:
        case SDL_APP_DIDENTERBACKGROUND:
            // SDL sends both events on the way to the background; the flag makes the first of them
            // report it and the second do nothing.
            if (im.backgrounded == 0) {
                im.backgrounded = 1;
                out->went_background = 1;
            }
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            // Here the event carries an instance id, so it is compared with the stored one;
            // another controller being unplugged is ignored. After a match, any other connected
            // controller takes over.
            if (k.controller != nullptr && e.cdevice.which == k.controller_id) {
                close_controller(k);
                open_first_controller(&im);
            }
            break;
        case SDL_CONTROLLERDEVICEADDED:
            // In this event the same field is a device index, which is what open_controller
            // expects.
            if (k.controller == nullptr) open_controller(&im, e.cdevice.which);
            break;
        case SDL_APP_TERMINATING:
            out->terminating = 1;
            out->quit = 1;
            break;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) out->quit = 1;
            break;
        case SDL_FINGERDOWN:
        case SDL_FINGERUP:
        case SDL_FINGERMOTION:
            if (routed) {
                const uint8_t phase =
                    e.type == SDL_FINGERDOWN ? kTouchDown : (e.type == SDL_FINGERUP ? kTouchUp : kTouchMove);
                // SDL gives finger positions as fractions of the window: 0.5 on a drawable 800
                // wide is 400. The second argument passed after the id marks touches that SDL made
                // from the mouse.
                touch_pad_route_pointer(*this, static_cast<uint64_t>(e.tfinger.fingerId),
                                        e.tfinger.touchId == SDL_MOUSE_TOUCHID,
                                        e.tfinger.x * static_cast<float>(im.drawable_w),
                                        e.tfinger.y * static_cast<float>(im.drawable_h), phase);
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
            // Mouse events that SDL made from a touch are skipped, so a finger does not also count
            // as a mouse click. A right click stands for a two-finger tap and a middle click for
            // three fingers.
            if (e.button.which != SDL_TOUCH_MOUSEID && im.touch_emulation != 0 &&
                (e.button.button == SDL_BUTTON_RIGHT || e.button.button == SDL_BUTTON_MIDDLE)) {
                TouchGesture g;
                const bool right = e.button.button == SDL_BUTTON_RIGHT;
                g.kind = right ? kGestureTwoFingerTap : kGestureThreeFingerTap;
                g.fingers = right ? 2 : 3;
                g.t_ms = touch_now_ms();
                g.source = kTouchSourceMouse;
                mouse_to_drawable(im, e.button.x, e.button.y, &g.dx, &g.dy);
                TouchInput* touch = TouchInput::instance();
                g.start_in_view = touch->window_to_view(g.dx, g.dy, &g.x, &g.y) ? 1 : 0;
                // A tap has no travel, so the start equals the present position. The copy must
                // follow window_to_view, which receives the view coordinates as outputs.
                g.start_dx = g.dx;
                g.start_dy = g.dy;
                g.start_x = g.x;
                g.start_y = g.y;
                touch->push_gesture(g);
            }
            break;
        case SDL_KEYDOWN:
            // Auto-repeat is ignored, so holding a key acts once. The key map receives the output
            // state for its own results; only the back gesture is left for this code to carry out.
            if (e.key.repeat == 0 && keymap_key_down(k, static_cast<uint32_t>(e.key.keysym.sym), e.key.keysym.mod,
                                                     im.touch_emulation != 0, out) == KeyDownEffect::kBackGesture) {
                push_back_gesture();
            }
            break;
        default: break;
        }
    }

    if (routed) {
        TouchInput* touch = TouchInput::instance();
        // Runs even when no event came, since a finger held still sends none and a long press
        // depends on time alone. It follows the event loop, so a finger already lifted has been
        // routed first.
        touch->tick(touch_now_ms());
        touch->take_game_gestures();
    }
    g_poll_flag.store(false);

    int key_count = 0;
    const uint8_t* state = SDL_GetKeyboardState(&key_count);
    // Ten keys, a set bit meaning released. Holding the keys of bits 0 and 3 gives 0x3F6.
    uint16_t keys = 0x3FF;
    for (int i = 0; i < HostKeyMap::kKeys; ++i) {
        if (scancode_held(state, key_count, k.scancodes[i])) keys &= static_cast<uint16_t>(~(1u << i));
    }
    // Asked in addition to the null check because a controller can be gone before its removal
    // event is handled.
    const bool attached = k.controller != nullptr && SDL_GameControllerGetAttached(k.controller) == SDL_TRUE;
    PadSnapshot pad;
    if (attached) {
        read_pad(k.controller, &pad);
        static constexpr struct {
            SDL_GameControllerButton button;
            int bit;
        } kPadKeys[] = {
            {SDL_CONTROLLER_BUTTON_A, 0},
            {SDL_CONTROLLER_BUTTON_B, 1},
            {SDL_CONTROLLER_BUTTON_BACK, 2},
            {SDL_CONTROLLER_BUTTON_START, 3},
            {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 4},
            {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 5},
            {SDL_CONTROLLER_BUTTON_DPAD_UP, 6},
            {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 7},
            {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 8},
            {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 9},
        };
        // Bits are only cleared, so a key counts as pressed when the keyboard, the controller or
        // the touch pad holds it.
        for (const auto& m : kPadKeys) {
            if (pad.buttons[m.button] != 0) keys &= static_cast<uint16_t>(~(1u << m.bit));
        }
    }
    // The touch pad reports pressed keys as set bits, hence the inversion.
    if (im.touch_controls != 0) keys &= static_cast<uint16_t>(~touch_pad_pressed_keys(&im));
    out->keys = keys;

    int mouse_dx = 0;
    // Each call returns the motion since the last one, so it is made even without a drag.
    // Otherwise the first drag would start with all the motion gathered before it.
    const uint32_t buttons = SDL_GetRelativeMouseState(&mouse_dx, nullptr);
    out->drag_active = ((buttons & SDL_BUTTON(SDL_BUTTON_LEFT)) != 0 && !routed) ? 1 : 0;
    out->drag_dx = out->drag_active != 0 ? mouse_dx : 0;

    float data[3] = {0.0f, 0.0f, 0.0f};
    // Only the z axis is used. The controller is read after the device and replaces its value,
    // even with zero when its own rate lies within the dead zone.
    if (k.device_gyro != nullptr && SDL_SensorGetData(k.device_gyro, data, 3) == 0) {
        out->gyro_rate = std::fabs(data[2]) >= kDeviceGyroDeadZone ? data[2] : 0.0f;
        if (out->gyro_rate != 0.0f && k.gyro_reported == 0) {
            k.gyro_reported = 1;
            std::fprintf(stderr, "host_window: device gyro input active z=%.3f rad/s\n",
                         static_cast<double>(out->gyro_rate));
            std::fflush(stderr);
        }
    }
    if (k.controller != nullptr && k.controller_gyro != 0 &&
        SDL_GameControllerGetSensorData(k.controller, SDL_SENSOR_GYRO, data, 3) == 0) {
        out->gyro_rate = std::fabs(data[2]) >= kControllerGyroDeadZone ? data[2] : 0.0f;
    }

    // The hotkey is stored as a keycode, which depends on the keyboard layout, so it is turned
    // into a scancode at each poll before looking it up. The modifiers must match as well, and
    // keycode 0 means unbound.
    const HotkeyBinding& turbo = k.hotkeys[kHotkeyTurbo];
    const bool turbo_key =
        turbo.keycode != 0 &&
        scancode_held(state, key_count, SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(turbo.keycode))) &&
        hotkey_mods_match(turbo.mods, static_cast<uint16_t>(SDL_GetModState()));
    // The fast and rewind keys are scancodes already; 1 to 511 leaves out "unknown" and stays
    // below SDL's limit of 512.
    const bool fast_key =
        k.assist_fast_key >= 1 && k.assist_fast_key <= 511 && scancode_held(state, key_count, k.assist_fast_key);
    out->turbo = (turbo_key || fast_key || (attached && pad_code_active(k.assist_fast_pad, pad))) ? 1 : 0;

    const bool rewind_key =
        k.assist_rewind_key >= 1 && k.assist_rewind_key <= 511 && scancode_held(state, key_count, k.assist_rewind_key);
    const bool rewind_active = rewind_key || (attached && pad_code_active(k.assist_rewind_pad, pad));
    // A clock set in the key map takes the place of SDL's.
    const uint32_t now = k.ticks != nullptr ? k.ticks() : SDL_GetTicks();
    // Called whether or not rewind is held, so that the repeat state is also told of the release.
    out->rewind_step = rewind_repeat_step(&k.rewind, rewind_active, now) ? 1 : 0;
}

bool HostWindow::assist_tools_enabled() const
{
    // Without an open window there is no key map to ask, so the tools count as enabled.
    if (!is_open()) return true;
    return impl_->keys.assist_tools != 0;
}

int32_t HostWindow::fast_forward_multiplier() const
{
    if (!is_open()) return kDefaultFastForward;
    return impl_->keys.fast_forward_multiplier;
}

// The haptic device is opened on the first request that has an open window and a positive
// duration. The attempt is marked before it is made, so a failure is not tried again on later
// calls.
void HostWindow::rumble(int32_t duration_ms, float strength)
{
    if (!is_open() || duration_ms <= 0) return;
    HostKeyMap& k = impl_->keys;
    if (k.haptic_initialised == 0) {
        k.haptic_initialised = 1;
        if (SDL_WasInit(SDL_INIT_HAPTIC) != 0 || SDL_InitSubSystem(SDL_INIT_HAPTIC) == 0) {
            if (SDL_NumHaptics() > 0) {
                k.haptic = SDL_HapticOpen(0);
                // A device that cannot do simple rumble is closed and forgotten, so the null check
                // below covers every kind of failure.
                if (k.haptic != nullptr && SDL_HapticRumbleInit(k.haptic) != 0) {
                    SDL_HapticClose(k.haptic);
                    k.haptic = nullptr;
                }
            }
        }
        std::fprintf(stderr, "host_window: haptics %s\n", k.haptic != nullptr ? "available" : "unavailable");
        std::fflush(stderr);
    }
    if (k.haptic == nullptr) return;
    // NaN counts as no strength.
    const float s = strength > 0.0f ? (strength < 1.0f ? strength : 1.0f) : 0.0f;
    SDL_HapticRumblePlay(k.haptic, s, static_cast<uint32_t>(duration_ms));
}

// Does nothing when no window is open.
void host_window_rumble(int32_t duration_ms, float strength)
{
    if (g_host_open_window != nullptr) g_host_open_window->rumble(duration_ms, strength);
}

// Sets the flag and returns its old value in one atomic step: after a poll the first caller gets
// false and later ones true, until the next poll.
bool host_window_flag_exchange()
{
    return g_poll_flag.exchange(true);
}

}  // namespace ostrel
