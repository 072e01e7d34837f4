// MP2K sound driver: ROM scan, guest memory views, the shadow mixer with
// its verifier, and the SoundInfo dump.
#include "hardware/apu/mp2k_shadow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "armv4t/bus.h"

namespace gba {

namespace {

constexpr uint32_t kSoundInfoPointer = 0x03007FF0;
constexpr uint32_t kIdentPool = 0x68736D53;  // as the ROM's literal pools hold it
constexpr uint32_t kIdentLive = 0x68736D54;  // while the driver runs
constexpr uint32_t kDriverCrcRegister = 0xD8158030;
constexpr size_t kDriverCrcSpan = 48;
constexpr size_t kDriverSoundInfoOffset = 116;

uint32_t le32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool in_ram(uint32_t a)
{
    return a >= 0x02000000 && a <= 0x03FFFFFF;
}
bool in_rom(uint32_t a)
{
    return a >= 0x08000000 && a <= 0x0DFFFFFF;
}

// ---- Reflected CRC-32 register, rolled over a fixed window ----

struct CrcTables {
    std::array<uint32_t, 256> step{};
    std::array<uint32_t, 256> leave{};  // what a byte contributes once it is 48 bytes back
    uint32_t preset_term = 0;           // what the 0xFFFFFFFF preset contributes after 48 bytes
};

uint32_t crc_byte(const CrcTables& t, uint32_t reg, uint8_t b)
{
    return (reg >> 8) ^ t.step[(reg ^ b) & 0xFF];
}

const CrcTables& crc_tables()
{
    static const CrcTables tables = [] {
        CrcTables t;
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t.step[i] = c;
        }
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t reg = crc_byte(t, 0, static_cast<uint8_t>(b));
            for (size_t k = 0; k < kDriverCrcSpan; ++k) reg = crc_byte(t, reg, 0);
            t.leave[b] = reg;
        }
        uint32_t reg = 0xFFFFFFFFu;
        for (size_t k = 0; k < kDriverCrcSpan; ++k) reg = crc_byte(t, reg, 0);
        t.preset_term = reg;
        return t;
    }();
    return tables;
}

void scan_literal_pools(const uint8_t* rom, size_t length, std::vector<SoundInfoCandidate>& out)
{
    for (size_t o = 0; o + 20 <= length; o += 4) {
        const uint8_t* p = rom + o;
        if (le32(p) != kSoundInfoPointer || le32(p + 4) != kIdentPool) continue;
        const uint32_t w2 = le32(p + 8);
        if (!in_ram(w2) || (w2 & 3) == 2 || le32(p + 12) != 0x04000006 || le32(p + 16) != 0x350) continue;
        const bool listed =
            std::any_of(out.begin(), out.end(), [&](const SoundInfoCandidate& c) { return c.address == w2; });
        if (!listed && out.size() < 4) out.push_back(SoundInfoCandidate{o, w2});
    }
}

// The driver's main routine, found by the CRC register of 48 bytes at a
// halfword offset. The register is rolled one byte at a time: it is linear
// in the data, so the byte that leaves the window is taken out again.
void scan_driver_signature(const uint8_t* rom, size_t length, std::vector<SoundInfoCandidate>& out)
{
    if (length < 52) return;
    const CrcTables& t = crc_tables();
    uint32_t body = 0;  // register of the window without the preset
    for (size_t i = 0; i < kDriverCrcSpan; ++i) body = crc_byte(t, body, rom[i]);
    for (size_t o = 0;; ++o) {
        if ((o & 1) == 0 && o + 52 <= length && (body ^ t.preset_term) == kDriverCrcRegister) {
            // A hit whose SoundInfo word would lie past the image is skipped.
            if (o + kDriverSoundInfoOffset + 4 <= length) {
                const uint32_t w = le32(rom + o + kDriverSoundInfoOffset);
                if (in_ram(w)) out.push_back(SoundInfoCandidate{o, w});
                return;
            }
        }
        if (o + 52 >= length) return;
        body = crc_byte(t, body, rom[o + kDriverCrcSpan]) ^ t.leave[rom[o]];
    }
}

}  // namespace

std::vector<SoundInfoCandidate> find_sound_info(const uint8_t* rom, size_t length)
{
    std::vector<SoundInfoCandidate> out;
    if (rom == nullptr || length < 20) return out;
    scan_literal_pools(rom, length, out);
    if (out.empty()) scan_driver_signature(rom, length, out);
    return out;
}

