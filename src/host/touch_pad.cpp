/*
 * Puts a virtual pad and a small toggle button over the game view, and keeps their settings in
 * config.ini. touch_pad_layout computes all positions from the window state, and routing, drawing
 * and logging each call it afresh, so what is drawn and what is hit agree without a stored layout.
 * A pointer is given one role when it goes down, toggle, pad or game, and keeps it until it is
 * released. Game pointers go on to TouchInput, while pad pointers leave their keys in their slot
 * for touch_pad_pressed_keys to collect. set_touch_policy should run before load_touch_config,
 * which relies on the flags it sets and logs them.
 */
#include "host/touch_pad.h"

#include <SDL.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/host_keymap.h"
#include "host/host_window_impl.h"
#include "host/touch_input.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace ostrel {

namespace {

// One bit per key, set while pressed. KeySynthSample holds the opposite sense, where a cleared bit
// is a pressed key.
constexpr uint16_t kKeyA = 1u << 0;
constexpr uint16_t kKeyB = 1u << 1;
constexpr uint16_t kKeySelect = 1u << 2;
constexpr uint16_t kKeyStart = 1u << 3;
constexpr uint16_t kKeyRight = 1u << 4;
constexpr uint16_t kKeyLeft = 1u << 5;
constexpr uint16_t kKeyUp = 1u << 6;
constexpr uint16_t kKeyDown = 1u << 7;
constexpr uint16_t kKeyR = 1u << 8;
constexpr uint16_t kKeyL = 1u << 9;

constexpr uint32_t kTapMs = 350;
// The wait before a long press is shorter when the game has claimed the gesture than when it goes
// to the host.
constexpr uint32_t kLongPressClaimedMs = 450;
constexpr uint32_t kLongPressMs = 650;

// Millimetres of the pad at scale 1.
constexpr float kPortraitWidthMm = 63.95f;
constexpr float kPortraitMinScale = 0.65f;
// Free height below the view, in millimetres. At 50 the pad has its full size; 32.5 / 50 = 0.65 is
// exactly the smallest scale, so below that the pad stops shrinking to fit and overlaps the view
// instead.
constexpr float kPortraitFreeMinMm = 32.5f;
constexpr float kPortraitFreeFullMm = 50.0f;
constexpr float kMarginMm = 4.0f;
constexpr float kDpadRadiusMm = 11.5f;
constexpr float kDpadArmMm = 9.0f;
constexpr float kButtonRadiusMm = 6.5f;
constexpr float kShoulderWMm = 18.0f, kShoulderHMm = 7.5f;
constexpr float kSmallWMm = 11.0f, kSmallHMm = 4.5f;
constexpr float kButtonPairHalfMm = 13.975f;
constexpr float kToggleWMm = 8.0f, kToggleHMm = 5.76f;

// Does not depend on pad_visible: the toggle has to stay on screen while the pad is hidden, or a
// tap could not bring it back.
bool toggle_enabled(const HostWindow::Impl& im)
{
    return im.game_claims_touch != 0 && (im.touch_controls != 0 || im.touch_emulation != 0);
}

bool pad_shown(const HostWindow::Impl& im)
{
    return im.pad_visible != 0 && im.touch_controls != 0;
}

// Compares without regard to ASCII case and independent of the locale. The final test requires
// both strings to end together, so a mere prefix does not match.
bool same_key(const std::string& key, const char* name)
{
    size_t i = 0;
    for (; i < key.size() && name[i] != '\0'; ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(key[i]) != lower(name[i])) return false;
    }
    return i == key.size() && name[i] == '\0';
}

// Tests a rectangle widened by m on each side, edges included, so that small targets are easier to
// hit.
bool inside_grown(float x, float y, float rx, float ry, float rw, float rh, float m)
{
    return x >= rx - m && x <= rx + rw + m && y >= ry - m && y <= ry + rh + m;
}

// The layout divides by this value, so it is held at 1 or more; a NaN also yields 1.
float effective_px_per_mm(const HostWindow::Impl& im)
{
    return std::max(1.0f, im.px_per_mm);
}

