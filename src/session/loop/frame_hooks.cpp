/*
 * Shows the game the machine at two points of a frame and takes touch keys back. The frame hook
 * gets geometry and live I/O registers; at vblank TouchInput advances by one frame, the mapper
 * turns its events into a key mask, and that mask becomes the auxiliary keys beside the host keys.
 * Key masks have ten bits, and a clear bit is a pressed key. Sessions without a window get a
 * synthetic view so that the mapper still has coordinates.
 */
#include "session/loop/frame_hooks.h"

#include "hardware/bus/gba_bus.h"
#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "host/host_window.h"
#include "session/record/session.h"

namespace ostrel {

namespace {

// Synthetic geometry before any window exists: a 4x drawable.
constexpr int32_t kHeadlessScale = 4;
constexpr float kHeadlessPxPerMm = 16.0f;

}  // namespace

GameFrameInfo make_game_frame_info(const gba::GbaPpu& ppu, const gba::GbaBus& bus)
{
    GameFrameInfo info{};
    info.frame = ppu.frame_counter;
    // The margins widen the picture around the fixed screen: 40 on each side of 240 pixels gives
    // 320.
    info.width = gba::kPpuScreenWidth + ppu.margin_left + ppu.margin_right;
    info.left = ppu.margin_left;
    info.right = ppu.margin_right;
    info.height = gba::kPpuScreenHeight + ppu.margin_top + ppu.margin_bottom;
    info.top = ppu.margin_top;
    info.bottom = ppu.margin_bottom;
    info.io_regs = bus.io.regs;
    info.io_size = gba::GbaIo::kSize;
    info.load_generation = g_runtime_load_generation;
    return info;
}

void call_game_frame_hook(Session& s)
{
    if (s.options.frame_hook == nullptr) return;
    // The record lives in this frame, so the hook must copy what it wants to keep.
    const GameFrameInfo info = make_game_frame_info(s.ppu(), s.bus());
    s.options.frame_hook(&info);
}

void apply_touch_keys(Session& s)
{
    const gba::GbaPpu& ppu = s.ppu();
    TouchInput* touch = TouchInput::instance();
    // Done before the mapper is considered, so touch state advances on every call, also during a
    // replay or when the game has no mapper.
    const TouchFrameState state = touch->update_frame(ppu.frame_counter, touch_now_ms());
    gba::GbaIo& io = s.bus().io;
    const uint16_t host = io.host_keys;
    uint16_t keys = 0x3FF;

    if (!s.replay_flag && s.options.touch_mapper != nullptr) {
        const TouchViewGeometry g = touch->view_geometry();
        TouchMapInput in{};
        in.frame = ppu.frame_counter;
        in.time_ms = state.time_ms;
        in.host_keys = host;
        in.view_w = g.view_w;
        in.view_h = g.view_h;
        in.margin_left = static_cast<int32_t>(ppu.margin_left);
        in.margin_right = static_cast<int32_t>(ppu.margin_right);
        in.margin_top = static_cast<int32_t>(ppu.margin_top);
        in.margin_bottom = static_cast<int32_t>(ppu.margin_bottom);
        in.drawable_w = g.drawable_w;
        in.drawable_h = g.drawable_h;
        in.layout_x = g.layout_x;
        in.layout_y = g.layout_y;
        in.layout_w = g.layout_w;
        in.layout_h = g.layout_h;
        in.scale = g.scale;
        in.px_per_mm = g.px_per_mm;
        // Converts the density from drawable pixels to view pixels. The headless geometry has 16
        // per millimetre on a layout four times the view's width, which gives 4. Without a layout
        // width the same quarter is assumed, which avoids dividing by zero.
        in.view_px_per_mm = g.layout_w > 0 ? g.px_per_mm * static_cast<float>(g.view_w) / static_cast<float>(g.layout_w)
                                           : g.px_per_mm * 0.25f;
        in.insets[0] = g.insets[0];
        in.insets[1] = g.insets[1];
        in.insets[2] = g.insets[2];
        in.insets[3] = g.insets[3];
        in.pad_visible = (s.host_window != nullptr && s.host_window->touch_pad_visible()) ? 1 : 0;
        // These arrays belong to the local state, so the mapper may use the pointers only until it
        // returns.
        in.events = state.events.data();
        in.event_count = state.events.size();
        in.gestures = state.gestures.data();
        in.gesture_count = state.gestures.size();
        in.pointers = state.pointers.data();
        in.pointer_count = state.pointers.size();
        keys = static_cast<uint16_t>(s.options.touch_mapper(&in) & 0x3FF);
    }

    io.set_aux_keys(keys);
    KeySynthSample sample;
    sample.frame = ppu.frame_counter;
    sample.host = host;
    sample.synth = keys;
    // With active-low masks, AND combines the presses: host 0x3FE (A) and synthetic 0x3F7 (Start)
    // give 0x3F6, both pressed.
    sample.composed = static_cast<uint16_t>(io.host_keys & io.aux_keys & 0x3FF);
    touch->record_key_synth(sample);
}

void touch_set_headless_geometry(const HostWindow* window, const gba::GbaPpu& ppu)
{
    if (window != nullptr) return;
    TouchViewGeometry g{};
    g.view_w = static_cast<int32_t>(ppu.frame_width());
    g.view_h = static_cast<int32_t>(ppu.frame_height());
    g.drawable_w = kHeadlessScale * g.view_w;
    g.drawable_h = kHeadlessScale * g.view_h;
    g.layout_x = 0;
    g.layout_y = 0;
    g.layout_w = g.drawable_w;
    g.layout_h = g.drawable_h;
    g.scale = kHeadlessScale;
    g.margin_left = static_cast<int32_t>(ppu.margin_left);
    g.margin_right = static_cast<int32_t>(ppu.margin_right);
    g.margin_top = static_cast<int32_t>(ppu.margin_top);
    g.margin_bottom = static_cast<int32_t>(ppu.margin_bottom);
    g.px_per_mm = kHeadlessPxPerMm;
    TouchInput::instance()->set_view_geometry(g);
}

}  // namespace ostrel
