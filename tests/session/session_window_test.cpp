// Window sessions in-process on SDL's dummy video driver with the demo game
// cartridge, translated into this test. The cartridge waits for each vblank
// in a halt, so its frames reach the main loop, which does their work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/demo_picture.h"
#include "support/png_file.h"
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

}  // namespace
