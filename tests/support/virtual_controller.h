// A game controller for the window tests: SDL's virtual joystick (SDL 2.24
// and later) with every button and axis of SDL's standard controller, in
// the controller's own numbering, whose state the test sets.
#pragma once

#include <SDL.h>

namespace ostrel_test {

class VirtualController {
public:
    VirtualController() = default;
    VirtualController(const VirtualController&) = delete;
    VirtualController& operator=(const VirtualController&) = delete;
    ~VirtualController() { detach(); }

    // Plugs it in (SDL's joystick subsystem must be up); false with SDL's
    // error when SDL cannot.
    bool attach()
    {
#if SDL_VERSION_ATLEAST(2, 24, 0)
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "ostrel virtual controller";
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        if (index < 0) return false;
        joystick_ = SDL_JoystickOpen(index);
        if (joystick_ == nullptr) {
            SDL_JoystickDetachVirtual(index);
            return false;
        }
        // A trigger's raw range is the whole axis: at rest it is at the bottom.
        release_triggers();
        return true;
#else
        SDL_SetError("virtual joysticks need SDL 2.24");
        return false;
#endif
    }

    // Unplugs it; nothing when it is not plugged in.
    void detach()
    {
        if (joystick_ == nullptr) return;
        const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
    }

    bool attached() const
    {
        return joystick_ != nullptr;
    }
    SDL_JoystickID id() const
    {
        return joystick_ != nullptr ? SDL_JoystickInstanceID(joystick_) : -1;
    }

    // The new state shows after SDL's next update of its joysticks (an event pump).
    bool button(SDL_GameControllerButton b, bool down)
    {
        return joystick_ != nullptr && SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0) == 0;
    }
    // Raw axis values: for a trigger -32,768 is at rest and 32,767 pulled.
    bool axis(SDL_GameControllerAxis a, int16_t value)
    {
        return joystick_ != nullptr && SDL_JoystickSetVirtualAxis(joystick_, a, value) == 0;
    }
    void release_triggers()
    {
        axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    }

private:
    SDL_Joystick* joystick_ = nullptr;
};

}  // namespace ostrel_test