// ---- Guest memory views ---------------------------------------------------------

const uint8_t* guest_view_ptr(const GuestMemoryViews& views, uint32_t addr, size_t span)
{
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;
    const uint32_t region = addr >> 24;
    if (region >= 0x08 && region <= 0x0D) {
        base = views.rom;
        size = views.rom_size;
        offset = addr & 0x1FFFFFF;
    } else if (region == 0x02) {
        base = views.ewram;
        size = views.ewram_size;
        offset = addr & 0x3FFFF;
    } else if (region == 0x03) {
        base = views.iwram;
        size = views.iwram_size;
        offset = addr & 0x7FFF;
    }
    if (base == nullptr || offset > size || span > size - offset) return nullptr;
    return base + offset;
}

uint8_t guest_view_read8(const GuestMemoryViews& views, uint32_t addr, bool* ok)
{
    const uint8_t* p = guest_view_ptr(views, addr, 1);
    if (p == nullptr) {
        if (ok != nullptr) *ok = false;
        return 0;
    }
    return *p;
}

uint32_t guest_view_read32(const GuestMemoryViews& views, uint32_t addr, bool* ok)
{
    const uint8_t* p = guest_view_ptr(views, addr, 4);
    if (p == nullptr) {
        if (ok != nullptr) *ok = false;
        return 0;
    }
    return le32(p);
}

// ---- Verifier ---------------------------------------------------------------------

Mp2kShadowVerifier::Mp2kShadowVerifier()
{
    for (auto& v : points) v.reserve(kWindowPoints);
}

bool Mp2kShadowVerifier::accumulate(float fifo_a, float fifo_b, float canon_right, float canon_left)
{
    const float x[4] = {fifo_a, fifo_b, canon_right, canon_left};
    for (int i = 0; i < 4; ++i) follower[i] += (std::fabs(x[i]) - follower[i]) * 0.0075f;
    if (++decimation < kDecimation) return false;
    decimation = 0;
    for (int i = 0; i < 4; ++i) points[i].push_back(follower[i]);
    return points[0].size() >= kWindowPoints;
}

int Mp2kShadowVerifier::step(float fifo_a, float fifo_b, float canon_right, float canon_left)
{
    if (!accumulate(fifo_a, fifo_b, canon_right, canon_left)) return kVerifyNone;
    const int result = evaluate();
    for (auto& v : points) v.clear();
    return result;
}

namespace {

double mean_of(const std::vector<float>& v, size_t from, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += v[from + i];
    return s / static_cast<double>(n);
}

double squared_deviations(const std::vector<float>& v, size_t from, size_t n)
{
    const double m = mean_of(v, from, n);
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = v[from + i] - m;
        s += d * d;
    }
    return s;
}

// Pearson correlation of n points; false when either series is flat.
bool pearson(const std::vector<float>& x, size_t xf, const std::vector<float>& y, size_t yf, size_t n, double* r)
{
    const double mx = mean_of(x, xf, n);
    const double my = mean_of(y, yf, n);
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = x[xf + i] - mx;
        const double dy = y[yf + i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    if (sxx <= 1e-12 || syy <= 1e-12) return false;
    *r = sxy / std::sqrt(sxx * syy);
    return true;
}

}  // namespace

double Mp2kShadowVerifier::correlation() const
{
    constexpr size_t kMaxLag = 56;
    constexpr size_t kSpan = kWindowPoints - kMaxLag;  // 968 points
    const double flat =
        (squared_deviations(points[0], 0, kWindowPoints) + squared_deviations(points[1], 0, kWindowPoints)) /
        static_cast<double>(kWindowPoints);
    if (flat <= 1e-10) return 1.0;

    bool any = false;
    double best = 0.0;
    for (size_t lag = 0; lag <= kMaxLag; lag += 2) {
        double sum = 0.0;
        int valid = 0;
        double r = 0.0;
        if (pearson(points[0], kMaxLag, points[2], kMaxLag - lag, kSpan, &r)) {
            sum += r;
            ++valid;
        }
        if (pearson(points[1], kMaxLag, points[3], kMaxLag - lag, kSpan, &r)) {
            sum += r;
            ++valid;
        }
        if (valid == 0) continue;
        const double avg = sum / valid;
        if (!any || avg > best) best = avg;
        any = true;
    }
    return any ? best : 0.0;
}

