// HostWindow's input on an open window with SDL's dummy video driver: events
// pushed into SDL's queue come out of poll_input as edges, quit and
// background notices, touch-model pointers and gestures; the key map files
// are read from a folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_keymap.h"
#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "host/touch_input.h"
#include "support/temp_dir.h"
#include "support/virtual_controller.h"
#include "window_test_support.h"

namespace {

using namespace ostrel;

// Takes a copy because SDL_PushEvent wants a non-const pointer. It returns 1 when the event was
// queued, 0 when a filter dropped it and a negative number on error. The ASSERT leaves only this
// helper, so a failed push marks the test as failed while its body runs on.
void push(const SDL_Event& e)
{
    SDL_Event copy = e;
    ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
}

// Builds the event only. Pushing it does not change the keyboard state SDL keeps, so a key made
// here is a press for the hotkeys but is not seen as held. The scancode is looked up from the
// keycode through SDL's current layout.
SDL_Event key_down(SDL_Keycode key, uint16_t mod = KMOD_NONE, uint8_t repeat = 0)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.repeat = repeat;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    e.key.keysym.mod = mod;
    return e;
}

// For events that carry nothing but their type; the rest of the union is zero.
SDL_Event of_type(uint32_t type)
{
    SDL_Event e{};
    e.type = type;
    return e;
}

// Gives each test a temporary folder and a freshly opened window. Tests push events and call
// poll(), which makes one poll_input call and hands back its result.
class OpenWindowInput : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The drivers are set before open, since SDL reads these variables when it starts its
        // video and audio subsystems.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // A value inherited from the shell could route touch input and change what the tests see.
        unsetenv("OSTREL_TOUCH_CONTROLS");
        // If opening fails, gtest skips the test body but still runs TearDown, so close() is then
        // called on a window that did not open.
        ASSERT_TRUE(win_.open(2, 240, 160, "ostrel input test", nullptr, false, false, false, false));
        // The touch model is one object for the whole process, so pointers and gestures of an
        // earlier test would otherwise show up in this one.
        TouchInput::instance()->reset();
        poll();  // whatever opening the window queued
    }
    void TearDown() override
    {
        win_.close();
        TempDirTest::TearDown();
    }
    HostInputState poll()
    {
        HostInputState s;
        // 7 is neither of the values the tests expect, so a poll that left quit unwritten would
        // show up as 7 and not pass for 0 or 1.
        s.quit = 7;  // every field is written
        win_.poll_input(&s);
        return s;
    }

    HostWindow win_;
};

// The fields a poll sets from events, in one comparable list.
std::vector<int> edges(const HostInputState& s)
{
    // The order here must match enum Field, which indexes this list: window_bigger is element 8,
    // and kBig is 8. The held state (keys, turbo, rewind_step) is not in the list and is checked
    // separately.
    return {s.quit,       s.save_slot,   s.load_slot,    s.solar_brighter,  s.solar_dimmer,
            s.solar_live, s.fullscreen,  s.pause,        s.window_bigger,   s.window_smaller,
            s.volume_up,  s.volume_down, s.display_perf, s.went_background, s.terminating};
}

// Positions in the list edges() returns. It is an unscoped enum so that a value works directly as
// a vector index.
enum Field {
    kQuit,
    kSave,
    kLoad,
    kSolarB,
    kSolarD,
    kSolarL,
    kFull,
    kPause,
    kBig,
    kSmall,
    kVolU,
    kVolD,
    kPerf,
    kBg,
    kTerm
};

// Builds the expected list for edges(), with zero in each field not named. only({{kLoad, 3},
// {kSave, 5}}) has 3 at index 2, 5 at index 1 and zeros elsewhere, so comparing the two also
// catches fields that were set by mistake.
std::vector<int> only(std::initializer_list<std::pair<Field, int>> set)
{
    // 15 is the length of both the edges() list and enum Field. A new field has to be added in all
    // three places, or the comparison fails on size or v[f] writes past the end.
    std::vector<int> v(15, 0);
    for (const auto& [f, value] : set) v[f] = value;
    return v;
}

