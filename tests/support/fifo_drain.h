// The reading end of a FIFO for a test, open before any writer comes (so a
// writer that opens without blocking finds a reader) and emptied by a thread
// of its own (so a writer of more than the pipe holds is never stuck). The
// open never blocks: a writer that never comes is not a hang.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace ostrel_test {

class FifoDrain {
public:
    explicit FifoDrain(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
        EXPECT_GE(fd_, 0) << path;
        thread_ = std::thread([this] { run(); });
    }
    ~FifoDrain()
    {
        if (thread_.joinable()) finish();
        if (fd_ >= 0) ::close(fd_);
    }
    FifoDrain(const FifoDrain&) = delete;
    FifoDrain& operator=(const FifoDrain&) = delete;

    // Call once every writer is done: the bytes read, all of them.
    std::string finish()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return text_;
    }

private:
    void run()
    {
        if (fd_ < 0) return;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                text_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // No writer (0) or nothing yet (EAGAIN): the writers are done
            // once the test says so, and what they wrote was read before.
            if (done_) return;
            struct pollfd p = {fd_, POLLIN, 0};
            ::poll(&p, 1, 20);
            if (n == 0) ::poll(nullptr, 0, 5);  // a FIFO without a writer polls as hung up at once
        }
    }

    int fd_;
    std::atomic<bool> done_{false};
    std::string text_;
    std::thread thread_;
};

}  // namespace ostrel_test
