/*
 * Turns pointer events into gestures, appended to the caller's vector as they are recognised. An
 * event goes by its phase to the slot of its pointer; a down claims a slot, and an up or cancel
 * gives it back. Beside the slots, a contact lasts from the first finger down until the last one
 * leaves, and once a second finger joins, single-finger gestures stop until it ends. Long presses
 * come from time alone, so on_time has to be called regularly between events.
 */
#include "host/gesture_recognizer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

namespace ostrel {

namespace {

constexpr uint32_t kVelocityWindowMs = 100;

const char* name_in(const char* const* names, size_t count, uint8_t code, const char* fallback)
{
    return code < count ? names[code] : fallback;
}

}  // namespace

const char* touch_phase_name(uint8_t phase)
{
    static const char* const kNames[] = {"down", "move", "up", "cancel"};
    return name_in(kNames, std::size(kNames), phase, "unknown");
}

const char* touch_source_name(uint8_t source)
{
    static const char* const kNames[] = {"finger", "mouse", "tcp"};
    return name_in(kNames, std::size(kNames), source, "unknown");
}

const char* touch_gesture_kind_name(uint8_t kind)
{
    static const char* const kNames[] = {"tap",   "long_press",     "drag_begin",       "drag_move", "drag_end",
                                         "swipe", "two_finger_tap", "three_finger_tap", "back",      "cancel"};
    return name_in(kNames, std::size(kNames), kind, "unknown");
}

const char* touch_swipe_name(uint8_t swipe)
{
    static const char* const kNames[] = {"none", "left", "right", "up", "down"};
    return name_in(kNames, std::size(kNames), swipe, "none");
}

// Reads the slot as it stands, so handlers store the event's position first. Velocity is left at
// its default, and the unsigned difference gives the right duration even when the clock wraps.
TouchGesture make_gesture(uint8_t kind, const PointerSlot& slot, uint32_t t)
{
    TouchGesture g;
    g.kind = kind;
    g.pointer = slot.pointer;
    g.t_ms = t;
    g.x = slot.x;
    g.y = slot.y;
    g.start_x = slot.start_x;
    g.start_y = slot.start_y;
    g.dx = slot.dx;
    g.dy = slot.dy;
    g.start_dx = slot.start_dx;
    g.start_dy = slot.start_dy;
    g.duration_ms = t - slot.down_ms;
    g.swipe = kSwipeNone;
    g.fingers = 1;
    g.start_in_view = slot.start_in_view;
    g.source = slot.source;
    return g;
}

PointerSlot* GestureRecognizer::find_slot(int32_t id)
{
    for (PointerSlot& s : slots_) {
        if (s.in_use && s.pointer == id) return &s;
    }
    return nullptr;
}

PointerSlot* GestureRecognizer::acquire_slot(int32_t id)
{
    if (PointerSlot* s = find_slot(id)) return s;
    for (PointerSlot& s : slots_) {
        if (!s.in_use) {
            s = PointerSlot{};
            s.in_use = 1;
            s.pointer = id;
            return &s;
        }
    }
    return nullptr;
}

int GestureRecognizer::active_count() const
{
    int n = 0;
    for (const PointerSlot& s : slots_) n += s.in_use ? 1 : 0;
    return n;
}

void GestureRecognizer::active_pointers(std::vector<TouchPointer>& out) const
{
    out.clear();
    for (const PointerSlot& s : slots_) {
        if (!s.in_use) continue;
        TouchPointer p;
        p.pointer = s.pointer;
        p.x = s.x;
        p.y = s.y;
        p.dx = s.dx;
        p.dy = s.dy;
        p.start_x = s.start_x;
        p.start_y = s.start_y;
        p.down_ms = s.down_ms;
        p.moved = s.moved;
        p.long_pressed = s.long_pressed;
        out.push_back(p);
    }
}

void GestureRecognizer::on_pointer_event(const TouchEvent& e, std::vector<TouchGesture>& out)
{
    if (e.phase == kTouchDown) {
        on_down(e, out);
        return;
    }
    if (e.phase > kTouchCancel) return;
    PointerSlot* s = find_slot(e.pointer);
    // Without a slot the event is dropped, for example the moves and the up that still arrive
    // after cancel_all.
    if (s == nullptr) return;
    if (e.phase == kTouchCancel) {
        on_cancel(*s, e, out);
    } else {
        on_move_or_up(*s, e, out);
    }
}

void GestureRecognizer::on_down(const TouchEvent& e, std::vector<TouchGesture>& out)
{
    PointerSlot* s = acquire_slot(e.pointer);
    if (s == nullptr) return;  // an eleventh pointer is not tracked
    // A repeated down restarts the slot but keeps its flags.
    s->source = e.source;
    s->start_dx = s->dx = e.dx;
    s->start_dy = s->dy = e.dy;
    s->start_x = s->x = e.vx;
    s->start_y = s->y = e.vy;
    s->start_in_view = e.in_view;
    s->down_ms = s->last_ms = e.t_ms;
    s->hist_x[0] = e.dx;
    s->hist_y[0] = e.dy;
    s->hist_t[0] = e.t_ms;
    s->hist_count = 1;
    s->hist_index = 0;

    // The new pointer is already counted. A repeated down of a lone finger gives 1 inside an
    // active contact and leaves the contact's state alone.
    const int n = active_count();
    if (!contact_active_) {
        contact_active_ = 1;
        contact_start_ms_ = e.t_ms;
        max_fingers_ = 1;
        multi_invalid_ = 0;
        multi_ = 0;
    } else if (n >= 2) {
        if (!multi_) {
            // A drag or long press already announced for another finger is called off here, since
            // that finger's up will no longer report an end.
            for (PointerSlot& other : slots_) {
                if (!other.in_use || other.pointer == e.pointer) continue;
                if (other.dragging || other.long_pressed) out.push_back(make_gesture(kGestureCancel, other, e.t_ms));
                other.dragging = 0;
            }
        }
        multi_ = 1;
        if (e.t_ms - contact_start_ms_ > params.multi_down_window_ms) multi_invalid_ = 1;
    }
    max_fingers_ = std::max(max_fingers_, static_cast<int32_t>(n));
}

void GestureRecognizer::release_velocity(const PointerSlot& s, uint32_t t, float* vx, float* vy) const
{
    const int i = s.hist_index;
    int c = i;
    // Walks back from the release sample to the oldest one within 100 ms. With samples at 0, 40,
    // 90 and 130 ms and release at 130, the one at 40 is used; 45 units over 90 ms give 500 per
    // second.
    for (int k = 1; k < s.hist_count; ++k) {
        const int j = (i - k + PointerSlot::kHistory) % PointerSlot::kHistory;
        if (t - s.hist_t[j] > kVelocityWindowMs) break;
        c = j;
    }
    const uint32_t dt = t - s.hist_t[c];
    // A finger that rested before lifting has only the release sample in the window, so the speed
    // is 0 instead of a division by zero.
    if (dt == 0) {
        *vx = 0.0f;
        *vy = 0.0f;
        return;
    }
    *vx = (s.hist_x[i] - s.hist_x[c]) * 1000.0f / static_cast<float>(dt);
    *vy = (s.hist_y[i] - s.hist_y[c]) * 1000.0f / static_cast<float>(dt);
}

void GestureRecognizer::on_move_or_up(PointerSlot& s, const TouchEvent& e, std::vector<TouchGesture>& out)
{
    s.dx = e.dx;
    s.dy = e.dy;
    s.x = e.vx;
    s.y = e.vy;
    s.last_ms = e.t_ms;
    s.hist_index = (s.hist_index + 1) % PointerSlot::kHistory;
    s.hist_x[s.hist_index] = e.dx;
    s.hist_y[s.hist_index] = e.dy;
    s.hist_t[s.hist_index] = e.t_ms;
    s.hist_count = std::min(s.hist_count, PointerSlot::kHistory - 1) + 1;

    const float ddx = e.dx - s.start_dx;
    const float ddy = e.dy - s.start_dy;
    const float slop = params.slop_mm * params.px_per_mm;
    // Latches: coming back to the start does not make it a tap again. Squares are compared, so
    // with a slop of 20 pixels an offset of 12 and 16 gives exactly 400 and is not a move yet.
    if (!s.moved && ddx * ddx + ddy * ddy > slop * slop) {
        s.moved = 1;
        multi_invalid_ = 1;
    }
    if (!multi_ && s.moved && !s.long_pressed) {
        // The event that crosses the slop sends only the begin. That can be the up itself, in
        // which case the begin and the end come out of the same call.
        if (!s.dragging) {
            s.dragging = 1;
            out.push_back(make_gesture(kGestureDragBegin, s, e.t_ms));
        } else if (e.phase == kTouchMove) {
            out.push_back(make_gesture(kGestureDragMove, s, e.t_ms));
        }
    }
    if (e.phase == kTouchMove) return;

    if (!multi_) {
        if (s.dragging) {
            float vx = 0.0f;
            float vy = 0.0f;
            release_velocity(s, e.t_ms, &vx, &vy);
            TouchGesture end = make_gesture(kGestureDragEnd, s, e.t_ms);
            end.velocity_x = vx * params.view_scale;
            end.velocity_y = vy * params.view_scale;
            out.push_back(end);

            // Comparisons are written so that a NaN fails them.
            const float speed = std::sqrt(vx * vx + vy * vy);
            const float distance = std::sqrt(ddx * ddx + ddy * ddy);
            const float ax = std::fabs(ddx);
            const float ay = std::fabs(ddy);
            const bool fast = speed >= params.px_per_mm * params.swipe_min_speed_mm_s;
            const bool far = distance >= params.px_per_mm * params.swipe_min_mm;
            // One axis must be at least twice the other: 100 by 40 passes, 100 by 60 does not.
            const bool straight = ay >= 2.0f * ax || ax >= 2.0f * ay;
            if (fast && far && straight) {
                TouchGesture swipe = end;
                swipe.kind = kGestureSwipe;
                if (ax > ay) {
                    swipe.swipe = ddx < 0.0f ? kSwipeLeft : kSwipeRight;
                } else {
                    swipe.swipe = ddy < 0.0f ? kSwipeUp : kSwipeDown;
                }
                out.push_back(swipe);
            }
        } else if (!s.moved && !s.long_pressed) {
            // Held past the long-press time but released before a tick saw
            // it: still a tap.
            out.push_back(make_gesture(kGestureTap, s, e.t_ms));
        }
    }

    // Freed before counting, so a count of 0 means the last finger left. The slot's data stays
    // readable for the tap below.
    s.in_use = 0;
    if (active_count() > 0) return;
    // Needs that no finger moved and none came late, timed from the first down to the last up.
    // Four fingers also report the three-finger kind, with fingers set to 4.
    if (multi_ && !multi_invalid_ && e.t_ms - contact_start_ms_ <= params.multi_tap_max_ms) {
        TouchGesture tap = make_gesture(max_fingers_ >= 3 ? kGestureThreeFingerTap : kGestureTwoFingerTap, s, e.t_ms);
        tap.fingers = static_cast<uint8_t>(max_fingers_);
        tap.duration_ms = e.t_ms - contact_start_ms_;
        out.push_back(tap);
    }
    contact_active_ = 0;
    multi_ = 0;
}

void GestureRecognizer::on_cancel(PointerSlot& s, const TouchEvent& e, std::vector<TouchGesture>& out)
{
    // With several fingers nothing is sent, since on_down already cancelled what was running.
    if (!multi_ && (s.dragging || s.long_pressed)) out.push_back(make_gesture(kGestureCancel, s, e.t_ms));
    s.in_use = 0;
    if (active_count() == 0) {
        contact_active_ = 0;
        multi_ = 0;
    }
}

void GestureRecognizer::on_time(uint32_t t, std::vector<TouchGesture>& out)
{
    if (multi_) return;
    for (PointerSlot& s : slots_) {
        if (!s.in_use || s.moved || s.long_pressed) continue;
        // Signed, so a tick stamped before the down gives a negative time and is skipped: 990
        // against 1000 is -10, not over four billion.
        const int32_t held = static_cast<int32_t>(t - s.down_ms);
        if (held < 0 || static_cast<uint32_t>(held) < params.long_press_ms) continue;
        // Reported once per press. From now on the finger neither drags nor taps on its own.
        s.long_pressed = 1;
        TouchGesture g = make_gesture(kGestureLongPress, s, t);
        g.duration_ms = static_cast<uint32_t>(held);
        out.push_back(g);
    }
}

void GestureRecognizer::cancel_all(uint32_t t, std::vector<TouchGesture>& out)
{
    for (PointerSlot& s : slots_) {
        if (!s.in_use) continue;
        if (!multi_ && (s.dragging || s.long_pressed)) out.push_back(make_gesture(kGestureCancel, s, t));
        s.in_use = 0;
    }
    // Cleared only after the loop, as multi_ decides for each slot whether a cancel is due.
    // Fingers still touching are ignored until their next down.
    contact_active_ = 0;
    multi_ = 0;
}

}  // namespace ostrel
