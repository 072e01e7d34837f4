// Speculative seeds: literal code pointers, pointer tables, push prologues in
// code-copy regions, and the probes that filter them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_finder.h"
#include "finder_test_support.h"
#include "support/le_bytes.h"

namespace ostrel {
namespace {

using finder_test::ExpectedRecord;
using finder_test::find_record;
using finder_test::FinderRun;
using finder_test::kRom;
using finder_test::seed_at;

constexpr uint32_t kIwram = 0x03000000;

// ---- literal pointers ----

TEST(LiteralPointers, PlausibleCodePointersBecomeSpeculativeSeeds)
{
    FinderRun t("literals");
    t.seed("t_user", true);
    t.run();
    // t_good: six defined Thumb instructions. a_push: STMDB sp!, {r4, lr} at
    // the address; a_push_late: one word later. t_bad has an undefined third
    // halfword; a_nopush has no push.
    finder_test::expect_records(
        t.finder, {
                      {t.at("t_user"), 1, "t_user", t.at("t_user") + 0x0C, t.at("t_user") + 0x0C},
                      {t.at("t_good"), 1, "tfunc_08000020", t.at("t_bad"), t.at("t_bad")},
                      {t.at("a_push"), 0, "afunc_0800004C", t.at("a_push_late"), t.at("a_push_late")},
                      {t.at("a_push_late"), 0, "afunc_08000064", t.at("a_push_late") + 24, t.at("a_push_late") + 24},
                  });
    EXPECT_EQ(t.finder.stats.literal_pointers_seen, 5u);
    EXPECT_EQ(t.finder.stats.literal_pointer_seeds, 3u);
}

TEST(LiteralPointers, SwitchedOffByTheOption)
{
    FinderRun t("literals");
    t.finder.literal_pointers = 0;
    t.seed("t_user");
    t.run();
    EXPECT_EQ(t.finder.results.size(), 1u);
    EXPECT_EQ(t.finder.stats.literal_pointers_seen, 0u);
}

TEST(LiteralPointers, EachValueIsJudgedOnItsOwn)
{
    FinderRun t("literals");
    struct Case {
        uint32_t value;
        bool seeds;
        uint8_t thumb;
    };
    const Case cases[] = {
        {t.at("t_good") + 1, true, 1},  {t.at("t_bad") + 1, false, 0},
        {t.at("a_nopush"), false, 0},   {t.at("a_push"), true, 0},
        {t.at("a_push_late"), true, 0}, {t.at("a_push") + 2, false, 0},  // even but bit 1 set
        {0x09000001, false, 0},                                          // outside the image
    };
    for (const Case& c : cases) {
        t.finder.literal_pointer_seeds.clear();
        finder_note_literal_pointer(t.finder, c.value);
        if (!c.seeds) {
            EXPECT_TRUE(t.finder.literal_pointer_seeds.empty()) << std::hex << c.value;
            continue;
        }
        ASSERT_EQ(t.finder.literal_pointer_seeds.size(), 1u) << std::hex << c.value;
        const FinderSeed& s = t.finder.literal_pointer_seeds[0];
        EXPECT_EQ(s.address, c.value & ~1u);
        EXPECT_EQ(s.thumb, c.thumb);
        EXPECT_EQ(s.speculative, 1);
        EXPECT_EQ(s.forced, 0);
        EXPECT_EQ(s.source, 0u);
        EXPECT_TRUE(s.name.empty());
    }
}

// ---- pointer tables ----

TEST(PointerTables, EmptyWindowReadsNoTable)
{
    FinderRun t("ptr_tables");
    t.seed("t_loader");
    t.run();
    EXPECT_EQ(t.finder.results.size(), 1u);
    EXPECT_TRUE(t.finder.scanned_pointer_tables.empty());
    EXPECT_EQ(t.finder.stats.pointer_tables_used, 0u);
}

TEST(PointerTables, TablesSeedTheEntriesThatPassTheirProbe)
{
    FinderRun t("ptr_tables");
    t.finder.code_pointer_low = kRom;
    t.finder.code_pointer_high = kRom + static_cast<uint32_t>(t.img.bytes.size());
    t.seed("t_loader");
    t.run();
    // Thumb table: three odd pointers, two pass the probe (g = 2, m = 3), so
    // each entry keeps its bit 0 and t_pbad is skipped. ARM table: both
    // targets push LR, so every entry is ARM; the repeated one seeds once.
    const uint32_t end_arm2 = t.at("a_p2") + 24;
    finder_test::expect_records(t.finder,
                                {
                                    {t.at("t_loader"), 1, "tfunc_08000000", t.at("t_loader") + 6, t.at("t_loader") + 6},
                                    {t.at("t_p1"), 1, "tfunc_08000030", t.at("t_p2"), t.at("t_p2")},
                                    {t.at("t_p2"), 1, "tfunc_0800003C", t.at("t_pbad"), t.at("t_pbad")},
                                    {t.at("a_p1"), 0, "afunc_08000050", t.at("a_p2"), t.at("a_p2")},
                                    {t.at("a_p2"), 0, "afunc_08000068", end_arm2, end_arm2},
                                });
    const FinderStats& s = t.finder.stats;
    EXPECT_EQ(s.pointer_tables_used, 2u);
    EXPECT_EQ(s.table_seeds_with_prologue, 3u);  // t_p1 (PUSH {lr}), a_p1, a_p2
    EXPECT_EQ(s.table_seeds_without_prologue, 1u);
    EXPECT_EQ(t.finder.scanned_pointer_tables.size(), 2u);
    EXPECT_EQ(s.literal_pointer_seeds, 0u);
}

TEST(PointerTables, EachTableIsScannedOnce)
{
    FinderRun t("ptr_tables");
    t.finder.code_pointer_low = kRom;
    t.finder.code_pointer_high = kRom + 0x100;
    finder_scan_pointer_table(t.finder, t.at("d_arm_ptrs"));
    EXPECT_EQ(t.finder.pointer_table_seeds.size(), 2u);
    finder_scan_pointer_table(t.finder, t.at("d_arm_ptrs"));
    EXPECT_EQ(t.finder.pointer_table_seeds.size(), 2u);
    // Misaligned, outside the image, or a window that excludes the entries.
    finder_scan_pointer_table(t.finder, t.at("d_thumb_ptrs") + 2);
    finder_scan_pointer_table(t.finder, 0x09000000);
    EXPECT_EQ(t.finder.scanned_pointer_tables.size(), 1u);
    t.finder.code_pointer_low = kRom + 0x50;
    finder_scan_pointer_table(t.finder, t.at("d_thumb_ptrs"));
    EXPECT_EQ(t.finder.pointer_table_seeds.size(), 2u);
}

TEST(PointerTables, TableRunningToTheImageEndStopsThere)
{
    // Two ARM push functions, then a table of pointers to them at the end.
    const uint32_t push = 0xE92D4010, mov = 0xE3A00000, pop = 0xE8BD8010;
    std::vector<uint32_t> words = {push, mov, mov, mov, mov, pop, push, mov, mov, mov, mov, pop, kRom, kRom + 24};
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    f.code_pointer_low = kRom;
    f.code_pointer_high = kRom + 0x1000;
    finder_scan_pointer_table(f, kRom + 48);
    ASSERT_EQ(f.pointer_table_seeds.size(), 2u);
    EXPECT_EQ(f.pointer_table_seeds[0].address, kRom);
    EXPECT_EQ(f.pointer_table_seeds[1].address, kRom + 24);
    EXPECT_EQ(f.pointer_table_seeds[1].thumb, 0);
}

// ---- push prologues in code-copy regions ----

struct CopyRegion {
    FinderRun t{"copy_region"};
    uint32_t load = 0;

