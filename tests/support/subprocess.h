// Runs a program to completion for a test: stdin from /dev/null, stdout and
// stderr into files (or stdout into a pipe of the test's), no core file,
// killed (and the test failed) past a deadline. start_process and
// finish_process split it for a test that acts on the program while it runs
// (signals).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel_test {

struct ProcessSpec {
    std::vector<std::string> args;  // args[0] is the program's path
    std::vector<std::string> env;   // the whole environment, NAME=value
    std::string dir;                // working folder; empty keeps ours
    std::string out_path, err_path;
    int out_fd = -1;  // when >= 0, standard output in place of out_path (the writing end of a test's pipe)
    std::chrono::seconds timeout{120};
    std::string name;  // for the timeout message; empty: args[0]
};

struct ProcessResult {
    int code = -1;                   // exit status, -1 when killed or not started
    int signal = 0;                  // the signal that ended it, 0 when it exited
    std::chrono::nanoseconds cpu{};  // processor time it used, user and system
    std::string out;
    std::string err;
};

// This process's environment minus every variable whose name starts with `prefix`.
inline std::vector<std::string> environment_without(const std::string& prefix)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
    }
    return env;
}

inline std::string read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The processor time (user and system, every thread) the program `pid` has
// used so far. It stays readable after the program has ended until it is
// waited for. Unlike wall time, it does not grow while a loaded machine
// keeps the program waiting for a core or for the disk.
inline std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid)
{
    const std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces; the fields after it are the
    // state (3rd), ..., utime (14th) and stime (15th).
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    const char* p = stat.c_str() + name_end + 1;
    unsigned long long ticks[2] = {};
    for (int field = 3; field <= 15; ++field) {
        char* end = nullptr;
        while (*p == ' ') ++p;
        if (field >= 14) {
            ticks[field - 14] = std::strtoull(p, &end, 10);
            if (end == p) return std::nullopt;
            p = end;
        } else {
            while (*p != ' ' && *p != '\0') ++p;
        }
    }
    const long per_second = sysconf(_SC_CLK_TCK);
    if (per_second <= 0) return std::nullopt;
    return std::chrono::nanoseconds((ticks[0] + ticks[1]) * 1000000000ull /
                                    static_cast<unsigned long long>(per_second));
}

// The started program's id; -1 when fork failed.
inline pid_t start_process(const ProcessSpec& spec)
{
    std::vector<char*> argv, envp;
    for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int out =
            spec.out_fd >= 0 ? spec.out_fd : open(spec.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(spec.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) _exit(126);
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Whether the program has ended (or is not ours to wait for). It is left
// for finish_process to wait for.
inline bool process_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Waits until the file at `path` holds `text`; false when the program
// ended or a minute passed first.
inline bool wait_for_text(pid_t pid, const std::string& path, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_whole_file(path).find(text) != std::string::npos) return true;
        if (process_ended(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Waits until the program has ended, as process_ended; false when it still
// runs after a minute.
inline bool wait_for_exit(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_ended(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Waits for the program that start_process(spec) started.
inline ProcessResult finish_process(pid_t pid, const ProcessSpec& spec)
{
    ProcessResult r;
    if (pid < 0) return r;
    // A hung program must not hang the suite.
    const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            ADD_FAILURE() << (spec.name.empty() ? spec.args[0] : spec.name) << " did not finish in "
                          << spec.timeout.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    // A FIFO or a pipe as standard output is the test's own to read.
    r.out = spec.out_fd < 0 && std::filesystem::is_regular_file(spec.out_path) ? read_whole_file(spec.out_path) : "";
    r.err = read_whole_file(spec.err_path);
    return r;
}

inline ProcessResult run_process(const ProcessSpec& spec)
{
    return finish_process(start_process(spec), spec);
}

}  // namespace ostrel_test
