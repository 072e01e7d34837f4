// End to end: the demo game cartridge run headless by a copy of ostrel-run
// in a fresh folder (so remembered paths beside the program never leak
// between cases). Expected pictures are drawn here from what the cartridge
// is written to show (tests/cart/demo_game.s), not taken from our output.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hardware/cart/rom_header.h"
#include "support/cart_image.h"
#include "support/demo_picture.h"
#include "support/png_file.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace {

namespace fs = std::filesystem;

using ostrel_test::contains;

using ostrel_test::DemoView;
using ostrel_test::expected_picture;
using ostrel_test::Picture;

// "" when equal, else where the first difference is.
std::string picture_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want)
{
    // Checked first because the loop below walks both buffers with one index. Both are expected to
    // hold whole three-byte pixels.
    if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i += 3) {
        if (std::memcmp(&got[i], &want[i], 3) == 0) continue;
        // Turns the byte offset into a pixel number, from which column and row follow at 240
        // pixels a line: offset 1443 is pixel 481, so column 1 of row 2.
        const size_t px = i / 3;
        char text[160];
        std::snprintf(text, sizeof text, "first difference at (%zu, %zu): got %u,%u,%u want %u,%u,%u", px % 240,
                      px / 240, got[i], got[i + 1], got[i + 2], want[i], want[i + 1], want[i + 2]);
        return text;
    }
    return "";
}

// False means either that the file could not be read or that the picture is not 240 by 160. In the
// second case the pixels have already been moved into rgb, so callers must go by the return value.
bool decode_png(const std::string& path, std::vector<uint8_t>* rgb)
{
    ostrel_test::PngImage image;
    if (!ostrel_test::read_png_file(path, &image)) return false;
    *rgb = std::move(image.rgb);
    return image.width == 240 && image.height == 160;
}

