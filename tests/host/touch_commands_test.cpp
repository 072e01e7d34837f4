// The debug server's touch commands, driven directly through
// touch_handle_command and checked through the model's own reports and the
// steps replayed frame by frame.
#include "host/touch_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/touch_input.h"
#include "platform/json.h"

namespace {

using namespace ostrel;

// A parse error marks the test as failed but does not stop it, so the caller still gets a value to
// look into.
JsonValue parsed(const std::string& reply)
{
    JsonValue v;
    std::string error;
    JsonReader reader(reply.data(), reply.size());
    EXPECT_TRUE(reader.parse(v, &error)) << reply << ": " << error;
    return v;
}

// The tests share one model, the process-wide instance, so it is reset before and after each of
// them. Otherwise a queued script or old events would reach the next test.
class TouchCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        touch_ = TouchInput::instance();
        touch_->reset();
        TouchViewGeometry g;  // 960 x 640 showing 240 x 160 at scale 4
        // With both offsets at 0, a drawable coordinate is simply four times the view coordinate.
        g.layout_x = 0;
        g.layout_y = 0;
        touch_->set_view_geometry(g);
        // The second number is the long-press time in milliseconds, which a later test changes.
        touch_->set_gesture_timing(350, 650);
        touch_->set_claims(0);
    }
    void TearDown() override { touch_->reset(); }

    // Handles a line that must be a touch command.
    std::string run(const std::string& line)
    {
        // If the handler accepts a line without writing a reply, this text appears in the failed
        // comparison.
        std::string reply = "unset";
        EXPECT_TRUE(touch_handle_command(line, reply)) << line;
        return reply;
    }

    // Returns the step count from the reply, or -1 when the member is missing, so that a malformed
    // reply cannot pass for an empty script.
    int64_t queued(const std::string& line)
    {
        const std::string reply = run(line);
        const JsonValue v = parsed(reply);
        EXPECT_EQ(json_find_member(v, "ok") != nullptr && json_find_member(v, "ok")->boolean == 1, true) << reply;
        return json_get_int(v, "queued_steps", -1);
    }

    // Replays the queued script, one frame per call, from frame 1000; the
    // events with the frame offset at which they came out.
    struct Replayed {
        uint32_t f;
        TouchEvent e;
    };
    // The first call is offset 0, so a step's f can be compared directly with the offset returned.
    // Gestures are appended to the caller's list, which has to be cleared between scripts.
    std::vector<Replayed> replay(uint32_t frames, std::vector<TouchGesture>* gestures = nullptr)
    {
        std::vector<Replayed> out;
        for (uint32_t f = 0; f < frames; ++f) {
            // The clock argument never moves. Times within a replayed script come from the frame
            // number, which is why the durations checked further down are not zero.
            TouchFrameState s = touch_->update_frame(1000 + f, 5000);
            for (const TouchEvent& e : s.events) out.push_back({f, e});
            if (gestures != nullptr) gestures->insert(gestures->end(), s.gestures.begin(), s.gestures.end());
        }
        return out;
    }

    TouchInput* touch_ = nullptr;
};

TEST_F(TouchCommands, DeclinesLinesThatAreNoTouchCommand)
{
    // What counts is a cmd member that is a string inside a valid JSON object. The text touch_ in
    // another member, even behind an escaped quote, is not enough. Names are case-sensitive, and
    // key_synth must match in full.
    const char* lines[] = {
        "",
        "{}",
        "{\"cmd\":\"touchdown\"}",
        "{\"cmd\":\"peek\",\"note\":\"touch_down\"}",
        "{\"cmd\":\"peek\",\"x\":\"\\\"touch_\"}",
        "{\"cmd\":\"key_synthx\"}",
        "{\"cmd\":\"touch_status\"",           // invalid JSON
        "[\"touch_status\"]",                  // not an object
        "{\"cmd\":1,\"x\":\"touch_status\"}",  // cmd not a string
        "\"touch_\"",
        "{\"cmd\":\"KEY_SYNTH\"}",
        "{\"cmd\":\"Touch_status\"}",
    };
    for (const char* line : lines) {
        // A declined line must leave the caller's reply as it was.
        std::string reply = "kept";
        EXPECT_FALSE(touch_handle_command(line, reply)) << line;
        EXPECT_EQ(reply, "kept") << line;
    }
    EXPECT_FALSE(touch_->script_pending());
}

