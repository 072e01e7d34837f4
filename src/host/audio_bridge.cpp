/*
 * Turns pushed 16-bit frames into output at another rate through a ring of float samples. Push
 * advances a count of written frames, pull advances a fractional read position, and the difference
 * is the fill level that steers the step between outputs. Init has to succeed first; without a
 * ring, push does nothing and pull writes silence. When input runs out, pull loops recent input
 * without moving the read position, and past the concealment limit it fades out.
 */
#include "host/audio_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Nominal time between pulls, for the smoothing and the slew.
constexpr double kPullPeriodMs = 12.0;
constexpr double kFadeSeconds = 0.003;

// Ring slot of an absolute frame number (negative numbers count as 0).
inline int64_t ring_slot(const AudioBridge* b, int64_t frame)
{
    if (frame < 0) frame = 0;
    return frame % b->ring_frames;
}

// Filtered value per channel at input position `pos`.
inline void filter_at(const AudioBridge* b, double pos, double out[2])
{
    const int32_t taps = b->config.taps;
    const int32_t phases = b->config.phases;
    const int32_t channels = b->config.channels;
    // The whole part picks the frames and the fraction picks the table row. With 32 taps and 512
    // phases, position 100.25 gives row 128 and frames 85 to 116.
    const double ipd = std::floor(pos);
    const int64_t ip = static_cast<int64_t>(ipd);
    int32_t phase = static_cast<int32_t>(std::floor(phases * (pos - ipd)));
    phase = std::clamp(phase, 0, phases - 1);
    const float* row = b->table + static_cast<size_t>(phase) * static_cast<size_t>(taps);
    const int64_t base = ip - b->half + 1;
    double acc0 = 0.0;
    double acc1 = 0.0;
    // From frame 0 on, one remainder is enough and the slot then steps and wraps. A window that
    // begins before frame 0 needs ring_slot for each tap, because several taps can share slot 0.
    if (base >= 0) {
        int64_t slot = base % b->ring_frames;
        for (int32_t j = 0; j < taps; ++j) {
            const float* frame = b->ring + slot * channels;
            acc0 += static_cast<double>(row[j]) * frame[0];
            if (channels == 2) acc1 += static_cast<double>(row[j]) * frame[1];
            if (++slot == b->ring_frames) slot = 0;
        }
    } else {
        for (int32_t j = 0; j < taps; ++j) {
            const float* frame = b->ring + ring_slot(b, base + j) * channels;
            acc0 += static_cast<double>(row[j]) * frame[0];
            if (channels == 2) acc1 += static_cast<double>(row[j]) * frame[1];
        }
    }
    out[0] = acc0;
    out[1] = acc1;
}

// Picks the repeated period at the start of an underrun episode: the lag
// whose channel-0 window correlates best with the newest input.
double choose_period(const AudioBridge* b)
{
    const AudioBridgeConfig& c = b->config;
    const int64_t written = static_cast<int64_t>(b->written);
    const int64_t half = b->half;
    // The last position whose filter window is filled: the window reaches half frames ahead, and
    // the newest frame is written - 1.
    const int64_t end = std::max(written - half - 1, half + 2);
    int64_t min_p = static_cast<int64_t>(std::floor(c.stretch_min_ms * c.in_rate / 1000.0));
    if (min_p < 2) min_p = 1;
    const int64_t max_p = static_cast<int64_t>(std::floor(c.in_rate * c.stretch_max_ms / 1000.0));
    const int64_t oldest = std::max(half, written + half + 2 - b->ring_frames);
    // The longest lag shrinks until the compared window, min_p frames long and p frames back, lies
    // in kept history. With the default config the lags run from 240 to 1200 frames.
    int64_t p = std::max(max_p, min_p);
    while (min_p < p && end - p - min_p < oldest) --p;
    if (!(end - (p + min_p) >= oldest && min_p <= p)) return static_cast<double>(min_p);

    const int32_t channels = c.channels;
    double best = -1e30;
    int64_t best_lag = min_p;
    for (int64_t lag = min_p; lag <= p; ++lag) {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        int64_t sa = ring_slot(b, end);
        int64_t sb = ring_slot(b, end - lag);
        for (int64_t k = 0; k < min_p; ++k) {
            const double va = b->ring[sa * channels];
            const double vb = b->ring[sb * channels];
            ab += va * vb;
            aa += va * va;
            bb += vb * vb;
            sa = sa == 0 ? b->ring_frames - 1 : sa - 1;
            sb = sb == 0 ? b->ring_frames - 1 : sb - 1;
        }
        // Dividing by both energies keeps a loud passage from winning by level alone. The small
        // constant avoids 0 / 0 on silence, where every score is 0 and the strict comparison keeps
        // the shortest lag.
        const double score = ab / (std::sqrt(aa * bb) + 1e-9);
        if (score > best) {
            best = score;
            best_lag = lag;
        }
    }
    return static_cast<double>(best_lag);
}

}  // namespace