// The 24-bit bottom-up BMP our writer produces, back to top-down RGB.
bool decode_bmp(const std::string& bytes, std::vector<uint8_t>* rgb)
{
    // A 54-byte header followed by 160 rows of 720 bytes, 115254 in all. A row of 240 pixels times
    // 3 is already a multiple of four, so the format adds no padding.
    if (bytes.size() != 54 + 720 * 160 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    rgb->assign(240 * 160 * 3, 0);
    for (uint32_t y = 0; y < 160; ++y) {
        // Rows are stored from the bottom up: picture row 0 is stored row 159, at offset 54 + 159
        // * 720 = 114534.
        const char* row = bytes.data() + 54 + (159 - y) * 720;
        for (uint32_t x = 0; x < 240; ++x) {
            uint8_t* p = &(*rgb)[(y * 240 + x) * 3];
            // BMP keeps each pixel as blue, green, red, so red is taken from the third byte and
            // blue from the first.
            p[0] = static_cast<uint8_t>(row[x * 3 + 2]);
            p[1] = static_cast<uint8_t>(row[x * 3 + 1]);
            p[2] = static_cast<uint8_t>(row[x * 3 + 0]);
        }
    }
    return true;
}

// ---- Running the program ----------------------------------------------------

using RunResult = ostrel_test::ProcessResult;

using ostrel_test::file_sha1;

// Gives each test its own folder with copies of the program, the cartridge and the BIOS. Tests add
// options or environment entries, run the program as a separate process through run() or
// run_raw(), and judge it by exit code, printed text and the files it leaves. Several runs in one
// test share the save file, so the boot counter goes up from run to run.
class SessionE2eTest : public ostrel_test::TempDirTest {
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
        // Hashes are taken from the copies and passed on the command line; a test that changes the
        // cartridge has to take this one again.
        rom_sha1 = file_sha1(rom);
        bios_sha1 = file_sha1(bios);
        // Only a path: no file is made, so the first run of a test starts without a save.
        save = at("demo.sav");
    }

    // The order matters to callers. Some replace the last element as the save path, and the option
    // table cuts out the --rom-sha1 pair by position, so a new option must not be put at the end
    // or before that pair.
    std::vector<std::string> base_args() const
    {
        return {"--rom", rom, "--rom-sha1", rom_sha1, "--bios", bios, "--bios-sha1", bios_sha1, "--save-path", save};
    }

    // Runs the copied program in the test folder with the environment of
    // this process minus every OSTREL_ variable, plus `env`.
    RunResult run(const std::vector<std::string>& extra_args, const std::vector<std::string>& env = {})
    {
        std::vector<std::string> args = {program};
        for (const std::string& a : base_args()) args.push_back(a);
        // Extra options come after the base ones; when an option is given twice, the later value
        // is the one used, which lets a test override a base setting.
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return run_raw(args, env);
    }

    // Takes the complete argument list, for tests that must change the base arguments themselves
    // instead of adding to them.
    RunResult run_raw(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        ostrel_test::ProcessSpec spec;
        spec.args = args;
        // Variables set in the developer's shell, such as a replay or trace path, would otherwise
        // change what the run does.
        spec.env = ostrel_test::environment_without("OSTREL_");
        // Fixes the CPU backend for every run; the frame-limit test checks that the program
        // reports this choice.
        spec.env.emplace_back("OSTREL_FORCE_INTERP=1");
        spec.env.insert(spec.env.end(), env.begin(), env.end());
        // Both files have fixed names, so each run writes to the same two; the text of a run is
        // kept in its returned result.
        spec.out_path = at("stdout.txt");
        spec.err_path = at("stderr.txt");
        // Puts a bound on a run that never reaches its frame limit.
        spec.timeout = std::chrono::seconds(120);
        spec.name = "ostrel-run";
        return ostrel_test::run_process(spec);
    }

    void expect_png(const std::string& path, const DemoView& view)
    {
        std::vector<uint8_t> rgb;
        // A failed ASSERT leaves only this helper and not the calling test, which goes on with its
        // remaining checks.
        ASSERT_TRUE(decode_png(path, &rgb)) << path;
        EXPECT_EQ(picture_difference(rgb, expected_picture(view).rgb), "");
    }

    // Puts the two header lines in front and returns the path. The file name is fixed, so a second
    // call in the same test replaces the first trace; run the program before writing the next one.
    std::string write_trace(const std::string& lines)
    {
        return write("keys.txt", "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n" + lines);
    }

    std::string program, rom, bios, rom_sha1, bios_sha1, save;
};

// The first eight bytes the cartridge keeps in SRAM: a four-letter mark and the number of boots.
std::string save_header(uint32_t boots)
{
    std::string s = "OSTR";
    // The boot count goes out as four bytes, lowest first: 42 becomes 2A 00 00 00 and 300 becomes
    // 2C 01 00 00.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((boots >> (8 * i)) & 0xFF);
    return s;
}

