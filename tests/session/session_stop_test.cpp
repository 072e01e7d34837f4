// Stops that must not lose the save, through a copy of ostrel-run in a fresh
// folder: a stop signal ends the session as a normal end (final flush,
// summary, exit code), a second signal ends the process at once, and a
// fatal guest stop flushes the save before it aborts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cart_image.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace {

namespace fs = std::filesystem;

using ostrel_test::contains;

class SessionStopTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        program = at("ostrel-run");
        fs::copy_file(OSTREL_RUN_EXE, program);
        bios = at("bios.bin");
        fs::copy_file(OSTREL_TEST_BIOS, bios);
        save = at("game.sav");
    }

    // The process of a headless run of `cart` that only a stop ends.
    ostrel_test::ProcessSpec spec_for(const std::string& cart, const std::vector<std::string>& env = {})
    {
        const std::string rom = at(cart + ".gba");
        fs::copy_file(ostrel_test::cart_image(cart), rom);
        ostrel_test::ProcessSpec spec;
        // Fresh output files: a wait must not find the text of an earlier run.
        fs::remove(at("stdout.txt"));
        fs::remove(at("stderr.txt"));
        spec.args = {program,       "--rom",       rom,           "--rom-sha1", sha1_of(rom), "--bios",    bios,
                     "--bios-sha1", sha1_of(bios), "--save-path", save,         "--frames",   "1000000000"};
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.env.insert(spec.env.end(), env.begin(), env.end());
        spec.out_path = at("stdout.txt");
        spec.err_path = at("stderr.txt");
        spec.timeout = std::chrono::seconds(120);
        spec.name = "ostrel-run";
        return spec;
    }

    static std::string sha1_of(const std::string& path) { return ostrel_test::file_sha1(path); }

    std::string program, bios, save;
};

// The demo game writes its boot counter to SRAM once at boot. A folder at
// the temporary's name makes the periodic flush fail, so the save can only
// come from the flush after the signal.
TEST_F(SessionStopTest, StopSignalEndsTheSessionAsANormalEnd)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        fs::remove(save);
        make_dir("game.sav.tmp");
        const ostrel_test::ProcessSpec spec = spec_for("demo_game", {"OSTREL_FORCE_INTERP=1"});
        const pid_t pid = ostrel_test::start_process(spec);
        ASSERT_GT(pid, 0);
        const bool flush_failed = ostrel_test::wait_for_text(pid, spec.err_path, "could not open save file for write ");
        fs::remove(at("game.sav.tmp"));
        if (flush_failed) kill(pid, sig);
        const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
        ASSERT_TRUE(flush_failed) << sig << "\n" << r.out << r.err;
        fs::remove(at("demo_game.gba"));

        EXPECT_EQ(r.code, 0) << sig << "\n" << r.out << r.err;
        EXPECT_EQ(r.signal, 0) << sig;
        EXPECT_TRUE(contains(r.out, "save_flushed path=\"" + save + "\" size=32768\n")) << sig << r.out;
        EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << sig << r.out;
        const std::string sav = read(save);
        ASSERT_EQ(sav.size(), 32768u) << sig;
        EXPECT_EQ(sav.substr(0, 8), std::string("OSTR\x01\x00\x00\x00", 8)) << sig;
    }
}