void audio_bridge_default_config(AudioBridgeConfig* config)
{
    if (config == nullptr) return;
    *config = AudioBridgeConfig{};
    config->channels = 2;
    config->in_rate = 48000.0;
    config->out_rate = 48000.0;
    config->taps = 32;
    config->phases = 512;
    config->target_ms = 50.0;
    config->max_ms = 150.0;
    config->gain = 0.02;
    config->limit = 0.005;
    config->smooth_ms = 75.0;
    config->slew_pct = 0.75;
    config->deadband_ms = 1.0;
    config->start_ms = 0.0;
    config->stretch = 1;
    config->stretch_min_ms = 5.0;
    config->stretch_max_ms = 25.0;
    config->crossfade_ms = 4.0;
    config->stretch_limit_ms = 80.0;
}

int32_t audio_bridge_init(AudioBridge* bridge, const AudioBridgeConfig* config)
{
    if (bridge == nullptr || config == nullptr) return 1;
    // Old buffers are not freed here, so a bridge in use must go through audio_bridge_free first.
    // The config must not lie inside the bridge, as it is copied after the clearing.
    std::memset(bridge, 0, sizeof(*bridge));
    bridge->config = *config;
    const AudioBridgeConfig& c = bridge->config;
    if (c.channels != 1 && c.channels != 2) return 2;
    if (c.taps < 4 || (c.taps % 2) != 0) return 3;
    if (c.phases < 16) return 4;
    if (!(c.in_rate > 0.0) || !(c.out_rate > 0.0) || !std::isfinite(c.in_rate) || !std::isfinite(c.out_rate)) {
        return 5;
    }

    bridge->half = c.taps / 2;
    const size_t coefficients = static_cast<size_t>(c.phases) * static_cast<size_t>(c.taps);
    bridge->table = static_cast<float*>(std::calloc(coefficients, sizeof(float)));
    if (bridge->table == nullptr) return 6;

    // Cutoff as a share of the input's Nyquist frequency. When the output is slower it shrinks
    // with the ratio to hold back aliases: 48000 to 44100 Hz gives about 0.845.
    const double fc = c.out_rate < c.in_rate ? 0.92 * c.out_rate / c.in_rate : 0.92;
    const double half = bridge->half;
    for (int32_t p = 0; p < c.phases; ++p) {
        float* row = bridge->table + static_cast<size_t>(p) * static_cast<size_t>(c.taps);
        double sum = 0.0;
        for (int32_t j = 0; j < c.taps; ++j) {
            const double x = j - half + 1.0 - static_cast<double>(p) / c.phases;
            const double u = x / half;
            const double w = std::fabs(u) < 1.0
                                 ? 0.42 - 0.5 * std::cos(kPi * (u + 1.0)) + 0.08 * std::cos(2.0 * kPi * (u + 1.0))
                                 : 0.0;
            const double arg = kPi * x * fc;
            const double s = std::fabs(x * fc) < 1e-9 ? 1.0 : std::sin(arg) / arg;
            row[j] = static_cast<float>(w * s * fc);
            sum += row[j];
        }
        // Each row is scaled to sum to 1, so a constant input keeps its level whichever phase is
        // used.
        if (sum > 1e-12) {
            for (int32_t j = 0; j < c.taps; ++j) row[j] = static_cast<float>(row[j] / sum);
        }
    }

    // The ring leaves at least 40 ms above the start and target levels. Defaults give 150 ms,
    // which is 7200 frames, plus 34 for the filter: 7234.
    double span_ms = std::max({c.start_ms + 40.0, c.target_ms + 40.0, c.max_ms});
    double frames = std::floor(span_ms * c.in_rate / 1000.0);
    if (frames < 0.0) frames = 0.0;
    frames += c.taps + 2.0;
    // Past this the byte count no longer fits; the allocation fails anyway.
    const double most_frames = 9.0e15 / c.channels;
    if (!(frames <= most_frames)) {
        audio_bridge_free(bridge);
        return 7;
    }
    bridge->ring_frames = static_cast<int64_t>(frames);
    bridge->ring = static_cast<float*>(
        std::calloc(static_cast<size_t>(bridge->ring_frames) * static_cast<size_t>(c.channels), sizeof(float)));
    if (bridge->ring == nullptr) {
        audio_bridge_free(bridge);
        return 7;
    }
    bridge->written = 0;
    // The first position whose window begins at frame 0. It lies ahead of the write count until
    // input arrives, so the fill computations clamp at 0.
    bridge->read_pos = half - 1.0;
    bridge->step = c.in_rate / c.out_rate;
    bridge->start_threshold_ms = std::max(c.start_ms, c.target_ms);
    return 0;
}

