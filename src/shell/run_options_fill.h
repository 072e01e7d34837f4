// This game's run options: what the session runner learns about the game.
#pragma once

#include "session/record/run_options.h"

namespace korvs {

inline constexpr const char* kGameTitle = "Korvs Tolvane (USA)";

// Sets this game's values on a value-initialised record: title, expected ROM
// digest, view limits and the input and assist defaults. The callbacks are
// left to the hook installers (widescreen and overlay).
void fill_run_options(ostrel::RunOptions& options);

}  // namespace korvs