// Each case queues its events, polls once and compares the whole edge list, then polls again to
// see that it is all zero.
TEST_F(OpenWindowInput, PushedEventsBecomeOnePollsEdges)
{
    struct Case {
        const char* what;
        std::vector<SDL_Event> events;
        std::vector<int> want;
    };
    // Slot fields carry the slot number itself, so 0 means no request: F9 gives load_slot 9 and
    // Shift+F4 gives save_slot 4. The other fields are flags, which is why two Pause presses in
    // one poll still give 1.
    const std::vector<Case> cases = {
        {"nothing", {}, only({})},
        {"F1 loads slot 1", {key_down(SDLK_F1)}, only({{kLoad, 1}})},
        {"F9 loads slot 9", {key_down(SDLK_F9)}, only({{kLoad, 9}})},
        {"Shift+F4 saves slot 4", {key_down(SDLK_F4, KMOD_LSHIFT)}, only({{kSave, 4}})},
        {"right Shift+F7 saves slot 7", {key_down(SDLK_F7, KMOD_RSHIFT)}, only({{kSave, 7}})},
        {"a repeat is ignored", {key_down(SDLK_F2, KMOD_NONE, 1)}, only({})},
        {"Escape quits", {key_down(SDLK_ESCAPE)}, only({{kQuit, 1}})},
        {"two Pause presses give one pause",
         {key_down(SDLK_p, KMOD_LSHIFT), key_down(SDLK_p, KMOD_RSHIFT)},
         only({{kPause, 1}})},
        {"Alt+Return", {key_down(SDLK_RETURN, KMOD_LALT)}, only({{kFull, 1}})},
        {"F shows performance", {key_down(SDLK_f)}, only({{kPerf, 1}})},
        {"Shift+F is no binding", {key_down(SDLK_f, KMOD_LSHIFT)}, only({})},
        {"SDL_QUIT", {of_type(SDL_QUIT)}, only({{kQuit, 1}})},
        {"app terminating", {of_type(SDL_APP_TERMINATING)}, only({{kQuit, 1}, {kTerm, 1}})},
        {"several at once",
         {key_down(SDLK_F3), key_down(SDLK_F5, KMOD_LSHIFT), key_down(SDLK_RETURN, KMOD_RALT)},
         only({{kLoad, 3}, {kSave, 5}, {kFull, 1}})},
    };
    for (const Case& c : cases) {
        // All events of a case are queued before the single poll, so the last case shows that one
        // poll drains the queue and fills several fields.
        for (const SDL_Event& e : c.events) push(e);
        const HostInputState s = poll();
        EXPECT_EQ(edges(s), c.want) << c.what;
        // KEYINPUT is active low: ten set bits mean that no GBA key is held. Pushed events leave
        // SDL's keyboard state alone, so the mask stays full even for F or Return.
        EXPECT_EQ(s.keys, 0x3FF) << c.what;
        EXPECT_EQ(s.turbo, 0) << c.what;
        EXPECT_EQ(s.rewind_step, 0) << c.what;
        // Edges last one poll.
        EXPECT_EQ(edges(poll()), only({})) << c.what << " (next poll)";
    }
}

TEST_F(OpenWindowInput, WindowCloseEventQuits)
{
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    // The event names the open window by its ID. It goes straight into the queue, so SDL adds no
    // SDL_QUIT of its own and the quit must come from the close event.
    e.window.windowID = SDL_GetWindowID(win_.impl()->window);
    push(e);
    EXPECT_EQ(poll().quit, 1);
}

TEST_F(OpenWindowInput, BackgroundIsReportedOnceUntilCleared)
{
    // A phone-style switch to the background sends both events. Together they must give one
    // notice, and comparing the full list shows that neither quit nor terminating is raised with
    // it.
    push(of_type(SDL_APP_WILLENTERBACKGROUND));
    push(of_type(SDL_APP_DIDENTERBACKGROUND));
    EXPECT_EQ(edges(poll()), only({{kBg, 1}}));
    push(of_type(SDL_APP_DIDENTERBACKGROUND));
    EXPECT_EQ(poll().went_background, 0);  // still in the background
    win_.impl()->backgrounded = 0;         // as the wait for the foreground leaves it
    // With the latch cleared, the first of the two events is enough to raise a new notice.
    push(of_type(SDL_APP_WILLENTERBACKGROUND));
    EXPECT_EQ(poll().went_background, 1);
}

