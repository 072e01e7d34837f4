// The demo game translated into this test and run in-process on the whole machine with the
// test BIOS, twice: once with the PPU keeping lines from frame to frame and once with a PPU
// that keeps none. Its stores to OAM and VRAM come from translated code (single stores and
// block stores in line); every frame of the two runs must be the same picture.
#include <gtest/gtest.h>

#include "support/kept_lines_cart.h"

namespace {

using namespace ostrel::test;

TEST(KeptLinesNative, EveryFrameOfTheTranslatedDemoGameIsThePictureOfAPpuThatKeepsNoLine)
{
    // Right moves object 0 by a halfword store into OAM; A draws the bitmap screen.
    const std::vector<KeyChange> keys = {
        {6, kNoKeys & ~kKeyRight}, {9, kNoKeys}, {14, kNoKeys & ~kKeyA}, {16, kNoKeys}};
    expect_same_frames(run_cart_frames("demo_game", 24, keys, true, false),
                       run_cart_frames("demo_game", 24, keys, false, false), 24, 3);
    EXPECT_GT(g_runtime_translated_insns[0], 0u) << "the translation ran";
}

}  // namespace