// Can be called again, since freeing null does nothing. Afterwards push returns at once and pull
// writes silence, because both test the ring pointer.
void audio_bridge_free(AudioBridge* bridge)
{
    if (bridge == nullptr) return;
    std::free(bridge->table);
    std::free(bridge->ring);
    bridge->table = nullptr;
    bridge->ring = nullptr;
    bridge->ring_frames = 0;
}

void audio_bridge_push(AudioBridge* bridge, const int16_t* interleaved, int32_t frames)
{
    if (bridge == nullptr || bridge->ring == nullptr || interleaved == nullptr || frames <= 0) return;
    const int32_t channels = bridge->config.channels;
    const double full = static_cast<double>(bridge->ring_frames - 1);
    int64_t slot = static_cast<int64_t>(bridge->written % static_cast<uint64_t>(bridge->ring_frames));
    for (int32_t f = 0; f < frames; ++f) {
        // A full ring gives up its oldest unread frame: the read position moves on by one for each
        // frame written, so a long block keeps its newest samples.
        if (static_cast<double>(bridge->written) - bridge->read_pos >= full) {
            bridge->read_pos += 1.0;
            ++bridge->stats.overflow_drops;
        }
        float* dst = bridge->ring + slot * channels;
        for (int32_t ch = 0; ch < channels; ++ch) {
            dst[ch] = static_cast<float>(interleaved[f * channels + ch] * (1.0 / 32768.0));
        }
        ++bridge->written;
        if (++slot == bridge->ring_frames) slot = 0;
    }
    bridge->stats.frames_pushed += static_cast<uint64_t>(frames);
}

