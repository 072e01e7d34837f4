/*
 * Prepares everything a session needs before it starts: the help text, the working folder and the
 * argument list. The option table serves twice, handed out as it stands and built into the help,
 * so an option added there shows up in both. The argument list passes through the release check,
 * the launcher, the painted-hero options and the battle speed in that order, and each later step
 * edits the list the earlier one left. The working-folder step affects the whole process, since
 * relative paths opened afterwards resolve against it.
 */
#include "shell/program_entry.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "session/start/command_line.h"
#include "shell/painted_hero.h"
#include "shell/release_data.h"
#include "shell/settings.h"

namespace korvs {

namespace {

constexpr const char* kDefaultArgs[] = {"--window", "--scale", "3", "--resize-view"};

constexpr const char* kAbout =
    "Plays Korvs Tolvane (USA) from your own dump of the game and your own GBA BIOS. Started without\n"
    "arguments it finds them beside the program (rom/, bios/gba_bios.bin), applies the English\n"
    "retranslation once and opens a window at 3x scale.";

const ostrel::CliEnvSwitch kShellEnvironment[] = {
    {"KORVS_SPRITE_DUMP=DIR", "write the game's sprites as PNG files into DIR"},
    {"KORVS_NO_MENU_PATCH=1", "leave the game's menus as they are"},
    {"KORVS_HOOK_MASK=N", "the menu hooks to enable, one bit each (default all)"},
    {"KORVS_WS_LOG=1", "menu and widescreen lines on standard output"},
};

constexpr const char* kHotkeys =
    "keys (keybinds.ini and config.ini beside the program change them):\n"
    "  X A, Z B, C L, V R, Return Start, right Shift Select, arrows the d-pad\n"
    "  Escape                        quit\n"
    "  Alt+Return                    full screen on and off\n"
    "  Shift+P                       pause\n"
    "  Tab or 2 (held)               fast-forward\n"
    "  Shift+F1..F9                  save a state in slot 1-9\n"
    "  F1..F9                        load the state of slot 1-9\n"
    "  F                             frame rate on screen and in the title\n"
    "  [ and ]                       battle speed down and up by 0.25\n";

constexpr const char* kFiles =
    "files beside the program:\n"
    "  rom/                          your dump of the game (an 8 MiB .gba file)\n"
    "  bios/gba_bios.bin             your GBA BIOS (16384 bytes)\n"
    "  cache/                        the patched image, its battery save (.sav) and states (.state1-9)\n"
    "  korvs_settings.ini            widescreen, frame-rate counter, battle speed, mods\n"
    "  keybinds.ini, config.ini      keys, hotkeys, fast-forward, touch pad\n"
    "  mods/hires-hero/              frames of the painted-hero mod\n"
    "  game.toml                     optional session settings (the working folder's, else this one)\n";

// Each option is listed in two spellings, with its value as the next argument or after an equals
// sign.
const ostrel::CliOption kShellOptions[] = {
    {kHiresHeroOption, "[FOLDER]", ostrel::kHelpGame, "the painted-hero mod on, frames from FOLDER (mods/hires-hero)"},
    {"--hires-hero=", "FOLDER", ostrel::kHelpGame, "the same as --hires-hero FOLDER"},
    {kHiresHeroScaleOption, "X", ostrel::kHelpGame, "painted-hero size, 0.3 to 1.5"},
    {"--hires-hero-scale=", "X", ostrel::kHelpGame, "the same as --hires-hero-scale X"},
    {kBattleSpeedOption, "X", ostrel::kHelpGame, "battle speed 1.0 to 3.0 for this run (not saved)"},
    {"--battle-speed=", "X", ostrel::kHelpGame, "the same as --battle-speed X"},
};

}  // namespace

std::span<const ostrel::CliOption> shell_cli_options()
{
    // The span refers to a table with static storage, so it stays valid for the whole run.
    return kShellOptions;
}

ostrel::ProgramHelp shell_program_help()
{
    ostrel::ProgramHelp help = ostrel::session_program_help(kUsageLine, kAbout, kShellOptions);
    help.environment.insert(help.environment.end(), std::begin(kShellEnvironment), std::end(kShellEnvironment));
    // The first operand has to be a std::string, because two plain character pointers cannot be
    // added.
    help.more = std::string(kHotkeys) + "\n" + kFiles;
    // The usage line opens the help as it stands.
    help.usage_prefix = "";
    return help;
}

void shell_pick_working_folder()
{
    std::error_code ec;
    // The overload with an error code returns false for a failed lookup instead of throwing, so an
    // unreadable folder counts as one without the file.
    if (std::filesystem::exists("game.toml", ec)) return;
    const std::filesystem::path exe = executable_dir();
    ec.clear();
    if (!std::filesystem::exists(exe / "game.toml", ec)) return;
    // A failed change of folder is ignored and the process stays where it was.
    std::filesystem::current_path(exe, ec);
}

ArgList shell_session_args(int argc, char** argv)
{
    if (!release_data_present) shell_fatal(ArgList(argv, argv + argc), kNoReleaseDataMessage);
    ArgList args = launcher_prepare_args(argc, argv);
    // Both parsers take the options they consume out of the list, so the session does not meet
    // options it does not own.
    hires_hero_parse_args(args, executable_dir());
    battle_speed_parse_args(args);
    // Started without arguments: a window at scale 3 with the view following
    // its shape. The test is on argc, not on what the launcher added.
    if (argc == 1) args.insert(args.end(), std::begin(kDefaultArgs), std::end(kDefaultArgs));
    return args;
}

}  // namespace korvs
