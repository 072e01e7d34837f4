// The process-wide touch model: view geometry, per-frame touch records and
// the key-synthesis history. Every operation takes the model's own lock, so
// the host window, the guest thread and the debug server may share it.
//
// This build has no touch backend yet: no pointer ever goes down, so every
// frame's event, gesture and pointer lists are empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel {

struct TouchViewGeometry {
    int32_t drawable_w = 0;
    int32_t drawable_h = 0;
    int32_t layout_x = 0;
    int32_t layout_y = 0;
    int32_t layout_w = 0;
    int32_t layout_h = 0;
    int32_t scale = 0;
    int32_t view_w = 0;
    int32_t view_h = 0;
    int32_t margin_left = 0;
    int32_t margin_right = 0;
    int32_t margin_top = 0;
    int32_t margin_bottom = 0;
    float px_per_mm = 0.0f;
    int32_t inset_left = 0;
    int32_t inset_top = 0;
    int32_t inset_right = 0;
    int32_t inset_bottom = 0;
};

// One pointer transition (down, move, up) in view pixels.
struct TouchEvent {
    uint64_t frame = 0;
    uint32_t time_ms = 0;
    int32_t pointer_id = 0;
    uint8_t kind = 0;  // 0 down, 1 move, 2 up, 3 cancel
    float x = 0.0f;
    float y = 0.0f;
};

// One recognised gesture (tap, long press, swipe) in view pixels.
struct TouchGesture {
    uint64_t frame = 0;
    uint32_t time_ms = 0;
    uint8_t kind = 0;
    float x = 0.0f;
    float y = 0.0f;
    float dx = 0.0f;
    float dy = 0.0f;
};

// A pointer that is down.
struct TouchPointer {
    int32_t id = 0;
    float x = 0.0f;
    float y = 0.0f;
    uint32_t down_ms = 0;
};

// What one frame's update hands to the game's touch mapper.
struct TouchFrameState {
    std::vector<TouchEvent> events;
    std::vector<TouchGesture> gestures;
    std::vector<TouchPointer> pointers;
    uint32_t time_ms = 0;
};

struct TouchKeySynth {
    uint64_t frame = 0;
    uint16_t host_keys = 0x3FF;
    uint16_t synthesized_keys = 0x3FF;
    uint16_t combined_keys = 0x3FF;
};

class TouchInput {
public:
    static constexpr size_t kKeySynthCapacity = 256;

    static TouchInput* instance();

    void set_claims(uint32_t claims);
    uint32_t claims() const;
    void set_view_geometry(const TouchViewGeometry& geometry);
    TouchViewGeometry view_geometry() const;
    // Advances the model to `frame` and returns that frame's records.
    TouchFrameState update_frame(uint64_t frame, uint32_t now_ms);
    void record_key_synth(const TouchKeySynth& sample);
    // The newest key-synthesis samples, oldest first.
    std::vector<TouchKeySynth> key_synth_history() const;
    // Appends {"status":..,"events":..,"gestures":..,"key_synth":..}.
    void diagnostics_json(std::string* out) const;

private:
    mutable std::mutex mutex_;
    uint32_t claims_ = 0;
    TouchViewGeometry geometry_{};
    uint64_t last_frame_ = 0;
    std::deque<TouchKeySynth> key_synth_;
};

// Milliseconds of a steady clock since the first call.
uint32_t touch_now_ms();

// Debug-server touch commands; false when `line` is not one of them (this
// build has none).
bool touch_handle_command(const std::string& line, std::string& reply);

}  // namespace ostrel
