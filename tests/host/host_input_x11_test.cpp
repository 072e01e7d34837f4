// Held input through a real X server: xdotool presses keys and the mouse
// through XTEST on our focused window, and poll_input reports them as held
// GBA keys, the turbo level, rewind pulses (on a clock the test drives) and
// the mouse drag. Runs under xvfb-run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_keymap.h"
#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "window_test_support.h"

namespace {

using namespace ostrel;

// The tests' clock, in milliseconds. It is a global because keys.ticks takes a plain function
// pointer, which cannot carry state of its own.
uint32_t g_fake_ticks = 0;
uint32_t fake_ticks()
{
    return g_fake_ticks;
}

// Opens a real X window, gives it the focus and lets xdotool act as the user. Keys travel through
// the X server, so results arrive some polls later and the tests wait for them with poll_until.
class HeldInput : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server (run under xvfb-run -a)";
        xdotool_ = ostrel_test::find_in_path("xdotool");
        ASSERT_FALSE(xdotool_.empty()) << "xdotool is not installed";
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Under the dummy driver there would be no X window for xdotool to find or for keys to
        // reach.
        unsetenv("SDL_VIDEODRIVER");
        unsetenv("OSTREL_TOUCH_CONTROLS");
        // The process id keeps the title unique, so the search cannot match the window of another
        // test process on the same display.
        title_ = "ostrel-held-input-" + std::to_string(getpid());
        ASSERT_TRUE(win_.open(2, 240, 160, title_.c_str(), nullptr, false, false, false, false));
        // XTEST keys go to whichever window has the focus. Both --sync options wait, first for the
        // window to appear and then for the focus to change.
        ASSERT_TRUE(xdo({"search", "--sync", "--name", title_, "windowfocus", "--sync"}));
        // Let SDL see the focus before any key arrives.
        poll_until([](const HostInputState&) { return false; }, 20);
    }
    void TearDown() override
    {
        win_.close();
        TempDirTest::TearDown();
    }

    bool xdo(const std::vector<std::string>& args) { return ostrel_test::run_xdotool(xdotool_, args, at(".")); }

    // Polls (5 ms apart) until `done` holds for a poll or `limit` polls passed;
    // the state of the last poll.
    HostInputState poll_until(const std::function<bool(const HostInputState&)>& done, int limit = 2000)
    {
        HostInputState s;
        // The default limit is about 10 s (2000 x 5 ms). Running out is not reported here: the
        // caller's check on the returned state has to fail. A condition that is never true turns
        // this into a plain wait, about 100 ms for 20 polls.
        for (int i = 0; i < limit; ++i) {
            win_.poll_input(&s);
            if (done(s)) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return s;
    }

    HostWindow win_;
    std::string title_;
    std::string xdotool_;
};

TEST_F(HeldInput, EachDefaultKeyHoldsItsKeyinputBit)
{
    const std::pair<const char*, int> keys[] = {
        {"x", 0},    {"z", 1},  {"Shift_R", 2}, {"Return", 3}, {"Right", 4},
        {"Left", 5}, {"Up", 6}, {"Down", 7},    {"v", 8},      {"c", 9},
    };
    for (const auto& [name, bit] : keys) {
        // For "v", bit 8: 0x3FF & ~0x100 = 0x2FF.
        const uint16_t want = static_cast<uint16_t>(0x3FF & ~(1u << bit));
        ASSERT_TRUE(xdo({"keydown", name}));
        // Waits for any change and not for the wanted mask, so a key that clears the wrong bit
        // fails at once with the mask it gave.
        HostInputState s = poll_until([&](const HostInputState& p) { return p.keys != 0x3FF; });
        EXPECT_EQ(s.keys, want) << name;
        // Held keys stay a level across polls.
        s = poll_until([](const HostInputState&) { return false; }, 3);
        EXPECT_EQ(s.keys, want) << name;
        ASSERT_TRUE(xdo({"keyup", name}));
        s = poll_until([](const HostInputState& p) { return p.keys == 0x3FF; });
        EXPECT_EQ(s.keys, 0x3FF) << name << " released";
    }
}

TEST_F(HeldInput, TwoKeysAtOnceAndARebinding)
{
    write("cfg/keybinds.ini", "[player1]\na = q\n");
    win_.load_keymap(at("cfg").c_str(), 1, 4);
    ASSERT_TRUE(xdo({"keydown", "x"}));  // no longer bound
    ASSERT_TRUE(xdo({"keydown", "q"}));
    ASSERT_TRUE(xdo({"keydown", "Up"}));
    // A is bit 0 and Up is bit 6, so the mask is 0x3BE.
    const uint16_t want = static_cast<uint16_t>(0x3FF & ~1u & ~(1u << 6));
    // The presses come from separate xdotool runs, and polls in between may see only some of them;
    // hence the wait for the full mask.
    const HostInputState s = poll_until([&](const HostInputState& p) { return p.keys == want; });
    EXPECT_EQ(s.keys, want);
    ASSERT_TRUE(xdo({"keyup", "Up", "keyup", "q", "keyup", "x"}));
    EXPECT_EQ(poll_until([](const HostInputState& p) { return p.keys == 0x3FF; }).keys, 0x3FF);
}

