// ostrel-run: the framework's own program for cartridges other than the
// game; ostrel-run-native is the same program linked with one cartridge's
// translation. It takes the framework's whole command line and runs the
// session on a thread with a large stack (the machine lives in run_game's
// frame and guest calls nest as host calls).
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "session/run_game.h"
#include "session/start/machine_setup.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSessionStackBytes = size_t{64} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kSessionStackBytes = size_t{64} << 20;
#else
constexpr size_t kSessionStackBytes = size_t{16} << 20;
#endif
#else
constexpr size_t kSessionStackBytes = size_t{16} << 20;
#endif

struct SessionCall {
    int argc;
    char** argv;
    ostrel::RunOptions options;
    int result;
};

void* session_thread(void* arg)
{
    SessionCall* call = static_cast<SessionCall*>(arg);
    call->result = ostrel::run_game(call->argc, call->argv, call->options);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
#if !defined(OSTREL_NATIVE_CART)
    // No translated code is linked into this program: every guest
    // instruction goes through the interpreter unless the user says otherwise.
    // A native runner (OSTREL_NATIVE_CART) links its cartridge's translation
    // and runs it unless OSTREL_FORCE_INTERP is set.
    if (std::getenv("OSTREL_FORCE_INTERP") == nullptr) {
        setenv("OSTREL_FORCE_INTERP", "1", 1);
        ostrel::machine_note_default_force_interp("ostrel-run");
    }
#endif

    SessionCall call{argc, argv, ostrel::RunOptions{}, 1};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::fprintf(stderr, "ostrel-run: could not set up the session thread\n");
        return 1;
    }
    pthread_attr_setstacksize(&attr, kSessionStackBytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, session_thread, &call);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "ostrel-run: could not start the session thread: %s\n", std::strerror(rc));
        return 1;
    }
    pthread_join(thread, nullptr);
    std::fflush(stdout);
    return call.result;
}
