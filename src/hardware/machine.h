// One GBA: the PPU, and the bus with the devices it owns, built in this order
// and wired to each other at construction.
#pragma once

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"

namespace gba {

class GbaMachine {
public:
    GbaMachine();
    GbaMachine(const GbaMachine&) = delete;
    GbaMachine& operator=(const GbaMachine&) = delete;

    GbaPpu ppu;
    GbaBus bus;
};

}  // namespace gba
