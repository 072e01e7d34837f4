// Adaptive resampling ring between a producer that pushes blocks of samples
// and an audio device that pulls at its own rate. A windowed-sinc polyphase
// filter converts the rate; a slow drift correction keeps the fill level near
// a target; short underruns are hidden by repeating the last pitch period
// with crossfades. Plain C-style interface, no locking: the caller
// serialises push and pull.
#pragma once

#include <cstdint>

namespace ostrel {

struct AudioBridgeConfig {
    int32_t channels;         // interleaved channels, 1 or 2
    double in_rate;           // Hz
    double out_rate;          // Hz
    int32_t taps;             // filter taps per phase, even, >= 4
    int32_t phases;           // fractional-position phases, >= 16
    double target_ms;         // fill level the drift correction aims at
    double max_ms;            // latency allowance sizing the ring
    double gain;              // correction per unit of relative fill error
    double limit;             // largest rate correction
    double smooth_ms;         // smoothing of the fill error
    double slew_pct;          // correction slew, percent per second
    double deadband_ms;       // half-width of the no-error band around the target
    double start_ms;          // prefill before the first output
    int32_t stretch;          // underrun concealment on
    double stretch_min_ms;    // shortest repeated period; also the correlation window
    double stretch_max_ms;    // longest repeated period
    double crossfade_ms;      // crossfade at each period wrap
    double stretch_limit_ms;  // most concealed output per underrun episode; <= 0 = no limit
};

struct AudioBridgeStats {
    uint64_t frames_pushed;
    uint64_t frames_pulled;
    uint64_t underrun_frames;
    uint64_t overflow_drops;
    uint64_t stretch_frames;
    uint64_t stretch_events;
    double fill_ms;     // at the last pull
    double correction;  // at the last pull
};

struct AudioBridge {
    AudioBridgeConfig config;
    int32_t half;
    float* table;  // phases x taps coefficients, row per phase
    float* ring;   // ring_frames x channels samples scaled to +-1
    int64_t ring_frames;
    uint64_t written;
    double read_pos;
    double step;
    double smoothed_error;
    double correction;
    double out_gain;
    int32_t started;
    double start_threshold_ms;
    float last[2];
    int32_t stretching;
    double seg_start;
    double period;
    double stretch_pos;
    uint64_t episode_frames;
    AudioBridgeStats stats;
};

void audio_bridge_default_config(AudioBridgeConfig* config);
// 0 on success; 1 null argument; 2 bad channel count; 3 taps below 4 or odd;
// 4 phases below 16; 5 a rate not positive (or not finite); 6 the table
// cannot be allocated; 7 the ring cannot be allocated.
int32_t audio_bridge_init(AudioBridge* bridge, const AudioBridgeConfig* config);
void audio_bridge_free(AudioBridge* bridge);
void audio_bridge_push(AudioBridge* bridge, const int16_t* interleaved, int32_t frames);
// Always writes exactly `frames` frames.
void audio_bridge_pull(AudioBridge* bridge, int16_t* out, int32_t frames);
double audio_bridge_buffered_ms(const AudioBridge* bridge);
void audio_bridge_stats(const AudioBridge* bridge, AudioBridgeStats* out);

}  // namespace ostrel
