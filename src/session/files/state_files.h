// Savestates of the running session: the tools' record of it, loading a
// state file into it and the bookkeeping after a load, and the file names
// of the savestate slots and suspend files.
#pragma once

#include <string>

#include "tools/snapshot/snapshot.h"

namespace ostrel {

struct Session;
struct SessionConfig;

// The tools' savestate record of the running session.
SnapshotContext session_snapshot_context(Session& s);

// Loads a savestate file into the running session; on success the
// after-load bookkeeping follows (mixer reset, frame counter from the PPU,
// guest clock and fingerprint ring reset, load generation + 1).
bool session_load_state_file(Session& s, const std::string& path, std::string* error);
// The bookkeeping after every successful load into the running session; a
// rewind keeps the host mixer's voices playing.
void session_after_load(Session& s, bool reset_mixer);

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

}  // namespace ostrel