// A number at the start of the text (after spaces and tabs, '+' allowed),
// independent of the locale; 0 when there is none or it is not finite.
float leading_number(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // from_chars does not accept a leading '+', so it is skipped by hand.
    if (i < text.size() && text[i] == '+') ++i;
    double v = 0.0;
    const std::from_chars_result r = std::from_chars(text.data() + i, text.data() + text.size(), v);
    // Text after the number is ignored, so "0.5abc" reads as 0.5. A number too large for a double
    // is an error here and gives 0.
    if (r.ec != std::errc() || !std::isfinite(v)) return 0.0f;
    // The clamp comes before the conversion because a double outside the range of float must not
    // be cast.
    return static_cast<float>(std::clamp(v, -1e6, 1e6));
}

// Shortest "%g"-style text with at most six significant digits, with a '.'
// whatever the locale.
std::string fraction_text(float v)
{
    char buf[32];
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 6);
    // to_chars writes no terminator, so the length comes from r.ptr.
    return std::string(buf, r.ptr);
}

// Builds a touch event with both drawable and view coordinates. A point outside the view is sent
// too, marked by in_view = 0.
void forward_pointer_to_touch(const PadPointer& p, uint8_t phase, bool mouse)
{
    TouchEvent e;
    e.t_ms = touch_now_ms();
    // Keeping the low 31 bits makes the pointer number non-negative.
    e.pointer = static_cast<int32_t>(p.finger_id & 0x7FFFFFFFu);
    e.phase = phase;
    e.source = mouse ? kTouchSourceMouse : kTouchSourceFinger;
    e.dx = p.x;
    e.dy = p.y;
    TouchInput* touch = TouchInput::instance();
    e.in_view = touch->window_to_view(p.x, p.y, &e.vx, &e.vy) ? 1 : 0;
    touch->push_pointer_event(e);
}

}  // namespace

