// The one record of settings a session works from, its built-in defaults and
// the values seeded from the game shell's RunOptions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "session/record/run_options.h"

namespace ostrel {

// Expected SHA-1 of the BIOS dump when nothing else names one: 40 lower-case
// hex digits, or empty when this build accepts any 16 KiB BIOS.
extern const char* const kBuiltinBiosSha1;

struct SessionConfig {
    std::string config_path = "game.toml";
    std::string short_name;
    std::string bios_path;
    std::string bios_sha1 = kBuiltinBiosSha1;
    uint32_t bios_crc32 = 0;
    // The resolved BIOS failed its digest check (it runs after a warning).
    bool bios_digest_failed = false;
    std::string rom_path;
    std::string rom_sha1;
    uint32_t rom_crc32 = 0;  // 0: not checked
    std::string save_path;
    std::optional<uint32_t> save_type;  // gba::GbaSaveType
    uint64_t save_size = 0;
    // "<configuration file>:<line>" of the [save] size in effect; empty when
    // none was given.
    std::string save_size_source;
    // Where bios_path and rom_path were given: "command line", or the name
    // of the configuration file that set them ("game.toml").
    std::string bios_path_source = "command line";
    std::string rom_path_source = "command line";
    int32_t steps = 0;  // meaningful only with steps_set
    int32_t frames = -1;
    int32_t scale = 3;
    int32_t tcp_port = 0;
    bool steps_set = false;
    bool frames_set = false;
    bool window_explicit = false;
    bool quiet = false;
    bool window = false;
    std::string dump_bmp;
    std::string dump_png;
    std::string load_state;
    std::string screen;
    int32_t fullscreen = 0;
    int32_t volume = 100;
    bool linear_filter = false;
    bool sharp_filter = false;
    bool affine_filter = false;
    float gyro_sensitivity = 0.25f;
    bool audio_shadow = false;
    bool bios_hle = false;
    bool bios_hle_keep_intro = false;
    int32_t bios_skip_intro = -1;  // -1 not given, 0 run the intro, 1 skip it
    int32_t view_width = 240;
    bool resize_view = false;
    bool touch_emulation = false;
    bool view_density = false;
    float view_zoom = 1.0f;
    int32_t tcp_observe_port = 0;
};

// The settings and the effective gyro calibration.
struct SessionSettings {
    SessionConfig config;
    float gyro_calibration = 1.0f;
};

// The same bytes with A-Z mapped to a-z.
std::string lowercase_string(std::string text);

// Built-in defaults, then the values the game shell supplies.
SessionConfig session_config_defaults(const RunOptions& options);

// RunOptions.gyro_calibration when it is a finite number above zero, else 1.0.
float effective_gyro_calibration(const RunOptions& options);

// With log_gyro set and a calibration other than 1.0, the one start-up line
// about the effective gyro sensitivity; nothing otherwise.
void log_gyro_calibration(const RunOptions& options, float gyro_sensitivity, std::FILE* out);

}  // namespace ostrel
