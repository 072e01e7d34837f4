#include "hardware/machine.h"

namespace gba {

GbaMachine::GbaMachine() : bus(&ppu) {}

}  // namespace gba
