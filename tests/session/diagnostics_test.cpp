// Session diagnostics files (content, rotation, switches) and exit reports.
#include "session/end/diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/cart/rom_header.h"
#include "host/touch_input.h"
#include "support/temp_dir.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

// Stands in for a game's diagnostics provider. The text goes to the append callback as pointer
// plus length, and it is already valid JSON because the expected strings embed it after "game":
// without quoting.
void game_json(ReplyAppendFn append, std::string* out)
{
    // The length leaves out the terminating zero that sizeof counts; appending it would put a NUL
    // byte in the middle of the JSON.
    const char text[] = "{\"level\":3,\"hp\":[1,2]}";
    append(out, text, sizeof text - 1);
}

// A provider that is set but appends nothing. The content test expects the same "game":null from
// it as from having no provider.
void game_silent(ReplyAppendFn, std::string*) {}

// For the switch only the presence of a touch mapper counts, so the returned value (all ten key
// bits set, no key pressed) is never compared here.
uint16_t touch_mapper(const TouchMapInput*)
{
    return 0x3FF;
}

// Reads the live state of the TouchInput singleton. Tests call it after a write to rebuild the
// expected text, which works only as long as nothing changes the touch state in between.
std::string touch_json()
{
    std::string s;
    TouchInput::instance()->diagnostics_json(&s);
    return s;
}

class DiagnosticsTest : public ostrel_test::EnvTempDirTest {
protected:
    // The list covers the variables these tests set, and also some that must stay unset, such as
    // OSTREL_SWI_LOG. A test that sets a further variable needs it added here.
    DiagnosticsTest()
        : EnvTempDirTest({"OSTREL_SESSION_DIAGNOSTICS", "OSTREL_MISS_FRAG", "OSTREL_COVERAGE_JSON", "OSTREL_FP_SAVE",
                          "OSTREL_IRQ_LOG", "OSTREL_SWI_LOG", "OSTREL_IWRAM_DUMP"})
    {
    }

    // Sorts the names because a directory iterator gives no fixed order. The iterator overload
    // used here throws when the folder does not exist, so a write that created no folder fails the
    // test as well.
    std::vector<std::string> names_in(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(at(folder))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DiagnosticsTest, SwitchNeedsAProviderAndATrueValue)
{
    // Each kind of provider is tried alone, so either one is enough for the switch, while "none"
    // must stay off for every value in the table.
    RunOptions none;
    RunOptions with_game;
    with_game.game_diagnostics = game_json;
    RunOptions with_touch;
    with_touch.touch_mapper = touch_mapper;

    struct Case {
        const char* value;  // null: unset
        bool on;
    };
    // "00" is listed as off to show that the value is not simply compared with "0"; words such as
    // "yes" count as on.
    const Case cases[] = {{nullptr, false}, {"", false},   {"0", false},  {"00", false},
                          {"1", true},      {"yes", true}, {"true", true}};
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("OSTREL_SESSION_DIAGNOSTICS", c.value, 1);
        } else {
            unsetenv("OSTREL_SESSION_DIAGNOSTICS");
        }
        // A null pointer must not be streamed as a C string, so the unset case gets its own label.
        const char* label = c.value != nullptr ? c.value : "(unset)";
        EXPECT_EQ(session_diagnostics_enabled(with_game), c.on) << label;
        EXPECT_EQ(session_diagnostics_enabled(with_touch), c.on) << label;
        EXPECT_FALSE(session_diagnostics_enabled(none)) << label;
    }

    // Without any provider nothing is written, even when switched on.
    setenv("OSTREL_SESSION_DIAGNOSTICS", "1", 1);
    testing::internal::CaptureStderr();
    session_diagnostics_write(none, "exit", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(at("diagnostics")));
}

TEST_F(DiagnosticsTest, ContentCarriesTouchAndGameJson)
{
    RunOptions options;
    options.game_diagnostics = game_json;
    // Time, frame and touch text are passed in, so the whole output can be compared as one string,
    // including the newline at its end.
    EXPECT_EQ(session_diagnostics_json(options, "exit", 1700000000, 42, "{\"t\":1}"),
              "{\"reason\":\"exit\",\"unix_time\":1700000000,\"frame\":42,\"touch\":{\"t\":1},"
              "\"game\":{\"level\":3,\"hp\":[1,2]}}\n");

    options.game_diagnostics = game_silent;
    EXPECT_EQ(session_diagnostics_json(options, "background", 0, 0, "{}"),
              "{\"reason\":\"background\",\"unix_time\":0,\"frame\":0,\"touch\":{},\"game\":null}\n");
    options.game_diagnostics = nullptr;
    // The limits of the number fields: the time is signed, and the frame is the largest 64-bit
    // unsigned value, which would print as -1 if it passed through a signed type.
    EXPECT_EQ(session_diagnostics_json(options, "terminating", -5, 18446744073709551615ull, "{}"),
              "{\"reason\":\"terminating\",\"unix_time\":-5,\"frame\":18446744073709551615,\"touch\":{},"
              "\"game\":null}\n");
}

