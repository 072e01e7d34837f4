// The sound cartridge run through the runtime: the APU, timers and DMA of a
// whole machine driven by guest code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/digest.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "support/cart_image.h"
#include "support/cart_machine.h"
#include "support/runtime_machine.h"

namespace {

using gba::GbaApu;

// ---- The sound cartridge in force-interpret mode ----------------------------------------

// tests/cart/sound.s, run instruction by instruction through the runtime:
// the guest programs square channel 2 and a DMA-fed FIFO A stream itself.
class SoundCartTest : public ostrel::test::CartMachineTest {
protected:
    void SetUp() override { start_cart(ostrel_test::cart_image("sound"), 0x300u, "sound cartridge missing"); }
};

TEST_F(SoundCartTest, SquareWaveAndFifoStreamPlayTogether)
{
    while (g_runtime_cycles < 300000) runtime_force_interpret();
    GbaApu& apu = bus->apu;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(apu.samples_generated, 580));
    ASSERT_GE(n, 560u);
    std::vector<gba::ApuSampleRecord> log(n);
    ASSERT_EQ(apu.read_sample_log(0, n, log.data(), nullptr), n);

    // Square channel 2 at frequency 1024: 32 samples per duty step, duty 2
    // (high at steps 0, 5, 6, 7), counted from the restart.
    size_t s0 = 0;
    while (s0 < n && log[s0].ch2 == 0) ++s0;
    ASSERT_LT(s0, 64u) << "the square channel never started";
    constexpr int kHalf[8] = {1, 0, 0, 0, 0, 1, 1, 1};
    for (size_t i = 0; s0 + i < n; ++i) ASSERT_EQ(log[s0 + i].ch2, kHalf[((i + 1) / 32) % 8] ? 15 : -15) << i;

    // The stream: each byte held for two samples (1,024 cycles), in order,
    // none lost or repeated.
    size_t f0 = s0;
    while (f0 < n && log[f0].direct_a == 0) ++f0;
    ASSERT_LT(f0, 2000u);
    ASSERT_EQ(log[f0].direct_a, -100) << "first byte";
    const auto byte = [](size_t i) { return static_cast<int>((i * 37) % 200) - 100; };
    size_t checked = 0;
    for (size_t k = 0; f0 + 2 * k + 1 < n; ++k) {
        ASSERT_EQ(log[f0 + 2 * k].direct_a, byte(k)) << k;
        ASSERT_EQ(log[f0 + 2 * k + 1].direct_a, byte(k)) << k;
        ++checked;
    }
    EXPECT_GT(checked, 200u);

    // The mix: 600 per PSG unit (volumes 7 + 7, 100 %), 192 per FIFO unit
    // (100 %, both sides), clamped.
    for (size_t i = s0; i < n; ++i) {
        const int expected = std::clamp(log[i].ch2 * 600 + log[i].direct_a * 192, -32767, 32767);
        ASSERT_EQ(log[i].mixed, expected) << i;
    }
    EXPECT_GT(bus->io.dma_runs[1], 10u);
}

// ---- Every sample of whole runs ---------------------------------------------------------

// A cartridge run for a number of frames on the whole machine in force-interpret
// mode, its output drained once per frame as the session drains it: the SHA-1 of
// every sample (s16, little-endian) with a note of each change of rate, and the
// SHA-1 of every sample log record taken on the way.
struct SoundRun {
    std::string samples;
    std::string log;
    uint64_t count = 0;
    uint64_t sounding = 0;  // samples that are not 0
};

