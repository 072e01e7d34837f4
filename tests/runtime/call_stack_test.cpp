/*
 * Exercises the runtime's stack of return addresses, which decides whether a guest branch is a
 * return to a known caller. Pushes store an address with bit 0 cleared; a return searches down
 * from the top and drops the match with what lies above it, while a cancel removes just a matching
 * top. Two globals divide the stack: entries below g_runtime_call_base are out of reach, and those
 * below g_runtime_call_host_mark are host-less and may be evicted when 1024 entries are full.
 * Tracing is on during the tests, so they can check the logged event as well as the depth.
 */
#include "runtime/flow/call_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/trace.h"
#include "runtime/flow/dispatch.h"

namespace {

class CallStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ending the session empties the stack but keeps the base, so the base is reset
        // separately. The ring is cleared with tracing off and switched on last, leaving just the
        // test's own events.
        runtime_end_session();
        g_runtime_call_base = 0;
        g_runtime_call_evictions = 0;
        g_runtime_trace_on = 0;
        runtime_trace_reset();
        g_runtime_trace_on = 1;
    }
    void TearDown() override
    {
        runtime_end_session();
        g_runtime_call_base = 0;
        g_runtime_call_evictions = 0;
        g_runtime_trace_on = 0;
        // One cancel test sets this flag; left at 1 it would make later cancels skip the pop.
        g_runtime_pending_return = 0;
    }

    static void push_n(uint32_t n, uint32_t first = 0x08001000)
    {
        for (uint32_t i = 0; i < n; ++i) runtime_call_push_return(first + 4 * i);
    }
    static std::vector<RuntimeTraceEntry> trace()
    {
        std::vector<RuntimeTraceEntry> out(kRuntimeTraceRingSize);
        out.resize(runtime_trace_copy_last(out.data(), kRuntimeTraceRingSize));
        return out;
    }
    static RuntimeTraceEntry last_event()
    {
        RuntimeTraceEntry e{};
        // ASSERT needs a void function, so a missing event is reported with EXPECT and a zeroed
        // entry is returned.
        EXPECT_EQ(runtime_trace_copy_last(&e, 1), 1u);
        return e;
    }
    // value is the depth: after the change for a push or an eviction, before it for a return or a
    // cancel.
    static void expect_call_event(const RuntimeTraceEntry& e, uint32_t pc, uint32_t addr, uint32_t value,
                                  uint32_t sub_kind)
    {
        EXPECT_EQ(e.kind, RUNTIME_TRACE_CALL);
        EXPECT_EQ(e.pc, pc);
        EXPECT_EQ(e.addr, addr);
        EXPECT_EQ(e.value, value);
        EXPECT_EQ(e.aux, sub_kind);
    }
};

TEST_F(CallStack, PushThenReturnPopsOnce)
{
    runtime_call_push_return(0x08000101);  // Thumb return address, bit 0 set
    EXPECT_EQ(runtime_call_depth(), 1u);
    EXPECT_EQ(runtime_call_stack_entries()[0], 0x08000100u);
    expect_call_event(last_event(), 0x08000100, 0x08000100, 1, kRuntimeTraceCallPush);

    EXPECT_TRUE(runtime_call_should_return(0x08000101));
    EXPECT_EQ(runtime_call_depth(), 0u);
    expect_call_event(last_event(), 0x08000100, 0x08000100, 1, kRuntimeTraceCallReturnTop);

    // The stack is empty now, so the miss event reports 0xFFFFFFFF where it would otherwise give
    // the top entry.
    EXPECT_FALSE(runtime_call_should_return(0x08000100));
    expect_call_event(last_event(), 0x08000100, 0xFFFFFFFF, 0, kRuntimeTraceCallReturnMiss);
}

TEST_F(CallStack, ReturnToADeeperEntryDropsEverythingAboveIt)
{
    push_n(3);  // 0x08001000, 0x08001004, 0x08001008
    // The match is at index 1 of 3, so it and 0x08001008 above it go, leaving depth 1.
    EXPECT_TRUE(runtime_call_should_return(0x08001004));
    EXPECT_EQ(runtime_call_depth(), 1u);
    expect_call_event(last_event(), 0x08001004, 0x08001004, 3, kRuntimeTraceCallReturnDeep);

    EXPECT_FALSE(runtime_call_should_return(0x08002000));
    EXPECT_EQ(runtime_call_depth(), 1u);
    expect_call_event(last_event(), 0x08002000, 0x08001000, 1, kRuntimeTraceCallReturnMiss);
}

TEST_F(CallStack, ReturnFindsTheTopmostOfEqualEntries)
{
    runtime_call_push_return(0x08000010);
    runtime_call_push_return(0x08000020);
    runtime_call_push_return(0x08000010);
    // The search runs from the top, so index 2 matches and depth 2 remains; a search from the
    // bottom would have emptied the stack.
    EXPECT_TRUE(runtime_call_should_return(0x08000010));
    EXPECT_EQ(runtime_call_depth(), 2u);
}

