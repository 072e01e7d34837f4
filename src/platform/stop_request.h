// A request to end the session from outside: SIGINT, SIGTERM and SIGHUP set
// one process-wide flag, which the guest's yield test and the main loop read.
// The session then ends as it does at its frame limit (final save flush,
// reports, exit code). A second signal ends the process at once.
#pragma once

#include <signal.h>

#include <atomic>

namespace ostrel {

extern std::atomic<bool> g_stop_requested;

// Cheap enough for the yield test before every guest instruction.
inline bool stop_requested()
{
    return g_stop_requested.load(std::memory_order_relaxed);
}

// Sets or clears the flag (tests, the start of every session, an output whose
// reader went away).
void request_stop();
void clear_stop_request();

// Catches SIGINT, SIGTERM and SIGHUP for the life of the object and clears
// the flag; the destructor puts the previous actions back. The first signal
// only sets the flag; a later one restores the default action and raises
// itself again. A signal that was being ignored (nohup) stays ignored.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction previous_[3];
    bool installed_[3] = {};
};

}  // namespace ostrel
