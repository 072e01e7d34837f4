// MP2K sound driver: ROM scan, guest memory views, the shadow mixer's
// capture and voices, the verifier's lock and fallback, and the SoundInfo
// dump, all on synthetic ROM and driver state.
#include "hardware/apu/mp2k_shadow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"

namespace {

using gba::GuestMemoryViews;
using gba::Mp2kShadowMixer;
using gba::Mp2kShadowVerifier;
using gba::SoundInfoCandidate;

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The five words of the driver's literal pool.
void put_pattern(std::vector<uint8_t>& rom, size_t at, uint32_t sound_info)
{
    const uint32_t words[5] = {0x03007FF0, 0x68736D53, sound_info, 0x04000006, 0x350};
    for (int i = 0; i < 5; ++i) put32(rom.data() + at + 4 * i, words[i]);
}

// ---- ROM scan: literal pools --------------------------------------------------

TEST(FindSoundInfo, SameAddressTwiceIsOneEntry)
{
    std::vector<uint8_t> rom(0x1000);
    put_pattern(rom, 0x100, 0x03001230);
    put_pattern(rom, 0x800, 0x03001230);
    const auto found = gba::find_sound_info(rom.data(), rom.size());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rom_offset, 0x100u);
    EXPECT_EQ(found[0].address, 0x03001230u);
}

TEST(FindSoundInfo, AtMostFourDifferentAddressesInRomOrder)
{
    std::vector<uint8_t> rom(0x1000);
    for (uint32_t i = 0; i < 5; ++i) put_pattern(rom, 0x100 + 0x40 * i, 0x02000000 + 0x100 * i);
    const auto found = gba::find_sound_info(rom.data(), rom.size());
    ASSERT_EQ(found.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(found[i].address, 0x02000000 + 0x100 * i);
}

TEST(FindSoundInfo, AddressRules)
{
    struct Case {
        uint32_t address;
        bool accepted;
    };
    for (const Case c :
         {Case{0x03007FF0, true}, Case{0x03007FF1, true}, Case{0x03007FF3, true}, Case{0x03007FF2, false},
          Case{0x02000000, true}, Case{0x03FFFFFC, true}, Case{0x01FFFFFC, false}, Case{0x04000000, false}}) {
        std::vector<uint8_t> rom(0x100);
        put_pattern(rom, 0x40, c.address);
        EXPECT_EQ(gba::find_sound_info(rom.data(), rom.size()).size(), c.accepted ? 1u : 0u) << std::hex << c.address;
    }
}

TEST(FindSoundInfo, PatternMustBeWordAlignedAndWhole)
{
    std::vector<uint8_t> rom(0x100);
    put_pattern(rom, 0x42, 0x03000000);
    EXPECT_TRUE(gba::find_sound_info(rom.data(), rom.size()).empty());

    // Ending exactly at the end of the image counts; one byte short does not.
    std::vector<uint8_t> tight(0x40 + 20);
    put_pattern(tight, 0x40, 0x03000000);
    EXPECT_EQ(gba::find_sound_info(tight.data(), tight.size()).size(), 1u);
    EXPECT_TRUE(gba::find_sound_info(tight.data(), tight.size() - 1).empty());

    EXPECT_TRUE(gba::find_sound_info(nullptr, 0x1000).empty());
    EXPECT_TRUE(gba::find_sound_info(tight.data(), 19).empty());
}

// ---- ROM scan: driver signature -------------------------------------------------

// Reflected CRC-32 register (preset 0xFFFFFFFF, no final inversion), bit by bit.
uint32_t crc_register(const uint8_t* p, size_t n)
{
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return r;
}

uint32_t crc_table(uint32_t i)
{
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    return c;
}

// Writes 48 bytes at `at` whose register ends at the driver's signature
// value: 44 filler bytes, then 4 bytes chosen by running the CRC backwards.
void put_signature(std::vector<uint8_t>& rom, size_t at, uint8_t seed)
{
    constexpr uint32_t kTarget = 0xD8158030;
    for (size_t i = 0; i < 44; ++i) rom[at + i] = static_cast<uint8_t>(seed + 7 * i);
    uint32_t index[4] = {};
    uint32_t reg = kTarget;
    for (int k = 3; k >= 0; --k) {
        uint32_t i = 0;
        while ((crc_table(i) >> 24) != (reg >> 24)) ++i;
        index[k] = i;
        reg = (reg ^ crc_table(i)) << 8;
    }
    uint32_t r = crc_register(rom.data() + at, 44);
    for (int k = 0; k < 4; ++k) {
        rom[at + 44 + k] = static_cast<uint8_t>((r ^ index[k]) & 0xFF);
        r = (r >> 8) ^ crc_table(index[k]);
    }
    ASSERT_EQ(crc_register(rom.data() + at, 48), kTarget);
}

TEST(FindSoundInfo, DriverSignatureWhenNoLiteralPoolMatches)
{
    std::vector<uint8_t> rom(0x2000);
    put_signature(rom, 0x1002, 3);
    put32(rom.data() + 0x1002 + 116, 0x03000F00);
    const auto found = gba::find_sound_info(rom.data(), rom.size());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rom_offset, 0x1002u);
    EXPECT_EQ(found[0].address, 0x03000F00u);

    // With a literal pool present the signature is not looked for.
    put_pattern(rom, 0x200, 0x02001000);
    const auto pooled = gba::find_sound_info(rom.data(), rom.size());
    ASSERT_EQ(pooled.size(), 1u);
    EXPECT_EQ(pooled[0].address, 0x02001000u);
}

