/*
 * Checks the ring that records guest events together with a snapshot of the CPU, and the text dump
 * made from it. Recording reads g_cpu and g_runtime_cycles at the moment of the call, copying
 * hands the entries back oldest first, and dumping prints them to stderr with names from the
 * symbol tables. The ring, the clock and the on switch are globals, so the fixture resets them
 * around each of its tests. A reset also rewrites the on switch, which is why tracing is turned on
 * after it. The last test stands apart and checks which environment variables ask for tracing.
 */
#include "runtime/core/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/symbols.h"

namespace {

// A test that expects tracing to be off has to clear these first, since one inherited from the
// calling shell could turn it on.
const char* const kTraceSwitches[] = {
    "OSTREL_RUNTIME_TRACE",           "OSTREL_TRACE_ON_DISPATCH_MISS", "OSTREL_ABORT_ON_BIOS_WRITE",
    "OSTREL_ABORT_ON_MEM_WRITE_ADDR", "OSTREL_ABORT_ON_MEM_READ_HIGH", "OSTREL_ABORT_AFTER_BRANCHES",
    "OSTREL_ABORT_ON_BRANCH_PC",
};

void unset_trace_switches()
{
    for (const char* name : kTraceSwitches) unsetenv(name);
}

class TraceRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset first, then switch on: the reset writes g_runtime_trace_on itself, so the other
        // order could leave tracing off.
        runtime_trace_reset();
        g_runtime_trace_on = 1;
    }
    void TearDown() override
    {
        g_runtime_trace_on = 0;
        runtime_trace_reset();
        // Cleared a second time because the reset in between may have set it from the environment.
        g_runtime_trace_on = 0;
        guest_symbols_set_table(nullptr, 0);
        guest_symbols_set_regions(nullptr, 0);
    }

    static std::vector<RuntimeTraceEntry> copy_all()
    {
        std::vector<RuntimeTraceEntry> out(kRuntimeTraceRingSize);
        // The buffer has room for a full ring and is then cut to the number copied, so its size is
        // the entry count. While tracing is off the copy returns 0 and the result is empty.
        out.resize(runtime_trace_copy_last(out.data(), kRuntimeTraceRingSize));
        return out;
    }
    static std::vector<std::string> dump_lines(uint32_t n)
    {
        testing::internal::CaptureStderr();
        runtime_trace_dump(n);
        std::istringstream in(testing::internal::GetCapturedStderr());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(TraceRing, RecordsTheEventWithTheCpuSnapshot)
{
    g_cpu = {};
    // Each register holds 0x100 plus its own number, so a mixed-up field shows: sp must be 0x10D
    // and lr 0x10E.
    for (uint32_t i = 0; i < 16; ++i) g_cpu.R[i] = 0x100 + i;
    g_cpu.cpsr = 0x6000001F;
    // Too large for 32 bits, so a truncated cycle count would fail.
    g_runtime_cycles = 123456789012ull;
    runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000010, 0x03000004, 0xCAFE, 2);
    std::vector<RuntimeTraceEntry> events = copy_all();
    ASSERT_EQ(events.size(), 1u);
    const RuntimeTraceEntry& e = events[0];
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.cycles, 123456789012ull);
    EXPECT_EQ(e.kind, RUNTIME_TRACE_MEM_WRITE);
    EXPECT_EQ(e.pc, 0x08000010u);
    EXPECT_EQ(e.cpsr, 0x6000001Fu);
    EXPECT_EQ(e.addr, 0x03000004u);
    EXPECT_EQ(e.value, 0xCAFEu);
    EXPECT_EQ(e.aux, 2u);
    const uint32_t regs[] = {e.r0, e.r1, e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr};
    const uint32_t expected[] = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x10C, 0x10D, 0x10E};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(regs[i], expected[i]) << i;
}