bool Mp2kShadowVerifier::calibrate(double k, double q)
{
    if (calibrated != 0 || ratio_count >= 6) return false;
    if (k < 0.7 || q < 0.2 || q > 5.0 || (q >= 0.85 && q <= 1.15)) return false;
    ratio_samples[ratio_count < 3 ? ratio_count : ratio_count - 3] = static_cast<float>(q);
    ++ratio_count;
    if (ratio_count >= 3) {
        const double m = (double{ratio_samples[0]} + ratio_samples[1] + ratio_samples[2]) / 3.0;
        const bool steady = std::all_of(std::begin(ratio_samples), std::end(ratio_samples),
                                        [m](float s) { return std::fabs(s - m) < 0.1 * m; });
        if (steady) {
            gain = static_cast<float>(std::clamp(gain / m, 0.25, 4.0));
            calibrated = 1;
            misses = 0;
        }
    }
    return true;
}

int Mp2kShadowVerifier::evaluate()
{
    const double hw = (mean_of(points[0], 0, kWindowPoints) + mean_of(points[1], 0, kWindowPoints)) / 2.0;
    if (hw < 0.002) return kVerifyNone;
    const double q = ((mean_of(points[2], 0, kWindowPoints) + mean_of(points[3], 0, kWindowPoints)) / 2.0) / hw;
    const double k = correlation();
    last_correlation = static_cast<float>(k);
    last_level_ratio = static_cast<float>(q);
    if (calibrate(k, q)) return kVerifyNone;

    const bool match = k >= 0.5 && q >= 0.55 && q <= 1.6;
    if (locked != 0) {
        if (match) {
            if (misses > 0) --misses;
        } else if (++misses >= 3) {
            locked = 0;
            misses = 0;
            consecutive_matches = 0;
            matches_required = std::min<uint32_t>(matches_required * 2, 16);
            ++degradations;
            char text[160];
            std::snprintf(text, sizeof(text),
                          "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", k,
                          q);
            message = text;
        }
    } else if (match) {
        if (++consecutive_matches >= matches_required) {
            locked = 1;
            misses = 0;
        }
    } else {
        consecutive_matches = 0;
    }
    uncorrelated_level = (k < 0.5 && q >= 0.55 && q <= 1.6) ? 1 : 0;
    return match ? kVerifyMatch : kVerifyMismatch;
}

// ---- Shadow mixer -------------------------------------------------------------------

Mp2kShadowMixer::Mp2kShadowMixer() : reverb(kReverbFrames) {}

void Mp2kShadowMixer::set_sound_info(const std::vector<SoundInfoCandidate>& list)
{
    candidate_count = static_cast<uint8_t>(std::min<size_t>(list.size(), 4));
    for (uint32_t i = 0; i < candidate_count; ++i) {
        const uint32_t a = list[i].address;
        candidates[i] = (a & 1) != 0 ? a : a & ~3u;
    }
    configured = 1;
}

void Mp2kShadowMixer::capture_frame(const GuestMemoryViews& views, uint64_t shadowed, uint32_t first_candidate)
{
    if (configured == 0 || candidate_count == 0) return;
    if (candidate_count != 1) {
        candidates[0] = first_candidate;
        candidate_count = 1;
    }
    const uint64_t d = shadowed - last_capture;
    if (d >= 64) {
        ramp_length = static_cast<uint32_t>(std::clamp<uint64_t>(d, 256, 8192));
        ramp_counter = 0;
        last_capture = shadowed;
    }

    if (views.iwram == nullptr || views.iwram_size < 0x7FF4) return;
    const uint32_t info_addr = le32(views.iwram + 0x7FF0);
    if (!in_ram(info_addr)) return;
    const uint8_t* info = guest_view_ptr(views, info_addr, 80);
    if (info == nullptr) return;
    const uint32_t pcm_freq = le32(info + 20);
    if (le32(info) != kIdentLive || pcm_freq == 0 || le32(info + 16) == 0) return;

    reverb_level = info[5] & 0x7F;
    pcm_dma_period = std::clamp<uint8_t>(info[11], 1, 16);
    hold_period = 65536.0 / pcm_freq;
    live = 1;
    const uint32_t channels = std::max<uint32_t>(1, info[6]);
    const uint32_t master = (info[7] & 0x0F) + 1u;
    for (uint32_t i = 0; i < kVoices; ++i) {
        if (i >= channels) {
            voices[i].active = 0;
            continue;
        }
        capture_voice(voices[i], views, info_addr + 80 + 64 * i, master, pcm_freq);
    }
}

