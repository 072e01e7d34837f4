#include "session/record/audio_rate.h"

#include <algorithm>

namespace ostrel {

namespace {

// Odd taps 1, 3, ..., 11 of a 23-tap Blackman-windowed half-band low-pass at
// a scale of 65,536: the centre tap is 32,768 and each side sums to 16,384.
// Flat to within 0.1 dB up to 0.15 of the rate it runs at, -55 dB from 0.35.
constexpr int32_t kHalfBand[6] = {20276, -5378, 2003, -659, 154, -12};
constexpr uint32_t kDelay = 11;  // centre of the 23 taps

int16_t to_sample(int64_t scaled)
{
    const int64_t v = (scaled + 32768) >> 16;
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

}  // namespace

size_t AudioRateConverter::inputs_for(size_t host_samples, uint32_t rate)
{
    switch (rate) {
    case kHostAudioRate / 2: return host_samples / 2;
    case kHostAudioRate * 2: return host_samples * 2;
    case kHostAudioRate * 4: return host_samples * 4;
    default: return host_samples;
    }
}

void AudioRateConverter::reset(uint32_t rate)
{
    rate_ = rate;
    up_ = History{};
    down_[0] = Halver{};
    down_[1] = Halver{};
}

// Six inputs late, each input gives two outputs: an earlier input as it is,
// and the point halfway to the input after it, from the six inputs on
// either side of that point.
size_t AudioRateConverter::double_rate(const int16_t* in, size_t count, int16_t* out)
{
    for (size_t i = 0; i < count; ++i) {
        up_.push(in[i]);
        // Halfway between back(6) and back(5).
        int64_t acc = 0;
        for (uint32_t j = 0; j < 6; ++j) {
            acc += int64_t{2 * kHalfBand[j]} * (up_.back(6 + j) + up_.back(5 - j));
        }
        out[2 * i] = static_cast<int16_t>(up_.back(6));
        out[2 * i + 1] = to_sample(acc);
    }
    return 2 * count;
}

bool AudioRateConverter::halve(Halver& stage, int32_t v, int16_t* out)
{
    stage.h.push(v);
    stage.odd ^= 1;
    if (stage.odd == 0) return false;
    int64_t acc = int64_t{32768} * stage.h.back(kDelay);
    for (uint32_t j = 0; j < 6; ++j) {
        acc += int64_t{kHalfBand[j]} * (stage.h.back(kDelay - 1 - 2 * j) + stage.h.back(kDelay + 1 + 2 * j));
    }
    *out = to_sample(acc);
    return true;
}

size_t AudioRateConverter::convert(const int16_t* in, size_t count, uint32_t rate, int16_t* out)
{
    if (rate != rate_) reset(rate);
    switch (rate) {
    case kHostAudioRate / 2: return double_rate(in, count, out);
    case kHostAudioRate * 2: {
        size_t n = 0;
        for (size_t i = 0; i < count; ++i) n += halve(down_[0], in[i], out + n) ? 1 : 0;
        return n;
    }
    case kHostAudioRate * 4: {
        size_t n = 0;
        for (size_t i = 0; i < count; ++i) {
            int16_t half = 0;
            if (halve(down_[0], in[i], &half)) n += halve(down_[1], half, out + n) ? 1 : 0;
        }
        return n;
    }
    default: std::copy(in, in + count, out); return count;
    }
}

}  // namespace ostrel
