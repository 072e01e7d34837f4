// Yield decisions before every guest instruction, present-in-place, the four
// session hook slots and the hang watchdog.
//
// runtime_should_yield is declared in runtime_arm.h (translated code calls it
// before every instruction, after storing the instruction's address in R15).
// Its inline fast path (guest_time.h) answers false while the tick credit is
// positive (the yield flag is then clear); the full test below clears the
// flag and arms the credit only when nothing it watches is pending, and
// leaves the flag set after a true answer.
#ifndef OSTREL_RUNTIME_YIELD_H
#define OSTREL_RUNTIME_YIELD_H

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/flow/globals.h"
#include "runtime/runtime_arm.h"

// Session hook slots. The session fills them at start and empties them at
// exit; all run on the guest thread between two guest instructions.
//   present (g_runtime_present_hook, flow/globals.h): present-in-place at a
//     vblank boundary; true asks for an unwind to the main loop.
//   periodic, frame_start, vblank (time/globals.h): the scheduler's; from
//     runtime_tick at most every 8 ms (host event pump), when the PPU wraps
//     to line 0, and at line 160 after the vblank DMA.
//
// Replace a slot's content (an empty function empties it). The present-hook
// setter also clears g_runtime_unwind_requested and a pending frame stop.
void runtime_set_present_hook(std::function<bool()> hook);
void runtime_set_periodic_hook(std::function<void()> hook);
void runtime_set_frame_start_hook(std::function<void()> hook);
void runtime_set_vblank_hook(std::function<void()> hook);

inline constexpr uint32_t kRuntimePresentCallDepthDefault = 512;
inline constexpr uint32_t kRuntimeHangSecondsDefault = 4;

extern "C" {

// The yield test's state is declared in flow/globals.h: g_runtime_unwind_requested
// is set when the present hook asked for an unwind, and every later yield
// test answers true until runtime_set_present_hook is called again;
// g_runtime_present_calls_limited counts frames presented in place that
// still unwound because the call-return depth was at or above the limit;
// g_runtime_interp_hook_suppressed is non-zero while the force-interpret path
// asks the yield test to disregard g_runtime_interp_pc_hook.
// g_runtime_last_yield_vblank, g_runtime_vblank_starts at the last vblank
// boundary handled in USR or SYS mode, is part of the scheduler snapshot
// (time/globals.h).
//
// In counting-only mode runtime_should_yield answers from
// runtime_counting_only_should_yield (flow/dormant_modes.h) and then only
// refreshes the BIOS latch.

// Call-depth limit of present-in-place (OSTREL_PRESENT_IN_PLACE_CALL_DEPTH,
// 1-1023, else 512). Read once.
uint32_t runtime_present_call_depth_limit(void);

// A frame limit was reached: the next yield test in USR or SYS mode outside
// an interrupt handler answers true (once); until then the request waits in
// g_runtime_frame_stop_pending. Asked again while it still waits (the
// session's frame-start hook asks at every frame start past the limit), it
// forces the end (g_runtime_end_forced, time/globals.h).
void runtime_request_frame_stop(void);

// The session asks to end (the window was closed, the debug server was told
// to quit), as a stop signal does (time/globals.h). Any thread may call it.
void runtime_request_end(void);

// The full yield test where it would answer false without deciding
// anything (R15 lies outside the BIOS and nothing it watches is pending):
// clears the yield flag and arms the tick credit as it does, and returns
// true. Otherwise changes nothing and returns false.
bool runtime_yield_pass_quietly(void);

// With nothing the yield test watches pending, clears the yield flag and
// arms the tick credit as the full test then does (outside the BIOS), and
// returns true; otherwise changes nothing and returns false. For code that
// runs without yield tests (a bridged interrupt handler), so that its ticks
// take the fast path.
bool runtime_yield_rearm_if_quiet(void);

// Writes the hang report to standard error, hang_dump.log, hang_fp_tail.csv
// and hang_trace.csv in the working folder. Needs an active bus.
void runtime_hang_dump(void);

}  // extern "C"

namespace gba {
class GbaBus;
}

// After a forced end (time/globals.h): where the guest was, with its R15,
// what it was doing (the DMA channels whose transfer had not ended among
// it) and what forced the end, for one line on standard error. After an
// end that was not forced, the same when the guest was in IRQ mode entered
// a whole frame before; otherwise empty.
std::string runtime_forced_end_text(const gba::GbaBus* bus);

#endif  // OSTREL_RUNTIME_YIELD_H
