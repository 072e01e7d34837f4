/*
 * Starts one thread with a stack of kGuestThreadStack bytes, runs the whole game session on it and
 * blocks until it ends. Arguments and result travel through a SessionCall in the caller's frame.
 */
#include "session/guest_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "session/run_game.h"

namespace ostrel {

namespace {

struct SessionCall {
    int argc;
    char** argv;
    const RunOptions* options;
    int result;
};

void* session_thread(void* arg)
{
    SessionCall* call = static_cast<SessionCall*>(arg);
    call->result = run_game(call->argc, call->argv, *call->options);
    return nullptr;
}

}  // namespace

int run_game_on_guest_thread(int argc, char** argv, const RunOptions& options, const char* prefix)
{
    // The thread works on this local through a pointer; the join below keeps the frame alive until
    // the thread is done and makes result readable.
    SessionCall call{argc, argv, &options, 1};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::fprintf(stderr, "%s could not set up the session thread\n", prefix);
        return 1;
    }
    pthread_attr_setstacksize(&attr, kGuestThreadStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, session_thread, &call);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error number instead of setting errno, so rc goes to
        // strerror.
        std::fprintf(stderr, "%s could not start the session thread: %s\n", prefix, std::strerror(rc));
        return 1;
    }
    pthread_join(thread, nullptr);
    return call.result;
}

}  // namespace ostrel
