/*
 * Records runtime events, each with a register snapshot, in a ring that overwrites its oldest
 * entries, and stops the process when an event matches a trip wire. runtime_trace_event fills a
 * slot, advances the ring and only then tests the entry; a match dumps the newest entries and ends
 * in runtime_fatal_stop. The dump and copy functions read the ring back oldest first. The ring and
 * the wires are plain process-wide state without locking. The wire settings are read once, while a
 * reset reads the recording switch again.
 */
#include "runtime/core/trace.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/env_switch.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/core/globals.h"
#include "runtime/core/symbols.h"

namespace {

// Wraps an index with a single AND, which is correct only for a power-of-two size.
constexpr uint32_t kRingMask = kRuntimeTraceRingSize - 1;
static_assert((kRuntimeTraceRingSize & kRingMask) == 0, "ring size is a power of two");

constexpr uint32_t kFatalDumpDepth = 96;
constexpr uint32_t kTripDumpDepth = 160;

struct TraceRing {
    RuntimeTraceEntry* entries = nullptr;  // allocated zero-filled on first use, never freed
    uint32_t head = 0;                     // next slot
    uint32_t count = 0;                    // saturates at the ring size
    uint32_t events = 0;                   // last seq handed out
};

TraceRing g_ring;

// Trip wires, read from the environment the first time an event is recorded.
struct TripWires {
    bool bios_write = false;
    // An empty optional means the wire is off; write_min_frame and write_value only narrow this
    // one.
    std::optional<uint64_t> write_addr;
    uint64_t write_min_frame = 0;
    std::optional<uint64_t> write_value;
    uint32_t write_dump_depth = kTripDumpDepth;
    bool read_high = false;
    bool branch_countdown_on = false;
    // Branches that may still pass: a start value of 2 lets two through and stops on the third.
    uint64_t branches_left = 0;
    std::optional<uint64_t> branch_pc;
};

TripWires read_trip_wires()
{
    TripWires w;
    w.bios_write = ostrel::env_is_set("OSTREL_ABORT_ON_BIOS_WRITE");
    w.write_addr = ostrel::env_number("OSTREL_ABORT_ON_MEM_WRITE_ADDR");
    w.write_min_frame = ostrel::env_number("OSTREL_ABORT_ON_MEM_WRITE_MIN_FRAME").value_or(0);
    w.write_value = ostrel::env_number("OSTREL_ABORT_ON_MEM_WRITE_VALUE");
    uint64_t depth = ostrel::env_number("OSTREL_TRACE_DUMP_DEPTH").value_or(0);
    // A missing or zero depth keeps the default of 160. Larger values are clamped, because a plain
    // cast would turn 0x100000000 into 0.
    if (depth != 0) w.write_dump_depth = depth > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(depth);
    w.read_high = ostrel::env_is_set("OSTREL_ABORT_ON_MEM_READ_HIGH");
    // A negative count leaves the countdown off, while 0 stops on the first branch.
    if (auto n = ostrel::env_decimal("OSTREL_ABORT_AFTER_BRANCHES"); n && *n >= 0) {
        w.branch_countdown_on = true;
        w.branches_left = static_cast<uint64_t>(*n);
    }
    w.branch_pc = ostrel::env_number("OSTREL_ABORT_ON_BRANCH_PC");
    return w;
}

TripWires& trip_wires()
{
    // Initialised on the first call only, so later environment changes go unseen and the branch
    // countdown carries on across runtime_trace_reset.
    static TripWires wires = read_trip_wires();
    return wires;
}

bool ensure_ring()
{
    if (!g_ring.entries) {
        // If the allocation fails, the event is dropped and the next one tries again.
        g_ring.entries = static_cast<RuntimeTraceEntry*>(std::calloc(kRuntimeTraceRingSize, sizeof(RuntimeTraceEntry)));
    }
    return g_ring.entries != nullptr;
}

// " <name+0xOFF>" for a function, or "" when the lookup finds nothing.
void function_suffix(uint32_t pc, char* out, size_t size)
{
    int32_t offset = 0;
    const char* name = guest_symbol_lookup(pc, &offset);
    if (name) {
        std::snprintf(out, size, " <%s+0x%X>", name, static_cast<unsigned>(offset));
    } else {
        out[0] = '\0';
    }
}

void region_suffix(uint32_t addr, char* out, size_t size)
{
    uint32_t offset = 0;
    const char* name = guest_region_lookup(addr, &offset);
    if (name) {
        std::snprintf(out, size, " <%s+0x%X>", name, offset);
    } else {
        out[0] = '\0';
    }
}

[[noreturn]] void trip(uint32_t depth, uint32_t pc)
{
    // The dump has to come first, since the fatal stop does not return.
    runtime_trace_dump(depth);
    runtime_fatal_stop(pc);
}

void check_mem_write(const RuntimeTraceEntry& e, TripWires& w)
{
    // Tested ahead of the address wire, so the frame and value filters below do not hold back a
    // BIOS stop.
    if (w.bios_write && e.addr <= 0x3FFF) {
        std::fprintf(stderr, "runtime_trace: generated BIOS-region write pc=0x%08X addr=0x%08X value=0x%08X width=%u\n",
                     e.pc, e.addr, e.value, e.aux);
        trip(kFatalDumpDepth, e.pc);
    }
    // Only the start address of the write is compared: a 4-byte write at 0x03000000 does not trip
    // a wire set on 0x03000002.
    if (!w.write_addr || e.addr != *w.write_addr) return;
    if (g_runtime_vblank_starts < w.write_min_frame) return;
    if (w.write_value && e.value != static_cast<uint32_t>(*w.write_value)) return;
    char fn[160];
    char region[160];
    function_suffix(e.pc, fn, sizeof(fn));
    region_suffix(e.addr, region, sizeof(region));
    std::fprintf(stderr,
                 "runtime_trace: mem-write-addr abort pc=0x%08X%s addr=0x%08X%s value=0x%08X width=%u (vblanks=%llu)\n",
                 e.pc, fn, e.addr, region, e.value, e.aux, static_cast<unsigned long long>(g_runtime_vblank_starts));
    trip(w.write_dump_depth, e.pc);
}

void check_branch(const RuntimeTraceEntry& e, TripWires& w)
{
    if (w.branch_countdown_on) {
        // Tested before the decrement, so the unsigned counter never goes below 0.
        if (w.branches_left == 0) {
            std::fprintf(stderr, "runtime_trace: branch abort at pc=0x%08X target=0x%08X\n", e.pc, e.addr);
            trip(kFatalDumpDepth, e.pc);
        }
        --w.branches_left;
    }
    // Matches the address of the branch itself, not its target.
    if (w.branch_pc && e.pc == *w.branch_pc) {
        std::fprintf(stderr, "runtime_trace: branch-pc abort at pc=0x%08X target=0x%08X\n", e.pc, e.addr);
        trip(kTripDumpDepth, e.pc);
    }
}

void check_trip_wires(const RuntimeTraceEntry& e)
{
    TripWires& w = trip_wires();
    switch (e.kind) {
    case RUNTIME_TRACE_MEM_WRITE: check_mem_write(e, w); break;
    case RUNTIME_TRACE_MEM_READ:
        // The lowest address that trips is 0x0E000000, where cartridge save memory starts on the
        // GBA.
        if (w.read_high && e.addr > 0x0DFFFFFF) {
            std::fprintf(stderr, "runtime_trace: high mem-read abort pc=0x%08X addr=0x%08X value=0x%08X width=%u\n",
                         e.pc, e.addr, e.value, e.aux);
            trip(kTripDumpDepth, e.pc);
        }
        break;
    case RUNTIME_TRACE_BRANCH: check_branch(e, w); break;
    default: break;
    }
}

// Index of the i-th of the last m entries, oldest first.
uint32_t last_index(uint32_t m, uint32_t i)
{
    // m must not exceed the count. The unsigned subtraction may wrap, and the mask corrects it:
    // with head 2, m 5 and i 0, 2 - 5 becomes ring size - 3, the oldest of the five.
    return (g_ring.head - m + i) & kRingMask;
}

// g_runtime_trace_on follows the switches from before main.
struct TraceInit {
    TraceInit() { g_runtime_trace_on = runtime_trace_wanted() ? 1 : 0; }
};
const TraceInit g_trace_init;

}  // namespace