TEST(FindSoundInfo, FirstSignatureDecidesAndOddOffsetsAreNotTried)
{
    std::vector<uint8_t> rom(0x2000);
    put_signature(rom, 0x401, 5);  // odd: never a candidate
    put32(rom.data() + 0x401 + 116, 0x03000100);
    put_signature(rom, 0x800, 9);
    put32(rom.data() + 0x800 + 116, 0x08000000);  // not RAM: the scan stops empty
    put_signature(rom, 0x1000, 11);
    put32(rom.data() + 0x1000 + 116, 0x03000200);
    EXPECT_TRUE(gba::find_sound_info(rom.data(), rom.size()).empty());
}

TEST(FindSoundInfo, SignatureWhoseWordLiesPastTheImageIsSkipped)
{
    // The image ends 60 bytes after the signature: its SoundInfo word at
    // +116 is outside. The heap block is exactly that size, so a read past
    // it would be caught by the sanitizer build.
    std::vector<uint8_t> tail(0x300);
    put_signature(tail, 0x100, 1);
    put32(tail.data() + 0x100 + 116, 0x03000300);
    put_signature(tail, 0x300 - 60, 2);
    auto image = std::make_unique<uint8_t[]>(0x300);
    std::memcpy(image.get(), tail.data(), 0x300);
    // The first hit is usable and decides.
    auto found = gba::find_sound_info(image.get(), 0x300);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rom_offset, 0x100u);
    // Without it only the cut-off hit is left: skipped, nothing found.
    std::memset(image.get() + 0x100, 0, 48);
    found = gba::find_sound_info(image.get(), 0x300);
    EXPECT_TRUE(found.empty());
}

// ---- Guest memory views ------------------------------------------------------------

struct GuestMemory {
    std::vector<uint8_t> rom = std::vector<uint8_t>(0x10000);
    std::vector<uint8_t> ewram = std::vector<uint8_t>(0x40000);
    std::vector<uint8_t> iwram = std::vector<uint8_t>(0x8000);

    GuestMemoryViews views() const
    {
        return GuestMemoryViews{rom.data(), rom.size(), ewram.data(), ewram.size(), iwram.data(), iwram.size()};
    }
};

