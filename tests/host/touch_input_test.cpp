// The touch model: geometry mapping, numbering and rings, frame stamping,
// the system-gesture list, touch scripts on their own clock, key synthesis
// and the JSON views.
#include "host/touch_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace ostrel;

// Gives each test a fresh model with its constructed geometry, and helpers that feed it pointer
// events and gestures directly, with no window behind it. A test that needs another mapping has to
// set the geometry before it builds events, because pointer() works out the view position at that
// moment.
class TouchModel : public ::testing::Test {
protected:
    // The rings are large; keep the model off the stack.
    std::unique_ptr<TouchInput> owned = std::make_unique<TouchInput>();
    // Has to be declared after owned: members are initialised in declaration order, and this
    // reference binds to the object owned holds.
    TouchInput& m = *owned;

    // Builds an event as a window would deliver it: dx and dy take the drawable position, and the
    // model's own mapping fills vx, vy and in_view. With the constructed 4x layout, (400, 200)
    // becomes view (100, 50). The sequence and frame numbers stay at their defaults because the
    // model assigns them.
    TouchEvent pointer(uint8_t phase, int32_t id, float x, float y, uint32_t t)
    {
        TouchEvent e;
        e.phase = phase;
        e.pointer = id;
        e.t_ms = t;
        e.dx = x;
        e.dy = y;
        e.in_view = m.window_to_view(x, y, &e.vx, &e.vy) ? 1 : 0;
        return e;
    }
    void push(uint8_t phase, int32_t id, float x, float y, uint32_t t)
    {
        m.push_pointer_event(pointer(phase, id, x, y, t));
    }
    // Fields other than kind keep their defaults, which is enough for the tests of rings,
    // numbering and routing: they look at kind and seq.
    TouchGesture gesture(uint8_t kind)
    {
        TouchGesture g;
        g.kind = kind;
        return g;
    }
};

// The numbers after every occurrence of `key` in a JSON view, in order.
std::vector<unsigned long long> numbers_after(const std::string& json, const std::string& key)
{
    std::vector<unsigned long long> out;
    // The search resumes just past the key, so a match is not found twice. The 24 characters cut
    // out hold the 20 digits of the largest 64-bit value, and stoull stops at the first character
    // that is not a digit. It throws if no number follows the key, which fails the test.
    for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + key.size())) {
        out.push_back(std::stoull(json.substr(at + key.size(), 24)));
    }
    return out;
}

// The opening brace is part of the key: seq is the first field of an entry, so there is one match
// per event or gesture and the list length is the entry count.
std::vector<unsigned long long> seqs_in(const std::string& json)
{
    return numbers_after(json, "{\"seq\":");
}
// Works on events, gestures and key samples alike, since all three views use the same field name.
std::vector<unsigned long long> frames_in(const std::string& json)
{
    return numbers_after(json, "\"frame\":");
}

// One point given in both spaces, so a single case checks the mapping in both directions. in_view
// is kept apart from the coordinates because points outside the view still get usable ones,
// negative or beyond its size.
struct MapCase {
    const char* name;
    TouchViewGeometry geometry;
    float x, y;    // drawable
    float vx, vy;  // view, drawn from the layout by hand
    bool in_view;
};

// Sets the fields the mapping needs. Scale, density, margins and insets keep their defaults, so
// the cases show that the mapping follows the layout rectangle: kStretched has different factors
// across and down, which one scale could not express.
TouchViewGeometry layout(int32_t drawable_w, int32_t drawable_h, int32_t x, int32_t y, int32_t w, int32_t h,
                         int32_t view_w, int32_t view_h)
{
    TouchViewGeometry g;
    g.drawable_w = drawable_w;
    g.drawable_h = drawable_h;
    g.layout_x = x;
    g.layout_y = y;
    g.layout_w = w;
    g.layout_h = h;
    g.view_w = view_w;
    g.view_h = view_h;
    return g;
}

// 1280 x 720 showing 240 x 160 at 4x, centred: bars left, right, top and bottom.
const TouchViewGeometry kLetterbox = layout(1280, 720, 160, 40, 960, 640, 240, 160);
// The same drawable filled edge to edge: 16/3 across, 4.5 down.
const TouchViewGeometry kStretched = layout(1280, 720, 0, 0, 1280, 720, 240, 160);
// A 300 x 160 view (30-pixel margins each side) pillarboxed at 2.4x.
const TouchViewGeometry kWide = layout(800, 480, 40, 48, 720, 384, 300, 160);

// googletest finds this overload through the argument's type and prints the case name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const MapCase& c, std::ostream* os)
{
    *os << c.name;
}

// Combines the model fixture with the parameter interface, so a TEST_P body can use both m and
// GetParam().
class ViewMapping : public TouchModel, public ::testing::WithParamInterface<MapCase> {};

TEST_P(ViewMapping, WindowPointsMapToViewPixelsAndBack)
{
    const MapCase& c = GetParam();
    m.set_view_geometry(c.geometry);
    // The start value differs from the expected results, so a call that left the out-parameters
    // unwritten would fail.
    float vx = -1;
    float vy = -1;
    EXPECT_EQ(m.window_to_view(c.x, c.y, &vx, &vy), c.in_view);
    // The coordinates are checked for points outside the view too: the left bar case maps x = 100
    // to (100 - 160) / 4 = -15.
    EXPECT_FLOAT_EQ(vx, c.vx);
    EXPECT_FLOAT_EQ(vy, c.vy);
    float x = -1;
    float y = -1;
    m.view_to_window(c.vx, c.vy, &x, &y);
    // A small tolerance is needed because factors such as 2.4 and 16/3 are not exact in binary,
    // and the round trip multiplies the error back up to drawable size.
    EXPECT_NEAR(x, c.x, 1e-3);
    EXPECT_NEAR(y, c.y, 1e-3);
    // Null out-pointers are allowed.
    EXPECT_EQ(m.window_to_view(c.x, c.y, nullptr, nullptr), c.in_view);
    m.view_to_window(c.vx, c.vy, nullptr, nullptr);
}

