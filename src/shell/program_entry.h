// The steps of the program entry before the session: help, the working
// folder, the launcher, the shell's own options and the default arguments.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/program_info.h"
#include "shell/launcher.h"

namespace korvs {

inline constexpr const char* kUsageLine =
    "KorvsTolvaneRecomp [--bios <path>] [--rom <path>] [--hires-hero [folder]] [--battle-speed <x>] [game.toml]";

inline constexpr const char* kProgramName = "KorvsTolvaneRecomp";

// The options the shell consumes itself before the session sees the rest.
std::span<const ostrel::CliOption> shell_cli_options();

// The program's help: the shell's options, the session's, the environment,
// the hotkeys and the files beside the program.
ostrel::ProgramHelp shell_program_help();

// Moves to the executable's folder when "game.toml" is missing in the
// working folder but something of that name lies beside the executable.
void shell_pick_working_folder();

// The list the session receives: the launcher's result without the shell's
// own options (painted hero, battle speed), plus the default arguments when argc is 1. Ends the process
// through shell_fatal when the launcher cannot go on or the build carries
// no release data.
ArgList shell_session_args(int argc, char** argv);

}  // namespace korvs
