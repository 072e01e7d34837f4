/*
 * Turns the command line into session settings in layers, each overriding the one before:
 * defaults, then the configuration file, then the options. The file must be known before the
 * options are applied, so a pre-scan walks the arguments for its path first, and a second walk
 * checks that positional arguments can be read. Two static tables drive both the parser and the
 * help text, so an option added there appears in both. Options that take a value must also be in
 * kCliValueFlags, which tells each walk what to skip. The first failure stops the work and leaves
 * its message in the caller's string.
 */
#include "session/start/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/file_read.h"
#include "session/start/game_toml.h"

namespace ostrel {

namespace {

// Largest N for which 240 + 2 * N still fits in 32 bits.
constexpr int32_t kWidescreenMax = 0x3FFFFF87;
// Shared by the option table and apply_value_option, which compares against it to pick out the
// gyro option.
constexpr const char* kGyroFlag = "--gyro-sensitivity";
// The equals sign is part of the prefix, so a plain --fullscreen does not match it and stays a
// switch without a value.
constexpr const char* kFullscreenPrefix = "--fullscreen=";
// The limits are also written out in the --scale help text and error message; change them
// together.
constexpr int32_t kScaleMin = 1;
constexpr int32_t kScaleMax = 8;

// Returns false so that a caller can report and leave in one statement. A null error drops the
// message but still fails.
bool fail(std::string* error, const std::string& message)
{
    if (error != nullptr) *error = message;
    return false;
}

bool read_int(const char* text, int32_t* out)
{
    return parse_int_value(text, std::strlen(text), out);
}

// Integer within [lo, hi] or the given failure message.
bool read_int_in(const char* text, int32_t lo, int32_t hi, int32_t* out, std::string* error, const char* message)
{
    // Parsed into a local first, so a bad or out-of-range value leaves the caller's setting as it
    // was.
    int32_t v = 0;
    if (!read_int(text, &v) || v < lo || v > hi) return fail(error, message);
    *out = v;
    return true;
}

// Stricter than a truth test: "2" is refused, not read as true.
bool read_flag_bit(const char* text, bool* out, std::string* error, const char* message)
{
    int32_t v = 0;
    if (!read_int_in(text, 0, 1, &v, error, message)) return false;
    *out = v != 0;
    return true;
}

// Records where the path came from along with the path, replacing both values of an earlier layer.
// It cannot fail; the result only fits the ValueFn signature.
bool set_given_path(std::string* path, std::string* source, const char* value)
{
    *path = value;
    *source = "command line";
    return true;
}

using SwitchFn = void (*)(SessionConfig& c);
// One option without a value. The function pointer takes no captures, so an entry can change
// nothing but the config it is handed.
struct SwitchOption {
    const char* name;
    const char* group;  // null: answered by the program before the session starts
    const char* text;
    SwitchFn apply;
};

// Entries are applied in the order of the arguments, not of this table, so the later of two
// opposite switches wins. The table's order is the order of the help list.
const SwitchOption kSwitches[] = {
    {"--fullscreen", kHelpWindow, "start in full screen (the same as --fullscreen=1)",
     [](SessionConfig& c) { c.fullscreen = 1; }},
    {"--quiet", kHelpOutput, "leave out the start-up, boot and save lines on standard output",
     [](SessionConfig& c) { c.quiet = true; }},
    {"--window", kHelpWindow, "play in a window (also quiet)",
     [](SessionConfig& c) {
         c.window = true;
         // Marks the window choice as the user's own, which the value of window alone cannot show.
         c.window_explicit = true;
         c.quiet = true;
     }},
    {"--no-window", kHelpWindow, "run headless, without a window",
     [](SessionConfig& c) {
         // Undoes only the window choice: "--window --no-window" runs headless but stays quiet.
         c.window = false;
         c.window_explicit = true;
     }},
    {"--bios-hle", kHelpImages, "answer BIOS calls in high-level emulation",
     [](SessionConfig& c) { c.bios_hle = true; }},
    {"--no-bios-hle", kHelpImages, "run the BIOS image's own code where the build can",
     [](SessionConfig& c) { c.bios_hle = false; }},
    {"--bios-hle-keep-intro", kHelpImages, "keep the BIOS start-up intro under high-level emulation",
     [](SessionConfig& c) { c.bios_hle_keep_intro = true; }},
    {"--bios-skip-intro", kHelpImages, "skip the BIOS start-up intro", [](SessionConfig& c) { c.bios_skip_intro = 1; }},
    {"--no-bios-skip-intro", kHelpImages, "run the BIOS start-up intro",
     [](SessionConfig& c) { c.bios_skip_intro = 0; }},
    {"--resize-view", kHelpWindow, "let the view follow the window's shape (where the game allows it)",
     [](SessionConfig& c) { c.resize_view = true; }},
    {"--touch-emulation", kHelpWindow, "the mouse acts as a finger on the on-screen touch pad",
     [](SessionConfig& c) { c.touch_emulation = true; }},
    {"--view-density", kHelpWindow, "size the view from the display's pixel density",
     [](SessionConfig& c) { c.view_density = true; }},
    // The program answers these before the session starts.
    {"--help", nullptr, nullptr, [](SessionConfig&) {}},
    {"-h", nullptr, nullptr, [](SessionConfig&) {}},
    {"--version", nullptr, nullptr, [](SessionConfig&) {}},
};

using ValueFn = bool (*)(SessionConfig& c, const char* v, std::string* error);
// One option with a value. The value field is the placeholder shown in the help, and apply returns
// false with a message when the text is not acceptable.
struct ValueOption {
    const char* name;
    const char* value;
    const char* group;
    const char* text;
    ValueFn apply;
};

// Each name here also has to be in kCliValueFlags, or cli_next_value refuses it with an internal
// error. The entries written as "field = v, true" use the comma operator: they store the text
// unchecked and report success.
const ValueOption kValueOptions[] = {
    {"--rom", "FILE", kHelpImages, "the game ROM image",
     [](SessionConfig& c, const char* v, std::string*) { return set_given_path(&c.rom_path, &c.rom_path_source, v); }},
    {"--bios", "FILE", kHelpImages, "the GBA BIOS image (16384 bytes)",
     [](SessionConfig& c, const char* v, std::string*) {
         return set_given_path(&c.bios_path, &c.bios_path_source, v);
     }},
    {"--save", "FILE", kHelpFiles, "the same as --save-path",
     [](SessionConfig& c, const char* v, std::string*) { return c.save_path = v, true; }},
    {"--save-path", "FILE", kHelpFiles, "the cartridge save (default: beside the ROM, ending in .sav)",
     [](SessionConfig& c, const char* v, std::string*) { return c.save_path = v, true; }},
    // Already taken by the pre-scan.
    {"--config", "FILE", kHelpFiles, "the game's configuration file (default game.toml)",
     [](SessionConfig&, const char*, std::string*) { return true; }},
    {"--screen", "MODE", kHelpWindow, "LCD colour model: raw, unlit, frontlit, backlit or classic",
     [](SessionConfig& c, const char* v, std::string*) { return c.screen = v, true; }},
    {"--dump-png", "FILE", kHelpFiles, "write the final frame as PNG",
     [](SessionConfig& c, const char* v, std::string*) { return c.dump_png = v, true; }},
    {"--dump-bmp", "FILE", kHelpFiles, "write the final frame as BMP",
     [](SessionConfig& c, const char* v, std::string*) { return c.dump_bmp = v, true; }},
    {"--load-state", "FILE", kHelpFiles, "start from a savestate",
     [](SessionConfig& c, const char* v, std::string*) { return c.load_state = v, true; }},
    {"--rom-sha1", "HEX", kHelpImages, "the ROM's expected SHA-1; a ROM that differs is refused",
     [](SessionConfig& c, const char* v, std::string*) { return c.rom_sha1 = lowercase_string(v), true; }},
    {"--bios-sha1", "HEX", kHelpImages, "the BIOS's expected SHA-1; a BIOS that differs runs after a warning",
     [](SessionConfig& c, const char* v, std::string*) { return c.bios_sha1 = lowercase_string(v), true; }},
    {"--rom-crc32", "HEX", kHelpImages, "the ROM's expected CRC-32 (0: not checked)",
     [](SessionConfig& c, const char* v, std::string*) { return c.rom_crc32 = parse_crc32_text(v), true; }},
    {"--tcp", "PORT", kHelpDebugging, "serve a debug client on 127.0.0.1:PORT; the game waits for it",
     [](SessionConfig& c, const char* v, std::string* e) {
         // Only the number format is checked here. run_tcp_session refuses a port above 65535, and
         // 0 or less does not select TCP mode.
         if (!read_int(v, &c.tcp_port)) return fail(e, "invalid --tcp value");
         c.quiet = true;
         return true;
     }},
    {"--tcp-observe", "PORT", kHelpDebugging, "serve a debug client on 127.0.0.1:PORT beside the window",
     [](SessionConfig& c, const char* v, std::string* e) {
         // Unlike --tcp, the range is checked at once, so 0 is an error here and not a way to turn
         // the server off.
         return read_int_in(v, 1, 65535, &c.tcp_observe_port, e, "invalid --tcp-observe port");
     }},
    {"--steps", "N", kHelpRunLimits, "stop after N guest steps",
     [](SessionConfig& c, const char* v, std::string* e) {
         if (!read_int(v, &c.steps)) return fail(e, "invalid --steps value");
         // Lets later code tell a limit given by the user from a default with the same number.
         c.steps_set = true;
         return true;
     }},
    {"--frames", "N", kHelpRunLimits, "stop after N frames (headless unless --window)",
     [](SessionConfig& c, const char* v, std::string* e) {
         // Negative numbers are accepted; prepare_loop installs its headless frame hooks only for
         // 0 or more.
         if (!read_int(v, &c.frames)) return fail(e, "invalid --frames value");
         c.frames_set = true;
         return true;
     }},
    {"--scale", "N", kHelpWindow, "window size as a multiple of the view, 1 to 8 (default 3)",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_int_in(v, kScaleMin, kScaleMax, &c.scale, e, "invalid --scale value (expected 1..8)");
     }},
    {"--volume", "N", kHelpSound, "output volume, 0 to 100 (default 100)",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_int_in(v, 0, 100, &c.volume, e, "invalid --volume value (expected 0..100)");
     }},
    {"--view-width", "N", kHelpWindow, "a wider view of N pixels (240 or more; where the game allows it)",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_int_in(v, 240, std::numeric_limits<int32_t>::max(), &c.view_width, e,
                            "invalid --view-width value (expected >= 240)");
     }},
    {"--widescreen", "N", kHelpWindow, "a view of 240 + 2 x N pixels",
     [](SessionConfig& c, const char* v, std::string* e) {
         int32_t n = 0;
         if (!read_int_in(v, 0, kWidescreenMax, &n, e, "invalid --widescreen value (expected >= 0)")) return false;
         // N is the extra width on each side: 40 gives 320 pixels. The largest N, 1073741703,
         // gives 2147483646, just inside the signed 32-bit range. It writes the same field as
         // --view-width, so the later of the two wins.
         c.view_width = 240 + 2 * n;
         return true;
     }},
    {"--sharp-filter", "0|1", kHelpWindow, "the sharp scaler",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_flag_bit(v, &c.sharp_filter, e, "invalid --sharp-filter value (expected 0 or 1)");
     }},
    {"--affine-filter", "0|1", kHelpWindow, "smooth rotated and scaled layers",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_flag_bit(v, &c.affine_filter, e, "invalid --affine-filter value (expected 0 or 1)");
     }},
    {"--linear-filter", "0|1", kHelpWindow, "linear filtering when the picture is scaled",
     [](SessionConfig& c, const char* v, std::string* e) {
         int32_t n = 0;
         if (!read_int(v, &n)) return fail(e, "invalid --linear-filter value (expected 0 or 1)");
         c.linear_filter = n != 0;
         return true;
     }},
    {kGyroFlag, "X", kHelpWindow, "gyro sensitivity, 0.25 to 4.00, for cartridges with a gyro sensor",
     [](SessionConfig& c, const char* v, std::string* e) {
         float f = 0.0f;
         // Both limits are exact in binary floating point, so 0.25 and 4.00 themselves are
         // accepted.
         if (!parse_float_value(v, std::strlen(v), &f) || f < 0.25f || f > 4.0f) {
             return fail(e, "invalid --gyro-sensitivity value (expected 0.25..4.00)");
         }
         c.gyro_sensitivity = f;
         return true;
     }},
};

