// Writing the cartridge save memory to its save file without ever leaving a
// half-written file: the bytes go to "<save>.tmp" beside it (beside the file
// it points to when the save is a symbolic link), are synced to disk, and
// the temporary is renamed over the save in one step.
#pragma once

#include <string>

namespace gba {
class GbaSaveMemory;
}

namespace ostrel {

struct Session;
struct SessionConfig;

// Writes `save` to config.save_path (quiet silences the success line);
// `error`, when not null, receives the failure text.
// True when there was nothing to write (no save memory, no save_path, or a
// clean save memory) or the save file was written; false after a failure,
// whose line has been printed on standard error. Success clears the save
// memory's dirty flag and prints "save_flushed path=... size=..." unless
// quiet. Every failure keeps the previous save where it was and the new
// bytes in memory, still dirty; a failed open or write ends with ": " and the
// system's reason and removes the temporary, a failed rename keeps the new
// bytes in the temporary as well.
bool save_flush(gba::GbaSaveMemory& save, const SessionConfig& config, std::string* error);

// Which failures of the session's flush get their line.
enum class FlushReport {
    kEvery,     // each one
    kOnChange,  // not one that repeats the session's last failure word for word
};

// The session's flush: its machine's save memory, its settings, its error;
// Session::save_failure keeps the line of a failure until a flush works.
bool session_save_flush(Session& s, FlushReport report = FlushReport::kEvery);

// Why the save file at `save_path` could not be written, found by creating
// and removing a probe file in its folder; when that folder is still to be
// made, the first missing folder is made (and removed again) first: "<folder>
// is not a folder" for the nearest entry that exists, "<missing folder>
// cannot be created: <system reason>", or "<folder>: <system reason>"; empty
// when it can be written.
std::string save_folder_problem(const std::string& save_path);

// The temporary file used for `save_path`.
std::string save_temp_path(const std::string& save_path);

}  // namespace ostrel
