// --help and --version of every program a user runs: each option its parser
// accepts (taken from the parser's own table) has a line in the help, the
// groups come in their order, and nothing else is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/gen_options.h"
#include "platform/program_info.h"
#include "session/start/command_line.h"
#include "shell/painted_hero.h"
#include "shell/program_entry.h"
#include "shell/settings.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "tools/tool_options.h"

namespace {

namespace fs = std::filesystem;
using ostrel::CliOption;

// Takes the first list by value, so it can be extended and returned while the caller's own list
// stays as it was. The entries of b follow those of a.
std::vector<CliOption> joined(std::vector<CliOption> a, const std::vector<CliOption>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Taking the table by reference to an array lets N be deduced and std::end find its real end; a
// pointer parameter would lose the length. The shared help options are appended here because the
// tool tables are passed without them, while the session lists go into the cases as they come.
template <size_t N>
std::vector<CliOption> with_common(const CliOption (&own)[N])
{
    return joined({std::begin(own), std::end(own)}, {std::begin(ostrel::kHelpOptions), std::end(ostrel::kHelpOptions)});
}

// Filled by position in program_cases(), so the order of the fields is part of the table's format.
// Cases that stop early take the defaults of session and help_start.
struct ProgramCase {
    const char* name;  // as --version prints it
    const char* path;
    // Drives two checks: each entry needs its own help line, and the groups of the entries decide
    // which headings must appear.
    std::vector<CliOption> accepted;
    // Arguments that would make the program read or write files; --help
    // after them must still do nothing but print.
    std::vector<std::string> busy_args;
    // Turns on the further checks at the end of GroupsComeInTheirOrder.
    bool session = false;  // takes the session's options
    // How the help begins: "usage: " and the program's name by default.
    std::string help_start = std::string("usage: ") + name + " ";

    // googletest finds this through the argument's type and prints the program's name in a failure
    // instead of the raw bytes of the struct.
    friend void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ProgramCase> program_cases()
{
    const std::vector<CliOption> session = ostrel::session_cli_options();
    // The tests create none of the input files named here. An out.png written in spite of --help
    // would show up in the work folder.
    const std::vector<std::string> session_busy = {"--rom", "game.gba", "--rom-sha1", "00",         "--bios",
                                                   "b.bin", "--frames", "1",          "--dump-png", "out.png"};
    return {
        {"ostrel-run", OSTREL_RUN_EXE, session, session_busy, true},
        {"ostrel-run-native", OSTREL_NATIVE_DEMO_EXE, session, session_busy, true},
        {korvs::kProgramName,
         KORVS_TEST_GAME,
         joined({korvs::shell_cli_options().begin(), korvs::shell_cli_options().end()}, session),
         {"--no-window", "--frames", "1", "--dump-png", "out.png"},
         true,
         "KorvsTolvaneRecomp [--bios <path>] [--rom <path>] [--hires-hero [folder]] [--battle-speed <x>] "
         "[game.toml]\n\nPlays "},
        {"ostrel-gen", OSTREL_GEN_EXE, with_common(ostrel::kGenOptions), {"--rom", "game.gba", "--out", "out"}},
        {"ostrel-interp", OSTREL_INTERP_EXE, with_common(ostrel::kInterpOptions), {"game.gba"}},
        {"ostrel-cart-header", OSTREL_CART_HEADER_EXE, with_common(ostrel::kCartHeaderOptions), {"in.bin", "out.gba"}},
    };
}

// The temp folder fixture is not parameterised itself, so the parameter comes in through
// WithParamInterface beside it.
class ProgramHelp : public ostrel_test::TempDirTest, public ::testing::WithParamInterface<ProgramCase> {
protected:
    // Puts the program's path in front of args and runs it as a child process, so exit code,
    // output and files left behind are judged as a user would meet them.
    ostrel_test::ProcessResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), GetParam().path);
        ostrel_test::ProcessSpec spec;
        spec.args = std::move(args);
        spec.env = ostrel_test::environment_without("OSTREL_");
        // The dummy drivers let SDL start without a display or sound device, so the outcome does
        // not hang on the machine that runs the test.
        spec.env.push_back("SDL_VIDEODRIVER=dummy");
        spec.env.push_back("SDL_AUDIODRIVER=dummy");
        // The captured output goes beside this folder and not into it; otherwise work_is_empty()
        // would be false after each run.
        spec.dir = at("work");
        spec.out_path = at("out.txt");
        spec.err_path = at("err.txt");
        // A program that starts its real work instead of printing and leaving must not hold up the
        // test run without end.
        spec.timeout = std::chrono::seconds(30);
        return ostrel_test::run_process(spec);
    }

    void SetUp() override
    {
        TempDirTest::SetUp();
        // The folder has to exist before run() starts a child in it, and fs::is_empty throws on a
        // path that does not exist.
        make_dir("work");
    }

    bool work_is_empty() const { return fs::is_empty(at("work")); }
};

