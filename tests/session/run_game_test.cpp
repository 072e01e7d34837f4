// run_game as a program: start-up failures and their lines, the start-up and
// exit lines, mode selection, machine set-up and headless runs of our own
// cartridges with our test BIOS. Each case runs a copy of ostrel-run from a
// fresh folder, so bios.cfg and rom.cfg never leak between cases.
#include "session/run_game.h"

#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hardware/cart/sensors.h"
#include "host/host_window.h"
#include "machine_fixture.h"
#include "session/record/session_config.h"
#include "session/start/machine_setup.h"
#include "support/cart_image.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

// The program tests share one path: SetUp lays out a folder with the program and BIOS, base_args
// builds a command line that passes the digest check, run() spawns the child and returns its exit
// code with both output streams, and the line helpers pick those texts apart. The start-up
// failures take the same path from a table whose entries prepare the files and name the line to
// expect. A few tests call the library inside this process instead, because they need hooks or
// direct access to its state. Those work on process-wide state such as the environment, the probe
// record and the CPU registers, so they set it up before the call.
extern char** environ;

namespace {

using ostrel_test::sha1_hex;

using Env = std::vector<std::pair<std::string, std::string>>;

// One whole video frame in CPU cycles: 228 scanlines of 1232 cycles each, 228 * 1232 = 280896.
constexpr uint64_t kFrameCycles = 280896;

// Splits on '\n' only. A final newline adds no empty last line, so "a\nb\n" gives two lines, and
// empty text gives none.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The whole line has to match, so a longer message that merely contains the wanted text does not
// count. Expected strings must therefore spell the line out to its end.
bool has_line(const std::string& text, const std::string& line)
{
    for (const std::string& l : lines_of(text)) {
        if (l == line) return true;
    }
    return false;
}

// rfind with start position 0 can match only at the very beginning of the line, which makes it a
// prefix test that does not search the rest.
bool has_line_starting(const std::string& text, const std::string& prefix)
{
    for (const std::string& l : lines_of(text)) {
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The "key=value" field of the summary line.
std::string summary_field(const std::string& out, const std::string& key)
{
    // Finds the summary by its first field, then splits it at white space. The key is compared
    // together with its '=', so asking for "steps" cannot pick up a field whose name only begins
    // that way. A key that is absent gives the same "<no summary>" text as an absent line, which
    // then shows up in the failed comparison.
    for (const std::string& l : lines_of(out)) {
        if (l.rfind("final_pc=", 0) != 0) continue;
        std::istringstream words(l);
        for (std::string w; words >> w;) {
            if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
        }
    }
    return "<no summary>";
}

// "vidregs" and 25 named or continued four-digit upper-case hex fields.
bool is_vidregs_line(const std::string& line)
{
    // An empty entry continues the group before it: BGCNT= is followed by three bare values, one
    // for each remaining background, and HOFS= and VOFS= work the same way. The order is the order
    // on the line, so a register added to the output needs its entry at the matching place.
    static const char* const kFields[] = {
        "DISPCNT=", "BGCNT=",  "",          "",      "",        "HOFS=",  "",       "",       "",
        "VOFS=",    "",        "",          "",      "WIN0H=",  "WIN1H=", "WIN0V=", "WIN1V=", "WININ=",
        "WINOUT=",  "BLDCNT=", "BLDALPHA=", "BLDY=", "MOSAIC=", "BG2PA=", "BG2PD=",
    };
    std::istringstream words(line);
    std::string w;
    if (!(words >> w) || w != "vidregs") return false;
    for (const char* field : kFields) {
        const std::string prefix = field;
        // The exact length is part of the check: "DISPCNT=0403" is 8 + 4 characters, while a bare
        // continued value is just 4. The length test comes before the digit loop, so that loop
        // sees exactly four characters.
        if (!(words >> w) || w.size() != prefix.size() + 4 || w.compare(0, prefix.size(), prefix) != 0) return false;
        for (size_t i = prefix.size(); i < w.size(); ++i) {
            // isxdigit accepts both cases, so lower-case letters are turned down separately. The
            // casts matter because the character functions are undefined for negative char values.
            if (!std::isxdigit(static_cast<unsigned char>(w[i])) || std::islower(static_cast<unsigned char>(w[i]))) {
                return false;
            }
        }
    }
    // Nothing may follow the last field. Word splitting would hide a trailing space, so the last
    // character is looked at directly; the line cannot be empty here because "vidregs" was already
    // read from it.
    return !(words >> w) && line.back() != ' ';
}

// The code stays -1 when the child could not be spawned, so a test that expects 0 or 1 fails
// instead of passing on a run that never happened.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

class RunGameProgram : public ostrel_test::TempDirTest {
public:
    void SetUp() override
    {
        // The base set-up goes first because root_ and at() are used by the lines that follow.
        TempDirTest::SetUp();
        program_ = at("bin/ostrel-run");
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::copy_file(OSTREL_RUN_EXE, program_);
        // Replaces the copied mode with read, write and execute for the owner, so the copy can be
        // started whatever mode the source file had.
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
        std::filesystem::copy_file(OSTREL_TEST_BIOS, at("bios.bin"));
        bios_ = at("bios.bin");
        bios_sha1_ = sha1_hex(bytes_of(bios_));
    }

    // Reads the file as text and widens nothing: each char becomes one byte, so the digest is
    // taken over the exact file contents.
    static std::vector<uint8_t> bytes_of(const std::string& path)
    {
        const std::string text = read(path);
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    // One of the cartridges the build assembled, copied into the test folder.
    std::string cart(const std::string& name)
    {
        // Working on a copy keeps the save file, which the program puts beside the ROM under the
        // same stem, inside the test folder. copy_file throws when the target exists, so a test
        // can ask for the same cartridge only once and has to reuse the returned path.
        const std::string path = at(name + ".gba");
        std::filesystem::copy_file(ostrel_test::cart_image(name), path);
        return path;
    }

    // The digest is computed from the file itself, so the ROM must already be written in its final
    // form. Callers depend on the positions: index 3 is the BIOS path and index 5 the digest, and
    // tests overwrite them in place. Anything extra belongs at the end.
    std::vector<std::string> base_args(const std::string& rom)
    {
        return {"--rom", rom, "--bios", bios_, "--rom-sha1", sha1_hex(bytes_of(rom))};
    }

    // Runs the program with `args`; the environment is ours without any
    // OSTREL_/RECOMP_ switch, plus `env`.
    RunResult run(const std::vector<std::string>& args, const Env& env = {})
    {
        // The strings are all in place before their addresses are collected. Growing argv_text
        // afterwards could move them and leave argv pointing at freed memory; the environment
        // below is built in the same two passes.
        std::vector<std::string> argv_text = {program_};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv = *e;
            if (kv.rfind("OSTREL_", 0) == 0 || kv.rfind("RECOMP_", 0) == 0 || kv.rfind("KORVS_", 0) == 0) continue;
            const std::string name = kv.substr(0, kv.find('='));
            // An inherited variable that the caller also sets is left out, not followed by a
            // second entry. With two entries of one name, getenv commonly returns the first, and
            // the test's value would be ignored.
            if (std::any_of(env.begin(), env.end(), [&name](const auto& kv2) { return kv2.first == name; })) continue;
            env_text.push_back(kv);
        }
        // An empty value still produces an entry such as "OSTREL_VIDREGS=", so the child sees the
        // variable as set but empty, which differs from leaving it out.
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string out_path = at("run.out");
        const std::string err_path = at("run.err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both files are opened with O_TRUNC, so a second run in the same test starts with empty
        // files and cannot match lines left by the first one. Separate files also let tests tell
        // standard output from standard error.
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        RunResult result;
        if (posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            // Blocks until the child ends, without a time limit, so the arguments must describe a
            // run that stops by itself. The output files are read only after this, when the child
            // can no longer write to them.
            waitpid(pid, &status, 0);
            // A child killed by a signal is reported as 128 plus the signal number, as shells do:
            // SIGSEGV (11) gives 139. A crash therefore cannot be mistaken for the exit code 1 of
            // an orderly failure.
            result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = read(out_path);
        result.err = read(err_path);
        // Sanitizer builds: a report would otherwise pass for an expected exit code 1.
        EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
        return result;
    }

    std::string program_;
    std::string bios_;
    std::string bios_sha1_;
};

// The default of 0x200 (512) bytes lies well above the 192-byte minimum, so a case that does not
// test the size never fails on it.
std::vector<uint8_t> plain_rom(size_t size = 0x200)
{
    return ostrel_test::make_rom_image({ostrel_test::kArmBranchSelf}, size);
}

// ---- start-up failures ----------------------------------------------------------

struct FailureCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, as googletest requires.
    const char* name;
    // Sets up the files and returns the arguments.
    std::vector<std::string> (*args)(RunGameProgram& t, std::string* expected);
    bool prefix_only;  // the line's end comes from another component
    Env env;
};

// googletest finds this through argument-dependent lookup, so it must stay in the same namespace
// as FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartupFailure : public RunGameProgram, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailure, PrintsItsTaggedLineAndExitsOne)
{
    const FailureCase& c = GetParam();
    std::string expected;
    // The expected line is produced along with the arguments because it often holds paths or
    // digests that exist only once the fixture has made its folder. It must be filled before the
    // comparison below, and the case's function pointer cannot carry captured state, hence the out
    // parameter.
    const std::vector<std::string> args = c.args(*this, &expected);
    const RunResult r = run(args, c.env);
    EXPECT_EQ(r.code, 1);
    if (c.prefix_only) {
        EXPECT_TRUE(has_line_starting(r.err, expected)) << "want a line starting " << expected << "\nstderr:\n"
                                                        << r.err;
    } else {
        EXPECT_TRUE(has_line(r.err, expected)) << "want " << expected << "\nstderr:\n" << r.err;
    }
    EXPECT_EQ(r.out.find("final_pc="), std::string::npos) << "no session ran";
}

// The digest matches whatever bytes are passed in, so a deliberately broken ROM fails for its own
// defect and not for a digest mismatch.
std::vector<std::string> with_rom(RunGameProgram& t, const std::vector<uint8_t>& rom)
{
    return t.base_args(t.write_bytes("game.gba", rom));
}

const FailureCase kFailures[] = {
    {"MissingRom",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] ROM resolution failed: ";
         // The arguments are written out because base_args hashes the ROM file, and here there is
         // none. The digest has the right form, 40 hex digits, so the path is the only thing
         // wrong.
         return std::vector<std::string>{"--rom", t.at("missing.gba"), "--bios",
                                         t.bios_, "--rom-sha1",        std::string(40, 'a')};
     },
     true,
     {}},
    {"RomOf191Bytes",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] invalid ROM size: 191 bytes";
         return with_rom(t, std::vector<uint8_t>(191, 0));
     },
     false,
     {}},
    {"RomOneByteOver64MiB",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] invalid ROM size: 67108865 bytes";
         // 64 MiB is 67108864 bytes, and this is one more. The digest given does not match either,
         // yet the size line is the one expected, so the size has to be judged before the digest.
         const std::string rom = t.write_sparse("big.gba", 67108865);
         return std::vector<std::string>{"--rom", rom, "--bios", t.bios_, "--rom-sha1", std::string(40, 'b')};
     },
     false,
     {}},
    {"RomOf192BytesPassesTheSizeCheck",
     [](RunGameProgram& t, std::string* e) {
         // 0xC0 is 192 bytes, one more than the case that is refused for its size. The header is
         // then broken on purpose: a complaint about the unit code proves that the size check let
         // the file through.
         std::vector<uint8_t> rom = plain_rom(0xC0);
         rom[0xB3] = 1;  // main unit code
         *e = "[ostrel:runtime] invalid ROM header: main unit code != 0";
         return with_rom(t, rom);
     },
     false,
     {}},
    {"EntryWordIsNoBranch",
     [](RunGameProgram& t, std::string* e) {
         std::vector<uint8_t> rom = plain_rom();
         // ARM words are stored little-endian, so byte 3 holds the condition and the opcode class.
         // 0xEA is an unconditional B and 0xEB a BL; 0xE3 keeps the condition but has neither
         // branch pattern.
         rom[3] = 0xE3;  // a data-processing word instead of B
         *e = "[ostrel:runtime] invalid ROM header: entry word is not an ARM B/BL";
         return with_rom(t, rom);
     },
     false,
     {}},
    {"WrongRomDigest",
     [](RunGameProgram& t, std::string* e) {
         const std::vector<uint8_t> rom = plain_rom();
         const std::string path = t.write_bytes("game.gba", rom);
         // A well-formed digest of other data, so only the comparison can fail, not the form of
         // the argument.
         const std::string wrong = sha1_hex(std::vector<uint8_t>{1, 2, 3});
         *e = "[ostrel:runtime] ROM SHA-1 mismatch: got " + sha1_hex(rom) + " expected " + wrong;
         return std::vector<std::string>{"--rom", path, "--bios", t.bios_, "--rom-sha1", wrong};
     },
     false,
     {}},
    // The expected digest as typed: its control bytes reach the terminal escaped.
    {"RomDigestWithControlBytes",
     [](RunGameProgram& t, std::string* e) {
         const std::vector<uint8_t> rom = plain_rom();
         const std::string path = t.write_bytes("game.gba", rom);
         *e = "[ostrel:runtime] ROM SHA-1 mismatch: got " + sha1_hex(rom) + " expected abc\\x1B[2j\\x07";
         // The two escapes are the bytes 0x1B and 0x07, expected back as the visible text \x1B and
         // \x07. The value is far from 40 hex digits and still ends in the mismatch line, so that
         // message must be able to quote arbitrary text.
         return std::vector<std::string>{"--rom", path, "--bios", t.bios_, "--rom-sha1", "abc\x1B[2J\a"};
     },
     false,
     {}},
    {"NoExpectedRomDigest",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] missing expected ROM SHA-1; refusing to launch (game.toml must set [rom].sha1, or give "
              "--rom-sha1 HEX)";
         return std::vector<std::string>{"--rom", t.write_bytes("game.gba", plain_rom()), "--bios", t.bios_};
     },
     false,
     {}},
    {"BiosOfWrongSize",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] BIOS resolution failed: ";
         std::vector<std::string> a = with_rom(t, plain_rom());
         // Index 3 is the BIOS path in base_args. 16383 bytes is one short of the 16384 of a full
         // BIOS, the closest size that has to be refused.
         a[3] = t.write_bytes("short_bios.bin", std::vector<uint8_t>(16383, 0));
         return a;
     },
     true,
     {}},
    {"MissingBios",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] BIOS resolution failed: ";
         std::vector<std::string> a = with_rom(t, plain_rom());
         a[3] = t.at("no_bios.bin");
         return a;
     },
     true,
     {}},
    {"UnknownArgument",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] unknown argument --bogus";
         std::vector<std::string> a = with_rom(t, plain_rom());
         a.push_back("--bogus");
         return a;
     },
     false,
     {}},
    {"WindowWithoutAVideoDevice",
     [](RunGameProgram& t, std::string* e) {
         // SDL's own reason.
         *e = "host_window: SDL_InitSubSystem(VIDEO) failed: no-such-driver not available";
         std::vector<std::string> a = with_rom(t, plain_rom());
         a.push_back("--window");
         return a;
     },
     false,
     {{"SDL_VIDEODRIVER", "no-such-driver"}}},
    {"TcpPortOutOfRange",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] --tcp 70000: port out of range (1..65535)";
         // A port is a 16-bit number, so 65535 is the highest. 70000 must be refused as it stands
         // and not wrapped to 70000 - 65536 = 4464.
         std::vector<std::string> a = with_rom(t, plain_rom());
         a.insert(a.end(), {"--tcp", "70000"});
         return a;
     },
     false,
     {}},
    {"LoadStateOfATruncatedFile",
     [](RunGameProgram& t, std::string* e) {
         // The file ends after four bytes, before any version number, which is why the message
         // speaks of file version 0.
         const std::string state = t.write("slot.state", "GBAS");
         *e =
             "[ostrel:runtime] --load-state \"" + state + "\" failed: snapshot: version mismatch (file v0, runtime v2)";
         std::vector<std::string> a = with_rom(t, plain_rom());
         // The frame limit settles the run mode, so no window is considered and the load failure
         // is the only thing that can stop the run.
         a.insert(a.end(), {"--load-state", state, "--frames", "1"});
         return a;
     },
     false,
     {}},
    {"StrictStaticRefusesTheInterpreter",
     [](RunGameProgram& t, std::string* e) {
         *e = "force_interp=REJECTED strict static mode requires the generated native backend";
         // No switch for the interpreter is given: ostrel-run turns it on by itself, and that
         // default is what strict static mode has to refuse.
         return with_rom(t, plain_rom());
     },
     false,
     {{"OSTREL_STRICT_STATIC", "1"}}},
    {"UnknownSaveType",
     [](RunGameProgram& t, std::string* e) {
         *e = "[ostrel:runtime] unknown OSTREL_SAVE_TYPE=\"tape\"";
         return with_rom(t, plain_rom());
     },
     true,
     {{"OSTREL_SAVE_TYPE", "tape"}}},
    // A [save] size that does not fit the type names the line to fix.
    {"SaveSizeThatDoesNotFitTheType",
     [](RunGameProgram& t, std::string* e) {
         // The size stands on the third line of this text, which is where the ":3" in the expected
         // message comes from. Adding a line above it changes the expected number.
         const std::string config = t.write("game.toml", "[save]\ntype = sram\nsize = 12\n");
         *e = "[ostrel:runtime] save size 12 is incompatible with SRAM (expected 32768): fix or remove [save] size "
              "in " +
              config + ":3";
         std::vector<std::string> a = with_rom(t, plain_rom());
         a.push_back(config);
         return a;
     },
     false,
     {}},
    {"SaveFileLargerThanSram",
     [](RunGameProgram& t, std::string* e) {
         // No save path is given: the program looks for game.sav beside game.gba, so the name has
         // to match the ROM written by with_rom. 32769 bytes is one more than SRAM holds.
         const std::string save = t.write_bytes("game.sav", std::vector<uint8_t>(32769, 0x11));
         *e = "[ostrel:runtime] save file too large: " + save + " (32769 bytes, SRAM is 32768 bytes)";
         return with_rom(t, plain_rom());
     },
     false,
     {{"OSTREL_SAVE_TYPE", "sram"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartupFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RunGameProgram, SetUpFailuresLeaveTheSaveFileAlone)
{
    const std::string rom = cart("session_vblank");
    // Filled with one recognisable byte at exactly the SRAM size, so the file loads without
    // complaint and any write, even a partial one, shows in the comparison after each run.
    const std::vector<uint8_t> previous(32768, 0x42);
    const std::string save = write_bytes("session_vblank.sav", previous);
    // The failures come from different stages of start-up. The last one is the most demanding,
    // because its output shows that the save had already been loaded when the run gave up. The
    // frame limit there keeps the run headless, so that the missing state file is what fails.
    const std::vector<std::vector<std::string>> extras = {
        {"--window"}, {"--tcp", "70000"}, {"--load-state", at("none.state"), "--frames", "5"}};
    for (const std::vector<std::string>& extra : extras) {
        std::vector<std::string> args = base_args(rom);
        args.insert(args.end(), extra.begin(), extra.end());
        // No video device: --window cannot open its window.
        const RunResult r = run(args, {{"SDL_VIDEODRIVER", "no-such-driver"}});
        EXPECT_EQ(r.code, 1) << extra[0];
        if (extra[0] == "--load-state") {  // --window and --tcp are quiet
            EXPECT_TRUE(has_line(r.out, "save_loaded path=\"" + save + "\" size=32768/32768")) << r.out;
        }
        EXPECT_EQ(read(save), std::string(previous.begin(), previous.end())) << extra[0];
        // A half-finished write would leave this neighbour behind even if the save itself looked
        // untouched.
        EXPECT_FALSE(std::filesystem::exists(save + ".tmp"));
    }
}

// ---- start-up lines -------------------------------------------------------------

TEST_F(RunGameProgram, StartUpLinesComeFirstUnlessQuiet)
{
    const std::string rom = cart("session_halt");
    const std::vector<uint8_t> bytes = bytes_of(rom);
    // The header is also parsed here in the test process, as a second source for the entry
    // address. The cartridge is mapped at 0x08000000 and its header takes 0xC0 bytes, so code
    // right after the header starts at 0x080000C0.
    const gba::GbaRomHeader header = gba::parse_rom_header(bytes.data(), bytes.size());

    std::vector<std::string> args = base_args(rom);
    args.insert(args.end(), {"--frames", "1"});
    RunResult r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_GE(out.size(), 3u);
    // The first three lines are compared by index because their order is part of the contract. The
    // ones further down are only required to appear somewhere.
    EXPECT_EQ(out[0], "bios_loaded sha1=" + bios_sha1_ + " size=16384");
    EXPECT_EQ(out[1], "rom_loaded sha1=" + sha1_hex(bytes) + " size=" + std::to_string(bytes.size()) +
                          " title=\"HALT\" code=OHLT entry=0x080000c0 save=" + gba::save_type_name(gba::kSaveTypeNone) +
                          " signature=");
    EXPECT_EQ(header.entry_target, 0x080000C0u);
    EXPECT_EQ(out[2], "bios_backend=HLE (with LLE fallback)");
    EXPECT_TRUE(has_line(r.out, "force_interp=ENABLED"));
    EXPECT_TRUE(has_line(r.out, "force-interp: main-thread instructions interpreted (recomp backend disabled)"));
    EXPECT_TRUE(has_line(r.out, "bios_boot=HLE (intro skipped)"));
    EXPECT_TRUE(has_line(r.err, "cpu_backend=interpreter (OSTREL_FORCE_INTERP)"));
    EXPECT_TRUE(has_line(r.err, "[ostrel:runtime] recompiled BIOS is not linked; using BIOS HLE boot instead"));

    args.push_back("--quiet");
    r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* silenced : {"bios_loaded", "rom_loaded", "bios_backend=", "force_interp=", "bios_boot="}) {
        EXPECT_FALSE(has_line_starting(r.out, silenced)) << silenced;
    }
    EXPECT_TRUE(has_line(r.err, "cpu_backend=interpreter (OSTREL_FORCE_INTERP)")) << "always printed";
    EXPECT_TRUE(has_line_starting(r.out, "final_pc=")) << "always printed";
}

TEST_F(RunGameProgram, UpperCaseRomDigestMatches)
{
    const std::string rom = cart("session_halt");
    std::vector<std::string> args = base_args(rom);
    // Index 5 is the digest in base_args. Only its letters a to f change, so the value is the same
    // and just its spelling differs.
    for (char& ch : args[5]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    args.insert(args.end(), {"--frames", "1", "--quiet"});
    const RunResult r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(RunGameProgram, NativeBackendUnlessForcedAndTheBiosIntroOnRequest)
{
    const std::string rom = cart("session_halt");
    std::vector<std::string> args = base_args(rom);
    // Zero steps means that set-up runs in full but no instruction does, so the program counter in
    // the summary still shows where the CPU was placed.
    args.insert(args.end(), {"--steps", "0", "--no-bios-skip-intro"});
    const RunResult r = run(args, {{"OSTREL_FORCE_INTERP", "0"}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "cpu_backend=static-recompiled"));
    EXPECT_TRUE(has_line(r.out, "force_interp=DISABLED"));
    EXPECT_TRUE(has_line(r.out, "bios_boot=HLE (real intro)"));
    EXPECT_EQ(summary_field(r.out, "final_pc"), "0x00000000") << "the CPU waits at the reset vector";
    EXPECT_EQ(summary_field(r.out, "steps"), "0");
}

// ostrel-run links no translated code: it turns force-interpret on by itself
// and says why, unless the user chose a back end.
TEST_F(RunGameProgram, DefaultForceInterpretSaysWhy)
{
    const std::string notice =
        "[ostrel:runtime] ostrel-run links no translated code, so it turned force-interpret on "
        "(OSTREL_FORCE_INTERP=1): every instruction runs in the interpreter; set OSTREL_FORCE_INTERP=0 to run "
        "through the dispatch-miss bridge instead";
    struct Case {
        const char* what;
        Env env;
        bool noted;
    };
    const Case cases[] = {
        {"left unset", {}, true},
        {"set by the user", {{"OSTREL_FORCE_INTERP", "1"}}, false},
        {"switched off", {{"OSTREL_FORCE_INTERP", "0"}}, false},
    };
    // The cartridge is copied once, outside the loop, since a second copy to the same path would
    // throw. With --quiet in all three runs, the test also shows that the notice is not silenced
    // by it.
    std::vector<std::string> args = base_args(cart("session_halt"));
    args.insert(args.end(), {"--frames", "1", "--quiet"});
    for (const Case& c : cases) {
        const RunResult r = run(args, c.env);
        ASSERT_EQ(r.code, 0) << c.what << r.err;
        // Compares the presence with the wanted answer, so the two cases where the user chose a
        // back end fail if the notice turns up.
        EXPECT_EQ(has_line(r.err, notice), c.noted) << c.what << r.err;
    }
}

// ---- mode selection -------------------------------------------------------------

// What the window probe answers, and how often it was asked.
struct WindowProbe {
    bool answer = false;
    int asked = 0;
};
// The probe passed to select_default_mode captures nothing, so its answer and its call count live
// here. Each case assigns a fresh record, which keeps counts from adding up between cases.
WindowProbe g_probe;

TEST(DefaultMode, FollowsTheRunLimitsAndTheWindowBackend)
{
    struct Case {
        const char* name;
        void (*setup)(ostrel::SessionConfig&);
        bool netplay;
        bool window_available;
        bool asked;  // only an open choice starts SDL's video to look
        bool window;
        bool quiet;
        int32_t frames;
    };
    // In the frames column -1 means that no frame count was chosen. Only the open choice changes
    // anything: with a window it becomes a quiet session without a limit, and without one a single
    // headless frame. The other rows keep the values they were set up with, except --no-window,
    // which also gets the single frame.
    const Case cases[] = {
        {"no limits with a window backend", [](ostrel::SessionConfig&) {}, false, true, true, true, true, -1},
        {"no limits without one", [](ostrel::SessionConfig&) {}, false, false, true, false, false, 1},
        {"--no-window", [](ostrel::SessionConfig& c) { c.window_explicit = true; }, false, true, false, false, false,
         1},
        {"--frames 0",
         [](ostrel::SessionConfig& c) {
             // Zero is a valid request, so the separate flag is what tells "run no frames" from
             // "nothing said". Without it this row would look like an open choice.
             c.frames = 0;
             c.frames_set = true;
         },
         false, true, false, false, false, 0},
        {"--steps 10",
         [](ostrel::SessionConfig& c) {
             c.steps = 10;
             c.steps_set = true;
         },
         false, true, false, false, false, -1},
        {"--tcp 4000", [](ostrel::SessionConfig& c) { c.tcp_port = 4000; }, false, true, false, false, false, -1},
        {"netplay", [](ostrel::SessionConfig&) {}, true, true, false, false, false, -1},
    };
    for (const Case& c : cases) {
        ostrel::SessionConfig config;
        c.setup(config);
        g_probe = WindowProbe{c.window_available, 0};
        ostrel::select_default_mode(config, c.netplay, [] {
            ++g_probe.asked;
            return g_probe.answer;
        });
        // The exact count is checked, not just whether the probe ran: once for an open choice, and
        // not at all when an option already decided.
        EXPECT_EQ(g_probe.asked, c.asked ? 1 : 0) << c.name;
        EXPECT_EQ(config.window, c.window) << c.name;
        EXPECT_EQ(config.quiet, c.quiet) << c.name;
        EXPECT_EQ(config.frames, c.frames) << c.name;
    }
    // A window backend exists where SDL can open a video device.
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
    // returned. The null check is kept apart so that an unset variable is removed again at the end
    // and not restored as an empty one.
    const std::string saved = driver != nullptr ? driver : "";
    setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
    EXPECT_FALSE(ostrel::HostWindow::available()) << "no video device";
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // The second answer differs from the first within one process, so the result may not be
    // remembered between calls.
    EXPECT_TRUE(ostrel::HostWindow::available()) << "SDL's dummy video device";
    if (driver != nullptr) {
        setenv("SDL_VIDEODRIVER", saved.c_str(), 1);
    } else {
        unsetenv("SDL_VIDEODRIVER");
    }
}

TEST_F(RunGameProgram, WithoutRunLimitsTheSessionRunsOneFrameHeadless)
{
    const std::string rom = cart("session_halt");
    // Without a video device; with one, such a run opens a window.
    const RunResult r = run(base_args(rom), {{"SDL_VIDEODRIVER", "no-such-driver"}});
    ASSERT_EQ(r.code, 0) << r.err;
    // With no limit and no usable video device the mode selection settles on a single frame, and
    // the summary shows that this choice reached the session.
    EXPECT_EQ(summary_field(r.out, "ppu_frames"), "1");
    EXPECT_EQ(summary_field(r.out, "frames_presented"), "0");
    EXPECT_TRUE(has_line(r.out, "bios_backend=HLE (with LLE fallback)")) << "headless mode is not quiet";
}

// ---- headless runs ------------------------------------------------------------------

// A run without a window never starts SDL: no video probe once the mode is
// given, and a probe that offers SDL no driver which cannot show a window,
// so no word from SDL's drivers (libwayland's XDG_RUNTIME_DIR line, ALSA's
// card search) on standard error. Empty values stand for unset ones.
TEST_F(RunGameProgram, HeadlessRunsSayNothingFromSdl)
{
    const std::string rom = cart("session_halt");
    const struct {
        const char* what;
        std::vector<std::string> extra;
    } cases[] = {
        {"--frames 3", {"--frames", "3"}},
        {"--no-window", {"--no-window"}},
        {"no mode given and no display", {}},
    };
    for (const auto& c : cases) {
        // This test builds its own process instead of calling run(): it must take SDL and display
        // variables out of the environment, and it needs a time limit.
        ostrel_test::ProcessSpec spec;
        spec.args = {program_};
        for (const std::string& a : base_args(rom)) spec.args.push_back(a);
        spec.args.insert(spec.args.end(), c.extra.begin(), c.extra.end());
        for (const std::string& kv : ostrel_test::environment_without("OSTREL_")) {
            // Whatever display the machine running the tests has would change the outcome, so the
            // inherited settings are dropped before the empty ones are added. Filtering first also
            // avoids two entries for one name.
            const std::string name = kv.substr(0, kv.find('='));
            if (name.rfind("SDL_", 0) != 0 && name != "DISPLAY" && name != "WAYLAND_DISPLAY" &&
                name != "XDG_RUNTIME_DIR") {
                spec.env.push_back(kv);
            }
        }
        for (const char* empty : {"SDL_VIDEODRIVER=", "DISPLAY=", "XDG_RUNTIME_DIR="}) spec.env.emplace_back(empty);
        spec.out_path = at("run.out");
        spec.err_path = at("run.err");
        // A window that opens nowhere would run until killed.
        spec.timeout = std::chrono::seconds(60);
        const ostrel_test::ProcessResult r = ostrel_test::run_process(spec);
        ASSERT_EQ(r.code, 0) << c.what << r.err;
        EXPECT_EQ(summary_field(r.out, "frames_presented"), "0") << c.what;
        // These are fragments of messages, searched in the whole error text and not line by line,
        // since libraries word and prefix their lines in their own ways.
        for (const char* noise : {"XDG_RUNTIME_DIR", "ALSA", "host_window:", "wayland"}) {
            EXPECT_EQ(r.err.find(noise), std::string::npos) << c.what << ": " << noise << "\n" << r.err;
        }
    }
}

// Starts at -1, a value no SDL mask takes here, so that a hook that never ran is distinguishable
// from one that saw no subsystem.
int g_sdl_subsystems_seen = -1;

TEST_F(RunGameProgram, HeadlessSessionRunsWithoutAnySdlSubsystem)
{
    const std::string rom = cart("session_halt");
    const std::string sha1 = sha1_hex(bytes_of(rom));
    ostrel::RunOptions options;
    options.rom_sha1 = sha1.c_str();
    options.frame_hook = [](const ostrel::GameFrameInfo*) {
        // SDL_WasInit returns a bit mask of the subsystems that are up. Keeping the largest value
        // means that a subsystem seen in just one frame still leaves a non-zero result, so a final
        // 0 covers every call and proves there was at least one.
        g_sdl_subsystems_seen = std::max(g_sdl_subsystems_seen, static_cast<int>(SDL_WasInit(SDL_INIT_EVERYTHING)));
    };
    std::vector<std::string> args = {program_,   "--rom", rom,       "--bios",      bios_,
                                     "--frames", "3",     "--quiet", "--save-path", at("halt.sav")};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    g_sdl_subsystems_seen = -1;
    // ostrel-run's own default does not apply when run_game is called directly, so the interpreter
    // is chosen here. The variable is removed right after the call so that it does not reach tests
    // run later in this process.
    setenv("OSTREL_FORCE_INTERP", "1", 1);
    const int result = ostrel::run_game(static_cast<int>(argv.size()), argv.data(), options);
    unsetenv("OSTREL_FORCE_INTERP");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_sdl_subsystems_seen, 0) << "SDL subsystems up during the run: 0x" << std::hex << g_sdl_subsystems_seen;
}

TEST_F(RunGameProgram, HaltedCartridgeAdvancesOneFrameOfCyclesPerStep)
{
    const std::string rom = cart("session_halt");
    struct Case {
        std::vector<std::string> limit;
        uint64_t halted_steps;
        const char* frames;
    };
    // The entry branch and four instructions run before the CPU halts; every
    // later step is one frame.
    const Case cases[] = {{{"--frames", "3"}, 3, "3"}, {{"--steps", "7"}, 2, "2"}, {{"--steps", "0"}, 0, "0"}};
    for (const Case& c : cases) {
        std::vector<std::string> args = base_args(rom);
        args.insert(args.end(), c.limit.begin(), c.limit.end());
        args.push_back("--quiet");
        const RunResult r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // Zero halted steps alone would still suggest five instructions, so the run that executes
        // nothing is singled out by its limit.
        const uint64_t steps = c.halted_steps == 0 && c.limit[1] == "0" ? 0 : 5 + c.halted_steps;
        EXPECT_EQ(summary_field(r.out, "steps"), std::to_string(steps)) << c.limit[1];
        // An exact multiple, although five instructions ran first: the first halted step ends at
        // the frame boundary and so takes in the cycles they used. That is also why the scanline
        // counter below reads 0.
        EXPECT_EQ(summary_field(r.out, "cycles"), std::to_string(c.halted_steps * kFrameCycles)) << c.limit[1];
        EXPECT_EQ(summary_field(r.out, "ppu_frames"), c.frames);
        EXPECT_EQ(summary_field(r.out, "ppu_vcount"), "0");
        EXPECT_EQ(summary_field(r.out, "frames_presented"), "0");
        EXPECT_EQ(summary_field(r.out, "unmapped"), "0");
        // The totals are the sizes of palette, video and object memory: 1 KiB, 96 KiB and 1 KiB.
        // All are still zero because the cartridge draws nothing and the skipped intro leaves no
        // graphics behind.
        EXPECT_TRUE(has_line(r.out, "pal_nonzero=0/1024 vram_nonzero=0/98304 oam_nonzero=0/1024"));
    }
}

TEST_F(RunGameProgram, VblankCartridgeCountsFramesAndKeepsItsSave)
{
    const std::string rom = cart("session_vblank");
    const std::string save = at("session_vblank.sav");
    const std::string iwram = at("iwram.bin");
    std::vector<std::string> args = base_args(rom);
    args.insert(args.end(), {"--frames", "5", "--dump-png", at("final.png")});
    const Env env = {{"OSTREL_IWRAM_DUMP", iwram}};

    RunResult r = run(args, env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line_starting(r.out, "rom_loaded ") &&
                r.out.find(" save=SRAM signature=SRAM_V\n") != std::string::npos);
    EXPECT_TRUE(has_line(r.err,
                         "[ostrel:runtime] headless present-in-place ON (unwind at final frame only; "
                         "OSTREL_PRESENT_IN_PLACE=0 to disable)"));
    EXPECT_EQ(summary_field(r.out, "ppu_frames"), "5");
    EXPECT_TRUE(has_line(r.out, "save_flushed path=\"" + save + "\" size=32768")) << r.out;
    EXPECT_TRUE(std::filesystem::exists(at("final.png")));

    // memcpy reads the word without needing an aligned address. The console stores words
    // little-endian, so this gives the right value on a host that does the same.
    auto word = [](const std::string& image, size_t offset) {
        uint32_t v = 0;
        std::memcpy(&v, image.data() + offset, 4);
        return v;
    };
    std::string image = read(iwram);
    ASSERT_EQ(image.size(), 32768u);
    // VBlankIntrWait returns after the vblank that follows the call, so the
    // step that reaches frame 5 ends at the vblank of frame 5: one interrupt
    // per vblank of frames 0..5, and the loop has counted the first five
    // returns when the session ends.
    EXPECT_EQ(word(image, 0), 6u);
    EXPECT_EQ(word(image, 4), 5u);
    EXPECT_EQ(summary_field(r.out, "ppu_vcount"), "160");
    std::string sram = read(save);
    ASSERT_EQ(sram.size(), 32768u);
    EXPECT_EQ(static_cast<uint8_t>(sram[0]), 0x00) << "first session";
    EXPECT_EQ(static_cast<uint8_t>(sram[1]), 5);

    // The next session loads the save and goes on counting.
    args = base_args(rom);
    args.insert(args.end(), {"--frames", "2", "--quiet"});
    r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    sram = read(save);
    // The byte read 0x00 after the first session. It can be 0x01 now only because this session
    // started from the saved file; a run that began with an empty save would show 0x00 again. The
    // byte beside it is counted per session, so it is 2 and not 7.
    EXPECT_EQ(static_cast<uint8_t>(sram[0]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(sram[1]), 2);
}

TEST_F(RunGameProgram, FailedFinalFlushEndsWithExitCodeOne)
{
    const std::string rom = cart("session_vblank");
    // A regular file stands where the folder would have to be, so creating the folder fails for
    // every user. A folder without write permission would not stop a test run as root.
    write("blocker", "a file where the save folder should be");
    std::vector<std::string> args = base_args(rom);
    args.insert(args.end(), {"--frames", "2", "--save-path", at("blocker/game.sav")});
    const RunResult r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_line_starting(r.err, "[ostrel:runtime] could not create save directory ")) << r.err;
    // The summary is printed before the run ends with code 1, so the failure belongs to the save
    // alone and not to the emulated session.
    EXPECT_EQ(summary_field(r.out, "ppu_frames"), "2") << "the session itself ran";
}

// A save that cannot be written is said at start, with what to do, and the
// periodic flush that fails the same way every 60 frames says it once; the
// final flush at exit says it again and fails the run.
TEST_F(RunGameProgram, RepeatedFlushFailureIsReportedOnce)
{
    const std::string rom = cart("session_vblank");
    write("blocker", "a file where the save folder should be");
    const std::string save = at("blocker/game.sav");
    std::vector<std::string> args = base_args(rom);
    // 250 frames leave room for periodic attempts at frames 60, 120, 180 and 240. One run
    // therefore repeats the same failure several times before the final flush.
    args.insert(args.end(), {"--frames", "250", "--save-path", save});
    const RunResult r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(summary_field(r.out, "ppu_frames"), "250") << "the session itself ran";
    EXPECT_TRUE(has_line(r.err, "[ostrel:runtime] warning: the save file " + save + " cannot be written (" +
                                    at("blocker") +
                                    " is not a folder); in-game saves stay in memory and are lost at exit unless it "
                                    "can be written by then: give --save-path a file in a folder that can be written"))
        << r.err;
    const std::vector<std::string> err = lines_of(r.err);
    // The reason is taken from the C++ library and not written out, because its wording depends on
    // the platform.
    const std::string failure = "[ostrel:runtime] could not create save directory " + at("blocker") + ": " +
                                std::make_error_code(std::errc::not_a_directory).message();
    // Repeated periodic failures add nothing, so the count is two however many attempts were made:
    // the first one while running and the one at exit.
    EXPECT_EQ(std::count(err.begin(), err.end(), failure), 2) << "once while running, once at exit:\n" << r.err;
    const std::string note =
        "[ostrel:runtime] the save stays in memory and is tried again every 60 frames; the same failure is not "
        "reported again until the session ends (--save-path chooses another save file)";
    ASSERT_EQ(std::count(err.begin(), err.end(), note), 1) << r.err;
    // find returns the first occurrence of each line, so a distance of 1 means the note stands
    // directly below the first report. The ASSERT above guarantees that the note exists, so its
    // iterator is not the end.
    EXPECT_EQ(std::find(err.begin(), err.end(), note) - std::find(err.begin(), err.end(), failure), 1)
        << "the note follows the first failure";
}

TEST_F(RunGameProgram, VidregsLineWhenTheSwitchIsSetEvenEmpty)
{
    const std::string rom = cart("session_halt");
    std::vector<std::string> args = base_args(rom);
    args.insert(args.end(), {"--frames", "1", "--quiet"});
    RunResult r = run(args, {{"OSTREL_VIDREGS", ""}});
    ASSERT_EQ(r.code, 0);
    bool found = false;
    // Checks the shape of the line, not the register values. The run is quiet, so the switch alone
    // has to bring the line out.
    for (const std::string& l : lines_of(r.out)) found = found || is_vidregs_line(l);
    EXPECT_TRUE(found) << r.out;

    r = run(args);
    EXPECT_FALSE(has_line_starting(r.out, "vidregs "));
}

// ---- machine set-up -------------------------------------------------------------

TEST_F(RunGameProgram, ExtendedViewNeedsTheGameToOptIn)
{
    const std::string rom = cart("session_halt");
    std::vector<std::string> args = base_args(rom);
    // The width stays the last argument, because the runs below replace it through args.back().
    args.insert(args.end(), {"--frames", "1", "--view-width", "300"});
    RunResult r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err,
                         "[ostrel:runtime] extended view requested at 300x160, but this game has not "
                         "opted in; rendering faithful 240x160"));

    // The widescreen work-in-progress switch lifts the cap to 896.
    r = run(args, {{"OSTREL_WS_WIP", "1"}});
    ASSERT_EQ(r.code, 0) << r.err;
    // The extra width is split between the two sides: 300 - 240 = 60 columns, 30 on each.
    EXPECT_TRUE(has_line(r.err,
                         "[ostrel:runtime] extended view ON: requested=300x160 effective=300x160 "
                         "margins=30/30; set --view-width 240 for the faithful view"));

    args.back() = "1000";
    r = run(args, {{"OSTREL_WS_WIP", "1"}});
    EXPECT_TRUE(has_line(r.err,
                         "[ostrel:runtime] requested view 1000x160 exceeds this game's validated maximum; "
                         "clamping to 896x160"));

    args.back() = "240";
    // The environment decides here even though the command line asks for 240. The width of 200 is
    // below the minimum and is dropped, so the margin setting counts: 240 + 2 * 30 = 300.
    r = run(args, {{"OSTREL_WS_WIP", "1"}, {"OSTREL_VIEW_WIDTH", "200"}, {"OSTREL_WIDESCREEN", "30"}});
    EXPECT_TRUE(has_line(r.err, "[ostrel:runtime] ignoring invalid OSTREL_VIEW_WIDTH='200' (expected >= 240)"));
    EXPECT_TRUE(has_line_starting(r.err, "[ostrel:runtime] extended view ON: requested=300x160 effective=300x160"));

    // Hexadecimal is accepted, and 0x131 is 305. A valid width takes precedence over the margin
    // setting, which alone would have given 300. The 65 extra columns cannot be halved evenly, so
    // the right margin takes the odd one: 32 and 33.
    r = run(args, {{"OSTREL_WS_WIP", "1"}, {"OSTREL_VIEW_WIDTH", "0x131"}, {"OSTREL_WIDESCREEN", "30"}});
    EXPECT_TRUE(has_line_starting(r.err,
                                  "[ostrel:runtime] extended view ON: requested=305x160 effective=305x160 "
                                  "margins=32/33;"));
}