TEST_F(CallStack, EntriesBelowTheBaseAreNeitherSearchedNorCancelled)
{
    push_n(5);
    // Indices 0 to 2 are now hidden: a return there must miss even though the address is present.
    g_runtime_call_base = 3;
    EXPECT_FALSE(runtime_call_should_return(0x08001004));  // index 1
    EXPECT_EQ(runtime_call_depth(), 5u);
    EXPECT_TRUE(runtime_call_should_return(0x0800100C));  // index 3, the base itself
    EXPECT_EQ(runtime_call_depth(), 3u);

    runtime_call_cancel_return(0x08001008);  // top entry, but below the base
    EXPECT_EQ(runtime_call_depth(), 3u);
    EXPECT_FALSE(runtime_call_should_return(0x08001008));
}

TEST_F(CallStack, CancelPopsOnlyAMatchingTop)
{
    push_n(2);
    runtime_call_cancel_return(0x08001000);  // not the top
    EXPECT_EQ(runtime_call_depth(), 2u);
    runtime_call_cancel_return(0x08001005);  // the top, with bit 0 set
    EXPECT_EQ(runtime_call_depth(), 1u);
    expect_call_event(last_event(), 0x08001004, 0x08001004, 2, kRuntimeTraceCallCancel);
    runtime_call_cancel_return(0x08001000);
    runtime_call_cancel_return(0x08001000);  // empty: nothing happens
    EXPECT_EQ(runtime_call_depth(), 0u);
}

TEST_F(CallStack, CancelWithAPendingCooperativeReturnOnlySetsR15)
{
    push_n(1);
    g_runtime_pending_return = 1;
    g_runtime_pending_return_pc = 0x08000444;
    // A pending return takes over: the cancel leaves the entry in place and loads R15 with the
    // pending address.
    runtime_call_cancel_return(0x08001000);
    EXPECT_EQ(runtime_call_depth(), 1u);
    EXPECT_EQ(g_cpu.R[15], 0x08000444u);
}

TEST_F(CallStack, MarkFollowsPopsDownButNotPushesUp)
{
    const uint32_t values[] = {0x08000000, 0x08000004, 0x08000008, 0x0800000C};
    runtime_call_stack_restore(values, 4);
    EXPECT_EQ(g_runtime_call_host_mark, 4u);
    push_n(2);
    EXPECT_EQ(g_runtime_call_host_mark, 4u);
    // Index 2 matches, so depth 6 falls to 2 and pulls the mark down from 4. Later pushes must not
    // raise it again, since they sit above the host-less part.
    EXPECT_TRUE(runtime_call_should_return(0x08000008));
    EXPECT_EQ(runtime_call_depth(), 2u);
    EXPECT_EQ(g_runtime_call_host_mark, 2u);
    runtime_call_cancel_return(0x08000004);
    EXPECT_EQ(g_runtime_call_host_mark, 1u);
    push_n(3);
    EXPECT_EQ(g_runtime_call_host_mark, 1u);
}

TEST_F(CallStack, RestoreKeepsAtMost1024Entries)
{
    std::vector<uint32_t> values(2000);
    for (uint32_t i = 0; i < values.size(); ++i) values[i] = 0x08000000 + 4 * i;
    g_runtime_call_base = 2;
    runtime_call_stack_restore(values.data(), 2000);
    // The first 1024 values are kept and the rest dropped, so the top is values[1023].
    EXPECT_EQ(runtime_call_depth(), 1024u);
    EXPECT_EQ(g_runtime_call_host_mark, 1024u);
    EXPECT_EQ(g_runtime_call_base, 2u);
    EXPECT_EQ(runtime_call_stack_entries()[1023], 0x08000000u + 4 * 1023);

    runtime_call_stack_restore(values.data(), 3);
    EXPECT_EQ(runtime_call_depth(), 3u);
    runtime_call_stack_restore(nullptr, 5);  // nothing to copy from
    EXPECT_EQ(runtime_call_depth(), 0u);
    EXPECT_EQ(g_runtime_call_host_mark, 0u);
}

TEST_F(CallStack, SessionStartAndEndEmptyTheStackButKeepTheBase)
{
    const uint32_t values[] = {1, 2, 3};
    runtime_call_stack_restore(values, 3);
    g_runtime_call_base = 1;
    runtime_begin_session(nullptr);
    EXPECT_EQ(runtime_call_depth(), 0u);
    EXPECT_EQ(g_runtime_call_host_mark, 0u);
    EXPECT_EQ(g_runtime_call_base, 1u);
    runtime_call_stack_restore(values, 3);
    runtime_end_session();
    EXPECT_EQ(runtime_call_depth(), 0u);
    EXPECT_EQ(g_runtime_call_host_mark, 0u);
}

