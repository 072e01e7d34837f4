// Miss log: recording, run grouping and the three exit reports, byte for byte.
#include "runtime/heal/miss_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/symbols.h"
#include "runtime/heal/self_heal.h"
#include "runtime/runtime_arm.h"
#include "support/digests.h"

namespace {

namespace fs = std::filesystem;

// The same digest goes into the identity set by SetUp and into the expected texts, so the two
// sides stay in step whatever its value is.
const char* const kSha1 = ostrel_test::kOtherSha1;

// Compared byte for byte with the start of the proposal, so a change in the writer's wording has
// to be repeated here. The triple-escaped quotes put a backslash and a quote into the file itself.
// ExitReportListsEveryPcAndWritesTheProposal also pins the length in bytes, where each long dash
// counts for more than one.
const char* const kHeader =
    "# recomp_master_misses.toml.frag — AUTO-GENERATED proposal.\n"
    "# These guest PCs were reached by runtime_dispatch with no generated\n"
    "# function and were bridged through the interpreter this session.\n"
    "# A HUMAN reviews these and merges the genuine ones into the binary's\n"
    "# config; this file is NEVER auto-merged (house rule: \\\"Never\n"
    "# auto-write game.toml\\\").\n"
    "#\n"
    "# Proposal shapes:\n"
    "#   [[extra_func]]  — a standalone missed function entry.\n"
    "#   [[jump_table]]  — flagged in a comment when a tight run of\n"
    "#       consecutive same-mode misses looks like a computed-jump\n"
    "#       switch's case targets. Sizing the table covers the whole\n"
    "#       switch in ONE entry; prefer it over the per-case [[extra_func]].\n"
    "# BIOS PCs (< 0x4000) belong in bios/gba_bios.toml; cart PCs in the\n"
    "# game's game.toml.\n";

// The coverage summary's BIOS and reached-target members of a session with
// neither.
const std::string kNoBiosNoReached =
    "\"bios_misses\":0,\"bios_interpreted_insns\":0,\"bios_healed\":0,\"bios\":[],\"reached_targets\":0,"
    "\"reached\":[],\"jump_tables\":[],";

// Binary mode keeps line ends as they were written, which the byte comparisons depend on. A file
// that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error here.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The miss log, the identity, the symbol table and the translated-instruction counters are
// process-wide. The fixture therefore clears them on both sides of a test, and the exact totals in
// the expected reports hold in whatever order the tests run.
class MissLog : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        // The reset also zeroes the translated-instruction counters
        // (RecordsEachPcOnceWithItsCountAndLatestMode checks this), so translated_insns starts
        // from 0 in each test.
        ostrel::self_heal_reset();
        ostrel::self_heal_set_identity("KORVS TOLVAN", "BKTE", kSha1);
        // The folder carries the test's name, so two tests of this fixture do not write into each
        // other's files.
        dir = fs::path(::testing::TempDir()) /
              (std::string("miss_log_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of a run that ended before TearDown would upset the checks that no file was
        // written. Removing a folder that does not exist is not an error.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        ostrel::self_heal_reset();
        ostrel::self_heal_set_identity(nullptr, nullptr, nullptr);
        // Without this a later test would find \"near ...\" after its bridged addresses, and it
        // would keep a pointer to a table it did not set.
        guest_symbols_set_table(nullptr, 0);
        fs::remove_all(dir);
    }

    // Returns what the report prints on standard output; the proposal goes to the given path,
    // which may be null. Standard error is not captured here, so a caller can put its own capture
    // of that stream around the call.
    std::string exit_report(const char* path)
    {
        ::testing::internal::CaptureStdout();
        ostrel::self_heal_exit_report(path);
        return ::testing::internal::GetCapturedStdout();
    }

    // Four Thumb misses (64 and 128 bytes apart, then 130 after the third)
    // and one ARM miss below them.
    void record_session()
    {
        // Bit 0 is dropped from the address: 0x08000101 and 0x08000100 are one record with count
        // 2. These six calls thus leave five distinct PCs, the number that the reports give as
        // dispatch_misses.
        ostrel::self_heal_record_miss(0x08000101, true);
        ostrel::self_heal_record_miss(0x08000100, true);
        ostrel::self_heal_record_miss(0x08000140, true);
        ostrel::self_heal_record_miss(0x080001C0, true);
        ostrel::self_heal_record_miss(0x08000242, true);
        ostrel::self_heal_record_miss(0x03000000, false);
        // The amounts add up: 40 + 2 = 42 interpreted instructions.
        ostrel::self_heal_add_interpreted(40);
        ostrel::self_heal_add_interpreted(2);
        // Two separate slots show that the report sums the array: 9000 + 958 = 9958 translated.
        // With the 42 interpreted ones that makes 10000 guest instructions and a share of 99.580%.
        g_runtime_translated_insns[0] = 9000;
        g_runtime_translated_insns[7] = 958;
    }
};

TEST_F(MissLog, RecordsEachPcOnceWithItsCountAndLatestMode)
{
    // The return value is the count before the call, so a first miss gives 0. The odd address here
    // and the even one on the next line are the same record.
    EXPECT_EQ(ostrel::self_heal_record_miss(0x08000201, true), 0u);
    EXPECT_EQ(ostrel::self_heal_record_miss(0x08000200, true), 1u);
    EXPECT_EQ(ostrel::self_heal_record_miss(0x08000200, false), 2u);   // later in ARM state
    EXPECT_TRUE(ostrel::self_heal_note_top_level_bridge(0x02000001));  // bridge note: count 0, ARM
    // True means that the note made a new record. This address is the previous one without bit 0,
    // so it is already known and the answer is false.
    EXPECT_FALSE(ostrel::self_heal_note_top_level_bridge(0x02000000));
    // The bridge note left the count at 0, so this still answers 0 as a first miss would. It also
    // switches the record from ARM to Thumb, as list[0] shows below.
    EXPECT_EQ(ostrel::self_heal_record_miss(0x02000000, true), 0u);
    EXPECT_TRUE(ostrel::self_heal_note_top_level_bridge(0x03000000));
    ostrel::self_heal_add_interpreted(9);

    // The list is sorted by address and not by time of recording: 0x08000200 came first and stands
    // last.
    const std::vector<ostrel::MissListEntry> list = ostrel::miss_log_list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].pc, 0x02000000u);
    EXPECT_EQ(list[0].thumb, 1);
    EXPECT_EQ(list[0].count, 1u);
    EXPECT_EQ(list[1].pc, 0x03000000u);
    EXPECT_EQ(list[1].count, 0u);
    EXPECT_EQ(list[2].pc, 0x08000200u);
    EXPECT_EQ(list[2].thumb, 0);
    EXPECT_EQ(list[2].count, 3u);
    EXPECT_TRUE(ostrel::self_heal_has_misses());
    // Counts records, not events: the address that was only noted by a bridge is included although
    // its own count is 0.
    EXPECT_EQ(ostrel::self_heal_miss_count(), 3u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 9u);

    const std::string out = exit_report(nullptr);
    // A record with count 0 is still listed, as x0.
    EXPECT_NE(out.find("    bridged 0x03000000 (arm) x0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    bridged 0x08000200 (arm) x3\n"), std::string::npos) << out;

    // Set to a non-zero value first, so that the check after the reset can tell a cleared counter
    // from one that was never used.
    g_runtime_translated_insns[3] = 5;
    ostrel::self_heal_reset();
    EXPECT_EQ(g_runtime_translated_insns[3], 0u);
    EXPECT_FALSE(ostrel::self_heal_has_misses());
    EXPECT_EQ(ostrel::self_heal_miss_count(), 0u);
    EXPECT_EQ(ostrel::self_heal_interpreted_insns(), 0u);
    EXPECT_EQ(ostrel::self_heal_interpreted_bios_insns(), 0u);
}

