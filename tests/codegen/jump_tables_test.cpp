// Register tracking, computed targets of indirect branches and jump-table
// sizing, on assembled images and hand-made byte images.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_finder.h"
#include "finder_test_support.h"
#include "support/le_bytes.h"

namespace ostrel {
namespace {

using finder_test::find_named;
using finder_test::find_record;
using finder_test::FinderRun;
using finder_test::kRom;
using finder_test::seed_at;

// Builds the name the finder gives to a table case: the table address in eight hex digits and the
// index in at least two decimal digits. The longest result is 26 characters, so the buffer has
// room to spare.
std::string case_name(uint32_t base, unsigned i)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "autojt_%08X_%02u", base, i);
    return buf;
}

// The symbol of a case in the assembled image and the mode it must be recorded in.
struct ExpectedCase {
    std::string symbol;
    uint8_t thumb;
};

// The table record and one named record per case, in table order.
void expect_table(const FinderRun& t, const std::string& table, uint32_t site, uint8_t fn_thumb, uint8_t via_bx,
                  uint8_t bounded, const std::vector<ExpectedCase>& cases)
{
    // Symbols are turned into addresses through the image, so the expectations hold when the
    // assembled code moves.
    const uint32_t base = t.at(table);
    const JumpTableRecord* rec = nullptr;
    for (const JumpTableRecord& j : t.finder.jump_tables) {
        if (j.base == base) rec = &j;
    }
    // An ASSERT in a helper leaves only the helper. The calling test goes on with its own checks
    // after a failure here.
    ASSERT_NE(rec, nullptr) << table;
    EXPECT_EQ(rec->entry_size, 4u);
    EXPECT_EQ(rec->count, cases.size());
    EXPECT_EQ(rec->site, site);
    EXPECT_EQ(rec->thumb, fn_thumb);
    EXPECT_EQ(rec->via_bx, via_bx);
    EXPECT_EQ(rec->bounded, bounded);
    const DataRange* range = finder_find_data_range(t.finder, base);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->start, base);
    // The data range must cover exactly the accepted entries, 4 bytes each, with an exclusive end:
    // six cases give base + 24.
    EXPECT_EQ(range->end, base + 4 * cases.size());
    EXPECT_EQ(range->name, "auto jump_table");
    for (unsigned i = 0; i < cases.size(); ++i) {
        // Looks the case up by address and mode, so a case found at the right address in the wrong
        // state fails. The name check below expects each case to have its own index, which means
        // the listed targets must be distinct; a shared target keeps only the name of its first
        // case.
        const FunctionRecord* r = find_record(t.finder, t.at(cases[i].symbol), cases[i].thumb);
        ASSERT_NE(r, nullptr) << cases[i].symbol;
        EXPECT_EQ(r->name, case_name(base, i));
    }
}

// ---- table dispatch recognised and sized ----

TEST(JumpTables, ThumbMovPcTableFromGuardShiftAndAdd)
{
    FinderRun t("jt_thumb");
    t.seed("t_switch", true);
    t.run();
    // CMP r0,#5; BHI: bound 5; LSL #2 scales it; ADD with the literal makes a
    // table fact; LDR r0,[r0] waits for 6 entries; MOV pc, r0 confirms.
    expect_table(t, "d_table", t.at("t_switch") + 0x0C, 1, 0, 1,
                 {{"t_case0", 1}, {"t_case1", 1}, {"t_case2", 1}, {"t_case3", 1}, {"t_case4", 1}, {"t_case5", 1}});
    const FunctionRecord* sw = find_named(t.finder, "t_switch");
    ASSERT_NE(sw, nullptr);
    // The MOV pc at +0x0C is two bytes long and ends the function at +0x0E, so the table behind it
    // is not part of the code.
    EXPECT_EQ(sw->end, t.at("t_switch") + 0x0E);
    // Only the guard's branch target is listed. The table cases are reported through the table
    // record and not as targets of the function.
    EXPECT_EQ(sw->targets, (std::vector<uint32_t>{t.at("t_default")}));
    EXPECT_EQ(t.finder.stats.table_candidates, 1u);
    EXPECT_EQ(t.finder.stats.tables_emitted, 1u);
    EXPECT_EQ(t.finder.stats.table_cases, 6u);
    finder_test::expect_symbol_entries(t.finder, t.img, {"t_switch", "t_default", "t_case0", "t_case5"});
}