extern "C" {

void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux)
{
    // The switch is tested first, so the ring is not allocated while tracing is off.
    if (!g_runtime_trace_on || !ensure_ring()) return;
    RuntimeTraceEntry& e = g_ring.entries[g_ring.head];
    // Numbering starts at 1 and continues when the ring wraps, so the oldest seq still held shows
    // how many events were overwritten.
    e.seq = ++g_ring.events;
    e.cycles = runtime_guest_clock();
    e.kind = kind;
    e.pc = pc;
    e.cpsr = g_cpu.cpsr;
    e.addr = addr;
    e.value = value;
    e.aux = aux;
    e.r0 = g_cpu.R[0];
    e.r1 = g_cpu.R[1];
    e.r2 = g_cpu.R[2];
    e.r3 = g_cpu.R[3];
    e.r4 = g_cpu.R[4];
    e.r5 = g_cpu.R[5];
    e.r12 = g_cpu.R[12];
    e.sp = g_cpu.R[13];
    e.lr = g_cpu.R[14];
    g_ring.head = (g_ring.head + 1) & kRingMask;
    if (g_ring.count < kRuntimeTraceRingSize) ++g_ring.count;
    // Runs after head and count have moved on, so a trip's dump ends with the very event that
    // caused it.
    check_trip_wires(e);
}

