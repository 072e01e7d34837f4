/*
 * One line of JSON text is turned into touch input or a query on the shared TouchInput. A cheap
 * text search comes first, then the parse, then the choice by the "cmd" member. Queries and single
 * pointer events are answered at once, while taps, drags and scripts become timed steps that are
 * queued together. A false result means the line is not for this handler and the reply is
 * untouched; true means the reply is set, even when it reports an error.
 */
#include "host/touch_commands.h"

#include <cfloat>
#include <cstdio>
#include <cstring>

#include "platform/json.h"

namespace ostrel {

namespace {

constexpr int64_t kEventsLimit = 512;
constexpr int64_t kGesturesLimit = 512;
constexpr int64_t kKeySynthLimit = 1024;
constexpr uint32_t kTapHoldFrames = 4;
constexpr uint32_t kLongPressHoldFrames = 40;
constexpr uint32_t kMultiTapUpFrame = 4;
// Multi-finger taps number their pointers upward from here and ignore the request's own "pointer"
// member.
constexpr int32_t kMultiTapFirstPointer = 100;
constexpr float kMultiTapSpacing = 12.0f;

const char kUnknownCommand[] = "unknown touch command";
const char kDragNeedsPoints[] = "touch_drag needs points:[[x,y],...] (>=2)";
const char kDragBadPoint[] = "touch_drag point must be [x,y]";
const char kScriptNeedsSteps[] = "touch_script needs steps:[{f,phase,pointer,x,y}]";
const char kScriptBadPhase[] = "touch_script step needs phase down|move|up|cancel";

void reply_error(std::string& reply, const char* message)
{
    reply = json_error_reply(message, std::strlen(message));
}

// A JSON number as f32; anything else, NaN and values beyond f32 give 0.
float coordinate(const JsonValue* v)
{
    if (v == nullptr || v->type != JsonValue::kNumber) return 0.0f;
    const double d = v->number;
    // The range test is written as a negation because every comparison with NaN is false, so NaN
    // is rejected along with values too large for the cast.
    if (!(d >= -static_cast<double>(FLT_MAX) && d <= static_cast<double>(FLT_MAX))) return 0.0f;
    return static_cast<float>(d);
}

float member_coordinate(const JsonValue& request, const char* key)
{
    return coordinate(json_find_member(request, key));
}

// A frame count read as u32, replaced by `low` when at most `below_or_at`.
uint32_t frames_at_least(const JsonValue& request, const char* key, int64_t fallback, uint32_t below_or_at,
                         uint32_t low)
{
    // The fallback applies to an absent member, and the floor applies to whatever was read. With a
    // limit and floor of 1, a request for 0 frames gives 1 and a request for 5 stays 5.
    const auto n = static_cast<uint32_t>(json_get_int(request, key, fallback));
    return n <= below_or_at ? low : n;
}

bool pointer_phase(const std::string& cmd, uint8_t* phase)
{
    static constexpr struct {
        const char* name;
        uint8_t phase;
    } kCommands[] = {
        {"touch_down", kTouchDown},
        {"touch_move", kTouchMove},
        {"touch_up", kTouchUp},
        {"touch_cancel", kTouchCancel},
    };
    for (const auto& c : kCommands) {
        if (cmd == c.name) {
            *phase = c.phase;
            return true;
        }
    }
    // On failure *phase is left as it was.
    return false;
}

// Sends one event immediately, carrying both coordinate pairs. The caller supplies one space and
// TouchInput converts it to the other.
void push_pointer(TouchInput* touch, bool drawable, int32_t pointer, uint8_t phase, float x, float y)
{
    TouchEvent e;
    e.t_ms = touch_now_ms();
    e.pointer = pointer;
    e.phase = phase;
    e.source = kTouchSourceTcp;
    if (drawable) {
        e.dx = x;
        e.dy = y;
        // Here the conversion itself reports whether the window position lies in the view.
        e.in_view = touch->window_to_view(x, y, &e.vx, &e.vy) ? 1 : 0;
    } else {
        e.vx = x;
        e.vy = y;
        touch->view_to_window(x, y, &e.dx, &e.dy);
        const TouchViewGeometry g = touch->view_geometry();
        // The bounds are half-open: in a view 240 wide, x = 239.5 is inside and x = 240 is
        // outside.
        e.in_view =
            (x >= 0.0f && x < static_cast<float>(g.view_w) && y >= 0.0f && y < static_cast<float>(g.view_h)) ? 1 : 0;
    }
    touch->push_pointer_event(e);
}

void push_back_gesture(TouchInput* touch)
{
    TouchGesture g;
    g.kind = kGestureBack;
    g.pointer = 0;
    g.t_ms = touch_now_ms();
    g.fingers = 1;
    g.start_in_view = 0;
    g.source = kTouchSourceTcp;
    touch->push_gesture(g);
}

// Whether a quick look at the raw line rules it out.
bool ruled_out(const std::string& line)
{
    // The shortest match, a quote followed by touch_, takes 7 characters; the quoted key_synth
    // takes 11. This filter only saves parsing: a match elsewhere in the line still has to pass
    // the check of "cmd" later.
    if (line.size() < 7) return true;
    if (line.find("\"touch_") != std::string::npos) return false;
    return line.size() < 11 || line.find("\"key_synth\"") == std::string::npos;
}

// The points of a drag; false with the reply set on a bad request.
bool drag_steps(const JsonValue& request, bool drawable, int32_t pointer, std::vector<TouchScriptStep>& steps,
                std::string& reply)
{
    const JsonValue* points = json_find_member(request, "points");
    // Two points are the minimum, so the step list is never empty when its last element is read
    // below.
    if (points == nullptr || points->type != JsonValue::kArray || points->array.size() < 2) {
        reply_error(reply, kDragNeedsPoints);
        return false;
    }
    const uint32_t per_point = frames_at_least(request, "frames_per_point", 2, 1, 1);
    const uint32_t hold_end = frames_at_least(request, "hold_end_frames", 1, 0, 1);
    // Every point is checked before the first step is added, so a rejected drag leaves the list as
    // it was.
    for (const JsonValue& p : points->array) {
        if (p.type != JsonValue::kArray || p.array.size() < 2 || p.array[0].type != JsonValue::kNumber ||
            p.array[1].type != JsonValue::kNumber) {
            reply_error(reply, kDragBadPoint);
            return false;
        }
    }
    const size_t count = points->array.size();
    for (size_t i = 0; i < count; ++i) {
        const JsonValue& p = points->array[i];
        // The first point presses and the others move, evenly spaced in time. Three points at 2
        // frames each fall on frames 0, 2 and 4, and with the default hold the release comes on
        // frame 5.
        touch_script_step_push(drawable, steps, static_cast<uint32_t>(i) * per_point, i == 0 ? kTouchDown : kTouchMove,
                               pointer, coordinate(&p.array[0]), coordinate(&p.array[1]));
    }
    // This must be a copy: the push below can reallocate the vector, and a reference into it would
    // dangle.
    const TouchScriptStep last = steps.back();
    touch_script_step_push(drawable, steps, static_cast<uint32_t>(count - 1) * per_point + hold_end, kTouchUp, pointer,
                           last.x, last.y);
    return true;
}

bool script_steps(const JsonValue& request, bool drawable, std::vector<TouchScriptStep>& steps, std::string& reply)
{
    const JsonValue* list = json_find_member(request, "steps");
    if (list == nullptr || list->type != JsonValue::kArray) {
        reply_error(reply, kScriptNeedsSteps);
        return false;
    }
    // Steps keep the order of the request and are not sorted by frame. An empty array is accepted
    // and ends up as a reply with 0 queued steps.
    for (const JsonValue& s : list->array) {
        const JsonValue* phase_name = json_find_member(s, "phase");
        std::optional<uint8_t> phase;
        if (phase_name != nullptr && phase_name->type == JsonValue::kString)
            phase = touch_phase_code(phase_name->string);
        // A missing, non-string or unknown phase rejects the whole script. Steps already added are
        // dropped, because the caller returns before queueing.
        if (!phase) {
            reply_error(reply, kScriptBadPhase);
            return false;
        }
        // Members left out of a step read as 0, so a step without "f" belongs to frame 0.
        touch_script_step_push(drawable, steps, static_cast<uint32_t>(json_get_int(s, "f", 0)), *phase,
                               static_cast<int32_t>(json_get_int(s, "pointer", 0)), member_coordinate(s, "x"),
                               member_coordinate(s, "y"));
    }
    return true;
}

}  // namespace

// Appends one step and records with it which space its coordinates are in. No conversion happens
// here.
void touch_script_step_push(bool drawable, std::vector<TouchScriptStep>& steps, uint32_t f, uint8_t phase,
                            int32_t pointer, float x, float y)
{
    TouchScriptStep s;
    s.f = f;
    s.phase = phase;
    s.pointer = pointer;
    s.x = x;
    s.y = y;
    s.drawable = drawable ? 1 : 0;
    steps.push_back(s);
}

void touch_reply_queued(std::string& reply, size_t n)
{
    // The fixed text and a 20-digit count need 48 bytes with the terminator, so the buffer cannot
    // truncate the reply.
    char text[64];
    std::snprintf(text, sizeof text, "{\"ok\":true,\"queued_steps\":%zu}", n);
    reply = text;
}

// Names must match exactly, including case. An empty result, not a phase value, signals an unknown
// name.
std::optional<uint8_t> touch_phase_code(const std::string& name)
{
    if (name == "down") return kTouchDown;
    if (name == "move") return kTouchMove;
    if (name == "up") return kTouchUp;
    if (name == "cancel") return kTouchCancel;
    return std::nullopt;
}

bool touch_handle_command(const std::string& line, std::string& reply)
{
    if (ruled_out(line)) return false;
    JsonValue request;
    JsonReader reader(line.data(), line.size());
    if (!reader.parse(request) || request.type != JsonValue::kObject) return false;
    const std::string cmd = json_get_string(request, "cmd", "");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It rejects lines where the touch text was found in some other member.
    if (cmd.rfind("touch_", 0) != 0 && cmd != "key_synth") return false;

    TouchInput* touch = TouchInput::instance();
    // Any value other than "drawable", including a missing one, means view coordinates.
    const bool drawable = json_get_string(request, "space", "view") == "drawable";
    const auto pointer = static_cast<int32_t>(json_get_int(request, "pointer", 0));
    const float x = member_coordinate(request, "x");
    const float y = member_coordinate(request, "y");

    if (cmd == "touch_status") {
        reply = touch->status_json();
        return true;
    }
    // Both logs share the same paging members, and the limit falls back to 512 entries for either
    // one.
    if (cmd == "touch_events" || cmd == "touch_gestures") {
        const auto since = static_cast<uint64_t>(json_get_int(request, "since", 0));
        const bool events = cmd == "touch_events";
        const auto limit =
            static_cast<uint64_t>(json_get_int(request, "limit", events ? kEventsLimit : kGesturesLimit));
        reply = events ? touch->events_json(since, limit) : touch->gestures_json(since, limit);
        return true;
    }
    if (cmd == "key_synth") {
        const auto since = static_cast<uint64_t>(json_get_int(request, "since_frame", 0));
        const auto limit = static_cast<uint64_t>(json_get_int(request, "limit", kKeySynthLimit));
        reply = touch->key_synth_json(since, limit);
        return true;
    }
    if (cmd == "touch_back") {
        push_back_gesture(touch);
        reply = "{\"ok\":true}";
        return true;
    }
    // The initial value is overwritten whenever the call below succeeds.
    uint8_t phase = kTouchDown;
    if (pointer_phase(cmd, &phase)) {
        push_pointer(touch, drawable, pointer, phase, x, y);
        reply = "{\"ok\":true}";
        return true;
    }

    // The remaining commands only fill this list. Nothing reaches TouchInput until the whole
    // request has been accepted.
    std::vector<TouchScriptStep> steps;
    if (cmd == "touch_tap" || cmd == "touch_long_press") {
        // A hold of 0 is raised to 1, so such a release comes one frame after the press instead of
        // on the same frame.
        const uint32_t hold =
            frames_at_least(request, "hold_frames", cmd == "touch_tap" ? kTapHoldFrames : kLongPressHoldFrames, 1, 1);
        touch_script_step_push(drawable, steps, 0, kTouchDown, pointer, x, y);
        touch_script_step_push(drawable, steps, hold, kTouchUp, pointer, x, y);
    } else if (cmd == "touch_two_finger_tap" || cmd == "touch_three_finger_tap") {
        const int n = cmd == "touch_two_finger_tap" ? 2 : 3;
        // All fingers go down on frame 0 and lift on frame 4, side by side in x. For x = 50 and
        // three fingers, the positions are 50, 62 and 74 with pointers 100 to 102.
        for (int i = 0; i < n; ++i) {
            touch_script_step_push(drawable, steps, 0, kTouchDown, kMultiTapFirstPointer + i,
                                   x + kMultiTapSpacing * static_cast<float>(i), y);
        }
        for (int i = 0; i < n; ++i) {
            touch_script_step_push(drawable, steps, kMultiTapUpFrame, kTouchUp, kMultiTapFirstPointer + i,
                                   x + kMultiTapSpacing * static_cast<float>(i), y);
        }
    } else if (cmd == "touch_drag") {
        // A failed drag or script still counts as handled, since its error is already in the
        // reply.
        if (!drag_steps(request, drawable, pointer, steps, reply)) return true;
    } else if (cmd == "touch_script") {
        if (!script_steps(request, drawable, steps, reply)) return true;
    } else {
        // Reached by a command with the touch_ prefix that matches no branch, so a misspelt name
        // gets an error reply instead of being passed on.
        reply_error(reply, kUnknownCommand);
        return true;
    }
    // The count is taken before the move, after which the vector's size can no longer be relied
    // on.
    const size_t n = steps.size();
    touch->queue_script(std::move(steps));
    touch_reply_queued(reply, n);
    return true;
}

}  // namespace ostrel
