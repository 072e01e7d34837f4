/*
 * Keeps one shared record of pointer input and turns it into gestures, per-frame batches and JSON
 * reports. An event, live or scripted, gets a sequence number, goes into a ring and the current
 * frame's list, and is handed to the recogniser; gestures that come back are stored the same way,
 * and some are also set aside for the host, depending on the game's claims. update_frame closes a
 * frame by replaying due script steps, letting timed gestures fire and stamping what was gathered.
 * The mutex is not recursive, so code that holds it must call the private helpers, not the public
 * locking methods.
 */
#include "host/touch_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace ostrel {

namespace {

// Length of one frame on the script clock. It is kept fractional so that rounding errors do not
// add up: 60 frames give 1004.562, rounded once to 1005 ms.
constexpr double kScriptFrameMs = 16.7427;
constexpr uint32_t kScriptDrainStepMs = 17;
// Used when a caller passes a limit of 0, so 0 means the default and not an empty list.
constexpr uint64_t kEventsJsonLimit = 512;
constexpr uint64_t kGesturesJsonLimit = 512;
constexpr uint64_t kKeySynthJsonLimit = 1024;

__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up `ap`, so the second pass for long text needs its own copy, taken
    // before that call.
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A return of exactly sizeof buf already means truncation, because the terminator needs a byte
    // too. A negative return, a formatting error, appends nothing.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
    } else if (n > 0) {
        // Huge floats print long; format straight into the string.
        const size_t at = out.size();
        // The extra byte gives vsnprintf room for its terminator; the second resize takes it off
        // again so that no NUL ends up inside the JSON.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

const char* bool_name(bool v)
{
    return v ? "true" : "false";
}

// A number for the JSON views; NaN and infinities, which JSON cannot hold,
// print as null.
struct JsonNumber {
    char text[64];
};

// Returns the text by value, so a caller can pass `.text` straight to appendf: the temporary lives
// until that whole call is done. The buffer holds the largest float, 39 digits before the point,
// with room for the sign and the few decimals used here.
JsonNumber json_number(float v, int digits)
{
    JsonNumber n;
    if (std::isfinite(v)) {
        std::snprintf(n.text, sizeof n.text, "%.*f", digits, static_cast<double>(v));
    } else {
        std::snprintf(n.text, sizeof n.text, "null");
    }
    return n;
}

// The script clock after `elapsed` frames from `base`, wrapping in 32 bits.
uint32_t script_time(uint32_t base, uint64_t elapsed)
{
    // Reducing before rounding keeps the result exact modulo 2^32 and the
    // rounding in range however large the frame distance is.
    const double ms = std::fmod(static_cast<double>(elapsed) * kScriptFrameMs, 4294967296.0);
    // The unsigned addition wraps like any other 32-bit millisecond time. From base 5000, 3 frames
    // give 50.2281, rounded to 50, so the result is 5050.
    return base + static_cast<uint32_t>(static_cast<uint64_t>(std::llround(ms)));
}

// Sequence numbers [first, newest] still held by a ring of `cap` entries.
struct SeqWindow {
    uint64_t newest;
    uint64_t first;
    uint64_t oldest;
};

// Works out which numbers a reader can still fetch. Numbering starts at 1, so next_seq 1 means
// nothing stored yet: newest and oldest are 0 and `first` is 1. With cap 8192 and next_seq 8194,
// newest is 8193 and first is 2, since number 1 has been overwritten.
SeqWindow seq_window(uint64_t next_seq, size_t cap)
{
    SeqWindow w;
    w.newest = next_seq - 1;
    w.first = w.newest >= cap ? next_seq - cap : 1;
    w.oldest = w.newest == 0 ? 0 : w.first;
    return w;
}

}  // namespace

// The rings live on the heap because of their size, and make_unique value-initialises them.
// update_scale needs no lock here, as no other thread can reach the object yet.
TouchInput::TouchInput()
    : event_ring_(std::make_unique<TouchEvent[]>(kEventRing)),
      gesture_ring_(std::make_unique<TouchGesture[]>(kGestureRing)),
      key_synth_ring_(std::make_unique<KeySynthSample[]>(kKeySynthRing))
{
    update_scale();
}