// Calls the grouping directly with hand-made lists, so it needs neither the fixture nor the
// process-wide log. The expected runs of a case cover its list without gaps: each begins at the
// index where the one before it ended.
TEST(MissRuns, GroupingTable)
{
    using Entries = std::vector<ostrel::MissListEntry>;
    // Indexes into the list, with end one past the last entry: {0, 3} holds the entries 0, 1 and
    // 2.
    struct Run {
        uint64_t first, end;
        bool candidate;
    };
    // max_gap is the largest distance in bytes between neighbours of one run, and min_run is the
    // number of entries from which a run becomes a candidate.
    struct Case {
        const char* name;
        Entries list;
        uint32_t max_gap;
        uint64_t min_run;
        std::vector<Run> runs;
    };
    // Entries are address, Thumb flag and count. In the ARM split the last Thumb entry does not
    // rejoin the first run, although 0x140 is only 32 bytes past 0x120, because a run needs
    // neighbours of the same mode. In the inclusive case 0x110 - 0x100 = 16 still joins while
    // 0x121 - 0x110 = 17 starts a new run.
    const Case cases[] = {
        {"empty", {}, 128, 3, {}},
        {"single entry", {{0x08000000, 1, 5}}, 128, 3, {{0, 1, false}}},
        {"64 then 128 apart, then 130",
         {{0x100, 1, 1}, {0x140, 1, 1}, {0x1C0, 1, 1}, {0x242, 1, 1}},
         128,
         3,
         {{0, 3, true}, {3, 4, false}}},
        {"an ARM entry splits a Thumb run",
         {{0x100, 1, 1}, {0x120, 1, 1}, {0x130, 0, 1}, {0x140, 1, 1}},
         128,
         3,
         {{0, 2, false}, {2, 3, false}, {3, 4, false}}},
        {"ARM runs are candidates too",
         {{0x100, 0, 1}, {0x104, 0, 1}, {0x108, 0, 1}, {0x10C, 0, 1}},
         128,
         3,
         {{0, 4, true}}},
        {"gap bound is inclusive", {{0x100, 1, 1}, {0x110, 1, 1}, {0x121, 1, 1}}, 16, 2, {{0, 2, true}, {2, 3, false}}},
        {"min_run", {{0x100, 1, 1}, {0x102, 1, 1}}, 128, 2, {{0, 2, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ostrel::MissRun> runs = ostrel::miss_group_runs(c.list, c.max_gap, c.min_run);
        // Has to stop the test on a mismatch, since the loop below indexes the expected runs with
        // the actual number of runs.
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, c.runs[i].first) << i;
            EXPECT_EQ(runs[i].end, c.runs[i].end) << i;
            EXPECT_EQ(runs[i].candidate != 0, c.runs[i].candidate) << i;
        }
    }
}

// With no misses the report keeps to its short line and leaves a proposal from an earlier session
// as it was, while the coverage summary is still written on request.
TEST_F(MissLog, FullyStaticSessionWritesOnlyTheLineAndTheSummary)
{
    const fs::path proposal = dir / "recomp_master_misses_BKTE.toml.frag";
    const fs::path coverage = dir / "recomp_coverage_BKTE.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // report runs.
    std::ofstream(proposal) << "earlier proposal\n";

    // With no guest instructions there is nothing to divide by, hence n/a for the share. The
    // static form of the line also leaves out native_calls, inflight and failed, which the
    // NOT_STATIC form has.
    EXPECT_EQ(exit_report(proposal.c_str()),
              "self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0 bios_misses=0 "
              "bios_interpreted_insns=0 reached_targets=0 translated_insns=0 guest_insns=0 translated_share=n/a\n");
    EXPECT_EQ(read_file(proposal), "earlier proposal\n");

    ASSERT_TRUE(ostrel::self_heal_write_coverage(coverage.c_str()));
    // The file ends with a newline that self_heal_coverage_json does not return;
    // CoverageSummaryListsEveryPc compares both.
    EXPECT_EQ(read_file(coverage),
              std::string("{\"ok\":true,\"program\":\"KORVS TOLVAN\",\"code\":\"BKTE\",\"sha1\":\"") + kSha1 +
                  "\",\"coverage\":\"FULLY_STATIC\",\"enabled\":false,\"distinct_misses\":0,\"interpreted_insns\":0,"
                  "\"healed_native\":0,\"native_calls\":0,\"inflight\":0,\"failed\":0,"
                  "\"jump_table_candidate_regions\":0,\"misses\":[]," +
                  kNoBiosNoReached + "\"translated_insns\":0,\"guest_insns\":0}\n");
}

TEST_F(MissLog, ExitReportListsEveryPcAndWritesTheProposal)
{
    // An address is shown with the nearest symbol at or below it: 0x080001C0 gets the first name,
    // 0x08000242 the second, and 0x03000000 lies below both and gets none. The array is static
    // because the table stays set until TearDown, after this function has returned.
    static const GuestNameEntry kNames[] = {{0x08000000, "gf_tfunc_08000000"}, {0x08000200, "gf_tfunc_08000200"}};
    guest_symbols_set_table(kNames, 2);
    record_session();
    const fs::path proposal = dir / "misses.toml.frag";

    // The five PCs come in address order and not in the order of record_session. One region is
    // flagged, made of the Thumb misses at 0x08000100, 0x08000140 and 0x080001C0; the miss at
    // 0x08000242 is 130 bytes further on and stays outside.
    EXPECT_EQ(exit_report(proposal.c_str()),
              "self_heal_coverage=NOT_STATIC dispatch_misses=5 interpreted_insns=42 healed_native=0 native_calls=0 "
              "inflight=0 failed=0 bios_misses=0 bios_interpreted_insns=0 reached_targets=0 translated_insns=9958 "
              "guest_insns=10000 translated_share=99.580%\n"
              "  (the interpreter bridged 5 distinct PC(s) this session; see " +
                  proposal.string() +
                  " for [[extra_func]] / [[jump_table]] proposals — human-review + merge, never auto-merged)\n"
                  "  1 jump-table candidate region(s) flagged — prefer a sized [[jump_table]] over the per-PC "
                  "[[extra_func]] runs.\n"
                  "    bridged 0x03000000 (arm) x1\n"
                  "    bridged 0x08000100 (thumb) x2 near gf_tfunc_08000000\n"
                  "    bridged 0x08000140 (thumb) x1 near gf_tfunc_08000000\n"
                  "    bridged 0x080001C0 (thumb) x1 near gf_tfunc_08000000\n"
                  "    bridged 0x08000242 (thumb) x1 near gf_tfunc_08000200\n");

    // Follows the bridge count in the notes of the three entries of the run. The ARM miss and the
    // last Thumb miss end their note without it.
    const std::string candidate_note = "; part of a JUMP-TABLE CANDIDATE (prefer a sized [[jump_table]])";
    // The comment block about the candidate stands once, before the first entry of its run, and
    // its range names the first and the last address of the run, both included. The entries follow
    // all the same, so whoever merges them can choose between the table and the single functions.
    const std::string expected =
        std::string(kHeader) + "#\n# game:  KORVS TOLVAN\n# code:  BKTE\n# sha1:  " + kSha1 +
        "\n\n"
        "[[extra_func]]\naddr = 0x03000000\nmode = \"arm\"\n"
        "note = \"proposed from self-heal miss-log; bridged x1\"\n\n"
        "# ── JUMP-TABLE CANDIDATE: 3 consecutive thumb misses in [0x08000100, 0x080001C0] ──\n"
        "# Likely the case targets of a computed-jump switch the finder\n"
        "# could not size. PREFER one sized [[jump_table]] over the 3\n"
        "# [[extra_func]] below: find the abs32 table base (the\n"
        "# `ldr rT,[pc,#..]; add rT,index<<2; ldr/mov pc` dispatcher) and\n"
        "# add `[[jump_table]] addr=<base> stride=4 count=<CMP bound> format=\"abs32\" "
        "entries_mode=\"auto\"`.\n"
        "[[extra_func]]\naddr = 0x08000100\nmode = \"thumb\"\n"
        "note = \"proposed from self-heal miss-log; bridged x2" +
        candidate_note +
        "\"\n\n"
        "[[extra_func]]\naddr = 0x08000140\nmode = \"thumb\"\n"
        "note = \"proposed from self-heal miss-log; bridged x1" +
        candidate_note +
        "\"\n\n"
        "[[extra_func]]\naddr = 0x080001C0\nmode = \"thumb\"\n"
        "note = \"proposed from self-heal miss-log; bridged x1" +
        candidate_note +
        "\"\n\n"
        "[[extra_func]]\naddr = 0x08000242\nmode = \"thumb\"\n"
        "note = \"proposed from self-heal miss-log; bridged x1\"\n\n";
    const std::string written = read_file(proposal);
    EXPECT_EQ(written, expected);
    // Pins the length of the expected header itself: changing the writer and the constant together
    // would pass the comparison above, but not this one. An intended change of the text needs the
    // new byte count here and on the next line.
    EXPECT_EQ(std::string(kHeader).size(), 792u);
    EXPECT_EQ(written.compare(0, 792, kHeader), 0);
}

TEST_F(MissLog, CoverageSummaryListsEveryPc)
{
    record_session();
    // Builds one member of the misses array. Count and candidate are passed as text and placed
    // without quotes, so they come out as a JSON number and a boolean. The healed and native_calls
    // members are fixed because nothing is healed in this session.
    auto e = [](const char* pc, const char* mode, const char* count, const char* candidate) {
        return std::string("{\"pc\":\"") + pc + "\",\"mode\":\"" + mode + "\",\"bridged\":" + count +
               ",\"healed\":false,\"native_calls\":0,\"jump_table_candidate\":" + candidate + "}";
    };
    // The region count is 1 while three misses carry the candidate flag: the first number counts
    // runs, the flag marks their entries.
    const std::string expected =
        std::string("{\"ok\":true,\"program\":\"KORVS TOLVAN\",\"code\":\"BKTE\",\"sha1\":\"") + kSha1 +
        "\",\"coverage\":\"NOT_STATIC\",\"enabled\":false,\"distinct_misses\":5,\"interpreted_insns\":42,"
        "\"healed_native\":0,\"native_calls\":0,\"inflight\":0,\"failed\":0,\"jump_table_candidate_regions\":1,"
        "\"misses\":[" +
        e("0x03000000", "arm", "1", "false") + "," + e("0x08000100", "thumb", "2", "true") + "," +
        e("0x08000140", "thumb", "1", "true") + "," + e("0x080001C0", "thumb", "1", "true") + "," +
        e("0x08000242", "thumb", "1", "false") + "]," + kNoBiosNoReached +
        "\"translated_insns\":9958,\"guest_insns\":10000}";
    EXPECT_EQ(ostrel::self_heal_coverage_json(), expected);

    const fs::path coverage = dir / "coverage.json";
    ASSERT_TRUE(ostrel::self_heal_write_coverage(coverage.c_str()));
    // The file is the same string plus the closing newline.
    EXPECT_EQ(read_file(coverage), expected + "\n");
}

TEST_F(MissLog, BiosAddressesAreReportedApartFromTheGamesCode)
{
    // The BIOS vectors ran in the interpreter; the game's code was all
    // translated: fully static, no notice of a proposal, none written.
    ostrel::self_heal_record_miss(0x08, false);
    // Two misses at one address: the report counts two BIOS addresses, 0x08 and 0x18, and shows
    // the second as x2.
    ostrel::self_heal_record_miss(0x18, false);
    ostrel::self_heal_record_miss(0x18, false);
    // The second argument is the part of the first that ran in the BIOS. All 70 are, so
    // interpreted_insns stays 0 and bios_interpreted_insns becomes 70.
    ostrel::self_heal_add_interpreted(70, 70);
    // BIOS instructions do count towards the guest total: 930 + 70 = 1000, which gives the share
    // of 93.000%.
    g_runtime_translated_insns[1] = 930;
    const fs::path proposal = dir / "p.toml.frag";
    EXPECT_EQ(exit_report(proposal.c_str()),
              "self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0 bios_misses=2 "
              "bios_interpreted_insns=70 reached_targets=0 translated_insns=930 guest_insns=1000 "
              "translated_share=93.000%\n"
              "  (BIOS code runs in the interpreter by design: 2 address(es), 70 instructions)\n"
              "    bios 0x00000008 (arm) x1\n"
              "    bios 0x00000018 (arm) x2\n");
    // SetUp emptied the folder, so a file here could only come from the report above.
    EXPECT_FALSE(fs::exists(proposal));
    const std::string json = ostrel::self_heal_coverage_json();
    EXPECT_NE(
        json.find("\"coverage\":\"FULLY_STATIC\",\"enabled\":false,\"distinct_misses\":0,\"interpreted_insns\":0,"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("\"misses\":[],\"bios_misses\":2,\"bios_interpreted_insns\":70,\"bios_healed\":0,\"bios\":["
                        "{\"pc\":\"0x00000008\",\"mode\":\"arm\",\"bridged\":1,\"healed\":false,\"native_calls\":0},"
                        "{\"pc\":\"0x00000018\",\"mode\":\"arm\",\"bridged\":2,\"healed\":false,\"native_calls\":0}],"),
              std::string::npos)
        << json;

    // One miss in the game's code: that alone is proposed.
    ostrel::self_heal_record_miss(0x08000300, true);
    // Without the second argument the instructions belong to the game's code, so interpreted_insns
    // becomes 5 and the BIOS figure stays at 70.
    ostrel::self_heal_add_interpreted(5);
    const std::string out = exit_report(proposal.c_str());
    // A search backwards from position 0 can match only at the start, so this tests that the
    // output begins with the text.
    EXPECT_EQ(out.rfind("self_heal_coverage=NOT_STATIC dispatch_misses=1 interpreted_insns=5 ", 0), 0u) << out;
    EXPECT_NE(out.find(" bios_misses=2 bios_interpreted_insns=70 "), std::string::npos) << out;
    EXPECT_NE(out.find("    bridged 0x08000300 (thumb) x1\n"), std::string::npos) << out;
    // BIOS addresses are listed with the word \"bios\"; finding one as \"bridged\" would mean that
    // it had slipped into the game's list.
    EXPECT_EQ(out.find("bridged 0x00000008"), std::string::npos) << out;
    const std::string written = read_file(proposal);
    EXPECT_NE(written.find("addr = 0x08000300"), std::string::npos) << written;
    // The shortened address covers both BIOS entries, 0x00000008 and 0x00000018.
    EXPECT_EQ(written.find("addr = 0x000000"), std::string::npos) << written;
}

// Follows code that the interpreter reached without a dispatch miss, and a jump table it ran,
// through the list, the printed report, the proposal and the JSON summary.
TEST_F(MissLog, ReachedTargetsAndTablesSeenByTheBridgeAreProposed)
{
    ostrel::self_heal_record_miss(0x08000100, false);
    // Reached while interpreting: once each however often; BIOS targets and
    // targets that also missed are not listed again.
    for (int i = 0; i < 3; ++i) ostrel::self_heal_note_reached(0x08000401, true);
    ostrel::self_heal_note_reached(0x08000500, false);
    // Lies below 0x4000 and so in the BIOS; it does not appear in the list checked below.
    ostrel::self_heal_note_reached(0x00000180, false);
    // This target also missed above. The list still holds it, but the report leaves it out, which
    // is why reached_targets is 2 while the list has three entries.
    ostrel::self_heal_note_reached(0x08000100, false);
    ostrel::JumpTableSighting table;
    table.thumb = 0;
    table.via_bx = 1;
    table.site = 0x08000120;
    // Bit 0 marks a Thumb target, as in an address given to BX. The two entries are the addresses
    // noted as reached above, one Thumb and one ARM.
    table.targets = {0x08000400 | 1u, 0x08000500};
    ostrel::self_heal_note_table(0x08001200, table);
    table.targets.pop_back();  // a smaller sighting of the same table is not kept
    ostrel::self_heal_note_table(0x08001200, table);
    // Sorted by address with bit 0 cleared and the mode held apart: 0x08000401, noted three times,
    // is the single pair of 0x08000400 and true.
    EXPECT_EQ(ostrel::self_heal_reached_list(),
              (std::vector<std::pair<uint32_t, bool>>{{0x08000100, false}, {0x08000400, true}, {0x08000500, false}}));

    const fs::path proposal = dir / "p.toml.frag";
    const std::string out = exit_report(proposal.c_str());
    EXPECT_EQ(out.rfind("self_heal_coverage=NOT_STATIC dispatch_misses=1 ", 0), 0u) << out;
    EXPECT_NE(out.find(" reached_targets=2 "), std::string::npos) << out;
    EXPECT_NE(out.find("  (2 target(s) and 1 jump table(s) reached while interpreting have no translated function; "
                       "see " +
                       proposal.string() +
                       ")\n"
                       "    reached 0x08000400 (thumb)\n"
                       "    reached 0x08000500 (arm)\n"
                       "    jump table 0x08001200 (2 entries) run by the bridge at 0x08000120\n"),
              std::string::npos)
        << out;
    const std::string written = read_file(proposal);
    EXPECT_NE(written.find("[[extra_func]]\naddr = 0x08000100\nmode = \"arm\"\n"), std::string::npos) << written;
    // A reached target has no bridge count, so its note says how it was found instead.
    EXPECT_NE(written.find("[[extra_func]]\naddr = 0x08000400\nmode = \"thumb\"\nnote = \"proposed from self-heal "
                           "miss-log; reached while interpreting\"\n\n"),
              std::string::npos)
        << written;
    // The count of 2 comes from the first, larger sighting; the second one had a single target
    // left.
    EXPECT_NE(written.find("[[jump_table]]\naddr = 0x08001200\nstride = 4\ncount = 2\nformat = \"abs32\"\n"
                           "entries_mode = \"auto\"\n\n"),
              std::string::npos)
        << written;
    const std::string json = ostrel::self_heal_coverage_json();
    EXPECT_NE(json.find("\"reached_targets\":2,\"reached\":[{\"pc\":\"0x08000400\",\"mode\":\"thumb\"},"
                        "{\"pc\":\"0x08000500\",\"mode\":\"arm\"}],\"jump_tables\":[{\"base\":\"0x08001200\","
                        "\"count\":2,\"entries_mode\":\"auto\",\"site\":\"0x08000120\"}],"),
              std::string::npos)
        << json;

    // Only reached code, no miss: still not static, and proposed.
    ostrel::self_heal_reset();
    ostrel::self_heal_note_reached(0x08000401, true);
    // Zero misses are not enough for FULLY_STATIC: one reached target without a translated
    // function is reason for NOT_STATIC.
    EXPECT_EQ(exit_report(proposal.c_str()).rfind("self_heal_coverage=NOT_STATIC dispatch_misses=0 ", 0), 0u);
    EXPECT_NE(read_file(proposal).find("addr = 0x08000400"), std::string::npos);
}

TEST_F(MissLog, NullProposalPathNamesNoneAndWritesNothing)
{
    ostrel::self_heal_record_miss(0x08000100, true);
    const std::string out = exit_report(nullptr);
    // The notice is still printed, with (none) in place of the path.
    EXPECT_NE(out.find("  (the interpreter bridged 1 distinct PC(s) this session; see (none) for [[extra_func]]"),
              std::string::npos)
        << out;
    // One miss alone is too short a run for a candidate, so the line about regions is left out
    // altogether.
    EXPECT_EQ(out.find("jump-table candidate region(s)"), std::string::npos) << out;
    EXPECT_NE(out.find("    bridged 0x08000100 (thumb) x1\n"), std::string::npos) << out;  // no symbol
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(MissLog, UnopenableFilesReportOnStandardError)
{
    ostrel::self_heal_record_miss(0x08000100, true);
    // The parent folder does not exist, and opening a file for writing does not create folders, so
    // the open fails on any platform.
    const fs::path missing = dir / "no_such_folder" / "out.txt";

    ::testing::internal::CaptureStderr();
    // The capture inside exit_report takes standard output only, so it can run within the capture
    // of standard error begun above.
    exit_report(missing.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "self_heal: could not open " + missing.string() + " for the miss proposal\n");

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ostrel::self_heal_write_coverage(missing.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "self_heal: could not open " + missing.string() + " for the coverage summary\n");

    ::testing::internal::CaptureStderr();
    // A null path is a request for no file: the answer is false as for a failed open, but there is
    // no message.
    EXPECT_FALSE(ostrel::self_heal_write_coverage(nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(MissLog, EmptyIdentityAndUnusualHeaderBytes)
{
    ostrel::self_heal_record_miss(0x08000100, false);
    const fs::path proposal = dir / "p.toml.frag";

    // Both null and an empty string count as unknown. The proposal then says (unknown), while the
    // JSON summary gives empty strings.
    ostrel::self_heal_set_identity(nullptr, "", nullptr);
    exit_report(proposal.c_str());
    EXPECT_NE(read_file(proposal).find("#\n# game:  (unknown)\n# code:  (unknown)\n# sha1:  (unknown)\n\n"),
              std::string::npos);
    EXPECT_EQ(ostrel::self_heal_coverage_json().rfind("{\"ok\":true,\"program\":\"\",\"code\":\"\",\"sha1\":\"\",", 0),
              0u);

    // Header bytes come from the ROM: the summary stays valid JSON on one
    // line, the proposal's comment lines stay comments.
    ostrel::self_heal_set_identity("A\"B\\C\nD", "BK\rE", kSha1);
    exit_report(proposal.c_str());
    // The newline and the carriage return become question marks, since a raw line end would close
    // the comment and leave the rest of the title as a line of TOML. Quote and backslash mean
    // nothing in a comment and stay.
    EXPECT_NE(read_file(proposal).find("# game:  A\"B\\C?D\n# code:  BK?E\n"), std::string::npos);
    EXPECT_EQ(ostrel::self_heal_coverage_json().rfind(
                  "{\"ok\":true,\"program\":\"A\\\"B\\\\C\\u000aD\",\"code\":\"BK\\u000dE\",", 0),
              0u);
}

}  // namespace
