/*
 * Runs one program to completion: opens the log, lays out the child's descriptors as spawn
 * actions, spawns, then blocks until the child is reaped.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ostrel {

int run_child_process(const std::vector<std::string>& argv, const std::string& log_path)
{
    if (argv.empty() || argv[0].empty()) return -1;
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return -1;

    // Borrows argv's strings; the null ends the list.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(log);
        return -1;
    }
    // The actions run in this order, so the log reaches 1 and 2 before everything from 3 up is
    // closed.
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, log, 1) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, log, 2) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    pid_t pid = -1;
    if (ok) ok = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    if (!ok) return -1;

    int status = 0;
    pid_t r;
    // A signal can interrupt the wait; giving up then would leave the child unreaped.
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Signal 9 gives 137, as would a plain exit with 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace ostrel
