// Function finder: worklist driver, walk of one function and the finishing
// passes, on small assembled images and a few hand-made byte images.
#include "armv4t/arm_codegen/function_finder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "finder_test_support.h"
#include "support/le_bytes.h"

namespace ostrel {
namespace {

using finder_test::ExpectedRecord;
using finder_test::find_record;
using finder_test::FinderRun;
using finder_test::kRom;
using finder_test::seed_at;

using ostrel_test::le_halves;
using ostrel_test::le_words;

// ---- the walk and the partition into records ----

TEST(FunctionFinderThumb, CallsBranchesAndSwiSplitTheBodyIntoRecords)
{
    FinderRun t("thumb_calls");
    t.seed("t_main", true);
    t.run();

    const uint32_t b = kRom;
    // t_main walks to its pop; every target starts a record and clips the
    // record before it. The undefined callee gives an empty record.
    finder_test::expect_records(t.finder, {
                                              {b + 0x00, 1, "t_main", b + 0x08, b + 0x18},
                                              {b + 0x08, 1, "tfunc_08000008", b + 0x0E, b + 0x18},
                                              {b + 0x0E, 1, "tfunc_0800000E", b + 0x10, b + 0x18},
                                              {b + 0x10, 1, "tfunc_08000010", b + 0x16, b + 0x18},
                                              {b + 0x16, 1, "tfunc_08000016", b + 0x18, b + 0x18},
                                              {b + 0x18, 1, "tfunc_08000018", b + 0x1C, b + 0x1C},
                                              {b + 0x1C, 1, "tfunc_0800001C", b + 0x1C, b + 0x1C},
                                          });
    // BL: callee, then the return point; BEQ; SWI's next instruction; BL again.
    const FunctionRecord& main = t.finder.results[0];
    EXPECT_EQ(main.targets, (std::vector<uint32_t>{b + 0x18, b + 0x08, b + 0x0E, b + 0x10, b + 0x1C, b + 0x16}));
    EXPECT_EQ(main.has_indirect, 1);
    EXPECT_TRUE(main.interior_entries.empty());
    finder_test::expect_symbol_entries(t.finder, t.img, {"t_main", "t_skip", "t_leaf", "t_undef"});

    const FinderStats& s = t.finder.stats;
    EXPECT_EQ(s.functions, 7u);
    EXPECT_EQ(s.thumb_functions, 7u);
    EXPECT_EQ(s.arm_functions, 0u);
    EXPECT_EQ(s.undefined_insns, 1u);
    EXPECT_EQ(s.indirect_branches, 6u);
    EXPECT_EQ(s.targets_noted, 15u);
    EXPECT_EQ(s.configured_seeds, 1u);
    EXPECT_EQ(s.configured_only, 1u);
    EXPECT_EQ(s.discovered_only, 6u);
    EXPECT_TRUE(t.finder.conflicts.empty());
}

TEST(FunctionFinderArm, BlNotesNoReturnPointAndConditionalReturnEndsTheWalk)
{
    FinderRun t("arm_calls");
    t.seed("a_main", true);
    t.seed("a_pushpop");
    t.seed("a_undef_caller");
    t.run();

    const uint32_t b = kRom;
    finder_test::expect_records(t.finder, {
                                              {b + 0x00, 0, "a_main", b + 0x10, b + 0x10},
                                              {b + 0x10, 0, "afunc_08000010", b + 0x1C, b + 0x1C},
                                              {b + 0x1C, 0, "afunc_0800001C", b + 0x24, b + 0x24},
                                              {b + 0x24, 0, "afunc_08000024", b + 0x34, b + 0x34},
                                              {b + 0x34, 0, "afunc_08000034", b + 0x3C, b + 0x3C},
                                              {b + 0x3C, 0, "afunc_0800003C", b + 0x40, b + 0x40},
                                              {b + 0x40, 0, "afunc_08000040", b + 0x40, b + 0x40},
                                              {b + 0x48, 1, "tfunc_08000048", b + 0x4C, b + 0x4C},
                                          });
    // The BL callee, then the instruction after BXEQ LR; nothing at BL + 4.
    EXPECT_EQ(t.finder.results[0].targets, (std::vector<uint32_t>{b + 0x1C, b + 0x10}));
    EXPECT_EQ(find_record(t.finder, b + 0x08, 0), nullptr);
    // BX r0 with r0 = t_target + 1: a Thumb seed, not a target of the ARM body.
    EXPECT_TRUE(t.finder.results[1].targets.empty());
    EXPECT_EQ(t.finder.results[1].has_indirect, 1);
    // LDR lr, =a_label; PUSH {r4, lr}; ...; POP {r4, pc}: the label in ARM mode.
    EXPECT_EQ(t.finder.results[3].targets, (std::vector<uint32_t>{t.at("a_label")}));
    finder_test::expect_symbol_entries(
        t.finder, t.img,
        {"a_main", "a_rest", "a_leaf", "a_pushpop", "a_label", "a_undef_caller", "a_undef", "t_target"});
    EXPECT_EQ(t.finder.stats.undefined_insns, 1u);
}

TEST(FunctionFinderVeneers, CallThroughBxVeneerReachesTheKnownRegister)
{
    FinderRun t("built_bases");
    t.finder.literal_pointers = 0;  // only the calls may find the callees
    t.seed("t_main");
    t.seed("a_veneer_calls");
    t.run();
    // ARM code without a push prologue, through a Thumb and an ARM veneer;
    // the value's bit 0 gives the mode.
    const FunctionRecord* main = find_record(t.finder, t.at("a_main"), 0);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->end, t.at("a_main_loop"));
    finder_test::expect_symbol_entries(t.finder, t.img, {"a_main_loop", "a_leaf", "t_leaf"});
    // An unknown register, and a callee that does more than BX: nothing.
    EXPECT_EQ(find_record(t.finder, t.at("a_not_reached"), 0), nullptr);
    EXPECT_EQ(find_record(t.finder, t.at("a_not_reached"), 1), nullptr);
    // The veneers stay functions of their own.
    finder_test::expect_symbol_entries(t.finder, t.img, {"t_via_r3", "a_via_r2", "a_not_veneer"});
}

TEST(FunctionFinderArm, ReturnAddressesThroughStackSlots)
{
    FinderRun t("arm_stack");
    t.seed("a_postpop");
    t.seed("a_alias");
    t.seed("t_pushpop");
    t.run();

    // STMFD {lr} then LDR pc, [sp], #4: the post-indexed load reads the slot
    // at sp + 0, where the return address was pushed.
    const FunctionRecord* post = find_record(t.finder, t.at("a_postpop"), 0);
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->targets, (std::vector<uint32_t>{t.at("a_back")}));
    // MOV r5, sp; STR r1, [r5, #8]; LDR pc, [sp, #8]: the alias of r5 names the slot.
    const FunctionRecord* alias = find_record(t.finder, t.at("a_alias"), 0);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->targets, (std::vector<uint32_t>{t.at("a_back2")}));
    // Thumb: MOV lr, r0 with r0 = t_back + 1; PUSH {r4, lr}; POP {r4, pc}.
    const FunctionRecord* push = find_record(t.finder, t.at("t_pushpop"), 1);
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(push->targets, (std::vector<uint32_t>{t.at("t_back")}));
    finder_test::expect_symbol_entries(t.finder, t.img,
                                       {"a_postpop", "a_back", "a_alias", "a_back2", "t_pushpop", "t_back"});
}

