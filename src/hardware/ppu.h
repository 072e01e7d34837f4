// Picture processing unit: dot/line clock and its events, BG2/BG3 affine
// reference-point latches, the working and completed frame buffers, the
// extended-view margins and the PPU0 savestate payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "tools/snapshot_section.h"

namespace gba {

class GbaPpu;
struct PpuObjectTransform;  // render extension hooks (defined with the renderer)
struct PpuSpriteOverlay;

// Screen and clock geometry.
inline constexpr uint32_t kPpuScreenWidth = 240;
inline constexpr uint32_t kPpuScreenHeight = 160;
inline constexpr uint32_t kPpuCyclesPerDot = 4;
inline constexpr uint32_t kPpuDotsPerLine = 308;
inline constexpr uint32_t kPpuHblankDot = 252;
inline constexpr uint32_t kPpuLinesPerFrame = 228;
inline constexpr uint32_t kPpuVblankLine = 160;
inline constexpr uint32_t kPpuCyclesPerLine = kPpuCyclesPerDot * kPpuDotsPerLine;      // 1,232
inline constexpr uint32_t kPpuCyclesPerFrame = kPpuCyclesPerLine * kPpuLinesPerFrame;  // 280,896

// Extended-view limits: a frame never exceeds 896 x 864 pixels.
inline constexpr uint32_t kPpuMaxMarginX = 328;
inline constexpr uint32_t kPpuMaxMarginY = 352;
inline constexpr uint32_t kPpuMaxFrameWidth = kPpuScreenWidth + 2 * kPpuMaxMarginX;    // 896
inline constexpr uint32_t kPpuMaxFrameHeight = kPpuScreenHeight + 2 * kPpuMaxMarginY;  // 864
inline constexpr size_t kPpuFrameBufferBytes = size_t{kPpuMaxFrameWidth} * kPpuMaxFrameHeight * 3;
inline constexpr size_t kPpuScreenBytes = size_t{kPpuScreenWidth} * kPpuScreenHeight * 3;  // 115,200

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
    PpuAlignedAllocator(const PpuAlignedAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlign); }

    template <typename U>
    bool operator==(const PpuAlignedAllocator<U>&) const noexcept { return true; }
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
    virtual void on_scanline(GbaPpu& ppu, uint32_t line, uint16_t dispcnt, const uint8_t* io,
                             const uint8_t* vram, const uint8_t* oam, const uint8_t* palette) = 0;
    // After every publication of a frame.
    virtual void on_frame_end() = 0;
};

// Number of I/O bytes (0x00-0x5F) that one drawn line takes from the register image.
inline constexpr size_t kPpuLineRegisterBytes = 0x60;

class GbaPpu {
public:
    GbaPpu();
    ~GbaPpu();
    GbaPpu(const GbaPpu&) = delete;
    GbaPpu& operator=(const GbaPpu&) = delete;

    // Advances the clock by `cycles`; `compare` is DISPSTAT bits 8-15.
    PpuEvents* step(PpuEvents* out, uint32_t cycles, uint16_t compare);
    // Cycles until the next hblank or line end (at least 1).
    uint32_t cycles_until_event() const;

    // Draws one screen line into the working frame (scheduler, at hblank of lines 0-159).
    void render_scanline(uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                         const uint8_t* oam, const uint8_t* palette);
    // Publishes the working frame (scheduler, at vblank start).
    void end_frame();
    // Marks BG2 (bg 2) or BG3 (bg 3) for a reload of its X (y false) or Y reference point.
    void request_affine_reload(uint32_t bg, bool y);
    // Stores the margins, clamped to 328 left/right and 352 top/bottom.
    void set_margins(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom);

    // Draws a whole frame into `out` from one register state; PPU buffers and latches untouched.
    void render_frame(uint8_t* out, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                      const uint8_t* oam, const uint8_t* palette) const;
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

    // Applies the affine latches for `line` and fills `regs` (kPpuLineRegisterBytes) with the
    // register snapshot the line is drawn from. Part of render_scanline.
    void latch_line_registers(uint32_t line, const uint8_t* io, uint8_t* regs);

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
    void draw_frame_rows(uint8_t* out, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                         const uint8_t* oam, const uint8_t* palette) const;
    void publish();
};

// Line renderers. ppu_draw_line draws screen line `line` (0-159; others ignored) into a
// 240-pixel-wide frame; ppu_draw_line_wide draws frame row `top` + `row` of a `width`-pixel
// frame whose screen sits at column `left`.
void ppu_draw_line(uint8_t* frame, uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                   const uint8_t* oam, const uint8_t* palette);
void ppu_draw_line_wide(uint8_t* frame, int32_t row, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                        const uint8_t* oam, const uint8_t* palette, uint32_t width, uint32_t left, uint32_t top);

}  // namespace gba

extern "C" {
// Render hooks cleared by GbaPpu::reset and GbaPpu::load_state.
extern const uint16_t (*g_ppu_frame_override)[160][240];
extern const gba::PpuObjectTransform* g_ppu_object_transform;
extern const gba::PpuSpriteOverlay* g_ppu_sprite_overlay;
// Extended-view flags that a PPU0 load with margins sets.
extern int32_t g_ppu_margin_tiles_enabled;
extern int32_t g_ppu_pillarbox;
extern int32_t g_ppu_blank_left;
extern int32_t g_ppu_blank_right;
}
