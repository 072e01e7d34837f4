// The host pump: savestate slot and suspend file names, the rewind history,
// the solar override, the gyro, the assist script, keys and records, the
// hotkeys and the loads it defers while the present hook runs.
#include "session/loop/host_pump.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "machine_fixture.h"
#include "runtime/flow/globals.h"
#include "session/files/input_replay.h"
#include "session/files/scripted_input.h"
#include "session/files/state_files.h"
#include "session/loop/frame_work.h"
#include "session/record/session.h"
#include "session/record/session_config.h"
#include "session/start/machine_setup.h"
#include "support/temp_dir.h"
#include "tools/snapshot/snapshot.h"

namespace {

using namespace ostrel;
using ostrel_test::kArmBranchSelf;
using ostrel_test::TestMachine;

TEST(SessionPaths, ExtensionReplacement)
{
    struct Case {
        const char* rom;
        int slot;
        const char* state;
    };
    // An extension starts at the last dot of the file name. Dots in folder names do not count, nor
    // does a dot that begins the name, and the names \".\" and \"..\" have no extension; in those
    // cases the suffix is appended.
    const Case cases[] = {
        {"game.gba", 3, "game.state3"},
        {"game.gba", 12, "game.state12"},
        {"dir.v2/game", 3, "dir.v2/game.state3"},  // no extension: appended
        {"roms/game.v1.gba", 1, "roms/game.v1.state1"},
        {"roms/.hidden", 2, "roms/.hidden.state2"},  // only dot is the first character
        {"roms/..", 4, "roms/...state4"},
        {".", 5, "..state5"},
        {"/abs/path/korvs.GBA", 9, "/abs/path/korvs.state9"},
        {"", 1, ".state1"},
    };
    for (const Case& c : cases) {
        SessionConfig config;
        config.rom_path = c.rom;
        EXPECT_EQ(savestate_slot_path(config, c.slot), c.state) << c.rom;
    }
    SessionConfig config;
    config.rom_path = "saves/game.gba";
    // The suspend files go through the same replacement: \".gba\" is dropped and the two longer
    // suffixes take its place, next to the game file.
    EXPECT_EQ(suspend_state_path(config), "saves/game.suspend.state");
    EXPECT_EQ(suspend_pending_path(config), "saves/game.suspend.pending");
    EXPECT_EQ(replace_path_extension("a/b.c/d", ".sav"), "a/b.c/d.sav");
    EXPECT_EQ(replace_path_extension("a/b.c/d.e", ".sav"), "a/b.c/d.sav");
}

class SuspendPendingTest : public ostrel_test::TempDirTest {};

TEST_F(SuspendPendingTest, ClearRemovesOnlyThePendingMarker)
{
    SessionConfig config;
    config.rom_path = at("game.gba");
    // The same form that the terminate path writes: a frame number in decimal and a newline.
    write("game.suspend.pending", "120\n");
    write("game.suspend.state", "state");
    suspend_clear_pending(config);
    EXPECT_FALSE(std::filesystem::exists(at("game.suspend.pending")));
    // The state must survive, since clearing the marker is not meant to cost the player the
    // suspended game.
    EXPECT_TRUE(std::filesystem::exists(at("game.suspend.state")));
    suspend_clear_pending(config);  // already gone: no error
    EXPECT_FALSE(std::filesystem::exists(at("game.suspend.pending")));
}

// ---- pure rules -------------------------------------------------------------

TEST(RewindHistory, CapacityAndInterval)
{
    struct Case {
        uint8_t seconds, interval;
        uint64_t capacity, step;
    };
    // Capacity is seconds x 60 frames divided by the interval, rounded up, plus one entry so that
    // the span has both ends. For 1 second at interval 7 that is 60 / 7, rounded up to 9, plus 1.
    // Zero seconds gives 0 and not 1.
    const Case cases[] = {
        {0, 15, 0, 15},       // no seconds: no history at all
        {10, 15, 41, 15},     // 600 frames in steps of 15, plus the newest
        {10, 0, 601, 1},      // interval 0 counts as 1
        {1, 7, 10, 7},        // 60 / 7 rounded up, plus one
        {255, 255, 61, 255},  // (15300 + 254) / 255 + 1
    };
    for (const Case& c : cases) {
        // The casts make the message show numbers; a uint8_t would be printed as a character.
        EXPECT_EQ(rewind_capacity(c.seconds, c.interval), c.capacity) << int(c.seconds) << "/" << int(c.interval);
        EXPECT_EQ(rewind_interval_frames(c.interval), c.step);
    }
}

TEST(RewindHistory, TargetIsTheNewestEntryAtLeastOneSecondBack)
{
    auto history = [](std::vector<uint64_t> frames) {
        std::deque<RewindEntry> h;
        // The snapshots stay empty because the choice of a target depends on the frame numbers
        // alone.
        for (uint64_t f : frames) h.push_back({f, {}});
        return h;
    };
    struct Case {
        std::vector<uint64_t> frames;
        uint64_t now;
        size_t want;
    };
    // The target is the current frame minus 60, held at 0, and the answer is the index of the last
    // entry not newer than it. Frame 1000 gives 940, so 930 at index 2 is chosen although 945 is
    // more recent.
    const Case cases[] = {
        {{}, 1000, kNoRewindEntry},
        {{15, 30}, 30, kNoRewindEntry},  // before frame 60 the target is 0; nothing that old
        {{0, 15, 30}, 30, 0},
        {{900, 915, 930, 945}, 1000, 2},              // target 940: 930, not 945
        {{900, 915, 930, 945}, 1005, 3},              // target 945 itself
        {{900, 915, 930, 945}, 959, kNoRewindEntry},  // target 899: even 900 is too new
        {{900, 915, 930, 945}, 960, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rewind_target(history(c.frames), c.now), c.want) << "at frame " << c.now;
}

TEST(HostPumpRules, FastForwardMultiplierAndSolarSteps)
{
    // Pairs of input and result. The multiplier is held to the range 2 to 10, so 25 becomes 10,
    // while 0, 1 and -3 become 2.
    const int32_t multipliers[][2] = {{0, 2}, {1, 2}, {2, 2}, {4, 4}, {10, 10}, {25, 10}, {-3, 2}};
    for (const auto& m : multipliers) EXPECT_EQ(clamp_fast_forward_multiplier(m[0]), m[1]) << m[0];

    struct Step {
        int32_t level;
        bool brighter, dimmer;
        int32_t want;
    };
    // Level -1 means no override, and the levels proper run from 0 to 8. From -1 a brighter step
    // enters at 0 and a dimmer step at 8. At either end a further step changes nothing, and both
    // keys together cancel out.
    const Step steps[] = {
        {-1, true, false, 0}, {0, true, false, 1},  {7, true, false, 8},  {8, true, false, 8},
        {-1, false, true, 8}, {8, false, true, 7},  {1, false, true, 0},  {0, false, true, 0},
        {3, true, true, 3},   {-1, true, true, -1}, {5, false, false, 5},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(solar_override_step(s.level, s.brighter, s.dimmer), s.want)
            << s.level << " brighter=" << s.brighter << " dimmer=" << s.dimmer;
    }
}

// ---- the pump over a session ------------------------------------------------

// A session on a small machine with a scripted host: each pump call takes
// the next queued poll (or nothing held when the queue is empty).
class HostPumpTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        // The temporary folder has to exist before at() can build the game path from it.
        TempDirTest::SetUp();
        config().window = true;
        config().rom_path = at("game.gba");
        // The level is a global, so it is put back here and again in TearDown to keep one test's
        // override out of the next.
        g_solar_override_level = -1;
        s().pump.poll = [this](HostInputState* out) {
            // With an empty queue the state is left as the pump handed it over.
            if (polls.empty()) return;
            *out = polls.front();
            polls.pop_front();
        };
        // Runs after the window flag and the game path are set. Tests that change the rewind
        // options call it again.
        host_pump_setup(s());
    }

