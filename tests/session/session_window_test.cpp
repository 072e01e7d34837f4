// Window sessions in-process on SDL's dummy video driver with the demo game
// cartridge, translated into this test. The cartridge waits for each vblank
// in a halt, so its frames reach the main loop, which does their work.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/demo_picture.h"
#include "support/demo_state.h"
#include "support/png_file.h"
#include "support/virtual_controller.h"
#include "window_session_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel_test::window_session;

class DemoWindowTest : public WindowSessionTest {
protected:
    void SetUp() override
    {
        WindowSessionTest::SetUp();
        use_cart("demo_game");
    }
};

// Every frame unwinds to the loop: its first frames from 30 on are dumped
// (each one the cartridge's picture) and the third dump ends the session.
TEST_F(DemoWindowTest, PerFrameDumpsShowThePresentedPictureAndEndTheSession)
{
    const std::string dumps = make_dir("dumps");
    setenv("OSTREL_PRESENT_IN_PLACE", "0", 1);
    setenv("OSTREL_FRAMEDUMP_DIR", dumps.c_str(), 1);
    setenv("OSTREL_FRAMEDUMP_START", "0x1e", 1);  // frame 30
    setenv("OSTREL_FRAMEDUMP_COUNT", "3", 1);
    const Run r = run({"--frames", "45"});
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "present-in-place ON")) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dumps), {}), 3);
    const ostrel_test::Picture want = ostrel_test::expected_picture(ostrel_test::DemoView{});
    for (const char* name : {"/f_000030.png", "/f_000031.png", "/f_000032.png"}) {
        ostrel_test::PngImage image;
        ASSERT_TRUE(ostrel_test::read_png_file(dumps + name, &image)) << name;
        ASSERT_EQ(image.width, 240u);
        ASSERT_EQ(image.height, 160u);
        EXPECT_EQ(ostrel_test::first_pixel_difference(image.rgb, want.rgb), "") << name;
    }
    EXPECT_EQ(summary_number(r.out, "ppu_frames"), 32u) << "the third dump ends the session";
    EXPECT_EQ(summary_number(r.out, "frames_presented"), 32u);
}

// A window session records its keys: the lines reach the file by the end.
// When the file can no longer be written there (its folder is gone), the
// session ends with the reason and exit code 1, as for a failed save flush.
TEST_F(DemoWindowTest, InputRecordingIsWrittenAtTheEndOrFailsTheSession)
{
    for (const bool break_folder : {false, true}) {
        const std::string folder = make_dir(break_folder ? "broken" : "kept");
        const std::string trace = folder + "/keys.txt";
        setenv("OSTREL_INPUT_RECORD", trace.c_str(), 1);
        bool quit_sent = false;
        g_player = [&](const ostrel::GameFrameInfo& info) {
            if (info.frame == 3 && break_folder) fs::rename(folder, at("moved"));
            if (info.frame >= 6 && !quit_sent) {
                push_key(SDLK_ESCAPE);
                quit_sent = true;
            }
        };
        const Run r = run({});
        const std::string failed = "[ostrel:runtime] could not write input trace " + trace + ": ";
        if (!break_folder) {
            EXPECT_EQ(r.result, 0) << r.err;
            EXPECT_FALSE(contains(r.err, failed)) << r.err;
            const std::string text = read(trace);
            EXPECT_EQ(text.rfind("# ostrel-keyinput-v1\n# frame,keyinput_active_low\n", 0), 0u) << text;
            EXPECT_TRUE(contains(text, ",0x03FF\n")) << text;
        } else {
            EXPECT_EQ(r.result, 1) << r.err;
            EXPECT_TRUE(contains(r.err, failed + std::strerror(ENOENT) + "\n")) << r.err;
            EXPECT_FALSE(contains(r.err, "save file")) << "only the trace failed: " << r.err;
            EXPECT_EQ(read(at("moved/keys.txt")), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n");
        }
    }
    unsetenv("OSTREL_INPUT_RECORD");
}

// A save the session cannot write is tried again every 60 frames while the
// game runs, and each failure is said once, not every second: a different
// failure is said, a way cleared later gets the save, and a save never
// written is said again by the final flush, which fails the run.
TEST_F(DemoWindowTest, FailedSaveFlushIsSaidOnceAndTriedUntilItWorks)
{
    const std::string folder = at("blocker");
    const std::string save = folder + "/game.sav";
    const std::string no_folder = "[ostrel:runtime] could not create save directory " + folder + ": " +
                                  std::make_error_code(std::errc::not_a_directory).message();
    const std::string no_temp =
        "[ostrel:runtime] could not open save file for write " + save + ".tmp: " + std::strerror(EEXIST);
    const std::string note =
        "[ostrel:runtime] the save stays in memory and is tried again every 60 frames; the same failure is not "
        "reported again until the session ends (--save-path chooses another save file)";
    const auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
        return n;
    };
    for (const bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "cleared" : "never cleared");
        fs::remove_all(folder);
        write("blocker", "a file where the save folder should be");
        // Flushes are tried near frames 60, 120, 180 and 240.
        g_player = [&](const ostrel::GameFrameInfo& info) {
            if (!cleared) return;
            if (info.frame == 90) {  // another failure
                fs::remove(folder);
                fs::create_directories(save + ".tmp");
            }
            if (info.frame == 200) fs::remove(save + ".tmp");
        };
        const Run r = run({"--save-path", save, "--frames", cleared ? "260" : "130"});
        EXPECT_TRUE(contains(r.err,
                             "in-game saves stay in memory and are lost at exit unless it can be written by "
                             "then: give --save-path a file in a folder that can be written\n"))
            << r.err;
        EXPECT_EQ(count(r.err, note), 1u) << r.err;
        if (cleared) {
            EXPECT_EQ(r.result, 0) << r.err;
            EXPECT_EQ(count(r.err, no_folder), 1u) << r.err;
            EXPECT_EQ(count(r.err, no_temp), 1u) << r.err;
            const std::string written = read(save);
            ASSERT_EQ(written.size(), 32768u);
            EXPECT_EQ(written.substr(0, 4), "OSTR");
        } else {
            EXPECT_EQ(r.result, 1) << r.err;
            EXPECT_EQ(count(r.err, no_folder), 2u) << "once while running, once at exit: " << r.err;
            EXPECT_EQ(read(folder), "a file where the save folder should be");
        }
    }
}

