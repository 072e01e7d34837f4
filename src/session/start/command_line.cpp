#include "session/start/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "session/start/game_toml.h"

namespace ostrel {

namespace {

// Largest N for which 240 + 2 * N still fits in 32 bits.
constexpr int32_t kWidescreenMax = 0x3FFFFF87;
constexpr const char* kGyroFlag = "--gyro-sensitivity";
constexpr const char* kFullscreenPrefix = "--fullscreen=";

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
    int32_t v = 0;
    if (!read_int(text, &v) || v < lo || v > hi) return fail(error, message);
    *out = v;
    return true;
}

bool read_flag_bit(const char* text, bool* out, std::string* error, const char* message)
{
    int32_t v = 0;
    if (!read_int_in(text, 0, 1, &v, error, message)) return false;
    *out = v != 0;
    return true;
}

using SwitchFn = void (*)(SessionConfig& c);
struct SwitchOption {
    const char* name;
    SwitchFn apply;
};

const SwitchOption kSwitches[] = {
    {"--fullscreen", [](SessionConfig& c) { c.fullscreen = 1; }},
    {"--quiet", [](SessionConfig& c) { c.quiet = true; }},
    {"--window",
     [](SessionConfig& c) {
         c.window = true;
         c.window_explicit = true;
         c.quiet = true;
     }},
    {"--no-window",
     [](SessionConfig& c) {
         c.window = false;
         c.window_explicit = true;
     }},
    {"--bios-hle", [](SessionConfig& c) { c.bios_hle = true; }},
    {"--no-bios-hle", [](SessionConfig& c) { c.bios_hle = false; }},
    {"--bios-hle-keep-intro", [](SessionConfig& c) { c.bios_hle_keep_intro = true; }},
    {"--bios-skip-intro", [](SessionConfig& c) { c.bios_skip_intro = 1; }},
    {"--no-bios-skip-intro", [](SessionConfig& c) { c.bios_skip_intro = 0; }},
    {"--resize-view", [](SessionConfig& c) { c.resize_view = true; }},
    {"--touch-emulation", [](SessionConfig& c) { c.touch_emulation = true; }},
    {"--view-density", [](SessionConfig& c) { c.view_density = true; }},
    // The game shell answers these before the session starts.
    {"--help", [](SessionConfig&) {}},
    {"-h", [](SessionConfig&) {}},
};

using ValueFn = bool (*)(SessionConfig& c, const char* v, std::string* error);
struct ValueOption {
    const char* name;
    ValueFn apply;
};

const ValueOption kValueOptions[] = {
    {"--rom", [](SessionConfig& c, const char* v, std::string*) { return c.rom_path = v, true; }},
    {"--bios", [](SessionConfig& c, const char* v, std::string*) { return c.bios_path = v, true; }},
    {"--save", [](SessionConfig& c, const char* v, std::string*) { return c.save_path = v, true; }},
    {"--save-path", [](SessionConfig& c, const char* v, std::string*) { return c.save_path = v, true; }},
    // Already taken by the pre-scan.
    {"--config", [](SessionConfig&, const char*, std::string*) { return true; }},
    {"--screen", [](SessionConfig& c, const char* v, std::string*) { return c.screen = v, true; }},
    {"--dump-png", [](SessionConfig& c, const char* v, std::string*) { return c.dump_png = v, true; }},
    {"--dump-bmp", [](SessionConfig& c, const char* v, std::string*) { return c.dump_bmp = v, true; }},
    {"--load-state", [](SessionConfig& c, const char* v, std::string*) { return c.load_state = v, true; }},
    {"--rom-sha1",
     [](SessionConfig& c, const char* v, std::string*) { return c.rom_sha1 = lowercase_string(v), true; }},
    {"--bios-sha1",
     [](SessionConfig& c, const char* v, std::string*) { return c.bios_sha1 = lowercase_string(v), true; }},
    {"--rom-crc32",
     [](SessionConfig& c, const char* v, std::string*) { return c.rom_crc32 = parse_crc32_text(v), true; }},
    {"--tcp",
     [](SessionConfig& c, const char* v, std::string* e) {
         if (!read_int(v, &c.tcp_port)) return fail(e, "invalid --tcp value");
         c.quiet = true;
         return true;
     }},
    {"--tcp-observe",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_int_in(v, 1, 65535, &c.tcp_observe_port, e, "invalid --tcp-observe port");
     }},
    {"--steps",
     [](SessionConfig& c, const char* v, std::string* e) {
         if (!read_int(v, &c.steps)) return fail(e, "invalid --steps value");
         c.steps_set = true;
         return true;
     }},
    {"--frames",
     [](SessionConfig& c, const char* v, std::string* e) {
         if (!read_int(v, &c.frames)) return fail(e, "invalid --frames value");
         c.frames_set = true;
         return true;
     }},
    {"--scale", [](SessionConfig& c, const char* v,
                   std::string* e) { return read_int(v, &c.scale) || fail(e, "invalid --scale value"); }},
    {"--volume",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_int_in(v, 0, 100, &c.volume, e, "invalid --volume value (expected 0..100)");
     }},
    {"--view-width",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_int_in(v, 240, std::numeric_limits<int32_t>::max(), &c.view_width, e,
                            "invalid --view-width value (expected >= 240)");
     }},
    {"--widescreen",
     [](SessionConfig& c, const char* v, std::string* e) {
         int32_t n = 0;
         if (!read_int_in(v, 0, kWidescreenMax, &n, e, "invalid --widescreen value (expected >= 0)")) return false;
         c.view_width = 240 + 2 * n;
         return true;
     }},
    {"--sharp-filter",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_flag_bit(v, &c.sharp_filter, e, "invalid --sharp-filter value (expected 0 or 1)");
     }},
    {"--affine-filter",
     [](SessionConfig& c, const char* v, std::string* e) {
         return read_flag_bit(v, &c.affine_filter, e, "invalid --affine-filter value (expected 0 or 1)");
     }},
    {"--linear-filter",
     [](SessionConfig& c, const char* v, std::string* e) {
         int32_t n = 0;
         if (!read_int(v, &n)) return fail(e, "invalid --linear-filter value (expected 0 or 1)");
         c.linear_filter = n != 0;
         return true;
     }},
    {kGyroFlag,
     [](SessionConfig& c, const char* v, std::string* e) {
         float f = 0.0f;
         if (!parse_float_value(v, std::strlen(v), &f) || f < 0.25f || f > 4.0f) {
             return fail(e, "invalid --gyro-sensitivity value (expected 0.25..4.00)");
         }
         c.gyro_sensitivity = f;
         return true;
     }},
};

