// The reads of every kept screen line and the test that they still hold.
#include <cstring>

#include "hardware/ppu/ppu.h"
#include "hardware/ppu/render_internal.h"

namespace gba {
namespace {

constexpr uint16_t kForcedBlank = 0x80;
constexpr uint16_t kObjectsOrWindow = 0x9000;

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

// The words of 16-colour palette banks (bit b: bank b) from palette byte `base`.
void add_banks(PpuLineReads& reads, const uint8_t* palette, uint32_t base, uint32_t banks)
{
    for (; banks != 0; banks &= banks - 1) {
        const uint32_t at = base + 32 * static_cast<uint32_t>(__builtin_ctz(banks));
        for (uint32_t k = 0; k < 32; k += 4) reads.add_palette_word(palette, at + k);
    }
}

}  // namespace

bool PpuLineCache::reads_hold(const Line& l, const uint8_t* vram, const uint8_t* oam, const uint8_t* palette)
{
    // A line that read OAM was drawn at an epoch of the OAM copy; OAM holds what it held
    // then while the copy, brought up to date, is still at that epoch.
    if (l.oam_epoch != 0 && follow_oam(oam) != l.oam_epoch) return false;
    return l.reads.hold(vram, palette);
}

uint64_t PpuLineCache::follow_oam(const uint8_t* oam)
{
    if (oam_seen_ && std::memcmp(oam_, oam, sizeof oam_) == 0) return oam_epoch_;
    std::memcpy(oam_, oam, sizeof oam_);
    oam_seen_ = true;
    return ++oam_epoch_;
}

void PpuLineCache::drawn(uint32_t line, uint16_t dispcnt, const uint8_t* io, const PpuLineLatches& latches,
                         const uint8_t* regs, const uint8_t* vram, const uint8_t* oam, const uint8_t* palette)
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
            l.oam_epoch = follow_oam(oam);
        }
        add_banks(l.reads, palette, 0, l.reads.banks);
        add_banks(l.reads, palette, 512, l.reads.object_banks);
        if (l.reads.full) return;
    }
    l.dispcnt = dispcnt;
    std::memcpy(l.io, io, sizeof l.io);
    l.latches = latches;
    l.valid = true;
}

void PpuLineCache::forget()
{
    for (Line& l : lines_) l.valid = false;
}

void PpuLineCache::keep_lines(bool on)
{
    keep_ = on;
    forget();
}

}  // namespace gba