// Shift+F1 saves slot 1 and F1 loads it; the game then goes on exactly as
// it does from a fresh start at that state. A terminate event saves the
// suspend state and ends the run, Escape ends the second.
TEST_F(DemoWindowTest, SlotHotkeysSuspendAndQuitThroughPushedEvents)
{
    constexpr uint64_t kSaveFrame = 30, kLoadFrame = 60, kFollow = 40;
    std::map<uint64_t, uint64_t> after_load;
    uint64_t generation = UINT64_MAX;
    bool quit_sent = false;
    g_player = [&](const ostrel::GameFrameInfo& info) {
        if (generation == UINT64_MAX) generation = info.load_generation;
        if (info.load_generation == generation) {
            if (info.frame == kSaveFrame) push_key(SDLK_F1, KMOD_LSHIFT);
            if (info.frame == kLoadFrame) push_key(SDLK_F1);
            return;
        }
        if (after_load.size() < kFollow) {
            after_load[info.frame] = machine_fingerprint(info);
        } else if (!quit_sent) {
            push_event(SDL_APP_TERMINATING);
            quit_sent = true;
        }
    };
    const Run played = run({});
    ASSERT_EQ(played.result, 0) << played.err;
    const std::string slot = at("demo_game.state1");
    EXPECT_TRUE(contains(played.out, "savestate_saved slot=1 path=\"" + slot + "\"\n")) << played.out;
    EXPECT_TRUE(contains(played.out, "savestate_loaded slot=1 path=\"" + slot + "\" pc=0x")) << played.out;
    EXPECT_TRUE(contains(
        played.err, "[ostrel:runtime] terminating: save=flushed suspend_state=" + at("demo_game.suspend.state") + "\n"))
        << played.err;
    EXPECT_TRUE(fs::exists(at("demo_game.suspend.pending"))) << "a terminated session stays resumable";
    ASSERT_EQ(after_load.size(), kFollow);

    // The same state loaded at start.
    std::map<uint64_t, uint64_t> fresh;
    generation = UINT64_MAX;
    quit_sent = false;
    g_player = [&](const ostrel::GameFrameInfo& info) {
        if (generation == UINT64_MAX) generation = info.load_generation;  // the set-up call, before the load
        if (info.load_generation == generation) return;
        if (fresh.size() < kFollow) {
            fresh[info.frame] = machine_fingerprint(info);
        } else if (!quit_sent) {
            push_key(SDLK_ESCAPE);
            quit_sent = true;
        }
    };
    const Run loaded = run({"--load-state", slot});
    ASSERT_EQ(loaded.result, 0) << loaded.err;
    EXPECT_TRUE(contains(loaded.out, "savestate_loaded path=\"" + slot + "\"")) << loaded.out;
    EXPECT_FALSE(fs::exists(at("demo_game.suspend.pending"))) << "a window close removes the marker";
    ASSERT_EQ(fresh.size(), kFollow);
    EXPECT_GT(fresh.begin()->first, kSaveFrame - 1);
    EXPECT_LT(fresh.begin()->first, kLoadFrame);
    EXPECT_EQ(after_load, fresh);
}

