// Bad values on the command line and final dumps that cannot be written,
// through the real program: each case's exit code, its line on standard
// error and what is left in the program's folder afterwards. Dumps and
// recordings into pipes and devices, which are written straight to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bound_socket.h"
#include "support/cart_image.h"
#include "support/fifo_drain.h"
#include "support/file_size_limit.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace {

namespace fs = std::filesystem;

using Snapshot = std::map<std::string, std::string>;  // relative path -> bytes, "<dir>" for folders

Snapshot snapshot(const fs::path& root)
{
    Snapshot s;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        s[rel] = e.is_directory() ? "<dir>" : ostrel_test::TempDirTest::read(e.path().string());
    }
    return s;
}

std::string describe(const Snapshot& before, const Snapshot& after)
{
    std::string d;
    for (const auto& [path, bytes] : after) {
        const auto it = before.find(path);
        if (it == before.end()) {
            d += "added " + path + "\n";
        } else if (it->second != bytes) {
            d += "changed " + path + "\n";
        }
    }
    for (const auto& [path, bytes] : before) {
        if (after.count(path) == 0) d += "removed " + path + "\n";
    }
    return d;
}

using ostrel_test::file_sha1;

using ostrel_test::contains;

// The demo game's save after one boot: "OSTR", the boot count 1 (little
// endian), the rest of the 32 KiB SRAM erased.
std::string first_boot_save()
{
    return std::string("OSTR\x01\x00\x00\x00", 8) + std::string(32768 - 8, '\xFF');
}

class BadOptionsTest : public ostrel_test::TempDirTest {
protected:
    // A folder holding its own copy of the program, the ROM and the BIOS;
    // the program runs with it as its working folder.
    std::string make_run_folder(const std::string& name)
    {
        const std::string dir = make_dir(name);
        fs::copy_file(OSTREL_RUN_EXE, dir + "/ostrel-run");
        fs::copy_file(ostrel_test::cart_image("demo_game"), dir + "/demo_game.gba");
        fs::copy_file(OSTREL_TEST_BIOS, dir + "/bios.bin");
        return dir;
    }

    // `env` is added to the environment; `out_path`, when given, takes
    // standard output in place of logs/stdout.txt.
    ostrel_test::ProcessResult run(const std::string& dir, const std::vector<std::string>& extra,
                                   const std::vector<std::string>& env = {}, const std::string& out_path = "")
    {
        const std::string rom = dir + "/demo_game.gba", bios = dir + "/bios.bin";
        std::vector<std::string> args = {
            dir + "/ostrel-run", "--rom",         rom,           "--rom-sha1",     file_sha1(rom), "--bios", bios,
            "--bios-sha1",       file_sha1(bios), "--save-path", dir + "/demo.sav"};
        args.insert(args.end(), extra.begin(), extra.end());
        make_dir("logs");
        ostrel_test::ProcessSpec spec;
        spec.args = args;
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.env.emplace_back("OSTREL_FORCE_INTERP=1");
        spec.env.insert(spec.env.end(), env.begin(), env.end());
        spec.dir = dir;
        spec.out_path = out_path.empty() ? at("logs/stdout.txt") : out_path;
        spec.err_path = at("logs/stderr.txt");
        spec.timeout = std::chrono::seconds(120);
        spec.name = "ostrel-run";
        return ostrel_test::run_process(spec);
    }
};

