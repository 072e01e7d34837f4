// Wait-state table and GamePak prefetch model. The table layout is shared
// with translated code (g_runtime_waits), so it is declared in runtime_arm.h.
#pragma once

#include "runtime/runtime_arm.h"

namespace gba {
using ::GbaWaitStates;
}  // namespace gba
