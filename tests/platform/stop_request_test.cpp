// The stop signals: the first one only sets the flag, a second one ends the
// process, an ignored signal stays ignored and the previous actions return.
#include "platform/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

using ostrel::stop_requested;
using ostrel::StopSignals;

// A null new action turns sigaction into a pure query, so looking at the handler does not change
// it.
void (*handler_of(int sig))(int)
{
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

TEST(StopSignalsTest, FirstSignalOnlySetsTheFlag)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        void (*const before)(int) = handler_of(sig);
        {
            // The inner block ends the lifetime of signals before the last two checks, which look
            // at what its destructor leaves behind.
            const StopSignals signals;
            EXPECT_FALSE(stop_requested());
            raise(sig);
            EXPECT_TRUE(stop_requested()) << sig;
        }
        EXPECT_FALSE(stop_requested()) << "cleared at the end";
        EXPECT_EQ(handler_of(sig), before) << sig << ": the previous action is back";
    }
}

TEST(StopSignalsTest, FlagIsClearedWhenTheHandlersAreInstalled)
{
    // The request is made before signals exists, so the constructor has a stale flag to clear.
    ostrel::request_stop();
    const StopSignals signals;
    EXPECT_FALSE(stop_requested());
}

TEST(StopSignalsDeathTest, SecondSignalEndsTheProcess)
{
    struct Case {
        int first, second;
    };
    for (const Case c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGHUP}}) {
        // The statement runs in a child process, so the raised signal does not end the test
        // runner. Exit code 3 means that the first signal left the flag unset, 0 that the second
        // one was survived; KilledBySignal accepts neither.
        EXPECT_EXIT(
            {
                const StopSignals signals;
                raise(c.first);
                if (!stop_requested()) _exit(3);
                raise(c.second);
                _exit(0);
            },
            testing::KilledBySignal(c.second), "")
            << c.first << " then " << c.second;
    }
}

TEST(StopSignalsTest, IgnoredSignalStaysIgnored)
{
    void (*previous)(int) = signal(SIGHUP, SIG_IGN);
    {
        const StopSignals signals;
        EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
        raise(SIGHUP);
        EXPECT_FALSE(stop_requested());
    }
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    // Dispositions belong to the whole process, so later tests would inherit SIG_IGN.
    signal(SIGHUP, previous);
}

}  // namespace
