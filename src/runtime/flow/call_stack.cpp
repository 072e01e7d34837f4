/*
 * Keeps a bounded array of guest return addresses: a push appends at the depth, and a return
 * searches down from the top and cuts the stack at its match, so inner calls that were skipped go
 * with it. The base is the floor for searching, cancelling and evicting, while the mark bounds the
 * entries that a full array may give up. Whatever lowers the depth also keeps the mark from
 * exceeding it. Session start and end empty the stack, and a restore replaces it whole.
 */
#include "runtime/flow/call_stack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/fatal_stop.h"
#include "runtime/core/profilers.h"
#include "runtime/core/trace.h"
#include "runtime/flow/dispatch.h"

extern "C" {

uint32_t g_runtime_call_stack[kRuntimeCallStackSize] = {};
uint32_t g_runtime_call_depth = 0;
uint32_t g_runtime_call_host_mark = 0;
uint32_t g_runtime_call_base = 0;
uint64_t g_runtime_call_evictions = 0;

}  // extern "C"

namespace {

constexpr uint32_t kOverflowDumpDepth = 96;

inline void trace_call(uint32_t pc, uint32_t addr, uint32_t value, uint32_t sub_kind)
{
    if (g_runtime_trace_on) runtime_trace_event(RUNTIME_TRACE_CALL, pc, addr, value, sub_kind);
}

// A mark left above the depth would count later pushes, which do have host frames, as evictable.
inline void lower_mark_to_depth()
{
    if (g_runtime_call_host_mark > g_runtime_call_depth) g_runtime_call_host_mark = g_runtime_call_depth;
}

bool is_power_of_two(uint64_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

// Full stack: drop the older half of the host-less entries above the base.
__attribute__((noinline)) void evict_host_less(uint32_t r)
{
    uint32_t base = g_runtime_call_base;
    uint32_t mark = g_runtime_call_host_mark;
    if (mark <= base) {
        std::fprintf(stderr, "runtime_arm: generated call-return stack overflow at return_pc=0x%08X\n", r);
        runtime_trace_dump(kOverflowDumpDepth);
        runtime_fatal_stop(g_cpu.R[15]);
    }
    // Rounds up so that one evictable entry still frees a slot: base 0 with mark 1 gives n = 1,
    // and mark 5 gives n = 3, leaving two.
    uint32_t n = (mark - base + 1) / 2;
    std::memmove(&g_runtime_call_stack[base], &g_runtime_call_stack[base + n],
                 (g_runtime_call_depth - base - n) * sizeof(uint32_t));
    g_runtime_call_depth -= n;
    g_runtime_call_host_mark -= n;
    ++g_runtime_call_evictions;
    // Reports evictions 1, 2, 4, 8 and so on, so a long run does not flood stderr.
    if (is_power_of_two(g_runtime_call_evictions)) {
        std::fprintf(stderr,
                     "runtime_arm: evicted %u host-less call-return entries at return_pc=0x%08X (eviction #%llu)\n", n,
                     r, static_cast<unsigned long long>(g_runtime_call_evictions));
    }
    trace_call(r, n, g_runtime_call_depth, kRuntimeTraceCallEvict);
}

}  // namespace

extern "C" {

void runtime_call_push_return(uint32_t return_address)
{
    uint32_t r = return_address & ~1u;
    if (g_runtime_call_depth >= kRuntimeCallStackSize) evict_host_less(r);
    g_runtime_call_stack[g_runtime_call_depth++] = r;
    trace_call(r, r, g_runtime_call_depth, kRuntimeTraceCallPush);
}

bool runtime_call_should_return(uint32_t pc)
{
    uint32_t p = pc & ~1u;
    uint32_t depth = g_runtime_call_depth;
    // Searching from the top makes the innermost of equal addresses win, as recursion needs. With
    // base 0 and entries A, B, C, a return to A ends at i = 0 and drops all three.
    for (uint32_t i = depth; i > g_runtime_call_base;) {
        --i;
        if (g_runtime_call_stack[i] != p) continue;
        trace_call(p, p, depth, i + 1 == depth ? kRuntimeTraceCallReturnTop : kRuntimeTraceCallReturnDeep);
        g_runtime_call_depth = i;
        lower_mark_to_depth();
        return true;
    }
    trace_call(p, depth != 0 ? g_runtime_call_stack[depth - 1] : 0xFFFFFFFFu, depth, kRuntimeTraceCallReturnMiss);
    return false;
}

void runtime_call_cancel_return(uint32_t return_address)
{
    // A cooperative unwind leaves the entry in place, because the call has not finished yet.
    if (runtime_take_pending_return()) return;
    uint32_t p = return_address & ~1u;
    uint32_t depth = g_runtime_call_depth;
    if (depth <= g_runtime_call_base || g_runtime_call_stack[depth - 1] != p) return;
    trace_call(p, p, depth, kRuntimeTraceCallCancel);
    g_runtime_call_depth = depth - 1;
    lower_mark_to_depth();
}

uint32_t runtime_call_depth(void)
{
    return g_runtime_call_depth;
}

const uint32_t* runtime_call_stack_entries(void)
{
    return g_runtime_call_stack;
}

void runtime_call_stack_restore(const uint32_t* values, uint32_t count)
{
    // An oversized list keeps its first, outermost values. The base is not touched here;
    // runtime_restore_context sets it after this call.
    uint32_t depth = count < kRuntimeCallStackSize ? count : kRuntimeCallStackSize;
    if (!values) depth = 0;
    // memmove: the bridge may hand back a prefix of the live entries.
    if (depth != 0) std::memmove(g_runtime_call_stack, values, depth * sizeof(uint32_t));
    g_runtime_call_depth = depth;
    g_runtime_call_host_mark = depth;
}

void runtime_begin_session(void* bus)
{
    (void)bus;
    g_runtime_end_request.store(0, std::memory_order_relaxed);
    g_runtime_end_forced = 0;
    g_runtime_forced_end = {};
    g_runtime_stop_frame_starts = 0;
    g_runtime_call_depth = 0;
    g_runtime_call_host_mark = 0;
    ostrel::sampler_note_session_begin();
}

void runtime_end_session(void)
{
    g_runtime_call_depth = 0;
    g_runtime_call_host_mark = 0;
    // The sampler's exit report runs after the session's PPU is gone.
    ostrel::sampler_note_session_end();
}

}  // extern "C"