TEST(GuestViews, RegionsMirrorsAndBounds)
{
    GuestMemory m;
    m.rom[0x1234] = 0x11;
    m.ewram[0x10] = 0x22;
    m.iwram[0x7FFF] = 0x33;
    const GuestMemoryViews v = m.views();
    EXPECT_EQ(gba::guest_view_read8(v, 0x08001234), 0x11);
    EXPECT_EQ(gba::guest_view_read8(v, 0x0C001234), 0x11);  // wait-state mirror
    EXPECT_EQ(gba::guest_view_read8(v, 0x02040010), 0x22);  // EWRAM mirror
    EXPECT_EQ(gba::guest_view_read8(v, 0x03007FFF), 0x33);
    EXPECT_NE(gba::guest_view_ptr(v, 0x03007FFC, 4), nullptr);
    EXPECT_EQ(gba::guest_view_ptr(v, 0x03007FFD, 4), nullptr);  // span leaves the view
    EXPECT_EQ(gba::guest_view_ptr(v, 0x0800FFFF, 2), nullptr);  // past the ROM image
    EXPECT_EQ(gba::guest_view_ptr(v, 0x08010000, 1), nullptr);
    bool ok = true;
    EXPECT_EQ(gba::guest_view_read32(v, 0x04000000, &ok), 0u);
    EXPECT_FALSE(ok);
    ok = true;
    gba::guest_view_read8(v, 0x0E000000, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(gba::guest_view_ptr(GuestMemoryViews{}, 0x02000000, 1), nullptr);
}

// ---- Synthetic driver state -----------------------------------------------------------

constexpr uint32_t kInfoAddr = 0x02000100;
constexpr uint32_t kIdentLive = 0x68736D54;
constexpr uint32_t kWaveRom = 0x1000;  // ROM offset of the square-wave sample

class DriverState : public ::testing::Test {
public:
    void SetUp() override
    {
        put32(m.iwram.data() + 0x7FF0, kInfoAddr);
        write_info(13379, 12, 15);
        // 256-sample looping wave: 128 x +64, then 128 x -64.
        uint8_t* w = m.rom.data() + kWaveRom;
        w[3] = 0x40;
        put32(w + 8, 0);
        put32(w + 12, 256);
        for (int i = 0; i < 256; ++i) w[16 + i] = static_cast<uint8_t>(i < 128 ? 64 : -64);
    }

    uint8_t* info() { return m.ewram.data() + (kInfoAddr & 0x3FFFF); }
    uint8_t* channel(uint32_t i) { return info() + 80 + 64 * i; }

    void write_info(uint32_t pcm_freq, uint8_t channels, uint8_t master, uint8_t reverb = 0, uint8_t dma = 7)
    {
        put32(info(), kIdentLive);
        info()[5] = reverb;
        info()[6] = channels;
        info()[7] = master;
        info()[11] = dma;
        put32(info() + 16, 7);  // samples per frame
        put32(info() + 20, pcm_freq);
    }

    struct Channel {
        uint8_t status = 0x01;
        uint8_t type = 0x00;
        uint8_t right = 255;
        uint8_t left = 255;
        uint8_t attack = 0, decay = 0, sustain = 0, release = 0;
        uint8_t env = 255;
        uint8_t echo_volume = 0, echo_length = 0;
        uint32_t count = 0;
        uint32_t freq = 65536;
        uint32_t wave = 0x08000000 + kWaveRom;
    };

    void write_channel(uint32_t i, const Channel& c)
    {
        uint8_t* p = channel(i);
        std::memset(p, 0, 64);
        p[0] = c.status;
        p[1] = c.type;
        p[2] = c.right;
        p[3] = c.left;
        p[4] = c.attack;
        p[5] = c.decay;
        p[6] = c.sustain;
        p[7] = c.release;
        p[9] = c.env;
        p[12] = c.echo_volume;
        p[13] = c.echo_length;
        put32(p + 24, c.count);
        put32(p + 32, c.freq);
        put32(p + 36, c.wave);
    }

    Mp2kShadowMixer& armed_mixer()
    {
        mixer.set_sound_info({SoundInfoCandidate{0, kInfoAddr}});
        return mixer;
    }

    GuestMemory m;
    Mp2kShadowMixer mixer;
};

// ---- Capture ------------------------------------------------------------------------------

struct EnvelopeCase {
    uint8_t status;
    uint8_t env, attack, decay, sustain, release, echo_volume, echo_length;
    int now;  // envelope volume, -1 = voice inactive
    int next;
    const char* what;
};

class CaptureEnvelopeTest : public DriverState, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(CaptureEnvelopeTest, EnvelopeNowAndAtTheNextFrame)
{
    const EnvelopeCase e = GetParam();
    Channel c;
    c.status = e.status;
    c.env = e.env;
    c.attack = e.attack;
    c.decay = e.decay;
    c.sustain = e.sustain;
    c.release = e.release;
    c.echo_volume = e.echo_volume;
    c.echo_length = e.echo_length;
    c.right = 128;
    c.left = 64;
    write_channel(0, c);
    armed_mixer().capture_frame(m.views(), 1000, kInfoAddr);
    const gba::Mp2kShadowVoice& v = mixer.voices[0];
    if (e.now < 0) {
        EXPECT_EQ(v.active, 0) << e.what;
        return;
    }
    ASSERT_EQ(v.active, 1) << e.what;
    // Master 15 + 1 = 16 leaves the envelope as it is; sides scale by /256.
    EXPECT_FLOAT_EQ(v.volume_now.right, static_cast<float>((e.now * 128) >> 8) / 256.0f) << e.what;
    EXPECT_FLOAT_EQ(v.volume_now.left, static_cast<float>((e.now * 64) >> 8) / 256.0f) << e.what;
    EXPECT_FLOAT_EQ(v.volume_next.right, static_cast<float>((e.next * 128) >> 8) / 256.0f) << e.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureEnvelopeTest,
    ::testing::Values(EnvelopeCase{0x80, 0, 255, 200, 100, 0, 0, 0, 255, 199,
                                   "start, attack 255: toward decay x 255 >> 8"},
                      EnvelopeCase{0x80, 0, 255, 50, 100, 0, 0, 0, 255, 100, "start, attack 255: sustain floor"},
                      EnvelopeCase{0x80, 0, 100, 0, 0, 0, 0, 0, 100, 200, "start: attack doubles"},
                      EnvelopeCase{0x80, 0, 200, 0, 0, 0, 0, 0, 200, 255, "start: doubling caps at 255"},
                      EnvelopeCase{0xC0, 0, 255, 0, 0, 0, 0, 0, -1, 0, "start and stop together"},
                      EnvelopeCase{0x04, 77, 0, 0, 0, 0, 0, 2, 77, 77, "echo"},
                      EnvelopeCase{0x04, 77, 0, 0, 0, 0, 0, 1, -1, 0, "echo too short"},
                      EnvelopeCase{0x40, 200, 0, 0, 0, 128, 10, 0, 100, 50, "release above the echo volume"},
                      EnvelopeCase{0x40, 10, 0, 0, 0, 128, 20, 0, 20, 20, "release down to the echo volume"},
                      EnvelopeCase{0x40, 1, 0, 0, 0, 128, 0, 0, -1, 0, "released to silence"},
                      EnvelopeCase{0x03, 100, 100, 0, 0, 0, 0, 0, 200, 255, "attack"},
                      EnvelopeCase{0x03, 200, 100, 128, 50, 0, 0, 0, 255, 127, "attack reaches the top: decay next"},
                      EnvelopeCase{0x02, 200, 0, 128, 50, 0, 0, 0, 100, 50, "decay"},
                      EnvelopeCase{0x02, 80, 0, 128, 50, 0, 0, 0, 50, 50, "decay at the sustain level"},
                      EnvelopeCase{0x02, 80, 0, 128, 0, 0, 30, 0, 40, 20, "decay, no sustain"},
                      EnvelopeCase{0x02, 1, 0, 128, 0, 0, 30, 0, 30, 30, "decayed out, no sustain: echo volume"},
                      EnvelopeCase{0x02, 1, 0, 128, 0, 0, 0, 0, -1, 0, "decay to silence"},
                      EnvelopeCase{0x01, 150, 0, 0, 0, 0, 0, 0, 150, 150, "sustain"},
                      EnvelopeCase{0x00, 150, 0, 0, 0, 0, 0, 0, -1, 0, "idle channel"},
                      EnvelopeCase{0x08, 150, 0, 0, 0, 0, 0, 0, -1, 0, "status bit 3 alone is not active"}));

TEST_F(DriverState, CaptureReadsTheDriverSettings)
{
    write_info(10512, 3, 7, 0xC5, 30);
    Channel c;
    c.type = 0x08;  // fixed frequency: the PCM rate
    write_channel(0, c);
    c.type = 0x00;
    c.freq = 32768;
    write_channel(1, c);
    write_channel(3, c);  // beyond the three channels
    armed_mixer().capture_frame(m.views(), 5000, kInfoAddr);
    EXPECT_EQ(mixer.live, 1);
    EXPECT_EQ(mixer.reverb_level, 0x45);
    EXPECT_EQ(mixer.pcm_dma_period, 16);
    EXPECT_DOUBLE_EQ(mixer.hold_period, 65536.0 / 10512.0);
    EXPECT_DOUBLE_EQ(mixer.voices[0].step, 10512.0 / 65536.0);
    EXPECT_DOUBLE_EQ(mixer.voices[1].step, 0.5);
    EXPECT_EQ(mixer.voices[3].active, 0);
    // Master volume 7: (7 + 1) / 16 of the envelope.
    EXPECT_FLOAT_EQ(mixer.voices[1].volume_now.right, static_cast<float>((127 * 255) >> 8) / 256.0f);
    EXPECT_EQ(mixer.ramp_length, 5000u);
    EXPECT_EQ(mixer.ramp_counter, 0u);

    info()[11] = 0;
    mixer.capture_frame(m.views(), 5010, kInfoAddr);  // too soon for a new ramp
    EXPECT_EQ(mixer.pcm_dma_period, 1);
    EXPECT_EQ(mixer.ramp_length, 5000u);
    mixer.capture_frame(m.views(), 5010 + 20000, kInfoAddr);
    EXPECT_EQ(mixer.ramp_length, 8192u);
}

TEST_F(DriverState, CaptureIsSkippedForUnusableSoundInfo)
{
    struct Case {
        const char* what;
        void (*spoil)(DriverState&);
    };
    const Case cases[] = {
        {"not live", [](DriverState& s) { put32(s.info(), 0x68736D53); }},
        {"no PCM rate", [](DriverState& s) { put32(s.info() + 20, 0); }},
        {"no samples per frame", [](DriverState& s) { put32(s.info() + 16, 0); }},
        {"pointer outside RAM", [](DriverState& s) { put32(s.m.iwram.data() + 0x7FF0, 0x08000000); }},
        {"record cut by the end of EWRAM", [](DriverState& s) { put32(s.m.iwram.data() + 0x7FF0, 0x0203FFC0); }},
    };
    for (const Case& c : cases) {
        SetUp();
        Channel ch;
        write_channel(0, ch);
        c.spoil(*this);
        Mp2kShadowMixer fresh;
        fresh.set_sound_info({SoundInfoCandidate{0, kInfoAddr}});
        fresh.voices[0].active = 1;
        fresh.voices[0].step = 0.25;
        fresh.capture_frame(m.views(), 100, kInfoAddr);
        EXPECT_EQ(fresh.live, 0) << c.what;
        EXPECT_EQ(fresh.voices[0].active, 1) << c.what;  // voices keep their state
        EXPECT_DOUBLE_EQ(fresh.voices[0].step, 0.25) << c.what;
    }
    // Unconfigured: nothing at all.
    Mp2kShadowMixer idle;
    idle.capture_frame(m.views(), 100, kInfoAddr);
    EXPECT_EQ(idle.live, 0);
}

TEST_F(DriverState, CandidatesAreRoundedAndNarrowedToTheFirst)
{
    mixer.set_sound_info({SoundInfoCandidate{0, 0x03000102}, SoundInfoCandidate{0, 0x03000201},
                          SoundInfoCandidate{0, 0x03000300}, SoundInfoCandidate{0, 0x03000400},
                          SoundInfoCandidate{0, 0x03000500}});
    EXPECT_EQ(mixer.candidate_count, 4);
    EXPECT_EQ(mixer.candidates[0], 0x03000100u);
    EXPECT_EQ(mixer.candidates[1], 0x03000201u);
    mixer.capture_frame(m.views(), 0, mixer.candidates[0]);
    EXPECT_EQ(mixer.candidate_count, 1);
    EXPECT_EQ(mixer.candidates[0], 0x03000100u);
}

TEST_F(DriverState, WaveChecksAtTheStart)
{
    struct Case {
        uint32_t size;
        uint32_t loop_start;
        uint32_t wave;
        uint8_t type;
        bool ok;
        const char* what;
    };
    for (const Case c :
         {Case{256, 0, 0x08000000 + kWaveRom, 0, true, "good"}, Case{0, 0, 0x08000000 + kWaveRom, 0, false, "empty"},
          Case{256, 257, 0x08000000 + kWaveRom, 0, false, "loop past the end"},
          Case{0x10000, 0, 0x08000000 + kWaveRom, 0, false, "data past the ROM image"},
          Case{16777217, 0, 0x08000000 + kWaveRom, 0, false, "too long"},
          Case{0x1000, 0, 0x08000000 + kWaveRom, 0x20, true, "compressed: 33 bytes per 64"},
          Case{0x20000, 0, 0x08000000 + kWaveRom, 0x20, false, "compressed, cut by the image"},
          Case{256, 0, 0x0400FF00, 0, false, "header in I/O"}}) {
        put32(m.rom.data() + kWaveRom + 12, c.size);
        put32(m.rom.data() + kWaveRom + 8, c.loop_start);
        Channel ch;
        ch.status = 0x80;
        ch.attack = 255;
        ch.type = c.type;
        ch.wave = c.wave;
        write_channel(0, ch);
        armed_mixer().capture_frame(m.views(), 0, kInfoAddr);
        EXPECT_EQ(mixer.voices[0].active, c.ok ? 1 : 0) << c.what;
    }
}

TEST_F(DriverState, StartPositionModeOneStartsAtTheChannelCount)
{
    Channel ch;
    ch.status = 0x80;
    ch.attack = 255;
    ch.count = 40;
    write_channel(0, ch);
    armed_mixer().capture_frame(m.views(), 0, kInfoAddr);
    EXPECT_DOUBLE_EQ(mixer.voices[0].position, 0.0);
    mixer.start_position_mode = 1;
    mixer.capture_frame(m.views(), 0, kInfoAddr);
    EXPECT_DOUBLE_EQ(mixer.voices[0].position, 40.0);
    ch.count = 9999;
    write_channel(0, ch);
    mixer.capture_frame(m.views(), 0, kInfoAddr);
    EXPECT_DOUBLE_EQ(mixer.voices[0].position, 256.0);  // at most the size
}

// ---- Voices ---------------------------------------------------------------------------------

class VoiceTest : public DriverState {
protected:
    gba::Mp2kShadowVoice voice(uint32_t rom_offset, uint32_t size, uint32_t loop_start, bool loop, double step)
    {
        gba::Mp2kShadowVoice v;
        v.active = 1;
        v.data = 0x08000000 + rom_offset;
        v.size = size;
        v.loop_start = loop_start;
        v.loop = loop ? 1 : 0;
        v.step = step;
        return v;
    }
};

TEST_F(VoiceTest, NonLoopingVoiceEndsInSilenceAndStays)
{
    const int8_t data[4] = {16, 32, -64, 8};
    std::memcpy(m.rom.data() + 0x3000, data, 4);
    auto v = voice(0x3000, 4, 0, false, 1.0);
    std::vector<float> out;
    for (int i = 0; i < 7; ++i) out.push_back(mixer.voice_sample(v, m.views()));
    EXPECT_EQ(out, (std::vector<float>{16 / 128.0f, 32 / 128.0f, -64 / 128.0f, 8 / 128.0f, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(v.position, 4.0);
}

TEST_F(VoiceTest, InterpolatesBetweenNeighbours)
{
    const int8_t data[3] = {0, 64, -64};
    std::memcpy(m.rom.data() + 0x3000, data, 3);
    auto v = voice(0x3000, 3, 0, false, 0.25);
    std::vector<float> out;
    for (int i = 0; i < 12; ++i) out.push_back(mixer.voice_sample(v, m.views()) * 128.0f);
    // The last sample has no partner beyond the end: it holds.
    EXPECT_EQ(out, (std::vector<float>{0, 16, 32, 48, 64, 32, 0, -32, -64, -64, -64, -64}));
}

TEST_F(VoiceTest, LoopingVoiceWrapsIntoTheLoop)
{
    for (int i = 0; i < 8; ++i) m.rom[0x3000 + i] = static_cast<uint8_t>(10 * i);
    auto v = voice(0x3000, 8, 4, true, 1.5);
    std::vector<float> out;
    for (int i = 0; i < 10; ++i) out.push_back(mixer.voice_sample(v, m.views()) * 128.0f);
    // Positions 0, 1.5, ... 6, 7.5 (partner: loop start), 9 -> 5, 6.5, 8 -> 4, 5.5, 7, 8.5 -> 4.5
    EXPECT_EQ(out, (std::vector<float>{0, 15, 30, 45, 60, 55, 50, 65, 40, 55}));
}

TEST_F(VoiceTest, CompressedBlocksDecodeByDeltaNibbles)
{
    const int kDelta[16] = {0, 1, 4, 9, 16, 25, 36, 49, -64, -49, -36, -25, -16, -9, -4, -1};
    uint8_t block[66];
    block[0] = 100;  // block 0 starts at 100
    for (int i = 1; i < 33; ++i) block[i] = static_cast<uint8_t>(i * 37);
    block[33] = static_cast<uint8_t>(-7);  // block 1 starts at -7
    for (int i = 34; i < 66; ++i) block[i] = 0x7F;
    std::memcpy(m.rom.data() + 0x4000, block, sizeof(block));

    std::vector<int> expected(128);
    for (int b = 0; b < 2; ++b) {
        int s = static_cast<int8_t>(block[33 * b]);
        expected[64 * b] = s;
        for (int k = 1; k < 64; ++k) {
            const uint8_t byte = block[33 * b + k / 2 + 1];
            s = static_cast<int8_t>(s + kDelta[(k & 1) ? (byte & 15) : (byte >> 4)]);  // wraps at 8 bits
            expected[64 * b + k] = s;
        }
    }
    auto v = voice(0x4000, 128, 0, false, 1.0);
    v.compressed = 1;
    for (uint32_t k = 0; k < 128; ++k) ASSERT_EQ(mixer.wave_sample_at(v, m.views(), k), expected[k]) << k;
    EXPECT_EQ(v.cached_block, 1);

    // A block that cannot be read whole reads 0.
    auto cut = voice(0x10000 - 40, 128, 0, false, 1.0);
    cut.compressed = 1;
    EXPECT_EQ(mixer.wave_sample_at(cut, m.views(), 70), 0.0f);
    EXPECT_EQ(cut.cached_block, -1);
}

// ---- Verifier ---------------------------------------------------------------------------------

// Feeds whole windows of constant levels; returns each window's result.
int window(Mp2kShadowVerifier& v, float fifo, float canon)
{
    int result = gba::kVerifyNone;
    for (uint32_t i = 0; i < 64 * 1024; ++i) {
        const int r = v.step(fifo, -fifo, canon, -canon);
        if (i + 1 < 64 * 1024) {
            EXPECT_EQ(r, gba::kVerifyNone);
        } else {
            result = r;
        }
    }
    return result;
}

TEST(Verifier, MatchingWindowLocksAndThreeMismatchesDegrade)
{
    Mp2kShadowVerifier v;
    window(v, 0.5f, 0.5f);  // followers settle
    EXPECT_EQ(window(v, 0.5f, 0.5f), gba::kVerifyMatch);
    EXPECT_EQ(v.locked, 1);
    EXPECT_FLOAT_EQ(v.last_correlation, 1.0f);

    EXPECT_EQ(window(v, 0.5f, 0.05f), gba::kVerifyMismatch);
    EXPECT_EQ(window(v, 0.5f, 0.05f), gba::kVerifyMismatch);
    EXPECT_EQ(v.locked, 1);
    EXPECT_TRUE(v.message.empty());
    EXPECT_EQ(window(v, 0.5f, 0.05f), gba::kVerifyMismatch);
    EXPECT_EQ(v.locked, 0);
    EXPECT_EQ(v.degradations, 1u);
    EXPECT_EQ(v.matches_required, 2u);
    EXPECT_EQ(v.message, "shadow/canon correlation 1.00, level ratio 0.10 (driver variant or unsupported feature)");
}

TEST(Verifier, EachDegradationDoublesTheMatchesNeededUpToSixteen)
{
    Mp2kShadowVerifier v;
    window(v, 0.5f, 0.5f);
    uint32_t required = 1;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        v.message.clear();
        for (uint32_t i = 1; i < required; ++i) {
            window(v, 0.5f, 0.5f);
            ASSERT_EQ(v.locked, 0);
        }
        window(v, 0.5f, 0.5f);
        ASSERT_EQ(v.locked, 1);
        for (int i = 0; i < 3; ++i) window(v, 0.5f, 0.05f);
        ASSERT_EQ(v.locked, 0);
        required = std::min(required * 2, 16u);
        EXPECT_EQ(v.matches_required, required);
    }
    EXPECT_EQ(v.degradations, 6u);
}

TEST(Verifier, MatchesInBetweenWorkOffMisses)
{
    Mp2kShadowVerifier v;
    window(v, 0.5f, 0.5f);
    window(v, 0.5f, 0.5f);
    ASSERT_EQ(v.locked, 1);
    for (int i = 0; i < 4; ++i) {
        window(v, 0.5f, 0.05f);
        window(v, 0.5f, 0.05f);
        window(v, 0.5f, 0.5f);
        window(v, 0.5f, 0.5f);
    }
    EXPECT_EQ(v.locked, 1);
    EXPECT_EQ(v.degradations, 0u);
}

TEST(Verifier, SilenceGivesNoResult)
{
    Mp2kShadowVerifier v;
    EXPECT_EQ(window(v, 0.001f, 0.5f), gba::kVerifyNone);
    EXPECT_EQ(window(v, 0.001f, 0.5f), gba::kVerifyNone);
    EXPECT_EQ(v.locked, 0);
}

TEST(Verifier, SteadyLevelOffsetCalibratesTheGain)
{
    Mp2kShadowVerifier v;
    window(v, 0.25f, 0.5f);
    // Three windows at ratio 2 are calibration samples, without a result.
    EXPECT_EQ(window(v, 0.25f, 0.5f), gba::kVerifyNone);
    EXPECT_EQ(window(v, 0.25f, 0.5f), gba::kVerifyNone);
    EXPECT_EQ(v.calibrated, 0);
    EXPECT_EQ(window(v, 0.25f, 0.5f), gba::kVerifyNone);
    EXPECT_EQ(v.calibrated, 1);
    EXPECT_NEAR(v.gain, 0.5f, 1e-3);
    // Calibrated once: the same ratio is now judged (and fails).
    EXPECT_EQ(window(v, 0.25f, 0.5f), gba::kVerifyMismatch);
}

TEST(Verifier, ShapeFollowingWithALeadCorrelates)
{
    // A slowly varying level: the canon runs 640 samples (10 points) ahead.
    Mp2kShadowVerifier v;
    auto level = [](double t) { return static_cast<float>(0.4 + 0.3 * std::sin(t / 3000.0)); };
    int result = gba::kVerifyNone;
    for (uint32_t i = 0; i < 3 * 64 * 1024; ++i) {
        const float f = level(i);
        const float c = level(i + 640.0);
        const int r = v.step(f, f, c, c);
        if (r != gba::kVerifyNone) result = r;
    }
    EXPECT_EQ(result, gba::kVerifyMatch);
    EXPECT_GT(v.last_correlation, 0.99f);

    // The same levels with an unrelated canon shape: correlated poorly.
    Mp2kShadowVerifier u;
    for (uint32_t i = 0; i < 3 * 64 * 1024; ++i) {
        const float f = level(i);
        const float c = static_cast<float>(0.4 + 0.3 * std::sin(i / 300.0 + 1.0));
        u.step(f, f, c, c);
    }
    EXPECT_LT(u.last_correlation, 0.5f);
    EXPECT_EQ(u.uncorrelated_level, 1);
    EXPECT_EQ(u.locked, 0);
}

// ---- Arming ---------------------------------------------------------------------------------------

class ShadowSwitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* v = std::getenv("OSTREL_AUDIO_SHADOW")) saved = v;
        unsetenv("OSTREL_AUDIO_SHADOW");
    }
    void TearDown() override
    {
        if (saved) {
            setenv("OSTREL_AUDIO_SHADOW", saved->c_str(), 1);
        } else {
            unsetenv("OSTREL_AUDIO_SHADOW");
        }
    }

    bool arm(const char* env, bool enable, bool with_candidate)
    {
        if (env != nullptr) setenv("OSTREL_AUDIO_SHADOW", env, 1);
        std::vector<SoundInfoCandidate> list;
        if (with_candidate) list.push_back(SoundInfoCandidate{0x40, 0x03007000});
        gba::GbaApu apu;
        testing::internal::CaptureStderr();
        apu.arm_shadow(list, m.rom.data(), m.rom.size(), m.ewram.data(), m.ewram.size(), m.iwram.data(), m.iwram.size(),
                       enable);
        last_err = testing::internal::GetCapturedStderr();
        unsetenv("OSTREL_AUDIO_SHADOW");
        last_per_frame = apu.shadow_samples_per_frame;
        return apu.shadow_armed;
    }

    std::optional<std::string> saved;
    GuestMemory m;
    std::string last_err;
    uint32_t last_per_frame = 0;
};

