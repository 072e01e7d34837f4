/* The clock tick and the yield test of translated code.
 * Belongs to the translated-code interface: runtime_arm.h includes it at this
 * point of its declarations; include runtime_arm.h, not this file.
 *
 * runtime_tick and runtime_should_yield are the complete decisions, out of
 * line. Each has an inline fast path beside it, which C reaches under the
 * same names through the macros below; C++ sources get them by defining
 * OSTREL_GUEST_FAST_PATHS, or by calling the _fast forms. Generated text
 * has forms of its own that work on a copy of the credit in a local of each
 * translated function (guest_locals.h), with the same answers.
 *
 *   runtime_tick_fast: spends the tick credit (cycles the fast path may
 *   still count before a full tick); the full tick runs instead when the
 *   credit would run out. A tick of 0 cycles does nothing. The cycles it
 *   counts reach the clock (g_runtime_cycles), the budget (cycles left
 *   before the next device event), the pending cycles and the fast-cycle
 *   count only when runtime_settle_ticks runs: every reader of those on the
 *   guest thread calls it first (runtime_guest_clock settles and reads). The
 *   full tick settles, does the device catch-up, the periodic hook, the DMA
 *   steal and the interrupt test, and sets the yield flag.
 *
 *   The credit is positive only while the yield flag is clear: whatever sets
 *   the flag zeroes the credit, and the full yield test arms it again when
 *   it clears the flag (runtime_rearm_tick_credit): 0 (every tick in full)
 *   while an interrupt is takeable, DMA cycles wait, counting-only or
 *   shadow-run mode is on, the cycle probe is on or no bus or PPU is set;
 *   else the budget, or less when the periodic check comes first.
 *
 *   runtime_should_yield_fast: false while the credit is positive (so the
 *   yield flag is clear) and R15 is outside the BIOS. After a fast tick the
 *   compiler knows the credit is positive, so between two fast ticks the
 *   test costs translated code nothing. The full test clears the flag only
 *   when nothing it watches is pending (halt, break address, a vblank
 *   boundary, unwind or stop request, the interpreter hook, counting-only
 *   mode, the watchdog, the instruction trace); every full tick and every
 *   device catch-up set it.
 *
 *   runtime_should_yield_counted: the yield test of overlays and of
 *   translated code outside generated text, which also counts the
 *   instruction it lets run in g_runtime_translated_insns (the session
 *   summary's translated_insns is their sum). The counter is chosen by the
 *   instruction's address, which the compiler knows there, so that an
 *   instruction's increment does not wait for the one before it. Generated
 *   text counts in its locals (guest_locals.h).
 *
 *   runtime_insn_trace_fast: the trace test of translated code. The flag
 *   stays set while g_runtime_insn_trace is on, so a positive credit
 *   answers no; translated code (C) reaches it under the name
 *   g_runtime_insn_trace.
 *
 * Whatever may make an interrupt takeable outside a device catch-up calls
 * runtime_request_full_checks: I/O writes (runtime_io_resync), changes of
 * the CPSR's I bit or mode, mode switches of the runtime, writers of the
 * shadow-run switch, the break address or the instruction trace, and a
 * snapshot load. */
#ifndef OSTREL_RUNTIME_GUEST_TIME_H
#define OSTREL_RUNTIME_GUEST_TIME_H

extern int64_t g_runtime_event_budget;      /* cycles left before the next device event */
extern uint64_t g_runtime_pending_cycles;   /* counted, not yet applied to the devices */
extern uint64_t g_runtime_fast_tick_cycles; /* cycles the fast path counted, as settled */
extern int32_t g_runtime_tick_credit;       /* cycles the fast path may still count */
extern int32_t g_runtime_tick_armed;        /* the credit when last armed or settled */
extern int32_t g_runtime_yield_flag;        /* non-zero: the next yield test runs in full */
#define RUNTIME_TRANSLATED_COUNTERS 8u
extern uint64_t g_runtime_translated_insns[RUNTIME_TRANSLATED_COUNTERS]; /* instructions translated code ran */

void(runtime_tick)(uint32_t cycles);
bool(runtime_should_yield)(void);

#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_GUEST_LIKELY(x) __builtin_expect(!!(x), 1)
#define OSTREL_GUEST_INLINE static inline __attribute__((always_inline))
#define OSTREL_GUEST_ASSUME(x)             \
    do {                                   \
        if (!(x)) __builtin_unreachable(); \
    } while (0)
#else
#define OSTREL_GUEST_ASSUME(x) ((void)0)
#define OSTREL_GUEST_LIKELY(x) (x)
#define OSTREL_GUEST_INLINE static inline
#endif

OSTREL_GUEST_INLINE void runtime_tick_fast(uint32_t cycles)
{
    /* No overflow: the credit is at most 2^30 and a tick is smaller. */
    const int32_t left = g_runtime_tick_credit - (int32_t)cycles;
    if (OSTREL_GUEST_LIKELY(left > 0)) {
        g_runtime_tick_credit = left;
        return;
    }
    /* A tick of 0 (after a call returns) charges nothing in any mode. */
    if (cycles != 0u) (runtime_tick)(cycles);
}

/* Moves the cycles the fast path counted since the credit was armed into the
 * clock, the budget, the pending cycles and the fast-cycle count. */
OSTREL_GUEST_INLINE void runtime_settle_ticks(void)
{
    const int64_t used = (int64_t)g_runtime_tick_armed - g_runtime_tick_credit;
    g_runtime_tick_armed = g_runtime_tick_credit;
    g_runtime_cycles += (uint64_t)used;
    g_runtime_event_budget -= used;
    g_runtime_pending_cycles += (uint64_t)used;
    g_runtime_fast_tick_cycles += (uint64_t)used;
}

/* The clock with every counted cycle in it. */
OSTREL_GUEST_INLINE uint64_t runtime_guest_clock(void)
{
    runtime_settle_ticks();
    return g_runtime_cycles;
}

OSTREL_GUEST_INLINE bool runtime_should_yield_fast(void)
{
    if (OSTREL_GUEST_LIKELY(g_runtime_tick_credit > 0 && g_cpu.R[15] >= 0x4000u)) return false;
    return (runtime_should_yield)();
}

OSTREL_GUEST_INLINE bool runtime_should_yield_counted(void)
{
    if (runtime_should_yield_fast()) return true;
    ++g_runtime_translated_insns[(g_cpu.R[15] >> 1) & (RUNTIME_TRANSLATED_COUNTERS - 1u)];
    return false;
}

OSTREL_GUEST_INLINE int runtime_insn_trace_fast(void)
{
    return g_runtime_tick_credit <= 0 && g_runtime_insn_trace != 0;
}

/* The next tick runs in full (interrupt test, DMA steal) and so does the
 * next yield test. */
OSTREL_GUEST_INLINE void runtime_request_full_checks(void)
{
    runtime_settle_ticks();
    g_runtime_tick_credit = 0;
    g_runtime_tick_armed = 0;
    g_runtime_yield_flag = 1;
}

/* Generated text has its own forms of these names (guest_locals.h). */
#if defined(OSTREL_GUEST_FAST_NAMES) && !defined(OSTREL_GUEST_LOCAL_NAMES)
#define runtime_tick(cycles) runtime_tick_fast(cycles)
#define runtime_should_yield() runtime_should_yield_counted()
#define g_runtime_insn_trace runtime_insn_trace_fast()
#endif

#endif /* OSTREL_RUNTIME_GUEST_TIME_H */