TEST(JumpTables, ArmBxTableTakesEachCaseModeFromBitZero)
{
    FinderRun t("jt_arm");
    t.seed("a_switch");
    t.run();
    // The dispatch uses BX, so bit 0 of each entry picks the state, and ARM and Thumb cases may
    // alternate within one table.
    expect_table(t, "d_mixed", t.at("a_switch") + 0x10, 0, 1, 1,
                 {{"a_case0", 0}, {"t_case1", 1}, {"a_case2", 0}, {"t_case3", 1}});
}

TEST(JumpTables, EveryGuardFormBoundsTheIndex)
{
    struct Case {
        const char* seed;
        const char* table;
        const char* site_fn;  // function holding the BX
    };
    // HI and CS bound the fall-through; LS and CC bound the branch target,
    // which is walked as a function of its own.
    const Case cases[] = {
        {"a_switch", "d_mixed", "a_switch"},
        {"g_cs", "d_cs", "g_cs"},
        {"g_ls", "d_ls", "g_ls_body"},
        {"g_cc", "d_cc", "g_cc_body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        // Each guard gets a new run with a single seed, which is what makes the check for exactly
        // one table valid.
        FinderRun t("jt_arm");
        t.seed(c.seed);
        t.run();
        ASSERT_EQ(t.finder.jump_tables.size(), 1u);
        const JumpTableRecord& j = t.finder.jump_tables[0];
        EXPECT_EQ(j.base, t.at(c.table));
        // For a CMP with #n, HI and LS allow n + 1 index values, while CS and CC allow n. Mixing
        // up the two pairs would make a table one entry too long or too short.
        EXPECT_EQ(j.count, 4u);
        EXPECT_EQ(j.bounded, 1);
        const uint32_t dispatch = t.at(c.site_fn);
        // When the seeded function holds the BX, it sits at +0x10, behind the guard. For LS and CC
        // the guard branches to a separate body, and the BX is at +0x08 of that body.
        EXPECT_EQ(j.site, dispatch + (std::string(c.site_fn) == c.seed ? 0x10u : 0x08u));
    }
}

TEST(JumpTables, ArmMovPcTableClearsTheLowTwoBits)
{
    FinderRun t("jt_arm");
    t.seed("g_movpc");
    t.run();
    // A MOV to pc does not change state, so bit 0 is not used as a mode here: both cases stay ARM
    // and via_bx is 0.
    expect_table(t, "d_movpc", t.at("g_movpc") + 0x10, 0, 0, 1, {{"a_case6", 0}, {"a_case7", 0}});
}

TEST(JumpTables, CallThroughABxVeneerConfirmsTheDispatch)
{
    FinderRun t("jt_thumb");
    t.seed("t_veneer_switch");
    t.run();
    // LDR r2, [r0]; BL t_via_r2 where t_via_r2 is BX r2.
    expect_table(t, "d_veneer_table", t.at("t_veneer_switch") + 0x0C, 1, 1, 1, {{"a_vcase0", 0}, {"t_vcase1", 1}});
}

// Without a guard the finder has no entry count and must judge the words themselves. At least two
// plausible entries are needed before it accepts them as a table.
TEST(JumpTables, UnboundedTablesNeedTwoStrictCases)
{
    {
        FinderRun t("jt_arm");
        t.seed("g_unbounded");
        t.run();
        // Read up to the zero word; every case starts six defined instructions.
        expect_table(t, "d_unbounded", t.at("g_unbounded") + 8, 0, 1, 0,
                     {{"a_case0", 0}, {"a_case2", 0}, {"a_case6", 0}});
    }
    {
        FinderRun t("jt_arm");
        t.seed("g_single");
        t.run();
        EXPECT_TRUE(t.finder.jump_tables.empty());
        EXPECT_EQ(t.finder.stats.tables_rejected_unbounded, 1u);
        // The base is remembered as sized even though the table was refused. Nothing else is kept:
        // no data range and no seed for the one entry.
        EXPECT_EQ(t.finder.sized_table_bases.count(t.at("d_single")), 1u);
        EXPECT_EQ(finder_find_data_range(t.finder, t.at("d_single")), nullptr);
        EXPECT_EQ(find_record(t.finder, t.at("a_case7"), 0), nullptr);
    }
}

// With a known bound, a single bad entry rejects the whole table. Here two of four entries pass,
// and even those two must not be seeded. In an unbounded table the same bad entry would merely end
// the reading.
TEST(JumpTables, BoundedTableWithAFailingEntryIsRejected)
{
    FinderRun t("jt_arm");
    t.seed("g_bad");
    t.run();
    EXPECT_TRUE(t.finder.jump_tables.empty());
    EXPECT_EQ(t.finder.stats.tables_rejected_bounded, 1u);
    EXPECT_EQ(t.finder.stats.table_cases, 0u);
    EXPECT_EQ(find_record(t.finder, t.at("a_bad0"), 0), nullptr);
    EXPECT_EQ(find_record(t.finder, t.at("a_bad1"), 0), nullptr);
}

TEST(JumpTables, FirstEntryInsideDataIsAnOverlap)
{
    FinderRun t("jt_arm");
    // The range has to be added before the run, so that the four entries are already taken as data
    // when the dispatch is found. The result is counted as an overlap, separate from the
    // rejections.
    finder_add_data_range(t.finder, t.at("d_mixed"), t.at("d_mixed") + 16, "switch table");
    t.seed("a_switch");
    t.run();
    EXPECT_TRUE(t.finder.jump_tables.empty());
    EXPECT_EQ(t.finder.stats.tables_overlap, 1u);
    EXPECT_EQ(t.finder.stats.table_cases, 0u);
    EXPECT_EQ(find_record(t.finder, t.at("a_case0"), 0), nullptr);
}

TEST(JumpTables, SecondDispatchThroughTheSameTableIsNotSizedAgain)
{
    FinderRun t("jt_thumb");
    t.seed("t_switch");
    t.seed("t_switch2");
    t.run();
    // Both dispatches count as candidates, but the second finds the base already sized. The table
    // record keeps the site of the first.
    EXPECT_EQ(t.finder.stats.table_candidates, 2u);
    EXPECT_EQ(t.finder.stats.tables_emitted, 1u);
    ASSERT_EQ(t.finder.jump_tables.size(), 1u);
    EXPECT_EQ(t.finder.jump_tables[0].site, t.at("t_switch") + 0x0C);
}

TEST(JumpTables, PcBaseWithScaledIndexIsNotATableLoad)
{
    FinderRun t("jt_arm");
    t.seed("g_pcload");
    t.run();
    EXPECT_EQ(t.finder.stats.table_candidates, 0u);
    EXPECT_TRUE(t.finder.jump_tables.empty());
    // LDRLS pc ends the walk; the fall-through becomes an entry.
    const FunctionRecord* r = find_record(t.finder, t.at("g_pcload"), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->end, t.at("g_pcload") + 8);
    // The load into pc is conditional, so execution can continue behind it. That address, two ARM
    // instructions in, is the only known target.
    EXPECT_EQ(r->targets, (std::vector<uint32_t>{t.at("g_pcload") + 8}));
    EXPECT_NE(find_record(t.finder, t.at("g_pcload") + 8, 0), nullptr);
}

// Tables are recorded while a function is being walked, before it is decided whether the function
// is kept. Dropping a speculative function leaves no record and no conflict, but the table, its
// data range and its entry in sized_table_bases remain.
TEST(JumpTables, DroppedSpeculativeFunctionKeepsItsTableButNotItsCases)
{
    FinderRun t("jt_arm");
    finder_add_data_range(t.finder, t.at("d_blob"), t.at("d_blob") + 8, "blob");
    FinderSeed s = finder_test::seed_sym(t.img, "s_spec");
    s.speculative = 1;
    finder_add_seed(t.finder, s);
    t.run();
    EXPECT_TRUE(t.finder.results.empty());
    EXPECT_TRUE(t.finder.conflicts.empty());
    ASSERT_EQ(t.finder.jump_tables.size(), 1u);
    EXPECT_EQ(t.finder.jump_tables[0].base, t.at("d_spec"));
    EXPECT_EQ(t.finder.sized_table_bases.count(t.at("d_spec")), 1u);
    const DataRange* range = finder_find_data_range(t.finder, t.at("d_spec"));
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->name, "auto jump_table");
}