TEST_F(TouchCommands, ReportsAndErrorsAnswerAsJson)
{
    const std::string status = run("{\"cmd\":\"touch_status\"}");
    EXPECT_EQ(status, touch_->status_json());
    // Any name that starts with touch_ is accepted as a touch command, even the bare prefix, so an
    // unknown one gets an error reply instead of being declined.
    EXPECT_EQ(run("{\"cmd\":\"touch_nope\"}"), "{\"ok\":false,\"error\":\"unknown touch command\"}");
    EXPECT_EQ(run("{\"cmd\":\"touch_\"}"), "{\"ok\":false,\"error\":\"unknown touch command\"}");
    // Without parameters the report starts at 0 and is limited to 512 entries. Spaces around the
    // JSON tokens make no difference.
    EXPECT_EQ(run(" { \"cmd\" : \"touch_events\" } "), touch_->events_json(0, 512));
    EXPECT_EQ(run("{\"cmd\":\"touch_gestures\",\"limit\":3,\"since\":2}"), touch_->gestures_json(2, 3));

    // Forty samples numbered 1 to 40. A limit may be a number or a hexadecimal string, and one
    // that cannot be read falls back to a default large enough for all forty. since_frame includes
    // the frame it names: 31 to 40 makes 10.
    for (uint64_t f = 1; f <= 40; ++f) touch_->record_key_synth(KeySynthSample{f, 0x3FF, 0x3FE, 0x3FE, 0});
    const struct {
        const char* line;
        size_t samples;
    } synth[] = {
        {"{\"cmd\":\"key_synth\",\"limit\":\"0x10\"}", 16},
        {"{\"cmd\":\"key_synth\",\"limit\":\"abc\"}", 40},
        {"{\"cmd\":\"key_synth\",\"limit\":5}", 5},
        {"{\"cmd\":\"key_synth\",\"since_frame\":31}", 10},
    };
    for (const auto& c : synth) {
        const JsonValue v = parsed(run(c.line));
        size_t n = 0;
        // Finds the samples by their type, so the test does not depend on the member's name. It
        // relies on the reply holding a single array.
        for (const auto& [key, member] : v.object) {
            if (member.type == JsonValue::kArray) n = member.array.size();
        }
        EXPECT_EQ(n, c.samples) << c.line;
    }
}

TEST_F(TouchCommands, PointerEventsGoStraightToTheModel)
{
    TouchViewGeometry g = touch_->view_geometry();
    g.layout_x = 100;  // the view starts 100 drawable pixels in
    touch_->set_view_geometry(g);

    // View coordinates become drawable ones as 100 + 4 * x, so 10 gives 140; in drawable space 50
    // gives (50 - 100) / 4 = -12.5. The view ends at 239, so x = 240 is outside. A pointer number
    // is truncated and may be a hexadecimal string, but a coordinate given as a string reads as 0,
    // and so does one too large for a double. The space name is case-sensitive: "Drawable" is
    // treated as view space.
    const struct {
        const char* line;
        int32_t pointer;
        const char* phase;
        float dx, dy, vx, vy;
        bool in_view;
    } cases[] = {
        {"{\"cmd\":\"touch_down\",\"x\":10,\"y\":20}", 0, "down", 140, 80, 10, 20, true},
        {"{\"cmd\":\"touch_move\",\"x\":240,\"y\":20,\"pointer\":2.9}", 2, "move", 1060, 80, 240, 20, false},
        {"{\"cmd\":\"touch_up\",\"x\":\"5\",\"y\":-1,\"pointer\":\"0x10\"}", 16, "up", 100, -4, 0, -1, false},
        {"{\"cmd\":\"touch_cancel\",\"x\":1e400,\"pointer\":-3}", -3, "cancel", 100, 0, 0, 0, true},
        {"{\"cmd\":\"touch_down\",\"space\":\"drawable\",\"x\":50,\"y\":40,\"pointer\":7}", 7, "down", 50, 40, -12.5f,
         10, false},
        {"{\"cmd\":\"touch_down\",\"space\":\"Drawable\",\"x\":50,\"y\":40,\"pointer\":8}", 8, "down", 300, 160, 50, 40,
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.line), "{\"ok\":true}") << c.line;

    const JsonValue events = parsed(run("{\"cmd\":\"touch_events\"}"));
    const JsonValue* list = json_find_member(events, "events");
    ASSERT_NE(list, nullptr);
    // Must stop the test on a mismatch, because the loop below indexes the list by case number.
    ASSERT_EQ(list->array.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const JsonValue& e = list->array[i];
        const auto& c = cases[i];
        // The fallback of -99 differs from every pointer in the table, which includes a negative
        // one.
        EXPECT_EQ(json_get_int(e, "pointer", -99), c.pointer) << c.line;
        EXPECT_EQ(json_get_string(e, "phase", ""), c.phase) << c.line;
        EXPECT_EQ(json_get_string(e, "source", ""), "tcp") << c.line;
        EXPECT_NEAR(json_find_member(e, "dx")->number, c.dx, 0.01) << c.line;
        EXPECT_NEAR(json_find_member(e, "dy")->number, c.dy, 0.01) << c.line;
        EXPECT_NEAR(json_find_member(e, "vx")->number, c.vx, 0.01) << c.line;
        EXPECT_NEAR(json_find_member(e, "vy")->number, c.vy, 0.01) << c.line;
        EXPECT_EQ(json_find_member(e, "in_view")->boolean, c.in_view ? 1 : 0) << c.line;
    }
    // These commands act at once; none of them leaves a step waiting in the script.
    EXPECT_FALSE(touch_->script_pending());
}