namespace {

// Envelope volume now and at the next frame; false when the voice is silent.
struct EnvelopeInput {
    uint32_t status, env, attack, decay, sustain, release, echo_volume, echo_length;
};

bool next_envelope(const EnvelopeInput& in, uint32_t* now, uint32_t* next)
{
    uint32_t e = in.env;
    uint32_t n = in.env;
    if ((in.status & 0x80) != 0) {
        if (in.attack == 255) {
            e = 255;
            n = std::max((in.decay * 255) >> 8, in.sustain);
        } else {
            e = in.attack;
            n = std::min(2 * in.attack, 255u);
        }
    } else if ((in.status & 0x04) != 0) {
        if (in.echo_length < 2) return false;
    } else if ((in.status & 0x40) != 0) {
        e = (in.env * in.release) >> 8;
        if (e > in.echo_volume) {
            n = std::max((e * in.release) >> 8, in.echo_volume);
        } else {
            if (in.echo_volume == 0) return false;
            e = n = in.echo_volume;
        }
    } else if ((in.status & 3) == 3) {
        const uint32_t sum = in.env + in.attack;
        e = std::min(sum, 255u);
        n = sum < 255 ? std::min(e + in.attack, 255u) : std::max((e * in.decay) >> 8, in.sustain);
    } else if ((in.status & 3) == 2) {
        e = (in.env * in.decay) >> 8;
        if (e > in.sustain) {
            n = std::max((e * in.decay) >> 8, in.sustain);
        } else if (in.sustain != 0) {
            e = n = in.sustain;
        } else {
            if (in.echo_volume == 0) return false;
            e = n = in.echo_volume;
        }
    }
    *now = e;
    *next = n;
    return true;
}

Mp2kStereo side_volumes(uint32_t envelope, uint32_t master, uint32_t right, uint32_t left)
{
    const uint32_t e = (envelope * master) >> 4;
    return Mp2kStereo{static_cast<float>((e * right) >> 8) / 256.0f, static_cast<float>((e * left) >> 8) / 256.0f};
}

}  // namespace

void Mp2kShadowMixer::capture_voice(Mp2kShadowVoice& voice, const GuestMemoryViews& views, uint32_t channel,
                                    uint32_t master, uint32_t pcm_freq)
{
    const uint8_t* c = guest_view_ptr(views, channel, 40);
    if (c == nullptr) {
        voice.active = 0;
        return;
    }
    const uint8_t status = c[0];
    const uint8_t type = c[1];
    if ((status & 0xC7) == 0 || (type & 7) != 0 || (type & 0x10) != 0) {
        voice.active = 0;
        return;
    }
    if ((status & 0x80) != 0 && ((status & 0x40) != 0 || !setup_voice_wave(voice, views, channel, type))) {
        voice.active = 0;
        return;
    }
    const EnvelopeInput in{status, c[9], c[4], c[5], c[6], c[7], c[12], c[13]};
    uint32_t now = 0;
    uint32_t next = 0;
    if (!next_envelope(in, &now, &next)) {
        voice.active = 0;
        return;
    }
    voice.volume_now = side_volumes(now, master, c[2], c[3]);
    voice.volume_next = side_volumes(next, master, c[2], c[3]);
    const uint32_t rate = (type & 0x08) != 0 ? pcm_freq : le32(c + 32);
    voice.step = rate / 65536.0;
    voice.active = 1;
}

bool Mp2kShadowMixer::setup_voice_wave(Mp2kShadowVoice& voice, const GuestMemoryViews& views, uint32_t channel,
                                       uint8_t type)
{
    const uint8_t* c = guest_view_ptr(views, channel, 40);
    if (c == nullptr) return false;
    const uint32_t wave = le32(c + 36);
    const uint8_t* header = guest_view_ptr(views, wave, 16);
    if (header == nullptr) return false;
    const uint32_t size = le32(header + 12);
    const uint32_t loop_start = le32(header + 8);
    if (size < 1 || size > 16777216 || loop_start > size) return false;
    const bool compressed = (type & 0x20) != 0;
    const uint64_t bytes = compressed ? (uint64_t{size} * 33 + 63) / 64 : size;
    if (wave > 0xFFFFFFFFu - 16 || guest_view_ptr(views, wave + 16, static_cast<size_t>(bytes)) == nullptr)
        return false;
    voice.data = wave + 16;
    voice.size = size;
    voice.loop_start = loop_start;
    voice.loop = header[3] >= 0x40 ? 1 : 0;
    voice.compressed = compressed ? 1 : 0;
    voice.position = start_position_mode == 1 ? static_cast<double>(std::min(size, le32(c + 24))) : 0.0;
    voice.cached_block = -1;
    return true;
}