TEST(FunctionFinderWalk, StopsAfterTheWalkCap)
{
    FinderRun t("long_run");
    t.seed("t_long");
    t.run();
    // 5000 straight-line instructions: the record holds the first 4096.
    finder_test::expect_records(t.finder, {{kRom, 1, "tfunc_08000000", kRom + 2 * 4096, kRom + 2 * 4096}});
}

TEST(FunctionFinderWalk, SameAddressInBothModesGivesTwoRecordsArmFirst)
{
    FinderRun t("thumb_calls");
    ASSERT_EQ(t.img.bytes.size(), 0x2Au);  // t_one is the last halfword
    const uint32_t four = t.at("t_four");
    finder_add_seed(t.finder, seed_at(four, 1));
    finder_add_seed(t.finder, seed_at(four, 0));
    t.run();
    // As ARM the bytes decode as MRS and LDRB; the third word would need
    // bytes past the image end, so that walk stops there.
    finder_test::expect_records(t.finder, {
                                              {four, 0, "afunc_08000020", four + 8, four + 8},
                                              {four, 1, "tfunc_08000020", four + 8, four + 8},
                                          });
}

TEST(FunctionFinderWalk, CodeCopyFunctionReadsTheStoredCopyAtRunAddresses)
{
    FinderRun t("copy_region");
    const uint32_t load = t.at("copy_start");
    const uint32_t size = t.at("copy_end") - load;
    const uint32_t run = 0x03000000;
    finder_add_code_copy(t.finder, run, load, size, "iwram code");
    finder_add_seed(t.finder, seed_at(run, 0));
    t.run();

    const FunctionRecord* entry = find_record(t.finder, run, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->source, load);
    EXPECT_EQ(entry->name, "afunc_03000000");
    EXPECT_EQ(entry->end, run + 8);
    EXPECT_EQ(entry->targets, (std::vector<uint32_t>{run + 8}));
    // The branch target inherits the offset into the stored copy.
    const FunctionRecord* next = find_record(t.finder, run + 8, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->source, load + 8);
    EXPECT_EQ(next->end, run + 12);
}

