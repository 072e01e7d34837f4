#include "shell/program_entry.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "shell/painted_hero.h"
#include "shell/release_data.h"
#include "shell/settings.h"

namespace korvs {

namespace {

constexpr const char* kDefaultArgs[] = {"--window", "--scale", "3", "--resize-view"};

}  // namespace

bool shell_wants_help(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

void shell_pick_working_folder()
{
    std::error_code ec;
    if (std::filesystem::exists("game.toml", ec)) return;
    const std::filesystem::path exe = executable_dir();
    ec.clear();
    if (!std::filesystem::exists(exe / "game.toml", ec)) return;
    std::filesystem::current_path(exe, ec);
}

ArgList shell_session_args(int argc, char** argv)
{
    if (!release_data_present) shell_fatal(ArgList(argv, argv + argc), kNoReleaseDataMessage);
    ArgList args = launcher_prepare_args(argc, argv);
    hires_hero_parse_args(args, executable_dir());
    battle_speed_parse_args(args);
    // Started without arguments: a window at scale 3 with the view following
    // its shape. The test is on argc, not on what the launcher added.
    if (argc == 1) args.insert(args.end(), std::begin(kDefaultArgs), std::end(kDefaultArgs));
    return args;
}

}  // namespace korvs
