// The game's two per-frame callbacks: the frame-start hook (GameFrameInfo)
// and the vblank touch mapper (TouchMapInput), called from the runtime's
// frame-start and vblank slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/touch_input.h"
#include "runtime/flow/dormant_modes.h"
#include "session/record/run_options.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace ostrel {

class HostWindow;

struct GameFrameInfo {
    uint64_t frame;
    uint32_t width;
    uint32_t left;
    uint32_t right;
    uint32_t height;
    uint32_t top;
    uint32_t bottom;
    const uint8_t* io_regs;  // the live 1 KiB I/O register image
    uint64_t io_size;        // 1024
    uint64_t load_generation;
};

struct TouchMapInput {
    uint64_t frame;
    uint32_t time_ms;
    uint16_t host_keys;
    int32_t view_w;
    int32_t view_h;
    int32_t margin_left;
    int32_t margin_right;
    int32_t margin_top;
    int32_t margin_bottom;
    int32_t drawable_w;
    int32_t drawable_h;
    int32_t layout_x;
    int32_t layout_y;
    int32_t layout_w;
    int32_t layout_h;
    int32_t scale;
    float px_per_mm;
    float view_px_per_mm;
    int32_t insets[4];
    uint8_t pad_visible;
    const TouchEvent* events;
    uint64_t event_count;
    const TouchGesture* gestures;
    uint64_t gesture_count;
    const TouchPointer* pointers;
    uint64_t pointer_count;
};

struct Session;

// The record the frame hook receives for the PPU's current state.
GameFrameInfo make_game_frame_info(const gba::GbaPpu& ppu, const gba::GbaBus& bus);
// The frame-start slot's call: the game's frame hook, when it has one.
void call_game_frame_hook(Session& s);
// The vblank slot's call: the touch mapper's keys (all released while a
// replay runs) become the auxiliary keys.
void apply_touch_keys(Session& s);
// Without a window: a 4x synthetic drawable for the PPU's view size.
void touch_set_headless_geometry(const HostWindow* window, const gba::GbaPpu& ppu);

}  // namespace ostrel
