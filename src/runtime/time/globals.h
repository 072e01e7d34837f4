// The time layer's process-wide state: the lazy device scheduler, the bus
// interface's records, idle elision and the scheduler's session hook slots.
#ifndef OSTREL_RUNTIME_TIME_GLOBALS_H
#define OSTREL_RUNTIME_TIME_GLOBALS_H

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/stop_request.h"
#include "runtime/core/globals.h"

extern "C" {

// Optional read override (pc, addr, width, value, out); a non-zero result
// replaces the value with *out.
typedef int (*RuntimeReadHook)(uint32_t pc, uint32_t addr, uint32_t width, uint32_t value, uint32_t* out);

// g_runtime_pending_cycles, g_runtime_event_budget and the fast paths' gate
// (g_runtime_tick_credit, g_runtime_tick_armed, g_runtime_yield_flag) are
// declared with the fast paths in guest_time.h.
extern uint32_t g_runtime_dma_stolen;          // cycles DMA took from the CPU, not yet charged
extern int32_t g_runtime_in_sync;              // runtime_sync_devices is running
extern int32_t g_runtime_counting_only;        // counting-only mode (flow/dormant_modes.h)
extern const char* g_runtime_cycprobe_source;  // cycle-probe tag: "gen", "bridge" or "finterp"
extern uint64_t g_runtime_last_yield_vblank;   // vblank count at the last boundary the yield test took
extern uint64_t g_runtime_load_generation;     // grows by one with every snapshot load

extern uint64_t g_runtime_observable_accesses;    // accesses the guest could observe (idle elision compares)
extern uint32_t g_runtime_last_io_pc;             // R15 of the last guest read in the I/O region
extern uint32_t g_runtime_last_io_width;          // its width in bytes
extern uint32_t g_runtime_last_io_addr;           // its address
extern RuntimeReadHook g_runtime_read_hook;       // read override of the bus functions, or null
extern uint32_t g_runtime_memory_map_generation;  // grows by one with every fill of the inline memory map

extern uint64_t g_runtime_idle_skipped_iterations;  // loop iterations idle elision skipped
extern uint64_t g_runtime_idle_skipped_cycles;      // cycles they stood for
extern uint64_t g_runtime_idle_skip_ops;            // skips made
extern uint64_t g_runtime_vcount_spin_skips;        // skips of VCOUNT spins (the hang watchdog watches it)

// Arms the tick credit as a full tick would (the full yield test, once it
// has cleared the yield flag).
void runtime_rearm_tick_credit(void);

}  // extern "C"

// Ending a session. A stop is asked by a signal (platform/stop_request.h)
// or by the session (runtime_request_end, flow/yield.h: the window was
// closed, the debug server was told to quit); the yield test takes it at
// the next instruction outside an interrupt handler, as the main loop does
// between steps. A stop asked at two frame starts in a row, or a frame
// limit asked again a frame later (runtime_request_frame_stop), was given
// no such boundary (a handler that does not return): the end is forced, and
// every loop that may run without end (the interrupt handler loop, the
// bridge, a halt inside a handler) leaves where it is. Both clear with
// runtime_begin_session.
extern std::atomic<int32_t> g_runtime_end_request;  // the session asked to end; set from any thread
extern int32_t g_runtime_end_forced;                // every loop leaves: 0, or what forced it (below)
extern uint32_t g_runtime_stop_frame_starts;        // frame starts seen in a row with a stop asked

// What forced the end.
inline constexpr int32_t kEndForcedByFrameLimit = 1;
inline constexpr int32_t kEndForcedByStop = 2;

// The loops a forced end made leave, as bits of RuntimeForcedEnd::places.
inline constexpr uint32_t kForcedInCatchUp = 1;    // the devices' catch-up (DMA, timers)
inline constexpr uint32_t kForcedHalted = 2;       // a halt the CPU slept in
inline constexpr uint32_t kForcedInBridge = 4;     // the interpreter bridge, in an interrupt handler
inline constexpr uint32_t kForcedInHandler = 8;    // the interrupt handler loop
inline constexpr uint32_t kForcedBridgeHalt = 16;  // a halt inside a bridged interrupt handler

// Where a forced end found the guest: the loops it left, and R15 and the
// interrupt depth when the first of them left. Cleared with the session.
struct RuntimeForcedEnd {
    uint32_t places = 0;
    uint32_t pc = 0;
    uint32_t irq_depth = 0;
};
extern RuntimeForcedEnd g_runtime_forced_end;

// A loop leaves because the end is forced.
[[gnu::cold]] void runtime_note_forced_end(uint32_t place);

inline bool runtime_stop_asked()
{
    return g_runtime_end_request.load(std::memory_order_relaxed) != 0 || ostrel::stop_requested();
}

inline bool runtime_end_forced()
{
    return g_runtime_end_forced != 0;
}

// Settles the fast path's ticks and gives it `credit` cycles from here (at
// most 2^30: the credit is 32 bits wide and a tick adds less than 2^30);
// none while the yield flag is set.
inline void runtime_arm_tick_credit(int64_t credit)
{
    runtime_settle_ticks();
    if (g_runtime_yield_flag != 0) credit = 0;
    const int32_t c = static_cast<int32_t>(credit < (int64_t{1} << 30) ? credit : int64_t{1} << 30);
    g_runtime_tick_credit = c;
    g_runtime_tick_armed = c;
}

// Lowers the tick credit to the budget, for writers that shortened the budget.
inline void runtime_limit_tick_credit()
{
    runtime_settle_ticks();
    if (g_runtime_tick_credit > g_runtime_event_budget)
        runtime_arm_tick_credit(g_runtime_event_budget > 0 ? g_runtime_event_budget : 0);
}

// runtime_yield_pass_quietly (flow/yield.h), the yield test between the
// iterations idle elision runs itself; runtime_init.cpp fills it.
using RuntimeYieldQuietSlot = bool (*)(void);
extern RuntimeYieldQuietSlot g_runtime_yield_quiet_slot;

// Session hook slots the scheduler runs on the guest thread (set through
// flow/yield.h): every 8 ms from runtime_tick, when the PPU wraps to line 0,
// and at line 160 after the vblank DMA.
extern std::function<void()> g_runtime_periodic_hook;
extern std::function<void()> g_runtime_frame_start_hook;
extern std::function<void()> g_runtime_vblank_hook;

#endif  // OSTREL_RUNTIME_TIME_GLOBALS_H
