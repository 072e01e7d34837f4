// The session's keypad input sources at start-up: recording or replay of a
// key trace and the assist script, chosen by the environment.
#pragma once

#include "session/files/input_replay.h"
#include "session/files/scripted_input.h"
#include "session/record/input_state.h"

namespace ostrel {

// Recording or replay from OSTREL_INPUT_RECORD / OSTREL_INPUT_REPLAY and the
// assist script from OSTREL_ASSIST_SCRIPT, with their start-up lines. False
// after printing the failure line (the session then ends with result 1).
bool session_input_start(SessionInput* input, bool quiet);

}  // namespace ostrel
