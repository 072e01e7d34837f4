// Two optional profilers, both writing to standard error only:
//   - the sampling profiler (OSTREL_SAMPLE): a thread of its own reads the
//     guest pc every 250 us and counts each address; it reports the hottest
//     addresses with their function names periodically
//     (OSTREL_SAMPLE_LIVE_SECONDS) and once at exit;
//   - the phase profiler (OSTREL_PHASE_PROF): host time of the scanline
//     renderer, timed by the scheduler, reported at exit.
#pragma once

#include <cstdint>

extern "C" {

// The sampler thread's body: sample until the running flag is cleared.
void sampler_thread(void);
// Prints the current report tagged with name ("live", "exit"; "dump" for
// null): a header line and the 30 hottest addresses. Prints nothing when no
// sample was taken, or when called from another thread while the sampler
// runs (the sample map belongs to the sampler thread).
void sample_report(const char* name);
// Registered with atexit when the thread starts: clears the running flag,
// joins the thread and prints the "exit" report.
void sampler_stop_and_report(void);
// "[phase] render_scanline: ..." from the scheduler's counters; registered
// with atexit at start-up when phase profiling is on.
void phase_profile_report(void);

}  // extern "C"

namespace ostrel {

inline constexpr uint32_t kSampleIntervalMicros = 250;
inline constexpr uint32_t kSampleReportLines = 30;

// Start-up steps of the runtime initialiser: OSTREL_PHASE_PROF (and the
// exit report), and the sampler's empty thread state and sample map.
void phase_profiler_init();
void sampler_init();

// From runtime_set_active_bus: reads OSTREL_SAMPLE (any value, even "0",
// means on) once per process and starts the thread the first time only.
void sampler_maybe_start();
bool sampler_running();

// One sample: counts the current guest pc. The thread's step; with the
// thread stopped, also usable by whoever owns the map then.
void sampler_take_sample();
void sampler_clear_samples();

// Session start and end (runtime_begin_session / runtime_end_session): the
// exit report prints the guest and PPU values copied at the last session
// end, since the session's PPU is gone by then.
void sampler_note_session_begin();
void sampler_note_session_end();

}  // namespace ostrel
