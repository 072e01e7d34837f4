// Key bindings, hotkeys and assist settings of the host window, and the
// reading of keybinds.ini and config.ini.
#pragma once

#include <cstdint>

#include "host/host_window.h"

namespace ostrel {

struct HostKeyMap {};

}  // namespace ostrel
