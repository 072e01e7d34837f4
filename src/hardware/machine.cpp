#include "hardware/machine.h"

namespace gba {

GbaMachine::GbaMachine()
{
    bus.io.ppu = &ppu;
    bus.io.bus = &bus;
}

}  // namespace gba
