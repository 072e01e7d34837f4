/*
 * Checks where a frame is placed in a window and how far it is enlarged, using tables of inputs
 * and expected results. The layout cases cover three sets of rules: resizable windows, fixed
 * windows with a frame other than 240 x 160, and fixed windows with that default frame. The other
 * tests cover the factor for sharp scaling, which starts from a finished layout, and the greatest
 * common divisor. The functions are called with plain numbers, so no window is needed.
 */
#include "host/present_layout.h"

#include <gtest/gtest.h>

#include <ostream>

namespace ostrel {

// GoogleTest finds this through the argument's namespace, so it must stay in ostrel and outside
// the unnamed namespace below.
void PrintTo(const PresentLayout& v, std::ostream* os)
{
    *os << "(" << v.x << "," << v.y << " " << v.w << "x" << v.h << " scale " << v.integer_scale << ")";
}

namespace {

// W and H are the drawable size, fw and fh the frame size. An empty want is the layout expected
// when nothing can be placed.
struct LayoutCase {
    const char* name;
    int32_t W, H, fw, fh;
    bool resizable, top_aligned;
    int32_t top_inset;
    PresentLayout want;
};

TEST(PresentLayout, ViewRectangleOverWindowSizes)
{
    // In the first case the width limits the size: 1000 x 160 / 240 rounds to 667, and half of the
    // 33 rows left over, rounded down, gives y = 16. The 31:20 frame in 100 x 50 grows in steps of
    // 31 x 20 instead; two steps fit, giving 62 x 40. Top alignment counts only when the window is
    // taller than wide, and its inset is cut to the free space: 1280 - 480 = 800. The default
    // frame in a fixed window reports scale 0 even at an exact multiple.
    const LayoutCase cases[] = {
        // Resizable: fit in whole pixels, rounded half up, centred.
        {"resizable wide", 1000, 700, 240, 160, true, false, 0, {0, 16, 1000, 667, 0}},
        {"resizable exact 3x", 720, 480, 240, 160, true, false, 0, {0, 0, 720, 480, 3}},
        {"resizable exact 2x", 480, 320, 240, 160, true, false, 0, {0, 0, 480, 320, 2}},
        {"resizable pillarbox", 1000, 400, 240, 160, true, false, 0, {200, 0, 600, 400, 0}},
        {"resizable one pixel", 1, 100, 240, 160, true, false, 0, {0, 49, 1, 1, 0}},
        {"resizable portrait centred", 720, 1280, 240, 160, true, false, 40, {0, 400, 720, 480, 3}},
        {"resizable portrait top", 720, 1280, 240, 160, true, true, 40, {0, 40, 720, 480, 3}},
        {"top inset past the free space", 720, 1280, 240, 160, true, true, 2000, {0, 800, 720, 480, 3}},
        {"top alignment needs portrait", 1000, 700, 240, 160, true, true, 5, {0, 16, 1000, 667, 0}},
        {"resizable wide frame", 1000, 700, 248, 160, true, false, 0, {0, 27, 1000, 645, 0}},
        // Non-default frame, fixed window: the reduced aspect ratio.
        {"2:1 frame", 1000, 700, 320, 160, false, false, 0, {0, 100, 1000, 500, 0}},
        {"2:1 frame exact 2x", 640, 320, 320, 160, false, false, 0, {0, 0, 640, 320, 2}},
        {"31:20 frame", 100, 50, 248, 160, false, false, 0, {19, 5, 62, 40, 0}},
        {"31:20 frame exact 4x", 1000, 700, 248, 160, false, false, 0, {4, 30, 992, 640, 4}},
        {"too narrow for one step", 1, 100, 320, 160, false, false, 0, {}},
        {"non-default portrait top", 500, 1000, 320, 160, false, true, 30, {0, 30, 500, 250, 0}},
        // Default frame, fixed window: describes the renderer's letterbox.
        {"default same aspect", 480, 320, 240, 160, false, false, 0, {0, 0, 480, 320, 0}},
        {"default letterbox", 720, 640, 240, 160, false, false, 0, {0, 80, 720, 480, 0}},
        {"default pillarbox", 1000, 400, 240, 160, false, false, 0, {200, 0, 600, 400, 0}},
        {"default nearly same aspect", 1001, 667, 240, 160, false, false, 0, {0, 0, 1000, 667, 0}},
        {"default ignores top alignment", 720, 1280, 240, 160, false, true, 40, {0, 400, 720, 480, 0}},
        // Nothing to place.
        {"zero width", 0, 700, 240, 160, true, false, 0, {}},
        {"zero height", 1000, 0, 240, 160, false, false, 0, {}},
        {"minimised fixed", 0, 0, 320, 160, false, false, 0, {}},
        {"no frame", 1000, 700, 0, 160, true, false, 0, {}},
    };
    for (const LayoutCase& c : cases) {
        PresentLayoutInput in;
        in.drawable_w = c.W;
        in.drawable_h = c.H;
        in.frame_w = c.fw;
        in.frame_h = c.fh;
        in.resizable = c.resizable;
        in.top_aligned = c.top_aligned;
        in.top_inset = c.top_inset;
        EXPECT_EQ(present_layout(in), c.want) << c.name;
    }
}

// The factor is the smaller of the whole steps that fit each way. A 1000 x 667 view holds 4 in
// both directions, while 480 x 319 holds 2 across but only 1 down, so it gives 0. A result of 0
// also covers views that already have an integer scale.
TEST(PresentLayout, SharpFactorNeedsTwoWholeStepsAndNoIntegerScale)
{
    struct Case {
        PresentLayout view;
        int32_t want;
    } cases[] = {
        {{0, 16, 1000, 667, 0}, 4},  // 960 x 640 target
        {{0, 0, 400, 267, 0}, 0},    // k = 1: plain copy
        {{0, 0, 720, 480, 3}, 0},    // already an exact multiple
        {{0, 0, 480, 319, 0}, 0},    // height allows one step only
        {{0, 0, 1500, 1000, 0}, 6},  // 1440 x 960 target
        {{0, 0, 0, 0, 0}, 0},        // empty view
    };
    for (const Case& c : cases) EXPECT_EQ(sharp_scale_factor(c.view, 240, 160), c.want) << c.view.w << "x" << c.view.h;
}

// If one argument is zero the result is the other one. Dividing 248 and 160 by their divisor 8
// gives the 31:20 ratio used in the layout cases.
TEST(PresentLayout, BinaryGcd)
{
    const uint32_t cases[][3] = {{240, 160, 80}, {320, 160, 160}, {248, 160, 8},   {0, 5, 5},
                                 {5, 0, 5},      {17, 5, 1},      {1024, 768, 256}};
    for (const auto& c : cases) EXPECT_EQ(binary_gcd(c[0], c[1]), c[2]) << c[0] << "," << c[1];
}

}  // namespace
}  // namespace ostrel
