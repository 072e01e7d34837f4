// Trace files of a session: the guest memory change trace, the frame-phase
// timing ring and the sound dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "session/record/file_state.h"

namespace gba {
class GbaBus;
}

namespace ostrel {

// ---- Memory change trace ----------------------------------------------------

// OSTREL_WRAM_TRACE (file; empty: "ostrel_trace.jsonl"), _LO and _HI. False
// (trace off) when the variable is unset or the file cannot be opened.
bool wram_trace_setup(WramTrace* trace);

// Registers [base, base + size) when it overlaps [lo, hi].
void wram_trace_add_region(WramTrace& trace, uint32_t base, const uint8_t* live, uint64_t size);

// EWRAM, IWRAM, I/O registers, palette, VRAM and OAM of the bus, in that order.
void wram_trace_add_bus_regions(WramTrace& trace, gba::GbaBus& bus);

// One pass: a JSON line per changed byte inside [lo, hi] once a baseline
// exists, then the snapshot follows the live memory.
void wram_trace_diff(WramTrace& trace);

// ---- Frame-phase timing -----------------------------------------------------

// Steady-clock nanoseconds, the time base of frame_phase_record.
uint64_t frame_phase_now_ns();

// OSTREL_FRAME_PHASE names the CSV file; set and not empty turns timing on.
void frame_phase_setup(FramePhaseRing& ring);

// One frame's phases from the caller's time stamps (steady-clock ns).
void frame_phase_record(FramePhaseRing& ring, uint64_t frame, uint64_t t_start, uint64_t t_render, uint64_t t_present,
                        uint64_t t_audio, uint64_t t_pump, uint64_t t_end);
// The same with the compile-time counter given (the self-heal one by default).
void frame_phase_record_with(FramePhaseRing& ring, uint64_t frame, const uint64_t stamps[6], uint64_t compile_ns);

// Writes the CSV (oldest first, at most kFramePhaseEntries lines) when timing
// is on and something was recorded.
void frame_phase_dump(FramePhaseRing& ring);

// ---- Sound dump -------------------------------------------------------------

// OSTREL_AUDIO_DUMP names a file that takes the samples the window loop hands
// to the window: signed 16-bit little-endian mono at 65,536 Hz, after the
// rate conversion, the mod mixer and the speed factor, before the volume;
// nothing while fast-forwarding. They follow the guest's frames, not the
// audio device's clock. A file that cannot be opened is said once and the
// session runs without the dump.
void sound_dump_setup(SoundDump& dump);

// Appends `count` samples; a failed write is said once and ends the dump.
void sound_dump_write(SoundDump& dump, const int16_t* samples, size_t count);

// Closes the file; a close that fails is said on standard error.
void sound_dump_close(SoundDump& dump);

}  // namespace ostrel
