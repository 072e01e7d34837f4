// Savestates end to end on the demo cartridge: a state saved mid-game by
// the session library, loaded by a new ostrel-run process with --load-state,
// continues to the picture of the run that was never interrupted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/time/bus_interface.h"
#include "session/loop/frame_hooks.h"
#include "session/run_game.h"
#include "support/cart_image.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "tools/snapshot/snapshot.h"

namespace {

namespace fs = std::filesystem;

// What the frame hook of the in-process run saves, and where.
struct SaveAt {
    uint64_t frame = 0;
    std::string path;
    std::string rom_sha1;
    bool saved = false;
    std::string error;
};
// The hook receives nothing but the frame info, so the request goes in and the result comes back
// through this global. It must be filled before run_game starts and read after it returns.
SaveAt g_save_at;

void save_at_frame(const ostrel::GameFrameInfo* info)
{
    // The frame must match exactly. A successful save sets saved, which turns later calls into
    // no-ops; if the frame never comes, saved stays false and error stays empty.
    if (info->frame != g_save_at.frame || g_save_at.saved) return;
    ostrel::SnapshotContext ctx;
    ctx.bus = runtime_active_bus();
    ctx.ppu = runtime_active_ppu();
    ctx.rom_sha1 = g_save_at.rom_sha1.c_str();
    ctx.mod_state_registry = ostrel::ModStateRegistry::instance();
    g_save_at.saved = ostrel::snapshot_save_file(g_save_at.path.c_str(), ctx, &g_save_at.error);
}

// Gives each test its own copies of the program, ROM and BIOS, and builds the command lines and
// environments for the child processes.
class StateE2e : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        program = at("ostrel-run");
        fs::copy_file(OSTREL_RUN_EXE, program);
        rom = at("demo_game.gba");
        fs::copy_file(ostrel_test::cart_image("demo_game"), rom);
        bios = at("bios.bin");
        fs::copy_file(OSTREL_TEST_BIOS, bios);
        // This one hash goes both into the saved state and to --rom-sha1, so the loading process
        // sees matching ROMs.
        rom_sha1 = ostrel_test::file_sha1(rom);
        // Right held over frames 5-6 moves sprite 0 for good; A over frames
        // 30-31 switches to the bitmap screen for good.
        write("keys.txt",
              "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n5,0x03EF\n7,0x03FF\n30,0x03FE\n32,0x03FF\n");
        // The same trace without the Right press. A cleared bit means a held key: 0x03EF clears
        // bit 4 (Right), 0x03FE clears bit 0 (A), and 0x03FF releases all.
        write("a_only.txt", "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n30,0x03FE\n32,0x03FF\n");
    }

    std::vector<std::string> args(const std::string& save, const std::vector<std::string>& extra) const
    {
        std::vector<std::string> a = {program,  "--rom", rom,           "--rom-sha1", rom_sha1,
                                      "--bios", bios,    "--save-path", save};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Runs the program under a controlled environment; an empty keys name means no input replay.
    // Each call uses the same two capture files, so calls must not overlap.
    ostrel_test::ProcessResult run(const std::vector<std::string>& a, const std::string& keys)
    {
        ostrel_test::ProcessSpec spec;
        spec.args = a;
        // Inherited OSTREL_ settings are dropped first, so that only the ones added below reach
        // the child.
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.env.emplace_back("OSTREL_FORCE_INTERP=1");
        if (!keys.empty()) spec.env.emplace_back("OSTREL_INPUT_REPLAY=" + at(keys));
        spec.out_path = at("stdout.txt");
        spec.err_path = at("stderr.txt");
        spec.name = "ostrel-run";
        return ostrel_test::run_process(spec);
    }

    std::string program, rom, bios, rom_sha1;
};