// Every integer option refuses a number it cannot hold, with its own line,
// before anything is looked at or written.
TEST_F(BadOptionsTest, NumbersBeyondAnOptionsRangeAreRefused)
{
    struct Option {
        std::string flag;  // "--fullscreen=" takes its number in the same argument
        std::string line;
    };
    const Option options[] = {
        {"--tcp", "invalid --tcp value"},
        {"--tcp-observe", "invalid --tcp-observe port"},
        {"--steps", "invalid --steps value"},
        {"--frames", "invalid --frames value"},
        {"--scale", "invalid --scale value (expected 1..8)"},
        {"--volume", "invalid --volume value (expected 0..100)"},
        {"--view-width", "invalid --view-width value (expected >= 240)"},
        {"--widescreen", "invalid --widescreen value (expected >= 0)"},
        {"--sharp-filter", "invalid --sharp-filter value (expected 0 or 1)"},
        {"--affine-filter", "invalid --affine-filter value (expected 0 or 1)"},
        {"--linear-filter", "invalid --linear-filter value (expected 0 or 1)"},
        {"--fullscreen=", "invalid --fullscreen value (expected 0..2)"},
    };
    // Past the 32-bit limits in every spelling the reader takes.
    const char* const too_large[] = {
        "99999999999999999999", "-99999999999999999999", "2147483648", "-2147483649", "0x80000000", "020000000000",
    };
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    std::vector<Case> cases;
    for (const Option& o : options) {
        for (const char* v : too_large) {
            if (o.flag.back() == '=') {
                cases.push_back({{o.flag + v}, o.line});
            } else {
                cases.push_back({{o.flag, v}, o.line});
            }
        }
    }
    // Within 32 bits but outside what the option allows, negatives included.
    const Case ranged[] = {
        {{"--volume", "101"}, "invalid --volume value (expected 0..100)"},
        {{"--volume", "-1"}, "invalid --volume value (expected 0..100)"},
        {{"--view-width", "239"}, "invalid --view-width value (expected >= 240)"},
        {{"--view-width", "-1"}, "invalid --view-width value (expected >= 240)"},
        {{"--widescreen", "-1"}, "invalid --widescreen value (expected >= 0)"},
        {{"--widescreen", "1073741704"}, "invalid --widescreen value (expected >= 0)"},
        {{"--tcp-observe", "0"}, "invalid --tcp-observe port"},
        {{"--tcp-observe", "-1"}, "invalid --tcp-observe port"},
        {{"--tcp-observe", "65536"}, "invalid --tcp-observe port"},
        {{"--sharp-filter", "2"}, "invalid --sharp-filter value (expected 0 or 1)"},
        {{"--sharp-filter", "-1"}, "invalid --sharp-filter value (expected 0 or 1)"},
        {{"--affine-filter", "2"}, "invalid --affine-filter value (expected 0 or 1)"},
        {{"--affine-filter", "-1"}, "invalid --affine-filter value (expected 0 or 1)"},
        {{"--scale", "0"}, "invalid --scale value (expected 1..8)"},
        {{"--scale", "-5"}, "invalid --scale value (expected 1..8)"},
        {{"--scale", "9"}, "invalid --scale value (expected 1..8)"},
    };
    cases.insert(cases.end(), std::begin(ranged), std::end(ranged));

    const std::string dir = make_run_folder("run");
    const Snapshot before = snapshot(dir);
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        // A frame limit after the bad value: the session would be short if
        // the value were taken.
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--frames", "1"});
        const ostrel_test::ProcessResult r = run(dir, args);
        EXPECT_EQ(r.code, 1) << label;
        EXPECT_EQ(r.err, "[ostrel:runtime] " + c.line + "\n") << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(describe(before, snapshot(dir)), "") << label;
    }
}

// The values that mean something keep their meaning: -1 frames is no frame
// limit, 0 frames ends after the first step, 0 (or negative) steps runs no
// step at all, and the largest 32-bit number is still a number.
TEST_F(BadOptionsTest, KeptMeaningsOfLimitValues)
{
    // The cartridge counts its boot in SRAM before its first frame.
    enum class Save { kFirstBoot, kNone, kEither };
    struct Case {
        std::vector<std::string> args;
        std::string summary;  // expected in the summary line
        Save save;
    };
    const Case cases[] = {
        {{"--frames", "-1", "--steps", "3000"}, " steps=3000 ", Save::kFirstBoot},
        {{"--frames", "0"}, " steps=1 ", Save::kEither},
        {{"--steps", "0"}, " steps=0 cycles=0 ppu_vcount=0 ppu_frames=0 ", Save::kNone},
        {{"--steps", "-1"}, " steps=0 cycles=0 ppu_vcount=0 ppu_frames=0 ", Save::kNone},
        {{"--frames", "2"}, " ppu_frames=2 ", Save::kFirstBoot},
        {{"--scale", "8", "--frames", "1"}, " ppu_frames=1 ", Save::kFirstBoot},
        {{"--fullscreen=99", "--frames", "1"}, " ppu_frames=1 ", Save::kFirstBoot},
        {{"--fullscreen=-99", "--frames", "1"}, " ppu_frames=1 ", Save::kFirstBoot},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        const std::string dir = make_run_folder("kept" + std::to_string(index++));
        const ostrel_test::ProcessResult r = run(dir, c.args);
        EXPECT_EQ(r.code, 0) << label << r.err;
        EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << label << r.out;
        EXPECT_TRUE(contains(r.out, c.summary)) << label << r.out;
        if (c.save == Save::kFirstBoot) {
            EXPECT_EQ(read(dir + "/demo.sav"), first_boot_save()) << label;
        } else if (c.save == Save::kNone) {
            EXPECT_FALSE(fs::exists(dir + "/demo.sav")) << label;
        }
    }
}

