/*
 * Sends mono 16-bit samples to an SDL audio device by one of two routes, chosen when the device is
 * opened. In bridge mode a push goes into the audio bridge under bridge_mutex, and SDL's audio
 * thread draws it out through host_audio_pull. In direct mode a push is queued with SDL, and the
 * device stays paused until the queue passes its start level, again after each underrun. The
 * device id and the ready flag gate the later calls, so samples pushed before a successful open
 * are dropped.
 */
#include "host/host_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/heal/self_heal.h"

namespace ostrel {

namespace {

constexpr int kGameRate = 65536;
// Asked of SDL as the device buffer: 1,024 samples at 65,536 Hz last 15.625 ms.
constexpr uint16_t kDeviceBufferSamples = 1024;
// The direct queue starts once it holds more than this (8,192 samples).
constexpr uint32_t kDirectStartBytes = 16383;
// Pushes from one probe line to the next, on either route.
constexpr uint64_t kProbeEvery = 120;
// Largest single SDL_QueueAudio call, in samples.
constexpr size_t kQueueChunkSamples = size_t{1} << 28;

// Set, non-empty and not beginning with '0'.
bool env_on(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// The environment is read on the first call and the answer kept, so changing the variable later
// has no effect.
bool probe_direct()
{
    static const bool on = env_on("OSTREL_AUDIO_PROBE");
    return on;
}

bool probe_bridge()
{
    static const bool on = env_on("OSTREL_AUDIO_PROBE");
    return on;
}

// Two bytes per mono sample: 16,384 bytes at 65,536 Hz are 16,384 / 131.072 = 125 ms. A rate of
// zero gives 0 instead of a division by zero.
double queue_ms(uint32_t bytes, int32_t device_rate)
{
    const double per_ms = device_rate * 2.0 / 1000.0;
    return per_ms > 0.0 ? bytes / per_ms : 0.0;
}

// Queues one block and runs the start and stop of the device. An empty queue found while playing
// is an underrun: the device is paused again so that the queue can build up to the start level
// before sound resumes.
void push_direct(HostAudioState& a, const int16_t* data, size_t count)
{
    uint32_t queued = SDL_GetQueuedAudioSize(a.device);
    if (queued == 0 && a.direct_playing) {
        ++a.direct_underruns;
        a.direct_playing = 0;
        SDL_PauseAudioDevice(a.device, 1);
    }
    // The low mark is taken before this push adds its samples and the high mark after it, so
    // together they span the swing of the queue.
    a.queue_min_bytes = std::min(a.queue_min_bytes, queued);
    for (size_t done = 0; done < count;) {
        // SDL takes the length as 32-bit bytes; a full chunk of 2^28 samples is 2^29 bytes, which
        // fits.
        const size_t n = std::min(count - done, kQueueChunkSamples);
        if (SDL_QueueAudio(a.device, data + done, static_cast<Uint32>(n * sizeof(int16_t))) != 0) {
            static bool reported = false;
            if (!reported) {
                reported = true;
                std::fprintf(stderr, "host_window: SDL_QueueAudio failed: %s\n", SDL_GetError());
            }
            // A failed call leaves the push out of the statistics and does not start the device.
            // Chunks queued before the failure stay queued.
            return;
        }
        done += n;
    }
    queued = SDL_GetQueuedAudioSize(a.device);
    a.queue_max_bytes = std::max(a.queue_max_bytes, queued);
    ++a.direct_pushes;
    a.direct_samples += count;
    // Pushes of 1,024 samples add 2,048 bytes each, so from an empty queue the eighth brings it to
    // 16,384 bytes and starts playback.
    if (!a.direct_playing && queued > kDirectStartBytes) {
        a.direct_playing = 1;
        SDL_PauseAudioDevice(a.device, 0);
    }
    if (!probe_direct()) return;
    for (size_t i = 0; i < count; ++i) {
        const int32_t v = data[i];
        if (v != 0) ++a.probe_nonzero;
        // v is 32 bits wide, so negating -32,768 gives 32,768 without overflow.
        a.probe_peak = std::max(a.probe_peak, v < 0 ? -v : v);
        a.probe_sum_squares += static_cast<double>(v) * v;
    }
    a.probe_samples += count;
    if (a.direct_pushes % kProbeEvery != 0) return;
    const double rms =
        a.probe_samples > 0 ? std::sqrt(a.probe_sum_squares / static_cast<double>(a.probe_samples)) : 0.0;
    std::fprintf(stderr,
                 "[gba-audio-probe] direct pushes=%llu audio=%.1fs queue=%.1fms min=%.1fms max=%.1fms underrun=%llu "
                 "block_nonzero=%zu/%zu rms=%.1f peak=%d\n",
                 static_cast<unsigned long long>(a.direct_pushes), a.direct_samples / static_cast<double>(kGameRate),
                 queue_ms(queued, a.device_rate), queue_ms(a.queue_min_bytes, a.device_rate),
                 queue_ms(a.queue_max_bytes, a.device_rate), static_cast<unsigned long long>(a.direct_underruns),
                 static_cast<size_t>(a.probe_nonzero), static_cast<size_t>(a.probe_samples), rms, a.probe_peak);
    // Level figures cover only the pushes since the last line, while pushes, audio time and
    // underruns keep running totals. The queue marks restart from the present level, not from
    // zero.
    a.probe_samples = 0;
    a.probe_nonzero = 0;
    a.probe_sum_squares = 0.0;
    a.probe_peak = 0;
    a.queue_min_bytes = queued;
    a.queue_max_bytes = queued;
}

// What the bridge probe line shows, copied under the bridge mutex.
struct BridgeProbe {
    AudioBridgeStats stats;
    double fill_ms;
    double out_rate;
};

// Prints running totals, except the bracketed compile time, which is the growth since the previous
// line. On the first line that growth equals the total, as the stored value starts at zero.
void print_bridge_probe(const BridgeProbe& p, uint64_t pushes, uint64_t samples)
{
    static uint64_t previous_compile_ns = 0;
    const double audio_s = samples / static_cast<double>(kGameRate);
    const double underrun_rate = audio_s > 0.0 ? p.stats.underrun_frames / audio_s : 0.0;
    const double stretch_ms = p.out_rate > 0.0 ? p.stats.stretch_frames * 1000.0 / p.out_rate : 0.0;
    const uint64_t compile_ns = self_heal_compile_time_ns();
    // The values are unsigned, so a counter that went backwards is shown as no growth instead of a
    // huge number.
    const uint64_t compile_delta = compile_ns >= previous_compile_ns ? compile_ns - previous_compile_ns : 0;
    previous_compile_ns = compile_ns;
    std::fprintf(stderr,
                 "[gba-audio-probe] pushes=%llu audio=%.1fs bridge_underrun=%llu(%.2f/s) stretch=%.0fms(ev=%llu) "
                 "overflow_drops=%llu fill_ms=%.1f corr=%+.3f%% gt_compile=%.1fms(+%.1fms)\n",
                 static_cast<unsigned long long>(pushes), audio_s,
                 static_cast<unsigned long long>(p.stats.underrun_frames), underrun_rate, stretch_ms,
                 static_cast<unsigned long long>(p.stats.stretch_events),
                 static_cast<unsigned long long>(p.stats.overflow_drops), p.fill_ms, p.stats.correction * 100.0,
                 compile_ns / 1e6, compile_delta / 1e6);
}

// Statistics are copied while the mutex is held and printed after it is released, so a slow stderr
// does not keep the audio thread waiting in host_audio_pull.
void push_bridge(HostAudioState& a, const int16_t* data, size_t count)
{
    const bool probe = probe_bridge();
    BridgeProbe copy{};
    SDL_LockMutex(a.bridge_mutex);
    for (size_t done = 0; done < count;) {
        // The bridge takes a signed 32-bit count, so a longer block is split.
        const size_t n = std::min<size_t>(count - done, INT32_MAX);
        audio_bridge_push(&a.bridge, data + done, static_cast<int32_t>(n));
        done += n;
    }
    if (probe) {
        audio_bridge_stats(&a.bridge, &copy.stats);
        copy.fill_ms = audio_bridge_buffered_ms(&a.bridge);
        copy.out_rate = a.bridge.config.out_rate;
    }
    SDL_UnlockMutex(a.bridge_mutex);
    if (!probe) return;
    static uint64_t pushes = 0;
    static uint64_t samples = 0;
    ++pushes;
    samples += count;
    if (pushes % kProbeEvery == 0) print_bridge_probe(copy, pushes, samples);
}

}  // namespace

// Only the output rate depends on the device; the input side is fixed to the mono stream that
// host_audio_push receives.
AudioBridgeConfig host_audio_bridge_config(double out_rate)
{
    AudioBridgeConfig c{};
    c.channels = 1;
    c.in_rate = kGameRate;
    c.out_rate = out_rate;
    c.taps = 32;
    c.phases = 512;
    c.target_ms = 60.0;
    c.max_ms = 150.0;
    c.gain = 0.02;
    c.limit = 0.005;
    c.smooth_ms = 75.0;
    c.slew_pct = 0.75;
    c.deadband_ms = 1.0;
    c.start_ms = 250.0;
    c.stretch = 1;
    c.stretch_min_ms = 5.0;
    c.stretch_max_ms = 25.0;
    c.crossfade_ms = 4.0;
    c.stretch_limit_ms = 80.0;
    return c;
}

// A second call with a device open changes nothing. SDL opens devices paused, so the callback does
// not run until the bridge has been set up and the last line unpauses it.
void host_audio_open(HostAudioState& a, SDL_AudioCallback callback, void* userdata)
{
    if (a.device != 0) return;
    a.direct = env_on("OSTREL_AUDIO_DIRECT") ? 1 : 0;
    a.direct_playing = 0;
    a.device_rate = kGameRate;
    // Starts at the largest value so that the first push's level replaces it.
    a.queue_min_bytes = 0xFFFFFFFFu;
    a.queue_max_bytes = 0;

    SDL_AudioSpec want{};
    want.freq = kGameRate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    want.samples = kDeviceBufferSamples;
    // SDL_QueueAudio works only on a device opened without a callback, so the direct route leaves
    // it null.
    if (!a.direct) {
        want.callback = callback;
        want.userdata = userdata;
    }
    const char* name = std::getenv("OSTREL_AUDIO_DEVICE");
    // A null name asks SDL for the default device; an empty variable counts as unset.
    if (name != nullptr && name[0] == '\0') name = nullptr;
    SDL_AudioSpec have{};
    // In bridge mode the device may keep its own rate, since the bridge is configured with it
    // below. The direct route permits no change, so SDL converts from the requested format itself.
    const SDL_AudioDeviceID device =
        SDL_OpenAudioDevice(name, 0, &want, &have, a.direct ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device == 0) {
        host_audio_report_off(SDL_GetError());
        return;
    }
    a.device = device;
    const char* driver = SDL_GetCurrentAudioDriver();
    // The dummy driver opens, and plays nothing.
    if (driver != nullptr && std::strcmp(driver, "dummy") == 0)
        host_audio_report_off("SDL's audio driver is \"dummy\"");
    // A frame's push is at most 2,048 samples; keep the volume copy allocation-free.
    a.scratch.reserve(2048);

    if (a.direct) {
        a.device_rate = have.freq;
        std::fprintf(stderr, "host_window: audio=direct-queue driver=%s device=%s format=%dHz mono S16 quantum=%u\n",
                     driver ? driver : "(unknown)", name ? name : "(default)", have.freq,
                     static_cast<unsigned>(have.samples));
        if (env_on("OSTREL_AUDIO_PROBE")) {
            const int n = SDL_GetNumAudioDevices(0);
            for (int i = 0; i < n; ++i) {
                const char* listed = SDL_GetAudioDeviceName(i, 0);
                std::fprintf(stderr, "host_window: audio_device[%d]=%s\n", i, listed ? listed : "(unknown)");
            }
        }
        return;  // paused until a push fills the queue
    }

    a.bridge_mutex = SDL_CreateMutex();
    const AudioBridgeConfig config = host_audio_bridge_config(have.freq);
    // If the mutex or the bridge cannot be set up, the device still runs: pulls give silence and
    // pushes are dropped.
    if (a.bridge_mutex != nullptr && audio_bridge_init(&a.bridge, &config) == 0) a.bridge_ready = 1;
    SDL_PauseAudioDevice(device, 0);
}

void host_audio_report_off(const char* why)
{
    std::fprintf(stderr, "host_window: sound is off: %s\n", why != nullptr && why[0] != '\0' ? why : "no audio device");
    std::fflush(stderr);
}

// The device goes first, because closing it ends the callback that uses the bridge and the mutex.
// Cleared handles and flags make a repeated call harmless.
void host_audio_close(HostAudioState& a)
{
    if (a.device != 0) {
        SDL_CloseAudioDevice(a.device);
        a.device = 0;
    }
    if (a.bridge_ready) {
        audio_bridge_free(&a.bridge);
        a.bridge_ready = 0;
    }
    if (a.bridge_mutex != nullptr) {
        SDL_DestroyMutex(a.bridge_mutex);
        a.bridge_mutex = nullptr;
    }
    a.direct_playing = 0;
}

void host_audio_push(HostAudioState& a, int32_t volume, const int16_t* samples, size_t count)
{
    if (count == 0 || samples == nullptr || a.device == 0) return;
    const int16_t* data = samples;
    // At 100 percent the caller's samples are passed on uncopied. Otherwise they are scaled with
    // truncation toward zero: -3 at 50 percent becomes -1.
    if (volume != 100) {
        if (a.scratch.size() < count) a.scratch.resize(count);
        for (size_t i = 0; i < count; ++i) a.scratch[i] = static_cast<int16_t>(samples[i] * volume / 100);
        data = a.scratch.data();
    }
    if (a.direct) {
        push_direct(a, data, count);
    } else if (a.bridge_ready) {
        push_bridge(a, data, count);
    }
}

void host_audio_set_playing(HostAudioState& a, bool playing)
{
    if (a.device != 0) SDL_PauseAudioDevice(a.device, playing ? 0 : 1);
}

// Also false while a direct queue is still filling, because the device is paused then.
bool host_audio_playing(const HostAudioState& a)
{
    return a.device != 0 && SDL_GetAudioDeviceStatus(a.device) == SDL_AUDIO_PLAYING;
}

void host_audio_background(HostAudioState& a)
{
    if (a.device != 0) SDL_PauseAudioDevice(a.device, 1);
}

void host_audio_foreground(HostAudioState& a)
{
    if (a.device == 0) return;
    if (a.direct) {
        // Old sound is discarded and the device left paused; the push that next passes the start
        // level resumes it. Clearing direct_playing also keeps the emptied queue from counting as
        // an underrun.
        SDL_ClearQueuedAudio(a.device);
        a.direct_playing = 0;
    } else {
        SDL_PauseAudioDevice(a.device, 0);
    }
}

// Runs on SDL's audio thread and fills the whole buffer in every valid case, since SDL plays
// whatever it holds.
void host_audio_pull(HostAudioState* audio, uint8_t* stream, int bytes)
{
    if (stream == nullptr || bytes <= 0) return;
    if (audio == nullptr || !audio->bridge_ready) {
        std::memset(stream, 0, static_cast<size_t>(bytes));
        return;
    }
    HostAudioState& a = *audio;
    SDL_LockMutex(a.bridge_mutex);
    audio_bridge_pull(&a.bridge, reinterpret_cast<int16_t*>(stream), bytes / 2);
    SDL_UnlockMutex(a.bridge_mutex);
    // An odd last byte is half a sample that the bridge was not asked for, so it is zeroed here.
    if (bytes % 2 != 0) stream[bytes - 1] = 0;
}

}  // namespace ostrel