TEST_F(TraceRing, KeepsTheLast4096Events)
{
    // Numbering starts at 1, so event i has both seq and pc equal to i. Of 5000 events the oldest
    // 904 are overwritten, which leaves 905 to 5000.
    for (uint32_t i = 1; i <= 5000; ++i) runtime_trace_event(RUNTIME_TRACE_BRANCH, i, 0, 0, 0);
    EXPECT_EQ(runtime_trace_count(), 4096u);
    std::vector<RuntimeTraceEntry> events = copy_all();
    ASSERT_EQ(events.size(), 4096u);
    EXPECT_EQ(events.front().seq, 905u);
    EXPECT_EQ(events.back().seq, 5000u);
    for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].pc, 905 + i);

    // A request for more than the ring holds is cut to 4096, and the header makes 4097 lines.
    std::vector<std::string> lines = dump_lines(10000);
    ASSERT_EQ(lines.size(), 4097u);
    EXPECT_EQ(lines[0], "runtime_trace: last 4096 event(s)");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // 905 is 0x389.
    EXPECT_EQ(lines[1].rfind("  #905 branch   pc=0x00000389 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines.back().rfind("  #5000 branch   pc=0x00001388 ", 0), 0u) << lines.back();
}

TEST_F(TraceRing, CopyLastTakesTheNewestOldestFirst)
{
    for (uint32_t i = 1; i <= 10; ++i) runtime_trace_event(RUNTIME_TRACE_DISPATCH, i, i, 0, 0);
    // One entry longer than the request and zeroed, so that writing a fourth entry would show in
    // out[3].
    RuntimeTraceEntry out[4] = {};
    ASSERT_EQ(runtime_trace_copy_last(out, 3), 3u);
    EXPECT_EQ(out[0].seq, 8u);
    EXPECT_EQ(out[2].seq, 10u);
    EXPECT_EQ(out[3].seq, 0u);  // untouched
    EXPECT_EQ(runtime_trace_copy_last(out, 0), 0u);
    // A null buffer copies nothing, even with entries held and a count above 0.
    EXPECT_EQ(runtime_trace_copy_last(nullptr, 3), 0u);
    std::vector<RuntimeTraceEntry> big(20);
    EXPECT_EQ(runtime_trace_copy_last(big.data(), 20), 10u);
}

TEST_F(TraceRing, NothingIsRecordedOrCopiedWhileTracingIsOff)
{
    runtime_trace_event(RUNTIME_TRACE_SWI, 0x08000000, 5, 0, 0);
    g_runtime_trace_on = 0;
    runtime_trace_event(RUNTIME_TRACE_SWI, 0x08000004, 6, 0, 0);
    RuntimeTraceEntry out[2] = {};
    EXPECT_EQ(runtime_trace_copy_last(out, 2), 0u);  // even though an entry is held
    // The count does not depend on the switch: turning tracing off hides the held entries from
    // copying without dropping them.
    EXPECT_EQ(runtime_trace_count(), 1u);
    g_runtime_trace_on = 1;
    ASSERT_EQ(runtime_trace_copy_last(out, 2), 1u);
    EXPECT_EQ(out[0].addr, 5u);
}

TEST_F(TraceRing, ResetEmptiesTheRingAndTheClock)
{
    runtime_trace_event(RUNTIME_TRACE_IRQ, 1, 2, 3, 4);
    g_runtime_cycles = 999;
    // Has to come before the reset, which takes the new state of the switch from the environment.
    unset_trace_switches();
    runtime_trace_reset();
    EXPECT_EQ(g_runtime_cycles, 0u);
    EXPECT_EQ(g_runtime_trace_on, 0);  // no switch set
    // The reset has just turned tracing off, and without this the event recorded below would be
    // lost.
    g_runtime_trace_on = 1;
    EXPECT_EQ(runtime_trace_count(), 0u);
    std::vector<std::string> lines = dump_lines(96);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "runtime_trace: last 0 event(s)");
    runtime_trace_event(RUNTIME_TRACE_IRQ, 1, 2, 3, 4);
    // The sequence restarts at 1 after a reset. at(0) throws if nothing was recorded instead of
    // reading past the end.
    EXPECT_EQ(copy_all().at(0).seq, 1u);
}

TEST_F(TraceRing, ResetTurnsInstructionTracingOnWhenAsked)
{
    g_runtime_insn_trace = 0;
    // The value counts, not just the presence of the variable: "0" leaves instruction tracing off.
    setenv("OSTREL_INSN_TRACE", "0", 1);
    runtime_trace_reset();
    EXPECT_EQ(g_runtime_insn_trace, 0);
    setenv("OSTREL_INSN_TRACE", "1", 1);
    runtime_trace_reset();
    EXPECT_EQ(g_runtime_insn_trace, 1);
    // The variable and the flag outlive this test and the fixture does not handle either, so both
    // are put back here.
    unsetenv("OSTREL_INSN_TRACE");
    g_runtime_insn_trace = 0;
}

TEST_F(TraceRing, KindNames)
{
    const char* const names[] = {"unknown", "dispatch", "exchange", "swi",   "mem_w",
                                 "branch",  "irq",      "call",     "mem_r", "unknown"};
    // Kinds 1 to 8 have names of their own, while 0 and 9 fall back to "unknown".
    for (uint32_t kind = 0; kind < 10; ++kind) EXPECT_STREQ(runtime_trace_kind_name(kind), names[kind]) << kind;
    EXPECT_STREQ(runtime_trace_kind_name(0xFFFFFFFF), "unknown");
}

