// The runtime trace ring: the last 4096 notable guest events, dumped before
// every fatal stop, and the OSTREL_ABORT_* trip wires that watch it.
//
// RuntimeTraceEntry, the kind numbers and runtime_trace_event are declared in
// runtime_arm.h.
#ifndef OSTREL_RUNTIME_TRACE_H
#define OSTREL_RUNTIME_TRACE_H

#include <cstdint>

#include "runtime/runtime_arm.h"

inline constexpr uint32_t kRuntimeTraceRingSize = 4096;

// Kind 7 (call) sub-kinds, held in `aux`.
inline constexpr uint32_t kRuntimeTraceCallPush = 1;
inline constexpr uint32_t kRuntimeTraceCallReturnTop = 2;
inline constexpr uint32_t kRuntimeTraceCallReturnMiss = 3;
inline constexpr uint32_t kRuntimeTraceCallCancel = 4;
inline constexpr uint32_t kRuntimeTraceCallReturnDeep = 5;
inline constexpr uint32_t kRuntimeTraceCallEvict = 6;

extern "C" {

// True when OSTREL_RUNTIME_TRACE is on, or when any trip-wire switch (or
// OSTREL_TRACE_ON_DISPATCH_MISS) is set at all.
bool runtime_trace_wanted(void);
// Session start: empty the ring, zero g_runtime_cycles, re-read
// g_runtime_trace_on and g_runtime_insn_trace, empty the fingerprint ring.
void runtime_trace_reset(void);
// Prints the last min(n, count) events to standard error, oldest first.
void runtime_trace_dump(uint32_t n);
// Copies the last min(n, count) events, oldest first; 0 when dst is null, n
// is 0 or tracing is off.
uint32_t runtime_trace_copy_last(RuntimeTraceEntry* dst, uint32_t n);
// "dispatch", "exchange", ... ; "unknown" outside 1-8.
const char* runtime_trace_kind_name(uint32_t kind);
// Number of events the ring holds (saturates at 4096).
uint32_t runtime_trace_count(void);

}  // extern "C"

#endif  // OSTREL_RUNTIME_TRACE_H
