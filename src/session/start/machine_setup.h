// Machine set-up and boot of a session: the BIOS boot mode, the CPU back end, the extended view, the
// cartridge devices, the save file, the CPU reset and the boot itself.
#pragma once

#include <cstdint>
#include <string>

#include "session/record/run_options.h"
#include "session/record/session_config.h"

namespace gba {
class GbaMachine;
class GbaSaveMemory;
class GbaSolarSensor;
struct GbaRomHeader;
struct SaveConfig;
}  // namespace gba

namespace ostrel {

// Stack pointers of the CPU reset.
inline constexpr uint32_t kResetSp = 0x03007FE0;
inline constexpr uint32_t kResetSpUser = 0x03007F00;
inline constexpr uint32_t kResetSpIrq = 0x03007FA0;
inline constexpr uint32_t kResetCpsr = 0xD3;
inline constexpr uint32_t kCartridgeEntry = 0x08000000;

struct Session;

// The set-up from the bus's BIOS pointer to the self-heal identity, in
// order; false after printing the failure line (run_game then returns 1).
bool machine_setup(Session& s);

// The individual steps, in the order machine_setup runs them.
void machine_select_bios_mode(SessionConfig& config);
bool machine_select_cpu_backend(const SessionConfig& config);
// A program without translated code turns force-interpret on by default
// (OSTREL_FORCE_INTERP=1 when the user left it unset) and says so here; the
// backend selection then prints why.
void machine_note_default_force_interp(const char* program);
// Resize-driven and extended view: margins on the PPU, view_width and
// g_view_margin_max updated, the game's installer called for margins.
void machine_setup_view(Session& s);
void machine_attach_cartridge(Session& s);
// The save chip named by the header, the options and OSTREL_SAVE_TYPE, and
// the save file loaded into it (header.save_type and config.save_size
// updated).
bool machine_load_save(gba::GbaSaveMemory& save, SessionConfig& config, gba::GbaRomHeader& header);
// gba::save_config_build over the session's settings and OSTREL_SAVE_TYPE. A
// [save] size that does not fit the chosen type gets, after its message, the
// configuration file and line to fix.
bool session_save_config(uint32_t detected_type, const SessionConfig& config, gba::SaveConfig* out, std::string* error);
void machine_make_current(gba::GbaMachine& machine);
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