bool runtime_trace_wanted(void)
{
    // Each abort switch also turns recording on, because the wires are tested only on recorded
    // events. The minimum frame, value and dump depth switches do nothing on their own, so they
    // are not listed.
    return ostrel::env_flag("OSTREL_RUNTIME_TRACE") || ostrel::env_is_set("OSTREL_TRACE_ON_DISPATCH_MISS") ||
           ostrel::env_is_set("OSTREL_ABORT_ON_BIOS_WRITE") || ostrel::env_is_set("OSTREL_ABORT_ON_MEM_WRITE_ADDR") ||
           ostrel::env_is_set("OSTREL_ABORT_ON_MEM_READ_HIGH") || ostrel::env_is_set("OSTREL_ABORT_AFTER_BRANCHES") ||
           ostrel::env_is_set("OSTREL_ABORT_ON_BRANCH_PC");
}

void runtime_trace_reset(void)
{
    // The buffer is kept and not cleared; with count at 0 its old entries are out of reach of the
    // dump and copy functions.
    g_ring.head = 0;
    g_ring.count = 0;
    g_ring.events = 0;
    // Pending ticks are settled before the counter is zeroed; in the other order they would be
    // added to the new count.
    runtime_settle_ticks();
    g_runtime_cycles = 0;
    g_runtime_trace_on = runtime_trace_wanted() ? 1 : 0;
    // This only ever switches the instruction trace on: without the variable, a value set earlier
    // stays.
    if (ostrel::env_flag("OSTREL_INSN_TRACE")) {
        g_runtime_insn_trace = 1;
        runtime_request_full_checks();  // the trace test of translated code follows the yield flag
    }
    runtime_insn_fp_reset();
}

const char* runtime_trace_kind_name(uint32_t kind)
{
    static const char* const kNames[] = {"dispatch", "exchange", "swi", "mem_w", "branch", "irq", "call", "mem_r"};
    // Kinds are numbered from 1 in the order of the array, so a new kind needs both a name at the
    // end and a higher bound here.
    if (kind < 1 || kind > 8) return "unknown";
    return kNames[kind - 1];
}

uint32_t runtime_trace_count(void)
{
    return g_ring.count;
}

void runtime_trace_dump(uint32_t n)
{
    // Capping at the count keeps unused slots out; with an empty ring only the header line is
    // printed and the entries pointer, possibly still null, is not touched.
    uint32_t m = n < g_ring.count ? n : g_ring.count;
    std::fprintf(stderr, "runtime_trace: last %u event(s)\n", m);
    for (uint32_t i = 0; i < m; ++i) {
        const RuntimeTraceEntry& e = g_ring.entries[last_index(m, i)];
        char fn[160];
        char region[160];
        function_suffix(e.pc, fn, sizeof(fn));
        region_suffix(e.addr, region, sizeof(region));
        std::fprintf(stderr,
                     "  #%u %-8s pc=0x%08X%s cpsr=0x%08X addr=0x%08X%s value=0x%08X aux=0x%X r0=0x%08X r1=0x%08X "
                     "r2=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r12=0x%08X sp=0x%08X lr=0x%08X\n",
                     e.seq, runtime_trace_kind_name(e.kind), e.pc, fn, e.cpsr, e.addr, region, e.value, e.aux, e.r0,
                     e.r1, e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
    }
}

uint32_t runtime_trace_copy_last(RuntimeTraceEntry* dst, uint32_t n)
{
    // Unlike the dump, this returns nothing once tracing is switched off, even if the ring still
    // holds events. dst needs room for the smaller of n and the current count.
    if (!dst || n == 0 || !g_runtime_trace_on) return 0;
    uint32_t m = n < g_ring.count ? n : g_ring.count;
    for (uint32_t i = 0; i < m; ++i) dst[i] = g_ring.entries[last_index(m, i)];
    return m;
}

}  // extern "C"