// The view is half open: the last pixel column, x = 1119, gives (1119 - 160) / 4 = 239.75 and is
// inside, while 1120 gives exactly 240, the view width, and is outside. Stretched layouts divide
// by separate factors, so (320, 90) becomes 320 / (16/3) = 60 and 90 / 4.5 = 20. In the wide view,
// (780 - 40) / 2.4 = 308.33 lies past its width of 300, but the 30-pixel margin itself counts as
// inside.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ViewMapping,
    ::testing::Values(MapCase{"LetterboxOrigin", kLetterbox, 160, 40, 0, 0, true},
                      MapCase{"LetterboxCentre", kLetterbox, 640, 360, 120, 80, true},
                      MapCase{"LetterboxLastPixel", kLetterbox, 1119, 679, 239.75f, 159.75f, true},
                      MapCase{"LetterboxRightEdgeIsOutside", kLetterbox, 1120, 360, 240, 80, false},
                      MapCase{"LetterboxLeftBar", kLetterbox, 100, 360, -15, 80, false},
                      MapCase{"LetterboxTopBar", kLetterbox, 640, 20, 120, -5, false},
                      MapCase{"StretchedCentre", kStretched, 640, 360, 120, 80, true},
                      MapCase{"StretchedPoint", kStretched, 320, 90, 60, 20, true},
                      MapCase{"StretchedBottomEdgeIsOutside", kStretched, 640, 720, 120, 160, false},
                      MapCase{"WideViewLeftMargin", kWide, 40, 48, 0, 0, true},
                      MapCase{"WideViewGameOrigin", kWide, 112, 48, 30, 0, true},
                      MapCase{"WideViewBeyondTheRightMargin", kWide, 780, 100, 308.33334f, 21.666666f, false}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// Pins the state that other tests rely on without setting it: the 960 x 640 layout at 4x, the 6 px
// per mm density and the 350 and 450 ms gesture times. The JSON is compared as whole strings, so a
// renamed, moved or added field shows up here.
TEST_F(TouchModel, ConstructedState)
{
    const TouchViewGeometry g = m.view_geometry();
    EXPECT_EQ(g.drawable_w, 960);
    EXPECT_EQ(g.layout_h, 640);
    EXPECT_EQ(g.scale, 4);
    EXPECT_EQ(g.view_w, 240);
    EXPECT_FLOAT_EQ(g.px_per_mm, 6.0f);
    const GestureParams p = m.gesture_timing();
    EXPECT_FLOAT_EQ(p.px_per_mm, 6.0f);
    // View pixels per drawable pixel, the inverse of the 4x scale: 240 / 960.
    EXPECT_FLOAT_EQ(p.view_scale, 0.25f);
    EXPECT_EQ(p.tap_ms, 350u);
    EXPECT_EQ(p.long_press_ms, 450u);
    EXPECT_EQ(m.status_json(),
              "{\"ok\":true,\"claims\":0,\"active_pointers\":0,\"script_pending\":0,\"script_clock\":false,"
              "\"events\":0,\"gestures\":0,\"synth_frames\":0,\"drawable\":[960,640],\"layout\":[0,0,960,640],"
              "\"view\":[240,160],\"margins\":[0,0,0,0],\"px_per_mm\":6.000,\"insets\":[0,0,0,0]}");
    EXPECT_EQ(m.events_json(0, 0), "{\"ok\":true,\"total\":0,\"oldest\":0,\"newest\":0,\"events\":[]}");
    EXPECT_EQ(m.gestures_json(0, 0), "{\"ok\":true,\"total\":0,\"oldest\":0,\"newest\":0,\"gestures\":[]}");
    EXPECT_EQ(m.key_synth_json(0, 0), "{\"ok\":true,\"total\":0,\"samples\":[]}");
    EXPECT_FALSE(m.script_pending());
}

// A zero layout or view size would lead to a division by zero. The model must refuse such a
// geometry in both directions, and write zeros instead of leaving the caller's variables as they
// were; the 5s put in beforehand show the difference.
TEST_F(TouchModel, GeometryWithoutALayoutMapsNothing)
{
    TouchViewGeometry g = kLetterbox;
    g.layout_w = 0;
    m.set_view_geometry(g);
    float vx = 5;
    float vy = 5;
    EXPECT_FALSE(m.window_to_view(640, 360, &vx, &vy));
    EXPECT_EQ(vx, 0.0f);
    EXPECT_EQ(vy, 0.0f);
    float x = 5;
    float y = 5;
    m.view_to_window(120, 80, &x, &y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    // With no layout width to divide by, the recogniser falls back to a scale of 0.25.
    EXPECT_FLOAT_EQ(m.gesture_timing().view_scale, 0.25f);

    // A missing view height alone is enough to stop the mapping, even though the horizontal part
    // could still be computed.
    g = kLetterbox;
    g.view_h = 0;
    m.set_view_geometry(g);
    EXPECT_FALSE(m.window_to_view(640, 360, &vx, &vy));
    EXPECT_EQ(vx, 0.0f);
}

// The recogniser gets two values from the geometry: the density, raised to at least 0.5 px per mm,
// and the view scale, view_w / layout_w. A 480-pixel layout of a 240-pixel view gives 0.5.
TEST_F(TouchModel, RecogniserScaleFollowsTheGeometry)
{
    struct Case {
        float px_per_mm;
        int32_t layout_w;
        int32_t view_w;
        float want_px_per_mm;
        float want_view_scale;
        const char* printed;
    };
    // The rows cover a plain value, a density below the floor, a NaN and a negative layout width.
    // NaN must end at 0.5 as well, which a clamp gets right only if its comparison treats
    // unordered values as too small. The width of -4 yields the fallback scale of 0.25, not -60.
    const Case cases[] = {
        {16.0f, 960, 240, 16.0f, 0.25f, "16.000"},
        {0.1f, 480, 240, 0.5f, 0.5f, "0.100"},
        {std::numeric_limits<float>::quiet_NaN(), 1200, 300, 0.5f, 0.25f, "null"},  // JSON has no NaN
        {0.5f, -4, 240, 0.5f, 0.25f, "0.500"},
    };
    for (const Case& c : cases) {
        TouchViewGeometry g;
        g.px_per_mm = c.px_per_mm;
        g.layout_w = c.layout_w;
        g.view_w = c.view_w;
        m.set_view_geometry(g);
        const GestureParams p = m.gesture_timing();
        EXPECT_FLOAT_EQ(p.px_per_mm, c.want_px_per_mm) << c.printed;
        EXPECT_FLOAT_EQ(p.view_scale, c.want_view_scale) << c.printed;
        // The report shows the geometry's own value, not the clamped one.
        EXPECT_NE(m.status_json().find(std::string("\"px_per_mm\":") + c.printed), std::string::npos) << c.printed;
    }

    // The density sets the slop: at 16 px per mm a 30 px move is still a tap.
    TouchViewGeometry g;
    // The 30-pixel move is 1.9 mm at this density, whereas at the default 6 px per mm it would be
    // 5 mm.
    g.px_per_mm = 16;
    m.set_view_geometry(g);
    push(kTouchDown, 1, 100, 100, 0);
    push(kTouchUp, 1, 130, 100, 50);
    const TouchFrameState s = m.update_frame(1, 60);
    ASSERT_EQ(s.gestures.size(), 1u);
    EXPECT_EQ(s.gestures[0].kind, kGestureTap);
}

// The finger goes down at 1000, so the tick at 1649 is one millisecond short and the one at 1650
// reaches the limit exactly. The stamp of 1650 proves that the first tick did nothing and that the
// gesture carries the time of the tick, not that of the later frame.
TEST_F(TouchModel, GestureTimingSetsTheLongPress)
{
    m.set_gesture_timing(300, 650);
    EXPECT_EQ(m.gesture_timing().tap_ms, 300u);
    EXPECT_EQ(m.gesture_timing().long_press_ms, 650u);
    push(kTouchDown, 0, 100, 100, 1000);
    m.tick(1649);
    m.tick(1650);
    const TouchFrameState s = m.update_frame(3, 1700);
    ASSERT_EQ(s.gestures.size(), 1u);
    EXPECT_EQ(s.gestures[0].kind, kGestureLongPress);
    EXPECT_EQ(s.gestures[0].t_ms, 1650u);
    EXPECT_EQ(s.gestures[0].duration_ms, 650u);
    ASSERT_EQ(s.pointers.size(), 1u);
    EXPECT_EQ(s.pointers[0].long_pressed, 1);
    // A long press does not end the touch: the pointer stays active, flagged as long pressed,
    // until an up or a cancel.
    EXPECT_EQ(m.active_pointers().size(), 1u);
}

// Pushing an event numbers it and runs the recogniser at once; update_frame then hands over what
// has gathered since the previous frame and stamps it with the frame number. Events and gestures
// have separate counters, so the tap is gesture 1 although it came with event 2.
TEST_F(TouchModel, EventsAreNumberedRecognisedAndStampedAtTheNextFrame)
{
    push(kTouchDown, 2, 400, 200, 10);
    push(kTouchUp, 2, 404, 200, 90);
    TouchFrameState s = m.update_frame(7, 100);
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].seq, 1u);
    EXPECT_EQ(s.events[1].seq, 2u);
    EXPECT_EQ(s.events[0].frame, 7u);
    EXPECT_FLOAT_EQ(s.events[0].vx, 100);
    EXPECT_FLOAT_EQ(s.events[0].vy, 50);
    ASSERT_EQ(s.gestures.size(), 1u);
    EXPECT_EQ(s.gestures[0].seq, 1u);
    EXPECT_EQ(s.gestures[0].kind, kGestureTap);
    EXPECT_EQ(s.gestures[0].frame, 7u);
    EXPECT_EQ(s.time_ms, 100u);
    EXPECT_TRUE(s.pointers.empty());

    // Later events keep frame 0 until the frame after them.
    push(kTouchDown, 3, 40, 40, 120);
    // The ring shows an event before its frame is known, with 0 in that place. The stamp has to
    // reach the ring's entry as well as the copy handed out, and the second check below sees the 0
    // turn into 8.
    EXPECT_EQ(frames_in(m.events_json(0, 0)), (std::vector<unsigned long long>{7, 7, 0}));
    s = m.update_frame(8, 130);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].seq, 3u);
    ASSERT_EQ(s.pointers.size(), 1u);
    EXPECT_EQ(s.pointers[0].pointer, 3);
    // Active pointers report view pixels: 40 / 4.
    EXPECT_FLOAT_EQ(s.pointers[0].x, 10);
    EXPECT_EQ(frames_in(m.events_json(0, 0)), (std::vector<unsigned long long>{7, 7, 8}));
    EXPECT_EQ(frames_in(m.gestures_json(0, 0)), (std::vector<unsigned long long>{7}));
    // A third frame with no input returns empty lists, so each event and gesture is handed over
    // once.
    s = m.update_frame(9, 140);
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.gestures.empty());
}

