#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/io/io.h"

namespace {

constexpr uint16_t kEnable = 0x80;
constexpr uint16_t kIrq = 0x40;
constexpr uint16_t kCountUp = 0x04;

uint32_t cnt_l(int t)
{
    return 0x100u + 4u * static_cast<uint32_t>(t);
}
uint32_t cnt_h(int t)
{
    return cnt_l(t) + 2;
}

class TimerTest : public ::testing::Test {
protected:
    void start(int t, uint16_t reload, uint16_t control)
    {
        io.write16(cnt_l(t), reload);
        io.write16(cnt_h(t), static_cast<uint16_t>(control | kEnable));
    }
    gba::GbaIo io;
};

struct PrescaleCase {
    uint16_t select;
    uint32_t cycles_per_step;
};

void PrintTo(const PrescaleCase& c, std::ostream* os)
{
    *os << "prescaler " << c.cycles_per_step;
}

class TimerPrescaleTest : public TimerTest, public ::testing::WithParamInterface<PrescaleCase> {};

TEST_P(TimerPrescaleTest, CountsOneStepPerPrescalerPeriod)
{
    const PrescaleCase c = GetParam();
    start(0, 0x1000, c.select);
    io.tick_timers(c.cycles_per_step * 5 - 1);
    EXPECT_EQ(io.read16(0x100), 0x1004);
    EXPECT_EQ(io.timer_accumulated(0), c.cycles_per_step - 1);
    io.tick_timers(1);
    EXPECT_EQ(io.read16(0x100), 0x1005);
    EXPECT_EQ(io.timer_accumulated(0), 0u);
    // Byte reads see the image, which holds the counter as last moved.
    EXPECT_EQ(io.read8(0x100), 0x05);
    EXPECT_EQ(io.read8(0x101), 0x10);
    // Cycles to the overflow: the remaining steps less the accumulated part.
    EXPECT_EQ(io.cycles_to_timer_event(), (0x10000u - 0x1005) * c.cycles_per_step);
}

TEST_P(TimerPrescaleTest, OverflowReloadsAndRaisesIrq)
{
    const PrescaleCase c = GetParam();
    start(2, 0xFFFE, static_cast<uint16_t>(c.select | kIrq));
    io.tick_timers(2 * c.cycles_per_step - 1);
    EXPECT_EQ(io.if_flags(), 0u);
    EXPECT_EQ(io.read16(0x108), 0xFFFF);
    io.tick_timers(1);
    EXPECT_EQ(io.if_flags(), 1u << 5);
    EXPECT_EQ(io.read16(0x108), 0xFFFE);
}

INSTANTIATE_TEST_SUITE_P(Prescalers, TimerPrescaleTest,
                         ::testing::Values(PrescaleCase{0, 1}, PrescaleCase{1, 64}, PrescaleCase{2, 256},
                                           PrescaleCase{3, 1024}));

TEST_F(TimerTest, ReloadFFFFOverflowsEveryCycle)
{
    start(0, 0xFFFF, kIrq);
    start(1, 0, kCountUp);  // counts timer 0's overflows
    io.tick_timers(3);
    EXPECT_EQ(io.timer_count(0), 0xFFFF);
    EXPECT_EQ(io.timer_count(1), 3);
    EXPECT_EQ(io.if_flags(), 1u << 3);
}

TEST_F(TimerTest, OverflowLandingExactlyKeepsReloadValue)
{
    start(0, 0x8000, 0);
    io.write16(cnt_l(0), 0x1234);  // reload changes; the counter does not
    EXPECT_EQ(io.read16(0x100), 0x8000);
    io.tick_timers(0x8000);
    EXPECT_EQ(io.read16(0x100), 0x1234);
    io.tick_timers(2 * (0x10000 - 0x1234) + 7);  // two more overflows and 7 steps
    EXPECT_EQ(io.read16(0x100), 0x1234 + 7);
}

TEST_F(TimerTest, PrescaleRemainderCarriesIntoNextTick)
{
    start(0, 0, 1);  // prescaler 64
    io.tick_timers(60);
    io.tick_timers(10);
    EXPECT_EQ(io.timer_count(0), 1);
    EXPECT_EQ(io.timer_accumulated(0), 6u);
}

TEST_F(TimerTest, HugeTickDoesNotWrapTheAccumulatorSum)
{
    start(0, 0, 3);  // prescaler 1024
    io.tick_timers(1023);
    start(1, 0, kCountUp);
    io.tick_timers(0xFFFFFFFFu);
    // (1023 + 0xFFFFFFFF) / 1024 = 0x400000 steps = 64 overflows, remainder 1022.
    EXPECT_EQ(io.timer_accumulated(0), 1022u);
    EXPECT_EQ(io.timer_count(0), 0);
    EXPECT_EQ(io.timer_count(1), 64);
}

TEST_F(TimerTest, CountUpFollowsPreviousTimerWithinOneCall)
{
    start(0, 0xFFF0, 0);
    start(1, 0x0010, kCountUp);
    io.tick_timers(0x20);  // timer 0 overflows twice
    EXPECT_EQ(io.timer_count(1), 0x12);
    EXPECT_EQ(io.timer_count(0), 0xFFF0);
}

TEST_F(TimerTest, CascadeThroughAllFourTimersRaisesEachIrq)
{
    start(0, 0xFFFF, kIrq);
    start(1, 0xFFFF, kCountUp | kIrq);
    start(2, 0xFFFF, kCountUp | kIrq);
    start(3, 0xFFFE, kCountUp | kIrq);
    io.tick_timers(1);
    EXPECT_EQ(io.if_flags(), 0x0038);  // timer 3 moved one step, no overflow
    EXPECT_EQ(io.timer_count(3), 0xFFFF);
    io.tick_timers(1);
    EXPECT_EQ(io.if_flags(), 0x0078);
    EXPECT_EQ(io.timer_count(3), 0xFFFE);
}

TEST_F(TimerTest, CountUpWithoutPreviousOverflowStaysPut)
{
    start(0, 0, 0);
    start(1, 0x0100, kCountUp);
    io.write8(0x104, 0x55);  // image-only byte write
    io.tick_timers(100);
    EXPECT_EQ(io.timer_count(1), 0x0100);
    EXPECT_EQ(io.read8(0x104), 0x55);  // zero steps leave the image alone
}

TEST_F(TimerTest, Timer0IgnoresCountUpBit)
{
    start(0, 0, kCountUp | 1);
    io.tick_timers(128);
    EXPECT_EQ(io.timer_count(0), 2);
}

TEST_F(TimerTest, ControlEdgesDecideReload)
{
    start(1, 0x0100, 0);
    io.tick_timers(0x10);
    ASSERT_EQ(io.timer_count(1), 0x0110);

    // No rising edge: the counter and accumulator stay; the prescaler changes at once.
    io.write16(cnt_h(1), kEnable | 1);
    EXPECT_EQ(io.timer_count(1), 0x0110);
    io.tick_timers(64 + 5);
    EXPECT_EQ(io.timer_count(1), 0x0111);

    // Clearing enable stops the timer and keeps the counter and accumulator.
    io.write16(cnt_h(1), 1);
    io.tick_timers(640);
    EXPECT_EQ(io.read16(0x104), 0x0111);
    EXPECT_EQ(io.timer_accumulated(1), 5u);

    // Enabling again reloads.
    io.write16(cnt_h(1), kEnable | 1);
    EXPECT_EQ(io.read16(0x104), 0x0100);
    EXPECT_EQ(io.timer_accumulated(1), 0u);
    EXPECT_EQ(io.read16(cnt_h(1)), kEnable | 1);
}

TEST_F(TimerTest, ByteWritesOnlyStore)
{
    io.write16(cnt_l(0), 0x4000);
    io.write8(0x102, kEnable);
    EXPECT_EQ(io.timer_control[0], 0);
    EXPECT_EQ(io.read8(0x102), kEnable);
    io.tick_timers(10);
    EXPECT_EQ(io.timer_count(0), 0);
    io.write8(0x100, 0x12);
    EXPECT_EQ(io.timer_reload[0], 0x4000);
}

TEST_F(TimerTest, WordWriteSetsReloadThenStarts)
{
    io.write32(cnt_l(3), (static_cast<uint32_t>(kEnable | 2) << 16) | 0xABCD);
    EXPECT_EQ(io.timer_reload[3], 0xABCD);
    EXPECT_EQ(io.timer_control[3], kEnable | 2);
    EXPECT_EQ(io.read32(cnt_l(3)), (static_cast<uint32_t>(kEnable | 2) << 16) | 0xABCD);
}

TEST_F(TimerTest, CyclesToEventTakesEarliestFreeRunningTimer)
{
    EXPECT_EQ(io.cycles_to_timer_event(), 0xFFFFFFFFu);

    start(0, static_cast<uint16_t>(0x10000 - 100), 0);
    start(2, static_cast<uint16_t>(0x10000 - 40), 0);
    EXPECT_EQ(io.cycles_to_timer_event(), 40u);

    // Count-up timers never count: timer 3 counting up at 1 step to go.
    start(3, 0xFFFF, kCountUp);
    EXPECT_EQ(io.cycles_to_timer_event(), 40u);

    // Prescaled with an accumulated part: 2 steps x 64 - 10.
    io.write16(cnt_h(0), 0);
    io.write16(cnt_h(2), 0);
    start(1, 0xFFFE, 1);
    io.tick_timers(10);
    EXPECT_EQ(io.cycles_to_timer_event(), 118u);
}

// Random tick sizes, at most `max` cycles each.
std::vector<uint32_t> random_ticks(uint32_t seed, uint32_t count, uint32_t max)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> ticks(count);
    for (uint32_t& t : ticks) t = 1 + static_cast<uint32_t>(rng() % max);
    return ticks;
}