// Help text only: nothing in this table reads a variable, so an entry has no effect on how that
// variable is handled.
const CliEnvSwitch kSessionEnvironment[] = {
    {"OSTREL_FORCE_INTERP=1", "run every guest instruction in the interpreter"},
    {"OSTREL_SELFHEAL_RECOMPILE=1", "compile code the translation missed at run time"},
    {"OSTREL_HEAL_CACHE=DIR", "where run-time compiled code is cached (default recomp_cache)"},
    {"OSTREL_STRICT_STATIC=1", "stop at the first function the translation missed"},
    {"OSTREL_INPUT_REPLAY=FILE", "replay key input from a trace file"},
    {"OSTREL_INPUT_RECORD=FILE", "record key input to a trace file"},
    {"OSTREL_SAVE_TYPE=KIND", "save memory kind: sram, eeprom, flash512 or flash1m"},
    {"OSTREL_SCREEN=MODE", "LCD colour model, as --screen"},
    {"OSTREL_TOUCH_CONTROLS=1", "touch controls on (pad_visible = 1 in config.ini shows the pad)"},
    {"OSTREL_AUDIO_DIRECT=1", "queue sound to the device without the resampler"},
    {"OSTREL_AUDIO_DUMP=FILE", "write the window's sound to FILE (raw signed 16-bit mono, 65,536 Hz)"},
    {"OSTREL_TCP_OBSERVE=PORT", "as --tcp-observe"},
    {"SDL_VIDEODRIVER, SDL_AUDIODRIVER", "SDL's own choice of video and sound driver (e.g. dummy)"},
};