TEST_F(OpenWindowInput, PollFlagIsClearedByEveryPoll)
{
    // The first result is ignored, because this call is only there to set the flag. Each exchange
    // returns the old value and leaves the flag set, so it keeps answering true until a poll
    // clears it.
    host_window_flag_exchange();
    EXPECT_TRUE(host_window_flag_exchange());  // no poll in between
    poll();
    EXPECT_FALSE(host_window_flag_exchange());
    EXPECT_TRUE(host_window_flag_exchange());
}

// The files win over the arguments of load_keymap, and hotkeys match on modifier classes: either
// Ctrl counts as Ctrl, but an extra or a missing class is no match.
TEST_F(OpenWindowInput, KeymapFilesAreReadFromTheFolder)
{
    write("cfg/keybinds.ini", "[player1]\na = q\n");
    write("cfg/config.ini",
          "[KeyMap]\nPause = Ctrl+Alt+P\nFullscreen = ctrl+F\nVolumeUp = F3\nSolarLive = Shift+Return\n"
          "[Touch]\npad_visible = 1\n"
          "[Launcher]\nassist_tools = 0\nassist_fast_forward_multiplier = 50\n");
    // The arguments 1 and 3 are fallbacks for assist tools and the fast-forward multiplier. The
    // [Launcher] section overrides both: the tools go off, and 50 is limited to 10.
    win_.load_keymap(at("cfg").c_str(), 1, 3);
    EXPECT_FALSE(win_.assist_tools_enabled());
    EXPECT_EQ(win_.fast_forward_multiplier(), 10);
    // Entry 0 is the GBA A key, the same index as its KEYINPUT bit, now moved to Q by
    // keybinds.ini.
    EXPECT_EQ(win_.impl()->keys.scancodes[0], SDL_SCANCODE_Q);

    struct Case {
        SDL_Event event;
        std::vector<int> want;
    };
    // Pause is bound to Ctrl+Alt+P. Adding Shift, leaving out Ctrl or using the old Shift+P must
    // each do nothing, while right-hand modifiers work like left-hand ones.
    const Case cases[] = {
        {key_down(SDLK_p, KMOD_LCTRL | KMOD_LALT), only({{kPause, 1}})},
        {key_down(SDLK_p, KMOD_RCTRL | KMOD_RALT), only({{kPause, 1}})},
        {key_down(SDLK_p, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT), only({})},
        {key_down(SDLK_p, KMOD_LALT), only({})},
        {key_down(SDLK_p, KMOD_LSHIFT), only({})},     // the default is replaced
        {key_down(SDLK_RETURN, KMOD_LALT), only({})},  // "ctrl+F" unbinds Fullscreen
        {key_down(SDLK_F3), only({{kLoad, 3}})},       // slot keys win over hotkeys
        {key_down(SDLK_RETURN, KMOD_RSHIFT), only({{kSolarL, 1}})},
    };
    for (const Case& c : cases) {
        // One event per poll, so each case is judged alone and no edge of an earlier case can hide
        // a missing one.
        push(c.event);
        EXPECT_EQ(edges(poll()), c.want) << c.event.key.keysym.sym << " mod " << c.event.key.keysym.mod;
    }
}

TEST_F(OpenWindowInput, KeymapDefaultsWithoutFiles)
{
    EXPECT_TRUE(win_.assist_tools_enabled());
    EXPECT_EQ(win_.fast_forward_multiplier(), 4);
    win_.load_keymap(nullptr, 0, 9);  // no folder: nothing changes
    EXPECT_TRUE(win_.assist_tools_enabled());
    EXPECT_EQ(win_.fast_forward_multiplier(), 4);
    // A folder without files still applies the arguments: 0 turns the assist tools off, and a
    // multiplier of 1 is raised to the minimum, 2.
    win_.load_keymap(at("missing").c_str(), 0, 1);
    EXPECT_FALSE(win_.assist_tools_enabled());
    EXPECT_EQ(win_.fast_forward_multiplier(), 2);
    // 200 is cut to the maximum, so the accepted range is 2 to 10.
    win_.load_keymap(at("missing").c_str(), 1, 200);
    EXPECT_EQ(win_.fast_forward_multiplier(), 10);
    // Loading from a folder without files leaves the default hotkeys in place, here Shift+P for
    // Pause.
    push(key_down(SDLK_p, KMOD_LSHIFT));
    EXPECT_EQ(poll().pause, 1);
}

