// Dispatch with the empty guest tables, and the switched-off self-heal layer
// that dispatch consults. Dispatch through real entries is tested with a
// fixture table (fixtures/dispatch_fixture_test.cpp).
#include "runtime/flow/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/heal/miss_log.h"
#include "runtime/heal/self_heal.h"

namespace {

TEST(DispatchEmptyTables, HaveNoEntries)
{
    EXPECT_EQ(guest_dispatch_count, 0u);
    EXPECT_EQ(bios_dispatch_count, 0u);
    // The cache is cleared first, so the lookups below are answered from the empty tables and not
    // from an earlier result.
    runtime_dispatch_cache_clear();
    // Each address is asked with both values of the second argument, so the answer cannot depend
    // on it.
    for (uint32_t pc : {0x00000000u, 0x00000018u, 0x02000000u, 0x03007F00u, 0x08000000u}) {
        EXPECT_FALSE(runtime_has_native_entry(pc, 0));
        EXPECT_FALSE(runtime_has_native_entry(pc, 1));
    }
}

// Every address misses, BIOS vectors included, and reaches the miss handler
// with the pc and the CPSR mode; strict static mode makes that observable.
TEST(DispatchEmptyTables, EveryTargetGoesToTheMissHandler)
{
    // One dispatch and the text its miss must print. The text is a regular expression, which is
    // why its parentheses are escaped. The third case shows that bit 0 of the target is dropped
    // and does not choose the mode: 0x08000001 with the T bit clear is reported as 0x08000000 in
    // ARM mode.
    struct Case {
        uint32_t target;
        uint32_t cpsr;
        const char* expected;
    };
    const Case cases[] = {
        {0x00000018, CPU_MODE_IRQ | CPSR_I_BIT, "pc=0x00000018 \\(arm\\)"},  // IRQ vector
        {0x00000008, CPU_MODE_SVC | CPSR_I_BIT, "pc=0x00000008 \\(arm\\)"},  // SWI vector
        {0x08000001, CPU_MODE_SYS, "pc=0x08000000 \\(arm\\)"},
        {0x03000010, CPU_MODE_SYS | CPSR_T_BIT, "pc=0x03000010 \\(thumb\\)"},
    };
    for (const Case& c : cases) {
        g_cpu = {};
        g_cpu.cpsr = c.cpsr;
        // A death test runs its statement in a child process, so neither the environment variable
        // nor the end of the process reaches the other cases.
        EXPECT_DEATH(
            {
                setenv("OSTREL_STRICT_STATIC", "1", 1);
                runtime_dispatch(c.target);
            },
            std::string("STRICT_STATIC dispatch miss for ") + c.expected);
    }
}

// The miss log and the counters belong to the whole process. Resetting them before and after each
// test keeps the expected counts independent of test order.
class SelfHealOff : public ::testing::Test {
protected:
    void SetUp() override { ostrel::self_heal_reset(); }
    void TearDown() override { ostrel::self_heal_reset(); }
};

TEST_F(SelfHealOff, HealsNothing)
{
    ostrel::self_heal_init("recomp_cache", "", nullptr);
    EXPECT_FALSE(ostrel::self_heal_enabled());
    EXPECT_EQ(ostrel::self_heal_run_healed(0x08000000, false), 0);
    EXPECT_EQ(ostrel::self_heal_run_healed(0x00000018, false), 0);
    EXPECT_FALSE(ostrel::self_heal_try_sync(0x03000000, true));
    // A nonzero start value tells an untouched output from one that was set to 0.
    uint64_t calls = 77;
    EXPECT_FALSE(ostrel::self_heal_is_healed(0x08000000, true, &calls));
    EXPECT_EQ(calls, 77u);  // untouched when not healed
    // Here the opposite is expected: the four distinct nonzero values must all be overwritten with
    // 0.
    uint64_t counters[4] = {1, 2, 3, 4};
    ostrel::self_heal_stats(&counters[0], &counters[1], &counters[2], &counters[3]);
    for (uint64_t c : counters) EXPECT_EQ(c, 0u);
    // The outputs are optional, so a call with four null pointers has to be accepted.
    ostrel::self_heal_stats(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ostrel::self_heal_compile_time_ns(), 0u);
    // Draining and shutting down must also work while the layer is off, and neither may add a
    // miss.
    ostrel::self_heal_drain();
    ostrel::self_heal_shutdown();
    EXPECT_EQ(ostrel::self_heal_distinct_misses(), 0u);
}

TEST_F(SelfHealOff, RecordMissCountsPerPcWithBitZeroCleared)
{
    // The return value is the number of misses recorded before this one. 0x03001235 and 0x03001234
    // share a record once bit 0 is cleared, so the three calls return 0, 1 and 2 and the count
    // ends at 3.
    EXPECT_EQ(ostrel::self_heal_record_miss(0x03001235, true), 0u);
    EXPECT_EQ(ostrel::self_heal_record_miss(0x03001234, false), 1u);
    EXPECT_EQ(ostrel::self_heal_record_miss(0x03001234, true), 2u);
    EXPECT_EQ(ostrel::self_heal_record_miss(0x00000018, false), 0u);
    ostrel::SelfHealMissInfo info = ostrel::self_heal_miss_info(0x03001234);
    EXPECT_TRUE(info.found);
    EXPECT_TRUE(info.thumb);  // the mode of the latest miss
    EXPECT_EQ(info.count, 3u);
    EXPECT_EQ(ostrel::self_heal_distinct_misses(), 2u);
}

TEST_F(SelfHealOff, TopLevelBridgeNoteIsOncePerPc)
{
    ostrel::self_heal_record_miss(0x08000100, true);
    // The odd address finds the record of 0x08000100 and sets its flag, so the second note, with
    // the even address, returns false.
    EXPECT_TRUE(ostrel::self_heal_note_top_level_bridge(0x08000101));
    EXPECT_FALSE(ostrel::self_heal_note_top_level_bridge(0x08000100));
    ostrel::SelfHealMissInfo missed = ostrel::self_heal_miss_info(0x08000100);
    EXPECT_EQ(missed.count, 1u);  // the note leaves count and mode alone
    EXPECT_TRUE(missed.thumb);
    EXPECT_TRUE(missed.top_level_logged);

    EXPECT_TRUE(ostrel::self_heal_note_top_level_bridge(0x02000000));  // creates a record
    ostrel::SelfHealMissInfo created = ostrel::self_heal_miss_info(0x02000000);
    EXPECT_TRUE(created.found);
    EXPECT_EQ(created.count, 0u);
    EXPECT_FALSE(created.thumb);
    EXPECT_EQ(ostrel::self_heal_record_miss(0x02000000, true), 0u);  // still a first miss
}

TEST_F(SelfHealOff, ResetEmptiesTheLogAndTheCounter)
{
    ostrel::self_heal_record_miss(0x08000000, false);
    ostrel::self_heal_add_interpreted(5);
    ostrel::self_heal_add_interpreted(7);
    // Added counts accumulate: 5 + 7 = 12.
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 12u);
    ostrel::self_heal_reset();
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 0u);
    EXPECT_EQ(ostrel::self_heal_distinct_misses(), 0u);
    EXPECT_FALSE(ostrel::self_heal_miss_info(0x08000000).found);
    // With its record gone, the same pc counts as a first miss again.
    EXPECT_EQ(ostrel::self_heal_record_miss(0x08000000, false), 0u);
}

}  // namespace
