// The whole-file replace: links at the file's name are followed, links at
// the temporary's name never are, the old file's mode survives, and every
// failure leaves the old file as it was. Pipes and character devices, where
// asked for, are written straight to without ever blocking on a reader.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/stop_request.h"
#include "support/bound_socket.h"
#include "support/fifo_drain.h"
#include "support/file_size_limit.h"
#include "support/non_regular_names.h"
#include "support/stalled_reader.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FileReplaceTest : public ostrel_test::TempDirTest {
protected:
    ostrel::ReplaceResult replace(const std::string& path, const std::string& bytes)
    {
        return ostrel::replace_file(path, bytes.data(), bytes.size());
    }

    // The path with "." and ".." resolved (the test folder has no links).
    static std::string same_place(const std::string& path) { return fs::weakly_canonical(path).string(); }

    static bool is_link(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

    static bool exists_at_all(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    static mode_t mode_of(const std::string& path)
    {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

// Sets the umask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST_F(FileReplaceTest, WritesANewFileAndReplacesAnOldOne)
{
    const std::string path = at("game.sav");
    ostrel::ReplaceResult r = replace(path, "first");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.temp_path, path + ".tmp");
    EXPECT_EQ(read(path), "first");
    EXPECT_FALSE(exists_at_all(path + ".tmp"));

    r = replace(path, "");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(FileReplaceTest, LinkedFileIsUpdatedThroughItsLinks)
{
    struct Case {
        const char* name;
        // Each link and its text; "@x" stands for the absolute path of x.
        std::vector<std::pair<std::string, std::string>> links;
        std::string target;  // the file at the end of the chain
        bool target_exists;
    };
    const Case cases[] = {
        {"relative link", {{"a.sav", "real/a.sav"}}, "real/a.sav", true},
        {"absolute link", {{"b.sav", "@real/b.sav"}}, "real/b.sav", true},
        {"chain of links", {{"c.sav", "c2.sav"}, {"c2.sav", "@real/c.sav"}}, "real/c.sav", true},
        {"link into a parent folder", {{"real/deeper/d.sav", "../d.sav"}}, "real/d.sav", true},
        {"link to a file not made yet", {{"e.sav", "real/e.sav"}}, "real/e.sav", false},
    };
    make_dir("real/deeper");
    for (const Case& c : cases) {
        const std::string target = at(c.target);
        if (c.target_exists) write(c.target, "old bytes");
        for (const auto& [link, text] : c.links) {
            fs::create_symlink(text[0] == '@' ? at(text.substr(1)) : text, at(link));
        }
        const std::string path = at(c.links.front().first);
        EXPECT_EQ(same_place(ostrel::replace_target_path(path)), target) << c.name;
        EXPECT_EQ(same_place(ostrel::replace_temp_path(path)), target + ".tmp") << c.name;

        const ostrel::ReplaceResult r = replace(path, "new bytes");
        ASSERT_TRUE(r.ok()) << c.name << " " << r.error;
        EXPECT_EQ(same_place(r.temp_path), target + ".tmp") << c.name;
        EXPECT_EQ(read(target), "new bytes") << c.name;
        EXPECT_FALSE(is_link(target)) << c.name;
        for (const auto& link : c.links) {
            EXPECT_TRUE(is_link(at(link.first))) << c.name << ": the link stays";
            EXPECT_FALSE(exists_at_all(at(link.first) + ".tmp")) << c.name;
        }
        EXPECT_FALSE(exists_at_all(target + ".tmp")) << c.name;
    }
}

// kRegularOnly writes a regular file at the name itself: whatever else
// stands there is refused before anything is written, the link's target
// and the device included.
TEST_F(FileReplaceTest, RegularOnlyRefusesEverythingButARegularFile)
{
    for (const ostrel_test::NonRegularName& c : ostrel_test::plant_non_regular_names(root_.string())) {
        ASSERT_NE(ostrel::replace_refusal(c.path), nullptr) << c.path;
        EXPECT_STREQ(ostrel::replace_refusal(c.path), c.what) << c.path;
        const ostrel::ReplaceResult r = ostrel::replace_file(c.path, "new", 3, ostrel::ReplaceTarget::kRegularOnly);
        EXPECT_EQ(r.failed, ostrel::ReplaceStep::kNotRegular) << c.path;
        EXPECT_FALSE(exists_at_all(c.path + ".tmp")) << c.path;
    }
    EXPECT_EQ(read(at("victim")), ostrel_test::kVictimText);
    EXPECT_FALSE(exists_at_all(at("nowhere")));
    EXPECT_TRUE(is_link(at("link.state")));

    // A regular file or nothing at the name: written, in parts.
    write("old.state", "old");
    const std::string head = "head-", tail = "tail";
    const ostrel::ReplacePart parts[] = {{head.data(), head.size()}, {nullptr, 0}, {tail.data(), tail.size()}};
    for (const std::string& path : {at("old.state"), at("new.state")}) {
        EXPECT_EQ(ostrel::replace_refusal(path), nullptr) << path;
        const ostrel::ReplaceResult r = ostrel::replace_file_parts(path, parts, 3, ostrel::ReplaceTarget::kRegularOnly);
        ASSERT_TRUE(r.ok()) << path << " " << r.error;
        EXPECT_EQ(r.temp_path, path + ".tmp");
        EXPECT_EQ(read(path), "head-tail") << path;
    }
}

TEST_F(FileReplaceTest, PlantedTemporaryLinkIsNotFollowed)
{
    struct Case {
        const char* name;
        bool victim_exists;
    };
    for (const Case c : {Case{"link to a file", true}, Case{"link to nothing", false}}) {
        const std::string path = at("game.sav");
        const std::string victim = at("victim");
        write("game.sav", "old save");
        fs::remove(victim);
        if (c.victim_exists) write("victim", "not the save's");
        fs::remove(path + ".tmp");
        fs::create_symlink(victim, path + ".tmp");

        const ostrel::ReplaceResult r = replace(path, "new save");
        ASSERT_TRUE(r.ok()) << c.name << " " << r.error;
        EXPECT_EQ(read(path), "new save") << c.name;
        EXPECT_FALSE(is_link(path)) << c.name;
        EXPECT_FALSE(exists_at_all(path + ".tmp")) << c.name;
        if (c.victim_exists) {
            EXPECT_EQ(read(victim), "not the save's") << c.name;
        } else {
            EXPECT_FALSE(exists_at_all(victim)) << c.name;
        }
    }
}

TEST_F(FileReplaceTest, StaleTemporaryFileIsReplaced)
{
    write("game.sav", "old save");
    write("game.sav.tmp", std::string(40000, 'x'));
    ASSERT_TRUE(replace(at("game.sav"), "new save").ok());
    EXPECT_EQ(read(at("game.sav")), "new save");
    EXPECT_FALSE(exists_at_all(at("game.sav.tmp")));
}

TEST_F(FileReplaceTest, TemporaryNameTakenByAFolderFailsTheOpen)
{
    write("game.sav", "old save");
    write("game.sav.tmp/inside", "kept");
    const ostrel::ReplaceResult r = replace(at("game.sav"), "new save");
    EXPECT_EQ(r.failed, ostrel::ReplaceStep::kOpen);
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(read(at("game.sav")), "old save");
    EXPECT_EQ(read(at("game.sav.tmp/inside")), "kept");
}

TEST_F(FileReplaceTest, OldFileModeIsKept)
{
    // The umask would take bits away from a file created with the old mode.
    const Umask umask(077);
    for (const mode_t mode : {mode_t{0444}, mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
        const std::string path = at("mode_" + std::to_string(mode) + ".sav");
        write(fs::path(path).filename().string(), "old");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(replace(path, "new").ok()) << std::oct << mode;
        EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
        EXPECT_EQ(read(path), "new") << std::oct << mode;
    }

    // Through a link the target's mode counts.
    write("real.sav", "old");
    ASSERT_EQ(::chmod(at("real.sav").c_str(), 0604), 0);
    fs::create_symlink("real.sav", at("linked.sav"));
    ASSERT_TRUE(replace(at("linked.sav"), "new").ok());
    EXPECT_EQ(mode_of(at("real.sav")), 0604u);
}

TEST_F(FileReplaceTest, NewFileTakesTheUmask)
{
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        const Umask umask(mask);
        const std::string path = at("new_" + std::to_string(mask) + ".sav");
        ASSERT_TRUE(replace(path, "bytes").ok());
        EXPECT_EQ(mode_of(path), 0666u & ~mask) << std::oct << mask;
    }
}

TEST_F(FileReplaceTest, FailedWriteRemovesTheTemporary)
{
    write("game.sav", "old save");
    // A file-size limit below the new size makes the write fail with EFBIG.
    ostrel::ReplaceResult r;
    {
        const ostrel_test::FileSizeLimit full(1024);
        r = replace(at("game.sav"), std::string(4096, 'n'));
    }

    EXPECT_EQ(r.failed, ostrel::ReplaceStep::kWrite);
    EXPECT_EQ(r.error, EFBIG);
    EXPECT_EQ(read(at("game.sav")), "old save");
    EXPECT_FALSE(exists_at_all(at("game.sav.tmp")));
}

TEST_F(FileReplaceTest, FailedRenameKeepsTheTemporary)
{
    // A folder that is not empty cannot be replaced by a file.
    write("game.sav/inside", "kept");
    const ostrel::ReplaceResult r = replace(at("game.sav"), "new save");
    EXPECT_EQ(r.failed, ostrel::ReplaceStep::kRename);
    EXPECT_NE(r.error, 0);
    EXPECT_EQ(read(at("game.sav.tmp")), "new save");
    EXPECT_EQ(read(at("game.sav/inside")), "kept");
}

// ---- Pipes and character devices --------------------------------------------

TEST_F(FileReplaceTest, RegularOrStreamWritesPipesAndDevicesStraight)
{
    const std::string head = "head-", tail = "tail\n";
    const ostrel::ReplacePart parts[] = {{head.data(), head.size()}, {nullptr, 0}, {tail.data(), tail.size()}};
    const auto put = [&](const std::string& path) {
        return ostrel::replace_file_parts(path, parts, 3, ostrel::ReplaceTarget::kRegularOrStream);
    };

    // A FIFO with a reader, named or behind a link as /dev/stdout is: the
    // bytes go in as they are, and nothing is made beside it.
    ASSERT_EQ(::mkfifo(at("out.fifo").c_str(), 0644), 0);
    fs::create_symlink(at("out.fifo"), at("stdout"));
    {
        ostrel_test::FifoDrain drain(at("out.fifo"));
        for (const std::string& path : {at("out.fifo"), at("stdout")}) {
            const ostrel::ReplaceResult r = put(path);
            EXPECT_TRUE(r.ok()) << path << " " << std::strerror(r.error);
            EXPECT_EQ(r.temp_path, "") << path;
        }
        EXPECT_EQ(drain.finish(), "head-tail\nhead-tail\n");
    }
    EXPECT_TRUE(fs::is_fifo(at("out.fifo")));
    EXPECT_TRUE(is_link(at("stdout")));
    EXPECT_FALSE(exists_at_all(at("out.fifo.tmp")));
    EXPECT_FALSE(exists_at_all(at("stdout.tmp")));

    // Character devices: one that takes everything, one that is full.
    ostrel::ReplaceResult r = put("/dev/null");
    EXPECT_TRUE(r.ok()) << std::strerror(r.error);
    r = put("/dev/full");
    EXPECT_EQ(r.failed, ostrel::ReplaceStep::kWrite);
    EXPECT_EQ(r.error, ENOSPC);
    EXPECT_EQ(ostrel::replace_failure("/dev/full", r), std::string("/dev/full: ") + std::strerror(ENOSPC));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));

    // Everything else is refused as with kRegularOnly: links to files or to
    // nothing, folders, sockets.
    const ostrel_test::BoundSocket socket(at("socket.state"));
    std::vector<ostrel_test::NonRegularName> refused = {{at("socket.state"), "a socket"}};
    for (const ostrel_test::NonRegularName& c : ostrel_test::plant_non_regular_names(root_.string())) {
        if (std::string(c.what) != "a FIFO" && std::string(c.what) != "a device") refused.push_back(c);
    }
    for (const ostrel_test::NonRegularName& c : refused) {
        r = put(c.path);
        EXPECT_EQ(r.failed, ostrel::ReplaceStep::kNotRegular) << c.path;
        EXPECT_EQ(ostrel::replace_failure(c.path, r), c.path + ": not a regular file (" + c.what + ")");
        EXPECT_FALSE(exists_at_all(c.path + ".tmp")) << c.path;
    }
    EXPECT_EQ(read(at("victim")), ostrel_test::kVictimText);
    EXPECT_FALSE(exists_at_all(at("nowhere")));

    // A regular file, or a free name, still goes through the temporary.
    write("old.state", "old");
    for (const std::string& path : {at("old.state"), at("new.state")}) {
        r = put(path);
        ASSERT_TRUE(r.ok()) << path << " " << std::strerror(r.error);
        EXPECT_EQ(r.temp_path, path + ".tmp");
        EXPECT_EQ(read(path), "head-tail\n") << path;
    }
}

TEST_F(FileReplaceTest, StreamOutputNeverBlocks)
{
    const std::string fifo = at("keys.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    // Nobody reads: the open says so at once, and again after a wait.
    ostrel::StreamOutput out;
    EXPECT_EQ(out.open(fifo, 0), ENXIO);
    EXPECT_EQ(out.open(fifo, 30), ENXIO);
    EXPECT_FALSE(out.is_open());
    ostrel::ReplaceResult none;
    none.failed = ostrel::ReplaceStep::kOpen;
    none.error = ENXIO;
    none.no_reader = true;
    EXPECT_EQ(ostrel::replace_failure(fifo, none), fifo + ": nobody opened the FIFO for reading within 10 seconds");

    // A reader that comes while the open waits is found.
    std::string got;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
        char buf[16];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
    });
    const int opened = out.open(fifo, ostrel::kStreamReaderWaitSeconds * 1000);
    if (opened != 0) {
        const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // lets the reader's open return
        ::close(unblock);
    }
    EXPECT_EQ(opened, 0) << std::strerror(opened);
    int error = -1;
    EXPECT_EQ(out.write("0,0x03FF\n", 9, true, &error), opened == 0 ? 9u : 0u);
    EXPECT_EQ(out.close(), 0);
    reader.join();
    EXPECT_EQ(got, opened == 0 ? "0,0x03FF\n" : "");

    // A reader that does not read: without waiting, a write takes what fits.
    const int idle = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(out.open(fifo, 0), 0);
    const std::string big(size_t{4} << 20, 'k');
    const size_t taken = out.write(big.data(), big.size(), false, &error);
    EXPECT_EQ(error, 0);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, big.size());

    // The reader goes away: EPIPE, and no SIGPIPE ends the process or stays pending.
    ::close(idle);
    EXPECT_EQ(out.write(big.data(), big.size(), true, &error), 0u);
    EXPECT_EQ(error, EPIPE);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);

    // Anything but a FIFO or a character device is not opened as one.
    write("plain.txt", "kept");
    EXPECT_EQ(out.open(at("plain.txt"), 0), EINVAL);
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(read(at("plain.txt")), "kept");
}

