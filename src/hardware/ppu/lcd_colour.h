// LCD colour models: a table that maps every 15-bit GBA colour to the RGB a PC display
// should show for a chosen screen (raw, unlit, frontlit, backlit or classic), and the
// operation that applies it to a finished RGB24 frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace gba {

inline constexpr int32_t kLcdModeRaw = 0;
inline constexpr int32_t kLcdModeUnlit = 1;
inline constexpr int32_t kLcdModeFrontlit = 2;
inline constexpr int32_t kLcdModeBacklit = 3;
inline constexpr int32_t kLcdModeClassic = 4;

inline constexpr size_t kLcdColorEntries = 32768;

struct LcdColorSettings {
    int32_t mode = kLcdModeRaw;
    double strength = -1.0;  // negative: the mode's default
    int32_t wide_gamut = 0;  // 1: wide-gamut target, anything else sRGB
};

struct LcdColorLut {
    std::unique_ptr<uint8_t[]> table;  // 32,768 x RGB, entry i at table + 3i; null for raw
    uint8_t identity = 1;
};

// Exact, case-sensitive mode names; `out` is written only on a match.
bool lcd_color_mode_from_name(std::string_view name, int32_t* out);
bool lcd_color_mode_from_name(const char* name, size_t length, int32_t* out);

// Builds the table for `settings` (replacing any earlier one); returns `out`.
LcdColorLut* lcd_color_lut_build(LcdColorLut* out, const LcdColorSettings& settings);

// Maps an RGB24 frame through the table by the top five bits of each channel, or copies it
// when there is no table. src may equal dst.
void lcd_color_apply(const LcdColorLut& lut, const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
void lcd_color_apply(const LcdColorLut* lut, const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// Panel-to-target conversion matrix of a physical model (unlit, frontlit, backlit);
// false for the other modes.
bool lcd_color_conversion_matrix(const LcdColorSettings& settings, double m[3][3]);

}  // namespace gba
