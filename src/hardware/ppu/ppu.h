// Picture processing unit: dot/line clock and its events, BG2/BG3 affine
// reference-point latches, the working and completed frame buffers, the
// extended-view margins and the PPU0 savestate payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "hardware/ppu/ppu_geometry.h"
#include "hardware/snapshot_section.h"

namespace gba {

class GbaPpu;
class PpuLineCache;
struct VideoMemoryMarks;

// PPU0 payload: clock fields (23 bytes) followed by the 240 x 160 screen area.
inline constexpr size_t kPpuStateHeaderBytes = 23;
inline constexpr size_t kPpuStatePayloadBytes = kPpuStateHeaderBytes + kPpuScreenBytes;  // 115,223

// Allocator for the frame buffers: 32-byte aligned so row copies can use wide stores.
template <typename T>
struct PpuAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{32};

    PpuAlignedAllocator() = default;
    template <typename U>
    PpuAlignedAllocator(const PpuAlignedAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlign); }

    template <typename U>
    bool operator==(const PpuAlignedAllocator<U>&) const noexcept
    {
        return true;
    }
};

using PpuFrameBuffer = std::vector<uint8_t, PpuAlignedAllocator<uint8_t>>;

// Events reported by one GbaPpu::step.
struct PpuEvents {
    uint8_t vblank_start = 0;  // the clock entered line 160
    uint8_t hblank = 0;        // the clock entered dot 252
    uint8_t vcount_match = 0;  // a new line's number equals the compare value
    uint8_t frame_start = 0;   // line 227 wrapped to 0
};

// BG2/BG3 internal reference point (20.8 fixed point).
struct PpuAffineLatch {
    int32_t x = 0;
    int32_t y = 0;
    uint8_t x_valid = 0;
    uint8_t y_valid = 0;
    uint8_t x_reload = 0;
    uint8_t y_reload = 0;
};

// Optional observer of the PPU's drawing.
class PpuObserver {
public:
    virtual ~PpuObserver() = default;
    // Start of every render_scanline, with its arguments.
    virtual void on_scanline(GbaPpu& ppu, uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                             const uint8_t* oam, const uint8_t* palette) = 0;
    // After every publication of a frame.
    virtual void on_frame_end() = 0;
};

class GbaPpu {
public:
    GbaPpu();
    ~GbaPpu();
    GbaPpu(const GbaPpu&) = delete;
    GbaPpu& operator=(const GbaPpu&) = delete;

    // Advances the clock by `cycles`; `compare` is DISPSTAT bits 8-15.
    PpuEvents* step(PpuEvents* out, uint32_t cycles, uint16_t compare)
    {
        // Cycles into the current line after the step; 64-bit so a huge step cannot wrap.
        uint64_t pos = uint64_t{dot} * kPpuCyclesPerDot + cycle_residue + cycles;
        PpuEvents ev{};
        if (pos < kPpuCyclesPerLine) {
            // Within the line: at most its hblank.
            ev.hblank = dot < kPpuHblankDot && pos >= kPpuHblankDot * kPpuCyclesPerDot;
        } else if (pos < 2 * kPpuCyclesPerLine && line + 1 != kPpuVblankLine && line + 1 < kPpuLinesPerFrame) {
            // Into the next line, which starts neither vblank nor a frame.
            pos -= kPpuCyclesPerLine;
            ev.hblank = dot < kPpuHblankDot || pos >= kPpuHblankDot * kPpuCyclesPerDot;
            line += 1;
            vcount = static_cast<uint16_t>(line);
            ev.vcount_match = line == compare;
        } else {
            return step_lines(out, pos, compare);
        }
        dot = static_cast<uint32_t>(pos / kPpuCyclesPerDot);
        cycle_residue = static_cast<uint32_t>(pos % kPpuCyclesPerDot);
        *out = ev;
        return out;
    }
    // Cycles until the next hblank or line end (at least 1).
    uint32_t cycles_until_event() const
    {
        const uint64_t pos = uint64_t{dot} * kPpuCyclesPerDot + cycle_residue;
        const uint64_t target = dot < kPpuHblankDot ? kPpuHblankDot * kPpuCyclesPerDot : kPpuCyclesPerLine;
        return target > pos ? static_cast<uint32_t>(target - pos) : 1u;
    }

    // Draws one screen line into the working frame (scheduler, at hblank of lines 0-159).
    void render_scanline(uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
                         const uint8_t* palette);
    // Publishes the working frame (scheduler, at vblank start).
    void end_frame();
    // Marks BG2 (bg 2) or BG3 (bg 3) for a reload of its X (y false) or Y reference point.
    void request_affine_reload(uint32_t bg, bool y);
    // Stores the margins, clamped to 328 left/right and 352 top/bottom.
    void set_margins(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom);