// One push more than the ring holds overwrites sequence 1, so the oldest left is 8193 - 8192 + 1 =
// 2. total goes on counting the lost entry, which lets a reader notice a gap.
TEST_F(TouchModel, EventRingKeepsTheNewest8192)
{
    for (uint32_t i = 0; i < 8193; ++i) push(kTouchMove, 99, 1, 1, i);  // untracked pointer: no gestures
    const std::string all = m.events_json(0, 0);
    EXPECT_EQ(all.rfind("{\"ok\":true,\"total\":8193,\"oldest\":2,\"newest\":8193,\"events\":[", 0), 0u);
    std::vector<unsigned long long> seqs = seqs_in(all);
    // A limit of 0 stands for 512 entries, counted from the oldest: 2 to 513.
    ASSERT_EQ(seqs.size(), 512u);
    EXPECT_EQ(seqs.front(), 2u);
    EXPECT_EQ(seqs.back(), 513u);

    // The first argument is exclusive, meaning the last sequence already seen. Asking after 8000
    // therefore gives 8001 to 8193, which is 193 entries.
    seqs = seqs_in(m.events_json(8000, 0));
    ASSERT_EQ(seqs.size(), 193u);
    EXPECT_EQ(seqs.front(), 8001u);
    EXPECT_EQ(seqs.back(), 8193u);
    EXPECT_EQ(seqs_in(m.events_json(8190, 2)), (std::vector<unsigned long long>{8191, 8192}));
    EXPECT_EQ(m.events_json(8193, 0), "{\"ok\":true,\"total\":8193,\"oldest\":2,\"newest\":8193,\"events\":[]}");
    // The largest possible value must give an empty list too. Adding 1 to it before comparing
    // would wrap to 0 and return the ring from its start.
    EXPECT_EQ(m.events_json(~0ull, 0), "{\"ok\":true,\"total\":8193,\"oldest\":2,\"newest\":8193,\"events\":[]}");

    // The frame list kept only the newest 8192 as well.
    const TouchFrameState s = m.update_frame(1, 0);
    ASSERT_EQ(s.events.size(), 8192u);
    EXPECT_EQ(s.events.front().seq, 2u);
    EXPECT_EQ(s.events.back().seq, 8193u);
}

