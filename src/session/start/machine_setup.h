// Machine construction, view set-up and boot of a session: the bus and the
// PPU, the BIOS boot mode, the CPU back end, the extended view, the
// cartridge devices, the save file, the CPU reset and the boot itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/run_options.h"
#include "session/start/session_config.h"
#include "tools/tools_stubs.h"

namespace gba {
class GbaBiosImage;
class GbaBus;
class GbaPpu;
class GbaSolarSensor;
struct GbaRomHeader;
}  // namespace gba

extern "C" {
// The larger of the view's left and right margins.
extern uint32_t g_view_margin_max;
// Solar sensor override: -1 none, else 0..8 selects a brightness.
extern int32_t g_solar_override_level;
}

namespace ostrel {

// Brightness of each solar override level.
inline constexpr uint8_t kSolarOverrideLevels[9] = {0, 8, 16, 24, 31, 63, 95, 127, 159};

// Stack pointers of the CPU reset.
inline constexpr uint32_t kResetSp = 0x03007FE0;
inline constexpr uint32_t kResetSpUser = 0x03007F00;
inline constexpr uint32_t kResetSpIrq = 0x03007FA0;
inline constexpr uint32_t kResetCpsr = 0xD3;
inline constexpr uint32_t kCartridgeEntry = 0x08000000;

// Set-up decisions later steps read.
struct SessionFlags {
    bool ws_wip = false;                   // OSTREL_WS_WIP
    bool resize_view_enabled = false;      // the resize-driven view runs
    bool density = false;                  // the density-driven view is on
    bool extended_view_installed = false;  // the game's installer was called
    bool direct_boot = false;
};

// Counters of the session (all in run_game's frame).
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

// What run_one_step works on.
struct GuestStepContext {
    gba::GbaBus* bus = nullptr;
    uint32_t* step_halted_cycles = nullptr;
    uint64_t* halted_step_count = nullptr;
    uint64_t* halted_cycle_count = nullptr;
    uint64_t* step_count = nullptr;
    uint64_t* step_frame = nullptr;
    gba::GbaPpu* ppu = nullptr;
};

GuestStepContext make_step_context(gba::GbaBus& bus, gba::GbaPpu& ppu, SessionCounters& counters);

// From which every savestate save or load builds its SnapshotContext.
struct SnapshotTemplate {
    gba::GbaBus* bus = nullptr;
    gba::GbaPpu* ppu = nullptr;
    const std::string* rom_sha1 = nullptr;
    uint64_t* steps = nullptr;
    uint64_t* cycles = nullptr;
    uint64_t* frames = nullptr;

    SnapshotContext context() const;
};

// Loads a savestate file into the running session; on success the
// after-load bookkeeping follows (mixer reset, frame counter from the PPU,
// guest clock and fingerprint ring reset, load generation + 1).
bool session_load_state_file(const SnapshotTemplate& snapshot, const std::string& path, std::string* error);

SnapshotTemplate make_snapshot_template(gba::GbaBus& bus, gba::GbaPpu& ppu, const std::string& rom_sha1,
                                        SessionCounters& counters);

// Everything the machine set-up reads and writes; all of it lives in
// run_game's frame.
struct MachineSetup {
    const RunOptions& options;
    SessionConfig& config;
    std::string& error;
    const gba::GbaBiosImage& bios;
    std::vector<uint8_t>& rom;
    const std::string& rom_sha1;
    gba::GbaRomHeader& header;
    gba::GbaBus& bus;
    gba::GbaPpu& ppu;
    SessionFlags& flags;
};

// The set-up from the bus's BIOS pointer to the self-heal identity, in
// order; false after printing the failure line (run_game then returns 1).
bool machine_setup(MachineSetup& setup);

// The individual steps, in the order machine_setup runs them.
void machine_select_bios_mode(SessionConfig& config);
bool machine_select_cpu_backend(const SessionConfig& config);
// Resize-driven and extended view: margins on the PPU, view_width and
// g_view_margin_max updated, the game's installer called for margins.
void machine_setup_view(MachineSetup& setup);
void machine_attach_cartridge(MachineSetup& setup);
bool machine_load_save(MachineSetup& setup);
void machine_make_current(gba::GbaBus& bus, gba::GbaPpu& ppu);
void machine_reset_cpu();
// Direct boot or the BIOS intro; returns whether it booted directly.
bool machine_boot(const SessionConfig& config);

// The solar sensor's level callback of the session.
uint8_t solar_level_source(gba::GbaSolarSensor& sensor);
// The game's level function used when no override is set (null: dark).
void set_session_solar_level(SolarLevelFn fn);

// rom_path with its extension replaced by ".sav".
std::string default_save_path(const std::string& rom_path);

}  // namespace ostrel