TEST_F(ShadowSwitch, GameSettingAndEnvironmentDecide)
{
    EXPECT_FALSE(arm(nullptr, false, true));
    EXPECT_TRUE(arm(nullptr, true, true));
    EXPECT_EQ(last_err,
              "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n");
    EXPECT_EQ(last_per_frame, 546u);  // 32,768 / 60
    EXPECT_FALSE(arm("0", true, true));
    EXPECT_TRUE(last_err.empty());
    EXPECT_TRUE(arm("", false, true));
    EXPECT_TRUE(arm("1", false, true));
    EXPECT_TRUE(arm("00", false, true));  // only exactly "0" disarms
    EXPECT_FALSE(arm("1", true, false));  // nothing found in the ROM
}

TEST_F(ShadowSwitch, AttachRomArmsFromTheScan)
{
    auto bus = std::make_unique<gba::GbaBus>();
    std::vector<uint8_t> rom(0x1000);
    put_pattern(rom, 0x200, 0x03007000);
    bus->audio_shadow_requested = 1;
    testing::internal::CaptureStderr();
    bus->attach_rom(rom.data(), rom.size());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bus->apu.shadow_armed);
    EXPECT_EQ(bus->apu.shadow.candidates[0], 0x03007000u);
    EXPECT_EQ(bus->apu.shadow_views.iwram, bus->iwram());
}