// ---- the driver ----

TEST(FunctionFinderDriver, ConfiguredClosureIsNeverCutByTheLimit)
{
    FinderRun t("chain");
    t.seed("t_chain");
    t.run(256);
    ASSERT_EQ(t.finder.results.size(), 301u);
    for (uint32_t k = 0; k < 300; ++k) {
        const FunctionRecord& r = t.finder.results[k];
        EXPECT_EQ(r.entry, kRom + 4 * k);
        EXPECT_EQ(r.end, kRom + 4 * k + 4);
    }
    EXPECT_EQ(t.finder.results[300].end, kRom + 1200 + 2);
    EXPECT_NE(find_record(t.finder, kRom, 1), nullptr);
}

TEST(FunctionFinderDriver, LimitCutsOnlyItemsOutsideTheConfiguredClosure)
{
    for (const size_t limit : {size_t{1}, size_t{256}}) {
        FinderRun t("copy_region");
        const uint32_t load = t.at("copy_start");
        const uint32_t run = 0x03000000;
        finder_add_code_copy(t.finder, run, load, t.at("copy_end") - load, "iwram code");
        const uint32_t thumb_entry = run + (t.at("c_thumb_entry") - load);
        finder_add_seed(t.finder, seed_at(thumb_entry, 1));
        t.run(limit);
        // The seed's closure is one record; the two push prologues the scan
        // adds are walked only while the limit allows.
        EXPECT_EQ(t.finder.stats.prologue_scan_seeds, 2u);
        EXPECT_EQ(t.finder.results.size(), limit == 1 ? 1u : 3u) << "limit " << limit;
    }
}

TEST(FunctionFinderDriver, DuplicateSeedsYieldOneRecord)
{
    FinderRun t("arm_calls");
    t.seed("a_main");
    t.seed("a_main", true);
    t.run();
    EXPECT_EQ(t.finder.results.size(), 4u);  // a_main, a_rest, a_leaf, t_target
    // The first seed of a key wins the seed map, so its empty name stands.
    EXPECT_EQ(find_record(t.finder, kRom, 0)->name, "afunc_08000000");
}

