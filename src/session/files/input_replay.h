// Key traces ("# ostrel-keyinput-v1"): their replay in place of the
// player's keys and the recording of the keys a session sees. Keys are
// 10-bit active-low KEYINPUT values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// Creates (truncating) the trace file and writes the two header lines;
// false when it cannot be created.
bool input_record_open(InputRecord* record, const std::string& path);

// Writes "frame,0xKKKK" when `keys` (the effective KEYINPUT, masked to 10
// bits) differs from the last line written, or no line was written yet.
void input_record_keys(InputRecord& record, uint64_t frame, uint16_t keys);

}  // namespace ostrel
