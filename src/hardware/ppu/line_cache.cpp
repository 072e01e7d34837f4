// The reads of every kept screen line and the test that they still hold.
#include <cstring>

#include "hardware/ppu/ppu.h"
#include "hardware/ppu/render_internal.h"

namespace gba {
namespace {

constexpr uint16_t kForcedBlank = 0x80;
constexpr uint16_t kObjectsOrWindow = 0x9000;

bool hook_set()
{
    return g_ppu_frame_override != nullptr || g_ppu_object_transform != nullptr || g_ppu_sprite_overlay != nullptr ||
           g_ppu_depth_map_enabled != 0;
}

// The enabled text backgrounds of a mode (bit n: BGn) whose other enabled backgrounds read
// nothing; false when an affine or bitmap background is on.
bool text_backgrounds(uint16_t dispcnt, uint32_t* text)
{
    const uint32_t on = (dispcnt >> 8) & 15;
    switch (dispcnt & 7) {
    case 0: *text = on; return true;
    case 1: *text = on & 3; return (on & 4) == 0;
    case 2: *text = 0; return (on & 12) == 0;
    case 3:
    case 4:
    case 5: *text = 0; return (on & 4) == 0;
    default: *text = 0; return true;  // modes 6 and 7 show no background
    }
}

// Keeps `copy` equal to `now`; the epoch moves on with every change seen.
void follow(uint8_t (&copy)[1024], const uint8_t* now, bool* seen, uint64_t* epoch)
{
    if (*seen && std::memcmp(copy, now, sizeof copy) == 0) return;
    std::memcpy(copy, now, sizeof copy);
    *seen = true;
    ++*epoch;
}

// The words of 16-colour palette banks (bit b: bank b) from palette byte `base`.
void add_banks(PpuLineReads& reads, const uint8_t* palette, uint32_t base, uint32_t banks)
{
    for (; banks != 0; banks &= banks - 1) {
        const uint32_t at = base + 32 * static_cast<uint32_t>(__builtin_ctz(banks));
        for (uint32_t k = 0; k < 32; k += 4) reads.add_palette_word(palette, at + k);
    }
}

}  // namespace

bool PpuLineCache::unchanged(uint32_t line, uint16_t dispcnt, const uint8_t* regs, const uint8_t* vram,
                             const uint8_t* oam, const uint8_t* palette)
{
    keepable_ = line < kPpuScreenHeight && !hook_set();
    if (!keepable_) {
        if (line < kPpuScreenHeight) lines_[line].valid = false;
        return false;
    }
    if (dispcnt & kObjectsOrWindow) follow(oam_, oam, &oam_seen_, &oam_epoch_);
    const Line& l = lines_[line];
    if (!l.valid || l.dispcnt != dispcnt || (l.oam_epoch != 0 && l.oam_epoch != oam_epoch_) ||
        std::memcmp(l.regs, regs, sizeof l.regs) != 0)
        return false;
    return l.reads.hold(vram, palette);
}

void PpuLineCache::drawn(uint32_t line, uint16_t dispcnt, const uint8_t* regs, const uint8_t* vram, const uint8_t* oam,
                         const uint8_t* palette)
{
    if (!keepable_) return;
    Line& l = lines_[line];
    l.valid = false;
    l.reads.clear();
    l.oam_epoch = 0;
    if (!(dispcnt & kForcedBlank)) {
        uint32_t text;
        if (!text_backgrounds(dispcnt, &text)) return;
        l.reads.add_palette_word(palette, 0);  // the backdrop
        for (uint32_t n = 0; n < 4; ++n)
            if (text & (1u << n)) ppu_text_line_reads(regs, vram, palette, n, static_cast<int32_t>(line), l.reads);
        if (dispcnt & kObjectsOrWindow) {
            if (!ppu_object_line_reads(oam, dispcnt, static_cast<int32_t>(line), vram, palette, l.reads)) return;
            l.oam_epoch = oam_epoch_;
        }
        add_banks(l.reads, palette, 0, l.reads.banks);
        add_banks(l.reads, palette, 512, l.reads.object_banks);
        if (l.reads.full) return;
    }
    l.dispcnt = dispcnt;
    std::memcpy(l.regs, regs, sizeof l.regs);
    l.valid = true;
}

void PpuLineCache::forget()
{
    for (Line& l : lines_) l.valid = false;
}

}  // namespace gba