TouchInput* TouchInput::instance()
{
    // C++ initialises a local static once even when several threads arrive together, so no extra
    // lock is needed.
    static TouchInput model;
    return &model;
}

// Carries the geometry over to the recogniser's parameters, so it must run after each change of
// geometry_. The default geometry gives 240 / 960 = 0.25 view pixels per drawable pixel, the same
// value used when the layout has no width.
void TouchInput::update_scale()
{
    const float ppm = geometry_.px_per_mm;
    recognizer_.params.px_per_mm = ppm > 0.5f ? ppm : 0.5f;  // NaN gives 0.5 too
    recognizer_.params.view_scale =
        geometry_.layout_w > 0 ? static_cast<float>(geometry_.view_w) / static_cast<float>(geometry_.layout_w) : 0.25f;
}

void TouchInput::set_view_geometry(const TouchViewGeometry& geometry)
{
    // Geometry and recogniser scales change under one lock, so no event is judged with one new and
    // the other old.
    std::lock_guard<std::mutex> lock(mutex_);
    geometry_ = geometry;
    update_scale();
}

TouchViewGeometry TouchInput::view_geometry() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return geometry_;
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

void TouchInput::set_gesture_timing(uint32_t tap_ms, uint32_t long_press_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recognizer_.params.tap_ms = tap_ms;
    recognizer_.params.long_press_ms = long_press_ms;
    update_scale();
}

GestureParams TouchInput::gesture_timing() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return recognizer_.params;
}

std::vector<TouchPointer> TouchInput::active_pointers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TouchPointer> out;
    recognizer_.active_pointers(out);
    return out;
}

// Scales a drawable point into the view. With the default geometry x = 480 becomes 480 * 240 / 960
// = 120. A point outside still gets its mapped coordinates, which may be negative or beyond the
// view; only the return value tells. If a size is zero or negative, the result is 0, 0 and false,
// which also avoids a division by zero.
bool TouchInput::map_to_view(float x, float y, float* vx, float* vy) const
{
    const TouchViewGeometry& g = geometry_;
    float mx = 0.0f;
    float my = 0.0f;
    bool inside = false;
    if (g.layout_w > 0 && g.layout_h > 0 && g.view_w > 0 && g.view_h > 0) {
        mx = (x - static_cast<float>(g.layout_x)) * static_cast<float>(g.view_w) / static_cast<float>(g.layout_w);
        my = (y - static_cast<float>(g.layout_y)) * static_cast<float>(g.view_h) / static_cast<float>(g.layout_h);
        // The right and bottom edges are exclusive: in a view 240 wide, 239.9 is inside and 240 is
        // not. NaN fails the comparisons and counts as outside.
        inside = mx >= 0.0f && mx < static_cast<float>(g.view_w) && my >= 0.0f && my < static_cast<float>(g.view_h);
    }
    if (vx != nullptr) *vx = mx;
    if (vy != nullptr) *vy = my;
    return inside;
}

// The inverse of map_to_view, with the same fallback to 0, 0 for an empty geometry. With layout_x
// 100, layout_w 480 and view_w 240, vx = 10 gives 480 * 10 / 240 + 100 = 120.
void TouchInput::map_to_window(float vx, float vy, float* x, float* y) const
{
    const TouchViewGeometry& g = geometry_;
    float wx = 0.0f;
    float wy = 0.0f;
    if (g.layout_w > 0 && g.layout_h > 0 && g.view_w > 0 && g.view_h > 0) {
        wx = static_cast<float>(g.layout_w) * vx / static_cast<float>(g.view_w) + static_cast<float>(g.layout_x);
        wy = static_cast<float>(g.layout_h) * vy / static_cast<float>(g.view_h) + static_cast<float>(g.layout_y);
    }
    if (x != nullptr) *x = wx;
    if (y != nullptr) *y = wy;
}

bool TouchInput::window_to_view(float x, float y, float* vx, float* vy) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return map_to_view(x, y, vx, vy);
}

void TouchInput::view_to_window(float vx, float vy, float* x, float* y) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    map_to_window(vx, vy, x, y);
}