    void TearDown() override
    {
        g_solar_override_level = -1;
        TempDirTest::TearDown();
    }

    Session& s() { return m.session; }
    SessionConfig& config() { return m.session.config(); }

    // One pump call with `state` polled; returns what it printed.
    struct Output {
        std::string out, err;
    };
    Output pump(const HostInputState& state = {})
    {
        // One state is queued for one pump call, so the poll is used up unless the pump returns
        // before polling, as it does outside window mode.
        polls.push_back(state);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        host_pump(s());
        Output o;
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }

    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        // Moves on by one character after a match, so overlapping occurrences are counted too.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    TestMachine m{{kArmBranchSelf}};
    std::deque<HostInputState> polls;
};

TEST_F(HostPumpTest, OutsideWindowModeNothingChanges)
{
    config().window = false;
    HostInputState state;
    // Key bits are active low: 0x3FF is nothing held and 0x3FE has bit 0 pressed. Had the pump
    // taken this poll, host_keys would have changed below.
    state.keys = 0x3FE;
    state.quit = 1;
    state.pause = 1;
    pump(state);
    EXPECT_EQ(s().pump_count, 0u);
    EXPECT_EQ(m.bus->io.host_keys, 0x3FF);
    EXPECT_FALSE(s().loop.quit_requested);
    EXPECT_FALSE(s().loop.paused);
    EXPECT_EQ(polls.size(), 1u) << "the host is not even polled";
}