// Pushes four gestures past the capacity, so the oldest left is 4100 - 4096 + 1 = 5. The ring and
// the list for the next frame overflow separately and both have to drop from the old end.
TEST_F(TouchModel, GestureRingAndFrameListKeepTheNewest4096)
{
    for (int i = 0; i < 4100; ++i) m.push_gesture(gesture(kGestureTwoFingerTap));
    const std::string json = m.gestures_json(0, 4096);
    EXPECT_EQ(json.rfind("{\"ok\":true,\"total\":4100,\"oldest\":5,\"newest\":4100,\"gestures\":[", 0), 0u);
    const std::vector<unsigned long long> seqs = seqs_in(json);
    ASSERT_EQ(seqs.size(), 4096u);
    EXPECT_EQ(seqs.front(), 5u);
    EXPECT_EQ(seqs_in(m.gestures_json(0, 0)).size(), 512u);
    const TouchFrameState s = m.update_frame(2, 0);
    ASSERT_EQ(s.gestures.size(), 4096u);
    EXPECT_EQ(s.gestures.front().seq, 5u);
    EXPECT_TRUE(m.take_game_gestures().empty()) << "two-finger taps never go to the host";
}

// Pins the exact text of an entry, including the decimals of each field, and what happens to codes
// that have no name.
TEST_F(TouchModel, JsonEntries)
{
    TouchEvent e;
    e.t_ms = 5;
    e.pointer = -3;
    e.phase = kTouchCancel;
    e.source = kTouchSourceMouse;
    e.dx = 100.5f;
    e.dy = -2;
    // Exactly representable in binary, so two decimals are a tie, which comes out as the even
    // digit: 25.12. The -0.25 used as a velocity below becomes -0.2 in the same way.
    e.vx = 25.125f;
    e.vy = 0.5f;
    e.in_view = 1;
    m.push_pointer_event(e);
    // A phase or source outside the known values has to print as unknown, not index past a table
    // of names.
    e.phase = 9;
    e.source = 5;
    e.in_view = 0;
    m.push_pointer_event(e);
    EXPECT_EQ(m.events_json(0, 0),
              "{\"ok\":true,\"total\":2,\"oldest\":1,\"newest\":2,\"events\":["
              "{\"seq\":1,\"t_ms\":5,\"frame\":0,\"pointer\":-3,\"phase\":\"cancel\",\"source\":\"mouse\","
              "\"dx\":100.5,\"dy\":-2.0,\"vx\":25.12,\"vy\":0.50,\"in_view\":true},"
              "{\"seq\":2,\"t_ms\":5,\"frame\":0,\"pointer\":-3,\"phase\":\"unknown\",\"source\":\"unknown\","
              "\"dx\":100.5,\"dy\":-2.0,\"vx\":25.12,\"vy\":0.50,\"in_view\":false}]}");

    TouchGesture g = gesture(kGestureSwipe);
    g.pointer = 1;
    g.t_ms = 40;
    g.x = 75;
    g.y = 25;
    g.start_x = 25;
    g.start_y = 25;
    g.dx = 300;  // drawable positions are not reported
    g.velocity_x = 1250;
    g.velocity_y = -0.25f;
    g.duration_ms = 40;
    g.swipe = kSwipeRight;
    g.start_in_view = 1;
    g.source = kTouchSourceTcp;
    m.push_gesture(g);
    // An unknown swipe code reads as none, the word for a gesture without a direction, while kind
    // and source become unknown.
    g.kind = 42;
    g.swipe = 7;
    g.fingers = 3;
    g.source = 3;
    m.push_gesture(g);
    // Asking after sequence 1 leaves out the first gesture, so the string holds the second alone.
    EXPECT_EQ(m.gestures_json(1, 0),
              "{\"ok\":true,\"total\":2,\"oldest\":1,\"newest\":2,\"gestures\":["
              "{\"seq\":2,\"kind\":\"unknown\",\"t_ms\":40,\"frame\":0,\"pointer\":1,\"x\":75.00,\"y\":25.00,"
              "\"start_x\":25.00,\"start_y\":25.00,\"velocity_x\":1250.0,\"velocity_y\":-0.2,\"duration_ms\":40,"
              "\"swipe\":\"none\",\"fingers\":3,\"start_in_view\":true,\"source\":\"unknown\"}]}");
    EXPECT_NE(m.gestures_json(0, 1).find("{\"seq\":1,\"kind\":\"swipe\","), std::string::npos);
    EXPECT_NE(m.gestures_json(0, 1).find("\"swipe\":\"right\",\"fingers\":1,"), std::string::npos);
}

