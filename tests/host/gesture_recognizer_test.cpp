// Gesture recognition from synthetic pointer streams, with the default
// parameters: 6 px per mm (slop 15 px, swipe distance 48 px, swipe speed
// 720 px/s), view scale 0.25, long press 450 ms, multi-finger down window
// 200 ms and multi-finger tap at most 450 ms.
#include "host/gesture_recognizer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace ostrel;

// One input of a stream: a pointer event, a time tick or cancel-all.
struct Step {
    // Decides which of the other fields count: run() passes all of them on for kEvent, but reads
    // only t for kTick and kCancelAll.
    enum Op { kEvent, kTick, kCancelAll } op;
    // A plain byte, so a case can also feed a value that is no known phase, as
    // UnknownPhaseIsIgnored does with 7.
    uint8_t phase;
    int32_t pointer;
    float x;  // drawable pixels; the view position is a quarter of it
    float y;
    // Milliseconds, handed to the recognizer as they stand. They need not rise:
    // TickBeforeTheDownTimeIsNoLongPress feeds 999 and then 500 after a down at 1000.
    uint32_t t;
};

// This and the helpers below fill Step by position. A change in the order of its fields has to be
// carried into each of them, and into UnknownPhaseIsIgnored, which writes a Step out in braces.
Step down(int32_t id, float x, float y, uint32_t t)
{
    return {Step::kEvent, kTouchDown, id, x, y, t};
}
Step move(int32_t id, float x, float y, uint32_t t)
{
    return {Step::kEvent, kTouchMove, id, x, y, t};
}
// The position of the up counts like that of a move: a down at 100 and an up at 116 give both a
// drag begin and a drag end, with the time of the up.
Step up(int32_t id, float x, float y, uint32_t t)
{
    return {Step::kEvent, kTouchUp, id, x, y, t};
}
// The position is (0, 0), which for a finger down at (100, 100) is far beyond the slop.
// CancelOfAStillFingerIsSilent still expects nothing, so a cancel must not be measured as a
// movement.
Step cancel(int32_t id, uint32_t t)
{
    return {Step::kEvent, kTouchCancel, id, 0, 0, t};
}
// Time passes for a held finger only through ticks. Without one, HeldLongButNoTickIsATap expects a
// plain tap even after 2000 ms.
Step tick(uint32_t t)
{
    return {Step::kTick, 0, 0, 0, 0, t};
}
Step cancel_everything(uint32_t t)
{
    return {Step::kCancelAll, 0, 0, 0, 0, t};
}

// Turns an event step into the recognizer's input. The source is not set here and keeps the
// default of TouchEvent.
TouchEvent event_of(const Step& s)
{
    TouchEvent e;
    e.t_ms = s.t;
    e.pointer = s.pointer;
    e.phase = s.phase;
    e.dx = s.x;
    e.dy = s.y;
    // ActivePointersInSlotOrder relies on this quarter: pointer 9 goes down at 40 and is listed
    // with x 10 beside dx 40.
    e.vx = s.x / 4;
    e.vy = s.y / 4;
    e.in_view = 1;
    return e;
}

// Feeds the steps in order to one recognizer and collects what they produce in one list, so the
// order of the gestures is checked too. The recognizer belongs to the caller, who can set its
// parameters before and inspect its slots after.
std::vector<TouchGesture> run(GestureRecognizer& r, const std::vector<Step>& steps)
{
    std::vector<TouchGesture> out;
    for (const Step& s : steps) {
        switch (s.op) {
        case Step::kEvent: r.on_pointer_event(event_of(s), out); break;
        case Step::kTick: r.on_time(s.t, out); break;
        case Step::kCancelAll: r.cancel_all(s.t, out); break;
        }
    }
    return out;
}