TEST(FunctionFinderDriver, CountsConfiguredAndDiscoveredRecords)
{
    FinderRun t("arm_calls");
    t.seed("a_main");
    t.seed("a_leaf");
    t.run();
    const FinderStats& s = t.finder.stats;
    EXPECT_EQ(s.functions, 4u);
    EXPECT_EQ(s.arm_functions, 3u);
    EXPECT_EQ(s.thumb_functions, 1u);
    EXPECT_EQ(s.configured_seeds, 2u);
    EXPECT_EQ(s.configured_only, 1u);         // a_main
    EXPECT_EQ(s.configured_and_reached, 1u);  // a_leaf, also a BL target
    EXPECT_EQ(s.discovered_only, 2u);         // a_rest, t_target
}

TEST(FunctionFinderDriver, SeedOutsideTheImageGivesNoRecord)
{
    FinderRun t("arm_calls");
    finder_add_seed(t.finder, seed_at(0x09000000, 0));
    finder_add_seed(t.finder, seed_at(kRom - 4, 0));
    FinderSeed stored_elsewhere = seed_at(kRom, 0);
    stored_elsewhere.source = 0x0A000000;
    finder_add_seed(t.finder, stored_elsewhere);
    t.run();
    EXPECT_TRUE(t.finder.results.empty());
}

TEST(FunctionFinderDriver, SeedInsideDataRangeRecordsBothConflicts)
{
    FinderRun t("arm_calls");
    const uint32_t leaf = t.at("a_leaf");
    finder_add_data_range(t.finder, leaf, leaf + 8, "blob");
    t.seed("a_leaf");
    finder_add_seed(t.finder, FinderSeed{leaf, 0, "leaf", 0, 0, 0});
    t.run();

    ASSERT_EQ(t.finder.conflicts.size(), 3u);
    const DataRangeConflict& seed = t.finder.conflicts[0];
    EXPECT_EQ(seed.address, leaf);
    EXPECT_EQ(seed.owner, 0u);
    EXPECT_EQ(seed.owner_name, "");
    EXPECT_EQ(seed.reason, "seed");
    EXPECT_EQ(seed.start, leaf);
    EXPECT_EQ(seed.end, leaf + 8);
    EXPECT_EQ(seed.name, "blob");
    EXPECT_EQ(t.finder.conflicts[1].owner_name, "leaf");
    EXPECT_EQ(t.finder.conflicts[1].reason, "seed");
    // The walk names the function itself as owner and keeps an empty record.
    const DataRangeConflict& branch = t.finder.conflicts[2];
    EXPECT_EQ(branch.address, leaf);
    EXPECT_EQ(branch.owner, leaf);
    EXPECT_EQ(branch.owner_name, "afunc_0800001C");
    EXPECT_EQ(branch.reason, "branch");
    EXPECT_EQ(branch.name, "blob");
    finder_test::expect_records(t.finder, {{leaf, 0, "afunc_0800001C", leaf, leaf}});
}

TEST(FunctionFinderDriver, BranchIntoDataIsAConflictOrDropsASpeculativeFunction)
{
    for (const uint8_t speculative : {uint8_t{0}, uint8_t{1}}) {
        FinderRun t("arm_calls");
        const uint32_t leaf = t.at("a_leaf");
        finder_add_data_range(t.finder, leaf, leaf + 8, "blob");
        FinderSeed s = seed_at(kRom, 0);
        s.speculative = speculative;
        finder_add_seed(t.finder, s);
        t.run();
        if (speculative != 0) {
            // No record, no conflict, nothing queued from its targets.
            EXPECT_TRUE(t.finder.results.empty());
            EXPECT_TRUE(t.finder.conflicts.empty());
            EXPECT_TRUE(t.finder.discovered.empty());
        } else {
            ASSERT_EQ(t.finder.conflicts.size(), 1u);
            EXPECT_EQ(t.finder.conflicts[0].address, leaf);
            EXPECT_EQ(t.finder.conflicts[0].owner, kRom);
            EXPECT_EQ(t.finder.conflicts[0].reason, "branch");
            EXPECT_EQ(find_record(t.finder, kRom, 0)->targets, (std::vector<uint32_t>{kRom + 0x10}));
            EXPECT_EQ(find_record(t.finder, leaf, 0), nullptr);
        }
    }
}