// Takes the event by value because it overwrites seq; a number set by the caller is lost. The
// recogniser runs at once, so gestures caused by an event are numbered before the next event is
// accepted.
void TouchInput::append_event(TouchEvent e)
{
    e.seq = next_event_seq_++;
    // The mask works as a modulo only while the ring size is a power of two. Number 8193 lands in
    // slot 0 and replaces number 1.
    event_ring_[(e.seq - 1) & (kEventRing - 1)] = e;
    ++events_total_;
    frame_events_.push_back(e);
    std::vector<TouchGesture> produced;
    recognizer_.on_pointer_event(e, produced);
    append_gestures(produced);
}

// Numbers and stores each gesture, and writes the number back into the caller's list. Claims are
// read at this moment, so a later set_claims does not move gestures already routed.
void TouchInput::append_gestures(std::vector<TouchGesture>& list)
{
    for (TouchGesture& g : list) {
        g.seq = next_gesture_seq_++;
        gesture_ring_[(g.seq - 1) & (kGestureRing - 1)] = g;
        ++gestures_total_;
        frame_gestures_.push_back(g);
        // Back and long press reach the host only while the game has not claimed them; a
        // three-finger tap goes there whatever the claims are.
        const bool to_host = (g.kind == kGestureBack && (claims_ & kClaimBack) == 0) ||
                             g.kind == kGestureThreeFingerTap ||
                             (g.kind == kGestureLongPress && (claims_ & kClaimLongPress) == 0);
        if (to_host) host_gestures_.push_back(g);
    }
    // If nobody collects the host's gestures, the oldest are dropped and the newest 64 stay.
    if (host_gestures_.size() > kHostGestureMax) {
        host_gestures_.erase(host_gestures_.begin(),
                             host_gestures_.end() - static_cast<std::ptrdiff_t>(kHostGestureMax));
    }
}

void TouchInput::push_pointer_event(const TouchEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    append_event(e);
}

void TouchInput::push_gesture(const TouchGesture& g)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TouchGesture> list{g};
    append_gestures(list);
}

void TouchInput::tick(uint32_t now_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A running script has its own clock and update_frame applies the timed rules with it. Feeding
    // now_ms in as well would measure one press against two unrelated clocks.
    if (script_active_) return;
    std::vector<TouchGesture> produced;
    recognizer_.on_time(now_ms, produced);
    append_gestures(produced);
}

void TouchInput::cancel_all(uint32_t now_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TouchGesture> produced;
    // Whatever gestures the recogniser reports for the cancelled pointers are recorded like all
    // others.
    recognizer_.cancel_all(now_ms, produced);
    append_gestures(produced);
}

std::vector<TouchGesture> TouchInput::take_game_gestures()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TouchGesture> out = std::move(host_gestures_);
    // A moved-from vector is only guaranteed to be in some valid state, so it is emptied
    // explicitly.
    host_gestures_.clear();
    return out;
}

void TouchInput::queue_script(std::vector<TouchScriptStep> steps)
{
    // The sort must be stable: steps for the same frame, such as a down followed by a move, have
    // to keep the order they were given in. It works on the caller's copy, before the lock is
    // taken.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const TouchScriptStep& a, const TouchScriptStep& b) { return a.f < b.f; });
    std::lock_guard<std::mutex> lock(mutex_);
    script_queue_.assign(steps.begin(), steps.end());
    // Only the base is dropped. script_active_ stays as it is, so a script that replaces a running
    // one carries on from the running clock.
    script_base_valid_ = 0;
}

// Stays true after the last step until update_frame has seen all pointers up, so a caller waiting
// on it also waits for the drain.
bool TouchInput::script_pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !script_queue_.empty() || script_active_ != 0;
}