// The header's title is the cartridge's to choose: a line break, a quote or
// a backslash in it stays inside the rom_loaded line.
TEST_F(SessionE2eTest, HeaderTitleIsPrintedEscapedOnItsOneLine)
{
    std::string image = read(rom);
    // The literal has eleven characters, so a length of 12 takes in its terminating zero as well
    // and fills the twelve-byte title field exactly. The two spaces and the zero at the end do not
    // show up in the printed title.
    const std::string title("OK\nX\"\\\x01\xC4Z  ", 12);
    image.replace(0xA0, title.size(), title);
    // The header's check byte at 0xBD covers the title, so it has to be worked out again after the
    // title is replaced.
    image[0xBD] = static_cast<char>(gba::rom_header_complement(reinterpret_cast<const uint8_t*>(image.data())));
    write("demo_game.gba", image);
    // The base arguments pass this hash, and a cartridge that does not match it is refused, so it
    // must follow the changed file.
    rom_sha1 = file_sha1(rom);
    const RunResult r = run({"--frames", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The search text begins with a line break and runs on past the title to the entry field, so
    // it is found only if everything is on one line.
    EXPECT_TRUE(contains(r.out, "\nrom_loaded sha1=" + rom_sha1 + " size=" + std::to_string(image.size()) +
                                    " title=\"OK\\x0AX\\\"\\\\\\x01\\xC4Z\" code=ODGM entry="))
        << r.out;
}

// What the settings say wrong stops the start-up with the reason, before
// anything is read or written: a save kind game.toml names wrongly, a stray
// argument.
TEST_F(SessionE2eTest, SettingsThatCannotBeUsedStopTheStartUp)
{
    struct Case {
        const char* game_toml;  // null: none
        std::vector<std::string> args;
        std::string line;
    };
    // In the second row the 60 is a stray word after a complete --frames option; it is taken as
    // the name of a configuration file, hence the wording of its message. The scale of 0 lies just
    // below the accepted range.
    const Case cases[] = {
        {"[save]\ntype = flash\n",
         {"--frames", "1"},
         "[ostrel:runtime] invalid [save].type value \"flash\" in " + at("game.toml") +
             " (expected sram|eeprom|flash512|flash1m)\n"},
        {nullptr,
         {"--frames", "1", "60"},
         "[ostrel:runtime] argument 60 is not a readable configuration file (missing)\n"},
        {nullptr, {"--scale", "0"}, "[ostrel:runtime] invalid --scale value (expected 1..8)\n"},
        // What a line quotes is escaped.
        {nullptr,
         {"--frames", "1", "x\x1B[2J.toml"},
         "[ostrel:runtime] argument x\\x1B[2J.toml is not a readable configuration file (missing)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Rows without a game.toml must not pick up the one an earlier row wrote.
        fs::remove(at("game.toml"));
        if (c.game_toml != nullptr) write("game.toml", c.game_toml);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        // Compared for equality and not searched, so the reason must be the only line printed.
        EXPECT_EQ(r.err, c.line);
        EXPECT_FALSE(fs::exists(save));
    }
}

// A value game.toml's rules ignore or read as false, and a line that sets
// nothing, is said once at start, and the session runs.
TEST_F(SessionE2eTest, GameTomlValuesOutsideTheirRulesWarnAndTheSessionRuns)
{
    write("game.toml", "\xEF\xBB\xBF[video]\nview_width = 100\n[bios]\nskip_intro = yes\nskip_intro = no\n[rom\n");
    const RunResult r = run({"--frames", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string file = at("game.toml");
    EXPECT_TRUE(contains(r.err, "[ostrel:runtime] warning: " + file +
                                    ":2: [video] view_width = 100 is ignored (expected an integer of at least 240)\n"
                                    "[ostrel:runtime] warning: " +
                                    file +
                                    ":4: [bios] skip_intro = yes is read as false (only true or 1 mean true)\n"
                                    "[ostrel:runtime] warning: " +
                                    file +
                                    ":5: [bios] skip_intro = no is read as false (only true or 1 mean true)\n"
                                    "[ostrel:runtime] warning: " +
                                    file +
                                    ":5: [bios] skip_intro is given again (first on line 4); this later value is "
                                    "used\n"
                                    "[ostrel:runtime] warning: " +
                                    file + ":6: [rom is skipped (expected ']' at the end of the table header)\n"))
        << r.err;
    // Both skip_intro values were read as false, so the intro is not skipped.
    EXPECT_TRUE(contains(r.out, " (real intro)\n")) << r.out;
}

TEST_F(SessionE2eTest, HeadlessRunToTheFrameLimitDumpsTheExpectedPicture)
{
    const RunResult r = run({"--frames", "60", "--dump-png", at("final.png"), "--dump-bmp", at("final.bmp")});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // A default DemoView is the screen after a first boot with no key pressed.
    expect_png(at("final.png"), DemoView{});
    std::vector<uint8_t> bmp;
    ASSERT_TRUE(decode_bmp(read(at("final.bmp")), &bmp));
    // The BMP is held against the same drawing as the PNG, so an error in either writer shows on
    // its own.
    EXPECT_EQ(picture_difference(bmp, expected_picture(DemoView{}).rgb), "");

    EXPECT_TRUE(contains(r.out, "bios_loaded sha1=" + bios_sha1 + " size=16384\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "cpu_backend=interpreter (OSTREL_FORCE_INTERP)\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "save_flushed path=\"" + save + "\" size=32768\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << r.out;
    // The spaces on both sides make the whole field match, so a count such as 600 would not pass
    // for 60.
    EXPECT_TRUE(contains(r.out, " ppu_frames=60 ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\npal_nonzero=")) << r.out;
    EXPECT_TRUE(contains(r.out, "input_replay=DISABLED\n")) << r.out;
    const std::string sav = read(save);
    // The length is settled before the contents are cut into the eight counter bytes and the rest.
    ASSERT_EQ(sav.size(), 32768u);
    EXPECT_EQ(sav.substr(0, 8), save_header(1));
    EXPECT_EQ(sav.substr(8), std::string(32768 - 8, '\xFF'));  // the rest stays erased
}

TEST_F(SessionE2eTest, SramCounterSurvivesTheNextRun)
{
    ASSERT_EQ(run({"--frames", "10"}).code, 0);
    EXPECT_EQ(read(save).substr(0, 8), save_header(1));

    const RunResult second = run({"--frames", "30", "--dump-png", at("second.png")});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_TRUE(contains(second.out, "save_loaded path=\"" + save + "\" size=32768/32768\n")) << second.out;
    // The run loaded a count of 1 and wrote 2, so the save was both read and written back.
    EXPECT_EQ(read(save).substr(0, 8), save_header(2));
    expect_png(at("second.png"), DemoView{2, false, false});

    // A counter carried in from elsewhere: 30 and more pips fill the row.
    std::string sav = read(save);
    // Only the eight header bytes are exchanged and the length stays the same. The next run counts
    // 41 up to 42.
    sav.replace(0, 8, save_header(41));
    write("demo.sav", sav);
    ASSERT_EQ(run({"--frames", "30", "--dump-png", at("third.png")}).code, 0);
    EXPECT_EQ(read(save).substr(0, 8), save_header(42));
    expect_png(at("third.png"), DemoView{42, false, false});
}

TEST_F(SessionE2eTest, QuietRunFlushesWithoutItsLines)
{
    const RunResult r = run({"--frames", "5", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(contains(r.out, "bios_loaded")) << r.out;
    EXPECT_FALSE(contains(r.out, "save_flushed")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << r.out;  // always printed
    // The save is still written: quiet removes the messages, not the work.
    EXPECT_EQ(read(save).substr(0, 8), save_header(1));
}

TEST_F(SessionE2eTest, FailedFinalFlushExitsOneAndKeepsThePreviousSave)
{
    // A valid save of five boots; the run counts to six in memory, but the file has to keep five
    // because the flush cannot replace it.
    std::string previous = save_header(5) + std::string(32768 - 8, '\xFF');
    write("demo.sav", previous);
    make_dir("demo.sav.tmp");  // the temporary's name is taken by a folder
    const RunResult r = run({"--frames", "30", "--dump-png", at("final.png")});
    // The frames ran to the end, yet losing the save makes the exit code 1, so a calling script
    // notices it.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(
        r.err, "[ostrel:runtime] could not open save file for write " + save + ".tmp: " + std::strerror(EEXIST) + "\n"))
        << r.err;
    EXPECT_FALSE(contains(r.out, "save_flushed")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << r.out;
    EXPECT_EQ(read(save), previous);
    // The session itself ran: the picture shows the sixth boot.
    expect_png(at("final.png"), DemoView{6, false, false});
}

// Said at start as well as at the flush that fails.
TEST_F(SessionE2eTest, SaveFolderThatIsAFileFailsTheFlush)
{
    write("not_a_folder", "plain file");
    const std::string blocked = at("not_a_folder/demo.sav");
    // Built by hand instead of through run(), so that the blocked path is the only --save-path the
    // program is given.
    std::vector<std::string> args = {program};
    for (const std::string& a : base_args()) args.push_back(a);
    args.back() = blocked;  // --save-path
    args.insert(args.end(), {"--frames", "10"});
    const RunResult r = run_raw(args, {});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "[ostrel:runtime] could not create save directory " + at("not_a_folder") + ": "))
        << r.err;
    const std::string warning = "[ostrel:runtime] warning: the save file " + blocked + " cannot be written (" +
                                at("not_a_folder") +
                                " is not a folder); in-game saves stay in memory and are lost at exit unless it can "
                                "be written by then: give --save-path a file in a folder that can be written\n";
    EXPECT_TRUE(contains(r.err, warning)) << r.err;
    // Both texts were found above, so comparing positions proves the order: the warning comes at
    // start, the flush error at the end.
    EXPECT_LT(r.err.find(warning), r.err.find("could not create save directory")) << r.err;
    EXPECT_EQ(read(at("not_a_folder")), "plain file");
}

// /proc is a folder that takes no new file: said as that, at start and at
// the flush, never as a folder that is missing.
TEST_F(SessionE2eTest, SaveFolderThatTakesNoFileSaysSo)
{
    std::vector<std::string> args = {program};
    for (const std::string& a : base_args()) args.push_back(a);
    args.back() = "/proc/demo.sav";  // --save-path
    args.insert(args.end(), {"--frames", "10"});
    const RunResult r = run_raw(args, {});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string reason = "no file can be made in the folder /proc";
    EXPECT_TRUE(contains(r.err, "[ostrel:runtime] warning: the save file /proc/demo.sav cannot be written (" + reason +
                                    "); in-game saves stay in memory"))
        << r.err;
    EXPECT_TRUE(
        contains(r.err, "[ostrel:runtime] could not open save file for write /proc/demo.sav.tmp: " + reason + "\n"))
        << r.err;
    // The system's "no such file" text would send the user looking for a folder that does exist,
    // so it may not appear anywhere in the output.
    EXPECT_FALSE(contains(r.err, std::strerror(ENOENT))) << r.err;
}

// A save path that is a link to a file not made yet is a new save: the
// run creates the link's target (and its folder), the link stays, and the
// next run reads the save through it.
TEST_F(SessionE2eTest, DanglingSaveLinkCreatesItsTarget)
{
    const std::string target = at("saves/slot1/demo.sav");
    // A relative link, resolved against the folder it is in; neither saves nor slot1 exists at
    // this point.
    std::filesystem::create_symlink("saves/slot1/demo.sav", save);
    const RunResult first = run({"--frames", "10"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "save_flushed path=\"" + save + "\" size=32768\n")) << first.out;
    // symlink_status examines the link without following it, so this fails if the flush had put a
    // regular file in the link's place.
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(save)));
    EXPECT_EQ(read(target).substr(0, 8), save_header(1));

    const RunResult second = run({"--frames", "10"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.out, "save_loaded path=\"" + save + "\" size=32768/32768\n")) << second.out;
    // A count of 2 in the target shows that the second run read the first run's save through the
    // link and wrote back to the same file.
    EXPECT_EQ(read(target).substr(0, 8), save_header(2));
}

TEST_F(SessionE2eTest, ReplayedTraceChangesThePicture)
{
    // Right and A held from frame 5 to frame 10: sprite 0 moves and the
    // bitmap screen replaces the text screen.
    const std::string trace = write_trace("5,0x03EE\n10,0x03FF\n");
    // 0x03EE is 0x03FF with bit 0 (A) and bit 4 (Right) cleared, and the second event lets go of
    // both. Comment lines in the trace are not counted, hence two events.
    const RunResult r = run({"--frames", "60", "--dump-png", at("final.png")}, {"OSTREL_INPUT_REPLAY=" + trace});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "input_replay=ENABLED path=\"" + trace + "\" events=2\n")) << r.out;
    expect_png(at("final.png"), DemoView{1, true, true});

    // Right alone only moves the sprite.
    const std::string right = write_trace("3,0x03EF\n4,0x03FF\n");
    // 0x03EF clears bit 4 alone, for the single frame 3.
    ASSERT_EQ(run({"--frames", "20", "--dump-png", at("right.png")}, {"OSTREL_INPUT_REPLAY=" + right}).code, 0);
    // The boot count is 2 because this run found the save written by the run before it.
    expect_png(at("right.png"), DemoView{2, true, false});
}

TEST_F(SessionE2eTest, InputTraceErrorsEndTheStartUp)
{
    struct Case {
        std::vector<std::string> env;
        std::string line;
    };
    // The key value lacks the 0x prefix that the accepted traces carry, and the message must quote
    // the line as it stands.
    const std::string bad = write("bad.txt", "# ostrel-keyinput-v1\n10,3FE\n");
    const std::string empty = write("empty.txt", "# ostrel-keyinput-v1\n");
    // The first row sets recording and replay together and also names the bad trace; the conflict
    // is what must be reported, so it is checked before the trace is read.
    const Case cases[] = {
        {{"OSTREL_INPUT_RECORD=" + at("rec.txt"), "OSTREL_INPUT_REPLAY=" + bad},
         "[ostrel:runtime] OSTREL_INPUT_RECORD and OSTREL_INPUT_REPLAY are mutually exclusive\n"},
        {{"OSTREL_INPUT_REPLAY=" + bad}, "[ostrel:runtime] invalid input trace line: 10,3FE\n"},
        {{"OSTREL_INPUT_REPLAY=" + empty}, "[ostrel:runtime] input trace has no events: " + empty + "\n"},
        {{"OSTREL_INPUT_REPLAY=" + at("none.txt")},
         "[ostrel:runtime] could not open input trace " + at("none.txt") + "\n"},
        {{"OSTREL_ASSIST_SCRIPT=0:fast_on"}, "[ostrel:runtime] invalid Assist script event: 0:fast_on\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run({"--frames", "10"}, c.env);
        EXPECT_EQ(r.code, 1) << c.line;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        // The closing summary is absent, so the program stopped during start-up and not after
        // running its frames.
        EXPECT_FALSE(contains(r.out, "final_pc=")) << c.line;
    }
}

TEST_F(SessionE2eTest, HeadlessRecordingLeavesTheHeaderAlone)
{
    const RunResult r = run({"--frames", "10"}, {"OSTREL_INPUT_RECORD=" + at("rec.txt")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "input_record=ENABLED path=\"" + at("rec.txt") + "\"\n")) << r.out;
    // No key changes in this headless run, so the recording holds just the two header lines, the
    // same ones write_trace() puts in front of a replay.
    EXPECT_EQ(read(at("rec.txt")), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n");
}

TEST_F(SessionE2eTest, DumpThatCannotBeWrittenExitsOne)
{
    // The folder does not exist and is not made for a dump, in contrast to the folder of a save
    // file.
    const RunResult r = run({"--frames", "5", "--dump-png", at("missing/final.png")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(
        r.err, "[ostrel:runtime] failed to write " + at("missing/final.png") + ": " + std::strerror(ENOENT) + "\n"))
        << r.err;
}

TEST_F(SessionE2eTest, MemoryTraceFollowsTheCounterWrite)
{
    // Both bounds belong to the window, so it covers the four bytes of a single 32-bit word.
    const RunResult r = run({"--frames", "3"}, {"OSTREL_WRAM_TRACE=" + at("trace.jsonl"),
                                                "OSTREL_WRAM_TRACE_LO=0x03000004", "OSTREL_WRAM_TRACE_HI=0x03000007"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The cartridge's vblank count (IWRAM + 4) grows every frame; nothing
    // outside the window (the boot counter at IWRAM + 0) is reported.
    const std::string trace = read(at("trace.jsonl"));
    EXPECT_TRUE(contains(trace, "{\"f\":1,\"adr\":\"0x03000004\",")) << trace;
    size_t lines = 0;
    // The condition itself moves at_line to the next match, and each match counts as one line; the
    // loop ends when find returns npos.
    for (size_t at_line = 0; (at_line = trace.find("\"adr\":\"", at_line)) != std::string::npos; ++lines) {
        // The search text is 7 characters long, and an address is always 10, such as 0x03000004.
        const std::string adr = trace.substr(at_line + 7, 10);
        // Comparing as text gives the numeric order here because the addresses have the same width
        // and leading zeros.
        EXPECT_TRUE(adr >= "0x03000004" && adr <= "0x03000007") << adr;
        // Steps past the match just read; without it the next search would find the same place for
        // ever.
        at_line += 7;
    }
    EXPECT_GE(lines, 2u);
}

// Every option of the framework's command line, end to end, with what it
// visibly does in a headless run of this build.
TEST_F(SessionE2eTest, EveryCommandLineOption)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // expected in standard output ("" = only the summary)
        std::string err;  // expected in standard error
        // Set for the --config row: the hash is left off the command line, so the configuration
        // file is the only place it can come from.
        bool rom_sha1_from_config = false;
    };
    // Stays in the folder for every row; it repeats the right hash, so it does not disturb the
    // rows that also pass one.
    write("game.toml", "[rom]\nsha1 = \"" + rom_sha1 + "\"\n");
    const std::string other_save = at("other.sav");
    // The texts are searched for, not compared whole. --steps 0 means no steps at all, not an
    // unlimited run, and --no-window without --frames stops after one frame. --widescreen 30 adds
    // 30 pixels on both sides, 240 + 2 * 30 = 300, and so leads to the same request as
    // --view-width 300. Options that only matter with a window must still be accepted in a
    // headless run.
    const Case cases[] = {
        {{"--frames", "2"}, 0, " ppu_frames=2 ", ""},
        {{"--steps", "0"}, 0, " steps=0 ", ""},
        {{"--steps", "25"}, 0, " steps=25 ", ""},
        {{"--save", other_save, "--frames", "1"}, 0, "save_flushed path=\"" + other_save + "\"", ""},
        {{"--save-path", other_save, "--frames", "1"}, 0, "save_flushed path=\"" + other_save + "\"", ""},
        {{"--config", at("game.toml"), "--frames", "1"}, 0, "rom_loaded sha1=" + rom_sha1, "", true},
        {{"--rom-sha1", std::string(40, '0'), "--frames", "1"},
         1,
         "",
         "[ostrel:runtime] ROM SHA-1 mismatch: got " + rom_sha1 + " expected " + std::string(40, '0') + "\n"},
        {{"--rom-sha1", "", "--frames", "1"},
         1,
         "",
         "[ostrel:runtime] missing expected ROM SHA-1; refusing to launch (game.toml must set [rom].sha1, or give "
         "--rom-sha1 HEX)\n"},
        {{"--bios-sha1", std::string(40, 'a'), "--frames", "1"}, 0, "bios_loaded sha1=" + bios_sha1, ""},
        {{"--rom-crc32", "0x1234ABCD", "--frames", "1"}, 0, "rom_loaded", ""},
        {{"--rom", at("missing.gba"), "--frames", "1"}, 1, "", "[ostrel:runtime] ROM resolution failed: "},
        {{"--bios", at("missing.bin"), "--frames", "1"}, 1, "", "[ostrel:runtime] BIOS resolution failed: "},
        {{"--dump-png", at("o.png"), "--frames", "1"}, 0, "", ""},
        {{"--dump-bmp", at("o.bmp"), "--frames", "1"}, 0, "", ""},
        {{"--tcp", "70000", "--frames", "1"}, 1, "", "[ostrel:runtime] --tcp 70000: port out of range (1..65535)\n"},
        {{"--tcp-observe", "4001", "--frames", "1"},
         0,
         " ppu_frames=1 ",
         "[ostrel:runtime] --tcp-observe 4001: the observe server runs beside a window only\n"},
        {{"--load-state", at("x.state"), "--frames", "1"},
         1,
         "",
         "[ostrel:runtime] --load-state \"" + at("x.state") + "\" failed: "},
        {{"--window", "--frames", "1"}, 0, "frames_presented=1", ""},
        {{"--no-window"}, 0, " ppu_frames=1 ", ""},
        {{"--view-width", "300", "--frames", "1"},
         0,
         "",
         "[ostrel:runtime] extended view requested at 300x160, but this game has not opted in; rendering faithful "
         "240x160\n"},
        {{"--widescreen", "30", "--frames", "1"}, 0, "", "extended view requested at 300x160"},
        {{"--resize-view", "--frames", "1"},
         0,
         "",
         "[ostrel:runtime] resize-driven request: capability=no window=no max=0 enabled=no\n"},
        {{"--no-bios-hle", "--frames", "1"},
         0,
         "bios_backend=HLE",
         "[ostrel:runtime] recompiled BIOS is not linked; using BIOS HLE boot instead\n"},
        {{"--bios-hle", "--frames", "1"}, 0, "bios_backend=HLE", ""},
        {{"--bios-hle-keep-intro", "--frames", "1"},
         0,
         "",
         "[ostrel:runtime] recompiled BIOS is not linked; cannot keep the BIOS intro in HLE mode\n"},
        {{"--bios-skip-intro", "--frames", "1"}, 0, "bios_boot=HLE (intro skipped)\n", ""},
        {{"--no-bios-skip-intro", "--frames", "2"}, 0, "bios_boot=HLE (real intro)\n", ""},
        {{"--quiet", "--frames", "1"}, 0, "\nfinal_pc=", ""},
        {{"--scale", "2", "--frames", "1"}, 0, "", ""},
        {{"--screen", "1", "--frames", "1"}, 0, "", ""},
        {{"--volume", "50", "--frames", "1"}, 0, "", ""},
        {{"--fullscreen", "--frames", "1"}, 0, "", ""},
        {{"--fullscreen=2", "--frames", "1"}, 0, "", ""},
        {{"--sharp-filter", "1", "--frames", "1"}, 0, "", ""},
        {{"--linear-filter", "1", "--frames", "1"}, 0, "", ""},
        {{"--affine-filter", "1", "--frames", "1"}, 0, "", ""},
        {{"--gyro-sensitivity", "0.5", "--frames", "1"}, 0, "", ""},
        {{"--touch-emulation", "--frames", "1"}, 0, "", ""},
        {{"--view-density", "--frames", "1"}, 0, "", ""},
        {{"--no-such-option", "--frames", "1"}, 1, "", "[ostrel:runtime] unknown argument --no-such-option\n"},
    };
    for (const Case& c : cases) {
        // The joined arguments name the row in each failure message.
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        // Each row starts without the default save, so no boot count or leftover from an earlier
        // row carries over.
        fs::remove(save);
        // Paths remembered by earlier cases would stand in for a missing file.
        fs::remove(at("rom.cfg"));
        fs::remove(at("bios.cfg"));
        std::vector<std::string> args = {program};
        for (const std::string& a : base_args()) args.push_back(a);
        // With the program at index 0 and the --rom pair at 1 and 2, the --rom-sha1 option and its
        // value are at 3 and 4; the end position 5 is not erased.
        if (c.rom_sha1_from_config) args.erase(args.begin() + 3, args.begin() + 5);
        // Placed behind the base arguments so that the row's own value wins: the row with forty
        // zeros gets a mismatch although the right hash was given first.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run_raw(args, {});
        EXPECT_EQ(r.code, c.code) << label << "\n" << r.out << r.err;
        if (c.code == 0) {
            EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << label << r.out;
        } else {
            // A start that was refused must not write a save either.
            EXPECT_FALSE(contains(r.out, "save_flushed")) << label;
        }
        EXPECT_TRUE(contains(r.out, c.out)) << label << "\n" << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << label << "\n" << r.err;
    }
    // The two dump rows expect no text of their own, so their effect is checked here by the files;
    // nothing in the loop removes them.
    EXPECT_TRUE(fs::exists(at("o.png")));
    EXPECT_TRUE(fs::exists(at("o.bmp")));
}

}  // namespace