TEST_F(HostPumpTest, KeysQuitPauseAndTurboFollowThePoll)
{
    HostInputState state;
    // 0x3FF without 0x001 for A and 0x008 for Start leaves 0x3F6.
    state.keys = 0x3F6;  // A and Start held
    state.turbo = 1;
    state.pause = 1;
    pump(state);
    EXPECT_EQ(s().pump_count, 1u);
    EXPECT_EQ(m.bus->io.host_keys, 0x3F6);
    EXPECT_TRUE(s().loop.fast_forward_active);
    EXPECT_EQ(s().loop.fast_forward_multiplier, HostWindow::kDefaultFastForward);
    EXPECT_TRUE(s().loop.paused);
    EXPECT_FALSE(s().loop.quit_requested);

    // Turbo follows the held key, so an empty poll ends it. Pause is a toggle and waits for
    // another press.
    pump();  // nothing held: keys released, turbo off, pause stays
    EXPECT_EQ(m.bus->io.host_keys, 0x3FF);
    EXPECT_FALSE(s().loop.fast_forward_active);
    EXPECT_TRUE(s().loop.paused);

    HostInputState quit;
    // Pause and quit arrive in one poll and both take effect: the second press lifts the pause and
    // the quit is still recorded.
    quit.pause = 1;
    quit.quit = 1;
    pump(quit);
    EXPECT_FALSE(s().loop.paused);
    EXPECT_TRUE(s().loop.quit_requested);
}

TEST_F(HostPumpTest, LeavingThePauseReanchorsThePacer)
{
    // Time stands still unless the test or the pacer moves it, which makes the deadlines exact. No
    // timer can be created, and sleeping or yielding just advances the clock.
    struct Clock final : PacerPlatform {
        int64_t now = 5000000000;
        int64_t now_ns() override { return now; }
        bool begin_timer_period() override { return false; }
        void end_timer_period() override {}
        bool create_timer() override { return false; }
        void close_timer() override {}
        bool timer_wait(int64_t) override { return false; }
        void sleep_ms(int64_t ms) override { now += ms * 1000000; }
        void yield() override { now += 1000; }
    } clock;
    frame_pacer_start(s().pacer, &clock);
    const int64_t first = s().pacer->next_deadline_ns;
    HostInputState pause;
    pause.pause = 1;
    pump(pause);
    clock.now += 3000000000;  // three seconds in the pause
    EXPECT_EQ(s().pacer->next_deadline_ns, first) << "entering the pause leaves the schedule";
    pump(pause);
    // The next deadline is one frame period from now. Had the old schedule been kept, the pacer
    // would be three seconds behind and the frames after the pause would count as late.
    EXPECT_EQ(s().pacer->next_deadline_ns, clock.now + kDefaultFramePeriodNs);
    // The pacer was given the address of the local clock, while the session lives on in the
    // fixture, so it is closed and dropped before the clock goes away.
    s().pacer->close();
    s().pacer.reset();
}