TEST_F(RunGameProgram, ResizeDrivenViewNeedsAGameThatOptedIn)
{
    const std::string rom = cart("session_halt");
    std::vector<std::string> args = base_args(rom);
    // The frame limit makes this a headless run, so the request lacks both conditions named in the
    // line below: the game's capability and a window.
    args.insert(args.end(), {"--frames", "1", "--resize-view"});
    const RunResult r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "[ostrel:runtime] resize-driven request: capability=no window=no max=0 enabled=no"));
    EXPECT_TRUE(has_line(r.err,
                         "[ostrel:runtime] resize-driven view requested, but this game has not opted in; "
                         "rendering faithful/fixed view"));
}

TEST_F(RunGameProgram, MmioDumpListsTheCapturedIoWrites)
{
    const std::string rom = cart("session_halt");
    const std::string dump = at("mmio.csv");
    std::vector<std::string> args = base_args(rom);
    args.insert(args.end(), {"--frames", "1", "--quiet"});
    const RunResult r = run(args, {{"OSTREL_MMIO_DUMP", dump}});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> csv = lines_of(read(dump));
    // One header and at least one captured write. The ASSERT keeps csv[0] from being read out of
    // an empty file.
    ASSERT_GE(csv.size(), 2u);
    EXPECT_EQ(csv[0], "idx,cycle,pc,addr,value,size");
    bool ie_write = false;
    for (size_t i = 1; i < csv.size(); ++i) {
        // The index column starts at 0 while row 0 of the file is the header, so row i carries
        // index i - 1. The comma in the prefix keeps index 1 from matching 10.
        EXPECT_EQ(csv[i].rfind(std::to_string(i - 1) + ",", 0), 0u) << csv[i];
        // Covers the columns from pc to size and leaves out index and cycle, so the test does not
        // depend on timing. The address 0x080000C8 is the third instruction from the entry point,
        // and the final 2 is the width of a halfword store in bytes.
        const std::string tail = ",0x080000c8,0x04000200,0x0,2";  // strh r1, [r0]: IE = 0
        ie_write = ie_write ||
                   (csv[i].size() > tail.size() && csv[i].compare(csv[i].size() - tail.size(), tail.size(), tail) == 0);
    }
    EXPECT_TRUE(ie_write) << read(dump);
    // The upper bound is exclusive: with three captured rows the file has four lines and the
    // message says 0..3, although the last index is 2.
    EXPECT_TRUE(has_line(r.err, "[mmio-dump] wrote 0.." + std::to_string(csv.size() - 1) + " -> " + dump));
}