    // Draws a whole frame into `out` from one register state; PPU buffers and latches untouched.
    void render_frame(uint8_t* out, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
                      const uint8_t* palette) const;
    // The same drawing into back_buffer, then published like end_frame.
    void render_full_frame(uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
                           const uint8_t* palette);
    // Takes the other PPU's affine latches, then render_scanline.
    void render_scanline_synced(const GbaPpu& other, uint32_t line, uint16_t dispcnt, const uint8_t* io,
                                const uint8_t* vram, const uint8_t* oam, const uint8_t* palette);

    void reset();
    void set_double_buffer(bool on);

    // PPU0 payload.
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& in);
    // False when a field the payload holds lies outside what load_state can
    // take as it is (line, dot, residue); missing fields pass.
    static bool state_in_range(ostrel::SectionReader in);

    // Applies the affine latches for `line` and fills `regs` (kPpuLineRegisterBytes) with the
    // register snapshot the line is drawn from. Part of render_scanline.
    void latch_line_registers(uint32_t line, const uint8_t* io, uint8_t* regs);

    // The write marks of the bus whose memories the lines are drawn from (null: none). A line
    // drawn from those memories is kept without comparing what it read while nothing it read
    // was written; other memories are compared.
    void follow_writes(VideoMemoryMarks* marks);
    // Whether lines are kept from frame to frame (on after construction); off, every line is
    // drawn.
    void keep_lines(bool on);

    // Frame geometry under the current margins.
    uint32_t frame_width() const { return kPpuScreenWidth + margin_left + margin_right; }
    uint32_t frame_height() const { return kPpuScreenHeight + margin_top + margin_bottom; }
    size_t frame_bytes() const { return size_t{frame_width()} * frame_height() * 3; }
    bool has_margins() const { return (margin_left | margin_right | margin_top | margin_bottom) != 0; }

    // Fields, in this order. The I/O block reads line, dot and vcount; the session
    // reads front_buffer and frame_ready.
    PpuObserver* observer = nullptr;
    uint8_t double_buffered = 1;
    uint32_t line = 0;           // 0-227
    uint32_t dot = 0;            // 0-307
    uint32_t cycle_residue = 0;  // below 4 after step
    uint16_t vcount = 0;         // equal to line
    uint64_t frame_counter = 0;
    PpuFrameBuffer back_buffer;   // working frame
    PpuFrameBuffer front_buffer;  // completed frame
    uint8_t frame_ready = 0;
    PpuAffineLatch affine[2];  // BG2, BG3
    uint32_t margin_left = 0;
    uint32_t margin_right = 0;
    uint32_t margin_top = 0;
    uint32_t margin_bottom = 0;

private:
    // The part of step that reaches a line end; `pos` is step's cycles into the line.
    PpuEvents* step_lines(PpuEvents* out, uint64_t pos, uint16_t compare);
    void draw_frame_rows(uint8_t* out, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram, const uint8_t* oam,
                         const uint8_t* palette) const;
    void publish();
    // The working frame changed other than line by line: no line is kept and
    // the next publication copies it.
    void frame_changed();

    // The lines of the working frame that need not be drawn again.
    std::unique_ptr<PpuLineCache> lines_;
    uint8_t back_changed_ = 1;   // a line was drawn since the last publication
    uint8_t front_matches_ = 0;  // the completed frame holds the working one
};

// Line renderers. ppu_draw_line draws screen line `line` (0-159; others ignored) into a
// 240-pixel-wide frame; ppu_draw_line_wide draws frame row `top` + `row` of a `width`-pixel
// frame whose screen sits at column `left`.
void ppu_draw_line(uint8_t* frame, uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                   const uint8_t* oam, const uint8_t* palette);
void ppu_draw_line_wide(uint8_t* frame, int32_t row, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                        const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t left, uint32_t top);

// Whether the line kernels run in their portable form even where the CPU has wider vectors
// (tests compare the two; the pictures are the same).
void ppu_use_portable_kernels(bool on);

// --- render extension hooks ---------------------------------------------------------

// A small image blended over the backgrounds (version 1; anything invalid disables it).
struct PpuSpriteOverlay {
    uint32_t version = 1;
    const uint16_t* colors = nullptr;  // 15-bit colours, `stride` per row
    const uint8_t* alphas = nullptr;   // 0-16 per pixel, same layout
    int16_t x = 0;                     // screen position
    int16_t y = 0;
    uint16_t width = 0;   // 1-64
    uint16_t height = 0;  // 1-64
    uint16_t stride = 0;  // width..64
    uint16_t reserved16 = 0;
    uint32_t reserved32 = 0;
};