struct MidCountCase {
    uint16_t select;
    uint16_t reload;
};

void PrintTo(const MidCountCase& c, std::ostream* os)
{
    *os << "prescaler select " << c.select << ", reload " << c.reload;
}

class TimerMidCountTest : public TimerTest, public ::testing::WithParamInterface<MidCountCase> {};

// The counter, its image bytes and the overflow flag read between overflows, after ticks of
// any size, are what the cycles since the start make them.
TEST_P(TimerMidCountTest, ReadsBetweenOverflowsFollowTheCycles)
{
    const MidCountCase c = GetParam();
    const uint32_t prescale = gba::GbaIo::kTimerPrescale[c.select];
    const uint64_t period = 0x10000u - c.reload;
    start(1, c.reload, static_cast<uint16_t>(c.select | kIrq));
    uint64_t cycles = 0;
    for (const uint32_t t : random_ticks(c.reload + c.select, 400, 3 * prescale + 700)) {
        io.tick_timers(t);
        cycles += t;
        const uint64_t steps = cycles / prescale;
        const uint16_t expected = static_cast<uint16_t>(c.reload + steps % period);
        ASSERT_EQ(io.read16(0x104), expected) << "after " << cycles << " cycles";
        ASSERT_EQ(io.timer_accumulated(1), cycles % prescale);
        ASSERT_EQ(io.cycles_to_timer_event(), (period - steps % period) * prescale - cycles % prescale);
        ASSERT_EQ(io.if_flags() != 0, steps >= period);
        if (steps > 0) {
            ASSERT_EQ(io.read8(0x104), static_cast<uint8_t>(expected));
            ASSERT_EQ(io.read8(0x105), static_cast<uint8_t>(expected >> 8));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerMidCountTest,
                         ::testing::Values(MidCountCase{0, 0xFF00}, MidCountCase{0, 0xFFFD}, MidCountCase{1, 0xFFF0},
                                           MidCountCase{2, 0xFFFE}, MidCountCase{3, 0xFFFF}, MidCountCase{1, 0}));

// A count-up timer read between the overflows of the timer before it, and the chain's state
// after ticks of any size, equal those of one tick of the same length.
TEST_F(TimerTest, CascadedCountersFollowTheOverflowsBeforeThem)
{
    gba::GbaIo whole;
    for (gba::GbaIo* x : {&io, &whole}) {
        x->write16(cnt_l(0), 0xFFC0);  // 64 cycles a turn
        x->write16(cnt_h(0), kEnable | kIrq);
        x->write16(cnt_l(1), 0xFFFA);  // 6 overflows of timer 0 a turn
        x->write16(cnt_h(1), kEnable | kCountUp | kIrq);
        x->write16(cnt_l(2), 0xFFFE);  // 2 overflows of timer 1 a turn
        x->write16(cnt_h(2), kEnable | kCountUp);
        x->write16(cnt_l(3), 0x8000);  // on its own: 256-cycle steps
        x->write16(cnt_h(3), kEnable | 2);
    }
    uint64_t cycles = 0;
    for (const uint32_t t : random_ticks(9, 300, 200)) {
        io.tick_timers(t);
        cycles += t;
        const uint64_t t0 = cycles / 64, t1 = t0 / 6;
        ASSERT_EQ(io.read16(0x104), 0xFFFA + t0 % 6) << "after " << cycles << " cycles";
        ASSERT_EQ(io.read16(0x108), 0xFFFE + t1 % 2);
        ASSERT_EQ(io.read16(0x10C), 0x8000 + cycles / 256);
    }
    whole.tick_timers(static_cast<uint32_t>(cycles));
    std::vector<uint8_t> a, b;
    io.save_state(a);
    whole.save_state(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(io.if_flags(), 0x18);  // timers 0 and 1; timer 2 raises none
}

// Each overflow of the timer a FIFO follows takes one of its samples: the FIFO's words and
// bytes go down one by one with the overflows, however the cycles come in.
TEST(TimerFifoTest, EveryOverflowTakesOneSampleOfItsFifo)
{
    for (const uint32_t seed : {1u, 2u}) {
        gba::GbaApu apu;
        gba::GbaIo io(nullptr, nullptr, &apu);
        io.write16(0x84, 0x0080);  // sound on
        io.write16(0x82, 0x0B04);  // FIFO A on both sides, timer 0, reset
        for (uint32_t w = 0; w < 4; ++w) io.write32(0xA0, 0x04030201u * (w + 1));
        io.write16(cnt_l(0), 0xFF00);  // an overflow every 256 cycles
        io.write16(cnt_h(0), kEnable);
        uint64_t cycles = 0;
        for (const uint32_t t : random_ticks(seed, 120, 300)) {
            io.tick_timers(t);
            cycles += t;
            const uint64_t pops = std::min<uint64_t>(cycles / 256, 16);
            const gba::ApuFifoStatus f = apu.fifo_status(false);
            ASSERT_EQ(f.count, 4 - (pops + 3) / 4) << "after " << cycles << " cycles";
            ASSERT_EQ(f.bytes_remaining, pops % 4 == 0 ? 0 : 4 - pops % 4);
            if (cycles >= 16 * 256) break;
        }
    }
}

TEST_F(TimerTest, Timer0CountUpBitStillCountsAsEvent)
{
    start(0, 0xFFF0, kCountUp);
    EXPECT_EQ(io.cycles_to_timer_event(), 16u);
}

}  // namespace