// Computes the layout in drawable pixels from the window state alone. Three units are in play: `a`
// is one real millimetre, `s` the pad's scale, and `sa` one millimetre of the scaled pad. Circles
// and the d-pad are stored by their centres, rectangles by their top left corners.
void touch_pad_layout(TouchPadLayout* out, const HostWindow::Impl* impl)
{
    if (out == nullptr || impl == nullptr) return;
    const HostWindow::Impl& im = *impl;
    TouchPadLayout& p = *out;
    // Starts from a fresh layout, so nothing from an earlier call survives in the caller's struct.
    p = TouchPadLayout{};
    const float a = effective_px_per_mm(im);
    const auto W = static_cast<float>(im.drawable_w);
    const auto H = static_cast<float>(im.drawable_h);
    const auto left = static_cast<float>(im.inset_left);
    const auto top = static_cast<float>(im.inset_top);
    const float right = W - static_cast<float>(im.inset_right);
    const float bottom = H - static_cast<float>(im.inset_bottom);
    const auto vx = static_cast<float>(im.view_x);
    const auto vy = static_cast<float>(im.view_y);
    const auto vw = static_cast<float>(im.view_w);
    const auto vh = static_cast<float>(im.view_h);
    const bool landscape = im.drawable_w >= im.drawable_h;

    float s = 1.0f;
    // Landscape, which includes a square window, stays at scale 1. Portrait shrinks to fit.
    if (!landscape) {
        // The full width is 4 mm of margin on each side, 23 for the d-pad, 27.95 for A and B, and
        // 5 between the groups: 63.95 in all. A safe area 60 mm wide gives about 0.94.
        const float u = std::clamp(((right - left) / a) / kPortraitWidthMm, kPortraitMinScale, 1.0f);
        const float t = (bottom - (vy + vh)) / a;
        // With that width and 40 mm free below the view, the height allows 40 / 50 = 0.8, and the
        // smaller value wins. With only 20 mm free the height is disregarded and the width alone
        // decides.
        s = t >= kPortraitFreeMinMm ? std::min(t / kPortraitFreeFullMm, u) : u;
    }
    const float sa = s * a;
    const float E = kMarginMm * sa;
    const float R = kDpadRadiusMm * sa;
    const float Rb = kButtonRadiusMm * sa;
    p.dpad_radius = R;
    p.dpad_arm = kDpadArmMm * sa;
    p.a_radius = Rb;
    p.b_radius = Rb;
    p.l_w = p.r_w = kShoulderWMm * sa;
    p.l_h = p.r_h = kShoulderHMm * sa;
    p.select_w = p.start_w = kSmallWMm * sa;
    p.select_h = p.start_h = kSmallHMm * sa;
    const float mid = (left + right) / 2.0f;
    // SELECT and START keep 3 unscaled millimetres to either side of the middle, so the gap of 6
    // mm does not shrink with the pad.
    p.select_x = mid - p.select_w - 3.0f * a;
    p.start_x = mid + 3.0f * a;
    p.l_x = left + E;
    p.r_x = right - E - p.r_w;

    if (landscape) {
        // Width of the empty strips beside the view, 0 when the view reaches the safe area's edge
        // or goes past it.
        const float space_left = std::max(0.0f, vx - left);
        const float space_right = std::max(0.0f, right - (vx + vw));
        // The d-pad is centred in the left strip if that is at least 31 mm wide, 2 * (11.5 + 4).
        // Otherwise it sits at the screen edge and covers part of the view.
        p.dpad_x = space_left < 2.0f * (R + E) ? left + R + E : left + space_left / 2.0f;
        p.dpad_y = bottom - E - R - 6.0f * a;
        // Half the width of the A and B pair: 1.15 radii from the middle to a button's centre plus
        // one radius, 2.15 * 6.5 = 13.975. The right strip must therefore be 35.95 mm wide for the
        // pair to be centred in it.
        const float pair = kButtonPairHalfMm * a;
        const float bx = 2.0f * (pair + E) <= space_right ? right - space_right / 2.0f : right - E - pair;
        p.a_x = bx + 1.15f * Rb;
        p.a_y = p.dpad_y - 0.9f * Rb;
        p.b_x = bx - 1.15f * Rb;
        p.b_y = p.dpad_y + 0.9f * Rb;
        p.l_y = p.r_y = top + E;
        p.select_y = p.start_y = bottom - E - p.select_h;
    } else {
        const float below = bottom - (vy + vh);
        // The pad needs 50 scaled millimetres of height. If there is less, its top row moves up
        // over the view; if there is more, the row starts right below the view.
        const float row = below < kPortraitFreeFullMm * sa ? bottom - kPortraitFreeFullMm * sa : vy + vh;
        p.l_y = p.r_y = row;
        p.select_y = p.start_y = bottom - 0.75f * E - p.select_h;
        // Centres the d-pad and buttons between the bottom of the shoulder row and the top of the
        // SELECT row.
        const float cy = (row + p.l_h + p.select_y) / 2.0f;
        p.dpad_x = left + E + R;
        p.dpad_y = cy;
        p.a_x = right - E - Rb;
        p.a_y = cy - 0.9f * Rb;
        // 2.3 radii from A to B is the same distance as the two offsets of 1.15 in landscape.
        p.b_x = p.a_x - 2.3f * Rb;
        p.b_y = cy + 0.9f * Rb;
    }

    // The toggle uses `a` and not `sa`, so it keeps its physical size when the pad shrinks.
    p.toggle_w = kToggleWMm * a;
    p.toggle_h = kToggleHMm * a;
    const float half_w = p.toggle_w / 2.0f;
    const float half_h = p.toggle_h / 2.0f;
    // The default centre leaves 3 mm to the right edge (7 less half of 8) and 3 mm to the bottom
    // (5.88 less half of 5.76).
    float cx = right - 7.0f * a;
    float cy = bottom - 5.88f * a;
    if (im.toggle_position_saved != 0) {
        // The saved position is the toggle's centre as a fraction of the safe area, so it carries
        // over to another window size or orientation.
        cx = left + (right - left) * im.toggle_x;
        cy = top + (bottom - top) * im.toggle_y;
    }
    // Keeps the whole toggle inside the safe area. The inner max is needed because std::clamp
    // requires its upper bound not to lie below the lower one, which would happen in an area
    // narrower than the toggle.
    cx = std::clamp(cx, left + half_w, std::max(left + half_w, right - half_w));
    cy = std::clamp(cy, top + half_h, std::max(top + half_h, bottom - half_h));
    p.toggle_x = cx - half_w;
    p.toggle_y = cy - half_h;
}