// The gesture is pushed directly, with no pointer events behind it. The pointer in the request is
// ignored and reported as 0.
TEST_F(TouchCommands, BackPushesABackGesture)
{
    EXPECT_EQ(run("{\"cmd\":\"touch_back\",\"pointer\":4}"), "{\"ok\":true}");
    const JsonValue v = parsed(run("{\"cmd\":\"touch_gestures\"}"));
    const JsonValue* list = json_find_member(v, "gestures");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->array.size(), 1u);
    const JsonValue& g = list->array[0];
    EXPECT_EQ(json_get_string(g, "kind", ""), "back");
    EXPECT_EQ(json_get_int(g, "pointer", -1), 0);
    EXPECT_EQ(json_get_int(g, "fingers", -1), 1);
    EXPECT_EQ(json_get_string(g, "source", ""), "tcp");
    EXPECT_EQ(json_find_member(g, "start_in_view")->boolean, 0);
}

// One expected event: f is the frame offset from the start of the replay, x and y are view
// coordinates.
struct Step {
    uint32_t f;
    uint8_t phase;
    int32_t pointer;
    float x, y;
};

TEST_F(TouchCommands, ScriptedCommandsQueueTheirSteps)
{
    // A tap is held for 4 frames by default and for at least 1, so hold_frames 0 and 1 give the
    // same steps. Taps with several fingers ignore the requested pointer: they number their
    // fingers from 100 and place them 12 view pixels apart. A drag moves every 2 frames and lifts
    // 1 frame after its last point unless told otherwise: with 3 and 6, the move comes at frame 3
    // and the lift at 9. In a script, f may be a string but x may not, and missing members read as
    // 0.
    const struct {
        const char* line;
        std::vector<Step> steps;
    } cases[] = {
        {"{\"cmd\":\"touch_tap\",\"x\":30,\"y\":40,\"pointer\":3}",
         {{0, kTouchDown, 3, 30, 40}, {4, kTouchUp, 3, 30, 40}}},
        {"{\"cmd\":\"touch_tap\",\"x\":30,\"y\":40,\"hold_frames\":0}",
         {{0, kTouchDown, 0, 30, 40}, {1, kTouchUp, 0, 30, 40}}},
        {"{\"cmd\":\"touch_tap\",\"x\":30,\"y\":40,\"hold_frames\":1}",
         {{0, kTouchDown, 0, 30, 40}, {1, kTouchUp, 0, 30, 40}}},
        {"{\"cmd\":\"touch_tap\",\"x\":30,\"y\":40,\"hold_frames\":2}",
         {{0, kTouchDown, 0, 30, 40}, {2, kTouchUp, 0, 30, 40}}},
        {"{\"cmd\":\"touch_long_press\",\"x\":1,\"y\":2}", {{0, kTouchDown, 0, 1, 2}, {40, kTouchUp, 0, 1, 2}}},
        {"{\"cmd\":\"touch_two_finger_tap\",\"x\":100,\"y\":50,\"pointer\":9}",
         {{0, kTouchDown, 100, 100, 50},
          {0, kTouchDown, 101, 112, 50},
          {4, kTouchUp, 100, 100, 50},
          {4, kTouchUp, 101, 112, 50}}},
        {"{\"cmd\":\"touch_three_finger_tap\",\"x\":100,\"y\":50}",
         {{0, kTouchDown, 100, 100, 50},
          {0, kTouchDown, 101, 112, 50},
          {0, kTouchDown, 102, 124, 50},
          {4, kTouchUp, 100, 100, 50},
          {4, kTouchUp, 101, 112, 50},
          {4, kTouchUp, 102, 124, 50}}},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[20,20],[30,30]]}",
         {{0, kTouchDown, 0, 10, 10},
          {2, kTouchMove, 0, 20, 20},
          {4, kTouchMove, 0, 30, 30},
          {5, kTouchUp, 0, 30, 30}}},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[20,20,99]],\"frames_per_point\":1,\"hold_end_frames\":0,"
         "\"pointer\":5}",
         {{0, kTouchDown, 5, 10, 10}, {1, kTouchMove, 5, 20, 20}, {2, kTouchUp, 5, 20, 20}}},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[20,20]],\"frames_per_point\":3,\"hold_end_frames\":6}",
         {{0, kTouchDown, 0, 10, 10}, {3, kTouchMove, 0, 20, 20}, {9, kTouchUp, 0, 20, 20}}},
        {"{\"cmd\":\"touch_script\",\"steps\":[{\"f\":0,\"phase\":\"down\",\"x\":5,\"y\":6,\"pointer\":1},"
         "{\"f\":\"3\",\"phase\":\"move\",\"x\":\"7\",\"y\":8,\"pointer\":1},{\"f\":6,\"phase\":\"cancel\"}]}",
         {{0, kTouchDown, 1, 5, 6}, {3, kTouchMove, 1, 0, 8}, {6, kTouchCancel, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        // Drops what the previous case left behind, since its events would otherwise still be in
        // the report that is expected to be empty.
        touch_->reset();
        EXPECT_EQ(queued(c.line), static_cast<int64_t>(c.steps.size())) << c.line;
        // Nothing replays the script in this game: it stays queued.
        EXPECT_TRUE(touch_->script_pending()) << c.line;
        const JsonValue status = parsed(run("{\"cmd\":\"touch_status\"}"));
        EXPECT_EQ(json_get_int(status, "script_pending", -1), static_cast<int64_t>(c.steps.size())) << c.line;
        // Queuing alone produces no events; they appear when update_frame reaches their frame.
        EXPECT_NE(run("{\"cmd\":\"touch_events\"}").find("\"events\":[]"), std::string::npos) << c.line;

        // The longest script, the long press, ends at frame 40, so 48 frames let all of them
        // finish.
        const std::vector<Replayed> got = replay(48);
        ASSERT_EQ(got.size(), c.steps.size()) << c.line;
        for (size_t i = 0; i < got.size(); ++i) {
            const Step& want = c.steps[i];
            EXPECT_EQ(got[i].f, want.f) << c.line << " step " << i;
            EXPECT_EQ(got[i].e.phase, want.phase) << c.line << " step " << i;
            EXPECT_EQ(got[i].e.pointer, want.pointer) << c.line << " step " << i;
            EXPECT_FLOAT_EQ(got[i].e.vx, want.x) << c.line << " step " << i;
            EXPECT_FLOAT_EQ(got[i].e.vy, want.y) << c.line << " step " << i;
            EXPECT_FLOAT_EQ(got[i].e.dx, want.x * 4) << c.line << " step " << i;
        }
    }
}

// The given pixels are kept for dx, and the view position is worked out from them: 400 / 4 = 100
// and 80 / 4 = 20.
TEST_F(TouchCommands, DrawableSpaceStepsKeepTheirPixels)
{
    EXPECT_EQ(queued("{\"cmd\":\"touch_tap\",\"space\":\"drawable\",\"x\":400,\"y\":80}"), 2);
    const std::vector<Replayed> got = replay(6);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FLOAT_EQ(got[0].e.dx, 400);
    EXPECT_FLOAT_EQ(got[0].e.vx, 100);
    EXPECT_FLOAT_EQ(got[0].e.vy, 20);
}

TEST_F(TouchCommands, BadScriptsAnswerErrorsAndQueueNothing)
{
    // A script already waiting is left alone by a refused request.
    EXPECT_EQ(queued("{\"cmd\":\"touch_tap\",\"x\":1,\"y\":1}"), 2);
    // One bad entry refuses the whole request, even when the entries before it are good, so half a
    // script is never queued. Drag coordinates must be numbers here: a string is an error, not a 0
    // as in the single pointer commands.
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"{\"cmd\":\"touch_drag\"}", "touch_drag needs points:[[x,y],...] (>=2)"},
        {"{\"cmd\":\"touch_drag\",\"points\":{}}", "touch_drag needs points:[[x,y],...] (>=2)"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10]]}", "touch_drag needs points:[[x,y],...] (>=2)"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[20]]}", "touch_drag point must be [x,y]"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],[\"20\",20]]}", "touch_drag point must be [x,y]"},
        {"{\"cmd\":\"touch_drag\",\"points\":[[10,10],5]}", "touch_drag point must be [x,y]"},
        {"{\"cmd\":\"touch_script\"}", "touch_script needs steps:[{f,phase,pointer,x,y}]"},
        {"{\"cmd\":\"touch_script\",\"steps\":{}}", "touch_script needs steps:[{f,phase,pointer,x,y}]"},
        {"{\"cmd\":\"touch_script\",\"steps\":[{\"phase\":\"DOWN\"}]}",
         "touch_script step needs phase down|move|up|cancel"},
        {"{\"cmd\":\"touch_script\",\"steps\":[{\"phase\":\"down\"},{\"f\":1}]}",
         "touch_script step needs phase down|move|up|cancel"},
        {"{\"cmd\":\"touch_script\",\"steps\":[{\"phase\":\"down\"},3]}",
         "touch_script step needs phase down|move|up|cancel"},
        {"{\"cmd\":\"touch_script\",\"steps\":[{\"phase\":0}]}", "touch_script step needs phase down|move|up|cancel"},
    };
    for (const auto& c : cases) {
        std::string want = "{\"ok\":false,\"error\":";
        // Appends the text with its surrounding quotes, which is why none are added by hand.
        json_escape(want, c.error, std::char_traits<char>::length(c.error));
        want += "}";
        EXPECT_EQ(run(c.line), want) << c.line;
    }
    // Still the two steps of the first tap, after all the refusals.
    EXPECT_EQ(json_get_int(parsed(run("{\"cmd\":\"touch_status\"}")), "script_pending", -1), 2);
    // An empty script empties the queue.
    EXPECT_EQ(queued("{\"cmd\":\"touch_script\",\"steps\":[]}"), 0);
    EXPECT_FALSE(touch_->script_pending());
}

