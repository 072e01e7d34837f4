// What a game shell hands to ostrel::run_game: the game's identity, the view
// features it has validated, input and assist defaults, and the callbacks
// through which the game's own code takes part in the session.
//
// The shell value-initialises one record (every field zero or null), fills in
// what its game needs and passes it by reference; run_game keeps that
// reference for the whole session, so the record must outlive the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/host_overlay.h"

namespace gba {
class GbaSolarSensor;
}

namespace ostrel {

struct GameFrameInfo;
struct TouchMapInput;
// Optional netplay host of the framework; nothing in this program supplies one.
struct NetplayHost;

// Appends `length` bytes of `text` to `reply`.
using ReplyAppendFn = void (*)(std::string* reply, const char* text, size_t length);

using ViewPreferencesFn = void (*)(uint8_t prefs[2]);
using ExtendedViewInstallerFn = void (*)(int32_t left_margin, int32_t right_margin);
using FrameHookFn = void (*)(const GameFrameInfo* info);
using TouchMapperFn = uint16_t (*)(const TouchMapInput* input);
using GameCommandFn = int (*)(const char* line, ReplyAppendFn append, std::string* reply);
using GameDiagnosticsFn = void (*)(ReplyAppendFn append, std::string* out);
// Brightness the light sensor should see when no hotkey override is active;
// the same call as the sensor's own level source.
using SolarLevelFn = uint8_t (*)(gba::GbaSolarSensor& sensor);

struct RunOptions {
    std::shared_ptr<NetplayHost> netplay_host;
    // Display name: window title and default game.toml short_name.
    const char* title = nullptr;
    // Expected ROM SHA-1 (40 lower-case hex digits); null or empty: no default.
    const char* rom_sha1 = nullptr;
    // Expected ROM CRC-32; 0 means not checked.
    uint32_t rom_crc32 = 0;
    // Expected BIOS SHA-1 (40 hex digits) of the game's release; null or
    // empty: the framework's built-in one.
    const char* bios_sha1 = nullptr;
    // Widest validated extended view; 240 or less: not opted in.
    uint16_t view_width_max = 0;
    uint16_t resize_width_max = 0;
    uint16_t resize_height_max = 0;
    uint8_t resize_capable = 0;
    uint8_t view_density_default = 0;
    // Wanted size of one game pixel in millimetres (below 0.05 counts as 0.05).
    float density_pixel_mm = 0.0f;
    // prefs[0]: keep the faithful 240x160 view; prefs[1]: top-align the view.
    ViewPreferencesFn view_preferences = nullptr;
    uint8_t resume_suspend = 0;
    uint8_t window_option = 0;
    uint8_t window_adaptive = 0;
    uint8_t title_fps = 0;
    // 1: rewind, fast-forward and slot loads follow the window's assist setting.
    uint8_t assist_tools_gate = 0;
    uint8_t assist_tools_default = 0;
    uint8_t fast_forward_default = 0;
    uint8_t rewind_seconds = 0;
    // Frames between rewind captures; 0 counts as 1.
    uint8_t rewind_interval_frames = 0;
    ExtendedViewInstallerFn extended_view_installer = nullptr;
    FrameHookFn frame_hook = nullptr;
    TouchMapperFn touch_mapper = nullptr;
    uint32_t touch_claims = 0;
    // > 0 shows the on-screen touch pad by default; -1 leaves it to the host.
    int32_t touch_pad_default = 0;
    PresentOverlayFn present_overlay = nullptr;
    GameCommandFn game_command = nullptr;
    GameDiagnosticsFn game_diagnostics = nullptr;
    uint8_t has_solar_sensor = 0;
    SolarLevelFn solar_level = nullptr;
    // Applied on top of the user's gyro sensitivity; not a positive finite
    // number counts as 1.0.
    float gyro_calibration = 0.0f;
    uint8_t log_gyro = 0;
};

}  // namespace ostrel
