// The reading end of a FIFO that is open and never read, for a writer that
// must not wait on it for ever. Past `give_up` it closes by itself, so a
// writer that would wait for ever fails (EPIPE) instead of hanging the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel_test {

class StalledReader {
public:
    StalledReader(const std::string& path, std::chrono::seconds give_up)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
        EXPECT_GE(fd_, 0) << path;
        watchdog_ = std::thread([this, give_up] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_cv_.wait_for(lock, give_up, [this] { return done_; }) && fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
    }
    ~StalledReader()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watchdog_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    StalledReader(const StalledReader&) = delete;
    StalledReader& operator=(const StalledReader&) = delete;

    // Shrinks the pipe to one page, so that a few kilobytes fill it.
    void shrink()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_GT(::fcntl(fd_, F_SETPIPE_SZ, 4096), 0);
    }

    // Bytes written and not read; -1 once closed.
    int unread()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }

private:
    int fd_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

}  // namespace ostrel_test