TEST_F(CallStack, OverflowWithNothingEvictableIsFatal)
{
    push_n(kRuntimeCallStackSize);
    EXPECT_EQ(runtime_call_depth(), 1024u);
    // Pushed entries lie above the mark, which is still 0, so nothing can be evicted. The death
    // test runs in a child process, so this process carries on with its full stack.
    EXPECT_DEATH(runtime_call_push_return(0x08123457),
                 "runtime_arm: generated call-return stack overflow at return_pc=0x08123456\n"
                 "runtime_trace: last 96 event\\(s\\)");
}

TEST_F(CallStack, OverflowWithHostLessEntriesBelowTheMarkButAtTheBaseIsFatal)
{
    std::vector<uint32_t> values(kRuntimeCallStackSize, 0x08000000);
    runtime_call_stack_restore(values.data(), 1024);
    g_runtime_call_host_mark = 600;
    g_runtime_call_base = 600;  // host-less entries all belong to interrupted code
    EXPECT_DEATH(runtime_call_push_return(0x08000010), "call-return stack overflow at return_pc=0x08000010");
}

TEST_F(CallStack, OverflowEvictsTheOlderHalfOfTheHostLessEntries)
{
    std::vector<uint32_t> values(kRuntimeCallStackSize);
    for (uint32_t i = 0; i < values.size(); ++i) values[i] = 0x08000000 + 4 * i;
    runtime_call_stack_restore(values.data(), 1024);
    // Of the 600 host-less entries the lower 300 go: 1024 - 300 + 1 pushed = 725, and the mark
    // drops to 300.
    g_runtime_call_host_mark = 600;

    testing::internal::CaptureStderr();
    runtime_call_push_return(0x08100000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "runtime_arm: evicted 300 host-less call-return entries at return_pc=0x08100000 (eviction #1)\n");

    EXPECT_EQ(runtime_call_depth(), 725u);
    EXPECT_EQ(g_runtime_call_host_mark, 300u);
    EXPECT_EQ(g_runtime_call_evictions, 1u);
    const uint32_t* entries = runtime_call_stack_entries();
    EXPECT_EQ(entries[0], values[300]);  // indices 0-299 are gone
    EXPECT_EQ(entries[723], values[1023]);
    EXPECT_EQ(entries[724], 0x08100000u);

    // The eviction is logged before the push, at depth 724, with the number evicted in addr.
    std::vector<RuntimeTraceEntry> events = trace();
    ASSERT_GE(events.size(), 2u);
    expect_call_event(events[events.size() - 2], 0x08100000, 300, 724, kRuntimeTraceCallEvict);
    expect_call_event(events.back(), 0x08100000, 0x08100000, 725, kRuntimeTraceCallPush);
}

TEST_F(CallStack, EvictionIsReportedOnPowersOfTwoAndRespectsTheBase)
{
    std::vector<uint32_t> values(kRuntimeCallStackSize);
    for (uint32_t i = 0; i < values.size(); ++i) values[i] = i;
    std::string err;
    std::vector<uint64_t> reported;
    for (uint64_t i = 1; i <= 9; ++i) {
        runtime_call_stack_restore(values.data(), 1024);
        g_runtime_call_base = 10;
        g_runtime_call_host_mark = 13;  // 3 host-less entries above the base: evict 2
        testing::internal::CaptureStderr();
        runtime_call_push_return(0x08000040);
        err = testing::internal::GetCapturedStderr();
        if (!err.empty()) {
            reported.push_back(i);
            EXPECT_EQ(err, "runtime_arm: evicted 2 host-less call-return entries at return_pc=0x08000040 (eviction #" +
                               std::to_string(i) + ")\n");
        }
        // Half of 3 is rounded up to 2. Indices 10 and 11 go, so the depth is 1024 - 2 + 1 = 1023
        // and the mark 13 - 2 = 11.
        EXPECT_EQ(runtime_call_depth(), 1023u);
        EXPECT_EQ(g_runtime_call_host_mark, 11u);
        EXPECT_EQ(g_runtime_call_base, 10u);
        EXPECT_EQ(runtime_call_stack_entries()[9], 9u);    // below the base: kept
        EXPECT_EQ(runtime_call_stack_entries()[10], 12u);  // 10 and 11 evicted
    }
    // The eviction counter runs on across restores, so the nine rounds are evictions 1 to 9, and
    // stderr stays quiet for 3, 5, 6, 7 and 9.
    EXPECT_EQ(reported, (std::vector<uint64_t>{1, 2, 4, 8}));
    EXPECT_EQ(g_runtime_call_evictions, 9u);
}

}  // namespace
