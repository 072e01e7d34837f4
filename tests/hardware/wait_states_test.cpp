/*
 * Checks the GamePak, EWRAM and prefetch timing that GbaWaitStates derives, using literal expected
 * numbers instead of a second copy of the formulas. Each test starts from a freshly reset table,
 * applies register values or prefetch state to it, then compares the wait arrays or the returned
 * cycle count. The arrays are indexed by the top byte of an address, 0x0 to 0xF. The tests call
 * static functions that modify the table passed in, so the order of calls within a test matters.
 * The last test sweeps settings to prove an upper bound instead of single values.
 */
#include "hardware/bus/wait_states.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using gba::GbaWaitStates;

// Expected waits for one region: n is a first access, s a sequential one, and 16 or 32 is the
// access width in bits.
struct RegionWaits {
    unsigned region;
    unsigned n16, s16, n32, s32;
};

void expect_region(const GbaWaitStates& t, const RegionWaits& w)
{
    // Names the region in any failure below, since table-driven callers all fail on the same four
    // lines.
    SCOPED_TRACE(::testing::Message() << "region 0x" << std::hex << w.region);
    EXPECT_EQ(t.n16[w.region], w.n16);
    EXPECT_EQ(t.s16[w.region], w.s16);
    EXPECT_EQ(t.n32[w.region], w.n32);
    EXPECT_EQ(t.s32[w.region], w.s32);
}

// Filling with one fixed pattern before the reset makes two fresh tables comparable byte for byte,
// and leaves no accidental zeros that could hide a field the reset skipped.
GbaWaitStates fresh_table()
{
    GbaWaitStates t;
    std::memset(&t, 0xAB, sizeof(t));  // reset must overwrite every byte
    GbaWaitStates::reset(t);
    return t;
}

TEST(WaitStatesReset, DefaultsForEveryRegion)
{
    const GbaWaitStates t = fresh_table();
    // On the 16-bit areas a 32-bit access is two halfword accesses, so n32 = n16 + s16 + 1 and s32
    // = 2 * s16 + 1. Region 0x8 gives 4 + 2 + 1 = 7 and 2 * 2 + 1 = 5.
    const RegionWaits expected[16] = {
        {0x0, 0, 0, 0, 0},   {0x1, 0, 0, 0, 0},   {0x2, 2, 2, 5, 5}, {0x3, 0, 0, 0, 0},
        {0x4, 0, 0, 0, 0},   {0x5, 0, 0, 1, 1},   {0x6, 0, 0, 1, 1}, {0x7, 0, 0, 0, 0},
        {0x8, 4, 2, 7, 5},   {0x9, 4, 2, 7, 5},   {0xA, 4, 4, 9, 9}, {0xB, 4, 4, 9, 9},
        {0xC, 4, 8, 13, 17}, {0xD, 4, 8, 13, 17}, {0xE, 4, 4, 9, 9}, {0xF, 4, 4, 9, 9},
    };
    for (const RegionWaits& w : expected) expect_region(t, w);
    EXPECT_EQ(t.prefetch_enabled, 0u);
    EXPECT_EQ(t.prefetch_head, 0u);
}

struct WaitcntCase {
    uint16_t waitcnt;
    RegionWaits waits;  // applies to the region and its pair
};

class ApplyWaitcnt : public ::testing::TestWithParam<WaitcntCase> {};

TEST_P(ApplyWaitcnt, DerivesAreaWaits)
{
    GbaWaitStates t = fresh_table();
    GbaWaitStates::apply_waitcnt(t, GetParam().waitcnt);
    RegionWaits w = GetParam().waits;
    expect_region(t, w);
    // Flipping the lowest bit turns 0x8 into 0x9 or 0xE into 0xF, so each case checks two regions.
    w.region ^= 1;  // both halves of an area share its waits
    expect_region(t, w);
}

