// Brings the sound unit's samples to the host's stream rate. The unit mixes
// at 32,768 Hz after reset and at 65,536, 131,072 or 262,144 Hz as SOUNDBIAS
// selects; the host mixer, the speed resampler and the window take 65,536 Hz.
// Each of those rates is the host rate doubled or halved, once or twice, so
// the conversion is a chain of 2:1 half-band stages whose history carries
// over from one frame's block to the next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

inline constexpr uint32_t kHostAudioRate = 65536;

class AudioRateConverter {
public:
    // Samples at `rate` that make at most `host_samples` at the host rate.
    static size_t inputs_for(size_t host_samples, uint32_t rate);

    // Converts `count` samples at `rate` into `out` (room for count * 65,536
    // / rate samples, rounded up) and returns how many it wrote. A change of
    // rate starts the filters afresh; a rate that is none of the four passes
    // the samples through unchanged.
    size_t convert(const int16_t* in, size_t count, uint32_t rate, int16_t* out);

private:
    // Last inputs of a stage, newest at `pos`.
    struct History {
        int32_t x[32] = {};
        uint32_t pos = 0;
        void push(int32_t v) { x[++pos & 31] = v; }
        int32_t back(uint32_t i) const { return x[(pos - i) & 31]; }
    };
    struct Halver {
        History h;
        uint8_t odd = 0;  // an output is due with every second input
    };

    void reset(uint32_t rate);
    size_t double_rate(const int16_t* in, size_t count, int16_t* out);
    static bool halve(Halver& stage, int32_t v, int16_t* out);

    uint32_t rate_ = 0;
    History up_;
    Halver down_[2];
};

}  // namespace ostrel
