// The host window's audio output: the SDL device, the audio bridge and the
// direct queue.
#pragma once

#include <cstdint>

namespace ostrel {

struct HostAudioState {};

}  // namespace ostrel
