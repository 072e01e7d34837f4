// Window sessions in-process on SDL's dummy video driver with the
// bench_loop cartridge, translated into this test: it computes for good and
// never halts, so every vblank is met inside translated code and its frame
// is presented in place by the present hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "window_session_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel_test::window_session;

class InPlaceWindowTest : public WindowSessionTest {
protected:
    void SetUp() override
    {
        WindowSessionTest::SetUp();
        use_cart("bench_loop");
        dumps = make_dir("dumps");
        // Frames the main loop handles are dumped; frames presented in place
        // never are.
        setenv("OSTREL_FRAMEDUMP_DIR", dumps.c_str(), 1);
    }

    std::vector<std::string> dumped() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(dumps)) names.push_back(e.path().filename());
        return names;
    }

    std::string dumps;
};

TEST_F(InPlaceWindowTest, FramesPresentedInPlaceAreNeverDumped)
{
    const Run r = run({"--frames", "40"});
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "[ostrel:runtime] present-in-place ON")) << r.err;
    EXPECT_EQ(summary_number(r.out, "frames_presented"), 40u);
    EXPECT_EQ(dumped(), std::vector<std::string>{});
}

// Shift+F1 and F1 pressed at a vblank, so the present hook that follows
// polls them: the save is taken in place; the load waits for the
// main loop (the guest unwinds, the loop shows the loaded frame, the one
// frame it dumps), and the game then goes on exactly as from a fresh load of
// the same state.
TEST_F(InPlaceWindowTest, SlotLoadInsideThePresentHookTakesEffectAtTheNextDispatch)
{
    constexpr uint64_t kSaveFrame = 30, kLoadFrame = 60, kFollow = 40;
    std::map<uint64_t, uint64_t> after_load;
    uint64_t generation = UINT64_MAX;
    bool quit_sent = false;
    bool load_seen = false;
    g_vblank_player = [&](uint64_t frame) {
        if (load_seen) return;
        if (frame == kSaveFrame) push_key(SDLK_F1, KMOD_LSHIFT);
        if (frame == kLoadFrame) push_key(SDLK_F1);
    };
    g_player = [&](const ostrel::GameFrameInfo& info) {
        if (generation == UINT64_MAX) generation = info.load_generation;
        if (info.load_generation == generation) return;
        load_seen = true;
        if (after_load.size() < kFollow) {
            after_load[info.frame] = machine_fingerprint(info);
        } else if (!quit_sent) {
            push_key(SDLK_ESCAPE);
            quit_sent = true;
        }
    };
    const Run played = run({});
    ASSERT_EQ(played.result, 0) << played.err;
    const std::string slot = at("bench_loop.state1");
    EXPECT_TRUE(contains(played.out, "savestate_saved slot=1 path=\"" + slot + "\"\n")) << played.out;
    const size_t loaded_at = played.out.find("savestate_loaded slot=1 path=\"" + slot + "\" pc=0x");
    ASSERT_NE(loaded_at, std::string::npos) << played.out;
    const size_t frame_at = played.out.find(" frame=", loaded_at);
    const uint64_t loaded_frame = std::strtoull(played.out.c_str() + frame_at + 7, nullptr, 10);
    EXPECT_GE(loaded_frame, kSaveFrame);
    EXPECT_LT(loaded_frame, kLoadFrame);
    char name[32];
    std::snprintf(name, sizeof name, "f_%06llu.png", static_cast<unsigned long long>(loaded_frame));
    EXPECT_EQ(dumped(), std::vector<std::string>{name}) << "only the loaded frame reached the main loop";
    ASSERT_EQ(after_load.size(), kFollow);

    // The same state loaded at start.
    unsetenv("OSTREL_FRAMEDUMP_DIR");
    g_vblank_player = [](uint64_t) {};  // the same touch mapper, pressing nothing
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
    ASSERT_EQ(fresh.size(), kFollow);
    EXPECT_EQ(fresh.begin()->first, loaded_frame + 1);
    EXPECT_EQ(after_load, fresh);
}

}  // namespace
