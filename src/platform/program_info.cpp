/*
 * Builds the help and version texts of a command-line program and answers requests for them.
 * answer_program_info scans the arguments, then calls the program's help builder or formats the
 * version line. format_program_help settles the order of the groups first and then passes over the
 * option table once for each group, so a table may list its options in any order.
 */
#include "platform/program_info.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

// OSTREL_VERSION and OSTREL_GIT_COMMIT, written at every build.
#include "platform/program_version.h"

namespace ostrel {

namespace {

// Option texts start in this column when the name and value leave room.
constexpr size_t kTextColumn = 32;

constexpr const char* kGroupOrder[] = {kHelpImages,    kHelpRunLimits, kHelpWindow, kHelpSound,  kHelpFiles,
                                       kHelpDebugging, kHelpGame,      kHelpOutput, kHelpGeneral};

void append_line(std::string& out, const std::string& left, const char* text)
{
    out += left;
    // Two blanks at least separate the columns: 30 characters get two and the text starts at
    // column 32, while 31 no longer fit and push the text to column 33.
    if (left.size() + 2 <= kTextColumn)
        out.append(kTextColumn - left.size(), ' ');
    else
        out += "  ";
    out += text;
    out += '\n';
}

std::string option_left(const CliOption& o)
{
    std::string left = std::string("  ") + o.name;
    if (o.value != nullptr) {
        const size_t n = std::strlen(o.name);
        // "--fullscreen=N" reads as one word.
        if (n == 0 || o.name[n - 1] != '=') left += ' ';
        left += o.value;
    }
    return left;
}

void append_group(std::string& out, const char* group, std::span<const CliOption> options)
{
    bool any = false;
    for (const CliOption& o : options) {
        // Groups are compared by their text, not by pointer, so an equal string from elsewhere
        // joins the same group.
        if (std::strcmp(o.group, group) != 0) continue;
        // The heading waits for the first matching option, so a group without options leaves no
        // trace.
        if (!any) out += std::string("\n") + group + ":\n";
        any = true;
        append_line(out, option_left(o), o.text);
    }
}

}  // namespace

const CliOption kHelpOptions[3] = {
    {"--help", nullptr, kHelpGeneral, "print this help and exit"},
    {"-h", nullptr, kHelpGeneral, "the same as --help"},
    {"--version", nullptr, kHelpGeneral, "print the program's name and version and exit"},
};

ProgramHelp tool_program_help(const char* usage, const char* about, std::span<const CliOption> own, std::string more)
{
    // usage_prefix is not listed and keeps its default, "usage: ".
    ProgramHelp help{usage, about, {own.begin(), own.end()}, {}, std::move(more)};
    help.options.insert(help.options.end(), std::begin(kHelpOptions), std::end(kHelpOptions));
    return help;
}

const CliOption* find_cli_option(std::span<const CliOption> table, std::string_view arg)
{
    for (const CliOption& o : table) {
        const std::string_view name(o.name);
        const bool prefix = !name.empty() && name.back() == '=';
        // For a name such as "--fullscreen=", the argument "--fullscreen=2" matches and
        // "--fullscreen" does not. The first match in the table wins.
        if (prefix ? arg.substr(0, name.size()) == name : arg == name) return &o;
    }
    return nullptr;
}

std::string format_program_help(const ProgramHelp& help)
{
    std::string out = std::string(help.usage_prefix != nullptr ? help.usage_prefix : "") + help.usage + "\n";
    if (help.about != nullptr) out += std::string("\n") + help.about + "\n";
    std::vector<const char*> groups(std::begin(kGroupOrder), std::end(kGroupOrder));
    for (const CliOption& o : help.options) {
        bool known = false;
        for (const char* g : groups) known = known || std::strcmp(g, o.group) == 0;
        // A group outside the fixed order is added once, after the known ones, in order of first
        // appearance; without this its options would be missing from the help.
        if (!known) groups.push_back(o.group);
    }
    for (const char* g : groups) append_group(out, g, help.options);
    if (!help.environment.empty()) {
        out += "\nenvironment:\n";
        for (const CliEnvSwitch& e : help.environment) append_line(out, std::string("  ") + e.name, e.text);
    }
    if (!help.more.empty()) out += "\n" + help.more;
    return out;
}

std::string program_version_line(const char* program)
{
    std::string line = std::string(program) + " " + OSTREL_VERSION;
    // An empty commit string drops the parenthesis altogether.
    if (OSTREL_GIT_COMMIT[0] != '\0') line += std::string(" (git ") + OSTREL_GIT_COMMIT + ")";
    return line;
}

ProgramInfoRequest program_info_request(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        // The earliest request decides: "--version -h" gives kVersion. Other arguments are passed
        // over without being judged.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return ProgramInfoRequest::kHelp;
        if (std::strcmp(argv[i], "--version") == 0) return ProgramInfoRequest::kVersion;
    }
    return ProgramInfoRequest::kNone;
}

bool answer_program_info(int argc, const char* const* argv, const char* program, ProgramHelp (*help)())
{
    switch (program_info_request(argc, argv)) {
    case ProgramInfoRequest::kNone: return false;
    case ProgramInfoRequest::kHelp: std::fputs(format_program_help(help()).c_str(), stdout); break;
    case ProgramInfoRequest::kVersion: std::printf("%s\n", program_version_line(program).c_str()); break;
    }
    // Pushes the answer out before the caller goes on to end the program.
    std::fflush(stdout);
    return true;
}

}  // namespace ostrel
