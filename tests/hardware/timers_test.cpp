#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"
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

// ---- Overflows inside a device step ----------------------------------------------------

// Which overflow a device step has to end at: the first that raises an
// interrupt, steps a count-up timer or starts a FIFO DMA.
TEST(TimerStopTest, StepsEndAtOverflowsThatDoMoreThanFeedTheFifos)
{
    constexpr uint32_t kPeriod = 0x100;
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        uint16_t control0;    // timer 0 runs, 256 cycles a turn
        uint16_t control1;    // timer 1 (count-up, or off)
        uint16_t soundcnt_h;  // FIFO timer selects
        uint16_t dma1;        // CNT_H of FIFO A's channel
        uint8_t words;        // in FIFO A
        uint32_t stop;        // cycles, or kNone
    } cases[] = {
        {"interrupt", kEnable | kIrq, 0, 0x0000, 0, 0, kPeriod},
        {"count-up timer after it", kEnable, kEnable | kCountUp, 0x0000, 0, 0, kPeriod},
        {"count-up timer switched off", kEnable, kCountUp, 0x0000, 0, 0, kNone},
        {"FIFO DMA at the first pop", kEnable, 0, 0x0000, 0xB640, 3, kPeriod},
        {"FIFO DMA once a word has gone", kEnable, 0, 0x0000, 0xB640, 4, 2 * kPeriod},
        {"FIFO DMA after two more words", kEnable, 0, 0x0000, 0xB640, 6, 10 * kPeriod},
        {"FIFO channel in 16-bit units", kEnable, 0, 0x0000, 0xB240, 3, kNone},
        {"FIFO channel off", kEnable, 0, 0x0000, 0x3640, 3, kNone},
        {"FIFO on the other timer", kEnable, 0, 0x0400, 0xB640, 3, kNone},
        {"pops only", kEnable, 0, 0x0000, 0, 0, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gba::GbaApu apu;
        gba::GbaIo io(nullptr, nullptr, &apu);
        io.write16(0x82, c.soundcnt_h);
        for (uint8_t w = 0; w < c.words; ++w) io.write32(0xA0, w);
        io.write16(0xC6, c.dma1);
        io.write16(cnt_l(1), 0xFFF0);
        io.write16(cnt_h(1), c.control1);
        io.write16(cnt_l(0), 0x10000 - kPeriod);
        io.write16(cnt_h(0), c.control0);
        EXPECT_EQ(io.cycles_to_timer_event(), kPeriod);
        EXPECT_EQ(io.cycles_to_timer_stop(), c.stop);
        // The stop stays where it is as the quiet overflows before it run.
        if (c.stop != kNone && c.stop > kPeriod) {
            io.tick_timers_and_sound(kPeriod + 7);
            EXPECT_EQ(io.cycles_to_timer_stop(), c.stop - kPeriod - 7);
        }
    }
    gba::GbaIo idle;
    EXPECT_EQ(idle.cycles_to_timer_stop(), kNone);
}

// FIFO A streamed by its DMA on timer 0, an overflow every 1,024 cycles;
// FIFO B streamed too on timer 1, every 6,144, or (`b_runs_dry`) on timer 0
// with three words and no DMA.
void start_fifo_streams(gba::GbaBus& bus, uint32_t* stolen, bool b_runs_dry)
{
    bus.io.clock.stolen = stolen;
    for (uint32_t i = 0; i < 0x1000; i += 4) bus.write32(0x02000000 + i, (i * 0x9E3779B1u) ^ 0x5A5A1234u);
    bus.write16(0x04000084, 0x0080);
    // Both FIFOs at 100 % on both sides, both reset.
    bus.write16(0x04000082, b_runs_dry ? 0xBB0C : 0xFB0C);
    bus.write32(0x040000BC, 0x02000000);
    bus.write32(0x040000C0, 0x040000A0);
    bus.write16(0x040000C6, 0xB640);
    if (b_runs_dry) {
        for (uint32_t w = 0; w < 3; ++w) bus.write32(0x040000A4, 0x7F405020u + w);
    } else {
        bus.write32(0x040000C8, 0x02000800);
        bus.write32(0x040000CC, 0x040000A4);
        bus.write16(0x040000D2, 0xB640);
    }
    bus.write16(0x04000100, 0xFC00);
    bus.write16(0x04000102, kEnable);
    if (!b_runs_dry) {
        bus.write16(0x04000104, 0xFFFA);
        bus.write16(0x04000106, kEnable | 3);
    }
}