// keybinds.ini and config.ini beside the program are FIFOs without a writer:
// the window starts without waiting on them, says why each was not read,
// and a stop signal ends the session as usual.
TEST_F(SessionStopTest, WindowStartPassesOverFifoConfigurationFiles)
{
    for (const char* name : {"keybinds.ini", "config.ini"}) ASSERT_EQ(mkfifo(at(name).c_str(), 0644), 0) << name;
    ostrel_test::ProcessSpec spec = spec_for("demo_game");
    spec.args.push_back("--window");
    const pid_t pid = ostrel_test::start_process(spec);
    ASSERT_GT(pid, 0);
    const bool started = ostrel_test::wait_for_text(pid, spec.err_path, "host_window: configuration not read: ");
    if (started) kill(pid, SIGTERM);
    const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
    ASSERT_TRUE(started) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "host_window: key bindings not read: " + at("keybinds.ini") + ": not a regular file\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "host_window: configuration not read: " + at("config.ini") + ": not a regular file\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << r.out;
    // The touch settings are not written over the FIFO.
    struct stat st {};
    ASSERT_EQ(lstat(at("config.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Both signals arrive while the program is stopped: the second is delivered
// before the session can act on the first and ends the process.
TEST_F(SessionStopTest, SecondSignalEndsTheProcessAtOnce)
{
    const ostrel_test::ProcessSpec spec = spec_for("demo_game", {"OSTREL_FORCE_INTERP=1"});
    const pid_t pid = ostrel_test::start_process(spec);
    ASSERT_GT(pid, 0);
    const bool running = ostrel_test::wait_for_text(pid, spec.err_path, "cpu_backend=");
    if (running) {
        kill(pid, SIGSTOP);
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
        kill(pid, SIGINT);
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    }
    const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
    ASSERT_TRUE(running) << r.out << r.err;
    EXPECT_EQ(r.code, -1) << r.out << r.err;
    EXPECT_TRUE(r.signal == SIGINT || r.signal == SIGTERM) << r.signal;
    EXPECT_FALSE(contains(r.out, "final_pc=")) << r.out;
}

// The cartridge writes "FATALSAV" to SRAM and then executes an undefined
// instruction at 0x08000200, by the interpreter and by the bridge of a
// dispatch miss. The instruction takes its exception (the test BIOS steps
// over it, into the cartridge's endless loop) unless OSTREL_ABORT_ON_UNDEFINED
// asks for a fatal stop.
TEST_F(SessionStopTest, UndefinedInstructionTakesItsExceptionAndTheGameGoesOn)
{
    for (const char* backend : {"OSTREL_FORCE_INTERP=1", "OSTREL_FORCE_INTERP=0"}) {
        fs::remove(save);
        fs::remove(at("session_undefined.gba"));
        ostrel_test::ProcessSpec spec = spec_for("session_undefined", {backend});
        spec.args.back() = "30";  // --frames
        const ostrel_test::ProcessResult r = ostrel_test::run_process(spec);
        EXPECT_EQ(r.code, 0) << backend << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.err,
                             "runtime_arm: undefined instruction 0xE7F000F0 at pc=0x08000200 (ARM): "
                             "undefined-instruction exception (#1)\n"))
            << backend << r.err;
        EXPECT_FALSE(contains(r.err, "fatal stop")) << backend << r.err;
        EXPECT_TRUE(contains(r.out, " ppu_frames=30 ")) << backend << r.out;
        EXPECT_EQ(read(save).substr(0, 8), "FATALSAV") << backend;
    }
}

TEST_F(SessionStopTest, FatalGuestStopFlushesTheSaveBeforeAbort)
{
    for (const char* backend : {"OSTREL_FORCE_INTERP=1", "OSTREL_FORCE_INTERP=0"}) {
        fs::remove(save);
        fs::remove(at("session_undefined.gba"));
        const ostrel_test::ProcessResult r =
            ostrel_test::run_process(spec_for("session_undefined", {backend, "OSTREL_ABORT_ON_UNDEFINED=1"}));
        EXPECT_EQ(r.signal, SIGABRT) << backend << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "[ostrel:runtime] fatal stop at pc=0x08000200\n")) << backend << r.err;
        EXPECT_TRUE(contains(r.out, "save_flushed path=\"" + save + "\" size=32768\n")) << backend << r.out;
        const std::string sav = read(save);
        ASSERT_EQ(sav.size(), 32768u) << backend;
        EXPECT_EQ(sav.substr(0, 8), "FATALSAV") << backend;
        EXPECT_EQ(sav.substr(8), std::string(32768 - 8, '\xFF')) << backend;
    }
}

// A BIOS that failed its digest check runs after a warning; a fatal stop
// then names it as the likely cause.
TEST_F(SessionStopTest, FatalStopAfterAWrongBiosNamesIt)
{
    ostrel_test::ProcessSpec spec = spec_for("session_undefined", {"OSTREL_ABORT_ON_UNDEFINED=1"});
    const auto digest = std::find(spec.args.begin(), spec.args.end(), "--bios-sha1");
    ASSERT_NE(digest, spec.args.end());
    *(digest + 1) = std::string(40, '0');
    const ostrel_test::ProcessResult r = ostrel_test::run_process(spec);
    EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "[ostrel:runtime] warning: GBA BIOS hash mismatch: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "[ostrel:runtime] fatal stop at pc=0x08000200 (the GBA BIOS \"" + bios +
                                    "\" failed its digest check and is the likely cause)\n"))
        << r.err;
    EXPECT_EQ(read(save).substr(0, 8), "FATALSAV");
}

