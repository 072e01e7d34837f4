// Overlay source generation: the complete C/C++ text of one overlay, the
// whole guest function around a missed pc (the finder's records reached from
// it by branches and fall-through: its loop heads, the code after its calls)
// with the overlay exports: overlay_abi, overlay_init, func_XXXXXXXX (its
// entry), overlay_enter (uint32_t pc: any of its instructions, resumed
// there) and overlay_ranges (count, then entry and end of each record).
#ifndef OSTREL_RUNTIME_OVERLAY_SOURCE_H
#define OSTREL_RUNTIME_OVERLAY_SOURCE_H

#include <cstdint>
#include <string>

namespace ostrel {

// The text of the overlay for the function at pc (bit 0 clear) in the given
// mode, read from image (its first byte at guest image_base). *end gets the
// end (exclusive) of its last record. Empty, with *end unchanged, when the
// finder yields no function of that mode at pc. Safe on any thread.
std::string overlay_generate_source(uint32_t pc, bool thumb, const uint8_t* image, uint64_t image_size,
                                    uint32_t image_base, uint32_t* end);

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_OVERLAY_SOURCE_H