const SwitchOption* find_switch(const char* arg)
{
    for (const SwitchOption& s : kSwitches) {
        if (std::strcmp(s.name, arg) == 0) return &s;
    }
    return nullptr;
}

const ValueOption* find_value_option(const char* arg)
{
    for (const ValueOption& v : kValueOptions) {
        if (std::strcmp(v.name, arg) == 0) return &v;
    }
    return nullptr;
}

bool apply_value_option(const ValueOption& option, CliContext& ctx, SessionConfig* config)
{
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
    config->fullscreen = n < 0 ? 0 : (n > 2 ? 2 : n);
    return true;
}

}  // namespace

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
    if (!is_value_flag(flag)) {
        if (ctx.error != nullptr) {
            *ctx.error = std::string("internal: value flag ") + (flag ? flag : "") + " is missing from kCliValueFlags";
        }
        return nullptr;
    }
    if (ctx.index + 1 < ctx.argc) {
        ++ctx.index;
        const char* value = ctx.argv[ctx.index];
        return value != nullptr ? value : "";
    }
    if (ctx.error != nullptr) *ctx.error = std::string("missing value for ") + flag;
    return nullptr;
}

bool parse_int_value(const char* text, size_t length, int32_t* out)
{
    if (text == nullptr) return false;
    const std::string copy(text, length);
    const char* begin = copy.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 0);
    if (end == begin || end != begin + copy.size()) return false;
    // Beyond 32 bits is refused rather than clamped, so that no option
    // silently takes a limit other than the one typed.
    if (errno == ERANGE || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

bool parse_float_value(const char* text, size_t length, float* out)
{
    if (text == nullptr) return false;
    const std::string copy(text, length);
    const char* begin = copy.c_str();
    char* end = nullptr;
    const float v = std::strtof(begin, &end);
    if (end == begin || end != begin + copy.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

uint32_t parse_crc32_text(const std::string& text)
{
    size_t pos = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) pos = 2;
    if (pos >= text.size()) return 0;
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return 0;
        }
        value = value * 16 + digit;
        if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<uint32_t>(value);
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
            ++i;
        } else if (arg[0] != '\0' && arg[0] != '-') {
            config->config_path = arg;
        }
    }
}

bool cli_parse_options(int argc, const char* const* argv, SessionConfig* config, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] != nullptr ? argv[i] : "";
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

bool assemble_session_settings(int argc, const char* const* argv, const RunOptions& options, SessionSettings* out,
                               std::string* error, std::FILE* log)
{
    out->config = session_config_defaults(options);
    cli_prescan_config_path(argc, argv, &out->config);
    if (!load_session_config(&out->config, error)) return false;
    if (!cli_parse_options(argc, argv, &out->config, error)) return false;
    out->gyro_calibration = effective_gyro_calibration(options);
    if (log != nullptr) log_gyro_calibration(options, out->config.gyro_sensitivity, log);
    return true;
}

}  // namespace ostrel
