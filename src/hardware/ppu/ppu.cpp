#include "hardware/ppu/ppu.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "hardware/ppu/render_internal.h"

namespace gba {
namespace {

constexpr uint32_t kLastLine = kPpuLinesPerFrame - 1;  // 227
constexpr uint32_t kLastDot = kPpuDotsPerLine - 1;     // 307
constexpr uint32_t kScreenRowBytes = kPpuScreenWidth * 3;

// Register offsets of the BG2 and BG3 reference points and their per-line steps.
struct AffineRegs {
    size_t x, y, pb, pd;
};
constexpr AffineRegs kAffineRegs[2] = {{0x28, 0x2C, 0x22, 0x26}, {0x38, 0x3C, 0x32, 0x36}};

uint16_t load_u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t load_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Reference points are 28-bit two's complement (bit 27 is the sign).
int32_t sign_extend28(uint32_t v)
{
    v &= 0x0FFFFFFFu;
    return (v & 0x08000000u) ? static_cast<int32_t>(v | 0xF0000000u) : static_cast<int32_t>(v);
}

// Whether latch `l` holds both reference points and no reload is asked for.
[[gnu::always_inline]] inline bool latch_steps(const PpuAffineLatch& l)
{
    static_assert(offsetof(PpuAffineLatch, y_reload) == offsetof(PpuAffineLatch, x_valid) + 3);
    uint32_t flags;
    std::memcpy(&flags, reinterpret_cast<const uint8_t*>(&l) + offsetof(PpuAffineLatch, x_valid), sizeof flags);
    return flags == 0x0101u;  // x_valid and y_valid set, no reload
}

// Takes the reference points of line 0, of latches not yet loaded and of the reloads asked for.
[[gnu::noinline]] void reload_points(PpuAffineLatch (&affine)[2], uint32_t line_no, const uint8_t* io)
{
    for (int i = 0; i < 2; ++i) {
        const AffineRegs& r = kAffineRegs[i];
        PpuAffineLatch& l = affine[i];
        if (line_no == 0 || !l.x_valid || l.x_reload) {
            l.x = sign_extend28(load_u32(io + r.x));
            l.x_valid = 1;
        }
        if (line_no == 0 || !l.y_valid || l.y_reload) {
            l.y = sign_extend28(load_u32(io + r.y));
            l.y_valid = 1;
        }
        l.x_reload = 0;
        l.y_reload = 0;
    }
}

// Whether line `line_no` takes the latches as they are.
[[gnu::always_inline]] inline bool latches_step(const PpuAffineLatch (&affine)[2], uint32_t line_no)
{
    return line_no != 0 && latch_steps(affine[0]) && latch_steps(affine[1]);
}

// Reloads what line `line_no` takes from the registers.
[[gnu::always_inline]] inline void reload_latches(PpuAffineLatch (&affine)[2], uint32_t line_no, const uint8_t* io)
{
    if (!latches_step(affine, line_no)) reload_points(affine, line_no, io);
}

// The latches as a line takes them, X in the low half of each word.
[[gnu::always_inline]] inline PpuLineLatches line_latches(const PpuAffineLatch (&affine)[2])
{
    static_assert(offsetof(PpuAffineLatch, y) == offsetof(PpuAffineLatch, x) + 4);
    PpuLineLatches w;
    std::memcpy(&w.bg2, reinterpret_cast<const uint8_t*>(&affine[0]) + offsetof(PpuAffineLatch, x), sizeof w.bg2);
    std::memcpy(&w.bg3, reinterpret_cast<const uint8_t*>(&affine[1]) + offsetof(PpuAffineLatch, x), sizeof w.bg3);
    return w;
}

// A render hook is set: no line is kept.
constexpr auto render_hooks_set = [] {
    return g_ppu_frame_override != nullptr || g_ppu_object_transform != nullptr || g_ppu_sprite_overlay != nullptr ||
           g_ppu_depth_map_enabled != 0;
};

int16_t load_step(const uint8_t* io, size_t at)
{
    return static_cast<int16_t>(load_u16(io + at));
}

// The reference points of line `line_no` from latch `l` as the snapshot holds them (X in the
// low half). The line renderers add line * PB / PD to those, so they are the latched values
// minus that; unsigned arithmetic wraps instead of overflowing.
uint64_t line_points(const PpuAffineLatch& l, uint32_t line_no, const uint8_t* io, const AffineRegs& r)
{
    const uint32_t pb = static_cast<uint32_t>(int32_t{load_step(io, r.pb)});
    const uint32_t pd = static_cast<uint32_t>(int32_t{load_step(io, r.pd)});
    const uint32_t x = (static_cast<uint32_t>(l.x) - line_no * pb) & 0x0FFFFFFFu;
    const uint32_t y = (static_cast<uint32_t>(l.y) - line_no * pd) & 0x0FFFFFFFu;
    return x | (uint64_t{y} << 32);
}

PpuLinePoints line_points(const PpuAffineLatch (&affine)[2], uint32_t line_no, const uint8_t* io)
{
    static_assert(kAffineRegs[0].x == kPpuBg2Points && kAffineRegs[0].y == kPpuBg2Points + 4);
    static_assert(kAffineRegs[1].x == kPpuBg3Points && kAffineRegs[1].y == kPpuBg3Points + 4);
    return {line_points(affine[0], line_no, io, kAffineRegs[0]), line_points(affine[1], line_no, io, kAffineRegs[1])};
}

// Moves the latches on by PB / PD, past their line.
[[gnu::always_inline]] inline void step_latches(PpuAffineLatch (&affine)[2], const uint8_t* io)
{
    for (int i = 0; i < 2; ++i) {
        PpuAffineLatch& l = affine[i];
        l.x =
            static_cast<int32_t>(static_cast<uint32_t>(l.x) + static_cast<uint32_t>(load_step(io, kAffineRegs[i].pb)));
        l.y =
            static_cast<int32_t>(static_cast<uint32_t>(l.y) + static_cast<uint32_t>(load_step(io, kAffineRegs[i].pd)));
    }
}

}  // namespace

GbaPpu::GbaPpu()
    : back_buffer(kPpuFrameBufferBytes, 0),
      front_buffer(kPpuFrameBufferBytes, 0),
      lines_(std::make_unique<PpuLineCache>())
{
}

GbaPpu::~GbaPpu() = default;

PpuEvents* GbaPpu::step_lines(PpuEvents* out, uint64_t pos, uint16_t compare)
{
    PpuEvents ev{};
    // This line's hblank, unless it had begun, and every later line's but the last.
    const uint64_t lines = pos < 2 * kPpuCyclesPerLine ? 1 : pos / kPpuCyclesPerLine;
    pos -= lines * kPpuCyclesPerLine;
    if (dot < kPpuHblankDot || lines > 1) ev.hblank = 1;
    for (uint64_t k = 0; k < lines; ++k) {
        const uint32_t left_line = line;
        line += 1;
        if (line >= kPpuLinesPerFrame) {
            line = 0;
            frame_counter += 1;
            vcount = 0;
            ev.frame_start = 1;
        } else {
            vcount = static_cast<uint16_t>(line);
            if (left_line == kPpuVblankLine - 1) ev.vblank_start = 1;
        }
        if (line == compare) ev.vcount_match = 1;
    }
    // The new line's dot 0 is before its hblank.
    if (pos >= uint64_t{kPpuHblankDot} * kPpuCyclesPerDot) ev.hblank = 1;
    dot = static_cast<uint32_t>(pos / kPpuCyclesPerDot);
    cycle_residue = static_cast<uint32_t>(pos % kPpuCyclesPerDot);
    *out = ev;
    return out;
}

void GbaPpu::latch_line_registers(uint32_t line_no, const uint8_t* io, uint8_t* regs)
{
    reload_latches(affine, line_no, io);
    ppu_line_regs(regs, io, line_points(affine, line_no, io));
    step_latches(affine, io);
}

void GbaPpu::render_scanline(uint32_t line_no, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                             const uint8_t* oam, const uint8_t* palette)
{
    // Any line but a kept one, out of line so that a kept line sets up little of a frame.
    struct Any {
        // A line whose registers match its kept line, after something was written.
        [[gnu::noinline]] static void kept_or_render(GbaPpu& p, uint32_t line_no, uint16_t dispcnt, const uint8_t* io,
                                                     const uint8_t* vram, const uint8_t* oam, const uint8_t* palette)
        {
            if (p.lines_->reads_hold(line_no, io, vram, oam, palette)) {
                step_latches(p.affine, io);
                return;
            }
            render(p, line_no, dispcnt, io, vram, oam, palette, true);
        }

        // `not_kept`: the line cache was already asked, and keeps no line for these inputs.
        [[gnu::noinline]] static void render(GbaPpu& p, uint32_t line_no, uint16_t dispcnt, const uint8_t* io,
                                             const uint8_t* vram, const uint8_t* oam, const uint8_t* palette,
                                             bool not_kept)
        {
            if (p.observer != nullptr) p.observer->on_scanline(p, line_no, dispcnt, io, vram, oam, palette);

            reload_latches(p.affine, line_no, io);
            uint8_t regs[kPpuLineRegisterBytes];
            if (p.double_buffered && !p.has_margins()) {
                const PpuLineLatches latches = line_latches(p.affine);
                if (!not_kept &&
                    p.lines_->unchanged(
                        line_no, dispcnt, io, [&] { return latches; }, render_hooks_set, vram, oam, palette)) {
                    step_latches(p.affine, io);
                    return;
                }
                ppu_line_regs(regs, io, line_points(p.affine, line_no, io));
                step_latches(p.affine, io);
                ppu_draw_line(p.back_buffer.data(), line_no, dispcnt, regs, vram, oam, palette);
                p.lines_->drawn(line_no, dispcnt, io, latches, regs, vram, oam, palette);
                p.back_changed_ = 1;
                return;
            }
            ppu_line_regs(regs, io, line_points(p.affine, line_no, io));
            step_latches(p.affine, io);
            if (!p.double_buffered) return;
            p.frame_changed();

            const uint32_t width = p.frame_width();
            const int32_t first_row = -static_cast<int32_t>(p.margin_top);
            const int32_t last_row = static_cast<int32_t>(kPpuScreenHeight - 1 + p.margin_bottom);
            if (line_no == 0 && (p.margin_top | p.margin_bottom) != 0) {
                // Margin rows are drawn once per frame, from the live registers at line 0's hblank.
                for (int32_t row = first_row; row <= last_row; ++row) {
                    if (row >= 0 && row < static_cast<int32_t>(kPpuScreenHeight)) continue;
                    ppu_draw_line_wide(p.back_buffer.data(), row, dispcnt, io, vram, oam, palette, width, p.margin_left,
                                       p.margin_top);
                }
            }
            // A line past the frame's last row would land outside the frame area.
            if (line_no > static_cast<uint32_t>(last_row)) return;
            ppu_draw_line_wide(p.back_buffer.data(), static_cast<int32_t>(line_no), dispcnt, regs, vram, oam, palette,
                               width, p.margin_left, p.margin_top);
        }
    };
    // A kept line of a frame without margins or an observer, whose latches only step. The
    // tests change nothing the general path would not, so a line not kept is drawn there.
    if (observer == nullptr && double_buffered && !has_margins() && latches_step(affine, line_no)) {
        switch (lines_->match(
            line_no, dispcnt, io, [this] { return line_latches(affine); }, render_hooks_set, vram, oam, palette)) {
        case PpuLineCache::Match::kKept: step_latches(affine, io); return;
        case PpuLineCache::Match::kReads: return Any::kept_or_render(*this, line_no, dispcnt, io, vram, oam, palette);
        case PpuLineCache::Match::kNone: break;
        }
        return Any::render(*this, line_no, dispcnt, io, vram, oam, palette, true);
    }
    Any::render(*this, line_no, dispcnt, io, vram, oam, palette, false);
}

void GbaPpu::follow_writes(VideoMemoryMarks* marks)
{
    lines_->follow(marks);
}

void GbaPpu::keep_lines(bool on)
{
    lines_->keep_lines(on);
}

void GbaPpu::publish()
{
    if (back_changed_ || !front_matches_) std::memcpy(front_buffer.data(), back_buffer.data(), frame_bytes());
    back_changed_ = 0;
    front_matches_ = 1;
    frame_ready = 1;
    if (observer != nullptr) observer->on_frame_end();
}

void GbaPpu::end_frame()
{
    if (double_buffered) publish();
}

void GbaPpu::request_affine_reload(uint32_t bg, bool y)
{
    if (bg != 2 && bg != 3) return;
    PpuAffineLatch& l = affine[bg - 2];
    if (y)
        l.y_reload = 1;
    else
        l.x_reload = 1;
}

void GbaPpu::set_margins(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom)
{
    left = std::min(left, kPpuMaxMarginX);
    right = std::min(right, kPpuMaxMarginX);
    top = std::min(top, kPpuMaxMarginY);
    bottom = std::min(bottom, kPpuMaxMarginY);
    if (left != margin_left || right != margin_right || top != margin_top || bottom != margin_bottom) {
        frame_ready = 0;
        frame_changed();
    }
    margin_left = left;
    margin_right = right;
    margin_top = top;
    margin_bottom = bottom;
}

void GbaPpu::draw_frame_rows(uint8_t* out, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
                             const uint8_t* palette) const
{
    if (!has_margins()) {
        for (uint32_t y = 0; y < kPpuScreenHeight; ++y) ppu_draw_line(out, y, dispcnt, io, vram, oam, palette);
        return;
    }
    const uint32_t width = frame_width();
    const int32_t last_row = static_cast<int32_t>(kPpuScreenHeight - 1 + margin_bottom);
    for (int32_t row = -static_cast<int32_t>(margin_top); row <= last_row; ++row)
        ppu_draw_line_wide(out, row, dispcnt, io, vram, oam, palette, width, margin_left, margin_top);
}

void GbaPpu::render_frame(uint8_t* out, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
                          const uint8_t* palette) const
{
    draw_frame_rows(out, dispcnt, io, vram, oam, palette);
}

void GbaPpu::frame_changed()
{
    lines_->forget();
    back_changed_ = 1;
    front_matches_ = 0;
}

void GbaPpu::render_full_frame(uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
                               const uint8_t* palette)
{
    frame_changed();
    draw_frame_rows(back_buffer.data(), dispcnt, io, vram, oam, palette);
    end_frame();
}

void GbaPpu::render_scanline_synced(const GbaPpu& other, uint32_t line_no, uint16_t dispcnt, const uint8_t* io,
                                    const uint8_t* vram, const uint8_t* oam, const uint8_t* palette)
{
    affine[0] = other.affine[0];
    affine[1] = other.affine[1];
    render_scanline(line_no, dispcnt, io, vram, oam, palette);
}

void GbaPpu::reset()
{
    ppu_clear_render_hooks();
    frame_counter = 0;
    frame_ready = 0;
    line = 0;
    dot = 0;
    cycle_residue = 0;
    vcount = 0;
    affine[0] = PpuAffineLatch{};
    affine[1] = PpuAffineLatch{};
    std::fill(back_buffer.begin(), back_buffer.end(), uint8_t{0xFF});
    std::fill(front_buffer.begin(), front_buffer.end(), uint8_t{0xFF});
    frame_changed();
}

void GbaPpu::set_double_buffer(bool on)
{
    double_buffered = on ? 1 : 0;
    frame_changed();
    if (!on) {
        std::fill(back_buffer.begin(), back_buffer.end(), uint8_t{0});
        std::fill(front_buffer.begin(), front_buffer.end(), uint8_t{0});
    }
}

void GbaPpu::save_state(std::vector<uint8_t>& out) const
{
    out.reserve(out.size() + kPpuStatePayloadBytes);
    ostrel::snapshot_put_u32(out, line);
    ostrel::snapshot_put_u32(out, dot);
    ostrel::snapshot_put_u32(out, cycle_residue);
    out.push_back(static_cast<uint8_t>(vcount));
    out.push_back(static_cast<uint8_t>(vcount >> 8));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(frame_counter));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(frame_counter >> 32));
    out.push_back(frame_ready);

    const size_t stride = size_t{frame_width()} * 3;
    const uint8_t* src = front_buffer.data() + size_t{margin_top} * stride + size_t{margin_left} * 3;
    for (uint32_t y = 0; y < kPpuScreenHeight; ++y, src += stride) out.insert(out.end(), src, src + kScreenRowBytes);
}