// getline drops the newline, and a final newline adds no empty line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The help line of `o`: two spaces, the name, then its value or the text.
bool has_option_line(const std::vector<std::string>& lines, const CliOption& o)
{
    const std::string head = std::string("  ") + o.name;
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        // The length check guarantees that a character follows the name, so reading
        // line[head.size()] stays in range.
        if (line.rfind(head, 0) != 0 || line.size() <= head.size()) return false;
        // Tells a name from a longer one that begins the same way: for "--rom", the line "
        // --rom-sha1 ..." has '-' here and is refused.
        const char next = line[head.size()];
        // "--fullscreen=" runs into its value; everything else is followed by a blank.
        if (head.back() != '=' && next != ' ') return false;
        // The description has to stand on the same line as the name; a match further down the help
        // does not count.
        return line.find(o.text) != std::string::npos;
    });
}

TEST_P(ProgramHelp, ListsEveryOptionItsParserAccepts)
{
    std::vector<std::string> args = GetParam().busy_args;
    // Placed last, so the program has to get past all its other arguments without acting on them.
    args.push_back("--help");
    const ostrel_test::ProcessResult r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(work_is_empty()) << "--help did more than print";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // "begins with" test.
    EXPECT_EQ(r.out.rfind(GetParam().help_start, 0), 0u) << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    for (const CliOption& o : GetParam().accepted) {
        EXPECT_TRUE(has_option_line(lines, o)) << o.name << " has no line in\n" << r.out;
    }
    // -h is the same request.
    EXPECT_EQ(run({"-h"}).out, r.out);
}

TEST_P(ProgramHelp, GroupsComeInTheirOrder)
{
    const ostrel_test::ProcessResult r = run({"--help"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> groups;
    // The order of this list is the order the help must follow.
    for (const char* g :
         {ostrel::kHelpImages, ostrel::kHelpRunLimits, ostrel::kHelpWindow, ostrel::kHelpSound, ostrel::kHelpFiles,
          ostrel::kHelpDebugging, ostrel::kHelpGame, ostrel::kHelpOutput, ostrel::kHelpGeneral}) {
        // A group is expected only if an accepted option belongs to it, and the break enters it
        // once however many options it has.
        for (const CliOption& o : GetParam().accepted) {
            if (o.group == std::string(g)) {
                // With the newlines and the colon, only a whole heading line matches, not the same
                // word inside a description.
                groups.push_back(std::string("\n") + g + ":\n");
                break;
            }
        }
    }
    size_t at = 0;
    for (const std::string& g : groups) {
        const size_t found = r.out.find(g);
        ASSERT_NE(found, std::string::npos) << g << " is missing";
        // Each heading must lie beyond the one before: offsets 120, 340, 610 pass, while 340
        // followed by 120 fails.
        EXPECT_GT(found, at) << g << " is out of order";
        at = found;
    }
    if (GetParam().session) {
        // Spelled out rather than taken from the constants, so these headings are required even if
        // the accepted list has no option in one of them.
        for (const char* g : {"run limits", "window", "sound", "files", "debugging"}) {
            EXPECT_NE(r.out.find(std::string("\n") + g + ":\n"), std::string::npos) << g;
        }
        EXPECT_NE(r.out.find("\nenvironment:\n  OSTREL_FORCE_INTERP=1 "), std::string::npos);
    }
}

TEST_P(ProgramHelp, VersionNamesTheProgramAndItsBuild)
{
    std::vector<std::string> args = GetParam().busy_args;
    args.push_back("--version");
    const ostrel_test::ProcessResult r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(work_is_empty());
    // The git part is optional as a whole, and regex_match must cover all of the output. A name
    // and version alone pass, as they do with " (git 1a2b3c4-dirty)" added; a six-digit hash or a
    // second line fails.
    const std::regex line(std::string(GetParam().name) + " " + OSTREL_PROJECT_VERSION +
                          "( \\(git [0-9a-f]{7,40}(-dirty)?\\))?\n");
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
}

// Test names may not contain '-', so ostrel-run-native becomes ostrel_run_native.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramHelp, ::testing::ValuesIn(program_cases()), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

TEST(GameHelp, AddsTheHotkeysAndTheFilesBesideTheProgram)
{
    // Formats the text inside the test process, so no program is started here.
    const std::string help = ostrel::format_program_help(korvs::shell_program_help());
    EXPECT_NE(help.find("\nkeys (keybinds.ini and config.ini beside the program change them):\n"), std::string::npos);
    EXPECT_NE(help.find("\nfiles beside the program:\n"), std::string::npos);
    EXPECT_NE(help.find("\n  KORVS_SPRITE_DUMP=DIR "), std::string::npos);
}

// The shell's table names only what its parsers take out of the argument
// list before the session sees it.
TEST(GameHelp, ShellTableHoldsOnlyWhatTheShellConsumes)
{
    for (const CliOption& o : korvs::shell_cli_options()) {
        const std::string name = o.name;
        std::vector<std::string> args = {"game"};
        // A name ending in '=' carries its value in the same argument; for the others the value is
        // an argument of its own.
        if (name.back() == '=')
            args.push_back(name + "1.5");
        else
            args.insert(args.end(), {name, "1.5"});
        korvs::hires_hero_parse_args(args, ".");
        korvs::battle_speed_parse_args(args);
        // Whichever parser knows the option must take the value along with it: a "1.5" left behind
        // fails just as a leftover name does.
        EXPECT_EQ(args, std::vector<std::string>{"game"}) << name;
    }
}

}  // namespace