// Compares the whole argument, case included. Null is an ordinary answer that sends the parser on
// to the next kind of argument.
const SwitchOption* find_switch(const char* arg)
{
    for (const SwitchOption& s : kSwitches) {
        if (std::strcmp(s.name, arg) == 0) return &s;
    }
    return nullptr;
}

// The whole name must match, so "--rom" is not confused with "--rom-sha1", and "--scale=3" is not
// found.
const ValueOption* find_value_option(const char* arg)
{
    for (const ValueOption& v : kValueOptions) {
        if (std::strcmp(v.name, arg) == 0) return &v;
    }
    return nullptr;
}

// Fetches the argument after the option and hands it to the option's own function. It fails when
// there is no value or when that function refuses it.
bool apply_value_option(const ValueOption& option, CliContext& ctx, SessionConfig* config)
{
    // The gyro option passes a null error to cli_next_value, which silences the general "missing
    // value" text; its own message with the range is written below instead.
    const bool is_gyro = std::strcmp(option.name, kGyroFlag) == 0;
    // A missing gyro value reports the option's own message.
    CliContext value_ctx{is_gyro ? nullptr : ctx.error, ctx.index, ctx.argc, ctx.argv};
    const char* value = cli_next_value(value_ctx, ctx.argv[ctx.index]);
    if (value == nullptr) {
        if (is_gyro) return fail(ctx.error, "invalid --gyro-sensitivity value (expected 0.25..4.00)");
        return false;
    }
    return option.apply(*config, value, ctx.error);
}

