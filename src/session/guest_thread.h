// Threads that run guest code: translated guest calls nest as host calls,
// and run_game keeps the machine in its own frame.
#pragma once

#include <cstddef>

#include "session/record/guest_stack.h"
#include "session/record/run_options.h"

namespace ostrel {

// run_game on a thread with that stack; its result. When the thread cannot
// start, one line beginning with `prefix` says so and the result is 1.
int run_game_on_guest_thread(int argc, char** argv, const RunOptions& options, const char* prefix);

}  // namespace ostrel
