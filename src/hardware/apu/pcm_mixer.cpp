// Host PCM mixer: 64 clip slots, 8 voices, one pulled stream and the game
// volume, mixed in chunks of 1,024 samples.
#include "hardware/apu/pcm_mixer.h"

#include <algorithm>
#include <new>
#include <random>
#include <vector>

namespace gba {

namespace {

// Lays up to eight clip voices and one callback-fed stream over the emulator's samples, in place,
// with all state in a single function-local static. Control calls only change that state; audio
// moves when the mix call cuts its buffer into chunks, sums every source in 32 bits and clamps
// once. A clip must be loaded and then enabled before it plays. A stream needs an init first, then
// open, enable and start, each later call presenting the handle that open returned.
constexpr uint32_t kClips = 64;
constexpr uint32_t kVoices = 8;
constexpr uint32_t kRetired = 64;
// Sizes the two stack buffers in mix_chunk, so no chunk may be longer than this.
constexpr uint64_t kChunk = 1024;
constexpr int32_t kClipRate = 65536;

struct HostMixerClip {
    std::vector<int16_t> samples;  // empty = free
    uint8_t enabled = 0;
};

struct HostMixerVoice {
    uint32_t clip = 0;  // 1-64; 0 = free
    uint32_t position = 0;
    uint32_t volume = 100;
    uint8_t loop = 0;
};

struct HostMixerStream {
    uint64_t handle = 0;
    uint32_t generation = 0;
    HostMixerStreamCallback callback = nullptr;
    uint64_t user = 0;
    uint32_t volume = 100;
    uint8_t enabled = 0;
    uint8_t playing = 0;
};

struct HostMixer {
    HostMixerClip clips[kClips];
    HostMixerVoice voices[kVoices];
    uint32_t rotating_voice = 0;
    HostMixerStream stream;
    // Ring of the last 64 handles dropped by host_mixer_unload_all; new draws are checked against
    // it so that a stale handle does not become valid again.
    uint64_t retired[kRetired] = {};
    uint32_t retired_index = 0;
    uint32_t game_volume = 100;
    uint32_t users = 0;
    uint32_t generation = 0;
};

HostMixer& mixer()
{
    static HostMixer instance;
    return instance;
}

uint32_t next_generation(HostMixer& m)
{
    ++m.generation;
    // Zero is skipped when the counter wraps, so host_mixer_init never returns 0 for a first user.
    if (m.generation == 0) m.generation = 1;
    return m.generation;
}

uint32_t clamp_volume(int32_t volume)
{
    return static_cast<uint32_t>(std::clamp(volume, 0, 200));
}

const HostMixerClip* playable_clip(const HostMixer& m, uint32_t clip)
{
    if (clip < 1 || clip > kClips) return nullptr;
    const HostMixerClip& c = m.clips[clip - 1];
    return c.samples.empty() ? nullptr : &c;
}

bool stream_handle_ok(const HostMixer& m, uint64_t handle)
{
    // The explicit zero test matters because an unopened stream also has handle 0 and would
    // otherwise compare equal.
    return handle != 0 && handle == m.stream.handle && m.stream.callback != nullptr;
}

bool retired_handle(const HostMixer& m, uint64_t handle)
{
    return std::find(std::begin(m.retired), std::end(m.retired), handle) != std::end(m.retired);
}

// Samples pulled from the stream into `pulled`; the stream stops when it
// over- or under-delivers.
uint64_t pull_stream(HostMixer& m, int16_t* pulled, uint64_t n)
{
    HostMixerStream& s = m.stream;
    if (s.playing == 0 || s.callback == nullptr || s.enabled == 0) return 0;
    std::fill(pulled, pulled + n, int16_t{0});
    const uint64_t got = s.callback(s.user, pulled, n);
    // A count above n cannot be a real sample count, so the whole pull is dropped. A short count
    // ends playback too, but its samples are still mixed: 300 of 1,024 are heard, then silence.
    if (got > n) {
        s.playing = 0;
        return 0;
    }
    if (got < n) s.playing = 0;
    return got;
}

void mix_voice(HostMixer& m, HostMixerVoice& v, int32_t* acc, uint64_t n)
{
    const HostMixerClip* clip = playable_clip(m, v.clip);
    if (clip == nullptr || clip->enabled == 0 || v.position >= clip->samples.size()) {
        // Resetting the voice puts clip back to 0, which frees it for host_mixer_play_clip.
        v = HostMixerVoice{};
        return;
    }
    const auto length = static_cast<uint32_t>(clip->samples.size());
    const auto volume = static_cast<int32_t>(v.volume);
    for (uint64_t j = 0; j < n; ++j) {
        // Volume is a percentage and the division truncates toward zero: sample 1001 at 50 adds
        // 500. The largest product, 200 * 32768, is far inside int32_t.
        acc[j] += volume * clip->samples[v.position] / 100;
        if (++v.position < length) continue;
        // Looping wraps inside the chunk, so a clip shorter than n repeats several times without a
        // gap.
        if (v.loop != 0) {
            v.position = 0;
        } else {
            v = HostMixerVoice{};
            return;
        }
    }
}

void mix_chunk(HostMixer& m, int16_t* samples, uint64_t n)
{
    int16_t pulled[kChunk];
    int32_t acc[kChunk];
    const uint64_t got = pull_stream(m, pulled, n);
    const auto game = static_cast<int32_t>(m.game_volume);
    // The game volume scales only the emulator's samples; clips and stream keep their own levels.
    for (uint64_t j = 0; j < n; ++j) acc[j] = game * samples[j] / 100;
    for (HostMixerVoice& v : m.voices)
        if (v.clip != 0) mix_voice(m, v, acc, n);
    const auto stream_volume = static_cast<int32_t>(m.stream.volume);
    for (uint64_t j = 0; j < got; ++j) acc[j] += stream_volume * pulled[j] / 100;
    // Clamping waits until everything is summed, so loud sources of opposite sign can still
    // cancel. A sum of 40000 becomes 32767.
    for (uint64_t j = 0; j < n; ++j) samples[j] = static_cast<int16_t>(std::clamp(acc[j], -32768, 32767));
}

}  // namespace

void host_mixer_mix(int16_t* samples, uint64_t count)
{
    if (samples == nullptr) return;
    HostMixer& m = mixer();
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(kChunk, count - done);
        mix_chunk(m, samples + done, n);
        done += n;
    }
}