TEST_F(TouchCommands, ReplayedScriptsBecomeGestures)
{
    std::vector<TouchGesture> g;
    EXPECT_EQ(queued("{\"cmd\":\"touch_tap\",\"x\":30,\"y\":40}"), 2);
    replay(10, &g);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].kind, kGestureTap);
    // The tap lasts from frame 0 to frame 4, and four frames of about 16.74 ms round to 67 ms.
    EXPECT_EQ(g[0].duration_ms, 67u);

    touch_->reset();
    g.clear();
    // Six steps from three pointers must join into one gesture, not three separate taps.
    EXPECT_EQ(queued("{\"cmd\":\"touch_three_finger_tap\",\"x\":100,\"y\":50}"), 6);
    replay(10, &g);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].kind, kGestureThreeFingerTap);
    EXPECT_EQ(g[0].fingers, 3u);
    EXPECT_EQ(g[0].duration_ms, 67u);

    // The script holds for 40 frames, about 670 ms. A long-press time above that would let the
    // finger lift first, so 650 is close to the limit.
    for (const uint32_t long_ms : {450u, 650u}) {
        touch_->reset();
        touch_->set_gesture_timing(350, long_ms);
        g.clear();
        EXPECT_EQ(queued("{\"cmd\":\"touch_long_press\",\"x\":30,\"y\":40}"), 2);
        replay(60, &g);
        // The replay runs past the lift at frame 40, so this also shows that lifting after a long
        // press does not add a tap.
        ASSERT_EQ(g.size(), 1u) << long_ms;
        EXPECT_EQ(g[0].kind, kGestureLongPress);
        // The first script frame at or past the long-press time.
        EXPECT_EQ(g[0].t_ms - 5000, long_ms == 450 ? 452u : 653u);
    }
}

TEST(TouchCommandHelpers, PhaseNamesAndQueuedReply)
{
    const struct {
        const char* name;
        int code;
    } cases[] = {{"down", 0}, {"move", 1}, {"up", 2}, {"cancel", 3}, {"Down", -1}, {"", -1}, {"up ", -1}};
    for (const auto& c : cases) {
        // An unknown name gives an empty optional, shown here as -1. Names must match exactly,
        // including case and trailing spaces.
        const auto code = touch_phase_code(c.name);
        EXPECT_EQ(code ? static_cast<int>(*code) : -1, c.code) << c.name;
    }
    // Old text shows that the reply is replaced and not appended to.
    std::string reply = "old";
    touch_reply_queued(reply, 7);
    EXPECT_EQ(reply, "{\"ok\":true,\"queued_steps\":7}");
}

}  // namespace
