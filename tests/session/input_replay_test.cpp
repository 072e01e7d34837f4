// Input traces, replay and recording.
#include "session/files/input_replay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "platform/stop_request.h"
#include "support/fifo_drain.h"
#include "support/file_size_limit.h"
#include "support/stalled_reader.h"
#include "support/temp_dir.h"

namespace {

using namespace ostrel;

// KEYINPUT with these buttons held.
constexpr uint16_t held(uint16_t buttons)
{
    return static_cast<uint16_t>(0x3FF & ~buttons);
}

// ---- Trace parsing ----------------------------------------------------------

TEST(InputTraceParse, AcceptsRecordsCommentsAndBlankLines)
{
    std::istringstream in(
        "# ostrel-keyinput-v1\n"
        "# frame,keyinput_active_low\n"
        "\n"
        "0,0x03FF\n"
        "1234,0x03FE\r\n"  // CRLF line ending
        "1234,0x03F7\n"    // same frame again: allowed
        "2000,0x3ff trailing text is ignored\n"
        "#3000,0x0000\n");
    std::vector<ReplayEvent> events;
    std::string bad;
    ASSERT_TRUE(parse_input_trace(in, &events, &bad)) << bad;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].frame, 0u);
    EXPECT_EQ(events[0].keys, 0x3FF);
    EXPECT_EQ(events[1].frame, 1234u);
    EXPECT_EQ(events[1].keys, 0x3FE);
    EXPECT_EQ(events[2].keys, 0x3F7);
    EXPECT_EQ(events[3].frame, 2000u);
    EXPECT_EQ(events[3].keys, 0x3FF);
}

TEST(InputTraceParse, RefusesBadLines)
{
    const char* const bad_lines[] = {
        "10,0x400",  // above 0x3FF
        "10,3FE",    // the scan needs "0x"
        "10;0x3FE",
        "frame,0x3FE",
        "10,0x",
        "10",
        " ,0x3FE",
        "99999999999999999999999,0x3FE",  // frame too large for 64 bits
        "10,0xFFFFFFFFFF",
    };
    for (const char* line : bad_lines) {
        std::istringstream in(std::string("5,0x3FF\n") + line + "\n20,0x3FF\n");
        std::vector<ReplayEvent> events;
        std::string bad;
        EXPECT_FALSE(parse_input_trace(in, &events, &bad)) << line;
        EXPECT_EQ(bad, line);
    }
}

TEST(InputTraceParse, RefusesDecreasingFrames)
{
    std::istringstream in("10,0x3FE\n9,0x3FF\n");
    std::vector<ReplayEvent> events;
    std::string bad;
    EXPECT_FALSE(parse_input_trace(in, &events, &bad));
    EXPECT_EQ(bad, "9,0x3FF");
}

// ---- Replay -----------------------------------------------------------------

class ReplayApplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        io = std::make_unique<gba::GbaIo>();
        ppu = std::make_unique<gba::GbaPpu>();
    }

    uint16_t keys_at(uint64_t frame)
    {
        ppu->frame_counter = frame;
        input_replay_apply(replay, *ppu, *io);
        return io->host_keys;
    }

    InputReplay replay;
    std::unique_ptr<gba::GbaIo> io;
    std::unique_ptr<gba::GbaPpu> ppu;
};

TEST_F(ReplayApplyTest, KeysUntouchedBeforeTheFirstEvent)
{
    replay.active = true;
    replay.events = {{100, held(kKeyA)}, {150, 0x3FF}};
    io->set_host_keys(held(kKeyStart));  // whatever the player held
    EXPECT_EQ(keys_at(0), held(kKeyStart));
    EXPECT_EQ(keys_at(99), held(kKeyStart));
    EXPECT_EQ(keys_at(100), held(kKeyA));
    EXPECT_EQ(keys_at(149), held(kKeyA));
    EXPECT_EQ(keys_at(150), 0x3FF);
    EXPECT_EQ(keys_at(100000), 0x3FF);
}

TEST_F(ReplayApplyTest, LaterEventOfTheSameFrameWinsAndSkippedEventsAreSkipped)
{
    replay.active = true;
    replay.events = {{10, held(kKeyA)}, {10, held(kKeyB)}, {20, held(kKeyLeft)}, {30, held(kKeyUp)}, {40, 0x3FF}};
    EXPECT_EQ(keys_at(10), held(kKeyB));
    EXPECT_EQ(keys_at(35), held(kKeyUp));  // frame 20 was never seen
    // The cursor only moves forward: going back in frames keeps the last keys.
    EXPECT_EQ(keys_at(12), held(kKeyUp));
}

