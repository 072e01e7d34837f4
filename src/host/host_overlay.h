// The game's drawing pass over the host window's picture: the window calls
// the game's callback with the overlay of the frame being presented.
#pragma once

namespace ostrel {

class HostOverlay;

using PresentOverlayFn = void (*)(HostOverlay& overlay);

}  // namespace ostrel