TEST(FunctionFinderDriver, ExcludedEntriesAreRemoved)
{
    FinderRun t("arm_calls");
    t.seed("a_main");
    finder_exclude_function(t.finder, t.at("a_leaf"), "hand-written elsewhere");
    t.run();
    EXPECT_EQ(find_record(t.finder, t.at("a_leaf"), 0), nullptr);
    EXPECT_EQ(t.finder.results.size(), 3u);
    EXPECT_EQ(t.finder.stats.excluded_removed, 1u);
    EXPECT_EQ(t.finder.exclusion_notes.at(t.at("a_leaf")), "hand-written elsewhere");
}

TEST(FunctionFinderDriver, WorklistBrakeStopsDiscoveryButStillFinishes)
{
    FinderRun t("thumb_calls");
    // The first item walks 0x16 (a POP), the second 0x0E, whose two new
    // targets push the worklist past two million items.
    finder_add_seed(t.finder, seed_at(kRom + 0x16, 1));
    finder_add_seed(t.finder, seed_at(kRom + 0x0E, 1));
    t.finder.seeds.resize(2000000, seed_at(kRom + 0x16, 1));
    const std::string err = finder_test::capture_stderr([&] { t.run(); });
    EXPECT_EQ(err,
              "[finder] WORKLIST BRAKE at 2000002 (pos=2 functions=2) \xe2\x80\x94 halting; discovery is not "
              "converging\n");
    // Sorted, and 0x0E clipped at the record that was walked before it.
    finder_test::expect_records(t.finder, {
                                              {kRom + 0x0E, 1, "tfunc_0800000E", kRom + 0x16, kRom + 0x18},
                                              {kRom + 0x16, 1, "tfunc_08000016", kRom + 0x18, kRom + 0x18},
                                          });
}

// ---- finishing passes ----

TEST(FunctionFinderFinish, ForcedSeedInsideAFunctionBecomesAnInteriorEntry)
{
    FinderRun t("thumb_calls");
    const uint32_t four = t.at("t_four");
    t.seed("t_four");
    FinderSeed forced = seed_at(four + 4, 1);
    forced.forced = 1;
    finder_add_seed(t.finder, forced);
    t.run();
    ASSERT_EQ(t.finder.results.size(), 1u);
    const FunctionRecord& r = t.finder.results[0];
    EXPECT_EQ(r.entry, four);
    EXPECT_EQ(r.end, four + 8);  // not clipped at the forced entry
    EXPECT_EQ(r.interior_entries, (std::vector<uint32_t>{four + 4}));
    EXPECT_EQ(t.finder.stats.interior_entries_total, 1u);
    EXPECT_EQ(t.finder.stats.functions_with_interior, 1u);
}

TEST(FunctionFinderFinish, ForcedRecordOutsideEveryFunctionStays)
{
    FinderRun t("thumb_calls");
    FinderSeed forced = seed_at(t.at("t_one"), 1);
    forced.forced = 1;
    finder_add_seed(t.finder, forced);
    t.seed("t_four");
    t.run();
    ASSERT_EQ(t.finder.results.size(), 2u);
    EXPECT_EQ(t.finder.results[0].end, t.at("t_one"));
    EXPECT_EQ(t.finder.results[1].entry, t.at("t_one"));
    EXPECT_EQ(t.finder.stats.interior_entries_total, 0u);
}

