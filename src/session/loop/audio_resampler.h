// Stretches or shortens one presented frame's audio by the emulation speed
// factor, so sound keeps pace with the picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/record/emulation_speed.h"

namespace ostrel {

inline constexpr size_t kAudioResampleMax = 2048;

// Resamples `count` samples in place by linear interpolation over frames of
// two samples and returns the new count. The buffer must have room for
// kAudioResampleMax samples; the result never exceeds that. A speed of zero
// or below, or one that is not finite, counts as 1.0. Not reentrant.
size_t audio_speed_resample(int16_t* samples, size_t count);

}  // namespace ostrel