// Returns the keys under one point, 0 for none. Keys are gathered with OR, so overlapping areas
// press together.
uint16_t touch_pad_hit_test(const TouchPadLayout* layout, float x, float y, float slop)
{
    if (layout == nullptr) return 0;
    const TouchPadLayout& p = *layout;
    uint16_t keys = 0;
    const double R = p.dpad_radius;
    const double dx = static_cast<double>(x) - p.dpad_x;
    const double dy = static_cast<double>(y) - p.dpad_y;
    // The d-pad reacts in a square 1.35 radii to each side of its centre, larger than the drawn
    // cross.
    if (std::fabs(dx) <= 1.35 * R && std::fabs(dy) <= 1.35 * R) {
        const double dead = 0.18 * R;
        // The longer axis wins, so one finger gives a single direction and no diagonals; a tie
        // goes to the vertical. With R = 100, an offset of 60, -50 is Right alone, and an offset
        // of 15, 10 lies within the dead zone of 18 and presses nothing.
        if (std::fabs(dx) > std::fabs(dy)) {
            if (dx < -dead) keys |= kKeyLeft;
            if (dx > dead) keys |= kKeyRight;
        } else {
            if (dy > dead) keys |= kKeyDown;
            if (dy < -dead) keys |= kKeyUp;
        }
    }
    const auto in_button = [x, y](float cx, float cy, float r) {
        const double ex = static_cast<double>(x) - cx;
        const double ey = static_cast<double>(y) - cy;
        // A and B react out to 1.3 radii. Their centres are about 2.92 radii apart in the layout,
        // more than 2.6, so one point cannot hit both. Comparing squares saves the square root.
        const double reach = 1.3 * static_cast<double>(r);
        return ex * ex + ey * ey <= reach * reach;
    };
    if (in_button(p.a_x, p.a_y, p.a_radius)) keys |= kKeyA;
    if (in_button(p.b_x, p.b_y, p.b_radius)) keys |= kKeyB;
    // The caller passes one millimetre as slop, so rectangles grow by two on each side.
    const float m = 2.0f * slop;
    if (inside_grown(x, y, p.select_x, p.select_y, p.select_w, p.select_h, m)) keys |= kKeySelect;
    if (inside_grown(x, y, p.start_x, p.start_y, p.start_w, p.start_h, m)) keys |= kKeyStart;
    if (inside_grown(x, y, p.r_x, p.r_y, p.r_w, p.r_h, m)) keys |= kKeyR;
    if (inside_grown(x, y, p.l_x, p.l_y, p.l_w, p.l_h, m)) keys |= kKeyL;
    return keys;
}

// Combines the keys of all fingers on the pad, which is how diagonals and combinations arise.
uint16_t touch_pad_pressed_keys(const HostWindow::Impl* impl)
{
    if (impl == nullptr) return 0;
    uint16_t keys = 0;
    for (const PadPointer& p : impl->pointers) {
        if (p.active != 0 && p.on_pad != 0) keys |= p.pad_keys;
    }
    return keys;
}