// ---- The shadow in the APU mix --------------------------------------------------------------------

// An APU fed a square DirectSound stream on FIFO A while the driver state
// in guest memory plays a square wave on voice 0.
class ShadowMixTest : public DriverState {
protected:
    void SetUp() override
    {
        DriverState::SetUp();
        if (const char* v = std::getenv("OSTREL_AUDIO_SHADOW")) saved = v;
        unsetenv("OSTREL_AUDIO_SHADOW");
        Channel c;
        c.status = 0x80;
        c.type = 0x08;
        c.attack = 255;
        c.decay = 255;
        c.sustain = 255;
        write_channel(0, c);
    }
    void TearDown() override
    {
        if (saved) setenv("OSTREL_AUDIO_SHADOW", saved->c_str(), 1);
    }

    static void start(gba::GbaApu& apu)
    {
        apu.tick(0);
        apu.write_reg8(0x84, 0x80);
        apu.write_reg8(0x82, 0x0C);  // both FIFOs at 100 %
        apu.write_reg8(0x83, 0x21);  // stereo: A right, B left, both on timer 0
    }

    void arm(gba::GbaApu& apu)
    {
        const GuestMemoryViews v = m.views();
        testing::internal::CaptureStderr();
        apu.arm_shadow({SoundInfoCandidate{0, kInfoAddr}}, v.rom, v.rom_size, v.ewram, v.ewram_size, v.iwram,
                       v.iwram_size, true);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(apu.shadow_armed);
    }

