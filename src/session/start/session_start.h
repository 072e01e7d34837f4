// The start of a session up to its machine: settings, BIOS and ROM, the
// default mode, the start-up lines, and the hand-off to a netplay host.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hardware/bios/bios_image.h"
#include "hardware/cart/save_type.h"
#include "session/record/run_options.h"
#include "session/record/session_config.h"

namespace ostrel {

// ---- Netplay hand-off -------------------------------------------------------

// What a netplay host receives instead of a local session.
struct NetplayRequest {
    const gba::GbaBiosImage* bios = nullptr;
    const std::vector<uint8_t>* rom = nullptr;
    std::string rom_sha1;
    std::string title;
    std::string screen;
    gba::SaveConfig save{};
    std::string save_path;
    std::string program_folder;
    std::string rom_path;
    std::string bios_path;
    int32_t scale = 3;
    int32_t fullscreen = 0;
    int32_t volume = 100;
    int32_t frame_limit = 0;  // 0: none
    bool linear_filter = false;
    bool sharp_filter = false;
    uint8_t title_fps = 0;
    bool affine_filter = false;
};

struct NetplayHost {
    uint8_t enabled = 0;
    std::function<int(const NetplayRequest&)> session_entry;
};

bool netplay_active(const RunOptions& options);

// ---- Start-up ---------------------------------------------------------------

struct Session;

// Header text (title, game code) for a line of key=value pairs: '"' and '\\'
// behind a backslash, control and non-ASCII bytes as \xNN.
std::string escaped_header_text(const std::string& text);

// Default mode: with no run limit and no TCP port a window when one can be
// opened (quiet), else exactly one frame. `window_available` is asked only
// when the choice depends on it, so a run whose mode is given never starts
// SDL's video.
void select_default_mode(SessionConfig& config, bool netplay, bool (*window_available)());

// Everything up to the machine's construction, in order: settings, BIOS and
// ROM resolution, default mode, BIOS image, ROM image, size, digest and
// header checks, then the start-up lines. Empty when the session goes on to
// build its machine; else the session's result: 1 after the failure line
// has been printed, or the netplay host's result after a hand-off.
std::optional<int> session_startup(Session& s, int argc, char** argv);

}  // namespace ostrel
