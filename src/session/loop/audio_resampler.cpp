// Audio speed resampler: plain linear interpolation, no filtering.
#include "session/loop/audio_resampler.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostrel {

namespace {

// Keeps a copy of the input; grows to the largest block seen.
std::vector<int16_t>& scratch()
{
    static std::vector<int16_t> buffer;
    return buffer;
}

}  // namespace

size_t audio_speed_resample(int16_t* samples, size_t count)
{
    double speed = g_emulation_speed;
    if (!std::isfinite(speed) || speed <= 0.0) speed = 1.0;
    if (speed > 0.9999 && speed < 1.0001) return count;
    if (samples == nullptr) return 0;

    std::vector<int16_t>& src = scratch();
    if (src.size() < count) src.resize(count);
    std::copy(samples, samples + count, src.begin());
    if (count < 4) return count;

    const size_t frames = count / 2;  // an odd last sample is dropped
    const double last = static_cast<double>(frames) - 1.001;
    // Capped in floating point first: a tiny speed must not overflow the cast.
    const double wanted = static_cast<double>(frames) / speed + 0.5;
    size_t out_frames = wanted >= kAudioResampleMax / 2 + 1 ? kAudioResampleMax / 2 : static_cast<size_t>(wanted);
    out_frames = std::max<size_t>(out_frames, 1);

    for (size_t i = 0; i < out_frames; ++i) {
        const double p = std::min(last, static_cast<double>(i) * speed);
        const auto g = static_cast<size_t>(p);
        const double f = p - static_cast<double>(g);
        for (size_t c = 0; c < 2; ++c) {
            const double v = src[2 * g + c] * (1.0 - f) + src[2 * g + 2 + c] * f;
            samples[2 * i + c] = static_cast<int16_t>(static_cast<int32_t>(v));
        }
    }
    return 2 * out_frames;
}

}  // namespace ostrel