    // One sample: keep both FIFOs fed with a square of the given amplitude
    // (period 64 samples), pop them, advance 512 cycles.
    void feed(gba::GbaApu& apu, int amplitude)
    {
        while (apu.fifo_a.count < 4) {
            const int8_t s = static_cast<int8_t>(((fed / 32) & 1) ? -amplitude : amplitude);
            apu.write32(0xA0, uint32_t{static_cast<uint8_t>(s)} * 0x01010101u);
            apu.write32(0xA4, uint32_t{static_cast<uint8_t>(s)} * 0x01010101u);
            fed += 4;
        }
        apu.tick(512);
        apu.on_timer_overflow(0);
    }

    // After the first capture the driver has moved the voice on to sustain.
    void sustain_after_first_frame(gba::GbaApu& apu)
    {
        if (apu.shadow_samples >= 546 && channel(0)[0] == 0x80) channel(0)[0] = 0x01;
    }

    std::optional<std::string> saved;
    uint64_t fed = 0;
};

TEST_F(ShadowMixTest, ArmedWithoutALockIsByteIdenticalToTheHardwareMix)
{
    gba::GbaApu plain;
    gba::GbaApu shadowed;
    start(plain);
    start(shadowed);
    arm(shadowed);
    uint64_t fed_plain = 0;
    std::vector<int16_t> a(16384);
    std::vector<int16_t> b(16384);
    for (int chunk = 0; chunk < 20; ++chunk) {
        for (int i = 0; i < 8192; ++i) {
            // An unrelated level: the verifier must not lock on it.
            const int amplitude = 5 + (i % 4096) / 128;
            std::swap(fed, fed_plain);
            feed(plain, amplitude);
            std::swap(fed, fed_plain);
            feed(shadowed, amplitude);
            sustain_after_first_frame(shadowed);
        }
        ASSERT_EQ(shadowed.shadow.verifier.locked, 0);
        const size_t na = plain.pop_samples(a.data(), a.size());
        ASSERT_EQ(shadowed.pop_samples(b.data(), b.size()), na);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), na * sizeof(int16_t)), 0) << chunk;
    }
    EXPECT_EQ(shadowed.shadow.live, 1);
    EXPECT_GT(shadowed.shadow_samples, 160000u);
    gba::ApuSampleRecord ra[64];
    gba::ApuSampleRecord rb[64];
    plain.read_sample_log(plain.samples_generated - 64, 64, ra, nullptr);
    shadowed.read_sample_log(shadowed.samples_generated - 64, 64, rb, nullptr);
    EXPECT_EQ(std::memcmp(ra, rb, sizeof(ra)), 0);
}