bool apply_fullscreen_level(const char* text, SessionConfig* config, std::string* error)
{
    int32_t n = 0;
    if (!read_int(text, &n)) return fail(error, "invalid --fullscreen value (expected 0..2)");
    // Numbers outside the range are clamped, not refused: 5 becomes 2 and -3 becomes 0. Only text
    // that is not an integer fails.
    config->fullscreen = n < 0 ? 0 : (n > 2 ? 2 : n);
    return true;
}

}  // namespace

// The pre-scan, the positional check and cli_next_value all ask this one function, so they agree
// on which arguments are followed by a value.
bool is_value_flag(const char* text)
{
    if (text == nullptr) return false;
    for (const char* flag : kCliValueFlags) {
        if (std::strcmp(flag, text) == 0) return true;
    }
    return false;
}

const char* cli_next_value(CliContext& ctx, const char* flag)
{
    // Catches an option that was added to the table but not to the flag list. Without the list
    // entry the two earlier walks would take its value for a configuration file.
    if (!is_value_flag(flag)) {
        if (ctx.error != nullptr) {
            *ctx.error = std::string("internal: value flag ") + (flag ? flag : "") + " is missing from kCliValueFlags";
        }
        return nullptr;
    }
    // The next argument is taken whatever it looks like, so "--frames -1" yields "-1". The index
    // moves onto the value, and the flag must not be the last argument.
    if (ctx.index + 1 < ctx.argc) {
        ++ctx.index;
        const char* value = ctx.argv[ctx.index];
        // A null entry becomes an empty string, because a null result means failure to the caller.
        return value != nullptr ? value : "";
    }
    if (ctx.error != nullptr) *ctx.error = std::string("missing value for ") + flag;
    return nullptr;
}