TEST_F(ReplayApplyTest, InactiveReplayChangesNothing)
{
    replay.events = {{0, held(kKeyA)}};
    EXPECT_EQ(keys_at(5), 0x3FF);
}

// ---- Recording --------------------------------------------------------------

class InputRecordTest : public ostrel_test::TempDirTest {};

TEST_F(InputRecordTest, HeaderThenOneLinePerChange)
{
    InputRecord record;
    const std::string path = at("trace.txt");
    std::string error;
    ASSERT_TRUE(input_record_open(&record, path, &error)) << error;
    EXPECT_EQ(read(path), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n");

    input_record_keys(record, 0, 0x3FF);  // the first call always adds a line
    input_record_keys(record, 1, 0x3FF);
    input_record_keys(record, 1234, 0x3FE);
    input_record_keys(record, 1235, 0xFFFE);  // bits above 9 do not count
    input_record_keys(record, 18446744073709551615ull, 0x000);
    ASSERT_TRUE(input_record_write(record, &error)) << error;
    EXPECT_EQ(read(path),
              "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n"
              "0,0x03FF\n1234,0x03FE\n18446744073709551615,0x0000\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // What was recorded replays as the same events.
    std::istringstream in(read(path));
    std::vector<ReplayEvent> events;
    std::string bad;
    ASSERT_TRUE(parse_input_trace(in, &events, &bad));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].frame, 1234u);
    EXPECT_EQ(events[1].keys, 0x3FE);
}

// Lines reach the file once kInputRecordWriteFrames have passed since the
// last write, and the file is always a whole trace.
TEST_F(InputRecordTest, LinesAreWrittenAfterTheInterval)
{
    InputRecord record;
    const std::string path = at("trace.txt");
    ASSERT_TRUE(input_record_open(&record, path));
    const std::string header = read(path);
    input_record_keys(record, 10, 0x3FE);
    input_record_keys(record, kInputRecordWriteFrames - 1, 0x3FF);
    EXPECT_EQ(read(path), header);
    input_record_keys(record, kInputRecordWriteFrames, 0x3FF);  // no change, but due
    const std::string two = header + "10,0x03FE\n" + std::to_string(kInputRecordWriteFrames - 1) + ",0x03FF\n";
    EXPECT_EQ(read(path), two);
    input_record_keys(record, kInputRecordWriteFrames + 1, 0x3FE);
    EXPECT_EQ(read(path), two);
    std::string error;
    ASSERT_TRUE(input_record_write(record, &error)) << error;
    EXPECT_EQ(read(path), two + std::to_string(kInputRecordWriteFrames + 1) + ",0x03FE\n");
}

// A write that fails is reported once with its reason, keeps the last whole
// trace in the file, and the lines are written by a later attempt. Both
// failures here (a full disk, a folder at the temporary's name) fail for
// root as well.
TEST_F(InputRecordTest, FailedWritesAreReportedOnceAndTriedAgain)
{
    InputRecord record;
    const std::string path = at("trace.txt");
    ASSERT_TRUE(input_record_open(&record, path));
    const std::string header = read(path);
    make_dir("trace.txt.tmp/inside");
    testing::internal::CaptureStderr();
    for (uint64_t f = 1; f <= 3 * kInputRecordWriteFrames; ++f) input_record_keys(record, f, f % 2 ? 0x3FE : 0x3FF);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ostrel:runtime] could not write input trace " + path + ": " + std::strerror(EEXIST) +
                       " (tried again later)\n");
    EXPECT_EQ(read(path), header);
    std::filesystem::remove_all(path + ".tmp");

    std::string error;
    {
        const ostrel_test::FileSizeLimit full(header.size());
        EXPECT_FALSE(input_record_write(record, &error));
    }
    EXPECT_EQ(error, path + ": " + std::strerror(EFBIG));
    EXPECT_EQ(read(path), header);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    ASSERT_TRUE(input_record_write(record, &error)) << error;
    const std::string text = read(path);
    EXPECT_EQ(text.substr(0, header.size() + 9), header + "1,0x03FE\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 3 * static_cast<long>(kInputRecordWriteFrames));
}