// A final frame dump that cannot be written fails the session (exit 1) with
// the writer's line and its reason, after the session has run and its save
// was flushed; a dump that can be written beside it is still written.
TEST_F(BadOptionsTest, UnwritableFinalDumpsExitOne)
{
    struct Case {
        std::string flag;
        std::string target;  // relative to the run folder unless absolute
        std::string reason;
        std::string good_flag;  // a second, writable dump ("" for none)
        std::string good_target;
        rlim_t size_limit = RLIM_INFINITY;  // a full disk: no file may grow past this
    };
    const std::string enoent = std::strerror(ENOENT);
    const Case cases[] = {
        {"--dump-png", "a_folder", "not a regular file (a folder)", "", ""},
        {"--dump-bmp", "a_folder", "not a regular file (a folder)", "", ""},
        {"--dump-png", "missing/final.png", enoent, "", ""},
        {"--dump-bmp", "missing/final.bmp", enoent, "", ""},
        {"--dump-bmp", "missing/final.bmp", enoent, "--dump-png", "good.png"},
        {"--dump-png", "a_folder", "not a regular file (a folder)", "--dump-bmp", "good.bmp"},
        {"--dump-png", "a_socket", "not a regular file (a socket)", "", ""},
        // A device is written straight to, never replaced; this one is full.
        {"--dump-png", "/dev/full", std::strerror(ENOSPC), "", ""},
        {"--dump-bmp", "/dev/full", std::strerror(ENOSPC), "", ""},
        // Room for the 32 KiB save, not for a picture; this fails for root too.
        {"--dump-png", "full.png", std::strerror(EFBIG), "", "", 65536},
        {"--dump-bmp", "full.bmp", std::strerror(EFBIG), "", "", 65536},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string label = c.flag + " " + c.target + " " + c.good_flag;
        const std::string dir = make_run_folder("dump" + std::to_string(index++));
        fs::create_directory(dir + "/a_folder");
        const ostrel_test::BoundSocket socket(dir + "/a_socket");
        const Snapshot before = snapshot(dir);

        const std::string target = c.target[0] == '/' ? c.target : dir + "/" + c.target;
        std::vector<std::string> args = {"--frames", "3", c.flag, target};
        if (!c.good_flag.empty()) args.insert(args.end(), {c.good_flag, dir + "/" + c.good_target});
        ostrel_test::ProcessResult r;
        {
            std::optional<ostrel_test::FileSizeLimit> full;
            if (c.size_limit != RLIM_INFINITY) full.emplace(c.size_limit);
            r = run(dir, args);
        }
        EXPECT_EQ(r.code, 1) << label << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "[ostrel:runtime] failed to write " + target + ": " + c.reason + "\n"))
            << label << r.err;
        EXPECT_TRUE(contains(r.out, " ppu_frames=3 ")) << label << r.out;
        EXPECT_TRUE(fs::is_character_file("/dev/full")) << label;

        // Afterwards: the folder is still an empty folder, the missing
        // folder was not made, no short picture or temporary is left, the
        // save holds the first boot, the good dump is there, and nothing that
        // was there before changed.
        const Snapshot after = snapshot(dir);
        for (const auto& [path, bytes] : after) {
            const bool expected = before.count(path) == 1 || path == "demo.sav" || path == "rom.cfg" ||
                                  path == "bios.cfg" || path == c.good_target;
            EXPECT_TRUE(expected) << label << " left " << path;
        }
        EXPECT_EQ(after.at("a_folder"), "<dir>") << label;
        EXPECT_TRUE(fs::is_empty(dir + "/a_folder")) << label;
        EXPECT_FALSE(fs::exists(dir + "/missing")) << label;
        EXPECT_EQ(read(dir + "/demo.sav"), first_boot_save()) << label;
        if (c.good_target == "good.png") {
            EXPECT_EQ(read(dir + "/good.png").substr(0, 8), "\x89PNG\r\n\x1A\n") << label;
        } else if (c.good_target == "good.bmp") {
            EXPECT_EQ(read(dir + "/good.bmp").size(), 54u + 720u * 160u) << label;
        }
        for (const auto& [path, bytes] : before) {
            ASSERT_EQ(after.count(path), 1u) << label << " lost " << path;
            EXPECT_EQ(after.at(path), bytes) << label << " changed " << path;
        }
    }
}

