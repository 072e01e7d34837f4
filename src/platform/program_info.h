// What every program answers before it does anything else: --help (or -h)
// and --version. A program keeps its options in one table of CliOption; its
// parser accepts exactly the names of that table and its help lists them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Option groups, in the order the help lists them.
inline constexpr const char* kHelpImages = "images";
inline constexpr const char* kHelpRunLimits = "run limits";
inline constexpr const char* kHelpWindow = "window";
inline constexpr const char* kHelpSound = "sound";
inline constexpr const char* kHelpFiles = "files";
inline constexpr const char* kHelpDebugging = "debugging";
inline constexpr const char* kHelpGame = "game";
inline constexpr const char* kHelpOutput = "output";
inline constexpr const char* kHelpGeneral = "help";

struct CliOption {
    const char* name;   // as typed, e.g. "--rom"; a name ending in '=' takes its value after it
    const char* value;  // placeholder of the value ("FILE"); null for a switch
    const char* group;  // one of the kHelp* groups
    const char* text;   // one line
};

struct CliEnvSwitch {
    const char* name;
    const char* text;
};

struct ProgramHelp {
    const char* usage;  // the usage line after "usage: "
    const char* about;  // one or two sentences; may be null
    std::vector<CliOption> options;
    std::vector<CliEnvSwitch> environment;
    std::string more;  // further sections as they stand (hotkeys, files)
    // Before the usage line; "" makes the usage line the first line as it stands.
    const char* usage_prefix = "usage: ";
};

// The options every program accepts besides its own.
extern const CliOption kHelpOptions[3];

// The help of a program whose options are `own` and the common ones.
ProgramHelp tool_program_help(const char* usage, const char* about, std::span<const CliOption> own,
                              std::string more = {});

// The entry of `table` named `arg` exactly (a name ending in '=' matches
// as a prefix); null when there is none.
const CliOption* find_cli_option(std::span<const CliOption> table, std::string_view arg);

// Usage, about, the options group by group, the environment, then `more`.
std::string format_program_help(const ProgramHelp& help);

// "PROGRAM VERSION", then " (git COMMIT)" when built from a git checkout.
std::string program_version_line(const char* program);

enum class ProgramInfoRequest { kNone, kHelp, kVersion };

// The first of "--help", "-h" and "--version" among argv[1..].
ProgramInfoRequest program_info_request(int argc, const char* const* argv);

// Prints the help (built only when asked for) or the version line on
// standard output; true when one was asked for and the program is done.
bool answer_program_info(int argc, const char* const* argv, const char* program, ProgramHelp (*help)());

}  // namespace ostrel
