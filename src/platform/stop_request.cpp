/*
 * Turns termination signals into a flag that running code polls. A StopSignals object resets the
 * flag and the signal count, then installs on_stop_signal, which counts signals and sets the flag
 * on the first. request_stop sets the same flag without counting, so the first signal after it is
 * still a gentle one.
 */
#include "platform/stop_request.h"

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace ostrel {

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "the count is kept in a signal handler");

std::atomic<bool> g_stop_requested{false};

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Signals caught since the handlers were installed.
std::atomic<int> g_signals_caught{0};

extern "C" void on_stop_signal(int sig)
{
    // sigaction and raise may change errno, which the interrupted code might be about to read.
    const int saved_errno = errno;
    // The count spans all three signals: a SIGTERM after a SIGINT already takes the other branch.
    if (g_signals_caught.fetch_add(1, std::memory_order_relaxed) == 0) {
        g_stop_requested.store(true, std::memory_order_relaxed);
    } else {
        // A session that no longer reaches its yield test still ends.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        // The signal is blocked while its own handler runs, so the default action strikes when the
        // handler returns.
        raise(sig);
    }
    errno = saved_errno;
}

}  // namespace

void request_stop()
{
    g_stop_requested.store(true, std::memory_order_relaxed);
}

void clear_stop_request()
{
    g_stop_requested.store(false, std::memory_order_relaxed);
}

StopSignals::StopSignals()
{
    static_assert(sizeof(kStopSignals) / sizeof(kStopSignals[0]) == sizeof(previous_) / sizeof(previous_[0]));
    g_signals_caught.store(0, std::memory_order_relaxed);
    clear_stop_request();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Lets restartable system calls resume after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        if (sigaction(kStopSignals[i], nullptr, &previous_[i]) != 0) continue;
        // installed_ stays false here, so the destructor leaves this signal alone.
        if (previous_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = sigaction(kStopSignals[i], &sa, nullptr) == 0;
    }
}

StopSignals::~StopSignals()
{
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        if (installed_[i]) sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
    clear_stop_request();
}

}  // namespace ostrel
