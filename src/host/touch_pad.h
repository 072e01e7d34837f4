// The on-screen touch pad of the host window: a d-pad, A and B, L and R,
// Select and Start sized in millimetres and placed around the game view
// inside the safe area, and the small draggable toggle that shows and hides
// it when the game claims touch. Main thread only.
#pragma once

#include <cstdint>

#include "host/host_overlay.h"
#include "host/host_window.h"

namespace ostrel {

// Drawable pixels.
struct TouchPadLayout {
    float dpad_x = 0, dpad_y = 0, dpad_radius = 0, dpad_arm = 0;
    float a_x = 0, a_y = 0, a_radius = 0;
    float b_x = 0, b_y = 0, b_radius = 0;
    float l_x = 0, l_y = 0, l_w = 0, l_h = 0;
    float r_x = 0, r_y = 0, r_w = 0, r_h = 0;
    float select_x = 0, select_y = 0, select_w = 0, select_h = 0;
    float start_x = 0, start_y = 0, start_w = 0, start_h = 0;
    float toggle_x = 0, toggle_y = 0, toggle_w = 0, toggle_h = 0;
};

// Colours, 0xAABBGGRR.
inline constexpr uint32_t kPadRestColour = 0x961C100Cu;
inline constexpr uint32_t kPadPressedColour = 0xE64AD6FFu;
inline constexpr uint32_t kPadOutlineColour = 0xD2FCF4F0u;
inline constexpr uint32_t kPadAColour = 0xBE4034C4u;
inline constexpr uint32_t kPadBColour = 0xBEC87828u;
inline constexpr uint32_t kPadLabelColour = 0xEBFFFFFFu;
inline constexpr uint32_t kToggleTouchedColour = 0xAAFFD250u;
inline constexpr uint32_t kToggleShownColour = 0x784AD6FFu;
inline constexpr uint32_t kToggleHiddenColour = 0x6E261A14u;
inline constexpr uint32_t kToggleOutlineColour = 0x96F8EEE6u;
inline constexpr uint32_t kToggleIconColour = 0xBEF8EEE6u;

// The layout for the window's stored drawable size, view, insets, density
// and toggle position.
void touch_pad_layout(TouchPadLayout* out, const HostWindow::Impl* impl);
// KEYINPUT bits (active high) of every part under (x, y); slop is the
// density in pixels per millimetre.
uint16_t touch_pad_hit_test(const TouchPadLayout* layout, float x, float y, float slop);
// KEYINPUT bits (active high) held on the pad by the window's pointers.
uint16_t touch_pad_pressed_keys(const HostWindow::Impl* impl);

// One finger event at drawable (x, y); phase kTouchDown, kTouchMove or
// kTouchUp. Presses pad keys, moves or taps the toggle, or hands the pointer
// to the touch model.
void touch_pad_route_pointer(HostWindow& window, uint64_t finger_id, bool mouse, float x, float y, uint8_t phase);

// The pad and the toggle, in window space, during the overlay phase.
void touch_pad_draw(const HostWindow::Impl& impl, HostOverlay& overlay);
// The pad's line of a changed presentation layout.
void touch_pad_log_layout(const HostWindow::Impl& impl);

}  // namespace ostrel