// Replays first, then applies timed rules, then stamps and hands out, so that gestures caused by
// this frame's steps leave with this frame. Once a script starts, now_ms is ignored until the
// script and its drain are over.
TouchFrameState TouchInput::update_frame(uint64_t frame, uint32_t now_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    TouchFrameState state;
    uint32_t t = now_ms;

    if (!script_queue_.empty()) {
        if (!script_base_valid_) {
            script_base_valid_ = 1;
            script_base_frame_ = frame;
            // Continuing from script_clock_ms_ keeps time from jumping while pointers of the
            // previous script may still be down.
            script_base_ms_ = script_active_ ? script_clock_ms_ : now_ms;
            script_active_ = 1;
        }
        // Frame numbers must not fall below the base during a run, because the subtraction is
        // unsigned.
        const uint64_t elapsed = frame - script_base_frame_;
        script_clock_ms_ = script_time(script_base_ms_, elapsed);
        t = script_clock_ms_;
        // If frames were skipped, all steps that have come due run now, with the same time. With
        // base frame 100, a step with f = 3 runs at frame 103, or at the first later frame seen.
        while (!script_queue_.empty() && script_queue_.front().f <= elapsed) {
            // Copied, since pop_front destroys the element.
            const TouchScriptStep step = script_queue_.front();
            script_queue_.pop_front();
            TouchEvent e;
            e.t_ms = t;
            e.pointer = step.pointer;
            e.phase = step.phase;
            e.source = kTouchSourceTcp;
            // A step gives one pair of coordinates and the other is derived, so scripted events
            // carry both just as window events do.
            if (step.drawable) {
                e.dx = step.x;
                e.dy = step.y;
                e.in_view = map_to_view(step.x, step.y, &e.vx, &e.vy) ? 1 : 0;
            } else {
                e.vx = step.x;
                e.vy = step.y;
                map_to_window(step.x, step.y, &e.dx, &e.dy);
                e.in_view = (step.x >= 0.0f && step.x < static_cast<float>(geometry_.view_w) && step.y >= 0.0f &&
                             step.y < static_cast<float>(geometry_.view_h))
                                ? 1
                                : 0;
            }
            append_event(e);
        }
    } else if (script_active_) {
        // The queue ran dry: the clock goes on until every pointer is up.
        script_clock_ms_ += kScriptDrainStepMs;
        t = script_clock_ms_;
        // This frame still reports the script time; the next one returns to now_ms.
        if (recognizer_.active_count() == 0) script_active_ = 0;
    }

    std::vector<TouchGesture> produced;
    recognizer_.on_time(t, produced);
    append_gestures(produced);

    for (TouchEvent& e : frame_events_) {
        e.frame = frame;
        TouchEvent& held = event_ring_[(e.seq - 1) & (kEventRing - 1)];
        // The ring holds its own copy, so it has to be stamped separately. The comparison leaves
        // the slot alone if another event now occupies it.
        if (held.seq == e.seq) held.frame = frame;
    }
    for (TouchGesture& g : frame_gestures_) {
        g.frame = frame;
        TouchGesture& held = gesture_ring_[(g.seq - 1) & (kGestureRing - 1)];
        if (held.seq == g.seq) held.frame = frame;
    }
    state.events = frame_events_.take();
    state.gestures = frame_gestures_.take();
    recognizer_.active_pointers(state.pointers);
    state.time_ms = t;
    return state;
}

void TouchInput::record_key_synth(const KeySynthSample& sample)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Samples carry no sequence number; the running total is the index, counted from 0, and needs
    // a power-of-two ring for the mask.
    key_synth_ring_[key_synth_total_ & (kKeySynthRing - 1)] = sample;
    ++key_synth_total_;
}

std::vector<KeySynthSample> TouchInput::key_synth_history() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t kept = std::min<uint64_t>(key_synth_total_, kKeySynthRing);
    std::vector<KeySynthSample> out;
    out.reserve(kept);
    // With 16390 samples recorded, 16384 are kept, so n runs from 6 to 16389, oldest first.
    for (uint64_t n = key_synth_total_ - kept; n < key_synth_total_; ++n) {
        out.push_back(key_synth_ring_[n & (kKeySynthRing - 1)]);
    }
    return out;
}

