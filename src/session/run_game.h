// The framework's entry point: one call runs one whole game session.
#pragma once

#include "session/record/run_options.h"
#include "session/start/session_start.h"

namespace ostrel {

// Assembles the settings, finds and checks the BIOS and the ROM, builds and
// boots the machine, runs it (TCP, window or headless) and tears it down.
// argv[0] is the program path (its folder holds bios.cfg and rom.cfg).
// Returns 0 after a session whose final save flush succeeded, 1 on any
// start-up failure, a failed final flush or a final frame dump that could
// not be written. `options` must outlive the call.
// The machine lives in this call's stack frame: call it on a thread with
// several MiB of stack.
int run_game(int argc, char** argv, const RunOptions& options);

}  // namespace ostrel