// ---- computed targets ----

TEST(ComputedTargets, DataProcessingAndLoadWritesOfThePc)
{
    FinderRun t("computed");
    for (const char* s : {"a_addpc", "a_movreg", "a_ldrpc", "a_orrpc", "t_addpc"}) t.seed(s);
    t.run();
    struct Case {
        const char* fn;
        uint8_t thumb;
        std::vector<uint32_t> targets;
    };
    const Case cases[] = {
        {"a_addpc", 0, {t.at("a_addpc_dest")}},  // ADD pc, pc, #4: PC + 8 + 4
        {"a_movreg", 0, {t.at("a_dest2")}},      // MOV pc, r1 with r1 from a literal
        {"a_ldrpc", 0, {t.at("a_dest3")}},       // LDR pc, =label
        {"a_orrpc", 0, {}},                      // odd value: a Thumb seed instead
        {"t_addpc", 1, {t.at("t_addpc_dest")}},  // Thumb ADD pc, r1: PC + 4, not aligned
    };
    for (const Case& c : cases) {
        const FunctionRecord* r = find_record(t.finder, t.at(c.fn), c.thumb);
        ASSERT_NE(r, nullptr) << c.fn;
        EXPECT_EQ(r->targets, c.targets) << c.fn;
        // The flag is expected even where the destination was worked out, so it means that pc was
        // written indirectly, not that the target is unknown.
        EXPECT_EQ(r->has_indirect, 1) << c.fn;
    }
    // The odd value computed in a_orrpc is not a target of that ARM function, but it must still
    // lead to a Thumb record at t_dest.
    EXPECT_NE(find_record(t.finder, t.at("t_dest"), 1), nullptr);
    finder_test::expect_symbol_entries(t.finder, t.img,
                                       {"a_addpc_dest", "a_dest2", "a_dest3", "t_addpc_dest", "t_dest"});
}

