// Child processes: one program run with an argument vector (no shell), its
// standard input from /dev/null and its standard output and standard error
// into a log file.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

// Runs argv[0] (looked up on PATH when it holds no slash) with argv and the
// program's environment, waits for it and returns its exit code. A child
// ended by a signal returns 128 + the signal number. Returns -1 when the log
// cannot be created or the child cannot be started. The log is created or
// truncated; every descriptor of this process other than the three standard
// ones is closed in the child.
int run_child_process(const std::vector<std::string>& argv, const std::string& log_path);

}  // namespace ostrel
