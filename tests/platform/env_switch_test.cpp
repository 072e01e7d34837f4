/*
 * Runs env_leading_number over a table of values for one environment variable, set or unset before
 * each call.
 */
#include "platform/env_switch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr const char* kName = "OSTREL_TEST_LEADING_NUMBER";

TEST(EnvLeadingNumber, ReadsTheLeadingNumberInAnyBaseOrFallsBackWhenUnset)
{
    struct Case {
        const char* value;  // null: unset
        uint64_t expected;
    };
    // Only the unset case gives the fallback 77; empty or digitless text gives 0, and 010 reads as
    // octal 8.
    const Case cases[] = {
        {nullptr, 77}, {"", 0}, {"42", 42}, {"0x1F", 31}, {"010", 8}, {"12abc", 12}, {"abc", 0}, {" 5", 5}, {"0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv(kName, c.value, 1);
        } else {
            unsetenv(kName);
        }
        EXPECT_EQ(ostrel::env_leading_number(kName, 77), c.expected);
    }
    // The last case leaves "0" set for the whole process.
    unsetenv(kName);
}

}  // namespace
