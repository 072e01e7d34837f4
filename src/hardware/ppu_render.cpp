// Line renderers called by GbaPpu. Drawing of backgrounds, objects, windows and
// colour effects is not in place yet: the renderers leave the frame untouched.
#include "hardware/ppu.h"

namespace gba {

void ppu_draw_line(uint8_t* /*frame*/, uint32_t /*line*/, uint16_t /*dispcnt*/, const uint8_t* /*io*/,
                   const uint8_t* /*vram*/, const uint8_t* /*oam*/, const uint8_t* /*palette*/)
{
}

void ppu_draw_line_wide(uint8_t* /*frame*/, int32_t /*row*/, uint16_t /*dispcnt*/, const uint8_t* /*io*/,
                        const uint8_t* /*vram*/, const uint8_t* /*oam*/, const uint8_t* /*palette*/,
                        uint32_t /*width*/, uint32_t /*left*/, uint32_t /*top*/)
{
}

}  // namespace gba