TEST_F(DiagnosticsTest, WritesThroughATemporaryAndReports)
{
    RunOptions options;
    options.game_diagnostics = game_json;
    testing::internal::CaptureStderr();
    // The name is built from time, frame and reason, here 1700000000, 77 and exit. The returned
    // path keeps the folder as it was given, so it is relative and is resolved with at() below.
    const std::string path = session_diagnostics_write_to("diagnostics", options, "exit", 1700000000, 77);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(path, "diagnostics/session-1700000000-77-exit.json");
    // The expected text comes from the same encoder, so this test covers what reaches the disk;
    // the format itself is pinned by ContentCarriesTouchAndGameJson.
    const std::string content = session_diagnostics_json(options, "exit", 1700000000, 77, touch_json());
    EXPECT_EQ(read(at(path)), content);
    EXPECT_EQ(err, "[ostrel:runtime] session diagnostics (exit): " + path + " (" + std::to_string(content.size()) +
                       " bytes)\n");
    // Exactly one name may remain, which also proves that the temporary is gone after a successful
    // write.
    EXPECT_EQ(names_in("diagnostics"), std::vector<std::string>{"session-1700000000-77-exit.json"});
}

TEST_F(DiagnosticsTest, SessionCallWritesIntoTheDiagnosticsFolder)
{
    RunOptions options;
    options.touch_mapper = touch_mapper;
    setenv("OSTREL_SESSION_DIAGNOSTICS", "1", 1);
    testing::internal::CaptureStderr();
    // This call takes no time argument, so the test cannot know the full name and checks just its
    // beginning and its "-9-exit.json" ending.
    session_diagnostics_write(options, "exit", 9);
    testing::internal::GetCapturedStderr();
    const std::vector<std::string> names = names_in("diagnostics");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("session-", 0), 0u);
    EXPECT_NE(names[0].find("-9-exit.json"), std::string::npos);
    const std::string content = read(at("diagnostics/" + names[0]));
    // The searched text runs from the touch object to the closing newline. The game part is null
    // because these options carry a mapper but no game provider.
    EXPECT_NE(content.find("\"touch\":" + touch_json() + ",\"game\":null}\n"), std::string::npos) << content;
}