TEST_F(TraceRing, DumpLineFormat)
{
    static const GuestNameEntry names[] = {{0x08000100, "gf_afunc_08000100"}};
    static const GuestRegionEntry regions[] = {{0x03007FF0, 0, "irq_vector_area"}};
    guest_symbols_set_table(names, 1);
    guest_symbols_set_regions(regions, 1);
    g_cpu = {};
    g_cpu.R[0] = 1;
    g_cpu.R[1] = 2;
    g_cpu.R[2] = 3;
    g_cpu.R[3] = 4;
    g_cpu.R[4] = 5;
    g_cpu.R[5] = 6;
    g_cpu.R[12] = 0xC;
    g_cpu.R[13] = 0x03007F00;
    g_cpu.R[14] = 0x08000001;
    g_cpu.cpsr = 0x1F;
    // Both addresses resolve: 0x0800012C - 0x08000100 is 0x2C, and 0x03007FFC - 0x03007FF0 is 0xC,
    // which is inside the 32 bytes that size 0 stands for.
    runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x0800012C, 0x03007FFC, 0x1234, 4);
    // Nothing resolves here: the kind has no name, the pc is below the first function and the
    // address is in no region. The line then leaves out the <name+offset> parts.
    runtime_trace_event(9, 0x00000010, 0x04000000, 0, 0x1F);
    std::vector<std::string> lines = dump_lines(2);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "runtime_trace: last 2 event(s)");
    EXPECT_EQ(lines[1],
              "  #1 mem_w    pc=0x0800012C <gf_afunc_08000100+0x2C> cpsr=0x0000001F addr=0x03007FFC "
              "<irq_vector_area+0xC> value=0x00001234 aux=0x4 r0=0x00000001 r1=0x00000002 r2=0x00000003 "
              "r3=0x00000004 r4=0x00000005 r5=0x00000006 r12=0x0000000C sp=0x03007F00 lr=0x08000001");
    EXPECT_EQ(lines[2],
              "  #2 unknown  pc=0x00000010 cpsr=0x0000001F addr=0x04000000 value=0x00000000 aux=0x1F "
              "r0=0x00000001 r1=0x00000002 r2=0x00000003 r3=0x00000004 r4=0x00000005 r5=0x00000006 "
              "r12=0x0000000C sp=0x03007F00 lr=0x08000001");
}

TEST_F(TraceRing, DumpPrintsAtMostWhatTheRingHolds)
{
    // The pc runs from 0 to 4 and seq from 1 to 5, so the last three events start at #3 with pc 2.
    for (uint32_t i = 0; i < 5; ++i) runtime_trace_event(RUNTIME_TRACE_CALL, i, 0, 0, 1);
    std::vector<std::string> lines = dump_lines(3);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "runtime_trace: last 3 event(s)");
    EXPECT_EQ(lines[1].rfind("  #3 call     pc=0x00000002", 0), 0u) << lines[1];
    EXPECT_EQ(dump_lines(96).size(), 6u);
}

// Which variables ask for tracing: OSTREL_RUNTIME_TRACE by the boolean rule,
// the trip wires and the miss trace whenever they are set.
TEST(TraceWanted, FollowsTheSwitches)
{
    struct Case {
        const char* name;
        const char* value;
        bool wanted;
    };
    const Case cases[] = {
        {"OSTREL_RUNTIME_TRACE", "1", true},          {"OSTREL_RUNTIME_TRACE", "yes", true},
        {"OSTREL_RUNTIME_TRACE", "0", false},         {"OSTREL_RUNTIME_TRACE", "00", false},
        {"OSTREL_RUNTIME_TRACE", "", false},          {"OSTREL_TRACE_ON_DISPATCH_MISS", "0", true},
        {"OSTREL_ABORT_ON_BIOS_WRITE", "", true},     {"OSTREL_ABORT_ON_MEM_WRITE_ADDR", "0", true},
        {"OSTREL_ABORT_ON_MEM_READ_HIGH", "0", true}, {"OSTREL_ABORT_AFTER_BRANCHES", "-1", true},
        {"OSTREL_ABORT_ON_BRANCH_PC", "", true},      {"OSTREL_TRACE_DUMP_DEPTH", "20", false},
    };
    // Starting from none set, each round sets one variable and removes it again, so the answer
    // depends on that variable alone.
    unset_trace_switches();
    ASSERT_FALSE(runtime_trace_wanted());
    for (const Case& c : cases) {
        setenv(c.name, c.value, 1);
        EXPECT_EQ(runtime_trace_wanted(), c.wanted) << c.name << "=\"" << c.value << "\"";
        unsetenv(c.name);
    }
}

}  // namespace
