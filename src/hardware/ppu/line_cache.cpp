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

bool PpuLineCache::blocks_written(const Reads& r, uint64_t seen) const
{
    const uint64_t* stamp = marks_->marks.stamp;
    if (r.oam_epoch != 0 && stamp[kVideoOamBlock] > seen) return true;
    for (uint32_t w = 0; w < 2; ++w)
        for (uint64_t bits = r.vram_blocks[w]; bits != 0; bits &= bits - 1)
            if (stamp[64 * w + static_cast<uint32_t>(__builtin_ctzll(bits))] > seen) return true;
    for (uint32_t bits = r.palette_blocks; bits != 0; bits &= bits - 1)
        if (stamp[kVideoPaletteFirst + static_cast<uint32_t>(__builtin_ctz(bits))] > seen) return true;
    return false;
}

bool PpuLineCache::reads_hold(uint32_t line, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
                              const uint8_t* palette)
{
    Line& l = lines_[line];
    Reads& r = reads_[line];
    const bool marked = marks_ != nullptr && marks_->covers(io, vram, oam, palette);
    if (marked && l.seen != 0 && r.blocks_found && !blocks_written(r, l.seen)) {
        l.seen = marks_->now();
        return true;
    }
    // A line that read OAM was drawn at an epoch of the OAM copy; OAM holds what it held
    // then while the copy, brought up to date, is still at that epoch.
    if (r.oam_epoch != 0 && follow_oam(oam, marked) != r.oam_epoch) return false;
    if (!r.reads.hold(vram, palette)) return false;
    if (marked) {
        // What the line shows is what the memory holds now. Its blocks are found once it is
        // kept after a write: finding them costs about what comparing its bytes does.
        l.seen = marks_->now();
        if (!r.blocks_found) {
            r.reads.blocks(r.vram_blocks, &r.palette_blocks);
            r.blocks_found = true;
        }
    }
    return true;
}

uint64_t PpuLineCache::follow_oam(const uint8_t* oam, bool marked)
{
    if (marked && oam_checked_ != 0 && marks_->marks.stamp[kVideoOamBlock] <= oam_checked_) return oam_epoch_;
    oam_checked_ = marked ? marks_->now() : 0;
    if (oam_seen_ && std::memcmp(oam_, oam, sizeof oam_) == 0) return oam_epoch_;
    std::memcpy(oam_, oam, sizeof oam_);
    oam_seen_ = true;
    return ++oam_epoch_;
}

void PpuLineCache::drawn(uint32_t line, uint16_t dispcnt, const uint8_t* io, const PpuLineLatches& latches,
                         const uint8_t* regs, const uint8_t* vram, const uint8_t* oam, const uint8_t* palette)
{
    if (!keepable_) return;
    const bool marked = marks_ != nullptr && marks_->covers(io, vram, oam, palette);
    Line& l = lines_[line];
    Reads& r = reads_[line];
    l.valid = false;
    r.reads.clear();
    r.oam_epoch = 0;
    r.blocks_found = false;
    if (!(dispcnt & kForcedBlank)) {
        uint32_t text;
        if (!text_backgrounds(dispcnt, &text)) return;
        r.reads.add_palette_word(palette, 0);  // the backdrop
        for (uint32_t n = 0; n < 4; ++n)
            if (text & (1u << n)) ppu_text_line_reads(regs, vram, palette, n, static_cast<int32_t>(line), r.reads);
        if (dispcnt & kObjectsOrWindow) {
            if (!ppu_object_line_reads(oam, dispcnt, static_cast<int32_t>(line), vram, palette, r.reads)) return;
            r.oam_epoch = follow_oam(oam, marked);
        }
        add_banks(r.reads, palette, 0, r.reads.banks);
        add_banks(r.reads, palette, 512, r.reads.object_banks);
        if (r.reads.full) return;
    }
    l.dispcnt = dispcnt;
    std::memcpy(r.io, io, sizeof r.io);
    l.latches = latches;
    l.seen = marked ? marks_->now() : 0;
    l.valid = true;
}

void PpuLineCache::forget()
{
    for (Line& l : lines_) l.valid = false;
}

void PpuLineCache::follow(VideoMemoryMarks* marks)
{
    marks_ = marks;
    oam_checked_ = 0;
    forget();
}

void PpuLineCache::keep_lines(bool on)
{
    keep_ = on;
    forget();
}

}  // namespace gba