// Takes one pointer action from the window. The role chosen on down decides what later moves do: a
// finger that started on the game keeps going to the game even when it slides over the pad, and a
// pad finger never reaches the game.
void touch_pad_route_pointer(HostWindow& window, uint64_t finger_id, bool mouse, float x, float y, uint8_t phase)
{
    HostWindow::Impl* impl = window.impl();
    if (impl == nullptr) return;
    HostWindow::Impl& im = *impl;
    TouchPadLayout layout;
    touch_pad_layout(&layout, &im);
    const float mm = im.px_per_mm;
    const float grow = 2.0f * mm;
    const auto on_toggle_rect = [&](float px, float py) {
        return inside_grown(px, py, layout.toggle_x, layout.toggle_y, layout.toggle_w, layout.toggle_h, grow);
    };

    PadPointer* slot = nullptr;
    for (PadPointer& p : im.pointers) {
        if (p.active != 0 && p.finger_id == finger_id) {
            slot = &p;
            break;
        }
    }
    if (phase == kTouchDown) {
        if (slot == nullptr) {
            for (PadPointer& p : im.pointers) {
                if (p.active == 0) {
                    // Clearing the slot drops the role and keys of its previous user.
                    p = PadPointer{};
                    p.active = 1;
                    p.finger_id = finger_id;
                    slot = &p;
                    break;
                }
            }
        }
        // The pointer is ignored, and so are its later moves, since they will find no slot.
        if (slot == nullptr) return;  // ten pointers already down
        slot->x = slot->start_x = x;
        slot->y = slot->start_y = y;
        uint16_t keys = 0;
        // The toggle is tested first, so it wins where it lies on top of a pad key.
        if (toggle_enabled(im) && on_toggle_rect(x, y)) {
            slot->on_toggle = 1;
            // Remembers the distance from the finger to the toggle's centre, so that a drag does
            // not make the toggle jump under the finger.
            slot->grab_dx = layout.toggle_x + layout.toggle_w / 2.0f - x;
            slot->grab_dy = layout.toggle_y + layout.toggle_h / 2.0f - y;
        } else if (pad_shown(im) && (keys = touch_pad_hit_test(&layout, x, y, mm)) != 0) {
            // Only a finger that hits a key belongs to the pad; one that lands between the keys
            // falls through to the game.
            slot->on_pad = 1;
            slot->pad_keys = keys;
        } else {
            slot->forwarded = 1;
            forward_pointer_to_touch(*slot, kTouchDown, mouse);
        }
        return;
    }

    if (slot == nullptr) return;
    slot->x = x;
    slot->y = y;
    if (slot->on_pad != 0) {
        // A pad hidden under a held finger presses nothing more.
        slot->pad_keys = pad_shown(im) ? touch_pad_hit_test(&layout, x, y, mm) : 0;
    } else if (slot->forwarded != 0) {
        forward_pointer_to_touch(*slot, phase, mouse);
    } else if (slot->on_toggle != 0) {
        // Movement of more than 2.5 mm turns the press into a drag. The flag stays set, so coming
        // back to the start does not turn it into a tap again.
        if (slot->dragging == 0 && std::hypot(x - slot->start_x, y - slot->start_y) > 2.5f * mm) slot->dragging = 1;
        if (slot->dragging != 0) {
            // At least one pixel, as both sizes are divisors below.
            float safe_w = static_cast<float>(im.drawable_w - im.inset_left - im.inset_right);
            float safe_h = static_cast<float>(im.drawable_h - im.inset_top - im.inset_bottom);
            if (!(safe_w > 1.0f)) safe_w = 1.0f;
            if (!(safe_h > 1.0f)) safe_h = 1.0f;
            // Reverses the fraction used by touch_pad_layout. With no insets, width 1000, the
            // finger at 740 and a grab offset of 10, the result is 0.75.
            im.toggle_x = std::clamp((x + slot->grab_dx - static_cast<float>(im.inset_left)) / safe_w, 0.0f, 1.0f);
            im.toggle_y = std::clamp((y + slot->grab_dy - static_cast<float>(im.inset_top)) / safe_h, 0.0f, 1.0f);
            im.toggle_position_saved = 1;
            // The file is written once, on release, and not on every move.
            if (phase == kTouchUp) window.save_touch_config();
        } else if (phase == kTouchUp && on_toggle_rect(x, y)) {
            // Released on the toggle without a drag: this is a tap.
            window.set_touch_pad_visible(im.pad_visible == 0);
        }
    }
    // Freed last, because the branches above still read the slot.
    if (phase == kTouchUp) *slot = PadPointer{};
}