// Floats this large print as 39 digits before the point, and five of them land in one entry. Text
// cut off at a fixed size would break the JSON, so the test also checks that the entry's last
// fields and closing brackets are there.
TEST_F(TouchModel, ExtremeNumbersKeepTheJsonWhole)
{
    TouchGesture g = gesture(kGestureDragEnd);
    g.x = g.y = g.start_x = g.start_y = g.velocity_x = -3.0e38f;
    // JSON has no number for infinity, so the field has to become null and stay in place.
    g.velocity_y = std::numeric_limits<float>::infinity();
    m.push_gesture(g);
    const std::string json = m.gestures_json(0, 0);
    const std::string huge = "-300000000549775575777803994281145270272";  // the float nearest -3e38
    EXPECT_NE(json.find("\"start_y\":" + huge + ".00,\"velocity_x\":" + huge + ".0,\"velocity_y\":null,"),
              std::string::npos);
    const std::string tail = "\"start_in_view\":false,\"source\":\"finger\"}]}";
    ASSERT_GT(json.size(), tail.size());
    EXPECT_EQ(json.substr(json.size() - tail.size()), tail);

    TouchEvent e;
    e.dx = std::numeric_limits<float>::quiet_NaN();
    e.vy = -std::numeric_limits<float>::infinity();
    m.push_pointer_event(e);
    // The untouched neighbours dy and vx still print as zeros, so a null affects its own field and
    // no other.
    EXPECT_NE(m.events_json(0, 0).find("\"dx\":null,\"dy\":0.0,\"vx\":0.00,\"vy\":null,"), std::string::npos);
}

// Bit 0x02 of the claims keeps long presses for the game and bit 0x20 keeps back gestures.
// Three-finger taps reach the host whatever is claimed, even with all 32 bits set, and neither
// plain taps nor two-finger taps go there.
TEST_F(TouchModel, SystemGesturesFollowTheClaims)
{
    struct Case {
        uint32_t claims;
        std::vector<uint8_t> routed;  // of: long press, back, two- and three-finger tap, tap
    };
    const Case cases[] = {
        {0x00, {kGestureLongPress, kGestureBack, kGestureThreeFingerTap}},
        {0x02, {kGestureBack, kGestureThreeFingerTap}},
        {0x20, {kGestureLongPress, kGestureThreeFingerTap}},
        {0x22, {kGestureThreeFingerTap}},
        {0xFFFFFFFF, {kGestureThreeFingerTap}},
    };
    for (const Case& c : cases) {
        m.set_claims(c.claims);
        EXPECT_EQ(m.claims(), c.claims);
        for (uint8_t k : {kGestureLongPress, kGestureBack, kGestureTwoFingerTap, kGestureThreeFingerTap, kGestureTap}) {
            m.push_gesture(gesture(k));
        }
        std::vector<uint8_t> got;
        for (const TouchGesture& g : m.take_game_gestures()) got.push_back(g.kind);
        EXPECT_EQ(got, c.routed) << "claims " << c.claims;
        // Taking the gestures empties the list. Without that, each case would also see those of
        // the case before.
        EXPECT_TRUE(m.take_game_gestures().empty());
    }

    // A recognised long press takes the same road.
    m.set_claims(0);
    push(kTouchDown, 0, 100, 100, 0);
    // Half a second is past the default long-press time of 450 ms. The gesture comes from the
    // recogniser here, not from push_gesture, and must still be numbered and routed.
    m.tick(500);
    const std::vector<TouchGesture> host = m.take_game_gestures();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].kind, kGestureLongPress);
    EXPECT_EQ(host[0].seq, 26u);  // after the 25 pushed above
}

// Nobody takes the list during the 70 pushes, so it drops the oldest six: 70 - 64 + 1 = 7 is the
// first left.
TEST_F(TouchModel, SystemGestureListKeepsTheNewest64)
{
    for (int i = 0; i < 70; ++i) m.push_gesture(gesture(kGestureBack));
    const std::vector<TouchGesture> host = m.take_game_gestures();
    ASSERT_EQ(host.size(), 64u);
    EXPECT_EQ(host.front().seq, 7u);
    EXPECT_EQ(host.back().seq, 70u);
}

