// The pacer's schedule on a simulated clock: every sleep and yield moves the
// clock, so no case depends on how fast the machine runs.
#include "session/record/frame_pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "session/loop/audio_resampler.h"

namespace {

using ostrel::FramePacer;

// A GBA frame lasts 280,896 cycles at 16,777,216 Hz, which is 16,742,706.3 ns; the fraction is
// dropped.
constexpr int64_t kGbaPeriod = 16742706;

// Replaces the operating system's clock, timer and sleeps. Time moves only through the calls below
// or when a test sets "now", and the counters tell which way of waiting the pacer took.
class FakePlatform final : public ostrel::PacerPlatform {
public:
    int64_t now = 1000000000;
    bool period_available = true;
    bool timer_available = true;
    bool arming_works = true;
    int64_t timer_oversleep_ns = 20000;  // how late the timer wakes
    int64_t yield_ns = 5000;

    int begin_calls = 0, end_calls = 0, create_calls = 0, close_calls = 0;
    int timer_waits = 0, sleeps = 0, yields = 0;
    // Starts at -1, a value no arming produces, so a test can tell that the timer was really
    // armed.
    int64_t last_units = -1;
    int64_t slept_ms = 0;

    int64_t now_ns() override { return now; }
    bool begin_timer_period() override
    {
        ++begin_calls;
        return period_available;
    }
    void end_timer_period() override { ++end_calls; }
    bool create_timer() override
    {
        ++create_calls;
        return timer_available;
    }
    void close_timer() override { ++close_calls; }
    bool timer_wait(int64_t units) override
    {
        ++timer_waits;
        last_units = units;
        // A failed arming returns without moving the clock, so the whole wait is still left to the
        // fallback.
        if (!arming_works) return false;
        // Units are 100 ns each. A negative oversleep makes the timer wake before the deadline.
        now += units * 100 + timer_oversleep_ns;
        return true;
    }
    void sleep_ms(int64_t ms) override
    {
        ++sleeps;
        slept_ms += ms;
        now += ms * 1000000;
    }
    void yield() override
    {
        ++yields;
        // Each yield has to move the clock, otherwise a pacer spinning towards its deadline would
        // never get there.
        now += yield_ns;
    }
};

class FramePacerTest : public ::testing::Test {
protected:
    // The speed is a global that several tests change, so it is put back both before and after
    // each test.
    void SetUp() override { g_emulation_speed = 1.0; }
    void TearDown() override { g_emulation_speed = 1.0; }

    FramePacer started()
    {
        FramePacer pacer;
        // The platform must be set before init, which reads the clock for the first deadline and
        // obtains the timer. The pacer keeps a pointer to the fixture's clock, so tests may change
        // that clock afterwards.
        pacer.platform = &clock;
        pacer.init(ostrel::kGbaFrameRate);
        return pacer;
    }