// Paints from back to front: pad, then toggle. The toggle stays visible over pad keys, matching
// its priority in touch_pad_route_pointer.
void touch_pad_draw(const HostWindow::Impl& im, HostOverlay& o)
{
    const bool pad = pad_shown(im);
    const bool toggle = toggle_enabled(im);
    if (!pad && !toggle) return;
    TouchPadLayout p;
    touch_pad_layout(&p, &im);
    const float a = im.px_per_mm;
    const bool text = o.can_draw_text();

    if (pad) {
        // Shows only keys held by fingers on the pad.
        const uint16_t k = touch_pad_pressed_keys(&im);
        // Outlines keep a width of at least 2 pixels on low-density screens.
        const float T = std::max(2.0f, 0.45f * a);
        const float R = p.dpad_radius;
        const float w = p.dpad_arm;
        const float cx = p.dpad_x, cy = p.dpad_y;
        const float corner = 0.2f * w;
        const float half = w / 2.0f;
        // The cross is made of two overlapping bars.
        o.fill_rect(cx - half, cy - R, w, 2.0f * R, corner, kPadRestColour, true);
        o.fill_rect(cx - R, cy - half, 2.0f * R, w, corner, kPadRestColour, true);
        // Each arm covers the part outside the centre square, so a pressed direction lights up
        // without colouring the middle.
        const struct {
            uint16_t key;
            float x, y, w, h;
        } arms[] = {
            {kKeyUp, cx - half, cy - R, w, R - half},
            {kKeyDown, cx - half, cy + half, w, R - half},
            {kKeyLeft, cx - R, cy - half, R - half, w},
            {kKeyRight, cx + half, cy - half, R - half, w},
        };
        for (const auto& arm : arms) {
            if ((k & arm.key) != 0) o.fill_rect(arm.x, arm.y, arm.w, arm.h, corner, kPadPressedColour, true);
        }
        // Outlines come after the pressed arms, which would otherwise paint over them.
        o.draw_rect(cx - half, cy - R, w, 2.0f * R, corner, T, kPadOutlineColour, true);
        o.draw_rect(cx - R, cy - half, 2.0f * R, w, corner, T, kPadOutlineColour, true);

        const struct {
            uint16_t key;
            float x, y, r;
            uint32_t rest;
            const char* label;
        } buttons[] = {
            {kKeyA, p.a_x, p.a_y, p.a_radius, kPadAColour, "A"},
            {kKeyB, p.b_x, p.b_y, p.b_radius, kPadBColour, "B"},
        };
        for (const auto& b : buttons) {
            o.fill_circle(b.x, b.y, b.r, (k & b.key) != 0 ? kPadPressedColour : b.rest, true);
            o.draw_circle(b.x, b.y, b.r, T, kPadOutlineColour, true);
            // Moving up by 2.6, half the text size of 5.2, centres the label vertically.
            if (text) o.draw_text(b.x, b.y - 2.6f * a, 5.2f * a, kPadLabelColour, b.label, true, true);
        }

        const struct {
            uint16_t key;
            float x, y, w, h, corner;
            const char* label;
        } rects[] = {
            {kKeyL, p.l_x, p.l_y, p.l_w, p.l_h, 2.0f * a, "L"},
            {kKeyR, p.r_x, p.r_y, p.r_w, p.r_h, 2.0f * a, "R"},
            {kKeySelect, p.select_x, p.select_y, p.select_w, p.select_h, p.select_h / 2.0f, "SELECT"},
            {kKeyStart, p.start_x, p.start_y, p.start_w, p.start_h, p.start_h / 2.0f, "START"},
        };
        for (const auto& r : rects) {
            o.fill_rect(r.x, r.y, r.w, r.h, r.corner, (k & r.key) != 0 ? kPadPressedColour : kPadRestColour, true);
            o.draw_rect(r.x, r.y, r.w, r.h, r.corner, T, kPadOutlineColour, true);
            if (text) {
                // The text is limited to 62% of the box height. At scale 1 the 4.5 mm SELECT box
                // gets 2.79 mm text, while the 7.5 mm shoulders reach the upper limit of 3.4.
                const float size = std::min(3.4f * a, 0.62f * r.h);
                o.draw_text(r.x + r.w / 2.0f, r.y + (r.h - size) / 2.0f, size, kPadLabelColour, r.label, true, true);
            }
        }
    }

    if (toggle) {
        bool touched = false;
        for (const PadPointer& s : im.pointers) touched = touched || (s.active != 0 && s.on_toggle != 0);
        // A held toggle has its own colour; otherwise the colour tells whether the pad is shown or
        // hidden.
        const uint32_t fill = touched ? kToggleTouchedColour : (pad ? kToggleShownColour : kToggleHiddenColour);
        const float x = p.toggle_x, y = p.toggle_y, w = p.toggle_w, h = p.toggle_h;
        o.fill_rect(x, y, w, h, 0.3f * h, fill, true);
        o.draw_rect(x, y, w, h, 0.3f * h, 1.5f, kToggleOutlineColour, true);
        // Unit for the icon, a small cross with two dots beside it, so that it scales with the
        // toggle's height.
        const float S = 0.18f * h;
        const float mid = y + h / 2.0f;
        const float x0 = x + 0.32f * w;
        o.fill_rect(x0 - 0.4f * S, mid - 1.2f * S, 0.8f * S, 2.4f * S, 0.0f, kToggleIconColour, true);
        o.fill_rect(x0 - 1.2f * S, mid - 0.4f * S, 2.4f * S, 0.8f * S, 0.0f, kToggleIconColour, true);
        o.fill_circle(x + 0.68f * w, mid - 0.5f * S, 0.55f * S, kToggleIconColour, true);
        o.fill_circle(x + 0.8f * w, mid + 0.5f * S, 0.55f * S, kToggleIconColour, true);
    }
}

