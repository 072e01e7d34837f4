// Small synthetic video-memory images for the line-renderer tests: register image, VRAM,
// OAM and palette, helpers that write tiles, maps and objects the way the hardware lays
// them out, and a fixture that resets the renderer's process-wide globals.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "hardware/ppu/ppu.h"

namespace ppu_test {

using Rgb = std::array<uint8_t, 3>;

// A 15-bit colour widened to 8 bits per channel.
inline Rgb rgb(uint16_t c)
{
    // Copies the top three bits into the low ones so the full range is reached: 31 becomes 248 | 7
    // = 255, 16 becomes 128 | 4 = 132, and 0 stays 0.
    auto w = [](uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); };
    return {w(c & 31), w((c >> 5) & 31), w((c >> 10) & 31)};
}

inline constexpr uint16_t bgr(uint32_t r, uint32_t g, uint32_t b)
{
    // Channels are not masked, so each must be 0 to 31; a larger red would spill into green. Bit
    // 15 stays clear for values in range.
    return static_cast<uint16_t>(r | (g << 5) | (b << 10));
}

inline constexpr Rgb kBlack = {0, 0, 0};
inline constexpr Rgb kWhite = {255, 255, 255};

// Runs before and after each test of the fixture, so a hook or setting changed by one test cannot
// leak into the next. A renderer global that tests modify needs its default restored here too. Not
// all defaults are zero: the remap masks return to 0xF and the wide extent to -1.
inline void clear_ppu_globals()
{
    g_ppu_frame_override = nullptr;
    g_ppu_object_transform = nullptr;
    g_ppu_sprite_overlay = nullptr;
    g_ppu_obj_place_hook = nullptr;
    g_ppu_obj_x_hook = nullptr;
    g_ppu_margin_object_hook = nullptr;
    g_ppu_bg_row_remap_hook = nullptr;
    g_ppu_bg_row_remap_mask = 0xF;
    g_ppu_bg_pixel_remap_hook = nullptr;
    g_ppu_bg_pixel_remap_mask = 0xF;
    g_ppu_affine_filter = 0;
    g_ppu_affine_filter_hook = nullptr;
    g_ppu_margin_tile_hook = nullptr;
    g_ppu_margin_tiles_enabled = 0;
    g_ppu_pillarbox = 0;
    g_ppu_wide_extent = -1;
    g_ppu_margin_window_clamp = 0;
    g_ppu_obj_screen_clip = 0;
    g_ppu_blank_left = 0;
    g_ppu_blank_right = 0;
    g_ppu_depth_map_enabled = 0;
    gba::ppu_use_portable_kernels(false);
}

// Owns one complete set of inputs plus the output frame. The writers index the vectors without
// bounds checks, so offsets must stay inside each image.
struct Scene {
    std::vector<uint8_t> io = std::vector<uint8_t>(1024, 0);
    std::vector<uint8_t> vram = std::vector<uint8_t>(0x18000, 0);
    std::vector<uint8_t> oam = std::vector<uint8_t>(1024, 0);
    std::vector<uint8_t> palette = std::vector<uint8_t>(1024, 0);
    // The 0xA5 fill is neither black nor white, so bytes that no draw has written can be told
    // apart from those colours.
    std::vector<uint8_t> frame = std::vector<uint8_t>(gba::kPpuFrameBufferBytes, 0xA5);
    // Handed to the renderer as its own argument; writing offset 0 through reg() does not change
    // it.
    uint16_t dispcnt = 0;

