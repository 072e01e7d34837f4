// Wait-state table and GamePak prefetch model. Translated code reads the
// table directly, so its layout is declared with the translated-code
// interface (runtime_arm.h).
#pragma once

#include "runtime/runtime_arm.h"

namespace gba {
using ::GbaWaitStates;
}  // namespace gba
