// The game port's entry: help, the working folder, the launcher, the shell's
// own options, default arguments, the run options, then the session.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "session/run_game.h"
#include "session/run_options.h"
#include "shell/present_overlay.h"
#include "shell/program_entry.h"
#include "shell/run_options_fill.h"
#include "shell/widescreen.h"

namespace {

// Every thread of the program gets a 16 MiB stack (the machine lives in
// run_game's frame and guest calls nest as host calls); more under
// AddressSanitizer, whose frames are larger.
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
    const ostrel::RunOptions* options;
    int result;
};

void* session_thread(void* arg)
{
    SessionCall* call = static_cast<SessionCall*>(arg);
    call->result = ostrel::run_game(call->argc, call->argv, *call->options);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    // Output goes wherever the process was started with it (a terminal, a
    // pipe or nowhere); there is no console to attach to.
    if (korvs::shell_wants_help(argc, argv)) {
        std::printf("%s\n", korvs::kUsageLine);
        return 0;
    }
    korvs::shell_pick_working_folder();
    korvs::ArgList args = korvs::shell_session_args(argc, argv);

    std::vector<char*> session_argv;
    session_argv.reserve(args.size() + 1);
    for (std::string& a : args) session_argv.push_back(a.data());
    session_argv.push_back(nullptr);

    ostrel::RunOptions options{};
    korvs::fill_run_options(options);
    korvs::widescreen_install_hooks(options);
    korvs::overlay_install_hooks(options);

    SessionCall call{static_cast<int>(args.size()), session_argv.data(), &options, 1};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::fprintf(stderr, "[korvs] could not set up the session thread\n");
        return 1;
    }
    pthread_attr_setstacksize(&attr, kSessionStackBytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, session_thread, &call);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "[korvs] could not start the session thread: %s\n", std::strerror(rc));
        return 1;
    }
    pthread_join(thread, nullptr);
    options.netplay_host.reset();
    std::fflush(stdout);
    return call.result;
}