// No wait on a stream is without bound: a reader that takes nothing ends it
// after kStreamStallSeconds, and a stop request that arrives ends it at once,
// the wait for a reader to open the FIFO too. A stop that was there before
// the wait began does not end it: a stopped session still writes its end.
TEST_F(FileReplaceTest, StreamWaitsAreBounded)
{
    const std::string fifo = at("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string big(size_t{4} << 20, 'p');
    const auto failure = [&](ostrel::ReplaceStep step, int error) {
        return ostrel::replace_failure(fifo, ostrel::stream_failure(fifo, step, error));
    };
    // A stop request a while after the wait began.
    const auto stop_later = [] {
        return std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ostrel::request_stop();
        });
    };
    const std::string stopped = fifo + ": a stop request ended the wait for its reader";
    ostrel::clear_stop_request();
    int error = 0;
    {
        const ostrel_test::StalledReader reader(fifo, std::chrono::seconds(40));
        ostrel::StreamOutput out;
        ASSERT_EQ(out.open(fifo, 0), 0);
        const size_t taken = out.write(big.data(), big.size(), true, &error);
        EXPECT_EQ(error, ETIMEDOUT) << std::strerror(error);
        EXPECT_GT(taken, 0u);
        EXPECT_LT(taken, big.size());
        EXPECT_EQ(failure(ostrel::ReplaceStep::kWrite, error),
                  fifo + ": no progress for 10 seconds (nothing reads it)");
    }
    {
        const ostrel_test::StalledReader reader(fifo, std::chrono::seconds(40));
        ostrel::StreamOutput out;
        ASSERT_EQ(out.open(fifo, 0), 0);
        std::thread stopper = stop_later();
        out.write(big.data(), big.size(), true, &error);
        stopper.join();
        EXPECT_EQ(error, ECANCELED) << std::strerror(error);
        EXPECT_EQ(failure(ostrel::ReplaceStep::kWrite, error), stopped);
        ostrel::clear_stop_request();
    }
    {
        // Nobody opens it for reading.
        ostrel::StreamOutput out;
        std::thread stopper = stop_later();
        const int opened = out.open(fifo, 30 * 1000);
        stopper.join();
        EXPECT_EQ(opened, ECANCELED) << std::strerror(opened);
        EXPECT_FALSE(out.is_open());
        EXPECT_EQ(failure(ostrel::ReplaceStep::kOpen, opened), stopped);
        ostrel::clear_stop_request();
    }
    {
        ostrel::request_stop();
        ostrel_test::FifoDrain drain(fifo);
        ostrel::StreamOutput out;
        ASSERT_EQ(out.open(fifo, 0), 0);
        EXPECT_EQ(out.write(big.data(), big.size(), true, &error), big.size());
        EXPECT_EQ(error, 0) << std::strerror(error);
        out.close();
        EXPECT_EQ(drain.finish().size(), big.size());
        ostrel::clear_stop_request();
    }
}

