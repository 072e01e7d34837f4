// The host window's audio output: the SDL device, the audio bridge and the
// direct queue. The session pushes signed 16-bit mono samples at 65,536 Hz;
// in bridge mode SDL's audio thread pulls them through host_audio_callback,
// in direct-queue mode (OSTREL_AUDIO_DIRECT) they go to SDL_QueueAudio.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/audio_bridge.h"
#include "host/host_window.h"

namespace ostrel {

struct HostAudioState {
    SDL_AudioDeviceID device = 0;
    AudioBridge bridge{};
    uint8_t bridge_ready = 0;
    // Held around every bridge push and pull.
    SDL_mutex* bridge_mutex = nullptr;
    uint8_t direct = 0;
    uint8_t direct_playing = 0;
    // 65,536 until a direct-queue device reports its own.
    int32_t device_rate = 65536;

    // Direct-queue statistics.
    uint64_t direct_pushes = 0;
    uint64_t direct_samples = 0;
    uint64_t direct_underruns = 0;
    uint64_t probe_samples = 0;
    uint64_t probe_nonzero = 0;
    double probe_sum_squares = 0.0;
    int32_t probe_peak = 0;
    uint32_t queue_min_bytes = 0xFFFFFFFFu;
    uint32_t queue_max_bytes = 0;

    // Volume-scaled copy of a push.
    std::vector<int16_t> scratch;
};

// The bridge configuration of the window for a device running at out_rate.
AudioBridgeConfig host_audio_bridge_config(double out_rate);

// Opens the audio device (step 16 of HostWindow::open; the audio subsystem
// is initialised before). When the device cannot be opened, or SDL's dummy
// driver is the one that came up, the window stays silent and says so once.
void host_audio_open(HostWindow::Impl& impl);
// The line that tells the player the window has no sound, with SDL's reason.
void host_audio_report_off(const char* why);
// Closes the device, frees the bridge and destroys its mutex (the audio part
// of HostWindow::close). Safe when the audio never opened.
void host_audio_close(HostWindow::Impl& impl);

// HostWindow::push_audio of an open window.
void host_audio_push(HostWindow::Impl& impl, const int16_t* samples, size_t count);
void host_audio_set_playing(HostWindow::Impl& impl, bool playing);
bool host_audio_playing(const HostWindow::Impl& impl);

// For HostWindow::wait_while_backgrounded: pause on entering the background;
// on returning, the direct queue is cleared (it restarts by itself) and a
// bridge-mode device resumes.
void host_audio_background(HostWindow::Impl& impl);
void host_audio_foreground(HostWindow::Impl& impl);

// SDL's audio callback in bridge mode; userdata is the HostWindow::Impl.
void host_audio_callback(void* userdata, uint8_t* stream, int bytes);

}  // namespace ostrel