TEST_F(HostPumpTest, WindowHotkeys)
{
    ASSERT_TRUE(s().window.open(2, 240, 160, "ostrel-pump-hotkeys", nullptr, false, false, false, false))
        << "needs SDL_VIDEODRIVER=dummy";
    HostWindow& w = s().window;
    // Sends one flag through one pump call. The next call starts from a fresh state, so two
    // presses are two separate events.
    auto press = [this](uint8_t HostInputState::*field) {
        HostInputState state;
        state.*field = 1;
        pump(state);
    };
    w.set_volume(100);
    press(&HostInputState::volume_up);
    EXPECT_EQ(w.volume(), 100) << "held at 100 by the window";
    press(&HostInputState::volume_down);
    press(&HostInputState::volume_down);
    // Two presses from 100 in steps of 10.
    EXPECT_EQ(w.volume(), 80);

    press(&HostInputState::fullscreen);
    EXPECT_EQ(w.fullscreen_mode(), 1) << "no configured mode counts as borderless";
    press(&HostInputState::fullscreen);
    EXPECT_EQ(w.fullscreen_mode(), 0);
    // The hotkey goes to the configured mode when one is set, and a second press goes back to 0
    // whichever mode was on.
    config().fullscreen = 2;
    press(&HostInputState::fullscreen);
    EXPECT_EQ(w.fullscreen_mode(), 2);
    press(&HostInputState::fullscreen);
    EXPECT_EQ(w.fullscreen_mode(), 0);

    // The checks are relative to the scale the window really has, which need not be the one asked
    // for in open().
    const int32_t scale = w.scale();
    press(&HostInputState::window_bigger);
    EXPECT_EQ(w.scale(), scale + 1);
    press(&HostInputState::window_smaller);
    EXPECT_EQ(w.scale(), scale);

    const bool fps = w.title_fps();
    press(&HostInputState::display_perf);
    EXPECT_EQ(w.title_fps(), !fps);
    press(&HostInputState::display_perf);
    EXPECT_EQ(w.title_fps(), fps);
    w.close();
}

TEST_F(HostPumpTest, ReplayKeepsThePolledKeysOutButHotkeysStillWork)
{
    s().input.replay.active = true;
    m.bus->io.set_host_keys(0x3EF);  // what the replay wrote
    HostInputState state;
    state.keys = 0x3FE;
    state.pause = 1;
    // No state was saved in this folder. The check accepts either form of report, since what
    // matters is that the load was tried exactly once during the replay.
    state.load_slot = 2;
    const Output o = pump(state);
    EXPECT_EQ(m.bus->io.host_keys, 0x3EF);
    EXPECT_TRUE(s().loop.paused);
    EXPECT_EQ(count(o.out + o.err, "(slot 2)") + count(o.out, "slot=2"), 1u) << o.out << o.err;
}