// Moves, scales or hides objects and keeps chosen background pixels over a frame override
// (version 9; ppu_object_transform_valid checks every field).
struct PpuObjectTransform {
    uint32_t version = 9;
    int16_t src_x = 0;
    int16_t src_y = 0;
    int16_t dst_x = 0;
    int16_t dst_y = 0;
    uint16_t half_width = 0;   // at most 240
    uint16_t half_height = 0;  // at most 160
    uint8_t flags = 0;         // below 64
    uint16_t tiles_a_start = 0;
    uint16_t tiles_a_count = 0;
    uint16_t tiles_b_start = 0;
    uint16_t tiles_b_count = 0;
    uint16_t scale = 0;  // 0, or 128-256 with flags bit 2
    uint16_t reserved0 = 0;
    uint64_t obj_mask_lo = 0;  // OAM indices 0-63
    uint64_t obj_mask_hi = 0;  // OAM indices 64-127
    uint8_t bg_mask = 0;       // at most 15
    uint8_t bg_keep = 0;       // 0 or 1
    uint16_t reserved1 = 0;
    uint16_t tile_rect_x = 0, tile_rect_y = 0, tile_rect_w = 0, tile_rect_h = 0;          // tiles
    uint16_t screen_rect_x = 0, screen_rect_y = 0, screen_rect_w = 0, screen_rect_h = 0;  // pixels
};

// One object pixel supplied for the margins of the extended frame.
struct PpuMarginObjectPixel {
    uint16_t color;            // bit 15 set: no pixel
    uint8_t priority;          // 0-3; larger: no pixel
    uint8_t order;             // low 7 bits used
    uint8_t semi_transparent;  // 1: yes
    uint8_t unused;
};
static_assert(sizeof(PpuMarginObjectPixel) == 6);

// What the object transform does with one object.
enum class PpuObjectAction : uint8_t { kDraw, kHide, kMove };

struct PpuObjectPlacement {
    PpuObjectAction action = PpuObjectAction::kDraw;
    int32_t x = 0;  // moved position (kMove)
    int32_t y = 0;
    uint32_t scale = 256;  // size factor / 256 for moved regular objects
};

bool ppu_object_transform_valid(const PpuObjectTransform* t);
// `width` x `height` is the object's box on screen (doubled for double-size affine objects).
PpuObjectPlacement ppu_object_transform_apply(const PpuObjectTransform* t, int32_t x, int32_t y, uint32_t width,
                                              uint32_t height, uint32_t tile, bool affine, uint32_t index);
bool ppu_sprite_overlay_valid(const PpuSpriteOverlay* o);

}  // namespace gba

extern "C" {
// Render hooks cleared by GbaPpu::reset and GbaPpu::load_state.
extern const uint16_t (*g_ppu_frame_override)[160][240];
extern const gba::PpuObjectTransform* g_ppu_object_transform;
extern const gba::PpuSpriteOverlay* g_ppu_sprite_overlay;

void ppu_set_frame_override(const uint16_t (*image)[160][240]);
const uint16_t (*ppu_frame_override(void))[160][240];
void ppu_set_object_transform(const gba::PpuObjectTransform* t);
const gba::PpuObjectTransform* ppu_object_transform(void);
void ppu_set_sprite_overlay(const gba::PpuSpriteOverlay* o);
const gba::PpuSpriteOverlay* ppu_sprite_overlay(void);
void ppu_clear_render_hooks(void);

// Object placement and margin hooks of the extended frame.
extern int (*g_ppu_obj_place_hook)(uint32_t index, uint16_t attr0, uint16_t attr1, uint16_t attr2, int32_t* x);
extern int (*g_ppu_obj_x_hook)(uint32_t x9, int32_t* x);
extern const gba::PpuMarginObjectPixel* (*g_ppu_margin_object_hook)(int32_t row, int32_t* x0, int32_t* count);
// Background source remapping (text backgrounds of the extended frame); masks select backgrounds.
extern int (*g_ppu_bg_row_remap_hook)(uint32_t bg, int32_t sx, int32_t y, int32_t* sx_out, int32_t* y_out);
extern int32_t g_ppu_bg_row_remap_mask;
extern int (*g_ppu_bg_pixel_remap_hook)(uint32_t bg, int32_t column, int32_t row, int32_t* sx_out);
extern int32_t g_ppu_bg_pixel_remap_mask;
// Bilinear filtering of affine backgrounds, per background and row.
extern int32_t g_ppu_affine_filter;
extern int (*g_ppu_affine_filter_hook)(uint32_t bg, int32_t row);

// Extended-view globals.
// Margin-tile provider: 1 draws *entry, 2 the map's own wrapped entry, anything else nothing.
extern int (*g_ppu_margin_tile_hook)(int layer, int x, int y, uint16_t* entry);
extern int32_t g_ppu_margin_tiles_enabled;
extern int32_t g_ppu_pillarbox;
extern int32_t g_ppu_wide_extent;  // -1: the view's own left margin
extern int32_t g_ppu_margin_window_clamp;
extern int32_t g_ppu_obj_screen_clip;
extern int32_t g_ppu_blank_left;
extern int32_t g_ppu_blank_right;
// Smallest priority key drawn per visible line and frame column (0x7FFF: none).
extern int32_t g_ppu_depth_map_enabled;
extern uint16_t g_ppu_depth_map[160][896];
}