// A FIFO is written straight to. Nobody reading it yet holds nothing up:
// the lines wait in the trace until a reader opens it, then follow each
// other as the file's would.
TEST_F(InputRecordTest, FifoGetsTheLinesOnceAReaderComes)
{
    const std::string path = at("trace.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    InputRecord record;
    std::string error;
    ASSERT_TRUE(input_record_open(&record, path, &error)) << error;
    EXPECT_TRUE(record.active);
    testing::internal::CaptureStderr();
    input_record_keys(record, 0, 0x3FF);
    input_record_keys(record, kInputRecordWriteFrames, 0x3FE);  // due, but nobody reads
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ostrel_test::FifoDrain drain(path);
    input_record_keys(record, 2 * kInputRecordWriteFrames, 0x3FF);
    input_record_keys(record, 2 * kInputRecordWriteFrames + 1, 0x3FE);
    EXPECT_TRUE(input_record_flush(record));
    record.close();
    EXPECT_EQ(drain.finish(), "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n0,0x03FF\n" +
                                  std::to_string(kInputRecordWriteFrames) + ",0x03FE\n" +
                                  std::to_string(2 * kInputRecordWriteFrames) + ",0x03FF\n" +
                                  std::to_string(2 * kInputRecordWriteFrames + 1) + ",0x03FE\n");
    EXPECT_TRUE(std::filesystem::is_fifo(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A reader that goes away ends the recording's stream: the failure is
// reported once, the session is asked to end as at a stop, and a later
// reader gets nothing that would not follow on.
TEST_F(InputRecordTest, ReaderThatGoesAwayFailsTheRest)
{
    clear_stop_request();
    const std::string path = at("trace.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    InputRecord record;
    std::string first;
    {
        ostrel_test::FifoDrain drain(path);
        ASSERT_TRUE(input_record_open(&record, path));
        first = drain.finish();
    }
    EXPECT_EQ(first, "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n");

    const std::string broken = "[ostrel:runtime] could not write input trace " + path + ": " + std::strerror(EPIPE);
    testing::internal::CaptureStderr();
    for (uint64_t f = 1; f <= 3 * kInputRecordWriteFrames; ++f) input_record_keys(record, f, f % 2 ? 0x3FE : 0x3FF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), broken + " (the session ends)\n");
    EXPECT_TRUE(stop_requested());
    clear_stop_request();

    ostrel_test::FifoDrain later(path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(input_record_flush(record));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    record.close();
    EXPECT_EQ(later.finish(), "");
}

// The wait at the end for a reader that takes nothing is bounded: a stop
// request that arrives ends it at once, else it ends after 10 seconds; the
// reason is said once and the recording fails.
TEST_F(InputRecordTest, FifoNobodyReadsEndsTheLastWait)
{
    const struct {
        const char* name;
        bool stop;
        const char* reason;
    } cases[] = {
        {"stop", true, "a stop request ended the wait for its reader"},
        {"stall", false, "no progress for 10 seconds (nothing reads it)"},
    };
    for (const auto& c : cases) {
        clear_stop_request();
        const std::string path = at(std::string(c.name) + ".fifo");
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        ostrel_test::StalledReader reader(path, std::chrono::seconds(40));
        reader.shrink();
        InputRecord record;
        ASSERT_TRUE(input_record_open(&record, path));
        // More lines than the pipe holds: the writes during the run take what fits.
        testing::internal::CaptureStderr();
        for (uint64_t f = 1; f <= 2000; ++f) input_record_keys(record, f, f % 2 ? 0x3FE : 0x3FF);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_GT(reader.unread(), 0) << c.name;

        std::thread stopper([&] {
            if (!c.stop) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            request_stop();
        });
        testing::internal::CaptureStderr();
        EXPECT_FALSE(input_record_flush(record)) << c.name;
        stopper.join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[ostrel:runtime] could not write input trace " + path + ": " + c.reason + "\n");
        record.close();
        clear_stop_request();
    }
}

TEST_F(InputRecordTest, UncreatableFileFails)
{
    InputRecord record;
    std::string error;
    EXPECT_FALSE(input_record_open(&record, at("missing/trace.txt"), &error));
    EXPECT_EQ(error, at("missing/trace.txt") + ": " + std::strerror(ENOENT));
    EXPECT_FALSE(record.active);
    // Nothing to write for a recording that never started.
    EXPECT_TRUE(input_record_write(record, &error));
}

}  // namespace
