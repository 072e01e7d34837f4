// The host window's audio output: the SDL device, the audio bridge and the
// direct queue. The session pushes signed 16-bit mono samples at 65,536 Hz;
// in bridge mode SDL's audio thread pulls them through the device's callback,
// in direct-queue mode (OSTREL_AUDIO_DIRECT) they go to SDL_QueueAudio.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/audio_bridge.h"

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

// Opens the audio device (the audio subsystem is initialised before). In
// bridge mode SDL's audio thread calls `callback` with `userdata`, which
// pulls through host_audio_pull. When the device cannot be opened, or SDL's
// dummy driver is the one that came up, the output stays silent and says so
// once.
void host_audio_open(HostAudioState& audio, SDL_AudioCallback callback, void* userdata);
// The line that tells the player the window has no sound, with SDL's reason.
void host_audio_report_off(const char* why);
// Closes the device, frees the bridge and destroys its mutex. Safe when the
// audio never opened.
void host_audio_close(HostAudioState& audio);

// One push of samples at `volume` percent.
void host_audio_push(HostAudioState& audio, int32_t volume, const int16_t* samples, size_t count);
void host_audio_set_playing(HostAudioState& audio, bool playing);
bool host_audio_playing(const HostAudioState& audio);

// Pause on entering the background; on returning, the direct queue is
// cleared (it restarts by itself) and a bridge-mode device resumes.
void host_audio_background(HostAudioState& audio);
void host_audio_foreground(HostAudioState& audio);

// The bridge-mode callback's work: bytes / 2 mono frames from the bridge,
// silence when there is no audio or its bridge is not ready.
void host_audio_pull(HostAudioState* audio, uint8_t* stream, int bytes);

}  // namespace ostrel
