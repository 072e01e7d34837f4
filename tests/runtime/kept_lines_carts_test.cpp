// The test cartridges run instruction by instruction (force-interpret mode) on the whole
// machine with the test BIOS, twice: once with the PPU keeping lines from frame to frame,
// as it does in a session, and once with a PPU that keeps none. The guest's stores reach
// video memory through the runtime's inline paths, DMA and the bus; every frame of the two
// runs must be the same picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/kept_lines_cart.h"

namespace {

using namespace ostrel::test;

struct CartCase {
    const char* cart;
    uint32_t frames;
    uint32_t pictures;  // different pictures the run shows, at least
    std::vector<KeyChange> keys;
};

void PrintTo(const CartCase& c, std::ostream* os)
{
    *os << c.cart;
}

class KeptLinesCartTest : public ::testing::TestWithParam<CartCase> {};

TEST_P(KeptLinesCartTest, EveryFrameIsThePictureOfAPpuThatKeepsNoLine)
{
    const CartCase& c = GetParam();
    expect_same_frames(run_cart_frames(c.cart, c.frames, c.keys, true, true),
                       run_cart_frames(c.cart, c.frames, c.keys, false, true), c.frames, c.pictures);
}

INSTANTIATE_TEST_SUITE_P(
    Carts, KeptLinesCartTest,
    ::testing::Values(
        // Forced blank, then mode 0 (text and objects), mode 3 and the two mode 4 pages.
        CartCase{"picture", 30, 5, {}},
        // Right moves object 0 by a halfword store into OAM; A draws the bitmap screen.
        CartCase{"demo_game", 24, 3, {{6, kNoKeys & ~kKeyRight}, {9, kNoKeys}, {14, kNoKeys & ~kKeyA}, {16, kNoKeys}}},
        CartCase{"idle_picture", 6, 2, {}}, CartCase{"fidelity_mem", 8, 2, {}}),
    [](const ::testing::TestParamInfo<CartCase>& info) { return std::string(info.param.cart); });

}  // namespace