void GbaPpu::load_state(ostrel::SectionReader& in)
{
    ppu_clear_render_hooks();
    frame_changed();
    const uint32_t saved_line = in.u32();
    const uint32_t saved_dot = in.u32();
    const uint32_t saved_residue = in.u32();
    vcount = in.u16();
    frame_counter = in.u64();
    const bool ready = in.u8() != 0;

    // A damaged payload must not leave the clock where step never reaches a line end
    // or a frame wrap, nor a residue that would skip frames in one step.
    line = std::min(saved_line, kLastLine);
    dot = std::min(saved_dot, kLastDot);
    cycle_residue = std::min(saved_residue, kPpuCyclesPerDot - 1);

    if (!has_margins()) {
        frame_ready = ready ? 1 : 0;
        // Without margins the screen area is the first 115,200 bytes of the buffer.
        in.block(front_buffer.data(), kPpuScreenBytes);
        std::memcpy(back_buffer.data(), front_buffer.data(), kPpuScreenBytes);
    } else {
        std::vector<uint8_t> image(kPpuScreenBytes);
        in.block(image.data(), image.size());
        const size_t stride = size_t{frame_width()} * 3;
        uint8_t* dst = back_buffer.data() + size_t{margin_top} * stride + size_t{margin_left} * 3;
        for (uint32_t y = 0; y < kPpuScreenHeight; ++y, dst += stride)
            std::memcpy(dst, image.data() + size_t{y} * kScreenRowBytes, kScreenRowBytes);
        frame_ready = 0;
        g_ppu_pillarbox = g_ppu_margin_tiles_enabled == 0 ? 1 : 0;
        g_ppu_blank_left = 0;
        g_ppu_blank_right = 0;
    }
    affine[0] = PpuAffineLatch{};
    affine[1] = PpuAffineLatch{};
}

bool GbaPpu::state_in_range(ostrel::SectionReader in)
{
    const uint32_t saved_line = in.u32();
    if (in.ok && saved_line > kLastLine) return false;
    const uint32_t saved_dot = in.u32();
    if (in.ok && saved_dot > kLastDot) return false;
    const uint32_t saved_residue = in.u32();
    if (in.ok && saved_residue >= kPpuCyclesPerDot) return false;
    const uint16_t saved_vcount = in.u16();
    return !(in.ok && saved_vcount > kLastLine);
}

}  // namespace gba
