// Marks of the writes to video memory, which let the PPU keep a screen line without comparing
// what it read: each block of VRAM (1 KiB), of the palette (one 16-colour bank) and OAM (one
// block) holds the clock of its last write, and the PPU moves the clock on after every line it
// draws or keeps. Translated code stamps the same blocks in line, so the layout is declared
// with the translated-code interface (GuestVideoMarks).
#pragma once

#include <cstdint>

#include "runtime/runtime_arm.h"

namespace gba {

inline constexpr uint32_t kVideoVramShift = 10;
inline constexpr uint32_t kVideoPaletteShift = 5;
inline constexpr uint32_t kVideoOamShift = 10;                              // OAM is 1 KiB: one block
inline constexpr uint32_t kVideoPaletteFirst = 0x18000 >> kVideoVramShift;  // 96
inline constexpr uint32_t kVideoOamBlock = kVideoPaletteFirst + (0x400 >> kVideoPaletteShift);  // 128
static_assert(kVideoOamBlock + 1 == GUEST_VIDEO_BLOCKS);

// The marks of one bus's video memory, with the memories they cover. A change of the PPU's
// registers (I/O 0x00-0x5F) has no block: it moves `last` alone.
struct VideoMemoryMarks {
    GuestVideoMarks marks{1, 0, {}};
    const uint8_t* io = nullptr;
    const uint8_t* vram = nullptr;
    const uint8_t* oam = nullptr;
    const uint8_t* palette = nullptr;

    void mark(uint32_t block)
    {
        marks.stamp[block] = marks.clock;
        marks.last = marks.clock;
    }
    void mark_vram(uint32_t offset) { mark(offset >> kVideoVramShift); }
    void mark_palette(uint32_t offset) { mark(kVideoPaletteFirst + (offset >> kVideoPaletteShift)); }
    void mark_oam() { mark(kVideoOamBlock); }
    void mark_registers() { marks.last = marks.clock; }
    // Every block: the memories were rewritten as a whole.
    void mark_all()
    {
        for (uint64_t& s : marks.stamp) s = marks.clock;
        marks.last = marks.clock;
    }

    bool covers(const uint8_t* i, const uint8_t* v, const uint8_t* o, const uint8_t* p) const
    {
        return i == io && v == vram && o == oam && p == palette;
    }
    // This moment: every write so far holds it or an earlier time, every later one a later time.
    uint64_t now() { return marks.clock++; }
};

}  // namespace gba