std::vector<CliOption> session_cli_options()
{
    std::vector<CliOption> out;
    for (const ValueOption& v : kValueOptions) out.push_back({v.name, v.value, v.group, v.text});
    for (const SwitchOption& s : kSwitches) {
        if (s.group == nullptr) {
            // These switches have no text of their own here, so the shared option list supplies
            // it; one that is not found there is left out of the help.
            if (const CliOption* common = find_cli_option(kHelpOptions, s.name)) out.push_back(*common);
            continue;
        }
        out.push_back({s.name, nullptr, s.group, s.text});
        // The prefix form is in neither table, so it is added by hand right after the plain
        // switch.
        if (std::strcmp(s.name, "--fullscreen") == 0) {
            out.push_back({kFullscreenPrefix, "N", kHelpWindow, "full screen: 0 windowed, 1 borderless, 2 exclusive"});
        }
    }
    return out;
}

// The program's own options come first and the session's follow. The own span is copied, so it
// need not outlive the call.
ProgramHelp session_program_help(const char* usage, const char* about, std::span<const CliOption> own)
{
    ProgramHelp help{
        usage, about, {own.begin(), own.end()}, {std::begin(kSessionEnvironment), std::end(kSessionEnvironment)}, {}};
    const std::vector<CliOption> session = session_cli_options();
    help.options.insert(help.options.end(), session.begin(), session.end());
    return help;
}

void cli_prescan_config_path(int argc, const char* const* argv, SessionConfig* config)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        const bool has_next = i + 1 < argc;
        if (std::strcmp(arg, "--config") == 0 && has_next) {
            config->config_path = argv[i + 1] != nullptr ? argv[i + 1] : "";
            ++i;
        } else if (is_value_flag(arg) && has_next) {
            // Steps over the value; otherwise the file name in "--rom game.gba" would be taken for
            // the configuration file.
            ++i;
        } else if (arg[0] != '\0' && arg[0] != '-') {
            config->config_path = arg;
        }
    }
}

bool cli_check_positional_files(int argc, const char* const* argv, std::string* error)
{
    // Checks each positional argument, even one that a later argument overrides, so a mistyped
    // name is reported and not silently ignored.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        if (is_value_flag(arg)) {
            // May step past the end when the flag comes last; the loop then simply stops, and the
            // missing value is left to cli_parse_options.
            ++i;
            continue;
        }
        if (arg[0] == '\0' || arg[0] == '-') continue;
        InputFile file;
        const FileReadStatus status = file.open(arg);
        if (status != FileReadStatus::kOk) {
            return fail(error, std::string("argument ") + arg + " is not a readable configuration file (" +
                                   file_read_reason(status) + ")");
        }
    }
    return true;
}

// Takes exactly what session_cli_options lists: the two tables, the
// --fullscreen= prefix and positional arguments.
bool cli_parse_options(int argc, const char* const* argv, SessionConfig* config, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
        // Exact names are tried before the prefix form, and anything that begins with a dash and
        // is still unmatched ends as an unknown argument. Empty arguments are ignored like
        // positional ones.
        if (const SwitchOption* s = find_switch(arg)) {
            s->apply(*config);
            continue;
        }
        if (const ValueOption* v = find_value_option(arg)) {
            CliContext ctx{error, i, argc, argv};
            if (!apply_value_option(*v, ctx, config)) return false;
            continue;
        }
        if (std::strncmp(arg, kFullscreenPrefix, std::strlen(kFullscreenPrefix)) == 0) {
            if (!apply_fullscreen_level(arg + std::strlen(kFullscreenPrefix), config, error)) return false;
            continue;
        }
        if (arg[0] != '\0' && arg[0] != '-') continue;  // positional: the pre-scan used it
        return fail(error, std::string("unknown argument ") + arg);
    }
    return true;
}

// On failure the settings may be partly filled, so they should be used only after a true result.
bool assemble_session_settings(int argc, const char* const* argv, const RunOptions& options, SessionSettings* out,
                               std::string* error, std::FILE* log)
{
    // The base layer: it replaces the whole config, so it has to come before the pre-scan stores
    // the path in it.
    out->config = session_config_defaults(options);
    cli_prescan_config_path(argc, argv, &out->config);
    if (!cli_check_positional_files(argc, argv, error)) return false;
    if (!load_session_config(&out->config, error)) return false;
    // Applied after the file has been loaded, so an option on the command line overrides the same
    // setting in the file.
    if (!cli_parse_options(argc, argv, &out->config, error)) return false;
    out->gyro_calibration = effective_gyro_calibration(options);
    // Logged last, so the line shows the sensitivity left after every layer. A null log leaves it
    // out.
    if (log != nullptr) log_gyro_calibration(options, out->config.gyro_sensitivity, log);
    return true;
}

}  // namespace ostrel