    FakePlatform clock;
};

TEST_F(FramePacerTest, PeriodFromFrameRate)
{
    struct Case {
        double fps;
        int64_t period;
    };
    const Case cases[] = {
        {ostrel::kGbaFrameRate, kGbaPeriod},
        {60.0, 16666667},  // 16,666,666.67 rounds half up
        {1.0, 1000000000},
        {0.0, kGbaPeriod},
        {-5.0, kGbaPeriod},
    };
    for (const Case& c : cases) {
        FramePacer pacer;
        pacer.platform = &clock;
        pacer.init(c.fps);
        EXPECT_EQ(pacer.period_ns, c.period) << c.fps;
        EXPECT_EQ(pacer.next_deadline_ns, clock.now + c.period) << c.fps;
    }
}

TEST_F(FramePacerTest, SpeedFactorScalesThePeriod)
{
    struct Case {
        double speed;
        int64_t period;
    };
    // NaN has to end up at normal speed as well. A check written as "speed > 0.05" does that,
    // since comparisons with NaN are false, whereas "speed <= 0.05" would let it into the
    // division.
    const Case cases[] = {
        {1.0, kGbaPeriod},  {2.0, 8371353},     {0.5, 33485412},
        {0.05, kGbaPeriod},  // at or below 0.05 counts as normal speed
        {0.0, kGbaPeriod},  {-1.0, kGbaPeriod}, {std::numeric_limits<double>::quiet_NaN(), kGbaPeriod},
        {3.0, 5580902},  // truncated
    };
    FramePacer pacer = started();
    for (const Case& c : cases) {
        g_emulation_speed = c.speed;
        EXPECT_EQ(pacer.effective_period_ns(), c.period) << c.speed;
    }
}

TEST_F(FramePacerTest, EarlyFrameSleepsOnTheTimerThenSpinsToTheDeadline)
{
    FramePacer pacer = started();
    const int64_t deadline = pacer.next_deadline_ns;
    // 5,000,050 ns make 50,000 whole units. Waking 30,000 ns early leaves 30,050 ns, which takes
    // seven yields of 5,000 ns and ends 4,950 ns past the deadline, less than one yield.
    clock.now = deadline - 5000050;     // 5 ms and 50 ns early
    clock.timer_oversleep_ns = -30000;  // the timer wakes 30 us early
    pacer.wait();
    EXPECT_EQ(clock.timer_waits, 1);
    EXPECT_EQ(clock.last_units, 50000);  // 100 ns units, truncated
    EXPECT_GE(clock.now, deadline);
    EXPECT_LT(clock.now, deadline + clock.yield_ns);
    EXPECT_GT(clock.yields, 0);
    // The next deadline counts from the old one and not from the current time, so the small
    // overshoot does not add up from frame to frame.
    EXPECT_EQ(pacer.next_deadline_ns, deadline + kGbaPeriod);
}

TEST_F(FramePacerTest, TinyRemainderArmsAtLeastOneUnit)
{
    FramePacer pacer = started();
    // 40 ns divided by 100 is zero units, so the pacer has to raise the value to 1.
    clock.now = pacer.next_deadline_ns - 40;
    clock.timer_oversleep_ns = 0;
    pacer.wait();
    EXPECT_EQ(clock.last_units, 1);
}

TEST_F(FramePacerTest, LateFramesKeepOrRebaseTheGrid)
{
    struct Case {
        const char* name;
        int64_t late_ns;
        bool rebased_on_now;
    };
    // The limit lies between 1.5 and 2 ms. Below it the next frame gets a shorter wait and makes
    // up the delay; beyond it the schedule starts again from now, so a long stall is not followed
    // by a burst of frames without waits.
    const Case cases[] = {
        {"1 ms late stays on the grid", 1000000, false},
        {"1.5 ms late stays on the grid", 1500000, false},
        {"2 ms late re-bases on now", 2000000, true},
        {"20 ms late re-anchors without catching up", 20000000, true},
    };
    for (const Case& c : cases) {
        FakePlatform fresh;
        clock = fresh;
        FramePacer pacer = started();
        const int64_t deadline = pacer.next_deadline_ns;
        clock.now = deadline + c.late_ns;
        const int64_t arrived = clock.now;
        pacer.wait();
        EXPECT_EQ(clock.timer_waits, 0) << c.name;
        EXPECT_EQ(clock.sleeps, 0) << c.name;
        EXPECT_EQ(clock.yields, 0) << c.name;
        // A late frame must return at once, so the clock may not have moved at all.
        EXPECT_EQ(clock.now, arrived) << c.name;
        EXPECT_EQ(pacer.next_deadline_ns, c.rebased_on_now ? arrived + kGbaPeriod : deadline + kGbaPeriod) << c.name;
    }
}

TEST_F(FramePacerTest, OversleepingTimerRebasesTheNextDeadline)
{
    FramePacer pacer = started();
    clock.now = pacer.next_deadline_ns - 4000000;
    // The lateness is also judged after the wait: 3 ms is beyond the limit, so the next deadline
    // counts from the wake-up time.
    clock.timer_oversleep_ns = 3000000;  // wakes 3 ms after the deadline
    pacer.wait();
    EXPECT_EQ(pacer.next_deadline_ns, clock.now + kGbaPeriod);
}

TEST_F(FramePacerTest, DoubleSpeedSchedulesHalfPeriods)
{
    g_emulation_speed = 2.0;
    FramePacer pacer = started();
    const int64_t deadline = pacer.next_deadline_ns;
    // Arriving 1 ms early keeps this frame on the grid, so the distance to the next deadline is
    // exactly the halved period.
    clock.now = deadline - 1000000;
    pacer.wait();
    EXPECT_EQ(pacer.next_deadline_ns, deadline + 8371353);
}

TEST_F(FramePacerTest, WithoutTimerPlainSleepsAndYieldsHoldTheRate)
{
    // Two ways to be without a working timer: creating it fails, or it exists but cannot be armed.
    // Both must fall back to plain sleeps.
    for (const bool create_fails : {true, false}) {
        FakePlatform fresh;
        clock = fresh;
        clock.timer_available = !create_fails;
        clock.arming_works = false;  // when a timer exists, arming it fails
        FramePacer pacer = started();
        EXPECT_EQ(pacer.timer, !create_fails);
        const int64_t first = pacer.next_deadline_ns;
        for (int frame = 0; frame < 100; ++frame) {
            // In the first frame 3 ms of work leave 13,742,706 ns. That is slept as 14 ms and ends
            // 257,294 ns late, which the next wait absorbs.
            clock.now += 3000000;  // the frame's work
            const int64_t deadline = pacer.next_deadline_ns;
            pacer.wait();
            // Whole milliseconds overshoot by less than one, which stays on the grid.
            EXPECT_GE(clock.now, deadline);
            EXPECT_LE(clock.now, deadline + 1000000);
        }
        // A failed arming does not make the pacer give up on the timer; it tries again in each of
        // the 100 frames.
        EXPECT_EQ(clock.timer_waits, create_fails ? 0 : 100);
        EXPECT_GT(clock.sleeps, 0);
        EXPECT_EQ(pacer.next_deadline_ns, first + 100 * kGbaPeriod);
    }
}

TEST_F(FramePacerTest, SleepRoundsUpToWholeMilliseconds)
{
    clock.timer_available = false;
    FramePacer pacer = started();
    // 2.5 ms are rounded up to one sleep of 3 ms. Rounding down would leave half a millisecond to
    // spin through.
    clock.now = pacer.next_deadline_ns - 2500000;
    pacer.wait();
    EXPECT_EQ(clock.sleeps, 1);
    EXPECT_EQ(clock.slept_ms, 3);
}

TEST_F(FramePacerTest, TimerHoldsTheRateOverManyFrames)
{
    FramePacer pacer = started();
    const int64_t first = pacer.next_deadline_ns;
    for (int frame = 0; frame < 600; ++frame) {
        clock.now += 4000000;
        pacer.wait();
    }
    // The timer wakes 20 us late in each frame. Without the fixed grid that would add up to 12 ms
    // over 600 frames; here the sum is exact.
    EXPECT_EQ(pacer.next_deadline_ns, first + 600 * kGbaPeriod);
    EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(FramePacerTest, ResetUsesTheNominalPeriod)
{
    FramePacer pacer = started();
    g_emulation_speed = 2.0;
    clock.now += 123456789;
    pacer.reset();
    // At double speed the regular step would be half as long, but a reset schedules one full
    // period from now.
    EXPECT_EQ(pacer.next_deadline_ns, clock.now + kGbaPeriod);
}

TEST_F(FramePacerTest, CloseReleasesOnlyWhatWasObtained)
{
    struct Case {
        bool period;
        bool timer;
    };
    // All four combinations, because the timer period and the timer are obtained separately and
    // each may be released only if its own request succeeded.
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        FakePlatform fresh;
        clock = fresh;
        clock.period_available = c.period;
        clock.timer_available = c.timer;
        FramePacer pacer = started();
        pacer.close();
        pacer.close();  // a second close releases nothing more
        EXPECT_EQ(clock.end_calls, c.period ? 1 : 0);
        EXPECT_EQ(clock.close_calls, c.timer ? 1 : 0);
    }
}

TEST_F(FramePacerTest, StartClosesAnEngagedPacerAndRestarts)
{
    std::optional<FramePacer> pacer;
    ostrel::frame_pacer_start(pacer, &clock);
    ASSERT_TRUE(pacer.has_value());
    EXPECT_EQ(pacer->period_ns, kGbaPeriod);
    EXPECT_EQ(clock.create_calls, 1);

    // Restarting 50 ms later shows that the new schedule counts from the current time and does not
    // continue the old one.
    clock.now += 50000000;
    ostrel::frame_pacer_start(pacer, &clock);
    // The old pacer gives back its timer and period once, before or while the new one creates its
    // own; otherwise a restart would leak them.
    EXPECT_EQ(clock.close_calls, 1);
    EXPECT_EQ(clock.end_calls, 1);
    EXPECT_EQ(clock.create_calls, 2);
    EXPECT_EQ(pacer->next_deadline_ns, clock.now + kGbaPeriod);
}

}  // namespace