namespace {

constexpr int8_t kDeltas[16] = {0, 1, 4, 9, 16, 25, 36, 49, -64, -49, -36, -25, -16, -9, -4, -1};

void decode_block(const uint8_t* src, int8_t* out)
{
    uint8_t s = src[0];
    out[0] = static_cast<int8_t>(s);
    for (uint32_t j = 1; j < 64; ++j) {
        const uint8_t byte = src[j / 2 + 1];
        const uint8_t nibble = (j & 1) != 0 ? (byte & 0x0F) : (byte >> 4);
        s = static_cast<uint8_t>(s + static_cast<uint8_t>(kDeltas[nibble]));
        out[j] = static_cast<int8_t>(s);
    }
}

}  // namespace

float Mp2kShadowMixer::wave_sample_at(Mp2kShadowVoice& voice, const GuestMemoryViews& views, uint32_t index)
{
    if (voice.compressed == 0) {
        const uint64_t addr = uint64_t{voice.data} + index;
        if (addr > 0xFFFFFFFFu) return 0.0f;
        return static_cast<float>(static_cast<int8_t>(guest_view_read8(views, static_cast<uint32_t>(addr))));
    }
    const auto block = static_cast<int32_t>(index / 64);
    if (voice.cached_block != block) {
        const uint64_t addr = uint64_t{voice.data} + uint64_t{index / 64} * 33;
        const uint8_t* src = addr <= 0xFFFFFFFFu ? guest_view_ptr(views, static_cast<uint32_t>(addr), 33) : nullptr;
        if (src == nullptr) return 0.0f;
        decode_block(src, voice.block);
        voice.cached_block = block;
    }
    return static_cast<float>(voice.block[index % 64]);
}

float Mp2kShadowMixer::voice_sample(Mp2kShadowVoice& voice, const GuestMemoryViews& views)
{
    double p = voice.position;
    const bool looping = voice.loop != 0 && voice.loop_start < voice.size;
    if (p >= voice.size) {
        if (!looping) return 0.0f;
        p = voice.loop_start + std::fmod(p - voice.loop_start, static_cast<double>(voice.size - voice.loop_start));
    }
    const auto k = static_cast<uint32_t>(std::floor(p));
    uint32_t next = k + 1;
    if (next >= voice.size) next = looping ? voice.loop_start : k;
    const float d = wave_sample_at(voice, views, k);
    const float g = wave_sample_at(voice, views, next);
    voice.position = p + voice.step;
    return static_cast<float>((d + (g - d) * (p - k)) / 128.0);
}

void Mp2kShadowMixer::render_sample(const GuestMemoryViews& views, int8_t fifo_a, int8_t fifo_b, float& left,
                                    float& right, std::string& message)
{
    message.clear();
    const float f = ramp_length != 0 ? std::min(1.0f, static_cast<float>(ramp_counter) / ramp_length) : 1.0f;
    if (ramp_counter != 0xFFFFFFFFu) ++ramp_counter;

    float rev = 0.0f;
    if (reverb_level != 0) {
        const uint32_t n = kReverbFrames;
        uint32_t delay = pcm_dma_period * 1097u;
        if (delay >= n) delay %= n;
        const uint32_t j = (n + reverb_write - delay) % n;
        const uint32_t j2 = j + 1 == n ? 0 : j + 1;
        rev = reverb_level / 512.0f * (reverb[j].right + reverb[j].left + reverb[j2].right + reverb[j2].left);
    }
    Mp2kStereo canon{rev, rev};
    Mp2kStereo enhanced{rev, rev};
    const float gain = verifier.gain;
    for (Mp2kShadowVoice& v : voices) {
        if (v.active == 0) continue;
        const float m = voice_sample(v, views);
        v.hold_countdown -= 1.0;
        if (v.hold_countdown <= 0.0) {
            v.held = m;
            v.hold_countdown += hold_period;
        }
        enhanced.right += m * (v.volume_now.right + (v.volume_next.right - v.volume_now.right) * f) * gain;
        enhanced.left += m * (v.volume_now.left + (v.volume_next.left - v.volume_now.left) * f) * gain;
        canon.right += v.held * v.volume_now.right * gain;
        canon.left += v.held * v.volume_now.left * gain;
    }
    canon.right = std::clamp(canon.right, -1.0f, 0.9921875f);
    canon.left = std::clamp(canon.left, -1.0f, 0.9921875f);
    reverb[reverb_write] = canon;
    reverb_write = (reverb_write + 1) % kReverbFrames;

    const int result = verifier.step(fifo_a / 128.0f, fifo_b / 128.0f, canon.right, canon.left);
    if (result == kVerifyMatch) {
        mismatches = 0;
    } else if (result == kVerifyMismatch && verifier.uncorrelated_level != 0 && verifier.locked == 0) {
        // Level right but shape wrong: try the other start position.
        if (++mismatches >= 2) {
            start_position_mode ^= 1;
            mismatches = 0;
        }
    }
    if (!verifier.message.empty()) {
        message.swap(verifier.message);
        verifier.message.clear();
    }
    left = enhanced.left * 0.25f;
    right = enhanced.right * 0.25f;
}