// The defaults let a tap be written with its first four values, as in {kGestureTap, 0, 80, 80}.
// Positions are not part of it; GestureCarriesPositionsAndOriginOfTheDown checks those.
struct Expected {
    uint8_t kind;
    int32_t pointer;
    // The time of the input that raised the gesture, not of the threshold it passed: a long press
    // found by a tick at 500 is expected at 500, not at 450.
    uint32_t t_ms;
    // Counted from the pointer's down, and for a multi-finger tap from the first down of the
    // contact: in TwoFingerTap the last finger is down from 150 to 400, yet 400 is expected.
    uint32_t duration_ms;
    // The most pointers down at one time, not the number that took part.
    // AtMostTwoAtOnceIsATwoFingerTap uses three pointers and expects 2; ten at once give 10 under
    // the three-finger kind.
    uint8_t fingers = 1;
    // Set only on kGestureSwipe. The drag end just before it keeps kSwipeNone, though both come
    // from the same up.
    uint8_t swipe = kSwipeNone;
    // Only drag ends and swipes expect a value other than 0. For example, 60 px in 20 ms is 3000
    // px/s, and a quarter of that is 750. Leftward and upward motion is negative.
    float velocity_x = 0;  // view pixels per second
    float velocity_y = 0;
};

struct StreamCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique within its table.
    const char* name;
    // Has to leave no pointer down, by ups, cancels or cancel_everything(), or the last check of
    // the test fails.
    std::vector<Step> steps;
    // An empty list is a real expectation: the stream must produce nothing.
    std::vector<Expected> gestures;
};

// GoogleTest finds this through the namespace of StreamCase, so it has to stay beside the type.
// Without it a failure would print the case as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class GestureStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(GestureStream, ProducesTheGestures)
{
    const StreamCase& c = GetParam();
    // A new recognizer for each case, so no contact carries over. The numbers in the tables hold
    // only for its default parameters: 48 px is just enough for a swipe and 47 px is not.
    GestureRecognizer r;
    const std::vector<TouchGesture> got = run(r, c.steps);
    // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.gestures.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const Expected& want = c.gestures[i];
        const TouchGesture& g = got[i];
        // Names the gesture in each failure below, which would otherwise show only the two
        // differing values.
        SCOPED_TRACE("gesture " + std::to_string(i) + " " + touch_gesture_kind_name(g.kind));
        EXPECT_EQ(g.kind, want.kind);
        EXPECT_EQ(g.pointer, want.pointer);
        EXPECT_EQ(g.t_ms, want.t_ms);
        EXPECT_EQ(g.duration_ms, want.duration_ms);
        EXPECT_EQ(g.fingers, want.fingers);
        EXPECT_EQ(g.swipe, want.swipe);
        // Allows for rounding, so the recognizer need not multiply and divide in the same order as
        // the tables do.
        EXPECT_FLOAT_EQ(g.velocity_x, want.velocity_x);
        EXPECT_FLOAT_EQ(g.velocity_y, want.velocity_y);
        // The recognizer hands out its gestures with seq and frame at 0.
        EXPECT_EQ(g.seq, 0u);
        EXPECT_EQ(g.frame, 0u);
    }
    // Finds a slot that stayed held, which the gesture list alone would not show when a pointer is
    // cancelled or ignored silently.
    EXPECT_EQ(r.active_count(), 0) << "every stream ends with all pointers up";
}

