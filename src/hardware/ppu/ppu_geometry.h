// Sizes the PPU and its line renderers share: the screen, the clock, the
// extended view's limits and the register image one line is drawn from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gba {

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

// Number of I/O bytes (0x00-0x5F) that one drawn line takes from the register image.
inline constexpr size_t kPpuLineRegisterBytes = 0x60;

}  // namespace gba
