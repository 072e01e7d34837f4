/*
 * Wires the PPU and the bus to each other.
 */
#include "hardware/machine.h"

namespace gba {

GbaMachine::GbaMachine() : bus(&ppu)
{
    // Runs in the body because video_marks exists only once bus is built.
    ppu.follow_writes(&bus.video_marks);
}

}  // namespace gba