TEST_F(HostPumpTest, RecordWritesTheEffectiveKeysWhenTheyChange)
{
    ASSERT_TRUE(input_record_open(&s().input.record, at("rec.txt")));
    // The recorded value is both sources combined. With active-low bits a key held in either one
    // clears its bit: 0x3FE and 0x3FD give 0x3FC.
    m.bus->io.set_aux_keys(0x3FD);  // B from the touch mapper
    HostInputState state;
    // Five pumps on frames 0 to 4. The first sets the starting value and the keys then change on
    // frames 2 and 4; frames 1 and 3 repeat their predecessor and get no line.
    for (uint16_t keys : {0x3FF, 0x3FF, 0x3FE, 0x3FE, 0x3FF}) {
        state.keys = keys;
        pump(state);
        m.ppu->frame_counter += 1;
    }
    std::string error;
    ASSERT_TRUE(input_record_write(s().input.record, &error)) << error;
    EXPECT_EQ(read(at("rec.txt")), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n0,0x03FD\n2,0x03FC\n4,0x03FD\n");
}

TEST_F(HostPumpTest, AssistEventsAreServedByPumpNumber)
{
    std::string bad;
    // Events are written as pump number and action, separated by semicolons. The number counts
    // pump calls and not guest frames: the frame counter does not move in this test.
    ASSERT_TRUE(parse_assist_script("1:fast_on;3:save3;3:fast_off;5:rewind", &s().input.assist.events, &bad));
    const Output first = pump();
    EXPECT_EQ(first.out, "assist_script_event pump=1 action=fast_on\n");
    EXPECT_TRUE(s().loop.fast_forward_active) << "fast_on turns fast-forward on without the turbo key";
    EXPECT_EQ(pump().out, "");
    EXPECT_TRUE(s().loop.fast_forward_active);

    // Both events of pump 3, in list order; the event's slot overrides the
    // polled Shift+F3 and the slot is saved once.
    HostInputState shift_f3;
    shift_f3.save_slot = 3;
    const Output third = pump(shift_f3);
    // Both lines are searched for as one text, which checks their order as well as their presence.
    EXPECT_EQ(count(third.out, "assist_script_event pump=3 action=save3\nassist_script_event pump=3 action=fast_off\n"),
              1u)
        << third.out;
    // The script and the poll both ask for slot 3, yet one report is expected. Success and failure
    // are worded differently, so both forms are counted.
    EXPECT_EQ(count(third.out + third.err, "(slot 3)") + count(third.out, "slot=3"), 1u) << third.out << third.err;
    EXPECT_FALSE(s().loop.fast_forward_active);

    // Pump 4 has no event; it only brings the count up to the one at 5.
    pump();
    const Output fifth = pump();
    EXPECT_NE(fifth.out.find("assist_script_event pump=5 action=rewind\n"), std::string::npos);
    EXPECT_EQ(fifth.err, "[ostrel:runtime] rewind history is not ready yet\n") << "no history is kept";
    // The cursor has moved past the four events, so none of them can be served again.
    EXPECT_EQ(s().input.assist.cursor, 4u);
}

TEST_F(HostPumpTest, SolarOverrideMessages)
{
    HostInputState brighter;
    brighter.solar_brighter = 1;
    EXPECT_EQ(pump(brighter).out, "") << "no sensor: nothing";
    EXPECT_EQ(g_solar_override_level, -1);

    m.bus->solar.enabled_flag = true;
    // The message counts levels from 1, so internal level 0 is shown as 1/9.
    EXPECT_EQ(pump(brighter).out, "solar_level=1/9 brightness=0 (override; SolarLive releases)\n");
    HostInputState live;
    live.solar_live = 1;
    // Sent together with the release on purpose: the release wins and the dimmer step is dropped,
    // or the level would end at 8 and not at -1.
    live.solar_dimmer = 1;
    EXPECT_EQ(pump(live).out, "solar_override=off (no provider, sensor dark)\n");
    EXPECT_EQ(g_solar_override_level, -1);
    HostInputState dimmer;
    dimmer.solar_dimmer = 1;
    EXPECT_EQ(pump(dimmer).out, "solar_level=9/9 brightness=159 (override; SolarLive releases)\n");
    // With an override in place the sensor's source returns the override's brightness, the same
    // 159 as in the message.
    EXPECT_EQ(solar_level_source(m.bus->solar), 159);
    HostInputState both = brighter;
    both.solar_dimmer = 1;
    // Both keys cancel, so the level stays at 8 and nothing is printed for a step that changes
    // nothing.
    EXPECT_EQ(pump(both).out, "");
    EXPECT_EQ(g_solar_override_level, 8);
}

TEST_F(HostPumpTest, GyroRateFromMouseDragOrController)
{
    struct Case {
        int32_t drag_dx;
        uint8_t drag_active;
        float gyro_rate;
        float sensitivity;
        float calibration;
        int32_t want;
    };
    // A drag counts 25 per unit and the controller rate -128, each then scaled by sensitivity and
    // calibration. A drag of 1000 makes 25000 and is held to 1536; a rate of 100 makes -12800 and
    // is held to -1536.
    const Case cases[] = {
        {10, 1, 3.0f, 0.25f, 0.0f, 62},     // 250 x 0.25 = 62.5, truncated; the controller is ignored
        {-10, 1, 0.0f, 0.25f, 0.0f, -62},   // truncated toward zero
        {0, 0, 2.0f, 0.25f, 0.0f, -64},     // 2 x -128 x 0.25
        {0, 0, 2.0f, 0.25f, 2.0f, -128},    // calibration on top
        {0, 0, 2.0f, 0.25f, -1.0f, -64},    // not positive: 1.0
        {1000, 1, 0.0f, 1.0f, 1.0f, 1536},  // held to +-1536
        {0, 0, 100.0f, 1.0f, 1.0f, -1536},
    };
    m.bus->gyro.enabled_flag = true;
    for (const Case& c : cases) {
        config().gyro_sensitivity = c.sensitivity;
        // Calibration is read from the run options and sensitivity from the session config, so a
        // case has to set both.
        m.options.gyro_calibration = c.calibration;
        HostInputState state;
        state.drag_dx = c.drag_dx;
        state.drag_active = c.drag_active;
        state.gyro_rate = c.gyro_rate;
        pump(state);
        EXPECT_EQ(m.bus->gyro.rate, c.want) << c.drag_dx << " " << c.gyro_rate;
    }
}

TEST_F(HostPumpTest, FailedSlotSaveAndLoadOnlyReport)
{
    config().rom_path = at("missing/game.gba");  // no such folder: neither file can be opened
    HostInputState state;
    state.save_slot = 4;
    state.load_slot = 4;
    // A successful load would move this value to just before the loaded frame, so finding 77 again
    // shows that the failed load left it alone.
    const uint64_t presented = s().counters.last_presented_frame = 77;
    const Output o = pump(state);
    const std::string save_line = "[ostrel:runtime] savestate save (slot 4) failed: snapshot: ";
    const std::string load_line = "[ostrel:runtime] savestate load (slot 4) failed: snapshot: ";
    // rfind with position 0 can match at the very start only, which makes this a prefix check; the
    // rest of the line is the reason and may vary.
    EXPECT_EQ(o.err.rfind(save_line, 0), 0u) << o.err;
    EXPECT_NE(o.err.find("\n" + load_line), std::string::npos) << "the save first, then the load: " << o.err;
    EXPECT_EQ(count(o.err, "\n"), 2u) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(s().counters.last_presented_frame, presented);
    EXPECT_FALSE(s().loop.quit_requested) << "snapshot errors never stop the session";
}

TEST_F(HostPumpTest, BackgroundThenTerminateWriteTheSuspendFiles)
{
    m.ppu->frame_counter = 321;
    HostInputState state;
    state.went_background = 1;
    EXPECT_EQ(pump(state).err, "[ostrel:runtime] entering background: save=flushed suspend_state=" +
                                   suspend_state_path(config()) + "\n");
    EXPECT_TRUE(std::filesystem::exists(suspend_state_path(config())));
    EXPECT_FALSE(s().suspend_saved_at_exit) << "only the terminate path marks the exit";

    // A terminate later overwrites the state and the pending marker.
    std::filesystem::remove(suspend_state_path(config()));
    m.ppu->frame_counter = 500;
    s().loop.quit_requested = false;
    // A fresh state, since went_background would otherwise still be set and be handled in the same
    // call.
    state = HostInputState{};
    state.terminating = 1;
    EXPECT_EQ(pump(state).err,
              "[ostrel:runtime] terminating: save=flushed suspend_state=" + suspend_state_path(config()) + "\n");
    EXPECT_TRUE(s().suspend_saved_at_exit);
    EXPECT_TRUE(std::filesystem::exists(suspend_state_path(config())));
    // The marker holds the frame counter at the time of the terminate, 500, and not the 321 of the
    // background step.
    EXPECT_EQ(read(suspend_pending_path(config())), "500\n");
    EXPECT_FALSE(s().loop.quit_requested) << "terminating alone does not quit; the host closes the window";

    // A suspend state that cannot be written: no pending file, the reason.
    suspend_clear_pending(config());
    config().rom_path = at("missing/game.gba");
    const std::string err = pump(state).err;
    EXPECT_EQ(err.rfind("[ostrel:runtime] terminating: save=flushed suspend_state=FAILED snapshot: ", 0), 0u) << err;
    // It was true after the terminate above, so a failed write has to take it back.
    EXPECT_FALSE(s().suspend_saved_at_exit);
    EXPECT_FALSE(std::filesystem::exists(suspend_pending_path(config())));
}

TEST_F(HostPumpTest, LoadsInsideThePresentHookWaitForTheMainLoop)
{
    // R0 serves as a tag for the machine state: 0x1111 is what goes into the slot and 0x2222 is
    // what a load must replace.
    g_cpu.R[0] = 0x1111;
    HostInputState shift_f1;
    shift_f1.save_slot = 1;
    ASSERT_EQ(pump(shift_f1).out, "savestate_saved slot=1 path=\"" + savestate_slot_path(config(), 1) + "\"\n");
    g_cpu.R[0] = 0x2222;
    m.ppu->frame_counter += 5;

    // A rewind with nothing to rewind to is answered at once.
    s().pump.in_present_hook = true;
    HostInputState rewind;
    rewind.rewind_step = 1;
    EXPECT_EQ(pump(rewind).err, "[ostrel:runtime] rewind history is not ready yet\n");
    EXPECT_FALSE(s().pump.load_deferred());

    // F1 inside the hook is only recorded: the machine is untouched.
    HostInputState f1;
    f1.load_slot = 1;
    // The hook flag is raised during this call, so the load is queued by slot number. Silence on
    // both streams shows that it was neither done nor refused.
    const Output in_hook = pump(f1);
    s().pump.in_present_hook = false;
    EXPECT_EQ(in_hook.out + in_hook.err, "");
    EXPECT_EQ(s().pump.deferred_slot, 1);
    EXPECT_EQ(g_cpu.R[0], 0x2222u);

    // The hook asks to unwind for it even when its frame is already done.
    s().counters.last_presented_frame = m.ppu->frame_counter;
    EXPECT_TRUE(windowed_present_hook(s()));

    // Set by hand to stand for the unwind the hook has asked for; applying the load has to clear
    // it.
    g_runtime_unwind_requested = 1;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(host_pump_apply_deferred(s()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("savestate_loaded slot=1 path=\"", 0), 0u) << out;
    EXPECT_EQ(g_cpu.R[0], 0x1111u);
    // One less than the loaded frame, so that frame counts as not yet presented.
    EXPECT_EQ(s().counters.last_presented_frame, m.ppu->frame_counter - 1) << "the loaded frame is shown again";
    EXPECT_FALSE(s().pump.load_deferred());
    EXPECT_EQ(g_runtime_unwind_requested, 0u) << "installing the hook again clears the unwind request";
    EXPECT_FALSE(host_pump_apply_deferred(s())) << "nothing left";

    // A slot load and a rewind in one call: both wait, in that order (the
    // load empties the history, so the rewind then finds nothing).
    s().pump.in_present_hook = true;
    f1.rewind_step = 1;
    pump(f1);
    s().pump.in_present_hook = false;
    EXPECT_EQ(s().pump.deferred_slot, 1);
    EXPECT_TRUE(s().pump.deferred_rewind);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    host_pump_apply_deferred(s());
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("savestate_loaded slot=1 ", 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ostrel:runtime] rewind history is not ready yet\n");
    // The present hook is global and was installed for this session, so it is removed before the
    // fixture takes the session down.
    runtime_set_present_hook({});
}

TEST_F(HostPumpTest, RewindCapturesAtTheIntervalUpToTheCapacity)
{
    m.options.rewind_seconds = 1;
    m.options.rewind_interval_frames = 15;
    // The capacity is worked out in the setup, and the fixture's own call came before these
    // options were set.
    host_pump_setup(s());
    // 60 frames at an interval of 15 make 4, plus one.
    ASSERT_EQ(s().pump.rewind_capacity, 5u);
    // Captures fall on 0, 15, 30 and so on up to 150, eleven in total. With room for five, the
    // oldest drop out and 90 to 150 remain.
    for (uint64_t f = 0; f <= 150; ++f) {
        m.ppu->frame_counter = f;
        pump();
    }
    std::vector<uint64_t> frames;
    for (const RewindEntry& e : s().pump.rewind_history) frames.push_back(e.frame);
    EXPECT_EQ(frames, (std::vector<uint64_t>{90, 105, 120, 135, 150}));
    EXPECT_EQ(s().pump.next_rewind_capture, 165u);
}

TEST_F(HostPumpTest, SlotRoundTripAndRewindRestoreTheMachine)
{
    m.options.rewind_seconds = 10;
    m.options.rewind_interval_frames = 15;
    host_pump_setup(s());
    // History at frames 900, 915, 930 and 945, each with its own R0.
    for (uint64_t f : {900u, 915u, 930u, 945u}) {
        m.ppu->frame_counter = f;
        g_cpu.R[0] = static_cast<uint32_t>(f);
        // Makes a capture due at exactly this frame; the counter jumps straight to 900 here and
        // does not run up to it.
        s().pump.next_rewind_capture = f;
        pump();
    }
    ASSERT_EQ(s().pump.rewind_history.size(), 4u);

    // One second back from 1000 is 940, so 930 is the newest entry that is old enough.
    m.ppu->frame_counter = 1000;
    g_cpu.R[0] = 1000;
    HostInputState rewind;
    rewind.rewind_step = 1;
    // Read before the rewind, because the global counter may already have been raised by earlier
    // tests in the same process.
    const uint64_t generation = g_runtime_load_generation;
    const Output o = pump(rewind);
    EXPECT_EQ(o.out, "rewind_loaded frame=930\n") << o.err;
    EXPECT_EQ(g_cpu.R[0], 930u);
    EXPECT_EQ(m.ppu->frame_counter, 930u);
    EXPECT_EQ(s().pump.rewind_history.size(), 3u) << "945 is dropped, 930 stays the newest";
    EXPECT_EQ(s().pump.rewind_history.back().frame, 930u);
    // The schedule follows the machine back: the restored frame 930 plus the interval of 15.
    EXPECT_EQ(s().pump.next_rewind_capture, 945u);
    EXPECT_EQ(s().counters.last_presented_frame, 929u);
    EXPECT_EQ(g_runtime_load_generation, generation + 1);

    // Save slot 2 at R0 = 5, change the machine, load the slot back.
    g_cpu.R[0] = 5;
    HostInputState save;
    save.save_slot = 2;
    EXPECT_EQ(pump(save).out, "savestate_saved slot=2 path=\"" + savestate_slot_path(config(), 2) + "\"\n");
    g_cpu.R[0] = 6;
    // Moved far from the saved 930, so the frame number in the load message must come from the
    // file.
    m.ppu->frame_counter = 2000;
    HostInputState load;
    load.load_slot = 2;
    const Output loaded = pump(load);
    EXPECT_NE(loaded.out.find("savestate_loaded slot=2 path=\""), std::string::npos) << loaded.err;
    EXPECT_NE(loaded.out.find(" frame=930\n"), std::string::npos) << loaded.out;
    EXPECT_EQ(g_cpu.R[0], 5u);
    EXPECT_TRUE(s().pump.rewind_history.empty()) << "a slot load empties the history";
    // With the history empty, the loaded frame itself is due for capture: 930 here, and not 945 as
    // after the rewind, which kept its own entry for 930.
    EXPECT_EQ(s().pump.next_rewind_capture, 930u);
}

}  // namespace