// Single pointers: taps, long presses and the slop.
const StreamCase kSingleCases[] = {
    {"TapWithinTheSlop", {down(0, 100, 100, 0), up(0, 110, 100, 80)}, {{kGestureTap, 0, 80, 80}}},
    {"FifteenPixelsIsStillATap", {down(0, 100, 100, 0), up(0, 100, 115, 30)}, {{kGestureTap, 0, 30, 30}}},
    {"SixteenPixelsDrags",
     {down(0, 100, 100, 0), up(0, 116, 100, 80)},
     {{kGestureDragBegin, 0, 80, 80}, {kGestureDragEnd, 0, 80, 80, 1, kSwipeNone, 16 * 1000 / 80 * 0.25f, 0}}},
    {"LongPressAtItsTimeThenNothing",
     {down(0, 100, 100, 0), tick(449), tick(450), tick(900), up(0, 100, 100, 1000)},
     {{kGestureLongPress, 0, 450, 450}}},
    {"LongPressedPointerThatMovesEndsSilently",
     {down(0, 100, 100, 0), tick(500), move(0, 300, 100, 520), up(0, 400, 100, 540)},
     {{kGestureLongPress, 0, 500, 500}}},
    {"HeldLongButNoTickIsATap", {down(0, 100, 100, 0), up(0, 100, 100, 2000)}, {{kGestureTap, 0, 2000, 2000}}},
    {"TickBeforeTheDownTimeIsNoLongPress",
     {down(0, 100, 100, 1000), tick(999), tick(500), up(0, 100, 100, 1100)},
     {{kGestureTap, 0, 1100, 100}}},
    {"MovedPointerNeverLongPresses",
     {down(0, 100, 100, 0), move(0, 130, 100, 100), tick(1000), up(0, 130, 100, 1100)},
     {{kGestureDragBegin, 0, 100, 100}, {kGestureDragEnd, 0, 1100, 1100}}},
    {"RepeatedDownKeepsTheLongPress",
     {down(0, 100, 100, 0), tick(450), down(0, 200, 200, 500), tick(1000), up(0, 200, 200, 1100)},
     {{kGestureLongPress, 0, 450, 450}}},
    {"EventsOfUnknownPointersAreIgnored",
     {move(5, 300, 300, 10), up(5, 300, 300, 20), cancel(5, 30), down(1, 50, 50, 40), move(6, 500, 50, 50),
      up(1, 50, 50, 60)},
     {{kGestureTap, 1, 60, 20}}},
    {"UnknownPhaseIsIgnored",
     {down(0, 100, 100, 0), {Step::kEvent, 7, 0, 400, 100, 10}, up(0, 100, 100, 20)},
     {{kGestureTap, 0, 20, 20}}},
};