TEST_F(ShadowMixTest, LocksOnAMatchingDriverAndFallsBackWhenItDiverges)
{
    gba::GbaApu apu;
    start(apu);
    arm(apu);
    std::vector<int16_t> out(16384);
    // FIFO amplitude 63 vs the voice's 64 x 254/256: the levels agree.
    // Each side plays one FIFO: 63 x 4 x 24 x 2 = 12,096.
    for (int i = 0; i < 10 * 65536 && apu.shadow.verifier.locked == 0; ++i) {
        feed(apu, 63);
        sustain_after_first_frame(apu);
        if (apu.buffered_samples() > 8192) apu.pop_samples(out.data(), out.size());
    }
    ASSERT_EQ(apu.shadow.verifier.locked, 1);
    apu.pop_samples(out.data(), out.size());

    // Locked: the enhanced mix replaces the FIFO (63 x 192 = 12,096). The
    // voice at +-64 / 128 x 254/256 gives 0.496 per side, a quarter of it
    // x 24,000 = 2,976 on its flat stretches.
    for (int i = 0; i < 8192; ++i) feed(apu, 63);
    size_t n = apu.pop_samples(out.data(), out.size());
    ASSERT_EQ(n, 8192u);
    size_t flat = 0;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_NE(std::abs(out[i]), 12096) << i;
        flat += std::abs(out[i]) == 2976;
    }
    EXPECT_GT(flat, n * 9 / 10);
    EXPECT_EQ(apu.shadow.verifier.calibrated, 0);  // the levels agreed from the start

    // The game's output drops tenfold: three mismatching windows degrade
    // the verifier and the FIFO plays again (6 x 192 = 1,152).
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5 * 65536 && apu.shadow.verifier.locked == 1; ++i) {
        feed(apu, 6);
        if (apu.buffered_samples() > 8192) apu.pop_samples(out.data(), out.size());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(apu.shadow.verifier.locked, 0);
    EXPECT_EQ(apu.shadow.verifier.degradations, 1u);
    EXPECT_EQ(err.rfind("[audio] MP2K shadow DEGRADED: shadow/canon correlation ", 0), 0u) << err;
    EXPECT_NE(err.find("(driver variant or unsupported feature)\n"), std::string::npos);
    apu.pop_samples(out.data(), out.size());
    for (int i = 0; i < 1024; ++i) feed(apu, 6);
    n = apu.pop_samples(out.data(), out.size());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::abs(out[i]), 1152) << i;
}

