// Savestate slot and suspend file names, the pending-marker clean-up and the
// pump outside window mode.
#include "session/loop/host_pump.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "session/session.h"
#include "session/start/session_config.h"
#include "support/temp_dir.h"

namespace {

using namespace ostrel;

TEST(SessionPaths, ExtensionReplacement)
{
    struct Case {
        const char* rom;
        int slot;
        const char* state;
    };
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
    write("game.suspend.pending", "120\n");
    write("game.suspend.state", "state");
    suspend_clear_pending(config);
    EXPECT_FALSE(std::filesystem::exists(at("game.suspend.pending")));
    EXPECT_TRUE(std::filesystem::exists(at("game.suspend.state")));
    suspend_clear_pending(config);  // already gone: no error
    EXPECT_FALSE(std::filesystem::exists(at("game.suspend.pending")));
}

TEST(HostPump, DoesNothingOutsideWindowMode)
{
    const RunOptions options;
    Session s(options);
    s.config().window = false;
    host_pump(s);
    host_pump(s);
    EXPECT_EQ(s.pump_count, 0u);
    s.config().window = true;
    host_pump(s);
    EXPECT_EQ(s.pump_count, 1u) << "a window session counts its passes";
}

}  // namespace