std::vector<gba::ApuSampleRecord> sample_log(const gba::GbaApu& apu)
{
    std::vector<gba::ApuSampleRecord> log(apu.samples_generated);
    log.resize(apu.read_sample_log(0, log.size(), log.data(), nullptr));
    return log;
}

// Steps that run over overflows which only feed the FIFOs leave the same
// sound, FIFOs, timers and DMA as steps that end at every overflow; the
// FIFO DMA runs only at the end of a step that reaches the stop.
class TimerStopRuns : public ::testing::TestWithParam<bool> {};

TEST_P(TimerStopRuns, OverflowsInsideAStepLeaveWhatStepsToEachWouldLeave)
{
    const bool b_runs_dry = GetParam();
    auto each = std::make_unique<gba::GbaBus>();
    auto runs = std::make_unique<gba::GbaBus>();
    uint32_t stolen_each = 0, stolen_runs = 0;
    start_fifo_streams(*each, &stolen_each, b_runs_dry);
    start_fifo_streams(*runs, &stolen_runs, b_runs_dry);
    uint64_t steps_inside = 0;
    for (const uint32_t t : random_ticks(7, 1500, 6000)) {
        for (uint32_t left = t; left > 0;) {
            const uint32_t step = std::min(left, each->io.cycles_to_timer_event());
            each->apu.advance(step);
            each->io.tick_timers(step);
            left -= step;
        }
        for (uint32_t left = t; left > 0;) {
            const uint32_t stop = runs->io.cycles_to_timer_stop();
            const uint32_t step = std::min(left, stop);
            const uint64_t dma_before = runs->io.dma_runs[1] + runs->io.dma_runs[2];
            const uint32_t events_before = runs->io.cycles_to_timer_event();
            runs->io.tick_timers_and_sound(step);
            if (step < stop) {
                ASSERT_EQ(runs->io.dma_runs[1] + runs->io.dma_runs[2], dma_before) << "a FIFO DMA inside a step";
                steps_inside += step > events_before;
            }
            left -= step;
        }
    }
    EXPECT_GT(steps_inside, 100u) << "few steps ran over an overflow";
    EXPECT_GT(each->io.dma_runs[1], 30u);
    EXPECT_EQ(each->io.dma_runs[2] > 30u, !b_runs_dry);
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(runs->io.dma_runs[c], each->io.dma_runs[c]) << "channel " << c;
    EXPECT_EQ(stolen_runs, stolen_each);
    std::vector<uint8_t> a, b;
    each->io.save_state(a);
    runs->io.save_state(b);
    EXPECT_EQ(a, b) << "timers and DMA";
    a.clear();
    b.clear();
    each->apu.save_state(a);
    runs->apu.save_state(b);
    EXPECT_EQ(a, b) << "FIFOs and samples";
    const std::vector<gba::ApuSampleRecord> log_each = sample_log(each->apu), log_runs = sample_log(runs->apu);
    ASSERT_EQ(log_runs.size(), log_each.size());
    ASSERT_GT(log_each.size(), 1000u);
    EXPECT_EQ(std::memcmp(log_runs.data(), log_each.data(), log_each.size() * sizeof(gba::ApuSampleRecord)), 0);
}

INSTANTIATE_TEST_SUITE_P(Fifos, TimerStopRuns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BOnTimer0RunsDry" : "BothStreamed");
                         });

TEST_F(TimerTest, Timer0CountUpBitStillCountsAsEvent)
{
    start(0, 0xFFF0, kCountUp);
    EXPECT_EQ(io.cycles_to_timer_event(), 16u);
}

}  // namespace
