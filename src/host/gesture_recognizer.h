// Pointer events in, gestures out: tap, long press, drag begin/move/end,
// swipe, two- and three-finger tap and cancel. Up to ten pointers are tracked
// in fixed slots, each with a six-sample history for the release velocity;
// the time from the first finger down to the last finger up is one contact
// period. Distances and speeds are measured in drawable pixels, positions in
// gestures are reported in view pixels. No lock of its own: the touch model
// runs it under its mutex.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel {

enum TouchPhase : uint8_t {
    kTouchDown = 0,
    kTouchMove = 1,
    kTouchUp = 2,
    kTouchCancel = 3,
};

enum TouchSource : uint8_t {
    kTouchSourceFinger = 0,
    kTouchSourceMouse = 1,
    kTouchSourceTcp = 2,
};

enum GestureKind : uint8_t {
    kGestureTap = 0,
    kGestureLongPress = 1,
    kGestureDragBegin = 2,
    kGestureDragMove = 3,
    kGestureDragEnd = 4,
    kGestureSwipe = 5,
    kGestureTwoFingerTap = 6,
    kGestureThreeFingerTap = 7,
    kGestureBack = 8,
    kGestureCancel = 9,
};

enum SwipeDirection : uint8_t {
    kSwipeNone = 0,
    kSwipeLeft = 1,
    kSwipeRight = 2,
    kSwipeUp = 3,
    kSwipeDown = 4,
};

// Printed names of the codes; "unknown" out of range ("none" for a swipe).
const char* touch_phase_name(uint8_t phase);
const char* touch_source_name(uint8_t source);
const char* touch_gesture_kind_name(uint8_t kind);
const char* touch_swipe_name(uint8_t swipe);

// One pointer event.
struct TouchEvent {
    uint64_t seq = 0;  // numbered by the model when stored
    uint32_t t_ms = 0;
    uint64_t frame = 0;  // stamped by the model at the next frame
    int32_t pointer = 0;
    uint8_t phase = kTouchDown;
    uint8_t source = kTouchSourceFinger;
    float dx = 0.0f;  // drawable position
    float dy = 0.0f;
    float vx = 0.0f;  // view position
    float vy = 0.0f;
    uint8_t in_view = 0;
};

// One recognised or injected gesture.
struct TouchGesture {
    uint64_t seq = 0;
    uint8_t kind = kGestureTap;
    int32_t pointer = 0;
    uint32_t t_ms = 0;
    uint64_t frame = 0;
    float x = 0.0f;  // view position now
    float y = 0.0f;
    float start_x = 0.0f;  // view position at the down
    float start_y = 0.0f;
    float dx = 0.0f;  // drawable position now
    float dy = 0.0f;
    float start_dx = 0.0f;  // drawable position at the down
    float start_dy = 0.0f;
    float velocity_x = 0.0f;  // view pixels per second (drag end, swipe)
    float velocity_y = 0.0f;
    uint32_t duration_ms = 0;
    uint8_t swipe = kSwipeNone;
    uint8_t fingers = 1;
    uint8_t start_in_view = 0;
    uint8_t source = kTouchSourceFinger;
};

// Snapshot of one pointer that is down.
struct TouchPointer {
    int32_t pointer = 0;
    float x = 0.0f;  // view position
    float y = 0.0f;
    float dx = 0.0f;  // drawable position
    float dy = 0.0f;
    float start_x = 0.0f;  // view position at the down
    float start_y = 0.0f;
    uint32_t down_ms = 0;
    uint8_t moved = 0;
    uint8_t long_pressed = 0;
};

struct GestureParams {
    float px_per_mm = 6.0f;    // drawable pixels per millimetre
    float view_scale = 0.25f;  // view pixels per drawable pixel
    float slop_mm = 2.5f;
    uint32_t tap_ms = 350;  // stored and reported only
    uint32_t long_press_ms = 450;
    float swipe_min_mm = 8.0f;
    float swipe_min_speed_mm_s = 120.0f;
    uint32_t multi_down_window_ms = 200;
    uint32_t multi_tap_max_ms = 450;
};

struct PointerSlot {
    static constexpr int kHistory = 6;

    uint8_t in_use = 0;
    int32_t pointer = 0;
    uint8_t source = 0;
    float start_dx = 0.0f;
    float start_dy = 0.0f;
    float start_x = 0.0f;
    float start_y = 0.0f;
    float dx = 0.0f;
    float dy = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    uint8_t start_in_view = 0;
    uint32_t down_ms = 0;
    uint32_t last_ms = 0;
    uint8_t moved = 0;
    uint8_t dragging = 0;
    uint8_t long_pressed = 0;
    float hist_x[kHistory] = {};  // drawable positions
    float hist_y[kHistory] = {};
    uint32_t hist_t[kHistory] = {};
    int32_t hist_count = 0;
    int32_t hist_index = 0;  // the newest sample
};

class GestureRecognizer {
public:
    static constexpr int kSlots = 10;

    GestureParams params;

    // Applies one event and appends the gestures it produces, in order.
    void on_pointer_event(const TouchEvent& e, std::vector<TouchGesture>& out);
    // Long presses due at time t.
    void on_time(uint32_t t, std::vector<TouchGesture>& out);
    // Ends every pointer.
    void cancel_all(uint32_t t, std::vector<TouchGesture>& out);

    PointerSlot* find_slot(int32_t id);
    // The active slot with that id, else the first free one made active;
    // null when all ten are taken by other ids.
    PointerSlot* acquire_slot(int32_t id);
    int active_count() const;
    // One snapshot per active slot, in slot order (the list is emptied first).
    void active_pointers(std::vector<TouchPointer>& out) const;

private:
    void on_down(const TouchEvent& e, std::vector<TouchGesture>& out);
    void on_move_or_up(PointerSlot& s, const TouchEvent& e, std::vector<TouchGesture>& out);
    void on_cancel(PointerSlot& s, const TouchEvent& e, std::vector<TouchGesture>& out);
    void release_velocity(const PointerSlot& s, uint32_t t, float* vx, float* vy) const;

    PointerSlot slots_[kSlots];
    uint8_t contact_active_ = 0;
    uint32_t contact_start_ms_ = 0;
    int32_t max_fingers_ = 0;
    uint8_t multi_invalid_ = 0;
    uint8_t multi_ = 0;
};

// The record every recognised gesture starts from.
TouchGesture make_gesture(uint8_t kind, const PointerSlot& slot, uint32_t t);

}  // namespace ostrel