// A window that was never opened must accept each call. Polling it asks to quit, so a main loop
// that polls it can end.
TEST(ClosedWindowInput, QuitAndDefaults)
{
    HostWindow win;
    HostInputState s;
    // Starting from wrong values (all keys held, pause set) shows that the poll overwrites the
    // state even with no window to read from.
    s.keys = 0;
    s.pause = 1;
    win.poll_input(&s);
    EXPECT_EQ(s.quit, 1);
    EXPECT_EQ(s.keys, 0x3FF);
    EXPECT_EQ(s.pause, 0);
    win.poll_input(nullptr);
    EXPECT_TRUE(win.assist_tools_enabled());
    EXPECT_EQ(win.fast_forward_multiplier(), 4);
    // 9 lies inside the accepted range, so the unchanged 4 shows that a closed window ignores the
    // call and not that the value was limited.
    win.load_keymap("/tmp", 0, 9);
    EXPECT_EQ(win.fast_forward_multiplier(), 4);
    // There is nothing to compare here: both calls, the second one with no open window to forward
    // to, just have to return.
    win.rumble(100, 1.0f);
    host_window_rumble(100, 1.0f);
}

TEST_F(OpenWindowInput, RumbleProbesHapticsOnceAndIsReachedThroughTheOpenWindow)
{
    // Counts both messages, because whether a haptic device exists depends on the machine; the
    // test cares only about how often the probe ran.
    auto probe_lines = [](const std::string& err) {
        size_t n = 0;
        for (const char* word : {"host_window: haptics available\n", "host_window: haptics unavailable\n"}) {
            for (size_t at = err.find(word); at != std::string::npos; at = err.find(word, at + 1)) ++n;
        }
        return n;
    };
    ::testing::internal::CaptureStderr();
    win_.rumble(0, 1.0f);  // no duration: nothing, not even the probe
    win_.rumble(-5, 1.0f);
    EXPECT_EQ(probe_lines(::testing::internal::GetCapturedStderr()), 0u);
    ::testing::internal::CaptureStderr();
    // The first request with a real duration runs the probe. The strengths 2, NAN and -1 are
    // outside 0 to 1 and must be survived, and three requests must still print one line, whatever
    // the probe found.
    host_window_rumble(50, 2.0f);  // forwarded to this window
    win_.rumble(50, NAN);
    host_window_rumble(50, -1.0f);
    EXPECT_EQ(probe_lines(::testing::internal::GetCapturedStderr()), 1u);

    HostWindow::Impl& im = *win_.impl();
    EXPECT_FALSE(open_controller(nullptr, 0));
    EXPECT_FALSE(open_controller(&im, -1));
    // Valid indexes run from 0 to SDL_NumJoysticks() - 1, so the count itself is the first one
    // past the end.
    EXPECT_FALSE(open_controller(&im, SDL_NumJoysticks()));  // no such joystick
    // A refused open must leave the state as "no controller": a null handle and the id -1.
    EXPECT_EQ(im.keys.controller, nullptr);
    EXPECT_EQ(im.keys.controller_id, -1);
}

// Touch input is routed only with touch controls, a game claim or emulation.
TEST_F(OpenWindowInput, FingersReachTheTouchModelOnlyWhenRouted)
{
    HostWindow::Impl& im = *win_.impl();
    // The picture fills a 480 x 320 window from its top left corner, so one pixel of the 240 x 160
    // frame covers 2 x 2 window pixels.
    ostrel_test::set_layout(win_, 480, 320, 0, 0, 480, 320);
    TouchInput& touch = *TouchInput::instance();

    SDL_Event down{};
    down.type = SDL_FINGERDOWN;
    down.tfinger.touchId = 1;
    down.tfinger.fingerId = 5;
    // SDL gives finger positions as fractions of the window: 0.5 x 480 = 240 and 0.25 x 320 = 80.
    // Halved, they are 120 and 40 in view pixels.
    down.tfinger.x = 0.5f;
    down.tfinger.y = 0.25f;
    push(down);
    poll();
    EXPECT_TRUE(touch.active_pointers().empty());

    win_.set_touch_policy(false, 0, 0, true);  // emulation
    push(down);
    poll();
    const std::vector<TouchPointer> ps = touch.active_pointers();
    ASSERT_EQ(ps.size(), 1u);
    // The model keeps SDL's finger id, 5, although the window stores this finger in its first
    // pointer slot.
    EXPECT_EQ(ps[0].pointer, 5);
    EXPECT_FLOAT_EQ(ps[0].dx, 240.0f);
    EXPECT_FLOAT_EQ(ps[0].dy, 80.0f);
    EXPECT_FLOAT_EQ(ps[0].x, 120.0f);  // view pixels of the 240 x 160 frame
    EXPECT_FLOAT_EQ(ps[0].y, 40.0f);
    EXPECT_EQ(im.pointers[0].active, 1);

    // Copying the down event keeps touchId and fingerId the same, which is how the release finds
    // its finger.
    SDL_Event up = down;
    up.type = SDL_FINGERUP;
    push(up);
    poll();
    EXPECT_TRUE(touch.active_pointers().empty());
    EXPECT_EQ(im.pointers[0].active, 0);
    // Up of a finger that is not down is dropped.
    push(up);
    poll();
    const std::string events = touch.events_json(0, 0);
    EXPECT_NE(events.find("\"phase\":\"down\""), std::string::npos) << events;
    // The first and the last match are at the same place, so the second release added no further
    // record.
    EXPECT_EQ(events.find("\"phase\":\"up\""), events.rfind("\"phase\":\"up\"")) << events;
}