SoundRun run_sound(const std::string& cart, bool with_bios, uint64_t frames)
{
    auto machine = std::make_unique<gba::GbaMachine>();
    gba::GbaBus& bus = machine->bus;
    gba::GbaPpu& ppu = machine->ppu;
    gba::GbaBiosImage bios;
    std::vector<uint8_t> rom = ostrel::test::read_binary(ostrel_test::cart_image(cart));
    EXPECT_GE(rom.size(), 0xC0u) << cart << " missing";
    rom.resize(0x10000, 0);
    if (with_bios) {
        ostrel::test::load_bios(bios, ostrel::test::read_binary(OSTREL_TEST_BIOS));
        EXPECT_TRUE(bios.loaded);
        bus.bios = &bios;
    }
    bus.attach_rom(rom.data(), rom.size());
    ostrel::test::start_interpreted_cart(*machine);

    std::vector<uint8_t> samples;
    std::vector<uint8_t> records;
    std::vector<int16_t> block(GbaApu::kRingSize);
    std::vector<gba::ApuSampleRecord> log(GbaApu::kRingSize);
    GbaApu& apu = bus.apu;
    uint32_t rate = 0;
    uint64_t logged = 0;
    uint64_t sounding = 0;
    const auto drain = [&] {
        if (apu.sample_rate() != rate) {
            rate = apu.sample_rate();
            const uint64_t at = samples.size() / 2;
            for (int i = 0; i < 8; ++i) samples.push_back(static_cast<uint8_t>(0xA5 ^ (at >> (8 * i))));
            for (int i = 0; i < 4; ++i) samples.push_back(static_cast<uint8_t>(rate >> (8 * i)));
        }
        const size_t got = apu.pop_samples(block.data(), block.size());
        for (size_t i = 0; i < got; ++i) {
            sounding += block[i] != 0;
            samples.push_back(static_cast<uint8_t>(block[i]));
            samples.push_back(static_cast<uint8_t>(static_cast<uint16_t>(block[i]) >> 8));
        }
        uint64_t first = 0;
        const size_t n = apu.read_sample_log(logged, log.size(), log.data(), &first);
        EXPECT_EQ(first, logged) << "the log lost records between two drains";
        logged = first + n;
        const auto* bytes = reinterpret_cast<const uint8_t*>(log.data());
        records.insert(records.end(), bytes, bytes + n * sizeof(gba::ApuSampleRecord));
    };
    uint64_t seen = ppu.frame_counter;
    while (ppu.frame_counter < frames) {
        ostrel::test::step_machine(bus, ppu);
        if (ppu.frame_counter != seen) {
            seen = ppu.frame_counter;
            drain();
        }
    }
    drain();
    g_force_interp = 0;
    ostrel::test::end_machine_session();

    SoundRun r;
    r.count = logged;
    r.sounding = sounding;
    r.samples = gba::sha1_to_hex(gba::sha1_digest(samples.data(), samples.size()));
    r.log = gba::sha1_to_hex(gba::sha1_digest(records.data(), records.size()));
    return r;
}

struct SoundDigest {
    const char* cart;
    bool with_bios;
    uint64_t count;
    const char* samples;
    const char* log;
};

void PrintTo(const SoundDigest& d, std::ostream* os)
{
    *os << d.cart;
}

class SoundCartDigest : public ::testing::TestWithParam<SoundDigest> {};

TEST_P(SoundCartDigest, ThreeThousandFramesMixAsRecorded)
{
    const SoundDigest& d = GetParam();
    const SoundRun r = run_sound(d.cart, d.with_bios, 3000);
    EXPECT_EQ(r.count, d.count);
    EXPECT_GT(r.sounding, 0u);
    EXPECT_EQ(r.samples, d.samples);
    EXPECT_EQ(r.log, d.log);
}

// Recorded from the per-sample mixer: any change to how the APU mixes must
// leave these alone.
INSTANTIATE_TEST_SUITE_P(
    Carts, SoundCartDigest,
    ::testing::Values(SoundDigest{"demo_game", true, 1646262, "997c5ce6d9e85e670d35e30906dcf70819a239c8",
                                  "2ca6fd14d9b08891a84aa762299d67ed90a590fe"},
                      SoundDigest{"sound", false, 1645876, "7d3ad617d8ab70337e093885865262ad52253271",
                                  "0f288495bf91ec2f49fb52a88731b7f04b7d02b6"},
                      SoundDigest{"tone_32k", false, 1645876, "b4eb152922184440db315565266ec7692b441eab",
                                  "b5ea26b3adcb0a373560ad318dd13fb54495dd12"},
                      SoundDigest{"tone_64k", false, 3291750, "1b4af113389e5314cd02701817bd64eb03f50b00",
                                  "493ff97d17db86f5f1906711862f27a64598e211"}),
    [](const ::testing::TestParamInfo<SoundDigest>& info) { return std::string(info.param.cart); });

}  // namespace
