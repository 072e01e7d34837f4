#include "platform/standard_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/stop_request.h"

namespace ostrel {

namespace {

std::atomic<bool> g_stdout_gone{false};

// A pipe whose reading end is closed polls as an error at its writing end.
bool reader_gone(int fd)
{
    struct pollfd p = {fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// The first to find standard output gone; false when another already did.
// Later output goes to /dev/null, so no line is half written to a new
// reader and no write fails again.
bool mark_gone()
{
    if (g_stdout_gone.exchange(true)) return false;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    std::clearerr(stdout);
    request_stop();
    return true;
}

}  // namespace

void ignore_pipe_signal()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool flush_stdout()
{
    if (g_stdout_gone.load(std::memory_order_relaxed)) {
        std::fflush(stdout);
        return false;
    }
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int error = errno;
    // A failure that is not a missing reader (a full disk) is not this one.
    if (!failed || (error != EPIPE && !reader_gone(STDOUT_FILENO))) return true;
    if (mark_gone()) {
        std::fprintf(stderr,
                     "[ostrel:runtime] standard output is gone (%s): the session ends, and prints no more result "
                     "lines\n",
                     std::strerror(EPIPE));
    }
    return false;
}

bool stdout_gone()
{
    return g_stdout_gone.load(std::memory_order_relaxed);
}

void stdout_gone_with(int fd)
{
    struct stat written;
    struct stat out;
    if (::fstat(fd, &written) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return;
    if (!S_ISFIFO(written.st_mode) || written.st_dev != out.st_dev || written.st_ino != out.st_ino) return;
    mark_gone();
}

}  // namespace ostrel