TEST_F(HeldInput, TurboIsALevelWhileTabOrTwoIsHeld)
{
    for (const char* key : {"Tab", "2"}) {
        ASSERT_TRUE(xdo({"keydown", key}));
        EXPECT_EQ(poll_until([](const HostInputState& p) { return p.turbo != 0; }).turbo, 1) << key;
        EXPECT_EQ(poll_until([](const HostInputState&) { return false; }, 3).turbo, 1) << key;
        ASSERT_TRUE(xdo({"keyup", key}));
        EXPECT_EQ(poll_until([](const HostInputState& p) { return p.turbo == 0; }).turbo, 0) << key;
    }
    // Shift+Tab does not match the Turbo binding's classes.
    ASSERT_TRUE(xdo({"keydown", "Shift_L", "keydown", "Tab"}));
    // Waits about 1 s for something that must not happen, long enough for the key press to arrive.
    EXPECT_EQ(poll_until([](const HostInputState& p) { return p.turbo != 0; }, 200).turbo, 0);
    // Tab goes up first: with Shift released and Tab still down, the Turbo binding would match.
    ASSERT_TRUE(xdo({"keyup", "Tab", "keyup", "Shift_L"}));
}

TEST_F(HeldInput, RewindHeldPulsesEvery500msOnTheTickSource)
{
    win_.impl()->keys.ticks = &fake_ticks;
    // Starts well above zero, so the pulse times must be counted from the press and not from the
    // clock's origin.
    g_fake_ticks = 50000;
    ASSERT_TRUE(xdo({"keydown", "1"}));
    // The clock stands still until the press is seen: that poll pulses.
    HostInputState s = poll_until([](const HostInputState& p) { return p.rewind_step != 0; });
    ASSERT_EQ(s.rewind_step, 1);
    // The 0 stands for the pulse of the poll that saw the press, which has already happened.
    std::vector<uint32_t> pulses{0};
    for (uint32_t t = 10; t <= 1200; t += 10) {
        g_fake_ticks = 50000 + t;
        // Polls directly without sleeping, since only the fake clock decides when a pulse is due.
        // Up to 1200 ms that gives pulses at 500 and 1000; the next would be at 1500.
        win_.poll_input(&s);
        if (s.rewind_step != 0) pulses.push_back(t);
    }
    EXPECT_EQ(pulses, (std::vector<uint32_t>{0, 500, 1000}));
    ASSERT_TRUE(xdo({"keyup", "1"}));
    // The clock now stands at 51200, so waiting for the release cannot bring another pulse.
    s = poll_until([&](const HostInputState&) { return win_.impl()->keys.rewind.held == 0; });
    EXPECT_EQ(s.rewind_step, 0);
    // No pulse time is left over from the hold that ended.
    EXPECT_EQ(win_.impl()->keys.rewind.next, 0u);
}

TEST_F(HeldInput, LeftButtonDragUnlessTouchIsRouted)
{
    // %1 is the first window the search found, so 100, 100 is a position inside it.
    ASSERT_TRUE(xdo({"search", "--name", title_, "mousemove", "--window", "%1", "100", "100"}));
    // Lets the pointer's jump into the window pass before the button goes down, so it is not taken
    // for part of the drag.
    poll_until([](const HostInputState&) { return false; }, 20);
    ASSERT_TRUE(xdo({"mousedown", "1"}));
    poll_until([](const HostInputState& p) { return p.drag_active != 0; });
    int moved = 0;
    ASSERT_TRUE(xdo({"mousemove_relative", "--", "12", "0"}));
    // The motion may be spread over several polls, and each reports only its own part, so the
    // condition adds them up. It stops at 12 or more, and the exact check below catches an
    // overshoot.
    HostInputState s = poll_until([&](const HostInputState& p) {
        if (p.drag_active != 0) moved += p.drag_dx;
        return moved >= 12;
    });
    EXPECT_EQ(s.drag_active, 1);
    EXPECT_EQ(moved, 12);
    ASSERT_TRUE(xdo({"mouseup", "1"}));
    EXPECT_EQ(poll_until([](const HostInputState& p) { return p.drag_active == 0; }).drag_active, 0);

    win_.set_touch_policy(false, 0, 0, true);  // emulation routes the mouse to touch
    ASSERT_TRUE(xdo({"mousedown", "1", "mousemove_relative", "--", "12", "0"}));
    // Stops early on either sign of a drag; otherwise it gives the events about 1 s to arrive.
    s = poll_until([](const HostInputState& p) { return p.drag_active != 0 || p.drag_dx != 0; }, 200);
    EXPECT_EQ(s.drag_active, 0);
    EXPECT_EQ(s.drag_dx, 0);
    ASSERT_TRUE(xdo({"mouseup", "1"}));
}

}  // namespace
