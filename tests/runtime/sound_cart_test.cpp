// The sound cartridge run through the runtime: the APU, timers and DMA of a
// whole machine driven by guest code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "support/cart_image.h"
#include "support/cart_machine.h"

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

}  // namespace