TEST_F(StateE2e, StateSavedMidGameContinuesToTheSamePicture)
{
    // The session library runs 20 frames in this process and saves at frame 20.
    g_save_at = SaveAt{};
    g_save_at.frame = 20;
    g_save_at.path = at("mid.state");
    g_save_at.rom_sha1 = rom_sha1;
    ostrel::RunOptions options;
    options.title = "demo";
    options.rom_sha1 = rom_sha1.c_str();
    options.frame_hook = &save_at_frame;
    std::vector<std::string> a = args(at("first.sav"), {"--frames", "20", "--quiet"});
    std::vector<char*> argv;
    // These pointers refer to the strings in a, which must stay unchanged until run_game returns.
    for (std::string& s : a) argv.push_back(s.data());
    setenv("OSTREL_FORCE_INTERP", "1", 1);
    setenv("OSTREL_INPUT_REPLAY", at("keys.txt").c_str(), 1);
    const int result = ostrel::run_game(static_cast<int>(argv.size()), argv.data(), options);
    // Cleared before the first assertion, because a failed ASSERT leaves the test at once and
    // would leak the variables into later tests.
    unsetenv("OSTREL_INPUT_REPLAY");
    unsetenv("OSTREL_FORCE_INTERP");
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(g_save_at.saved) << g_save_at.error;

    // The reference run: 40 frames without a break, against 20 before the save plus 20 after the
    // load.
    const ostrel_test::ProcessResult whole =
        run(args(at("whole.sav"), {"--frames", "40", "--dump-png", at("whole.png")}), "keys.txt");
    ASSERT_EQ(whole.code, 0) << whole.err;

    // The loaded run gets the same trace: its Right press lies before frame
    // 20, so only the state can have moved the sprite.
    const ostrel_test::ProcessResult loaded =
        run(args(at("loaded.sav"), {"--load-state", at("mid.state"), "--frames", "20", "--dump-png", at("loaded.png")}),
            "keys.txt");
    // The A press at frame 30 must still take effect here, although this process plays just 20
    // frames, so the replay has to follow the restored frame number.
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_NE(loaded.out.find("savestate_loaded path=\"" + at("mid.state") + "\" pc=0x"), std::string::npos)
        << loaded.out;
    EXPECT_NE(loaded.out.find(" frame=20\n"), std::string::npos) << loaded.out;

    const std::string whole_png = ostrel_test::read_whole_file(at("whole.png"));
    // Without this check, two pictures that both read as empty would compare equal.
    ASSERT_FALSE(whole_png.empty());
    EXPECT_EQ(ostrel_test::read_whole_file(at("loaded.png")), whole_png) << "the same final picture";

    // Without the state's moved sprite the picture differs.
    const ostrel_test::ProcessResult unmoved =
        run(args(at("unmoved.sav"), {"--frames", "40", "--dump-png", at("unmoved.png")}), "a_only.txt");
    ASSERT_EQ(unmoved.code, 0) << unmoved.err;
    // The control for the equality above: it shows that the final picture really depends on the
    // sprite's position.
    EXPECT_NE(ostrel_test::read_whole_file(at("unmoved.png")), whole_png);
}

TEST_F(StateE2e, RefusedStateEndsTheStartUpWithItsLine)
{
    fs::create_directory(at("folder.state"));
    // Five bytes, the magic and one version byte, where a full header takes 52 (4 + 4 + 40 + 4).
    // The ROM field is absent, and the expected refusal is the hash mismatch.
    write("short.state", "GBAS\x02");
    struct Case {
        std::string state;
        std::string error;
    };
    const Case cases[] = {
        {at("folder.state"), "snapshot: " + at("folder.state") + ": a directory"},
        {at("none.state"), "snapshot: cannot open for read: " + at("none.state")},
        {at("short.state"), "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)"},
    };
    for (const Case& c : cases) {
        const ostrel_test::ProcessResult r = run(args(at("x.sav"), {"--load-state", c.state, "--frames", "1"}), "");
        EXPECT_EQ(r.code, 1) << c.state;
        // The closing newline in the search text makes the match cover the message to its end, so
        // extra words after it would fail.
        EXPECT_NE(r.err.find("[ostrel:runtime] --load-state \"" + c.state + "\" failed: " + c.error + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("savestate_loaded"), std::string::npos) << r.out;
    }
}

}  // namespace