void host_mixer_reset()
{
    host_mixer_stop_voices();
    mixer().game_volume = 100;
}

uint32_t host_mixer_init()
{
    HostMixer& m = mixer();
    const uint32_t previous = m.users++;
    // The first user starts a new generation and gets its number; later callers get the user count
    // before theirs, so the second receives 1.
    if (previous == 0) return next_generation(m);
    return previous;
}

uint32_t host_mixer_shutdown()
{
    HostMixer& m = mixer();
    // Only the count drops, and it stops at 0. Clips, voices and stream stay as they are, and
    // mixing does not look at the count.
    if (m.users > 0) --m.users;
    return m.users;
}

uint32_t host_mixer_load_clip(const int16_t* samples, uint32_t count, int32_t rate)
{
    // There is no resampling, so any rate but the mixer's own is refused.
    if (rate != kClipRate || count == 0 || samples == nullptr) return 0;
    HostMixer& m = mixer();
    for (uint32_t i = 0; i < kClips; ++i) {
        HostMixerClip& c = m.clips[i];
        if (!c.samples.empty()) continue;
        try {
            c.samples.assign(samples, samples + count);
        } catch (const std::bad_alloc&) {
            c.samples.clear();
            return 0;
        }
        c.enabled = 0;
        // Clip numbers are slot index plus one, which leaves 0 to mean failure here and a free
        // voice elsewhere.
        return i + 1;
    }
    return 0;
}

uint32_t host_mixer_enable_clip(uint32_t clip, bool on)
{
    HostMixer& m = mixer();
    if (playable_clip(m, clip) == nullptr) return 0;
    m.clips[clip - 1].enabled = on ? 1 : 0;
    if (!on) host_mixer_stop_clip_voices(clip);
    return 1;
}

uint32_t host_mixer_play_clip(uint32_t clip, int32_t volume, bool loop)
{
    HostMixer& m = mixer();
    const HostMixerClip* c = playable_clip(m, clip);
    if (c == nullptr || c->enabled == 0) return 0;
    HostMixerVoice* voice = nullptr;
    for (HostMixerVoice& v : m.voices) {
        if (v.clip == 0) {
            voice = &v;
            break;
        }
    }
    if (voice == nullptr) {
        // All busy: steal in rotation.
        voice = &m.voices[m.rotating_voice];
        // Successive steals take different voices, 0 to 7 and then 0 again. The stolen voice
        // restarts at position 0 with the new clip.
        m.rotating_voice = (m.rotating_voice + 1) % kVoices;
    }
    *voice = HostMixerVoice{clip, 0, clamp_volume(volume), static_cast<uint8_t>(loop ? 1 : 0)};
    return 1;
}