// Lists events numbered above `since`, oldest first, so a client can page by passing the last
// number it got. A gap between `since` and "oldest" shows that events were overwritten in between.
std::string TouchInput::events_json(uint64_t since, uint64_t limit) const
{
    if (limit == 0) limit = kEventsJsonLimit;
    std::lock_guard<std::mutex> lock(mutex_);
    const SeqWindow w = seq_window(next_event_seq_, kEventRing);
    std::string out;
    appendf(out, "{\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"newest\":%llu,\"events\":[",
            static_cast<unsigned long long>(events_total_), static_cast<unsigned long long>(w.oldest),
            static_cast<unsigned long long>(w.newest));
    // This test also keeps since + 1 from overflowing when a client sends the largest 64-bit
    // value.
    if (since < w.newest) {
        uint64_t emitted = 0;
        for (uint64_t seq = std::max(since + 1, w.first); seq <= w.newest && emitted < limit; ++seq, ++emitted) {
            const TouchEvent& e = event_ring_[(seq - 1) & (kEventRing - 1)];
            appendf(out,
                    "%s{\"seq\":%llu,\"t_ms\":%u,\"frame\":%llu,\"pointer\":%d,\"phase\":\"%s\",\"source\":\"%s\","
                    "\"dx\":%s,\"dy\":%s,\"vx\":%s,\"vy\":%s,\"in_view\":%s}",
                    emitted == 0 ? "" : ",", static_cast<unsigned long long>(e.seq), e.t_ms,
                    static_cast<unsigned long long>(e.frame), e.pointer, touch_phase_name(e.phase),
                    touch_source_name(e.source), json_number(e.dx, 1).text, json_number(e.dy, 1).text,
                    json_number(e.vx, 2).text, json_number(e.vy, 2).text, bool_name(e.in_view != 0));
        }
    }
    out.append("]}");
    return out;
}

// Pages like events_json, but by gesture numbers, which are counted separately from event numbers.
std::string TouchInput::gestures_json(uint64_t since, uint64_t limit) const
{
    if (limit == 0) limit = kGesturesJsonLimit;
    std::lock_guard<std::mutex> lock(mutex_);
    const SeqWindow w = seq_window(next_gesture_seq_, kGestureRing);
    std::string out;
    appendf(out, "{\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"newest\":%llu,\"gestures\":[",
            static_cast<unsigned long long>(gestures_total_), static_cast<unsigned long long>(w.oldest),
            static_cast<unsigned long long>(w.newest));
    if (since < w.newest) {
        uint64_t emitted = 0;
        for (uint64_t seq = std::max(since + 1, w.first); seq <= w.newest && emitted < limit; ++seq, ++emitted) {
            const TouchGesture& g = gesture_ring_[(seq - 1) & (kGestureRing - 1)];
            appendf(out,
                    "%s{\"seq\":%llu,\"kind\":\"%s\",\"t_ms\":%u,\"frame\":%llu,\"pointer\":%d,\"x\":%s,\"y\":%s,"
                    "\"start_x\":%s,\"start_y\":%s,\"velocity_x\":%s,\"velocity_y\":%s,\"duration_ms\":%u,"
                    "\"swipe\":\"%s\",\"fingers\":%u,\"start_in_view\":%s,\"source\":\"%s\"}",
                    emitted == 0 ? "" : ",", static_cast<unsigned long long>(g.seq), touch_gesture_kind_name(g.kind),
                    g.t_ms, static_cast<unsigned long long>(g.frame), g.pointer, json_number(g.x, 2).text,
                    json_number(g.y, 2).text, json_number(g.start_x, 2).text, json_number(g.start_y, 2).text,
                    json_number(g.velocity_x, 1).text, json_number(g.velocity_y, 1).text, g.duration_ms,
                    touch_swipe_name(g.swipe), static_cast<unsigned>(g.fingers), bool_name(g.start_in_view != 0),
                    touch_source_name(g.source));
        }
    }
    out.append("]}");
    return out;
}