// Drags, release velocity and the swipe test.
const StreamCase kDragCases[] = {
    {"DragThenSwipeRight",
     {down(0, 100, 100, 0), move(0, 116, 100, 10), move(0, 200, 100, 20), up(0, 300, 100, 40)},
     {{kGestureDragBegin, 0, 10, 10},
      {kGestureDragMove, 0, 20, 20},
      // (300 - 100) px over 40 ms from the down sample, a quarter in view pixels.
      {kGestureDragEnd, 0, 40, 40, 1, kSwipeNone, 1250, 0},
      {kGestureSwipe, 0, 40, 40, 1, kSwipeRight, 1250, 0}}},
    {"SwipeLeft",
     {down(0, 300, 100, 0), up(0, 200, 100, 50)},
     {{kGestureDragBegin, 0, 50, 50},
      {kGestureDragEnd, 0, 50, 50, 1, kSwipeNone, -500, 0},
      {kGestureSwipe, 0, 50, 50, 1, kSwipeLeft, -500, 0}}},
    {"SwipeUp",
     {down(0, 100, 300, 0), up(0, 120, 200, 50)},
     {{kGestureDragBegin, 0, 50, 50},
      {kGestureDragEnd, 0, 50, 50, 1, kSwipeNone, 100, -500},
      {kGestureSwipe, 0, 50, 50, 1, kSwipeUp, 100, -500}}},
    {"SwipeDown",
     {down(0, 100, 100, 0), up(0, 80, 200, 50)},
     {{kGestureDragBegin, 0, 50, 50},
      {kGestureDragEnd, 0, 50, 50, 1, kSwipeNone, -100, 500},
      {kGestureSwipe, 0, 50, 50, 1, kSwipeDown, -100, 500}}},
    {"VelocityFromTheOldestSampleWithin100Ms",
     {down(0, 100, 100, 0), move(0, 200, 100, 50), move(0, 210, 100, 100), move(0, 220, 100, 150),
      move(0, 230, 100, 200), move(0, 240, 100, 250), move(0, 250, 100, 300), move(0, 300, 100, 350),
      up(0, 400, 100, 400)},
     {{kGestureDragBegin, 0, 50, 50},
      {kGestureDragMove, 0, 100, 100},
      {kGestureDragMove, 0, 150, 150},
      {kGestureDragMove, 0, 200, 200},
      {kGestureDragMove, 0, 250, 250},
      {kGestureDragMove, 0, 300, 300},
      {kGestureDragMove, 0, 350, 350},
      // From the t 300 sample: 150 px in 100 ms.
      {kGestureDragEnd, 0, 400, 400, 1, kSwipeNone, 375, 0},
      {kGestureSwipe, 0, 400, 400, 1, kSwipeRight, 375, 0}}},
    {"VelocityHistoryHoldsSixSamples",
     {down(0, 100, 100, 0), move(0, 110, 100, 10), move(0, 120, 100, 20), move(0, 130, 100, 30), move(0, 140, 100, 40),
      move(0, 150, 100, 50), move(0, 160, 100, 60), up(0, 240, 100, 70)},
     {{kGestureDragBegin, 0, 20, 20},
      {kGestureDragMove, 0, 30, 30},
      {kGestureDragMove, 0, 40, 40},
      {kGestureDragMove, 0, 50, 50},
      {kGestureDragMove, 0, 60, 60},
      // The oldest of the six held samples is t 20 at 120: 120 px in 50 ms.
      {kGestureDragEnd, 0, 70, 70, 1, kSwipeNone, 600, 0},
      {kGestureSwipe, 0, 70, 70, 1, kSwipeRight, 600, 0}}},
    {"ZeroIntervalGivesZeroVelocity",
     {down(0, 100, 100, 0), up(0, 200, 100, 0)},
     {{kGestureDragBegin, 0, 0, 0}, {kGestureDragEnd, 0, 0, 0}}},
    {"DiagonalIsNoSwipe",
     {down(0, 100, 100, 0), up(0, 160, 190, 20)},
     {{kGestureDragBegin, 0, 20, 20}, {kGestureDragEnd, 0, 20, 20, 1, kSwipeNone, 750, 1125}}},
    {"TwiceTheOtherAxisIsAStraightSwipe",
     {down(0, 100, 100, 0), up(0, 200, 150, 20)},
     {{kGestureDragBegin, 0, 20, 20},
      {kGestureDragEnd, 0, 20, 20, 1, kSwipeNone, 1250, 625},
      {kGestureSwipe, 0, 20, 20, 1, kSwipeRight, 1250, 625}}},
    {"JustOffTheAxisIsNoSwipe",
     {down(0, 100, 100, 0), up(0, 200, 151, 20)},
     {{kGestureDragBegin, 0, 20, 20}, {kGestureDragEnd, 0, 20, 20, 1, kSwipeNone, 1250, 637.5f}}},
    {"SwipeSpeedAtTheThreshold",
     {down(0, 100, 100, 0), move(0, 172, 100, 100), up(0, 244, 100, 200)},
     {{kGestureDragBegin, 0, 100, 100},
      {kGestureDragEnd, 0, 200, 200, 1, kSwipeNone, 180, 0},
      {kGestureSwipe, 0, 200, 200, 1, kSwipeRight, 180, 0}}},
    {"SwipeSpeedBelowTheThreshold",
     {down(0, 100, 100, 0), move(0, 172, 100, 100), up(0, 243, 100, 200)},
     {{kGestureDragBegin, 0, 100, 100}, {kGestureDragEnd, 0, 200, 200, 1, kSwipeNone, 177.5f, 0}}},
    {"SwipeDistanceAtTheThreshold",
     {down(0, 100, 100, 0), up(0, 148, 100, 10)},
     {{kGestureDragBegin, 0, 10, 10},
      {kGestureDragEnd, 0, 10, 10, 1, kSwipeNone, 1200, 0},
      {kGestureSwipe, 0, 10, 10, 1, kSwipeRight, 1200, 0}}},
    {"SwipeDistanceBelowTheThreshold",
     {down(0, 100, 100, 0), up(0, 147, 100, 10)},
     {{kGestureDragBegin, 0, 10, 10}, {kGestureDragEnd, 0, 10, 10, 1, kSwipeNone, 1175, 0}}},
    {"CancelEndsADrag",
     {down(0, 100, 100, 0), move(0, 150, 100, 30), cancel(0, 60), tick(1000)},
     {{kGestureDragBegin, 0, 30, 30}, {kGestureCancel, 0, 60, 60}}},
    {"CancelAfterLongPress",
     {down(0, 100, 100, 0), tick(460), cancel(0, 470)},
     {{kGestureLongPress, 0, 460, 460}, {kGestureCancel, 0, 470, 470}}},
    {"CancelOfAStillFingerIsSilent", {down(0, 100, 100, 0), cancel(0, 30)}, {}},
};

