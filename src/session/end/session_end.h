// The end of a window or headless session: dumps, window close, the final
// save flush (whose result is the exit code), diagnostics, the final frame,
// the summary lines and the exit reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "session/record/session_config.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace ostrel {

struct Session;
struct SessionCounters;

// Runs the whole end in order and returns the exit code (0 when the final
// flush succeeded or had nothing to write and every requested final frame
// dump was written, else 1).
int session_end(Session& s);

// The one line on standard error that says the runtime had to force the
// end (the guest gave no point to stop at); nothing when it did not.
void report_forced_end(gba::GbaBus& bus);

// The summary lines, always printed.
void print_exit_summary(std::FILE* out, gba::GbaBus& bus, const gba::GbaPpu& ppu, const SessionCounters& counters);
// "vidregs ..." with the video registers read through the bus.
void print_vidregs(std::FILE* out, gba::GbaBus& bus);
// OSTREL_MMIO_DUMP: the captured I/O writes as CSV.
void mmio_capture_dump(const std::string& path);
// --dump-bmp / --dump-png of the final frame; false when a requested dump
// could not be written.
bool dump_final_frame(const SessionConfig& config, gba::GbaBus& bus, gba::GbaPpu& ppu);

}  // namespace ostrel
