// The framework's command line: the pre-scan for the configuration path,
// the strict option parse, and the whole settings assembly (defaults,
// RunOptions, game.toml and its overlays, options).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/program_info.h"
#include "session/record/run_options.h"
#include "session/record/session_config.h"
#include "session/start/game_toml.h"

namespace ostrel {

// The options that take a value, in their documented order.
inline constexpr std::array<const char*, 24> kCliValueFlags = {
    "--rom",         "--bios",       "--save",         "--save-path",     "--config",        "--tcp",
    "--tcp-observe", "--steps",      "--frames",       "--scale",         "--screen",        "--volume",
    "--rom-sha1",    "--bios-sha1",  "--rom-crc32",    "--dump-png",      "--dump-bmp",      "--load-state",
    "--view-width",  "--widescreen", "--sharp-filter", "--linear-filter", "--affine-filter", "--gyro-sensitivity",
};

// Exact, case-sensitive membership of the whole text; false for null.
bool is_value_flag(const char* text);

// Where cli_next_value reads from; `index` is advanced past a value it takes.
struct CliContext {
    std::string* error;  // may be null
    int& index;
    int argc;
    const char* const* argv;
};

// The argument after ctx.index (whatever it looks like), or null with the
// reason in *ctx.error when there is none or `flag` takes no value.
const char* cli_next_value(CliContext& ctx, const char* flag);

// `--config` values and positional arguments: the last one names the
// configuration file.
void cli_prescan_config_path(int argc, const char* const* argv, SessionConfig* config);

// A positional argument names the configuration file: each one must be a
// regular file that opens, or *error says which is not.
bool cli_check_positional_files(int argc, const char* const* argv, std::string* error);

// Every option the option parse accepts, from its own tables, each with its
// help line (--help, -h and --version are answered by the program itself).
std::vector<CliOption> session_cli_options();

// The help of a program that runs the session: `usage` and `about` of the
// program, the session's options after `own` (the program's own options),
// and the environment switches that matter to a user.
ProgramHelp session_program_help(const char* usage, const char* about, std::span<const CliOption> own = {});

// Applies every option of arguments 1..argc-1 in order; stops at the first
// bad argument with its message in *error.
bool cli_parse_options(int argc, const char* const* argv, SessionConfig* config, std::string* error);

// Defaults and RunOptions, the configuration files, then the command line,
// then the gyro calibration line on `log`. On failure *error holds the text
// that run_game reports as "[ostrel:runtime] %s".
bool assemble_session_settings(int argc, const char* const* argv, const RunOptions& options, SessionSettings* out,
                               std::string* error, std::FILE* log = stderr);

}  // namespace ostrel
