#include "platform/file_replace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/printable_text.h"
#include "platform/standard_output.h"
#include "platform/stop_request.h"

namespace ostrel {

namespace {

// Links followed before giving up on a chain (the kernel's own limit).
constexpr int kMaxLinks = 40;
// Between two tries to open a FIFO that has no reader yet, and between two
// looks at a stop request while a stream has no room.
constexpr int kReaderPollMs = 20;

std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The text of the link at `path`; false when it is not a readable link.
bool read_link(const std::string& path, std::string* target)
{
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buf.size()) {
            target->assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

bool write_all(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable; a folder that cannot be synced is left as is.
void sync_folder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

ReplaceResult failure(ReplaceResult r, ReplaceStep step, int error)
{
    r.failed = step;
    r.error = error;
    return r;
}

bool stream_mode(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode);
}

// Whether a stop request arrived since a wait began with `stop_at_start`.
bool stop_arrived(bool stop_at_start)
{
    return !stop_at_start && stop_requested();
}

// Holds SIGPIPE back on this thread while a stream is written, and drops the
// one a vanished reader raised, so the write fails with EPIPE instead of
// ending the process. A SIGPIPE that was pending before is left alone.
class PipeSignalHold {
public:
    PipeSignalHold()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~PipeSignalHold()
    {
        if (!held_) return;
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec now = {0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHold(const PipeSignalHold&) = delete;
    PipeSignalHold& operator=(const PipeSignalHold&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool was_pending_ = false;
    bool held_ = false;
};

ReplaceResult write_stream(const std::string& path, const ReplacePart* parts, size_t count)
{
    ReplaceResult r;
    StreamOutput out;
    const int open_error = out.open(path, kStreamReaderWaitSeconds * 1000);
    if (open_error != 0) return stream_failure(path, ReplaceStep::kOpen, open_error);
    for (size_t i = 0; i < count; ++i) {
        int error = 0;
        out.write(parts[i].data, parts[i].size, true, &error);
        if (error != 0) return stream_failure(path, ReplaceStep::kWrite, error);
    }
    const int close_error = out.close();
    if (close_error != 0) return stream_failure(path, ReplaceStep::kWrite, close_error);
    return r;
}

}  // namespace

std::string replace_target_path(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string target;
        if (!read_link(current, &target) || target.empty()) return current;
        current = target[0] == '/' ? target : folder_of(current) + "/" + target;
    }
    return current;
}

std::string replace_temp_path(const std::string& path)
{
    return replace_target_path(path) + ".tmp";
}

const char* replace_refusal(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "an unknown kind of file";
}

std::string replace_failure(const std::string& file, const ReplaceResult& result)
{
    if (result.ok()) return {};
    const std::string path = printable_text(file);
    if (result.failed == ReplaceStep::kNotRegular) {
        const char* what = replace_refusal(file);
        return path + ": not a regular file" + (what != nullptr ? std::string(" (") + what + ")" : "");
    }
    if (result.no_reader) {
        return path + ": nobody opened the FIFO for reading within " + std::to_string(kStreamReaderWaitSeconds) +
               " seconds";
    }
    if (result.stalled) {
        return path + ": no progress for " + std::to_string(kStreamStallSeconds) + " seconds (nothing reads it)";
    }
    if (result.stopped) return path + ": a stop request ended the wait for its reader";
    if (result.failed == ReplaceStep::kOpen) return path + ": " + replace_open_error(result);
    return path + ": " + std::strerror(result.error);
}

std::string replace_open_error(const ReplaceResult& result)
{
    // A stream has no temporary: its open failed on the name itself.
    if (result.temp_path.empty()) return std::strerror(result.error);
    return create_error_text(folder_of(result.temp_path), result.error);
}

std::string create_error_text(const std::string& folder, int error)
{
    const std::string at = folder.empty() ? "." : folder;
    struct stat st;
    if (error == ENOENT && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return "no file can be made in the folder " + printable_text(at);
    }
    return std::strerror(error);
}

ReplaceResult replace_file(const std::string& path, const void* data, size_t size, ReplaceTarget target)
{
    const ReplacePart part{data, size};
    return replace_file_parts(path, &part, 1, target);
}

ReplaceResult replace_file_parts(const std::string& path, const ReplacePart* parts, size_t count,
                                 ReplaceTarget target_kind)
{
    ReplaceResult r;
    if (target_kind == ReplaceTarget::kRegularOrStream && is_stream_target(path)) {
        return write_stream(path, parts, count);
    }
    if (target_kind != ReplaceTarget::kFollowLinks && replace_refusal(path) != nullptr) {
        return failure(r, ReplaceStep::kNotRegular, 0);
    }
    const std::string target = target_kind == ReplaceTarget::kFollowLinks ? replace_target_path(path) : path;
    r.temp_path = target + ".tmp";
    const char* temp = r.temp_path.c_str();

    // Whatever stands at the temporary's name is removed, a planted link
    // included (the link goes, its target is untouched); a folder stays and
    // makes the exclusive create below fail.
    struct stat st;
    if (::lstat(temp, &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(temp);

    mode_t mode = 0666;
    bool keep_mode = false;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        keep_mode = true;
    }

    const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failure(r, ReplaceStep::kOpen, errno);
    // The umask may have taken bits of the old file's mode away; a file
    // system without modes keeps its own.
    if (keep_mode) (void)::fchmod(fd, mode);
    bool ok = true;
    for (size_t i = 0; ok && i < count; ++i)
        ok = write_all(fd, static_cast<const uint8_t*>(parts[i].data), parts[i].size);
    ok = ok && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp);
        return failure(r, ReplaceStep::kWrite, error);
    }

    // On failure the temporary may hold the only copy of the new bytes.
    if (std::rename(temp, target.c_str()) != 0) return failure(r, ReplaceStep::kRename, errno);
    sync_folder(folder_of(target));
    return r;
}

// ---- Pipes and character devices --------------------------------------------

bool is_stream_target(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && stream_mode(st.st_mode);
}

bool is_fifo(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

ReplaceResult stream_failure(const std::string& path, ReplaceStep step, int error)
{
    ReplaceResult r;
    r.no_reader = step == ReplaceStep::kOpen && error == ENXIO && is_fifo(path);
    r.stalled = error == ETIMEDOUT;
    r.stopped = error == ECANCELED;
    return failure(r, step, error);
}

StreamOutput::~StreamOutput()
{
    close();
}

int StreamOutput::open(const std::string& path, int reader_wait_ms)
{
    close();
    // Non-blocking, so neither a FIFO without a reader nor a device that
    // waits for a line holds the caller; a FIFO is tried again for a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(reader_wait_ms);
    const bool stop_at_start = stop_requested();
    int fd = -1;
    for (;;) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != ENXIO || !is_fifo(path) || std::chrono::steady_clock::now() >= give_up) return error;
        if (stop_arrived(stop_at_start)) return ECANCELED;
        ::poll(nullptr, 0, kReaderPollMs);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !stream_mode(st.st_mode)) {
        // Something else took the name between the look and the open.
        ::close(fd);
        return EINVAL;
    }
    fd_ = fd;
    return 0;
}

size_t StreamOutput::write(const void* data, size_t size, bool wait, int* error)
{
    *error = 0;
    if (fd_ < 0) {
        *error = EBADF;
        return 0;
    }
    const PipeSignalHold hold;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const bool stop_at_start = stop_requested();
    auto last_progress = std::chrono::steady_clock::now();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, p + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait) break;
            if (stop_arrived(stop_at_start)) {
                *error = ECANCELED;
                break;
            }
            if (std::chrono::steady_clock::now() - last_progress >= std::chrono::seconds(kStreamStallSeconds)) {
                *error = ETIMEDOUT;
                break;
            }
            struct pollfd pfd = {fd_, POLLOUT, 0};
            // A reader that goes away wakes the poll; the next write says EPIPE.
            if (::poll(&pfd, 1, kReaderPollMs) < 0 && errno != EINTR) {
                *error = errno;
                break;
            }
            continue;
        }
        *error = n < 0 ? errno : EIO;
        break;
    }
    if (*error == EPIPE) stdout_gone_with(fd_);
    return done;
}

int StreamOutput::close()
{
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result != 0 && errno != EINTR ? errno : 0;
}

}  // namespace ostrel