// Several pointers: multi-finger taps and what a second finger interrupts.
const StreamCase kMultiCases[] = {
    {"TwoFingerTap",
     {down(0, 100, 100, 0), down(1, 300, 100, 150), up(0, 100, 100, 300), up(1, 300, 100, 400)},
     {{kGestureTwoFingerTap, 1, 400, 400, 2}}},
    {"SecondDownAtTheWindowEdge",
     {down(0, 100, 100, 0), down(1, 300, 100, 200), up(1, 300, 100, 300), up(0, 100, 100, 450)},
     {{kGestureTwoFingerTap, 0, 450, 450, 2}}},
    {"SecondDownTooLate",
     {down(0, 100, 100, 0), down(1, 300, 100, 201), up(0, 100, 100, 300), up(1, 300, 100, 400)},
     {}},
    {"LastUpTooLate", {down(0, 100, 100, 0), down(1, 300, 100, 150), up(0, 100, 100, 300), up(1, 300, 100, 451)}, {}},
    {"ThreeFingerTap",
     {down(0, 100, 100, 0), down(1, 200, 100, 20), down(2, 300, 100, 200), up(1, 200, 100, 300), up(0, 100, 100, 320),
      up(2, 300, 100, 440)},
     {{kGestureThreeFingerTap, 2, 440, 440, 3}}},
    {"AtMostTwoAtOnceIsATwoFingerTap",
     {down(0, 100, 100, 0), down(1, 200, 100, 50), up(0, 100, 100, 100), down(2, 300, 100, 150), up(1, 200, 100, 200),
      up(2, 300, 100, 250)},
     {{kGestureTwoFingerTap, 2, 250, 250, 2}}},
    {"MovingFingerSpoilsTheMultiTap",
     {down(0, 100, 100, 0), down(1, 300, 100, 50), move(1, 340, 100, 80), up(0, 100, 100, 100), up(1, 340, 100, 150)},
     {}},
    {"SecondFingerCancelsADrag",
     {down(0, 100, 100, 0), move(0, 116, 100, 10), down(1, 300, 100, 50), move(0, 200, 100, 60), up(0, 300, 100, 70),
      move(1, 400, 100, 80), up(1, 400, 100, 90)},
     {{kGestureDragBegin, 0, 10, 10}, {kGestureCancel, 0, 50, 50}}},
    {"SecondFingerCancelsALongPress",
     {down(0, 100, 100, 0), tick(450), down(1, 300, 100, 500), up(1, 300, 100, 550), up(0, 100, 100, 600)},
     {{kGestureLongPress, 0, 450, 450}, {kGestureCancel, 0, 500, 500}}},
    {"NoLongPressWhileMulti",
     {down(0, 100, 100, 0), down(1, 300, 100, 10), tick(1000), up(0, 100, 100, 1100), up(1, 300, 100, 1100)},
     {}},
    {"CancelledFingerEndsTheContactWithoutATap",
     {down(0, 100, 100, 0), down(1, 300, 100, 10), cancel(0, 20), cancel(1, 30), down(2, 50, 50, 40),
      up(2, 50, 50, 60)},
     {{kGestureTap, 2, 60, 20}}},
    {"EleventhPointerIsNotTracked",
     {down(0, 10, 10, 0),    down(1, 20, 10, 1),    down(2, 30, 10, 2),  down(3, 40, 10, 3), down(4, 50, 10, 4),
      down(5, 60, 10, 5),    down(6, 70, 10, 6),    down(7, 80, 10, 7),  down(8, 90, 10, 8), down(9, 100, 10, 9),
      down(10, 110, 10, 10), move(10, 500, 10, 20), up(10, 500, 10, 30), up(0, 10, 10, 40),  up(1, 20, 10, 40),
      up(2, 30, 10, 40),     up(3, 40, 10, 40),     up(4, 50, 10, 40),   up(5, 60, 10, 40),  up(6, 70, 10, 40),
      up(7, 80, 10, 40),     up(8, 90, 10, 40),     up(9, 100, 10, 50)},
     {{kGestureThreeFingerTap, 9, 50, 50, 10}}},
    {"CancelAllEndsADragAndTheContact",
     {down(0, 100, 100, 0), move(0, 200, 100, 20), cancel_everything(30), up(0, 200, 100, 40), down(1, 50, 50, 100),
      up(1, 50, 50, 120)},
     {{kGestureDragBegin, 0, 20, 20}, {kGestureCancel, 0, 30, 30}, {kGestureTap, 1, 120, 20}}},
    {"CancelAllDuringMultiIsSilent",
     {down(0, 100, 100, 0), tick(450), down(1, 300, 100, 460), cancel_everything(470)},
     {{kGestureLongPress, 0, 450, 450}, {kGestureCancel, 0, 460, 460}}},
};