TEST_F(OpenWindowInput, MouseClicksAndBackKeysBecomeGesturesWithEmulation)
{
    // The layout scales by 2, so the click at (240, 160) is reported at (120, 80).
    ostrel_test::set_layout(win_, 480, 320, 0, 0, 480, 320);
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    click.button.which = 0;
    click.button.button = SDL_BUTTON_RIGHT;
    click.button.x = 240;
    click.button.y = 160;
    click.button.state = SDL_PRESSED;
    push(click);
    push(key_down(SDLK_AC_BACK));
    poll();
    TouchInput& touch = *TouchInput::instance();
    // AC Back is a back gesture even without emulation; clicks need it.
    std::string g = touch.gestures_json(0, 0);
    EXPECT_EQ(g.find("two_finger_tap"), std::string::npos) << g;
    EXPECT_NE(g.find("\"kind\":\"back\""), std::string::npos) << g;

    // From here on the right button stands for a two-finger tap and the middle button for a
    // three-finger tap.
    win_.set_touch_policy(false, 0, 0, true);
    push(click);
    click.button.button = SDL_BUTTON_MIDDLE;
    push(click);
    // SDL makes mouse events out of touches and marks them with this id. Accepting them would
    // count one touch twice, as a finger and as a click.
    click.button.which = SDL_TOUCH_MOUSEID;  // a touch posing as the mouse
    click.button.button = SDL_BUTTON_RIGHT;
    push(click);
    click.button.which = 0;
    click.button.button = SDL_BUTTON_LEFT;
    push(click);
    push(key_down(SDLK_BACKSPACE));
    poll();
    g = touch.gestures_json(0, 0);
    EXPECT_NE(g.find("\"kind\":\"two_finger_tap\",\"t_ms\""), std::string::npos) << g;
    EXPECT_NE(g.find("\"x\":120.00,\"y\":80.00"), std::string::npos) << g;
    EXPECT_NE(g.find("\"fingers\":2,\"start_in_view\":true,\"source\":\"mouse\""), std::string::npos) << g;
    EXPECT_NE(g.find("\"fingers\":3,\"start_in_view\":true,\"source\":\"mouse\""), std::string::npos) << g;
    size_t taps = 0;
    // "finger_tap" is the common end of the kind names, so this counts taps of either sort. The
    // two are the right and the middle click under emulation; the earlier right click, the touch's
    // click and the left click add none.
    for (size_t at = g.find("finger_tap"); at != std::string::npos; at = g.find("finger_tap", at + 1)) ++taps;
    EXPECT_EQ(taps, 2u) << g;
    size_t backs = 0;
    for (size_t at = g.find("\"back\""); at != std::string::npos; at = g.find("\"back\"", at + 1)) ++backs;
    // The log still holds the AC Back from before emulation; Backspace, pressed under emulation,
    // adds the second.
    EXPECT_EQ(backs, 2u) << g;
}

}  // namespace

