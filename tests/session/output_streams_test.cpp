// Outputs that must not hold the end of a session, through a copy of the
// native demo runner in a fresh folder: a picture into a FIFO whose reader
// never reads, a standard output whose reader goes away after ten bytes or
// is gone from the start. Each ends with exit 1 and its reason on standard
// error, never by a signal; a stop signal ends such a wait at once, with the
// summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/native_session.h"
#include "support/stalled_reader.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace {

namespace fs = std::filesystem;

using ostrel_test::contains;
using ostrel_test::count_of;

// A pipe of the test's own; either end may be closed early.
class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }

private:
    void close_end(int i)
    {
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = -1;
    }
    int fds_[2] = {-1, -1};
};

class OutputStreamsTest : public ostrel_test::NativeRunnerTest {
protected:
    void SetUp() override
    {
        NativeRunnerTest::SetUp();
        copy_in(OSTREL_NATIVE_DEMO_EXE, "demo_game", OSTREL_TEST_BIOS);
    }

    // A headless run of the demo game for `frames` frames; `out_fd` >= 0 is
    // its standard output.
    ostrel_test::ProcessSpec spec_for(int frames, const std::vector<std::string>& extra, int out_fd = -1)
    {
        ostrel_test::ProcessSpec spec;
        spec.args = session_args(frames);
        spec.args.insert(spec.args.end(), {"--save-path", at("demo.sav")});
        spec.args.insert(spec.args.end(), extra.begin(), extra.end());
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.dir = root_.string();
        spec.out_path = at("stdout.txt");
        spec.out_fd = out_fd;
        spec.err_path = at("stderr.txt");
        // Loose: the right answer takes about 10 s at most.
        spec.timeout = std::chrono::seconds(60);
        spec.name = "ostrel-run-native-demo";
        return spec;
    }
};

// The picture fills the pipe and nothing more is taken: the end gives up
// after 10 s without progress, and says so.
TEST_F(OutputStreamsTest, PictureIntoAFifoNobodyReadsGivesUp)
{
    const std::string fifo = at("picture.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const ostrel_test::StalledReader reader(fifo, std::chrono::seconds(120));
    const ostrel_test::ProcessResult r = ostrel_test::run_process(spec_for(3, {"--dump-png", fifo}));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(
        r.err, "[ostrel:runtime] failed to write " + fifo + ": no progress for 10 seconds (nothing reads it)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << r.out;
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A stop signal while the end waits on that reader ends the wait at once;
// the summary follows.
TEST_F(OutputStreamsTest, StopSignalDuringTheWaitEndsItAtOnce)
{
    const std::string fifo = at("picture.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ostrel_test::StalledReader reader(fifo, std::chrono::seconds(120));
    const ostrel_test::ProcessSpec spec = spec_for(3, {"--dump-png", fifo});
    const pid_t pid = ostrel_test::start_process(spec);
    ASSERT_GT(pid, 0);
    // The picture has begun: the end is in its write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reader.unread() <= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool writing = reader.unread() > 0;
    kill(pid, SIGTERM);
    const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
    ASSERT_TRUE(writing) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(
        r.err, "[ostrel:runtime] failed to write " + fifo + ": a stop request ended the wait for its reader\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << r.out;
}

// Standard output is a pipe whose reader takes ten bytes and goes (`| head
// -c 10`), or one whose reader is gone before the start (`| true`, here with
// a session that would otherwise run for hours). Either way the session ends
// with exit 1 and one line on standard error that says why.
TEST_F(OutputStreamsTest, StandardOutputWhoseReaderGoesAway)
{
    const std::string broken = std::strerror(EPIPE);
    {
        Pipe out;
        std::thread head([&] {
            char taken[10];
            size_t n = 0;
            for (ssize_t got; n < sizeof taken && (got = ::read(out.read_end(), taken + n, sizeof taken - n)) > 0;) {
                n += static_cast<size_t>(got);
            }
            out.close_read();
        });
        const ostrel_test::ProcessSpec spec = spec_for(3, {"--dump-png", "/dev/stdout"}, out.write_end());
        const pid_t pid = ostrel_test::start_process(spec);
        out.close_write();
        const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
        head.join();
        EXPECT_EQ(r.signal, 0) << "head -c 10";
        EXPECT_EQ(r.code, 1) << "head -c 10\n" << r.err;
        EXPECT_EQ(count_of(r.err, broken), 1u) << "head -c 10\n" << r.err;
        EXPECT_TRUE(contains(r.err, "[ostrel:runtime] failed to write /dev/stdout: " + broken + "\n") ||
                    contains(r.err, "[ostrel:runtime] standard output is gone (" + broken + ")"))
            << r.err;
    }
    {
        Pipe out;
        out.close_read();
        const ostrel_test::ProcessSpec spec = spec_for(100000000, {}, out.write_end());
        const pid_t pid = ostrel_test::start_process(spec);
        out.close_write();
        const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
        EXPECT_EQ(r.signal, 0) << "true";
        EXPECT_EQ(r.code, 1) << "true\n" << r.err;
        EXPECT_EQ(count_of(r.err, broken), 1u) << "true\n" << r.err;
        EXPECT_TRUE(contains(r.err, "[ostrel:runtime] standard output is gone (" + broken +
                                        "): the session ends, and prints no more result lines\n"))
            << r.err;
    }
}

}  // namespace
