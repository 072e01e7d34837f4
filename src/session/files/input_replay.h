// Key traces ("# ostrel-keyinput-v1"): their replay in place of the
// player's keys and the recording of the keys a session sees. Keys are
// 10-bit active-low KEYINPUT values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "session/record/input_state.h"

namespace gba {
class GbaIo;
class GbaPpu;
}  // namespace gba

namespace ostrel {

inline constexpr const char* kInputTraceMagic = "# ostrel-keyinput-v1";
inline constexpr const char* kInputTraceColumns = "# frame,keyinput_active_low";
// A trace to replay is refused above this size (some four million key changes).
inline constexpr uint64_t kInputTraceMaxSize = uint64_t{64} << 20;

// ---- Replay -----------------------------------------------------------------

// Reads trace lines: empty lines and lines starting with '#' are skipped,
// every other line must scan as "%llu,0x%x" with a value of at most 0x3FF and
// a frame not below the previous one (text after the value is ignored; a
// trailing '\r' is accepted). False with the offending line in *bad_line.
bool parse_input_trace(std::istream& in, std::vector<ReplayEvent>* events, std::string* bad_line);

// The keys in force at `frame` (advancing the cursor); false while the first
// event's frame has not been reached, or when replay is off.
bool input_replay_keys(InputReplay& replay, uint64_t frame, uint16_t* keys);

// Applies the replay for the PPU's current frame to the host keys.
void input_replay_apply(InputReplay& replay, const gba::GbaPpu& ppu, gba::GbaIo& io);

// ---- Recording --------------------------------------------------------------

// Lines not yet in the file are written once this many frames have passed
// since the last write.
inline constexpr uint64_t kInputRecordWriteFrames = 60;

// Replaces the trace file with the two header lines, through a synced
// temporary and only over a regular file or a free name; false, with
// "<path>: <reason>" in *error, when that fails. A FIFO or a character
// device is written straight to instead, and a FIFO nobody reads yet keeps
// the lines until a reader opens it (the start never waits for one).
bool input_record_open(InputRecord* record, const std::string& path, std::string* error = nullptr);

// Adds "frame,0xKKKK" when `keys` (the effective KEYINPUT, masked to 10
// bits) differs from the last line added, or no line was added yet. Lines
// reach the file kInputRecordWriteFrames after the last write; a write that
// fails is reported once and tried again later.
void input_record_keys(InputRecord& record, uint64_t frame, uint16_t keys);

// Writes the lines not yet in the file; true when there were none or they
// were written, false with "<path>: <reason>" in *error. To a stream,
// without `wait`, only what it takes now: a FIFO without a reader or a full
// pipe keeps the rest for a later write and is not a failure; with `wait`,
// everything, waiting up to kStreamReaderWaitSeconds for a FIFO's reader.
// A stream that failed once fails every later write.
bool input_record_write(InputRecord& record, std::string* error, bool wait = false);
// input_record_write with `wait` that prints its failure ("could not write
// input trace").
bool input_record_flush(InputRecord& record);

}  // namespace ostrel