// Pointer 0 is still down at the first cancel_all, but its drag was already cancelled, so it must
// not report a second cancel; the tap of pointer 1 yields nothing either. Pointer 2 has a finished
// long press by then, and still gets a cancel because it is held. That makes four gestures in all.
TEST_F(TouchModel, CancelAllEndsEveryPointer)
{
    push(kTouchDown, 0, 100, 100, 0);
    push(kTouchMove, 0, 200, 100, 10);
    push(kTouchDown, 1, 500, 100, 300);  // cancels the drag of pointer 0
    push(kTouchUp, 1, 500, 100, 320);
    m.cancel_all(400);
    push(kTouchDown, 2, 100, 100, 500);
    m.tick(1000);
    m.cancel_all(1100);
    const TouchFrameState s = m.update_frame(4, 1200);
    std::vector<uint8_t> kinds;
    for (const TouchGesture& g : s.gestures) kinds.push_back(g.kind);
    EXPECT_EQ(kinds, (std::vector<uint8_t>{kGestureDragBegin, kGestureCancel, kGestureLongPress, kGestureCancel}));
    EXPECT_EQ(s.gestures.back().pointer, 2);
    EXPECT_EQ(s.gestures.back().t_ms, 1100u);
    EXPECT_TRUE(s.pointers.empty());
}

TEST_F(TouchModel, KeySynthesisRing)
{
    // A sample never written reads as all keys up.
    EXPECT_TRUE(m.key_synth_history().empty());
    // Keys are active low, so a cleared bit is a pressed key: 0x3F7 has bit 3 down, 0x3FE has bit
    // 0 down, and 0x3F6 has both. The model reports these values as recorded, in decimal.
    KeySynthSample s;
    s.frame = 9;
    s.host = 0x3F7;
    s.synth = 0x3FE;
    s.composed = 0x3F6;
    m.record_key_synth(s);
    EXPECT_EQ(m.key_synth_json(0, 0),
              "{\"ok\":true,\"total\":1,\"samples\":[{\"frame\":9,\"host\":1015,\"synth\":1022,\"composed\":1014}]}");

    // With the first sample this makes 20000. The ring holds 16384, so the oldest one left is
    // number 20000 - 16384 = 3616, counted from 0, and from 1 on a sample's frame equals its
    // number.
    for (uint64_t n = 1; n < 20000; ++n) {
        KeySynthSample k;
        k.frame = n;
        k.host = static_cast<uint16_t>(n & 0x3FF);
        m.record_key_synth(k);
    }
    const std::string json = m.key_synth_json(0, 0);
    EXPECT_EQ(json.rfind("{\"ok\":true,\"total\":20000,\"samples\":[{\"frame\":3616,", 0), 0u);
    const std::vector<unsigned long long> frames = frames_in(json);
    // A limit of 0 means 1024 samples here, not the 512 of the event and gesture views.
    ASSERT_EQ(frames.size(), 1024u);
    EXPECT_EQ(frames.back(), 3616u + 1023u);

    // since_frame skips older samples before the limit counts.
    EXPECT_EQ(frames_in(m.key_synth_json(19990, 0)).size(), 10u);
    // since_frame is inclusive, unlike the sequence argument of the other views: 19000 itself
    // comes first.
    EXPECT_EQ(frames_in(m.key_synth_json(19000, 3)), (std::vector<unsigned long long>{19000, 19001, 19002}));
    EXPECT_EQ(frames_in(m.key_synth_json(0, 16384)).size(), 16384u);

    const std::vector<KeySynthSample> history = m.key_synth_history();
    ASSERT_EQ(history.size(), 16384u);
    EXPECT_EQ(history.front().frame, 3616u);
    EXPECT_EQ(history.back().frame, 19999u);
    EXPECT_EQ(history.back().host, 19999u & 0x3FF);
    EXPECT_EQ(history.back().synth, 0x3FF);
    EXPECT_NE(m.status_json().find("\"synth_frames\":20000,"), std::string::npos);
}

// The diagnostics append to the caller's string and ask each view for its ring's full capacity.
// The 600 events exceed the usual 512, so a block built with the default limit would differ.
TEST_F(TouchModel, DiagnosticsJoinTheFourBlocks)
{
    TouchViewGeometry g = kWide;
    g.margin_left = 30;
    g.margin_right = 30;
    g.insets[0] = 1;
    g.insets[1] = 2;
    g.insets[2] = 3;
    g.insets[3] = 4;
    m.set_view_geometry(g);
    m.set_claims(0x22);
    for (uint32_t i = 0; i < 600; ++i) push(kTouchMove, 50, 1, 1, i);
    m.push_gesture(gesture(kGestureBack));
    KeySynthSample k;
    k.frame = 3;
    m.record_key_synth(k);

    std::string out = "prefix:";
    m.diagnostics_json(&out);
    EXPECT_EQ(out, "prefix:{\"status\":" + m.status_json() + ",\"events\":" + m.events_json(0, 8192) +
                       ",\"gestures\":" + m.gestures_json(0, 4096) + ",\"key_synth\":" + m.key_synth_json(0, 16384) +
                       "}");
    EXPECT_EQ(seqs_in(m.events_json(0, 8192)).size(), 600u);
    EXPECT_NE(out.find("\"margins\":[30,30,0,0],\"px_per_mm\":6.000,\"insets\":[1,2,3,4]}"), std::string::npos);
    EXPECT_NE(out.find("{\"ok\":true,\"claims\":34,"), std::string::npos);
    // A null target has to be accepted and ignored.
    m.diagnostics_json(nullptr);
}