// Without this, GoogleTest would number the cases, and adding one in the middle would rename those
// after it.
std::string case_name(const ::testing::TestParamInfo<StreamCase>& info)
{
    return info.param.name;
}

// The prefixes keep the tables apart in the test names. A case added to a table runs without a
// change here.
INSTANTIATE_TEST_SUITE_P(Single, GestureStream, ::testing::ValuesIn(kSingleCases), case_name);
// A sample exactly 100 ms old still counts for the velocity: in SwipeSpeedAtTheThreshold, 72 px
// since t 100 give 720 px/s, or 180 in view pixels. The axis test is inclusive too: 100 px against
// 50 is a swipe, against 51 it is none.
INSTANTIATE_TEST_SUITE_P(Drag, GestureStream, ::testing::ValuesIn(kDragCases), case_name);
// Once a second finger is down, the contact stays a multi-finger one until the last pointer is
// gone. That is why SecondDownTooLate expects nothing at all rather than two single taps.
INSTANTIATE_TEST_SUITE_P(Multi, GestureStream, ::testing::ValuesIn(kMultiCases), case_name);

// Builds its events by hand to vary the source and in_view, which event_of() does not.
TEST(GestureRecognizer, GestureCarriesPositionsAndOriginOfTheDown)
{
    GestureRecognizer r;
    std::vector<TouchGesture> out;
    // The phase is not set before the first call, so the default of TouchEvent has to be the down.
    // Otherwise the later up would belong to an unknown pointer and be ignored.
    TouchEvent e;
    e.pointer = 4;
    e.source = kTouchSourceMouse;
    e.dx = 100;
    e.dy = 80;
    e.vx = 25;
    e.vy = 20;
    e.in_view = 1;
    r.on_pointer_event(e, out);
    // The same event is reused, so what is not overwritten carries over, above all pointer 4,
    // which ties the up to its down.
    e.phase = kTouchUp;
    e.t_ms = 30;
    // 300 px across and 10 px down passes the slop, the swipe distance and the axis test at once,
    // so this single up raises all the gestures.
    e.dx = 400;
    e.dy = 90;
    e.vx = 100;
    e.vy = 22.5f;
    // The up lies outside the view, but start_in_view below must still tell of the down.
    e.in_view = 0;
    e.source = kTouchSourceFinger;  // the down's source stands
    r.on_pointer_event(e, out);
    ASSERT_EQ(out.size(), 3u);  // drag begin, end, swipe
    for (const TouchGesture& g : out) {
        EXPECT_EQ(g.pointer, 4);
        // Even the drag begin has the up's position as its current one, because the up raised it.
        // The down's position survives only in the start fields.
        EXPECT_FLOAT_EQ(g.x, 100);
        EXPECT_FLOAT_EQ(g.y, 22.5f);
        EXPECT_FLOAT_EQ(g.start_x, 25);
        EXPECT_FLOAT_EQ(g.start_y, 20);
        EXPECT_FLOAT_EQ(g.dx, 400);
        EXPECT_FLOAT_EQ(g.dy, 90);
        EXPECT_FLOAT_EQ(g.start_dx, 100);
        EXPECT_FLOAT_EQ(g.start_dy, 80);
        EXPECT_EQ(g.start_in_view, 1);
        EXPECT_EQ(g.source, kTouchSourceMouse);
    }
}

