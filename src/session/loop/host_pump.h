// The host pump (the window session's service routine for host input,
// hotkeys, savestate slots and suspend files) and the file names of the
// savestate slots and suspend files. Outside window mode the pump does
// nothing at all.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

struct SessionConfig;

// `path` with the extension of its last component replaced by `extension`
// (which includes its dot). A component "." or "..", or one whose only dot
// is its first character, has no extension and gets `extension` appended.
std::string replace_path_extension(const std::string& path, const std::string& extension);

// rom_path with ".state<slot>" (game.gba, slot 3 -> game.state3).
std::string savestate_slot_path(const SessionConfig& config, int slot);
// rom_path with ".suspend.state" / ".suspend.pending".
std::string suspend_state_path(const SessionConfig& config);
std::string suspend_pending_path(const SessionConfig& config);
// Removes the pending marker; a missing file is no error.
void suspend_clear_pending(const SessionConfig& config);

struct Session;

// One service pass; returns at once unless the session runs in window mode.
void host_pump(Session& s);

}  // namespace ostrel