// A pipe or a character device named for a final dump or a recording is
// written straight to: the program's own standard output when it is a pipe
// (through /dev/stdout), a FIFO, /dev/null. The bytes are those the same
// session writes into regular files. A full device fails with exit 1.
TEST_F(BadOptionsTest, DumpsAndRecordingsGoStraightIntoPipesAndDevices)
{
    const std::vector<std::string> frames = {"--frames", "3", "--quiet"};
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), frames.begin(), frames.end());
        return more;
    };
    const std::string dir = make_run_folder("streams");
    // Every run boots as the first, so every run shows the same picture.
    const auto first_boot = [&](const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                const std::string& out_path = "") {
        fs::remove(dir + "/demo.sav");
        return run(dir, args, env, out_path);
    };
    ASSERT_EQ(first_boot(with({"--dump-png", dir + "/ref.png", "--dump-bmp", dir + "/ref.bmp"})).code, 0);
    const std::string png = read(dir + "/ref.png"), bmp = read(dir + "/ref.bmp");
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1A\n");
    ASSERT_EQ(bmp.substr(0, 2), "BM");
    const std::string header = "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n";

    // Standard output is a pipe: the picture is in it beside the program's lines.
    ASSERT_EQ(::mkfifo(at("stdout.fifo").c_str(), 0644), 0);
    {
        ostrel_test::FifoDrain out(at("stdout.fifo"));
        const ostrel_test::ProcessResult r = first_boot(with({"--dump-png", "/dev/stdout"}), {}, at("stdout.fifo"));
        const std::string got = out.finish();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(got.find(png), std::string::npos) << got.size() << " bytes";
        EXPECT_NE(got.find("\nfinal_pc=0x"), std::string::npos);
    }

    // A FIFO for the picture, one for the recording (headless: its header).
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string expected;
    };
    const std::string fifo = dir + "/into.fifo";
    const Case cases[] = {
        {"bmp", with({"--dump-bmp", fifo}), {}, bmp},
        {"png", with({"--dump-png", fifo}), {}, png},
        {"record", frames, {"OSTREL_INPUT_RECORD=" + fifo}, header},
    };
    for (const Case& c : cases) {
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        ostrel_test::FifoDrain into(fifo);
        const ostrel_test::ProcessResult r = first_boot(c.args, c.env);
        EXPECT_EQ(r.code, 0) << c.name << r.err;
        EXPECT_EQ(r.err.find("failed to write"), std::string::npos) << c.name << r.err;
        EXPECT_TRUE(into.finish() == c.expected) << c.name;
        EXPECT_TRUE(fs::is_fifo(fifo)) << c.name;
        EXPECT_FALSE(fs::exists(fifo + ".tmp")) << c.name;
    }
    fs::remove(fifo);

    // Devices: one takes everything, a full one fails the start or the end.
    const ostrel_test::ProcessResult null =
        run(dir, with({"--dump-png", "/dev/null", "--dump-bmp", "/dev/null"}), {"OSTREL_INPUT_RECORD=/dev/null"});
    EXPECT_EQ(null.code, 0) << null.err;
    const ostrel_test::ProcessResult full = run(dir, frames, {"OSTREL_INPUT_RECORD=/dev/full"});
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.err.find(std::string("[ostrel:runtime] could not create input trace /dev/full: ") +
                            std::strerror(ENOSPC) + "\n"),
              std::string::npos)
        << full.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

}  // namespace