void touch_pad_log_layout(const HostWindow::Impl& im)
{
    TouchPadLayout p;
    touch_pad_layout(&p, &im);
    // SELECT and START are converted to their centres, to match the centres logged for the d-pad
    // and the buttons.
    host_say(
        "host_window: pad insets=%d,%d,%d,%d dpad=%.0f,%.0f r=%.0f a=%.0f,%.0f b=%.0f,%.0f r=%.0f select=%.0f,%.0f "
        "start=%.0f,%.0f\n",
        im.inset_left, im.inset_top, im.inset_right, im.inset_bottom, static_cast<double>(p.dpad_x),
        static_cast<double>(p.dpad_y), static_cast<double>(p.dpad_radius), static_cast<double>(p.a_x),
        static_cast<double>(p.a_y), static_cast<double>(p.b_x), static_cast<double>(p.b_y),
        static_cast<double>(p.a_radius), static_cast<double>(p.select_x + p.select_w / 2.0f),
        static_cast<double>(p.select_y + p.select_h / 2.0f), static_cast<double>(p.start_x + p.start_w / 2.0f),
        static_cast<double>(p.start_y + p.start_h / 2.0f));
}

// Passes the game's wishes on to the pad and to the touch model. Does nothing unless the window is
// open.
void HostWindow::set_touch_policy(bool game_claims_touch, uint32_t claims, int32_t pad_default, bool emulation)
{
    if (!is_open()) return;
    Impl& im = *impl_;
    im.game_claims_touch = game_claims_touch ? 1 : 0;
    im.claims = claims;
    im.touch_emulation = emulation ? 1 : 0;
    if (emulation) {
        // Asks SDL to report the mouse as touches too, so the pad can be used on a machine without
        // a touch screen; for that the touch controls are switched on as well.
        SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "1");
        im.touch_controls = 1;
    }
    // The default applies only while no choice by the user is known.
    if (im.pad_visibility_saved == 0) im.pad_visible = (pad_default > 0 && im.touch_controls != 0) ? 1 : 0;
    TouchInput* touch = TouchInput::instance();
    // Without a game that takes touch, no claim counts, and the unclaimed gestures go to the host.
    touch->set_claims(game_claims_touch ? claims : 0);
    const bool claimed_long_press = game_claims_touch && (claims & TouchInput::kClaimLongPress) != 0;
    touch->set_gesture_timing(kTapMs, claimed_long_press ? kLongPressClaimedMs : kLongPressMs);
}