TEST(ComputedTargets, AddressesBuiltFromLogicalImmediates)
{
    // An ARM immediate is eight bits rotated, so an address such as 0x08000400 takes more than one
    // instruction to build. The finder has to carry the constant from one register write to the
    // next.
    FinderRun t("built_bases");
    for (const char* s : {"a_orr_jump", "a_eor_jump", "a_mvn_bic_jump", "a_orr_thumb_jump"}) t.seed(s);
    t.run();
    struct Case {
        const char* fn;
        std::vector<uint32_t> targets;
    };
    const Case cases[] = {
        {"a_orr_jump", {t.at("a_at_400")}},      // MOV #0x08000000; ORR #0x400
        {"a_eor_jump", {t.at("a_at_500")}},      // EOR
        {"a_mvn_bic_jump", {t.at("a_at_600")}},  // MVN, then three BICs
        {"a_orr_thumb_jump", {}},                // odd: a Thumb seed instead
    };
    for (const Case& c : cases) {
        const FunctionRecord* r = find_record(t.finder, t.at(c.fn), 0);
        ASSERT_NE(r, nullptr) << c.fn;
        EXPECT_EQ(r->targets, c.targets) << c.fn;
    }
    finder_test::expect_symbol_entries(t.finder, t.img, {"a_at_400", "a_at_500", "a_at_600", "t_at_700"});
}

