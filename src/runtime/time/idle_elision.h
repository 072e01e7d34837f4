// Idle-loop and VCOUNT-spin elision: marked loop back-edges call
// runtime_idle_backedge (declared in runtime_arm.h); an iteration that changed
// no visible state and took as long as the previous one lets the runtime skip
// whole iterations up to the next device event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"

extern "C" {

// The totals of the exit report (g_runtime_idle_*, g_runtime_vcount_spin_skips)
// are declared in time/globals.h.

// Start-up (runtime initialiser): creates the loop-record map, then reads
// OSTREL_IDLE_ELISION (on unless exactly "0") and, when on, registers the
// exit report.
void runtime_idle_elision_startup(void);
// OSTREL_IDLE_ELISION, as read at start-up.
bool runtime_idle_elision_enabled(void);
// Number of loop records (sites).
size_t runtime_idle_site_count(void);
// Forgets every loop record (scheduler restore).
void runtime_idle_elision_clear(void);
// Prints the "[idle]" line when any cycles were skipped; registered at exit
// when idle elision is on.
void runtime_idle_report(void);

}  // extern "C"