    // Stores the low byte first: reg(0x08, 0x1234) puts 0x34 at 0x08 and 0x12 at 0x09.
    void reg(uint32_t off, uint16_t v)
    {
        io[off] = static_cast<uint8_t>(v);
        io[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    void reg32(uint32_t off, uint32_t v)
    {
        reg(off, static_cast<uint16_t>(v));
        reg(off + 2, static_cast<uint16_t>(v >> 16));
    }
    void vram16(uint32_t off, uint16_t v)
    {
        vram[off] = static_cast<uint8_t>(v);
        vram[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Indices run from 0 to 511 across the 1024 bytes; the object colours are the upper 256.
    void bg_color(uint32_t index, uint16_t c)
    {
        palette[index * 2] = static_cast<uint8_t>(c);
        palette[index * 2 + 1] = static_cast<uint8_t>(c >> 8);
    }
    void obj_color(uint32_t index, uint16_t c) { bg_color(256 + index, c); }
    void backdrop(uint16_t c) { bg_color(0, c); }

    // 4-bit tile pixel (char base in 16 KiB blocks).
    void tile4(uint32_t char_base, uint32_t tile, uint32_t x, uint32_t y, uint32_t nibble)
    {
        // Two pixels share a byte, the even column in the low nibble. Tile 1, x 3, y 2 is byte 32
        // + 8 + 1 = 41, high nibble. The neighbouring pixel is preserved, so pixels can be set in
        // any order; nibble must not exceed 15.
        uint8_t& b = vram[char_base * 0x4000 + tile * 32 + y * 4 + x / 2];
        b = (x & 1) ? static_cast<uint8_t>((b & 0x0F) | (nibble << 4)) : static_cast<uint8_t>((b & 0xF0) | nibble);
    }
    void tile8(uint32_t char_base, uint32_t tile, uint32_t x, uint32_t y, uint8_t index)
    {
        vram[char_base * 0x4000 + tile * 64 + y * 8 + x] = index;
    }
    void solid_tile4(uint32_t char_base, uint32_t tile, uint32_t nibble)
    {
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) tile4(char_base, tile, x, y, nibble);
    }
    void solid_tile8(uint32_t char_base, uint32_t tile, uint8_t index)
    {
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) tile8(char_base, tile, x, y, index);
    }
    // Text map entry at cell (cx, cy) of 2 KiB screen block `block`.
    void map(uint32_t block, uint32_t cx, uint32_t cy, uint16_t entry)
    {
        // Maps larger than 32x32 cells continue in the following blocks, so the caller picks the
        // block. Block 8, cell (3, 2) is 16384 + 67 * 2 = 16518.
        vram16(block * 2048 + (cy * 32 + cx) * 2, entry);
    }
    void fill_map(uint32_t block, uint16_t entry)
    {
        for (uint32_t i = 0; i < 1024; ++i) vram16(block * 2048 + i * 2, entry);
    }

    // Object tiles live at 0x10000 in 32-byte units.
    void obj_tile4(uint32_t tile, uint32_t x, uint32_t y, uint32_t nibble)
    {
        uint8_t& b = vram[0x10000 + tile * 32 + y * 4 + x / 2];
        b = (x & 1) ? static_cast<uint8_t>((b & 0x0F) | (nibble << 4)) : static_cast<uint8_t>((b & 0xF0) | nibble);
    }
    void obj_tile8(uint32_t tile, uint32_t x, uint32_t y, uint8_t index)
    {
        // Tile numbers still count 32-byte units although this tile takes 64 bytes, so it also
        // occupies the next number. tile8() steps by 64 instead.
        vram[0x10000 + tile * 32 + y * 8 + x] = index;
    }
    void solid_obj_tile4(uint32_t tile, uint32_t nibble)
    {
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) obj_tile4(tile, x, y, nibble);
    }
    void object(uint32_t i, uint16_t a0, uint16_t a1, uint16_t a2)
    {
        // Bytes 6 and 7 are left alone because affine_group() keeps its parameters there; the two
        // can be called in either order.
        uint8_t* e = oam.data() + i * 8;
        e[0] = static_cast<uint8_t>(a0);
        e[1] = static_cast<uint8_t>(a0 >> 8);
        e[2] = static_cast<uint8_t>(a1);
        e[3] = static_cast<uint8_t>(a1 >> 8);
        e[4] = static_cast<uint8_t>(a2);
        e[5] = static_cast<uint8_t>(a2 >> 8);
    }
    void affine_group(uint32_t g, int16_t pa, int16_t pb, int16_t pc, int16_t pd)
    {
        const int16_t v[4] = {pa, pb, pc, pd};
        for (int k = 0; k < 4; ++k) {
            // A group is spread over the last two bytes of four consecutive entries: group 1 uses
            // bytes 38, 46, 54 and 62. g must be below 32.
            oam[g * 32 + 6 + k * 8] = static_cast<uint8_t>(v[k]);
            oam[g * 32 + 7 + k * 8] = static_cast<uint8_t>(static_cast<uint16_t>(v[k]) >> 8);
        }
    }
    // Hides every OAM entry (disabled regular objects).
    void hide_all_objects()
    {
        // Overwrites attributes 0 to 2 of all 128 entries, so call it before placing objects.
        for (uint32_t i = 0; i < 128; ++i) object(i, 0x0200, 0, 0);
    }

    // Identity transform for BG2 / BG3 (PA = PD = 1.0).
    void affine_identity(uint32_t bg)
    {
        // The reference point is not touched, so an earlier offset remains in effect. Any bg other
        // than 2 selects the BG3 registers.
        const uint32_t base = bg == 2 ? 0x20 : 0x30;
        reg(base + 0, 0x100);
        reg(base + 2, 0);
        reg(base + 4, 0);
        reg(base + 6, 0x100);
    }

    // Draws screen line `line` (240-pixel frame) and returns pixel x.
    void draw(uint32_t line)
    {
        gba::ppu_draw_line(frame.data(), line, dispcnt, io.data(), vram.data(), oam.data(), palette.data());
    }
    Rgb px(uint32_t line, uint32_t x) const
    {
        // Assumes rows of 240 pixels; frames drawn by draw_wide() must be read with wide_px().
        const uint8_t* p = frame.data() + (size_t{line} * 240 + x) * 3;
        return {p[0], p[1], p[2]};
    }
    Rgb line_px(uint32_t line, uint32_t x)
    {
        // Redraws on each call, so register or memory changes made since the last draw are
        // reflected.
        draw(line);
        return px(line, x);
    }

    // Extended frame of `width` columns: draw row `row` with the screen at `left`, `top` rows above it.
    void draw_wide(int32_t row, uint32_t width, uint32_t left, uint32_t top)
    {
        gba::ppu_draw_line_wide(frame.data(), row, dispcnt, io.data(), vram.data(), oam.data(), palette.data(), width,
                                left, top);
    }
    Rgb wide_px(int32_t row, uint32_t width, uint32_t top, uint32_t col) const
    {
        // Row may be negative for the margin above the screen, hence the signed sum: row -2 with
        // top 4 is frame row 2. Width and top must match those given to draw_wide().
        const uint8_t* p = frame.data() + (size_t(int64_t{top} + row) * width + col) * 3;
        return {p[0], p[1], p[2]};
    }
};

// Gives each test a fresh Scene with objects hidden, since zeroed OAM would describe 128 enabled
// objects at the top-left corner. A derived SetUp must call this one before placing its own
// objects.
class PpuSceneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_ppu_globals();
        s.hide_all_objects();
    }
    void TearDown() override { clear_ppu_globals(); }
    Scene s;
};

}  // namespace ppu_test