TEST_F(DiagnosticsTest, RotationKeepsTheEightGreatestNames)
{
    RunOptions options;
    options.game_diagnostics = game_json;
    // Neither file may be removed or counted towards the eight: one has the session prefix but
    // ends in .tmp, the other ends in .json but lacks the prefix.
    write("diagnostics/session-0-0-exit.json.tmp", "left behind");
    write("diagnostics/notes.json", "not a session file");
    testing::internal::CaptureStderr();
    // Twelve files with the times 1000 to 1011. All have four digits, so the order by name is also
    // the order by time.
    for (int i = 0; i < 12; ++i) session_diagnostics_write_to("diagnostics", options, "exit", 1000 + i, 0);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> expected = {"notes.json", "session-0-0-exit.json.tmp"};
    // The writes with i from 0 to 3 are rotated out, which leaves 1004 to 1011, eight files.
    for (int i = 4; i < 12; ++i) expected.push_back("session-" + std::to_string(1000 + i) + "-0-exit.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in("diagnostics"), expected);
}

TEST_F(DiagnosticsTest, FailedWriteIsReportedOnce)
{
    RunOptions options;
    options.game_diagnostics = game_json;
    // A folder under the temporary's name makes opening it for writing fail whatever rights the
    // user running the test has.
    make_dir("diagnostics/session-5-1-exit.json.tmp");  // the temporary's name is taken
    testing::internal::CaptureStderr();
    const std::string path = session_diagnostics_write_to("diagnostics", options, "exit", 5, 1);
    // Comparing the complete stderr text proves that the message appears once and that no success
    // line follows it. The empty path tells the caller that no file was made.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ostrel:runtime] session diagnostics write FAILED: diagnostics/session-5-1-exit.json.tmp\n");
    EXPECT_EQ(path, "");
    EXPECT_FALSE(fs::exists(at("diagnostics/session-5-1-exit.json")));
}

TEST(ExitReportId, KeepsLettersAndDigits)
{
    struct Case {
        const char* code;
        const char* id;
    };
    // Characters other than letters and digits are dropped, and a code with nothing left becomes
    // "unknown". The last literal is split in two because "\xffb" would be read as one hex escape.
    for (const Case c : {Case{"AB-1", "AB1"}, Case{"", "unknown"}, Case{"ODGM", "ODGM"}, Case{"-- .", "unknown"},
                         Case{"a\xff"
                              "b",
                              "ab"}}) {
        EXPECT_EQ(exit_report_id(c.code), c.id) << c.code;
    }
}

TEST_F(DiagnosticsTest, ExitReportsWriteCoverageAndTheRequestedDumps)
{
    auto bus = std::make_unique<gba::GbaBus>();
    // The shifted term makes the 256-byte pages differ: offset 0x000 holds 0 and offset 0x100
    // holds 1. With the low byte alone, a dump with swapped or repeated pages would still match.
    for (uint32_t i = 0; i < gba::GbaBus::kIwramSize; ++i) bus->iwram()[i] = static_cast<uint8_t>(i ^ (i >> 8));
    gba::GbaRomHeader header;
    // An empty game code gives the id "unknown", which then appears in the default coverage file
    // name.
    header.game_code = "";

    testing::internal::CaptureStdout();
    session_exit_reports(header, *bus);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(at("recomp_coverage_unknown.json")));

    header.game_code = "AB-1";
    // An explicit coverage path replaces the default name, so recomp_coverage_AB1.json must not
    // appear in this round.
    setenv("OSTREL_COVERAGE_JSON", at("cov.json").c_str(), 1);
    setenv("OSTREL_IWRAM_DUMP", at("iwram.bin").c_str(), 1);
    testing::internal::CaptureStdout();
    session_exit_reports(header, *bus);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(at("cov.json")));
    EXPECT_FALSE(fs::exists(at("recomp_coverage_AB1.json")));
    const std::string dump = read(at("iwram.bin"));
    // This has to stop the test on a mismatch, because the comparison below reads as many bytes
    // from IWRAM as the dump contains.
    ASSERT_EQ(dump.size(), 32768u);
    EXPECT_TRUE(std::equal(dump.begin(), dump.end(), reinterpret_cast<const char*>(bus->iwram())));
    EXPECT_NE(out.find("iwram_dump_saved path=\"" + at("iwram.bin") + "\" bytes=32768\n"), std::string::npos) << out;

    // Back to the default coverage name while the dump is pointed at a missing folder. The third
    // call shows that a dump that fails does not keep the coverage file from being written.
    unsetenv("OSTREL_COVERAGE_JSON");
    setenv("OSTREL_IWRAM_DUMP", at("missing/iwram.bin").c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    session_exit_reports(header, *bus);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(at("recomp_coverage_AB1.json")));
    EXPECT_NE(err.find("[ostrel:runtime] could not write IWRAM dump \"" + at("missing/iwram.bin") + "\"\n"),
              std::string::npos)
        << err;
}

TEST_F(DiagnosticsTest, ExitReportsPrintTheLogWriters)
{
    auto bus = std::make_unique<gba::GbaBus>();
    gba::GbaRomHeader header;
    header.game_code = "ODGM";
    setenv("OSTREL_IRQ_LOG", at("irq.csv").c_str(), 1);
    // The parent folder does not exist, so this writer fails while the IRQ log beside it succeeds;
    // the report prints a line for both.
    setenv("OSTREL_FP_SAVE", at("missing/fp.gfp").c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    session_exit_reports(header, *bus);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The number of IRQ records is left open, so the searched text stops right after "records=".
    EXPECT_NE(out.find("irq_log_saved path=\"" + at("irq.csv") + "\" records="), std::string::npos) << out;
    // A writer that cannot open its file reports 0 records.
    EXPECT_NE(out.find("fp_ring_saved path=\"" + at("missing/fp.gfp") + "\" records=0\n"), std::string::npos) << out;
    // OSTREL_SWI_LOG was not set, and a writer that was not asked for prints no line at all.
    EXPECT_EQ(out.find("swi_log_saved"), std::string::npos);
}

}  // namespace
