// The session's input sources at start-up, chosen by the environment.
#include "session/start/input_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "session/files/input_replay.h"
#include "support/fifo_drain.h"
#include "support/temp_dir.h"

namespace {

using namespace ostrel;

// KEYINPUT with these buttons held.
constexpr uint16_t held(uint16_t buttons)
{
    // KEYINPUT is active low over ten bits, so a held button is a cleared bit: held(0) gives 0x3FF
    // and held(0x001) gives 0x3FE. The mask drops the high bits that the complement sets after
    // promotion to int.
    return static_cast<uint16_t>(0x3FF & ~buttons);
}

// Runs one start-up per call and hands back everything it printed. The constructor names the
// environment variables these tests depend on. The tests set some of them and never unset them
// themselves, so a variable that a new test sets belongs in that list too.
class SessionInputStartTest : public ostrel_test::EnvTempDirTest {
protected:
    SessionInputStartTest()
        : EnvTempDirTest({"OSTREL_INPUT_RECORD", "OSTREL_INPUT_REPLAY", "OSTREL_ASSIST_SCRIPT", "OSTREL_DEMO_INPUT",
                          "OSTREL_BOSS_STRATEGY"})
    {
    }

    // Outcome of one start: the return value and the complete text of both streams, so a test can
    // compare whole output and notice an extra line.
    struct Result {
        bool ok;
        std::string out;
        std::string err;
    };