// Filters by frame, and since_frame is inclusive, unlike the exclusive `since` of the other lists.
// Skipped samples do not count towards the limit, so the result is the oldest matching ones.
std::string TouchInput::key_synth_json(uint64_t since_frame, uint64_t limit) const
{
    if (limit == 0) limit = kKeySynthJsonLimit;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    appendf(out, "{\"ok\":true,\"total\":%llu,\"samples\":[", static_cast<unsigned long long>(key_synth_total_));
    const uint64_t kept = std::min<uint64_t>(key_synth_total_, kKeySynthRing);
    uint64_t emitted = 0;
    for (uint64_t n = key_synth_total_ - kept; n < key_synth_total_ && emitted < limit; ++n) {
        const KeySynthSample& s = key_synth_ring_[n & (kKeySynthRing - 1)];
        if (s.frame < since_frame) continue;
        appendf(out, "%s{\"frame\":%llu,\"host\":%u,\"synth\":%u,\"composed\":%u}", emitted == 0 ? "" : ",",
                static_cast<unsigned long long>(s.frame), static_cast<unsigned>(s.host), static_cast<unsigned>(s.synth),
                static_cast<unsigned>(s.composed));
        ++emitted;
    }
    out.append("]}");
    return out;
}

std::string TouchInput::status_json() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const TouchViewGeometry& g = geometry_;
    std::string out;
    // "script_pending" is the number of waiting steps, while "script_clock" is a flag that stays
    // true during the drain.
    appendf(out,
            "{\"ok\":true,\"claims\":%u,\"active_pointers\":%zu,\"script_pending\":%zu,\"script_clock\":%s,"
            "\"events\":%llu,\"gestures\":%llu,\"synth_frames\":%llu,\"drawable\":[%d,%d],\"layout\":[%d,%d,%d,%d],"
            "\"view\":[%d,%d],\"margins\":[%u,%u,%u,%u],\"px_per_mm\":%s,\"insets\":[%d,%d,%d,%d]}",
            claims_, static_cast<size_t>(recognizer_.active_count()), script_queue_.size(),
            bool_name(script_active_ != 0), static_cast<unsigned long long>(events_total_),
            static_cast<unsigned long long>(gestures_total_), static_cast<unsigned long long>(key_synth_total_),
            g.drawable_w, g.drawable_h, g.layout_x, g.layout_y, g.layout_w, g.layout_h, g.view_w, g.view_h,
            static_cast<unsigned>(g.margin_left), static_cast<unsigned>(g.margin_right),
            static_cast<unsigned>(g.margin_top), static_cast<unsigned>(g.margin_bottom),
            json_number(g.px_per_mm, 3).text, g.insets[0], g.insets[1], g.insets[2], g.insets[3]);
    return out;
}

// Takes no lock itself, because each block's function does; holding it here would deadlock. The
// ring sizes are passed as limits since 0 would select the smaller defaults.
void TouchInput::diagnostics_json(std::string* out) const
{
    if (out == nullptr) return;
    out->append("{\"status\":");
    out->append(status_json());
    out->append(",\"events\":");
    out->append(events_json(0, kEventRing));
    out->append(",\"gestures\":");
    out->append(gestures_json(0, kGestureRing));
    out->append(",\"key_synth\":");
    out->append(key_synth_json(0, kKeySynthRing));
    out->append("}");
}

void TouchInput::clear_rings()
{
    std::fill(event_ring_.get(), event_ring_.get() + kEventRing, TouchEvent{});
    std::fill(gesture_ring_.get(), gesture_ring_.get() + kGestureRing, TouchGesture{});
    std::fill(key_synth_ring_.get(), key_synth_ring_.get() + kKeySynthRing, KeySynthSample{});
}

void TouchInput::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TouchGesture> discarded;
    // Lifts all pointers in the recogniser; the gestures this yields are dropped, so none of them
    // shows up in the cleared lists.
    recognizer_.cancel_all(0, discarded);
    next_event_seq_ = 1;
    next_gesture_seq_ = 1;
    events_total_ = 0;
    gestures_total_ = 0;
    key_synth_total_ = 0;
    clear_rings();
    // take() is called for its side effect of emptying the list.
    frame_events_.take();
    frame_gestures_.take();
    host_gestures_.clear();
    script_queue_.clear();
    script_base_valid_ = 0;
    script_active_ = 0;
    claims_ = 0;
}

uint32_t touch_now_ms()
{
    using Clock = std::chrono::steady_clock;
    // Set before the second Clock::now() call, so the difference is never negative.
    static const Clock::time_point origin = Clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
    // Keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
    return static_cast<uint32_t>(static_cast<uint64_t>(ns / 1000000));
}

}  // namespace ostrel
