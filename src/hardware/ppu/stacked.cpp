// Stacked lines: screen lines of text backgrounds and objects (no window, render hook or
// depth map) drawn without pixel records. Each background's row is decoded into colours and
// transparency masks, the objects into a front and a second object lane per column, and every
// column's two front-most layers are then picked, blended and widened a group of columns at a
// time (sixteen with AVX2, eight in the portable kernels). The kernels are compiled for AVX2
// (picked when the CPU has it) and for the baseline.
#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PPU_STACKED_AVX2 1
#else
#define PPU_STACKED_AVX2 0
#endif

#include "hardware/ppu/ppu.h"
#include "hardware/ppu/render_internal.h"

namespace gba {
namespace {

// Lanes of the two front-most layers of a column: the priority key (smaller is in front) in
// bits 4-14 and in bits 0-2 whether the layer is a first target, a second target (and
// drawn), and an object. Keys never tie, so comparing lanes compares keys.
inline constexpr uint16_t kLaneFirst = 1;
inline constexpr uint16_t kLaneSecond = 2;
inline constexpr uint16_t kLaneObject = 4;
inline constexpr uint16_t kLaneBackdrop = 0x7E00;  // behind every background and object
inline constexpr uint16_t kLaneEmpty = 0x7FF0;     // under the backdrop: nothing to blend with
inline constexpr uint16_t kLaneNone = 0x7FFF;      // no object texel

// A row starting inside a tile touches at most 31 tiles (the AVX2 kernels decode 32); object
// tiles may reach a tile past either edge of the screen.
inline constexpr uint32_t kStackedLayerColumns = 32 * 8;
inline constexpr uint32_t kStackedSlack = 8;
inline constexpr uint32_t kStackedColumns = kPpuScreenWidth + 2 * kStackedSlack;

// The palette's 16-colour banks (BG 0-15, OBJ 16-31) split into low and high bytes, the tables
// of byte shuffles; rebuilt when the palette differs from the copy.
struct SplitPalette {
    bool built = false;
    uint8_t copy[1024];
    alignas(16) uint8_t lo[32][16];
    alignas(16) uint8_t hi[32][16];

    void follow(const uint8_t* palette)
    {
        if (built && std::memcmp(copy, palette, sizeof copy) == 0) return;
        built = true;
        std::memcpy(copy, palette, sizeof copy);
        for (uint32_t i = 0; i < 512; ++i) {
            lo[i / 16][i % 16] = palette[2 * i];
            hi[i / 16][i % 16] = palette[2 * i + 1];
        }
    }
};

thread_local SplitPalette t_split;

struct StackedLine {
    uint8_t* out = nullptr;
    const uint8_t* io = nullptr;
    const uint8_t* vram = nullptr;
    const uint8_t* oam = nullptr;
    const uint8_t* palette = nullptr;
    int32_t line = 0;
    uint16_t dispcnt = 0, bldcnt = 0;
    uint32_t count = 0;                   // text backgrounds
    uint32_t order[4];                    // their numbers, back to front
    const PpuObject* objects = nullptr;   // null: no object on the line
    uint64_t mask[2] = {0, 0};            // the line's objects
    const SplitPalette* split = nullptr;  // the AVX2 kernels' tables
};

struct StackedLayers {
    uint16_t backdrop_lane = 0;
    uint16_t lane[4] = {};
    uint32_t shift[4] = {};  // column c of layer i is entry c + shift[i]
};

// Rows of one line: each layer's colours and transparency masks (all ones where transparent),
// and the colour and lane of the front object and the lane of the second one per column
// (column c at entry c + kStackedSlack).
struct StackedBuffers {
    alignas(32) uint16_t color[4][kStackedLayerColumns];
    alignas(32) uint16_t clear[4][kStackedLayerColumns];
    alignas(16) uint16_t object_color[kStackedColumns];
    alignas(16) uint16_t object_lane[kStackedColumns];
    alignas(16) uint16_t second_lane[kStackedColumns];
};

uint16_t background_lane(const uint8_t* io, uint16_t bldcnt, uint32_t n)
{
    const uint32_t key = static_cast<uint32_t>(ppu_background_key(io, n));
    return static_cast<uint16_t>(key << 4 | ((bldcnt >> n) & 1) * kLaneFirst | ((bldcnt >> (8 + n)) & 1) * kLaneSecond);
}

}  // namespace
}  // namespace gba

#define PPU_KERNEL_NS portable
#define PPU_KERNEL_TARGET
#define PPU_KERNEL_AVX2 0
#include "hardware/ppu/stacked_kernels.h"
#undef PPU_KERNEL_NS
#undef PPU_KERNEL_TARGET
#undef PPU_KERNEL_AVX2

#if PPU_STACKED_AVX2
#define PPU_KERNEL_NS avx2
#define PPU_KERNEL_TARGET __attribute__((target("avx2")))
#define PPU_KERNEL_AVX2 1
#include "hardware/ppu/stacked_kernels.h"
#undef PPU_KERNEL_NS
#undef PPU_KERNEL_TARGET
#undef PPU_KERNEL_AVX2
#endif

namespace gba {
namespace {

bool cpu_has_avx2()
{
#if PPU_STACKED_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool g_portable_kernels = false;

}  // namespace

void ppu_use_portable_kernels(bool on)
{
    g_portable_kernels = on;
}

bool ppu_draw_stacked_line(uint8_t* out, uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                           const uint8_t* oam, const uint8_t* palette)
{
    const uint32_t mode = dispcnt & 7;
    if (mode > 1 || (dispcnt & 0xE000) != 0 || (mode == 1 && (dispcnt & 0x0400))) return false;
    if (g_ppu_depth_map_enabled || g_ppu_frame_override != nullptr || g_ppu_sprite_overlay != nullptr ||
        g_ppu_object_transform != nullptr)
        return false;
    StackedLine s;
    s.out = out;
    s.io = io;
    s.vram = vram;
    s.oam = oam;
    s.palette = palette;
    s.line = static_cast<int32_t>(line);
    s.dispcnt = dispcnt;
    s.bldcnt = ppu_rd16(io + 0x50);
    if (dispcnt & 0x1000) {
        const PpuObject* objects = ppu_drawn_objects(oam, dispcnt, s.line, s.mask);
        if ((s.mask[0] | s.mask[1]) != 0) s.objects = objects;
    }
    if (s.objects == nullptr) {
        // Lines with no colour effect that could apply go the straight way.
        const uint32_t blend_mode = (s.bldcnt >> 6) & 3;
        if ((s.bldcnt & 0x3F) == 0 || !(blend_mode == 1 || (blend_mode >= 2 && (ppu_rd16(io + 0x54) & 31) != 0)))
            return false;
    }
    s.count = ppu_background_order(dispcnt, io, mode, true, s.order);
    static const bool kAvx2 = cpu_has_avx2();
#if PPU_STACKED_AVX2
    if (kAvx2 && !g_portable_kernels) {
        t_split.follow(palette);
        s.split = &t_split;
        avx2::draw(s);
        return true;
    }
#endif
    (void)kAvx2;
    portable::draw(s);
    return true;
}

}  // namespace gba