void HostWindow::load_touch_config(const char* config_dir)
{
    if (!is_open() || config_dir == nullptr) return;
    Impl& im = *impl_;
    // save_touch_config writes to this directory and does nothing while it is empty.
    im.config_dir = config_dir;
    // Read without blocking: a FIFO or a device under the name is refused
    // (load_keymap has said why).
    std::string text;
    std::string refusal;
    // With no readable file the loop finds no entries, the current values stay and the policy line
    // is still logged.
    if (!ini_file_read(im.config_dir + "/" + "config.ini", &text, &refusal)) text.clear();
    for (const auto& [key, value] : ini_section_entries(text, "Touch")) {
        if (same_key(key, "pad_visible")) {
            im.pad_visible = (ini_int(value) != 0 && im.touch_controls != 0) ? 1 : 0;
            im.pad_visibility_saved = 1;
        } else if (same_key(key, "toggle_x") || same_key(key, "toggle_y")) {
            // Text that is not a number gives 0. One of the two keys is enough to mark the
            // position as saved; the other coordinate then keeps its current value.
            const float v = std::clamp(leading_number(value), 0.0f, 1.0f);
            (same_key(key, "toggle_x") ? im.toggle_x : im.toggle_y) = v;
            im.toggle_position_saved = 1;
        }
    }
    // The policy's line comes once config.ini is read, so that it names the
    // visibility the pad starts with and where that came from.
    host_say("host_window: touch policy=%s claims=0x%x pad=%s(%s) emulation=%s px_per_mm=%.2f insets=%d,%d,%d,%d\n",
             im.game_claims_touch != 0 ? "game" : "none", im.claims, pad_shown(im) ? "visible" : "hidden",
             im.pad_visibility_saved != 0 ? "saved" : "default", im.touch_emulation != 0 ? "on" : "off",
             static_cast<double>(im.px_per_mm), im.inset_left, im.inset_top, im.inset_right, im.inset_bottom);
}

bool HostWindow::touch_pad_visible() const
{
    return is_open() && impl_->pad_visible != 0;
}

void HostWindow::set_touch_pad_visible(bool visible)
{
    if (!is_open()) return;
    Impl& im = *impl_;
    const uint8_t state = (visible && im.touch_controls != 0) ? 1 : 0;
    // The first explicit choice goes through even when it equals the default, so that it is saved
    // and a later default cannot override it.
    if (state == im.pad_visible && im.pad_visibility_saved != 0) return;
    im.pad_visible = state;
    im.pad_visibility_saved = 1;
    for (PadPointer& p : im.pointers) {
        // Releases keys held at the moment of the switch, so the game does not see them as still
        // pressed. The fingers keep their slots.
        if (p.active != 0 && p.on_pad != 0) p.pad_keys = 0;
    }
    save_touch_config();
    host_say("host_window: touch pad %s\n", state != 0 ? "shown" : "hidden");
}

// Rewrites config.ini with the [Touch] section replaced: lines of other sections are kept in
// order, the old section is left out and a new one is added at the end.
void HostWindow::save_touch_config()
{
    if (!is_open()) return;
    const Impl& im = *impl_;
    if (im.config_dir.empty()) return;
    const std::string path = im.config_dir + "/" + "config.ini";
    std::string old;
    const FileReadStatus st = read_input_file(path, FileSizeRange{0, kIniFileMaxSize}, &old);
    // A file that exists but cannot be read is not replaced: its other
    // sections would be lost.
    if (st != FileReadStatus::kOk && st != FileReadStatus::kMissing) return;

    std::vector<std::string> kept;
    bool dropping = false;
    size_t start = 0;
    while (start < old.size()) {
        size_t end = old.find('\n', start);
        const bool last = end == std::string::npos;
        // The last line may lack a newline; it then runs to the end of the text, and start is set
        // so that the loop ends.
        if (last) end = old.size();
        std::string line = old.substr(start, end - start);
        start = last ? old.size() : end + 1;
        while (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        // Each line that starts with '[' after optional blanks decides anew whether lines are
        // dropped. Lines before the first header are kept, and so is a header spelled with other
        // capitals.
        if (first != std::string::npos && line[first] == '[') dropping = line.compare(first, 7, "[Touch]") == 0;
        if (!dropping) kept.push_back(std::move(line));
    }
    while (!kept.empty() && kept.back().empty()) kept.pop_back();

    std::string text;
    for (const std::string& line : kept) text += line + "\n";
    // Trailing blank lines were removed above, so exactly one stands before the section however
    // often the file is saved.
    if (!kept.empty()) text += "\n";
    text += "[Touch]\n";
    // Values the user never set are not written, so the defaults still apply on the next start.
    if (im.pad_visibility_saved != 0) text += std::string("pad_visible = ") + (im.pad_visible != 0 ? "1" : "0") + "\n";
    if (im.toggle_position_saved != 0) {
        text += "toggle_x = " + fraction_text(im.toggle_x) + "\n";
        text += "toggle_y = " + fraction_text(im.toggle_y) + "\n";
    }
    replace_file(path, text.data(), text.size());
}

}  // namespace ostrel