TEST(JumpTables, BaseBuiltWithMovAndOrr)
{
    FinderRun t("built_bases");
    t.seed("a_built_switch");
    t.run();
    // MOV r11, #0x08000000; ORR r11, r11, #0x800; ADD r11, r11, r8, LSL #2;
    // LDR r11, [r11]; BX r11, with CMP r8, #2; BHI as the guard.
    expect_table(t, "d_built_table", t.at("a_built_switch") + 0x18, 0, 1, 1,
                 {{"a_case0", 0}, {"t_case1", 1}, {"a_case2", 0}});
}

// ---- unbounded tables in byte images: where reading stops ----

constexpr uint32_t kLdrR3Literal = 0xE59F3004;  // ldr r3, [pc, #4]
constexpr uint32_t kLdrR2Table = 0xE7932100;    // ldr r2, [r3, r0, lsl #2]
constexpr uint32_t kBxR2 = 0xE12FFF12;
constexpr uint32_t kMovR0 = 0xE3A00000;
constexpr uint32_t kBxLr = 0xE12FFF1E;
// Bits 27 to 25 are 011 and bit 4 is set, an encoding ARMv4T leaves undefined. It cuts short a run
// of valid instructions.
constexpr uint32_t kUndefined = 0xE7F000F0;

using ostrel_test::le_words;

// Dispatcher at 0x00 with its table at 0x10: {good, good, third, 0}; code at
// 0x40 (six instructions) and 0x58 (one, then undefined).
std::vector<uint8_t> unbounded_image(uint32_t third)
{
    // The first load reads PC + 4 with PC at 0x08, so it gets the word at 0x0C, which holds the
    // table address 0x10. There is no CMP in front of the dispatch, so the table has no bound.
    std::vector<uint32_t> w = {kLdrR3Literal, kLdrR2Table, kBxR2, kRom + 0x10, kRom + 0x40, kRom + 0x40, third, 0};
    w.resize(0x40 / 4, 0);
    for (int i = 0; i < 5; ++i) w.push_back(kMovR0);
    w.push_back(kBxLr);
    // Offset 0x58 starts one valid instruction, and the word at 0x5C is undefined. Used as a
    // target, it looks like code at first but is too short.
    w.push_back(kMovR0);
    w.push_back(kUndefined);
    return le_words(w);
}