    CopyRegion()
    {
        load = t.at("copy_start");
        finder_add_code_copy(t.finder, kIwram, load, t.at("copy_end") - load, "iwram code");
    }
    uint32_t run(const std::string& sym) const { return kIwram + (t.at(sym) - load); }
    void seed(const std::string& sym, uint8_t thumb) { finder_add_seed(t.finder, seed_at(run(sym), thumb)); }
};

std::vector<std::pair<uint32_t, uint8_t>> entries(const std::vector<FinderSeed>& seeds)
{
    std::vector<std::pair<uint32_t, uint8_t>> out;
    for (const FinderSeed& s : seeds) out.emplace_back(s.address, s.thumb);
    return out;
}

TEST(PrologueScan, EachModeIsScannedOnlyWhenASeedOfThatModeLiesInTheRegion)
{
    using Entries = std::vector<std::pair<uint32_t, uint8_t>>;
    {
        CopyRegion c;
        c.seed("c_arm_entry", 0);
        const std::vector<FinderSeed> seeds = finder_scan_copy_prologues(c.t.finder);
        // STMDB sp!, {r4} needs no LR; MOV r12, sp moves the entry up a word.
        EXPECT_EQ(entries(seeds), (Entries{{c.run("c_arm_plain_push"), 0}, {c.run("c_arm_mov_push"), 0}}));
        ASSERT_EQ(seeds.size(), 2u);
        EXPECT_EQ(seeds[1].source, c.t.at("c_arm_mov_push"));
        EXPECT_EQ(seeds[1].speculative, 1);
    }
    {
        CopyRegion c;
        c.seed("c_thumb_entry", 1);
        // Only Thumb seeds: the ARM pushes are not looked at.
        EXPECT_EQ(entries(finder_scan_copy_prologues(c.t.finder)),
                  (Entries{{c.run("c_thumb_push"), 1}, {c.run("c_thumb_push_nolr"), 1}}));
    }
    {
        CopyRegion c;
        c.seed("c_thumb_entry", 1);
        c.seed("c_arm_mov_push", 0);  // already configured: not seeded again
        EXPECT_EQ(
            entries(finder_scan_copy_prologues(c.t.finder)),
            (Entries{{c.run("c_arm_plain_push"), 0}, {c.run("c_thumb_push"), 1}, {c.run("c_thumb_push_nolr"), 1}}));
    }
    {
        CopyRegion c;
        finder_add_seed(c.t.finder, seed_at(kRom, 0));  // outside the region
        EXPECT_TRUE(finder_scan_copy_prologues(c.t.finder).empty());
    }
}

TEST(PrologueScan, RunWalksTheScannedProloguesFromTheirStoredCopy)
{
    CopyRegion c;
    c.seed("c_arm_entry", 0);
    c.t.run();
    EXPECT_EQ(c.t.finder.stats.prologue_scan_seeds, 2u);
    const FunctionRecord* r = find_record(c.t.finder, c.run("c_arm_mov_push"), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->source, c.t.at("c_arm_mov_push"));
    EXPECT_EQ(r->end, c.run("c_thumb_entry"));
    ASSERT_NE(find_record(c.t.finder, c.run("c_arm_plain_push"), 0), nullptr);
    // The prologue-scan seeds are not configured ones.
    EXPECT_EQ(c.t.finder.stats.configured_seeds, 1u);
    EXPECT_EQ(c.t.finder.stats.discovered_only, 3u);
}

// ---- probes ----

using ostrel_test::le_halves;

TEST(Probes, ProbeCodeNeedsSixDefinedInstructionsOrTheImageEnd)
{
    // movs r0, #0 x 7, undefined, movs, movs
    const std::vector<uint8_t> bytes =
        le_halves({0x2000, 0x2000, 0x2000, 0x2000, 0x2000, 0x2000, 0x2000, 0xE800, 0x2000, 0x2000});
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    EXPECT_TRUE(finder_probe_code(f, kRom, 1, 1));
    EXPECT_TRUE(finder_probe_code(f, kRom + 2, 1, 1));
    EXPECT_FALSE(finder_probe_code(f, kRom + 4, 1, 1));   // the sixth is undefined
    EXPECT_FALSE(finder_probe_code(f, kRom + 1, 1, 1));   // misaligned
    EXPECT_TRUE(finder_probe_code(f, kRom + 16, 1, 1));   // two, then the image ends
    EXPECT_FALSE(finder_probe_code(f, kRom + 14, 1, 1));  // starts undefined
    EXPECT_FALSE(finder_probe_code(f, kRom + 20, 1, 1));  // no bytes at all
    EXPECT_FALSE(finder_probe_code(f, kRom + 2, 0, 1));   // misaligned for ARM
    finder_add_data_range(f, kRom, kRom + 2, "data");
    EXPECT_FALSE(finder_probe_code(f, kRom, 1, 1));
}

TEST(Probes, PlausibleEntryStrictness)
{
    const std::vector<uint8_t> bytes = le_halves({0x2000, 0x2000, 0xE800, 0x2000});
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    EXPECT_TRUE(finder_plausible_entry(f, kRom, 1, 0));  // one instruction is enough
    EXPECT_FALSE(finder_plausible_entry(f, kRom, 1, 1));
    EXPECT_FALSE(finder_plausible_entry(f, kRom + 4, 1, 0));
    EXPECT_FALSE(finder_plausible_entry(f, kRom - 2, 1, 0));
    // A code-copy address must lie in the image unmapped, too.
    finder_add_code_copy(f, kIwram, kRom, 8, "copy");
    EXPECT_FALSE(finder_plausible_entry(f, kIwram, 1, 0));
}

TEST(Probes, PushWithLinkRegister)
{
    const uint32_t push_lr = 0xE92D4010, push_no_lr = 0xE92D0010, mov = 0xE3A00000;
    struct Case {
        std::vector<uint32_t> words;
        bool want;
    };
    const Case cases[] = {
        {{push_lr}, true},          {{mov, push_lr}, true}, {{mov, mov, push_lr}, false},  // two words in: too far
        {{push_no_lr, mov}, false}, {{mov}, false},                                        // the second word is missing
        {{0xE9AD4010, mov}, false},                                                        // STMIB: increments
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        for (uint32_t w : c.words) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
        FunctionFinder f(bytes.data(), bytes.size(), kRom);
        EXPECT_EQ(finder_arm_push_lr_at(f, kRom), c.want) << std::hex << c.words[0];
    }
    const std::vector<uint8_t> thumb = le_halves({0xB510, 0xB410});
    FunctionFinder ft(thumb.data(), thumb.size(), kRom);
    EXPECT_TRUE(finder_thumb_push_lr_at(ft, kRom));
    EXPECT_FALSE(finder_thumb_push_lr_at(ft, kRom + 2));
    EXPECT_FALSE(finder_thumb_push_lr_at(ft, kRom + 4));
}

}  // namespace
}  // namespace ostrel
