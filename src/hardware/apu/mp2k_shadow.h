// MP2K sound driver support: the ROM scan for the driver's SoundInfo
// reference, bounds-checked views of guest memory, and the shadow mixer that
// re-mixes the driver's voices at the output rate while a verifier checks
// that its hardware-faithful twin follows the game's FIFO output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace armv4t {
class Bus;
}

namespace gba {

// A SoundInfo candidate found in the ROM: where, and the address it names.
struct SoundInfoCandidate {
    uint64_t rom_offset = 0;
    uint32_t address = 0;
};

// Literal-pool scan, then (only when that finds nothing) the CRC signature
// of the driver's main routine. Never reads past `length`.
std::vector<SoundInfoCandidate> find_sound_info(const uint8_t* rom, size_t length);

// Read-only views of ROM, EWRAM and IWRAM. Anything outside them, or a span
// that does not fit, is unreadable.
struct GuestMemoryViews {
    const uint8_t* rom = nullptr;
    uint64_t rom_size = 0;
    const uint8_t* ewram = nullptr;
    size_t ewram_size = 0;
    const uint8_t* iwram = nullptr;
    size_t iwram_size = 0;
};

// Pointer to `span` readable bytes at the guest address, or null.
const uint8_t* guest_view_ptr(const GuestMemoryViews& views, uint32_t addr, size_t span);
// Unreadable addresses read 0 and clear *ok when given.
uint8_t guest_view_read8(const GuestMemoryViews& views, uint32_t addr, bool* ok = nullptr);
uint32_t guest_view_read32(const GuestMemoryViews& views, uint32_t addr, bool* ok = nullptr);

// Appends a JSON dump of the live SoundInfo, read through `memory`.
void mp2k_sound_info_json(armv4t::Bus& memory, std::string& out);

struct Mp2kStereo {
    float right = 0.0f;
    float left = 0.0f;
};

struct Mp2kShadowVoice {
    uint8_t active = 0;
    uint32_t data = 0;  // guest address of the first sample
    uint32_t size = 0;  // samples
    uint32_t loop_start = 0;
    uint8_t loop = 0;
    uint8_t compressed = 0;
    double position = 0.0;  // samples
    double step = 0.0;      // samples per output sample
    Mp2kStereo volume_now;
    Mp2kStereo volume_next;
    int32_t cached_block = -1;
    int8_t block[64] = {};
    float held = 0.0f;
    double hold_countdown = 0.0;
};

// Result codes of Mp2kShadowVerifier::step.
enum : int {
    kVerifyNone = 0,
    kVerifyMatch = 1,
    kVerifyMismatch = 2,
};

class Mp2kShadowVerifier {
public:
    static constexpr uint32_t kWindowPoints = 1024;
    static constexpr uint32_t kDecimation = 64;

    Mp2kShadowVerifier();

    // Follows the four levels; true when a window of points is complete.
    bool accumulate(float fifo_a, float fifo_b, float canon_right, float canon_left);
    // One output sample: kVerifyNone, kVerifyMatch or kVerifyMismatch.
    int step(float fifo_a, float fifo_b, float canon_right, float canon_left);

    float follower[4] = {};  // FIFO A, FIFO B, canon right, canon left
    std::vector<float> points[4];
    uint32_t decimation = 0;
    uint32_t misses = 0;
    float gain = 1.0f;
    uint8_t calibrated = 0;
    float ratio_samples[3] = {};
    uint32_t ratio_count = 0;
    uint8_t locked = 0;
    uint32_t matches_required = 1;
    uint32_t consecutive_matches = 0;
    uint64_t degradations = 0;
    std::string message;
    float last_correlation = 0.0f;
    float last_level_ratio = 0.0f;
    uint8_t uncorrelated_level = 0;

private:
    int evaluate();
    double correlation() const;
    bool calibrate(double k, double q);
};

class Mp2kShadowMixer {
public:
    static constexpr uint32_t kVoices = 12;
    static constexpr uint32_t kReverbFrames = 16 * 1097;

    Mp2kShadowMixer();

    void set_sound_info(const std::vector<SoundInfoCandidate>& candidates);
    void capture_frame(const GuestMemoryViews& views, uint64_t shadowed, uint32_t first_candidate);
    void render_sample(const GuestMemoryViews& views, int8_t fifo_a, int8_t fifo_b, float& left, float& right,
                       std::string& message);
    bool setup_voice_wave(Mp2kShadowVoice& voice, const GuestMemoryViews& views, uint32_t channel, uint8_t type);
    float voice_sample(Mp2kShadowVoice& voice, const GuestMemoryViews& views);
    float wave_sample_at(Mp2kShadowVoice& voice, const GuestMemoryViews& views, uint32_t index);
    // Configured, live and locked: the shadow plays in place of the FIFOs.
    bool replaces_fifos() const { return configured != 0 && live != 0 && verifier.locked != 0; }

    uint32_t candidates[4] = {};
    uint8_t candidate_count = 0;
    uint8_t configured = 0;
    uint8_t live = 0;
    Mp2kShadowVoice voices[kVoices];
    uint32_t ramp_counter = 0;
    uint32_t ramp_length = 1097;
    uint64_t last_capture = 0;
    uint8_t reverb_level = 0;
    uint8_t pcm_dma_period = 7;
    std::vector<Mp2kStereo> reverb;
    uint32_t reverb_write = 0;
    Mp2kShadowVerifier verifier;
    uint8_t start_position_mode = 0;
    uint32_t mismatches = 0;
    double hold_period = 65536.0 / 13379.0;

private:
    void capture_voice(Mp2kShadowVoice& voice, const GuestMemoryViews& views, uint32_t channel, uint32_t master,
                       uint32_t pcm_freq);
};

}  // namespace gba