TEST(JumpTableBytes, UnboundedReadStopsAtTheFirstImplausibleEntry)
{
    struct Case {
        const char* why;
        uint32_t third;
        bool data_over_third;
        size_t got;
    };
    // Only the third entry changes from row to row. The two good entries before it meet the
    // minimum of two cases, so the table is still accepted and its count shows where reading
    // stopped. The plausible row goes on to the zero word after it and gives 3.
    const Case cases[] = {
        {"plausible", kRom + 0x40, false, 3},
        {"target 0", 0, false, 2},
        {"target misaligned for ARM", kRom + 0x42, false, 2},
        {"target outside the image", 0x09000000, false, 2},
        {"target starts fewer than six defined instructions", kRom + 0x58, false, 2},
        {"entry inside a data range", kRom + 0x40, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<uint8_t> bytes = unbounded_image(c.third);
        FunctionFinder f(bytes.data(), bytes.size(), kRom);
        // Covers just the third entry, 0x18 to 0x1C. Its value is a good target, so only its place
        // inside data can stop the reading.
        if (c.data_over_third) finder_add_data_range(f, kRom + 0x18, kRom + 0x1C, "data");
        finder_add_seed(f, seed_at(kRom, 0));
        finder_run(f, 256);
        ASSERT_EQ(f.jump_tables.size(), 1u);
        EXPECT_EQ(f.jump_tables[0].count, c.got);
        EXPECT_EQ(f.jump_tables[0].bounded, 0);
        // Entries are counted, not distinct targets: the plausible row gives 3 although all three
        // entries point to 0x40.
        EXPECT_EQ(f.stats.table_cases, c.got);
    }
}

TEST(JumpTableBytes, UnboundedReadStopsAfter1024Entries)
{
    std::vector<uint32_t> w = {kLdrR3Literal, kLdrR2Table, kBxR2, kRom + 0x10};
    // The code follows 1100 table words that all point to it, so neither a bad entry nor the image
    // end comes before the limit of 1024.
    const uint32_t code = kRom + 0x10 + 4 * 1100;
    w.resize(4 + 1100, code);
    for (int i = 0; i < 5; ++i) w.push_back(kMovR0);
    w.push_back(kBxLr);
    const std::vector<uint8_t> bytes = le_words(w);
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    finder_add_seed(f, seed_at(kRom, 0));
    finder_run(f, 256);
    ASSERT_EQ(f.jump_tables.size(), 1u);
    EXPECT_EQ(f.jump_tables[0].count, 1024u);
    EXPECT_EQ(f.stats.table_cases, 1024u);
    const DataRange* range = finder_find_data_range(f, kRom + 0x10);
    ASSERT_NE(range, nullptr);
    // 1024 entries of 4 bytes are 4096 bytes. The 76 plausible words after them are not claimed as
    // table data.
    EXPECT_EQ(range->end, kRom + 0x10 + 4096);
    // One record for the shared target, named after the first case.
    const FunctionRecord* r = find_record(f, code, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, "autojt_08000010_00");
}

TEST(JumpTableBytes, TableRunningToTheImageEndStopsThere)
{
    // The table is the last two words; both point back into the code.
    const std::vector<uint8_t> bytes = le_words({kLdrR3Literal, kLdrR2Table, kBxR2, kRom + 0x10, kRom, kRom + 4});
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    finder_add_seed(f, seed_at(kRom, 0));
    finder_run(f, 256);
    ASSERT_EQ(f.jump_tables.size(), 1u);
    // The entries are at 0x10 and 0x14 and the image ends at 0x18. Reading stops there without a
    // closing zero word.
    EXPECT_EQ(f.jump_tables[0].count, 2u);
    // The case at 0x04 clips the dispatcher's record.
    ASSERT_EQ(f.results.size(), 2u);
    EXPECT_EQ(f.results[0].end, kRom + 4);
    // Entry 0 points at the dispatcher, which is already seeded, so the only extra record comes
    // from entry 1 and carries index 01.
    EXPECT_EQ(f.results[1].name, "autojt_08000010_01");
    EXPECT_EQ(f.results[1].end, kRom + 0x0C);
}

TEST(JumpTableBytes, LiteralOutsideTheImageGivesNoConstant)
{
    // ldr r0, [pc, #0xFF0]; bx r0
    const std::vector<uint8_t> bytes = le_words({0xE59F0FF0, 0xE12FFF10});
    // The load would read 0x08 + 0xFF0 = 0xFF8, but the image is 8 bytes long. The register stays
    // unknown, so the BX gives no target and no literal pointer is counted.
    FunctionFinder f(bytes.data(), bytes.size(), kRom);
    finder_add_seed(f, seed_at(kRom, 0));
    finder_run(f, 256);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_TRUE(f.results[0].targets.empty());
    EXPECT_EQ(f.stats.literal_pointers_seen, 0u);
}

// ---- environment switches, read once per process: checked in a child ----

std::string run_reporting(const char* image, const std::vector<const char*>& seeds, const char* overlap_table)
{
    // Runs one image with the given seeds and returns what was written to stderr. When
    // overlap_table is set, its first 16 bytes are marked as data before the run, to provoke the
    // overlap result.
    FinderRun t(image);
    if (overlap_table != nullptr) {
        finder_add_data_range(t.finder, t.at(overlap_table), t.at(overlap_table) + 16, "table");
    }
    for (const char* s : seeds) t.seed(s);
    return finder_test::capture_stderr([&] { t.run(); });
}

// Returns empty text when both reports match, and otherwise both of them in full, so that the
// child's result explains itself.
std::string compare(const std::string& got, const std::string& want)
{
    return got == want ? std::string() : "report differs:\n--- got\n" + got + "--- want\n" + want;
}

TEST(JumpTableSwitches, ReportPrintsOneLinePerSizedTable)
{
    // The switch is set to empty text, so its presence alone turns the report on. All three runs
    // happen inside one child because the switch is read only once per process.
    finder_test::run_in_child("OSTREL_JT_REPORT", "", [] {
        std::string got = run_reporting(
            "jt_arm", {"a_switch", "g_cs", "g_ls", "g_cc", "g_movpc", "g_unbounded", "g_single", "g_bad"}, nullptr);
        got += run_reporting("jt_thumb", {"t_switch", "t_switch2", "t_veneer_switch"}, nullptr);
        got += run_reporting("jt_arm", {"a_switch"}, "d_mixed");
        // Eight seeds in the first run give eight lines, but the three Thumb seeds give two:
        // t_switch2 uses a table that is already sized. An unbounded table prints want=0. The last
        // line has got=0 because the very first entry lies inside data.
        return compare(got,
                       "[jt] base=0x08000018 site=0x08000010 BX     bound=yes  want=4 got=4 -> EMIT\n"
                       "[jt] base=0x080000A8 site=0x080000A0 BX     bound=yes  want=4 got=4 -> EMIT\n"
                       "[jt] base=0x080000D4 site=0x080000CC BX     bound=yes  want=4 got=4 -> EMIT\n"
                       "[jt] base=0x08000100 site=0x080000F8 BX     bound=yes  want=4 got=4 -> EMIT\n"
                       "[jt] base=0x08000128 site=0x08000120 MOVpc  bound=yes  want=2 got=2 -> EMIT\n"
                       "[jt] base=0x08000140 site=0x08000138 BX     bound=no   want=0 got=3 -> EMIT\n"
                       "[jt] base=0x08000160 site=0x08000158 BX     bound=no   want=0 got=1 -> reject\n"
                       "[jt] base=0x08000180 site=0x08000178 BX     bound=yes  want=4 got=2 -> reject\n"
                       "[jt] base=0x08000014 site=0x0800000C MOVpc  bound=yes  want=6 got=6 -> EMIT\n"
                       "[jt] base=0x08000074 site=0x08000068 BX     bound=yes  want=2 got=2 -> EMIT\n"
                       "[jt] base=0x08000018 site=0x08000010 BX     bound=yes  want=4 got=0 -> overlap\n");
    });
}

TEST(JumpTableSwitches, NoReportWithoutTheSwitch)
{
    // Removes a value the test process may have been started with, which the child would otherwise
    // inherit. The name passed below is a different variable, there because the helper takes one
    // to set.
    unsetenv("OSTREL_JT_REPORT");
    finder_test::run_in_child("OSTREL_JT_REPORT_UNUSED", "1",
                              [] { return compare(run_reporting("jt_thumb", {"t_switch"}, nullptr), ""); });
}

TEST(JumpTableSwitches, NoJtSetToZeroStillDisablesDetection)
{
    // The value "0" still disables detection, so the switch is tested for presence and not for its
    // value.
    finder_test::run_in_child("OSTREL_NO_JT", "0", [] {
        FinderRun t("jt_thumb");
        t.seed("t_switch");
        t.run();
        // Findings are gathered as text and returned, so several can be reported at once; empty
        // text means that nothing was detected.
        std::ostringstream err;
        if (!t.finder.jump_tables.empty()) err << "table accepted\n";
        if (t.finder.stats.table_candidates != 0) err << "candidates " << t.finder.stats.table_candidates << "\n";
        // This is the name the first case of t_switch would get, since its table is at 0x08000014.
        if (find_named(t.finder, "autojt_08000014_00") != nullptr) err << "case seeded\n";
        return err.str();
    });
}

}  // namespace
}  // namespace ostrel