namespace {

// A game controller, SDL's virtual joystick, plugged in before the window
// opens: the window takes it, and each default button holds its GBA key.
class ControllerInput : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // SDL drops controller input while none of the program's windows has
        // the keyboard focus, and a window on the dummy driver never gets it.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        // The order matters: the subsystem must run before the virtual pad can be attached, and
        // the pad must be there before the window opens, because the tests expect open() to pick
        // it up.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        ASSERT_TRUE(pad_.attach()) << SDL_GetError();
        ASSERT_TRUE(win_.open(2, 240, 160, "ostrel controller test", nullptr, false, false, false, false));
        win_.load_keymap(at(".").c_str(), 1, 4);  // no key files: the default bindings
    }
    void TearDown() override
    {
        // Runs SetUp backwards: the window goes before the pad it uses is detached, and the
        // subsystem is released last, balancing the init above.
        win_.close();
        pad_.detach();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        TempDirTest::TearDown();
    }
    HostInputState poll()
    {
        HostInputState s;
        win_.poll_input(&s);
        return s;
    }

    ostrel_test::VirtualController pad_;
    HostWindow win_;
};

TEST_F(ControllerInput, EachDefaultButtonHoldsItsKey)
{
    ASSERT_EQ(win_.impl()->keys.controller_id, pad_.id()) << "opened with the window";
    const struct {
        SDL_GameControllerButton button;
        int key;  // KEYINPUT bit, -1 for none
    } cases[] = {
        {SDL_CONTROLLER_BUTTON_A, 0},
        {SDL_CONTROLLER_BUTTON_B, 1},
        {SDL_CONTROLLER_BUTTON_BACK, 2},
        {SDL_CONTROLLER_BUTTON_START, 3},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 4},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 5},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 6},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 7},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 8},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 9},
        {SDL_CONTROLLER_BUTTON_X, -1},
        {SDL_CONTROLLER_BUTTON_Y, -1},
        {SDL_CONTROLLER_BUTTON_GUIDE, -1},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, -1},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(SDL_GameControllerGetStringForButton(c.button));
        ASSERT_TRUE(pad_.button(c.button, true)) << SDL_GetError();
        HostInputState s = poll();
        // Pressing a button clears its bit: Start is key 3, so 0x3FF & ~0x008 = 0x3F7. A button
        // without a key leaves the mask full.
        EXPECT_EQ(s.keys, c.key >= 0 ? 0x3FF & ~(1 << c.key) : 0x3FF) << std::hex << s.keys;
        EXPECT_EQ(s.turbo, 0);
        // Released before the next case, so that each mask shows one button only.
        ASSERT_TRUE(pad_.button(c.button, false));
        EXPECT_EQ(poll().keys, 0x3FF);
    }
    // Two at once.
    pad_.button(SDL_CONTROLLER_BUTTON_A, true);
    pad_.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    // Bits 0 and 6 are both cleared: 0x3FF & ~0x41 = 0x3BE.
    EXPECT_EQ(poll().keys, 0x3FF & ~(1 << 0 | 1 << 6));
    pad_.button(SDL_CONTROLLER_BUTTON_A, false);
    pad_.button(SDL_CONTROLLER_BUTTON_DPAD_UP, false);
    EXPECT_EQ(poll().keys, 0x3FF);
}

TEST_F(ControllerInput, SticksSteerNothingAndTheTriggersFastForwardAndRewind)
{
    for (const SDL_GameControllerAxis axis : {SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY,
                                              SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY}) {
        // Both ends of the axis range, so a stick read as a D-pad in either direction would clear
        // a bit.
        for (const int16_t v : {int16_t{32767}, int16_t{-32768}}) {
            ASSERT_TRUE(pad_.axis(axis, v)) << SDL_GetError();
            const HostInputState s = poll();
            EXPECT_EQ(s.keys, 0x3FF) << SDL_GameControllerGetStringForAxis(axis) << " at " << v;
            EXPECT_EQ(s.turbo, 0);
            EXPECT_EQ(s.rewind_step, 0);
        }
        // Back to the centre, so the next axis is tested alone.
        pad_.axis(axis, 0);
    }
    // The right trigger fast-forwards while pulled, the left one asks for a
    // rewind step at once.
    pad_.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    EXPECT_EQ(poll().turbo, 1);
    EXPECT_EQ(poll().turbo, 1) << "a level";
    pad_.release_triggers();
    EXPECT_EQ(poll().turbo, 0);
    pad_.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    const HostInputState s = poll();
    EXPECT_EQ(s.rewind_step, 1);
    EXPECT_EQ(s.turbo, 0);
    pad_.release_triggers();
    EXPECT_EQ(poll().rewind_step, 0);
}

}  // namespace