// A controller plugged in while the game runs is taken and its buttons reach
// KEYINPUT; unplugged with Right held, the key is let go; plugged in again,
// it is taken again.
TEST_F(DemoWindowTest, ControllerPluggedInWhileTheGameRunsIsTakenAndLetGo)
{
    // Controller input counts only while a window of the program has the
    // keyboard focus, which a window on the dummy driver never gets.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ostrel_test::VirtualController pad;
    std::vector<std::pair<uint64_t, uint16_t>> seen;  // KEYINPUT at the frames looked at
    std::string attach_error;
    g_player = [&](const ostrel::GameFrameInfo& info) {
        const uint16_t keyinput = static_cast<uint16_t>(info.io_regs[0x130] | info.io_regs[0x131] << 8);
        switch (info.frame) {
        case 10:
        case 50:
            if (!pad.attach()) attach_error = SDL_GetError();
            break;
        case 20: pad.button(SDL_CONTROLLER_BUTTON_A, true); break;
        case 30:
            pad.button(SDL_CONTROLLER_BUTTON_A, false);
            pad.button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
            break;
        case 40: pad.detach(); break;
        case 55: pad.button(SDL_CONTROLLER_BUTTON_B, true); break;
        case 15:
        case 25:
        case 35:
        case 45:
        case 60: seen.emplace_back(info.frame, keyinput); break;
        default: break;
        }
    };
    const Run r = run({"--frames", "65"});
    pad.detach();
    ASSERT_EQ(attach_error, "");
    ASSERT_EQ(r.result, 0) << r.err;
    const std::vector<std::pair<uint64_t, uint16_t>> want = {
        {15, 0x3FF},  // plugged in, nothing pressed
        {25, 0x3FE},  // A
        {35, 0x3EF},  // Right
        {45, 0x3FF},  // unplugged with Right held
        {60, 0x3FD},  // plugged in again: B
    };
    EXPECT_EQ(seen, want);
    size_t taken = 0;
    for (size_t at = r.err.find("host_window: controller=ostrel virtual controller id="); at != std::string::npos;
         at = r.err.find("host_window: controller=ostrel virtual controller id=", at + 1)) {
        ++taken;
    }
    EXPECT_EQ(taken, 2u) << r.err;
}

// A state whose interrupt handler halts in the BIOS for good: the guest
// never comes back to the loop or to a frame boundary, and closing the
// window still ends the session as a normal end with its save flushed.
TEST_F(DemoWindowTest, ClosingTheWindowEndsAHandlerThatNeverReturns)
{
    ostrel_test::StateRequest request;
    request.rom = rom;
    request.rom_sha1 = ostrel_test::file_sha1(rom);
    request.bios = bios;
    request.save_path = at("first.sav");
    request.state_path = at("stuck.state");
    request.frame = 120;
    request.change = [] {
        bus_write_u32(0x03007FFC, 0x0000040C);  // the handler: the test BIOS's halt loop
        bus_write_u8(0x0E000100, 0x5A);         // a save only the state holds
    };
    ASSERT_TRUE(ostrel_test::make_state(request));
    bool closed = false;
    g_player = [&](const ostrel::GameFrameInfo& info) {
        if (info.frame >= request.frame + 5 && !closed) {
            push_event(SDL_QUIT);
            closed = true;
        }
    };
    const Run r = run({"--load-state", request.state_path});
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_TRUE(closed);
    std::ifstream in(at("game.sav"), std::ios::binary);
    const std::string sav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(sav.size(), 32768u);
    EXPECT_EQ(static_cast<uint8_t>(sav[0x100]), 0x5A);
}

}  // namespace
