// The on-screen touch pad of the host window.
#pragma once

#include <cstdint>

#include "host/host_window.h"

namespace ostrel {

// KEYINPUT bits (active high) held on the touch pad by the window's pointers.
uint16_t touch_pad_pressed_keys(const HostWindow::Impl* impl);

}  // namespace ostrel
