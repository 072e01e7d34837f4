// The framework's entry point: one call runs one whole game session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hardware/bios/bios_image.h"
#include "hardware/cart/rom_header.h"
#include "hardware/cart/save_type.h"
#include "session/run_options.h"
#include "session/start/command_line.h"

namespace ostrel {

// Assembles the settings, finds and checks the BIOS and the ROM, builds and
// boots the machine, runs it (TCP, window or headless) and tears it down.
// argv[0] is the program path (its folder holds bios.cfg and rom.cfg).
// Returns 0 after a session whose final save flush succeeded, 1 on any
// start-up failure, a failed final flush or a final frame dump that could
// not be written. `options` must outlive the call.
// The machine lives in this call's stack frame: call it on a thread with
// several MiB of stack.
int run_game(int argc, char** argv, const RunOptions& options);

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

// The process-wide hooks a session must never inherit.
void clear_session_entry_hooks();
// The guest-code hooks emptied on every return from run_game.
void clear_session_exit_hooks();

// The checked BIOS and ROM of a session.
struct StartupImages {
    gba::GbaBiosImage bios;
    std::vector<uint8_t> rom;
    std::string rom_sha1;  // 40 lower-case hex digits
    gba::GbaRomHeader header;
};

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