// Two-bit fields select a first access of 4, 3, 2 or 8 waits. In 0x4317, bits 2-3 hold 1 and bit 4
// is set, so region 0x8 gets n16 = 3, s16 = 1, n32 = 3 + 1 + 1 = 5 and s32 = 3.
INSTANTIATE_TEST_SUITE_P(Fields, ApplyWaitcnt,
                         ::testing::Values(
                             // 0x4317: every area changes at once.
                             WaitcntCase{0x4317, {0x8, 3, 1, 5, 3}}, WaitcntCase{0x4317, {0xE, 8, 8, 17, 17}},
                             WaitcntCase{0x4317, {0xA, 4, 4, 9, 9}}, WaitcntCase{0x4317, {0xC, 8, 8, 17, 17}},
                             // SRAM first access from bits 0-1.
                             WaitcntCase{0x0001, {0xE, 3, 3, 7, 7}}, WaitcntCase{0x0002, {0xE, 2, 2, 5, 5}},
                             WaitcntCase{0x0003, {0xE, 8, 8, 17, 17}},
                             // WS0: bits 2-3 and 4.
                             WaitcntCase{0x0008, {0x8, 2, 2, 5, 5}}, WaitcntCase{0x000C, {0x8, 8, 2, 11, 5}},
                             WaitcntCase{0x0010, {0x8, 4, 1, 6, 3}},
                             // WS1: bits 5-6 and 7.
                             WaitcntCase{0x0060, {0xA, 8, 4, 13, 9}}, WaitcntCase{0x0080, {0xA, 4, 1, 6, 3}},
                             // WS2: bits 8-9 and 10.
                             WaitcntCase{0x0100, {0xC, 3, 8, 12, 17}}, WaitcntCase{0x0400, {0xC, 4, 1, 6, 3}},
                             WaitcntCase{0x0700, {0xC, 8, 1, 10, 3}}));

TEST(ApplyWaitcnt, PrefetchFlagFollowsBit14)
{
    GbaWaitStates t = fresh_table();
    GbaWaitStates::apply_waitcnt(t, 0x4317);
    EXPECT_EQ(t.prefetch_enabled, 1u);
    // 0xBFFF sets every bit except 14, so no other bit may switch the flag on, and the flag set by
    // the previous call must be cleared.
    GbaWaitStates::apply_waitcnt(t, 0xBFFF);
    EXPECT_EQ(t.prefetch_enabled, 0u);
}

TEST(ApplyWaitcnt, UnusedBitsChangeNothing)
{
    GbaWaitStates a = fresh_table();
    GbaWaitStates b = fresh_table();
    GbaWaitStates::apply_waitcnt(b, 0xB800);  // bits 11-13 and 15
    // Comparing whole objects also catches a change in the RAM regions or the prefetch fields, not
    // just in the GamePak waits.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
}

TEST(ApplyWaitcnt, ZeroRestoresRomDefaultsButLeavesRam)
{
    GbaWaitStates t = fresh_table();
    // EWRAM is moved off its default first; otherwise the check of region 0x2 below could not tell
    // an untouched value from a restored one.
    ASSERT_TRUE(GbaWaitStates::apply_memctl(t, 0x0E000020));
    GbaWaitStates::apply_waitcnt(t, 0x4317);
    GbaWaitStates::apply_waitcnt(t, 0);
    const GbaWaitStates defaults = fresh_table();
    for (unsigned r = 0x8; r <= 0xF; ++r)
        expect_region(t, {r, defaults.n16[r], defaults.s16[r], defaults.n32[r], defaults.s32[r]});
    expect_region(t, {0x2, 1, 1, 3, 3});
    expect_region(t, {0x5, 0, 0, 1, 1});
    expect_region(t, {0x6, 0, 0, 1, 1});
}

// The EWRAM wait is 15 minus bits 24-27: 0x0E000020 gives 15 - 14 = 1, and 0xF3000000 gives 15 - 3
// = 12 with the top four bits ignored. When applied is false, ewram holds the reset values.
struct MemctlCase {
    uint32_t memctl;
    bool applied;
    RegionWaits ewram;
};

class ApplyMemctl : public ::testing::TestWithParam<MemctlCase> {};

