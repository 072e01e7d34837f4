// State of an open host window, shared by the host's own units (window,
// presentation, input, audio, touch pad). Only src/host includes this.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_audio.h"
#include "host/host_keymap.h"
#include "host/host_window.h"

namespace ostrel {

struct HostWindow::Impl {
    // SDL objects.
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* frame_texture = nullptr;

    // Keys, hotkeys, assist settings, controller, gyro, haptics.
    HostKeyMap keys;

    // Audio device, bridge and direct queue.
    HostAudioState audio;

    // Frame.
    int32_t frame_w = 240;
    int32_t frame_h = 160;
};

}  // namespace ostrel