void audio_bridge_pull(AudioBridge* bridge, int16_t* out, int32_t frames)
{
    if (bridge == nullptr || out == nullptr || frames < 0) return;
    const int32_t channels = bridge->config.channels;
    if (bridge->ring == nullptr) {
        std::memset(out, 0, static_cast<size_t>(frames) * (channels == 2 ? 2u : 1u) * sizeof(int16_t));
        return;
    }
    AudioBridge& b = *bridge;
    const AudioBridgeConfig& c = b.config;

    const double fill_ms = std::max(0.0, static_cast<double>(b.written) - b.read_pos) * 1000.0 / c.in_rate;
    b.stats.fill_ms = fill_ms;
    if (!b.started && fill_ms >= b.start_threshold_ms) b.started = 1;

    double e = 0.0;
    if (c.target_ms > 0.0) {
        // Relative error, positive when too much is buffered. At 60 ms against a target of 50 it
        // is 0.2; the first smoothing step from 0 takes 12 / 87 of that, about 0.028, and the
        // default gain asks for a correction near 0.00055.
        e = (fill_ms - c.target_ms) / c.target_ms;
        if (c.target_ms - c.deadband_ms < fill_ms && fill_ms < c.target_ms + c.deadband_ms) e = 0.0;
    }
    b.smoothed_error += (e - b.smoothed_error) * kPullPeriodMs / (c.smooth_ms + kPullPeriodMs);
    const double wanted = std::clamp(b.smoothed_error * c.gain, -c.limit, c.limit);
    // At most 0.00009 per pull with the default slew. Each pull counts as 12 ms, however many
    // frames it asks for.
    const double slew = c.slew_pct / 100.0 * (kPullPeriodMs / 1000.0);
    b.correction += std::clamp(wanted - b.correction, -slew, slew);
    if (!std::isfinite(b.correction)) b.correction = 0.0;
    b.stats.correction = b.correction;
    b.step = (1.0 + b.correction) * c.in_rate / c.out_rate;
    if (!(b.step > 0.0) || !std::isfinite(b.step)) b.step = c.in_rate / c.out_rate;

    const double fade_step = 1.0 / (c.out_rate * kFadeSeconds);
    const double xf = std::max(1.0, c.in_rate * c.crossfade_ms / 1000.0);
    // Counted in output frames: 80 ms at 48000 Hz is 3840. The 0 does not mean a limit of zero,
    // since the loop tests stretch_limit_ms before it looks at the cap.
    const uint64_t episode_cap =
        c.stretch_limit_ms > 0.0 ? static_cast<uint64_t>(std::floor(c.stretch_limit_ms * c.out_rate / 1000.0)) : 0;
    const int64_t written = static_cast<int64_t>(b.written);
    const int64_t half = b.half;

    for (int32_t f = 0; f < frames; ++f) {
        const int64_t ip = static_cast<int64_t>(std::floor(b.read_pos));
        double value[2] = {0.0, 0.0};
        double target = 1.0;
        // The window spans ip - half + 1 to ip + half, and both ends must be written input. Real
        // input also ends an episode, so the next gap searches for a new period.
        if (b.started && ip + half < written && ip - half >= -1) {
            b.stretching = 0;
            b.episode_frames = 0;
            filter_at(&b, b.read_pos, value);
            b.read_pos += b.step;
        } else if (b.started && c.stretch && !(c.stretch_limit_ms > 0.0 && b.episode_frames >= episode_cap) &&
                   written > 2 * half + 4) {
            if (!b.stretching) {
                const int64_t end = std::max(written - half - 1, half + 2);
                b.period = choose_period(&b);
                b.seg_start = std::max(static_cast<double>(half), static_cast<double>(end) - b.period);
                b.stretch_pos = b.seg_start;
                b.stretching = 1;
                ++b.stats.stretch_events;
            }
            filter_at(&b, b.stretch_pos, value);
            const double seg_end = b.seg_start + b.period;
            const double over = b.stretch_pos - (seg_end - xf);
            // Over the last xf frames the sound one period earlier is blended in. At the wrap it
            // has full weight and sits at the segment start, so the jump back is continuous. With
            // a period of 480 and xf of 192, blending starts 288 frames in.
            if (over > 0.0 && b.period > xf) {
                double other[2];
                filter_at(&b, b.stretch_pos - b.period, other);
                const double t = std::min(1.0, over / xf);
                value[0] = value[0] * (1.0 - t) + other[0] * t;
                value[1] = value[1] * (1.0 - t) + other[1] * t;
            }
            b.stretch_pos += b.step;
            if (b.stretch_pos >= seg_end) b.stretch_pos -= b.period;
            ++b.stats.stretch_frames;
            ++b.episode_frames;
        } else {
            // Reached before the start, or when a gap cannot or may no longer be concealed. The
            // last value is held while the gain falls, because a jump to silence would click.
            value[0] = b.last[0];
            value[1] = b.last[1];
            target = 0.0;
            if (b.started && ip + half >= written) ++b.stats.underrun_frames;
        }
        if (target > 0.0) {
            b.last[0] = static_cast<float>(value[0]);
            b.last[1] = static_cast<float>(value[1]);
        }
        // One fade step per output frame, 1/144 at 48000 Hz, so a full fade takes 144 frames. The
        // gain starts from 0, which also fades in the first sound.
        if (b.out_gain < target) {
            b.out_gain = std::min(target, b.out_gain + fade_step);
        } else if (b.out_gain > target) {
            b.out_gain = std::max(target, b.out_gain - fade_step);
        }
        for (int32_t ch = 0; ch < channels; ++ch) {
            const double v = std::clamp(value[ch] * b.out_gain * 32768.0, -32768.0, 32767.0);
            out[f * channels + ch] = static_cast<int16_t>(std::lrint(v));
        }
    }
    b.stats.frames_pulled += static_cast<uint64_t>(frames);
}

// Gives the fill level at the time of the call, while stats.fill_ms keeps the value from the start
// of the last pull.
double audio_bridge_buffered_ms(const AudioBridge* bridge)
{
    if (bridge == nullptr || !(bridge->config.in_rate > 0.0)) return 0.0;
    return std::max(0.0, static_cast<double>(bridge->written) - bridge->read_pos) * 1000.0 / bridge->config.in_rate;
}

void audio_bridge_stats(const AudioBridge* bridge, AudioBridgeStats* out)
{
    if (out == nullptr) return;
    if (bridge == nullptr) {
        *out = AudioBridgeStats{};
        return;
    }
    *out = bridge->stats;
}

}  // namespace ostrel
