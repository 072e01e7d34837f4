// What a store leaves in the bus's write marks of video memory, for the tests of the store
// paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/runtime_arm.h"

namespace ostrel::test {

// Blocks first .. last (none when first is -1) hold `clock`, and so does `last`; every other
// block holds what it held `before`.
inline void expect_marked(const GuestVideoMarks& marks, const GuestVideoMarks& before, int first, int last,
                          uint64_t clock)
{
    for (int b = 0; b < static_cast<int>(GUEST_VIDEO_BLOCKS); ++b) {
        const bool reached = first >= 0 && b >= first && b <= last;
        EXPECT_EQ(marks.stamp[b], reached ? clock : before.stamp[b]) << "block " << b;
    }
    EXPECT_EQ(marks.last, first >= 0 ? clock : before.last);
}

}  // namespace ostrel::test