// The note quotes the BIOS path as given: its control bytes reach the
// terminal escaped.
TEST_F(SessionStopTest, FatalStopNoteEscapesTheBiosPath)
{
    const std::string odd = at("bi\x1B[2Jos\n.bin");
    fs::rename(bios, odd);
    bios = odd;
    ostrel_test::ProcessSpec spec = spec_for("session_undefined", {"OSTREL_ABORT_ON_UNDEFINED=1"});
    const auto digest = std::find(spec.args.begin(), spec.args.end(), "--bios-sha1");
    ASSERT_NE(digest, spec.args.end());
    *(digest + 1) = std::string(40, '0');
    const ostrel_test::ProcessResult r = ostrel_test::run_process(spec);
    EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "[ostrel:runtime] fatal stop at pc=0x08000200 (the GBA BIOS \"" +
                                    at("bi\\x1B[2Jos\\x0A.bin") +
                                    "\" failed its digest check and is the likely cause)\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "\x1B")) << r.err;
}

// The same cartridge through the dispatch-miss path: a stop in the bridge,
// and strict static mode stopping at the miss itself. Either way the miss
// reports are written before the abort and name the missed entry.
TEST_F(SessionStopTest, FatalStopOnTheMissPathWritesTheMissReportsFirst)
{
    struct Case {
        const char* what;
        std::vector<std::string> env;
        const char* stop_line;
    };
    const Case cases[] = {
        {"bridge", {}, "[ostrel:runtime] fatal stop at pc=0x08000200\n"},
        {"strict static", {"OSTREL_STRICT_STATIC=1"}, "[ostrel:runtime] fatal stop at pc=0x08000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string proposal = at("misses.toml.frag");
        const std::string coverage = at("coverage.json");
        fs::remove(proposal);
        fs::remove(coverage);
        fs::remove(at("session_undefined.gba"));
        std::vector<std::string> env = {"OSTREL_FORCE_INTERP=0", "OSTREL_MISS_FRAG=" + proposal,
                                        "OSTREL_COVERAGE_JSON=" + coverage, "OSTREL_ABORT_ON_UNDEFINED=1"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const ostrel_test::ProcessResult r = ostrel_test::run_process(spec_for("session_undefined", env));
        EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.stop_line)) << r.err;
        EXPECT_TRUE(contains(r.out, "self_heal_coverage=NOT_STATIC dispatch_misses=1 ")) << r.out;
        EXPECT_TRUE(contains(read(proposal), "[[extra_func]]\naddr = 0x08000000\nmode = \"arm\"\n")) << read(proposal);
        EXPECT_TRUE(contains(read(coverage), "{\"pc\":\"0x08000000\",\"mode\":\"arm\",\"bridged\":1,"))
            << read(coverage);
    }
}

// A BIOS image made of "swi 27" words: the cartridge's call 27 enters it,
// and each bridged call there calls again. The bridges' nesting is bounded
// (32 levels): the session stops fatally with the save flushed instead of
// overflowing the stack.
TEST_F(SessionStopTest, BridgeNestingWithoutEndStopsFatallyWithTheSaveFlushed)
{
    std::string image;
    for (int i = 0; i < 4096; ++i) image += std::string("\x00\x00\x1B\xEF", 4);
    write("bios.bin", image);
    for (const char* backend : {"OSTREL_FORCE_INTERP=1", "OSTREL_FORCE_INTERP=0"}) {
        SCOPED_TRACE(backend);
        fs::remove(save);
        fs::remove(at("session_bios_call.gba"));
        const ostrel_test::ProcessResult r = ostrel_test::run_process(spec_for("session_bios_call", {backend}));
        EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "runtime_arm: SELF-HEAL bridge for pc=0x00000008 would nest 33 deep ")) << r.err;
        EXPECT_TRUE(contains(r.err, "[ostrel:runtime] fatal stop at pc=0x00000008\n")) << r.err;
        EXPECT_TRUE(contains(r.out, "save_flushed path=\"" + save + "\" size=32768\n")) << r.out;
        const std::string sav = read(save);
        ASSERT_EQ(sav.size(), 32768u);
        EXPECT_EQ(sav.substr(0, 8), "DEEPCALL");
    }
}

}  // namespace