// Fills each kind of state before the reset: rings, claims, pointers from a script and from a
// push, a host gesture and a waiting script step. The session's content goes, while the geometry
// and the gesture times, which describe the device and the policy, stay.
TEST_F(TouchModel, ResetKeepsGeometryTimingAndScriptClock)
{
    m.set_view_geometry(kLetterbox);
    m.set_gesture_timing(350, 650);
    m.set_claims(0x22);
    // A step lists the frame offset, phase, pointer, position and a flag: 0 for view pixels, 1 for
    // drawable pixels.
    m.queue_script({{0, kTouchDown, 1, 10, 10, 0}});
    m.update_frame(50, 1000);  // script clock now 1000, pointer 1 down
    push(kTouchDown, 2, 300, 300, 0);
    m.push_gesture(gesture(kGestureThreeFingerTap));
    m.record_key_synth(KeySynthSample{});
    m.queue_script({{5, kTouchUp, 1, 10, 10, 0}});

    m.reset();
    EXPECT_EQ(m.events_json(0, 0), "{\"ok\":true,\"total\":0,\"oldest\":0,\"newest\":0,\"events\":[]}");
    EXPECT_EQ(m.gestures_json(0, 0), "{\"ok\":true,\"total\":0,\"oldest\":0,\"newest\":0,\"gestures\":[]}");
    EXPECT_EQ(m.key_synth_json(0, 0), "{\"ok\":true,\"total\":0,\"samples\":[]}");
    EXPECT_TRUE(m.take_game_gestures().empty());
    EXPECT_FALSE(m.script_pending());
    EXPECT_EQ(m.claims(), 0u);
    EXPECT_TRUE(m.active_pointers().empty());
    EXPECT_EQ(m.view_geometry().layout_x, 160);
    EXPECT_EQ(m.gesture_timing().long_press_ms, 650u);
    const TouchFrameState s = m.update_frame(51, 2000);
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.gestures.empty());
    // The caller's time is used straight away. Had the run gone on, frame 51 would have read 1017.
    EXPECT_EQ(s.time_ms, 2000u);
    // Numbering starts over at 1 after a reset.
    push(kTouchDown, 3, 300, 300, 0);
    EXPECT_EQ(seqs_in(m.events_json(0, 0)), (std::vector<unsigned long long>{1}));
}

// Touch scripts: steps replayed on a clock of 16.7427 ms per frame.
class TouchScript : public TouchModel {
protected:
    // Runs the frames from first to last, both included, with one unchanging caller time, so a
    // time that moves must come from the script clock.
    std::vector<TouchFrameState> frames(uint64_t first, uint64_t last, uint32_t now_ms)
    {
        std::vector<TouchFrameState> out;
        for (uint64_t f = first; f <= last; ++f) out.push_back(m.update_frame(f, now_ms));
        return out;
    }
};

// The first frame after queueing becomes the base: frame 100 at 5000. Frame n of the run is at
// 5000 plus n x 16.7427, rounded, so n = 2 gives 33.49 and 5033, and n = 3 gives 50.23 and 5050.
// After the last step one more frame runs on this clock, and frame 105 is back on the caller's.
TEST_F(TouchScript, PlaysOnItsOwnClockThenReturnsToTheCallers)
{
    m.queue_script({{3, kTouchUp, 4, 100, 50, 0}, {0, kTouchDown, 4, 100, 50, 0}});  // sorted by f
    EXPECT_TRUE(m.script_pending());
    const std::vector<TouchFrameState> s = frames(100, 105, 5000);
    const uint32_t want_time[] = {5000, 5017, 5033, 5050, 5067, 5000};
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].time_ms, want_time[i]) << "frame " << 100 + i;

    ASSERT_EQ(s[0].events.size(), 1u);
    const TouchEvent& d = s[0].events[0];
    EXPECT_EQ(d.phase, kTouchDown);
    EXPECT_EQ(d.t_ms, 5000u);
    EXPECT_EQ(d.frame, 100u);
    EXPECT_EQ(d.source, kTouchSourceTcp);
    EXPECT_EQ(d.pointer, 4);
    EXPECT_FLOAT_EQ(d.dx, 400);  // view step: drawable position from the layout
    EXPECT_FLOAT_EQ(d.dy, 200);
    EXPECT_EQ(d.in_view, 1);
    ASSERT_EQ(s[0].pointers.size(), 1u);
    EXPECT_TRUE(s[1].events.empty());
    ASSERT_EQ(s[3].events.size(), 1u);
    EXPECT_EQ(s[3].events[0].phase, kTouchUp);
    EXPECT_EQ(s[3].events[0].t_ms, 5050u);
    ASSERT_EQ(s[3].gestures.size(), 1u);
    EXPECT_EQ(s[3].gestures[0].kind, kGestureTap);
    EXPECT_EQ(s[3].gestures[0].duration_ms, 50u);
    EXPECT_TRUE(s[3].pointers.empty());
    EXPECT_FALSE(m.script_pending());
}

// The product is rounded, not the length of a single frame: 40 x 16.7427 = 669.7 gives 770, where
// adding 17 forty times would give 780.
TEST_F(TouchScript, ClockRoundsTheFrameLength)
{
    // A step far ahead keeps the run going; each frame shows the script time.
    m.queue_script({{1000, kTouchUp, 0, 0, 0, 0}});
    const std::vector<TouchFrameState> s = frames(0, 40, 100);
    EXPECT_EQ(s[0].time_ms, 100u);
    EXPECT_EQ(s[1].time_ms, 117u);
    EXPECT_EQ(s[2].time_ms, 133u);
    EXPECT_EQ(s[4].time_ms, 167u);
    EXPECT_EQ(s[40].time_ms, 770u);
    EXPECT_NE(m.status_json().find("\"script_pending\":1,\"script_clock\":true,"), std::string::npos);
    // Frame numbers far from the base still give a clock (wrapping in 32 bits).
    EXPECT_EQ(m.update_frame(1000000, 0).time_ms, 100u + 16742700u);
}