    // Captures only what session_input_start prints. The caller owns the SessionInput and can
    // inspect its state afterwards.
    Result start(SessionInput& input, bool quiet = false)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = session_input_start(&input, quiet);
        // Braced initialisers are evaluated left to right, and fetching the text ends each
        // capture. Both must end before the next call, as gtest allows one capturer per stream at
        // a time.
        Result r{ok, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        return r;
    }
};

TEST_F(SessionInputStartTest, NothingRequested)
{
    SessionInput input;
    const Result r = start(input);
    EXPECT_TRUE(r.ok);
    // Replay is reported even when it is off, while recording and the assist script get no line
    // unless requested.
    EXPECT_EQ(r.out, "input_replay=DISABLED\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(input.record.active);
    EXPECT_FALSE(input.replay.active);
    EXPECT_TRUE(input.assist.events.empty());
}

TEST_F(SessionInputStartTest, RecordAndReplayAreMutuallyExclusive)
{
    // Neither file exists. Getting only the exclusivity message shows that the conflict is found
    // before the replay trace is opened.
    setenv("OSTREL_INPUT_RECORD", at("rec.txt").c_str(), 1);
    setenv("OSTREL_INPUT_REPLAY", at("rep.txt").c_str(), 1);
    SessionInput input;
    const Result r = start(input);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "[ostrel:runtime] OSTREL_INPUT_RECORD and OSTREL_INPUT_REPLAY are mutually exclusive\n");

    // An empty value counts as unset.
    setenv("OSTREL_INPUT_REPLAY", "", 1);
    // OSTREL_INPUT_RECORD is still set from above, so this start records. Quiet mode drops the
    // status lines that would otherwise go to stdout.
    SessionInput other;
    const Result r2 = start(other, true);
    EXPECT_TRUE(r2.ok) << r2.err;
    EXPECT_TRUE(other.record.active);
    EXPECT_EQ(r2.out, "");
}

TEST_F(SessionInputStartTest, RecordingCreatesTheTraceWithItsHeader)
{
    const std::string path = at("rec.txt");
    setenv("OSTREL_INPUT_RECORD", path.c_str(), 1);
    SessionInput input;
    const Result r = start(input);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, "input_record=ENABLED path=\"" + path + "\"\ninput_replay=DISABLED\n");
    // The header is already in the file while the recording is open and before any key has been
    // recorded.
    EXPECT_EQ(read(path), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n");

    // The header goes through the same writer as the lines: each failure
    // names the path and the reason, and leaves nothing behind. A device is
    // written straight to, and a full one fails at once.
    struct Bad {
        std::string path;
        std::string reason;
    };
    make_dir("taken.txt.tmp/inside");  // the temporary cannot be made, for root as well
    // In order: a missing parent folder, a device with no space, a folder at the target itself,
    // and a folder holding an entry at the temporary's name.
    const Bad bad[] = {
        {at("no/such/folder/rec.txt"), std::strerror(ENOENT)},
        {"/dev/full", std::strerror(ENOSPC)},
        {make_dir("folder.txt"), "not a regular file (a folder)"},
        {at("taken.txt"), std::strerror(EEXIST)},
    };
    // Each round uses a new SessionInput, so an inactive record is the result of this failed start
    // and not left from an earlier one.
    for (const Bad& b : bad) {
        setenv("OSTREL_INPUT_RECORD", b.path.c_str(), 1);
        SessionInput input;
        const Result r2 = start(input);
        EXPECT_FALSE(r2.ok) << b.path;
        EXPECT_FALSE(input.record.active) << b.path;
        EXPECT_EQ(r2.err, "[ostrel:runtime] could not create input trace " + b.path + ": " + b.reason + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(at("taken.txt")));
    // Still a character device: the failed start did not put a regular file in its place.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// A FIFO that nobody reads yet does not hold the start up: the recording is
// on, and its header waits for a reader.
TEST_F(SessionInputStartTest, RecordingToAFifoStartsWithoutAReader)
{
    const std::string path = at("rec.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    setenv("OSTREL_INPUT_RECORD", path.c_str(), 1);
    SessionInput input;
    const Result r = start(input);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input_record=ENABLED path=\"" + path + "\"\ninput_replay=DISABLED\n");
    EXPECT_TRUE(input.record.active);

    // The reader is opened only now, after the start has returned, so the header can reach it only
    // through the flush that follows.
    ostrel_test::FifoDrain drain(path);
    EXPECT_TRUE(input_record_flush(input.record));
    input.record.close();
    EXPECT_EQ(drain.finish(), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n");
}

TEST_F(SessionInputStartTest, ReplayFailures)
{
    // What is placed at the trace path before the start; kNone leaves the path empty.
    enum class Entry { kNone, kText, kFolder, kTooLarge };
    struct Case {
        const char* name;
        Entry entry;
        const char* content;  // for kText
        std::string line;     // expected message after the tag
    };
    const std::string path = at("rep.txt");
    const Case cases[] = {
        {"missing file", Entry::kNone, nullptr, "could not open input trace " + path},
        {"folder", Entry::kFolder, nullptr, "could not open input trace " + path + ": a directory"},
        // Refused before a byte is read.
        {"too large", Entry::kTooLarge, nullptr,
         "could not open input trace " + path +
             ": too large: 67108865 bytes, an input trace is at most 67108864 bytes"},
        {"bad line", Entry::kText, "# ostrel-keyinput-v1\n5,0x3FE\n10,0x400\n", "invalid input trace line: 10,0x400"},
        {"no events", Entry::kText, "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n\n",
         "input trace has no events: " + path},
    };
    for (const Case& c : cases) {
        // All cases share one path, so the previous entry has to go first: a folder left there
        // would stop the next case from writing its file.
        std::filesystem::remove_all(path);
        if (c.entry == Entry::kText) write("rep.txt", c.content);
        if (c.entry == Entry::kFolder) make_dir("rep.txt");
        // One byte over the limit: 67108864 + 1 = 67108865, the size quoted in the expected
        // message.
        if (c.entry == Entry::kTooLarge) write_sparse("rep.txt", kInputTraceMaxSize + 1);
        setenv("OSTREL_INPUT_REPLAY", path.c_str(), 1);
        SessionInput input;
        const Result r = start(input);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.err, "[ostrel:runtime] " + c.line + "\n") << c.name;
        // The bad line case has a valid event, 5,0x3FE, before the faulty one; even so the replay
        // must not become active.
        EXPECT_FALSE(input.replay.active) << c.name;
    }
}

TEST_F(SessionInputStartTest, ReplayAndAssistScriptLoad)
{
    const std::string path =
        write("rep.txt", "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n5,0x03FE\n9,0x03FF\n");
    setenv("OSTREL_INPUT_REPLAY", path.c_str(), 1);
    setenv("OSTREL_ASSIST_SCRIPT", "10:fast_on;20:fast_off", 1);
    SessionInput input;
    const Result r = start(input);
    ASSERT_TRUE(r.ok) << r.err;
    // Comment lines are not counted, so the four-line trace gives events=2. The replay line comes
    // before the assist line.
    EXPECT_EQ(r.out, "input_replay=ENABLED path=\"" + path + "\" events=2\nassist_script=ENABLED events=2\n");
    EXPECT_TRUE(input.replay.active);
    EXPECT_EQ(input.assist.events.size(), 2u);

    // Frame 5 after frame 10 goes backwards, and the message names that event. The replay trace is
    // still set and valid, so the script alone makes the start fail. Quiet mode silences stdout
    // but not the error.
    setenv("OSTREL_ASSIST_SCRIPT", "10:fast_on;5:fast_off", 1);
    SessionInput bad;
    const Result r2 = start(bad, true);
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(r2.out, "");
    EXPECT_EQ(r2.err, "[ostrel:runtime] invalid Assist script event: 5:fast_off\n");
}

TEST_F(SessionInputStartTest, DemoInputOnlyHeadless)
{
    DemoInput demo;
    demo_input_setup(&demo, false);
    EXPECT_FALSE(demo.active);

    setenv("OSTREL_DEMO_INPUT", "", 1);  // any value, even empty
    demo_input_setup(&demo, false);
    EXPECT_TRUE(demo.active);
    EXPECT_EQ(demo.boss_strategy, "guardian_attempt");

    setenv("OSTREL_DEMO_INPUT", "walk", 1);
    setenv("OSTREL_BOSS_STRATEGY", "stand_fire", 1);
    // The demo is active from the call before, so this setup has to switch it off even though
    // OSTREL_DEMO_INPUT is set.
    demo_input_setup(&demo, true);
    EXPECT_FALSE(demo.active);
    demo_input_setup(&demo, false);
    EXPECT_TRUE(demo.active);
    EXPECT_EQ(demo.mode, "walk");
    EXPECT_EQ(demo.boss_strategy, "stand_fire");

    // Written once per new frame.
    auto io = std::make_unique<gba::GbaIo>();
    auto ppu = std::make_unique<gba::GbaPpu>();
    ppu->frame_counter = 180;
    demo_input_apply(demo, *ppu, *io);
    EXPECT_EQ(io->host_keys, held(kKeyDown | kKeyA));
    // Releases all keys as a marker: a second apply at frame 180 must leave 0x3FF alone, and the
    // move to frame 181 writes Down and A again.
    io->set_host_keys(0x3FF);
    demo_input_apply(demo, *ppu, *io);
    EXPECT_EQ(io->host_keys, 0x3FF);
    ppu->frame_counter = 181;
    demo_input_apply(demo, *ppu, *io);
    EXPECT_EQ(io->host_keys, held(kKeyDown | kKeyA));
}

}  // namespace