void host_mixer_stop_clip_voices(uint32_t clip)
{
    for (HostMixerVoice& v : mixer().voices)
        if (v.clip == clip) v = HostMixerVoice{};
}

void host_mixer_stop_voices()
{
    HostMixer& m = mixer();
    for (HostMixerVoice& v : m.voices) v = HostMixerVoice{};
    // The stream stays open and enabled, so host_mixer_start_stream alone can resume it.
    m.stream.playing = 0;
    m.rotating_voice = 0;
}

uint32_t host_mixer_unload_all()
{
    host_mixer_stop_voices();
    HostMixer& m = mixer();
    // Samples remain in their slots and keep their clip numbers; they are silent until enabled
    // again.
    for (HostMixerClip& c : m.clips) c.enabled = 0;
    if (m.stream.handle != 0) {
        m.retired[m.retired_index] = m.stream.handle;
        m.retired_index = (m.retired_index + 1) % kRetired;
    }
    m.stream = HostMixerStream{};
    m.game_volume = 100;
    // With no users left, host_mixer_open_stream refuses until host_mixer_init is called again.
    m.users = 0;
    return next_generation(m);
}

uint64_t host_mixer_open_stream(HostMixerStreamCallback callback, uint64_t user)
{
    HostMixer& m = mixer();
    if (callback == nullptr || m.users == 0) return 0;
    HostMixerStream& s = m.stream;
    if (s.handle != 0) {
        // A stream of an earlier generation can no longer be re-pointed.
        if (s.generation != m.generation) return 0;
        // Reopening within one generation keeps the handle but swaps the callback and clears the
        // enabled flag, so the caller must enable and start again.
        s.callback = callback;
        s.user = user;
        s.enabled = 0;
        s.playing = 0;
        s.volume = 100;
        return s.handle;
    }
    uint64_t handle = 0;
    try {
        std::random_device source;
        for (int attempt = 0; attempt < 32 && handle == 0; ++attempt) {
            const uint64_t high = source();
            const uint64_t low = source();
            const uint64_t draw = (high << 32) | (low & 0xFFFFFFFFu);
            // Draws below 0x10000, zero included, are rejected along with retired handles. High
            // word 1 and low word 2 give 0x100000002, which passes. After 32 failed draws the open
            // returns 0.
            if (draw >= 0x10000 && !retired_handle(m, draw)) handle = draw;
        }
    } catch (...) {
        // std::random_device may throw when no entropy source is available; the stream is
        // untouched at this point.
        return 0;
    }
    if (handle == 0) return 0;
    s = HostMixerStream{};
    m.game_volume = 100;
    s.handle = handle;
    s.generation = m.generation;
    s.callback = callback;
    s.user = user;
    return handle;
}

uint32_t host_mixer_enable_stream(uint64_t handle, bool on)
{
    HostMixer& m = mixer();
    if (!stream_handle_ok(m, handle)) return 0;
    m.stream.enabled = on ? 1 : 0;
    // Enabling again does not resume playback; that takes another start.
    if (!on) m.stream.playing = 0;
    return 1;
}

uint32_t host_mixer_start_stream(uint64_t handle, int32_t volume)
{
    HostMixer& m = mixer();
    if (!stream_handle_ok(m, handle) || m.stream.enabled == 0) return 0;
    m.stream.volume = clamp_volume(volume);
    m.stream.playing = 1;
    return 1;
}

uint32_t host_mixer_stop_stream(uint64_t handle)
{
    HostMixer& m = mixer();
    if (!stream_handle_ok(m, handle)) return 0;
    m.stream.playing = 0;
    return 1;
}

uint32_t host_mixer_set_game_volume(uint64_t handle, uint32_t volume)
{
    HostMixer& m = mixer();
    // Values above 100 are refused rather than clamped, unlike clip and stream volumes, which go
    // up to 200. The setting outlasts a stopped stream until a reset, an unload or a newly created
    // stream restores 100.
    if (!stream_handle_ok(m, handle) || volume > 100) return 0;
    m.game_volume = volume;
    return 1;
}

}  // namespace gba