// The second script starts at frame 11 from the time of frame 10, 2167, so time does not jump
// although the caller says 9999. Its offset 10 falls on frame 21. The up that waited at offset 40
// must not appear, which the loop checks by allowing no other events.
TEST_F(TouchScript, RequeueDropsWaitingStepsAndContinuesTheClock)
{
    m.queue_script({{0, kTouchDown, 1, 50, 50, 0}, {40, kTouchUp, 1, 50, 50, 0}});
    const std::vector<TouchFrameState> first = frames(0, 10, 2000);
    EXPECT_EQ(first[10].time_ms, 2167u);
    m.queue_script({{10, kTouchUp, 1, 60, 50, 0}});
    const std::vector<TouchFrameState> second = frames(11, 60, 9999);
    EXPECT_EQ(second[0].time_ms, 2167u);  // based on the script time of the frame before
    for (uint64_t f = 11; f <= 60; ++f) {
        const TouchFrameState& s = second[f - 11];
        if (f == 21) {
            ASSERT_EQ(s.events.size(), 1u);
            EXPECT_EQ(s.events[0].t_ms, 2167u + 167u);
            EXPECT_FLOAT_EQ(s.events[0].vx, 60);
        } else {
            EXPECT_TRUE(s.events.empty()) << "frame " << f;
        }
    }
    EXPECT_EQ(second[11].time_ms, 2167u + 167u + 17u);  // draining one frame
    EXPECT_EQ(second[12].time_ms, 9999u);
}

// While the queue is dry, each frame adds one rounded length of 17 to the time before: 317, 334,
// 351, 368. Counting on from the base would give 333 for frame 2. Going back to the caller's time
// with a pointer down could make that touch end before it began.
TEST_F(TouchScript, EmptyQueueDrainsUntilPointersAreUp)
{
    m.queue_script({{0, kTouchDown, 1, 50, 50, 0}});
    EXPECT_EQ(m.update_frame(0, 300).time_ms, 300u);
    // Dry queue with the pointer still down: the script clock runs on.
    EXPECT_EQ(m.update_frame(1, 0).time_ms, 317u);
    EXPECT_EQ(m.update_frame(2, 0).time_ms, 334u);
    // Queueing an empty script neither ends the run nor releases the pointer.
    m.queue_script({});
    EXPECT_EQ(m.update_frame(3, 0).time_ms, 351u);
    push(kTouchUp, 1, 200, 200, 360);
    EXPECT_EQ(m.update_frame(4, 0).time_ms, 368u);  // leaves script mode
    EXPECT_EQ(m.update_frame(5, 42).time_ms, 42u);
}

// During a run, tick must not feed host time to the recogniser: 5000 would look like a hold of
// four seconds and give a long press at once. The step at offset 100 keeps the run alive while the
// loop looks for the frame with the gesture.
TEST_F(TouchScript, TickWaitsForTheScriptClock)
{
    m.queue_script({{0, kTouchDown, 0, 10, 10, 0}, {100, kTouchUp, 0, 10, 10, 0}});
    m.update_frame(0, 1000);
    m.tick(5000);  // far past the long-press time on the host clock
    std::vector<TouchGesture> seen;
    uint64_t long_press_frame = 0;
    for (uint64_t f = 1; f <= 30 && seen.empty(); ++f) {
        seen = m.update_frame(f, 5000).gestures;
        long_press_frame = f;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, kGestureLongPress);
    // 27 frames are 452 ms, the first script time past 450.
    EXPECT_EQ(long_press_frame, 27u);
    EXPECT_EQ(seen[0].t_ms, 1452u);
    // The duration is measured at the frame that noticed the press, so it reads 452, not the 450
    // limit. Frame 26 was at 435, still too early.
    EXPECT_EQ(seen[0].duration_ms, 452u);
}

// Whichever space a step uses, the other position is derived from the layout. Drawable (640, 360)
// gives view (120, 80); view (250, 10) gives 160 + 250 x 4 = 1160 and 40 + 10 x 4 = 80. Points
// outside the view are marked so but still tracked, hence four pointers.
TEST_F(TouchScript, DrawableAndViewSteps)
{
    m.set_view_geometry(kLetterbox);
    m.queue_script({{0, kTouchDown, 1, 640, 360, 1},
                    {0, kTouchDown, 2, 250, 10, 0},
                    {0, kTouchDown, 3, 100, 360, 1},
                    {0, kTouchDown, 4, -1, 10, 0}});
    const TouchFrameState s = m.update_frame(0, 0);
    ASSERT_EQ(s.events.size(), 4u);  // equal offsets play in queue order
    EXPECT_EQ(s.events[0].pointer, 1);
    EXPECT_FLOAT_EQ(s.events[0].vx, 120);
    EXPECT_FLOAT_EQ(s.events[0].vy, 80);
    EXPECT_EQ(s.events[0].in_view, 1);
    EXPECT_FLOAT_EQ(s.events[1].dx, 1160);
    EXPECT_FLOAT_EQ(s.events[1].dy, 80);
    EXPECT_EQ(s.events[1].in_view, 0);
    EXPECT_FLOAT_EQ(s.events[2].vx, -15);
    EXPECT_EQ(s.events[2].in_view, 0);
    EXPECT_FLOAT_EQ(s.events[3].dx, 156);
    EXPECT_EQ(s.events[3].in_view, 0);
    EXPECT_EQ(s.pointers.size(), 4u);
}

// Two readings may be equal, since both can fall within one millisecond, but time must not run
// backwards. The instance must be one shared object, or the window and its users would see
// different touches.
TEST(TouchClock, CountsFromItsFirstCall)
{
    const uint32_t a = touch_now_ms();
    const uint32_t b = touch_now_ms();
    EXPECT_LE(a, b);
    EXPECT_EQ(TouchInput::instance(), TouchInput::instance());
}

}  // namespace
