// The record of one running session: its settings, its images, the machine
// and everything the loop, the frame work, the host pump and the end work
// on. run_game keeps it in its stack frame; the rooms take it by reference.
// It is built from the record's own headers alone, so every stage of the
// session can include it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/bios/bios_image.h"
#include "hardware/cart/rom_header.h"
#include "hardware/machine.h"
#include "host/host_window.h"
#include "session/record/audio_rate.h"
#include "session/record/file_state.h"
#include "session/record/frame_pacer.h"
#include "session/record/input_state.h"
#include "session/record/loop_state.h"
#include "session/record/run_options.h"
#include "session/record/session_config.h"

extern "C" {
// The larger of the view's left and right margins.
extern uint32_t g_view_margin_max;
// Solar sensor override: -1 none, else 0..8 selects a brightness.
extern int32_t g_solar_override_level;
}

namespace ostrel {

// Brightness of each solar override level.
inline constexpr uint8_t kSolarOverrideLevels[9] = {0, 8, 16, 24, 31, 63, 95, 127, 159};

// The checked BIOS and ROM of a session.
struct StartupImages {
    gba::GbaBiosImage bios;
    std::vector<uint8_t> rom;
    std::string rom_sha1;  // 40 lower-case hex digits
    gba::GbaRomHeader header;
};

// Set-up decisions later steps read.
struct SessionFlags {
    bool ws_wip = false;                   // OSTREL_WS_WIP
    bool resize_view_enabled = false;      // the resize-driven view runs
    bool density = false;                  // the density-driven view is on
    bool extended_view_installed = false;  // the game's installer was called
    bool direct_boot = false;
};

// Counters of the session.
struct SessionCounters {
    uint64_t step_count = 0;
    uint64_t halted_cycle_count = 0;
    uint64_t step_frame = 0;
    uint64_t halted_step_count = 0;
    uint32_t step_halted_cycles = 0;
    int32_t frames_presented = 0;
    uint64_t last_presented_frame = 0;
    // Used only by the debug callbacks.
    uint64_t debug_frames_run = 0;
    uint64_t debug_steps_run = 0;
};

// State of the main loop, shared with the frame work and the host pump.
struct LoopState {
    bool quit_requested = false;
    bool paused = false;
    bool fast_forward_active = false;
    int32_t fast_forward_multiplier = 4;
    uint64_t step_limit = UINT64_MAX;
    uint64_t start_frame = 0;
    uint64_t last_flush_frame = 0;
    bool flush_retry_noted = false;  // the periodic flush has said how it retries
    uint64_t last_trace_frame = 0;
    uint64_t last_sidecar_frame = UINT64_MAX;
    uint32_t pump_counter = 0;
    uint64_t steps_run = 0;  // the loop's own step index when it ended
};

struct Session {
    explicit Session(const RunOptions& o) : options(o) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Empties every hook slot the session filled and drops the machine.
    ~Session();

    const RunOptions& options;
    std::string program_path;
    SessionSettings settings;
    std::string error;
    StartupImages images;
    std::optional<gba::GbaMachine> machine;
    SessionFlags flags;
    SessionCounters counters;
    WramTrace trace;
    bool replay_flag = false;           // OSTREL_INPUT_REPLAY names a file: the touch mapper stays out
    HostWindow* host_window = nullptr;  // the window once it is open
    HostWindow window;
    std::vector<uint8_t> frame_buffer;
    FrameDumpSettings dump;
    FramePhaseRing phase;
    SoundDump sound_dump;
    std::optional<FramePacer> pacer;
    AudioRateConverter audio_rate;  // the sound unit's samples to the host rate
    SessionInput input;
    uint64_t pump_count = 0;  // host-pump passes served in window mode
    HostPumpState pump;
    uint64_t paused_presents = 0;  // frames re-shown while paused
    LoopState loop;
    bool present_in_place = false;
    bool suspend_saved_at_exit = false;
    // The line of the last save flush that failed; empty once one works.
    std::string save_failure;
    // Observe mode: the server beside the window, its mailbox and the
    // guest values the emulation thread publishes for it.
    ObserveMailbox mailbox;
    std::unique_ptr<ObserveServer> observe;
    GuestStatusCopy status_copy;

    SessionConfig& config() { return settings.config; }
    const SessionConfig& config() const { return settings.config; }
    gba::GbaBus& bus() { return machine->bus; }
    gba::GbaPpu& ppu() { return machine->ppu; }
    const gba::GbaPpu& ppu() const { return machine->ppu; }
};

// Stops the observe server: shuts the mailbox, stops and joins the server;
// nothing when none runs.
void observe_server_stop(Session& s);

// The process-wide hooks a session must never inherit.
void clear_session_entry_hooks();
// The guest-code hooks emptied on every return from run_game.
void clear_session_exit_hooks();

}  // namespace ostrel