// A folder that is there but takes no new file (/proc) is said as such, not
// as a missing folder; one that is missing still is.
TEST_F(FileReplaceTest, FolderThatTakesNoFileIsSaidAsSuch)
{
    const struct {
        std::string path;
        ostrel::ReplaceTarget target;
        std::string failure;
    } cases[] = {
        {"/proc/x.sav", ostrel::ReplaceTarget::kFollowLinks, "/proc/x.sav: no file can be made in the folder /proc"},
        {"/proc/self/mem", ostrel::ReplaceTarget::kRegularOnly,
         "/proc/self/mem: no file can be made in the folder /proc/self"},
        {at("missing/x.sav"), ostrel::ReplaceTarget::kFollowLinks, at("missing/x.sav") + ": " + std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        const ostrel::ReplaceResult r = ostrel::replace_file(c.path, "x", 1, c.target);
        EXPECT_EQ(r.failed, ostrel::ReplaceStep::kOpen) << c.path;
        EXPECT_EQ(r.error, ENOENT) << c.path;
        EXPECT_EQ(ostrel::replace_failure(c.path, r), c.failure);
    }
    EXPECT_EQ(ostrel::create_error_text("/proc", ENOENT), "no file can be made in the folder /proc");
    EXPECT_EQ(ostrel::create_error_text("/proc", EACCES), std::strerror(EACCES));
    EXPECT_EQ(ostrel::create_error_text(at("missing"), ENOENT), std::strerror(ENOENT));
}

// As an ordinary user (root may write anywhere): a folder the user may not
// write fails the open and leaves the old file and no temporary.
TEST_F(FileReplaceTest, ReadOnlyFolderFailsTheOpenAsAnOrdinaryUser)
{
    const std::string probe = at("file_replace_probe");
    fs::copy_file(OSTREL_REPLACE_PROBE, probe);
    const std::string folder = make_dir("locked");
    const std::string path = write("locked/game.sav", "old save");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);

    ostrel_test::ProcessSpec spec;
    if (::geteuid() == 0) {
        spec.args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe, path, "new save"};
    } else {
        spec.args = {probe, path, "new save"};
    }
    spec.env = ostrel_test::environment_without("OSTREL_");
    spec.out_path = at("probe_out.txt");
    spec.err_path = at("probe_err.txt");
    spec.timeout = std::chrono::seconds(30);
    const ostrel_test::ProcessResult r = ostrel_test::run_process(spec);
    ::chmod(folder.c_str(), 0755);
    if (r.code != 0 || r.out.rfind("replace failed=", 0) != 0) {
        GTEST_SKIP() << "could not run the probe as an ordinary user (code " << r.code << "): " << r.err;
    }
    EXPECT_EQ(r.out, "replace failed=open error=" + std::to_string(EACCES) + "\n");
    EXPECT_EQ(read(path), "old save");
    EXPECT_FALSE(exists_at_all(path + ".tmp"));
}

}  // namespace