// ---- SoundInfo dump ------------------------------------------------------------------------------------

TEST(SoundInfoJson, PointerOutsideRamIsNotLive)
{
    auto bus = std::make_unique<gba::GbaBus>();
    put32(bus->iwram() + 0x7FF0, 0x08001234);
    std::string out = "x";
    bus->sound_info_json(out);
    EXPECT_EQ(out,
              "x{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x08001234 out of RAM\",\"sound_info\":"
              "134222388}");
}

TEST(SoundInfoJson, LiveDumpListsTwelveChannels)
{
    auto bus = std::make_unique<gba::GbaBus>();
    std::vector<uint8_t> rom(0x2000);
    uint8_t* w = rom.data() + 0x1000;
    w[3] = 0x40;
    put32(w + 8, 16);
    put32(w + 12, 256);
    bus->attach_rom(rom.data(), rom.size());

    uint8_t* info = bus->ewram() + 0x100;
    put32(bus->iwram() + 0x7FF0, 0x02000100);
    put32(info, kIdentLive);
    info[5] = 0x85;
    info[6] = 20;
    info[7] = 0x1C;
    put32(info + 16, 224);
    put32(info + 20, 13379);
    uint8_t* c0 = info + 80;
    c0[0] = 0x83;
    c0[2] = 100;
    c0[3] = 90;
    c0[9] = 200;
    put32(c0 + 24, 30);
    put32(c0 + 32, 0x3C000);
    put32(c0 + 36, 0x08001000);
    uint8_t* c1 = info + 80 + 64;
    c1[0] = 0x80;
    put32(c1 + 36, 0x04000000);  // wave pointer into I/O: corrupt

    std::string out;
    bus->sound_info_json(out);
    EXPECT_EQ(out.rfind("{\"ok\":true,\"sound_info\":33554688,\"ident\":1752395092,\"live\":true,\"master_vol\":12,"
                        "\"reverb\":5,\"max_chans\":12,\"pcm_freq\":13379,\"spv\":224,\"channels\":[",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("{\"ch\":0,\"active\":true,\"status\":131,\"type\":0,\"vol_r\":100,\"vol_l\":90,\"env\":200,"
                       "\"count\":30,\"freq\":245760,\"wav\":134221824,\"wav_region_ok\":true,\"wav_hdr_ok\":true,"
                       "\"wav_size\":256,\"wav_loop\":16,\"loop\":true,\"corrupt\":false},"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"ch\":1,\"active\":true,\"status\":128,\"type\":0,\"vol_r\":0,\"vol_l\":0,\"env\":0,"
                       "\"count\":0,\"freq\":0,\"wav\":67108864,\"wav_region_ok\":false,\"wav_hdr_ok\":false,"
                       "\"wav_size\":0,\"wav_loop\":0,\"loop\":false,\"corrupt\":true}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"ch\":11,\"active\":false,"), std::string::npos);
    EXPECT_TRUE(out.ends_with("],\"any_corrupt\":true}")) << out;
}

}  // namespace