TEST(GestureRecognizer, ThresholdsFollowTheDensityAndTiming)
{
    GestureRecognizer r;
    // The slop is 2.5 mm at either density: 2.5 * 6 is 15 px and 2.5 * 16 is 40 px.
    r.params.px_per_mm = 16;  // slop 40 px
    r.params.long_press_ms = 650;
    // The first pointer moves exactly 40 px and stays a tap; with the default slop it would drag.
    // The second goes down at 100, so its long press is due at 100 + 650 = 750, and the tick at
    // 749 is one short.
    const std::vector<TouchGesture> got = run(r, {down(0, 100, 100, 0), up(0, 140, 100, 50), down(1, 100, 100, 100),
                                                  tick(749), tick(750), up(1, 100, 100, 800)});
    // The up at 800 adds nothing, as the long press has already used up that pointer.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, kGestureTap);
    EXPECT_EQ(got[1].kind, kGestureLongPress);
    EXPECT_EQ(got[1].t_ms, 750u);
    EXPECT_EQ(got[1].duration_ms, 650u);
}

TEST(GestureRecognizer, ActivePointersInSlotOrder)
{
    GestureRecognizer r;
    std::vector<TouchPointer> list{TouchPointer{}};  // emptied first
    // Pointer 7 takes the first slot and 3 the second. At least one pointer stays down throughout,
    // so the contact is still multi when the tick at 2000 comes, long after 450 ms for both.
    run(r, {down(7, 100, 100, 5), down(3, 200, 40, 6), up(7, 100, 100, 7), down(9, 40, 40, 8), tick(2000)});
    r.active_pointers(list);
    // Had the old entry been kept, the list would hold three.
    ASSERT_EQ(list.size(), 2u);
    // Pointer 9 took the slot that pointer 7 left.
    EXPECT_EQ(list[0].pointer, 9);
    EXPECT_FLOAT_EQ(list[0].x, 10);
    EXPECT_FLOAT_EQ(list[0].dx, 40);
    EXPECT_EQ(list[0].down_ms, 8u);
    EXPECT_EQ(list[0].long_pressed, 0);  // multi: no long press
    EXPECT_EQ(list[1].pointer, 3);
    EXPECT_FLOAT_EQ(list[1].start_y, 10);
    EXPECT_EQ(list[1].moved, 0);
    // A pointer that went up can no longer be found, although its slot is in use again.
    EXPECT_EQ(r.find_slot(7), nullptr);
    ASSERT_NE(r.find_slot(3), nullptr);
    // Acquiring a slot for a pointer that is already down returns the one it has, not a second.
    // The null check comes first because two nulls would also compare equal.
    EXPECT_EQ(r.acquire_slot(3), r.find_slot(3));
}

TEST(GestureRecognizer, CodeNames)
{
    // Compares the text; a plain equality check would compare the addresses of the C strings.
    EXPECT_STREQ(touch_phase_name(kTouchCancel), "cancel");
    // The bare numbers here and below are codes without a name. Giving one of them a meaning
    // changes its expectation.
    EXPECT_STREQ(touch_phase_name(4), "unknown");
    EXPECT_STREQ(touch_source_name(kTouchSourceTcp), "tcp");
    EXPECT_STREQ(touch_source_name(3), "unknown");
    EXPECT_STREQ(touch_gesture_kind_name(kGestureThreeFingerTap), "three_finger_tap");
    EXPECT_STREQ(touch_gesture_kind_name(kGestureCancel), "cancel");
    EXPECT_STREQ(touch_gesture_kind_name(10), "unknown");
    EXPECT_STREQ(touch_swipe_name(kSwipeDown), "down");
    EXPECT_STREQ(touch_swipe_name(kSwipeNone), "none");
    // An unknown swipe code reads like kSwipeNone, unlike the other name functions, so the text
    // cannot tell the two apart.
    EXPECT_STREQ(touch_swipe_name(5), "none");
}

}  // namespace
