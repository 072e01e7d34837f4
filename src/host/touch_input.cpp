#include "host/touch_input.h"

#include <chrono>
#include <cstdio>

namespace ostrel {

TouchInput* TouchInput::instance()
{
    static TouchInput model;
    return &model;
}

void TouchInput::set_claims(uint32_t claims)
{
    std::lock_guard<std::mutex> lock(mutex_);
    claims_ = claims;
}

uint32_t TouchInput::claims() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return claims_;
}

void TouchInput::set_view_geometry(const TouchViewGeometry& geometry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    geometry_ = geometry;
}

TouchViewGeometry TouchInput::view_geometry() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return geometry_;
}

TouchFrameState TouchInput::update_frame(uint64_t frame, uint32_t now_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_frame_ = frame;
    TouchFrameState state;
    state.time_ms = now_ms;
    return state;
}

void TouchInput::record_key_synth(const TouchKeySynth& sample)
{
    std::lock_guard<std::mutex> lock(mutex_);
    key_synth_.push_back(sample);
    while (key_synth_.size() > kKeySynthCapacity) key_synth_.pop_front();
}

std::vector<TouchKeySynth> TouchInput::key_synth_history() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<TouchKeySynth>(key_synth_.begin(), key_synth_.end());
}

void TouchInput::diagnostics_json(std::string* out) const
{
    if (out == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    char buf[160];
    std::snprintf(buf, sizeof buf, "{\"status\":{\"backend\":\"none\",\"claims\":%u,\"frame\":%llu},", claims_,
                  static_cast<unsigned long long>(last_frame_));
    out->append(buf);
    out->append("\"events\":[],\"gestures\":[],\"key_synth\":[");
    bool first = true;
    for (const TouchKeySynth& s : key_synth_) {
        std::snprintf(buf, sizeof buf, "%s{\"frame\":%llu,\"host\":%u,\"synth\":%u,\"combined\":%u}",
                      first ? "" : ",", static_cast<unsigned long long>(s.frame), s.host_keys, s.synthesized_keys,
                      s.combined_keys);
        out->append(buf);
        first = false;
    }
    out->append("]}");
}

uint32_t touch_now_ms()
{
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point origin = Clock::now();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count());
}

bool touch_handle_command(const std::string&, std::string&) { return false; }

}  // namespace ostrel