// ---- SoundInfo dump -----------------------------------------------------------------

namespace {

void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void append_format(std::string& out, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n > 0) out.append(text, static_cast<size_t>(std::min<int>(n, sizeof(text) - 1)));
}

const char* json_bool(bool v)
{
    return v ? "true" : "false";
}

}  // namespace

void mp2k_sound_info_json(armv4t::Bus& memory, std::string& out)
{
    const uint32_t a = memory.read32(kSoundInfoPointer);
    if (!in_ram(a)) {
        append_format(
            out, "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x%08x out of RAM\",\"sound_info\":%u}", a, a);
        return;
    }
    const uint32_t ident = memory.read32(a);
    append_format(out,
                  "{\"ok\":true,\"sound_info\":%u,\"ident\":%u,\"live\":%s,\"master_vol\":%u,\"reverb\":%u,"
                  "\"max_chans\":%u,\"pcm_freq\":%u,\"spv\":%u,\"channels\":[",
                  a, ident, json_bool(ident == kIdentLive), memory.read8(a + 7) & 0x0Fu, memory.read8(a + 5) & 0x7Fu,
                  std::clamp<uint32_t>(memory.read8(a + 6), 1, 12), memory.read32(a + 20), memory.read32(a + 16));
    bool any_corrupt = false;
    for (uint32_t i = 0; i < 12; ++i) {
        const uint32_t c = a + 80 + 64 * i;
        const uint32_t status = memory.read8(c);
        const uint32_t type = memory.read8(c + 1);
        const uint32_t count = memory.read32(c + 24);
        const uint32_t wav = memory.read32(c + 36);
        const bool active = (status & 0xC7) != 0;
        const bool region_ok = in_rom(wav) || in_ram(wav);
        bool header_ok = false;
        bool loop = false;
        uint32_t size = 0;
        uint32_t loop_start = 0;
        if (region_ok) {
            loop = memory.read16(wav + 2) >= 0x4000;
            loop_start = memory.read32(wav + 8);
            size = memory.read32(wav + 12);
            header_ok = size >= 1 && size <= 16777216 && size >= loop_start;
        }
        const uint32_t end = wav + count;
        const bool corrupt = active && (type & 7) == 0 && (!region_ok || !header_ok || (!in_rom(end) && !in_ram(end)));
        any_corrupt = any_corrupt || corrupt;
        append_format(out,
                      "%s{\"ch\":%d,\"active\":%s,\"status\":%u,\"type\":%u,\"vol_r\":%u,\"vol_l\":%u,\"env\":%u,"
                      "\"count\":%u,\"freq\":%u,\"wav\":%u,\"wav_region_ok\":%s,\"wav_hdr_ok\":%s,\"wav_size\":%u,"
                      "\"wav_loop\":%u,\"loop\":%s,\"corrupt\":%s}",
                      i == 0 ? "" : ",", static_cast<int>(i), json_bool(active), status, type,
                      static_cast<uint32_t>(memory.read8(c + 2)), static_cast<uint32_t>(memory.read8(c + 3)),
                      static_cast<uint32_t>(memory.read8(c + 9)), count, memory.read32(c + 32), wav,
                      json_bool(region_ok), json_bool(header_ok), size, loop_start, json_bool(region_ok && loop),
                      json_bool(corrupt));
    }
    append_format(out, "],\"any_corrupt\":%s}", json_bool(any_corrupt));
}

}  // namespace gba
