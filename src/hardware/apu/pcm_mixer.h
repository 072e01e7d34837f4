// Host PCM mixer: lays host-side clips and one pulled stream (signed 16-bit
// mono at 65,536 Hz) over the emulator's samples. One process-wide instance
// without locks; callers use it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gba {

// Fills up to `count` samples; returns how many it wrote.
using HostMixerStreamCallback = uint64_t (*)(uint64_t user, int16_t* buffer, uint64_t count);

// Mixes clips, stream and the game volume into `samples` in place.
void host_mixer_mix(int16_t* samples, uint64_t count);
// Silences voices and stream and restores the game volume (after a load).
void host_mixer_reset();

uint32_t host_mixer_init();
uint32_t host_mixer_shutdown();
uint32_t host_mixer_load_clip(const int16_t* samples, uint32_t count, int32_t rate);
uint32_t host_mixer_enable_clip(uint32_t clip, bool on);
uint32_t host_mixer_play_clip(uint32_t clip, int32_t volume, bool loop);
void host_mixer_stop_clip_voices(uint32_t clip);
void host_mixer_stop_voices();
uint32_t host_mixer_unload_all();
uint64_t host_mixer_open_stream(HostMixerStreamCallback callback, uint64_t user);
uint32_t host_mixer_enable_stream(uint64_t handle, bool on);
uint32_t host_mixer_start_stream(uint64_t handle, int32_t volume);
uint32_t host_mixer_stop_stream(uint64_t handle);
uint32_t host_mixer_set_game_volume(uint64_t handle, uint32_t volume);

}  // namespace gba