TEST_P(ApplyMemctl, SetsEwramWaits)
{
    GbaWaitStates t = fresh_table();
    EXPECT_EQ(GbaWaitStates::apply_memctl(t, GetParam().memctl), GetParam().applied);
    expect_region(t, GetParam().ewram);
    // Region 0x3 must keep zero waits whatever value is written.
    expect_region(t, {0x3, 0, 0, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(Values, ApplyMemctl,
                         ::testing::Values(MemctlCase{0x0D000020, true, {0x2, 2, 2, 5, 5}},
                                           MemctlCase{0x0E000020, true, {0x2, 1, 1, 3, 3}},
                                           MemctlCase{0x00000020, true, {0x2, 15, 15, 31, 31}},
                                           MemctlCase{0xF3000000, true, {0x2, 12, 12, 25, 25}},
                                           // 15 would hang the hardware; the value is ignored.
                                           MemctlCase{0x0F000020, false, {0x2, 2, 2, 5, 5}}));

struct PrefetchCase {
    // Becomes part of the test name, so it must be unique and use only letters, digits or
    // underscores.
    const char* name;
    uint32_t head_before;
    uint32_t cycles;
    uint32_t pc;
    bool thumb;
    // Unsigned, so a correction larger than cycles wraps: 1u - 3u stands for -2 modulo 2^32.
    uint32_t expected_result;
    uint32_t expected_head;
};

class PrefetchAdjust : public ::testing::TestWithParam<PrefetchCase> {};

// With s16 = 2 the case times fit t = 2n + 1, where n is the smallest count of halfwords with t >=
// cycles, capped by the free slots. For 10 cycles, n = 4 gives 9 and n = 5 gives 11. The expected
// head is the old head, or the fetch address if the buffer was empty, plus 2n - 2: 0x0800010A + 10
// - 2 = 0x08000112.
TEST_P(PrefetchAdjust, CorrectsDataAccessCost)
{
    const PrefetchCase& c = GetParam();
    GbaWaitStates t = fresh_table();
    t.prefetch_enabled = 1;
    t.prefetch_head = c.head_before;
    EXPECT_EQ(GbaWaitStates::prefetch_adjust(t, c.cycles, c.pc, c.thumb), c.expected_result);
    EXPECT_EQ(t.prefetch_head, c.expected_head);
}

// WS0 at defaults: s16 2, n16 4.
INSTANTIATE_TEST_SUITE_P(Cases, PrefetchAdjust,
                         ::testing::Values(
                             // fetch 0x08000104, empty buffer: n 1, t 3, correction 3 - 1 + 2 - 4 - 3 = -3.
                             PrefetchCase{"ThumbEmptyBuffer", 0, 1, 0x08000100, true, 1u - 3u, 0x08000104},
                             // ARM fetches pc + 8.
                             PrefetchCase{"ArmEmptyBuffer", 0, 1, 0x08000100, false, 1u - 3u, 0x08000108},
                             // Three halfwords already buffered: room 5, n stops at 5 with t 11;
                             // correction 11 - 10 + 2 - 4 - 11 = -12.
                             PrefetchCase{"PartlyBuffered", 0x0800010A, 10, 0x08000100, true, 10u - 12u, 0x08000112},
                             // A long access fills all eight slots: t 17, correction 0 + 2 - 4 - 17 = -19.
                             PrefetchCase{"BufferFills", 0, 100, 0x08000100, true, 81, 0x08000112},
                             // A head 16 bytes ahead counts as an empty buffer.
                             PrefetchCase{"HeadFarAhead", 0x08000114, 1, 0x08000100, true, 1u - 3u, 0x08000104},
                             // Code outside the GamePak is not corrected.
                             PrefetchCase{"IwramCode", 0x1234, 7, 0x03000100, true, 7, 0x1234},
                             PrefetchCase{"PastGamePak", 0x1234, 7, 0x0E000000, true, 7, 0x1234}),
                         [](const ::testing::TestParamInfo<PrefetchCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PrefetchAdjustOff, ReturnsCyclesAndKeepsHead)
{
    // Reset leaves prefetch disabled, so the flag alone must suppress the correction although pc
    // lies in the GamePak.
    GbaWaitStates t = fresh_table();
    t.prefetch_head = 0x08000200;
    EXPECT_EQ(GbaWaitStates::prefetch_adjust(t, 5, 0x08000100, true), 5u);
    EXPECT_EQ(t.prefetch_head, 0x08000200u);
}

}  // namespace

// Translated code bounds the cycles of a multiply by this: the correction
// of a few internal cycles, whatever the buffer holds and the waits are,
// adds at most one less than the sequential halfword wait.
TEST(PrefetchAdjustBound, InternalCyclesGainLessThanTheSequentialWait)
{
    // Nine bits shifted left by two cover bits 2-10, every combination of the three ROM areas'
    // settings, while 0x4000 keeps prefetch on.
    for (uint32_t fields = 0; fields < 0x200u; ++fields) {
        GbaWaitStates t = fresh_table();
        GbaWaitStates::apply_waitcnt(t, static_cast<uint16_t>((fields << 2) | 0x4000u));
        for (const uint32_t pc : {0x08000100u, 0x0A000100u, 0x0C000100u}) {
            for (const bool thumb : {false, true}) {
                // Distances run from a head at the fetch address to beyond the 16 bytes where the
                // buffer counts as empty.
                for (uint32_t ahead = 0; ahead <= 20; ahead += 2) {
                    for (uint32_t cycles = 1; cycles <= 6; ++cycles) {
                        // Set again for each call, because prefetch_adjust moves the head.
                        t.prefetch_head = pc + (thumb ? 4u : 8u) + ahead;
                        // The unsigned difference may wrap; the cast recovers its sign, so a
                        // saving is negative and passes the bound. With s16 = 2, at most one cycle
                        // may be added.
                        const int32_t gain =
                            static_cast<int32_t>(GbaWaitStates::prefetch_adjust(t, cycles, pc, thumb) - cycles);
                        const int32_t s16 = t.s16[pc >> 24];
                        ASSERT_LE(gain, s16 - 1) << std::hex << fields << " " << pc << " " << ahead << " " << cycles;
                    }
                }
            }
        }
    }
}
