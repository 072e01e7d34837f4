// ROM header reader: the bytes as the start of a ROM image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hardware/cart/rom_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const gba::GbaRomHeader h = gba::parse_rom_header(data, size);
    // The reader never fails: an image it refuses carries a reason.
    if (h.valid != h.error.empty()) std::abort();
    if (h.title.size() > 12 || (size >= gba::kRomHeaderSize && (h.game_code.size() != 4 || h.maker_code.size() != 2)))
        std::abort();
    return 0;
}