TEST_F(RunGameProgram, ConfiguredSaveTypeIsAnnouncedAndAShortSaveLoads)
{
    const std::string rom = cart("session_halt");
    // Far smaller than the 32768 bytes of SRAM. Such a file has to be accepted, in contrast to one
    // that is too large.
    const std::string save = write_bytes("session_halt.sav", std::vector<uint8_t>(100, 0x33));
    std::vector<std::string> args = base_args(rom);
    args.insert(args.end(), {"--frames", "1", "--quiet"});
    const RunResult r = run(args, {{"OSTREL_SAVE_TYPE", "sram"}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_line(
        r.out, std::string("save_config source=") + gba::save_config_source_name(gba::kSaveSourceEnvironment) +
                   " type=" + gba::save_type_name(gba::kSaveTypeSram) +
                   " size=32768 (detected=" + gba::save_type_name(gba::kSaveTypeNone) + " signature=\"\" @ 0x000000)"))
        << r.out;
    // The length matters as much as the contents: a flush would have written the full SRAM size in
    // place of these 100 bytes.
    EXPECT_EQ(read(save), std::string(100, 0x33)) << "nothing was written, so nothing was flushed";
}

TEST_F(RunGameProgram, NetplayHandOffNeedsTheOriginalImages)
{
    const std::string rom = cart("session_halt");
    const std::string sha1 = sha1_hex(bytes_of(rom));
    int entries = 0;
    ostrel::RunOptions options;
    options.rom_sha1 = sha1.c_str();
    options.netplay_host = std::make_shared<ostrel::NetplayHost>();
    options.netplay_host->enabled = 1;
    // The comma expression counts the call and returns 0, the value that run_game then passes on
    // as its own result. The counter is captured by reference, so it has to outlive the run_game
    // call below.
    options.netplay_host->session_entry = [&](const ostrel::NetplayRequest&) { return ++entries, 0; };
    std::vector<std::string> args = {program_, "--rom", rom, "--bios", bios_, "--frames", "1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());

    ::testing::internal::CaptureStderr();
    const int result = ostrel::run_game(static_cast<int>(argv.size()), argv.data(), options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The outcome depends on which BIOS digest the build was made for. If it is the test BIOS, the
    // hand-off must happen exactly once; otherwise the run has to be refused before the entry is
    // called.
    if (bios_sha1_ == ostrel::kBuiltinBiosSha1) {  // a build that expects our test BIOS
        EXPECT_EQ(result, 0);
        EXPECT_EQ(entries, 1);
        return;
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(entries, 0);
    EXPECT_TRUE(has_line(err, "[ostrel:netplay] netplay requires this build's original ROM and retail BIOS")) << err;
}

TEST(SolarLevel, OverrideWinsOverTheGamesLevel)
{
    gba::GbaSolarSensor sensor;
    // The game's source is installed before the override is set, so the first checks show the
    // override winning over an existing source and not just filling a gap.
    ostrel::set_session_solar_level([](gba::GbaSolarSensor&) -> uint8_t { return 200; });
    g_solar_override_level = 3;
    EXPECT_EQ(ostrel::solar_level_source(sensor), 24);
    g_solar_override_level = 8;
    EXPECT_EQ(ostrel::solar_level_source(sensor), 159);
    // A negative level means no override, so the game's source answers again. Together with the
    // null source set next, this also leaves both globals cleared for later tests.
    g_solar_override_level = -1;
    EXPECT_EQ(ostrel::solar_level_source(sensor), 200);
    ostrel::set_session_solar_level(nullptr);
    EXPECT_EQ(ostrel::solar_level_source(sensor), 0);
}

TEST(CpuReset, StacksAndSupervisorMode)
{
    // A non-zero value is planted first; otherwise the check that the register is cleared could
    // pass without any reset.
    g_cpu.R[3] = 99;
    ostrel::machine_reset_cpu();
    EXPECT_EQ(g_cpu.R[3], 0u);
    EXPECT_EQ(g_cpu.R[13], 0x03007FE0u);
    EXPECT_EQ(g_cpu.R[15], 0u);
    // 0xD3 is binary 11010011: the top two bits mask IRQ and FIQ, the clear bit 5 selects ARM
    // state, and the low five bits, 0x13, select supervisor mode.
    EXPECT_EQ(g_cpu.cpsr, 0xD3u);
    EXPECT_EQ(g_cpu.r13_bank[0], 0x03007F00u);
    EXPECT_EQ(g_cpu.r13_bank[2], 0x03007FA0u);
    // The banks are the stack pointers for user and system mode (0), IRQ mode (2) and supervisor
    // mode (3). The CPU starts in supervisor mode, so the live R13 above must equal this bank.
    EXPECT_EQ(g_cpu.r13_bank[3], 0x03007FE0u);
}

}  // namespace