TEST(FunctionFinderFinish, AllResumePointsListsEveryFollowingInstruction)
{
    FinderRun t("thumb_calls");
    t.finder.all_resume_points = 1;
    t.seed("t_four");
    t.seed("t_one");
    t.run();
    const uint32_t four = t.at("t_four");
    ASSERT_EQ(t.finder.results.size(), 2u);
    EXPECT_EQ(t.finder.results[0].interior_entries, (std::vector<uint32_t>{four + 2, four + 4, four + 6}));
    EXPECT_TRUE(t.finder.results[1].interior_entries.empty());
    EXPECT_EQ(t.finder.stats.interior_entries_total, 3u);
    EXPECT_EQ(t.finder.stats.functions_with_interior, 1u);
}

// ---- image bounds: guest bytes never steer a read past the image ----

TEST(FunctionFinderBounds, WalksStopAtTheImageEnd)
{
    // mov r0, #1 and half of another word.
    std::vector<uint8_t> arm = le_words({0xE3A00001});
    arm.push_back(0x01);
    arm.push_back(0x00);
    FunctionFinder fa(arm.data(), arm.size(), kRom);
    finder_add_seed(fa, seed_at(kRom, 0));
    finder_run(fa, 256);
    ASSERT_EQ(fa.results.size(), 1u);
    EXPECT_EQ(fa.results[0].end, kRom + 4);

    // A Thumb BL first half as the last halfword: no second half is read.
    std::vector<uint8_t> thumb = le_halves({0x2001, 0xF000});
    FunctionFinder ft(thumb.data(), thumb.size(), kRom);
    finder_add_seed(ft, seed_at(kRom, 1));
    finder_run(ft, 256);
    ASSERT_EQ(ft.results.size(), 1u);
    EXPECT_EQ(ft.results[0].end, kRom + 4);
    EXPECT_TRUE(ft.results[0].targets.empty());
}

TEST(FunctionFinderBounds, CodeCopyRegionLargerThanTheStoredBytes)
{
    // The region claims 64 bytes but the image holds only 8 of its copy.
    std::vector<uint8_t> bytes = le_words({0xE12FFF1E, 0xE3A00001, 0xE3A00002});
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    finder_add_code_copy(f, 0x03000000, kRom + 4, 64, "short copy");
    finder_add_seed(f, seed_at(0x03000000, 0));
    finder_run(f, 256);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].source, kRom + 4);
    EXPECT_EQ(f.results[0].end, 0x03000008u);
}

TEST(FunctionFinderBounds, ReadsOfMissingBytesGiveZero)
{
    std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    EXPECT_EQ(finder_read_u32(f, kRom), 0x44332211u);
    EXPECT_EQ(finder_read_u32(f, kRom + 4), 0u);  // two bytes left
    EXPECT_EQ(finder_read_u16(f, kRom + 4), 0x6655u);
    EXPECT_EQ(finder_read_u16(f, kRom + 5), 0u);
    EXPECT_EQ(finder_read_u32_or_zero(f, kRom + 2), 0x66554433u);
    EXPECT_EQ(finder_read_u32_or_zero(f, kRom - 2), 0u);
    EXPECT_TRUE(finder_has_bytes(f, kRom + 2, 4));
    EXPECT_FALSE(finder_has_bytes(f, kRom + 3, 4));
    EXPECT_FALSE(finder_has_bytes(f, 0xFFFFFFFF, 1));
}

TEST(FunctionFinderBounds, CodeCopyMappingUsesTheFirstMatchingRegion)
{
    std::vector<uint8_t> bytes = le_words({0x11111111, 0x22222222, 0x33333333});
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    finder_add_code_copy(f, 0x03000000, kRom + 4, 8, "first");
    finder_add_code_copy(f, 0x03000000, kRom, 8, "second");
    uint32_t mapped = 0;
    EXPECT_TRUE(finder_map_address(f, 0x03000004, &mapped));
    EXPECT_EQ(mapped, kRom + 8);
    EXPECT_EQ(finder_read_u32(f, 0x03000000), 0x22222222u);
    EXPECT_FALSE(finder_map_address(f, 0x03000008, &mapped));  // past the region: unmapped
    EXPECT_EQ(mapped, 0x03000008u);
}

}  // namespace
}  // namespace ostrel
