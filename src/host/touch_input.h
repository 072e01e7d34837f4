// The process-wide touch model: the view geometry that maps drawable (window)
// pixels to view pixels, the gesture recogniser, numbered rings of the newest
// events, gestures and key-synthesis samples, the records gathered since the
// last frame, the system gestures the game has not claimed, and the queue of
// scripted touches replayed frame by frame on a clock of their own.
//
// Every public operation takes the model's mutex for its whole duration, so
// the host window, the guest thread and the debug server may share it. Times
// are always passed in by the caller (normally from touch_now_ms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/gesture_recognizer.h"

namespace ostrel {

struct TouchViewGeometry {
    int32_t drawable_w = 960;  // renderer output, drawable pixels
    int32_t drawable_h = 640;
    int32_t layout_x = 0;  // the part of the drawable that shows the view
    int32_t layout_y = 0;
    int32_t layout_w = 960;
    int32_t layout_h = 640;
    int32_t scale = 4;
    int32_t view_w = 240;  // the emulated view with its margins, view pixels
    int32_t view_h = 160;
    int32_t margin_left = 0;
    int32_t margin_right = 0;
    int32_t margin_top = 0;
    int32_t margin_bottom = 0;
    float px_per_mm = 6.0f;            // drawable pixels per millimetre
    int32_t insets[4] = {0, 0, 0, 0};  // safe area: left, top, right, bottom
};

// One key-synthesis entry, written after the game's touch mapper ran. Keys
// are active-low in KEYINPUT layout.
struct KeySynthSample {
    uint64_t frame = 0;
    uint16_t host = 0x3FF;
    uint16_t synth = 0x3FF;     // the mapper's keys (0x3FF during input replay)
    uint16_t composed = 0x3FF;  // host AND auxiliary keys, 10 bits
    uint16_t reserved = 0;
};

// One queued scripted pointer action.
struct TouchScriptStep {
    uint32_t f = 0;  // frame offset from the start of the script run
    uint8_t phase = kTouchDown;
    int32_t pointer = 0;
    float x = 0.0f;
    float y = 0.0f;
    uint8_t drawable = 0;  // 1: x, y are drawable pixels; 0: view pixels
};

// What one frame's update hands out.
struct TouchFrameState {
    std::vector<TouchEvent> events;
    std::vector<TouchGesture> gestures;
    std::vector<TouchPointer> pointers;
    uint32_t time_ms = 0;  // the script clock while a script runs
};

namespace touch_detail {

// A list that keeps only its newest `Cap` entries. Trimming from the front is
// batched, so appending stays cheap while the list sits at its bound.
template <typename T, size_t Cap>
class NewestList {
public:
    void push_back(const T& v)
    {
        items_.push_back(v);
        if (items_.size() - head_ > Cap) ++head_;
        if (head_ >= Cap) compact();
    }
    size_t size() const { return items_.size() - head_; }
    T* begin() { return items_.data() + head_; }
    T* end() { return items_.data() + items_.size(); }
    // Moves the entries out; the list is empty afterwards.
    std::vector<T> take()
    {
        compact();
        std::vector<T> out = std::move(items_);
        items_.clear();
        return out;
    }

private:
    void compact()
    {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    std::vector<T> items_;
    size_t head_ = 0;
};

}  // namespace touch_detail

class TouchInput {
public:
    static constexpr size_t kEventRing = 8192;
    static constexpr size_t kGestureRing = 4096;
    static constexpr size_t kKeySynthRing = 16384;
    static constexpr size_t kHostGestureMax = 64;
    static constexpr uint32_t kClaimLongPress = 0x2;
    static constexpr uint32_t kClaimBack = 0x20;

    TouchInput();
    TouchInput(const TouchInput&) = delete;
    TouchInput& operator=(const TouchInput&) = delete;

    static TouchInput* instance();

    void set_view_geometry(const TouchViewGeometry& geometry);
    TouchViewGeometry view_geometry() const;
    void set_claims(uint32_t claims);
    uint32_t claims() const;
    void set_gesture_timing(uint32_t tap_ms, uint32_t long_press_ms);
    GestureParams gesture_timing() const;
    std::vector<TouchPointer> active_pointers() const;

    // Drawable to view pixels; true when the point lies inside the view.
    // Either out-pointer may be null.
    bool window_to_view(float x, float y, float* vx, float* vy) const;
    void view_to_window(float vx, float vy, float* x, float* y) const;

    void push_pointer_event(const TouchEvent& e);
    // Stores a ready-made gesture; the recogniser is not involved.
    void push_gesture(const TouchGesture& g);
    // Long presses due at now_ms; nothing while a touch script runs.
    void tick(uint32_t now_ms);
    void cancel_all(uint32_t now_ms);
    // The system gestures the game has not claimed; the list is emptied.
    std::vector<TouchGesture> take_game_gestures();

    // Replaces the waiting steps; the next update_frame bases a new run.
    void queue_script(std::vector<TouchScriptStep> steps);
    bool script_pending() const;

    // Replays due script steps, runs the long-press rule, stamps and hands
    // out this frame's events, gestures and down pointers.
    TouchFrameState update_frame(uint64_t frame, uint32_t now_ms);
    void record_key_synth(const KeySynthSample& sample);
    // The retained key-synthesis samples, oldest first.
    std::vector<KeySynthSample> key_synth_history() const;

    std::string events_json(uint64_t since, uint64_t limit) const;
    std::string gestures_json(uint64_t since, uint64_t limit) const;
    std::string key_synth_json(uint64_t since_frame, uint64_t limit) const;
    std::string status_json() const;
    // Appends {"status":..,"events":..,"gestures":..,"key_synth":..}; each
    // block is read under its own lock.
    void diagnostics_json(std::string* out) const;

    // Back to the constructed state, keeping the geometry, the gesture
    // parameters and the script clock.
    void reset();

private:
    // All of these run with mutex_ held.
    void update_scale();
    bool map_to_view(float x, float y, float* vx, float* vy) const;
    void map_to_window(float vx, float vy, float* x, float* y) const;
    void append_event(TouchEvent e);
    void append_gestures(std::vector<TouchGesture>& list);
    void clear_rings();

    mutable std::mutex mutex_;
    GestureRecognizer recognizer_;
    TouchViewGeometry geometry_;
    uint32_t claims_ = 0;
    uint64_t next_event_seq_ = 1;
    uint64_t next_gesture_seq_ = 1;
    uint64_t events_total_ = 0;
    uint64_t gestures_total_ = 0;
    uint64_t key_synth_total_ = 0;
    std::unique_ptr<TouchEvent[]> event_ring_;
    std::unique_ptr<TouchGesture[]> gesture_ring_;
    std::unique_ptr<KeySynthSample[]> key_synth_ring_;
    touch_detail::NewestList<TouchEvent, kEventRing> frame_events_;
    touch_detail::NewestList<TouchGesture, kGestureRing> frame_gestures_;
    std::vector<TouchGesture> host_gestures_;
    std::deque<TouchScriptStep> script_queue_;
    uint8_t script_base_valid_ = 0;
    uint64_t script_base_frame_ = 0;
    uint32_t script_base_ms_ = 0;
    uint8_t script_active_ = 0;
    uint32_t script_clock_ms_ = 0;
};

// The model's clock: milliseconds of a monotonic clock since the first call.
uint32_t touch_now_ms();

// Debug-server touch commands (touch_commands.cpp): `line` is one request
// without its line end; true with `reply` replaced when it was a touch
// command, false with `reply` untouched otherwise.
bool touch_handle_command(const std::string& line, std::string& reply);

}  // namespace ostrel
