#include "runtime/flow/yield.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "platform/env_switch.h"
#include "platform/stop_request.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dormant_modes.h"
#include "runtime/flow/globals.h"
#include "runtime/time/scheduler.h"

// The four hook slots are defined with the runtime's start-up (runtime_init.cpp).

extern "C" {

int g_runtime_unwind_requested = 0;
uint64_t g_runtime_present_calls_limited = 0;
int g_runtime_interp_hook_suppressed = 0;
int g_runtime_frame_stop_pending = 0;

}  // extern "C"

std::atomic<int32_t> g_runtime_end_request{0};

namespace {

// The debug server sets the break address from its own thread.
uint32_t break_address()
{
    return std::atomic_ref<uint32_t>(g_runtime_break_pc).load(std::memory_order_relaxed);
}

uint32_t read_call_depth_limit()
{
    const auto v = ostrel::env_number("OSTREL_PRESENT_IN_PLACE_CALL_DEPTH");
    if (v && *v >= 1 && *v <= 1023) return static_cast<uint32_t>(*v);
    return kRuntimePresentCallDepthDefault;
}

uint64_t read_hang_seconds()
{
    const auto v = ostrel::env_decimal("OSTREL_HANG_SECONDS");
    if (v && *v > 0) return static_cast<uint64_t>(*v);
    return kRuntimeHangSecondsDefault;
}

// Switches of the yield test, read once before main.
struct YieldSwitches {
    bool yield_on_vblank = ostrel::env_default_on("OSTREL_YIELD_ON_VBLANK");
    uint32_t call_depth_limit = read_call_depth_limit();
    bool hang_watchdog = ostrel::env_flag("OSTREL_HANG_WATCHDOG");
    uint64_t hang_seconds = read_hang_seconds();
};

const YieldSwitches g_switches;

bool is_power_of_two(uint64_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

uint64_t monotonic_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct Watchdog {
    bool started = false;
    bool dumped = false;
    uint64_t last_progress_ns = 0;
    uint64_t spin_skips = 0;
    uint64_t vblank_starts = 0;
    uint64_t calls = 0;
};

Watchdog g_watchdog;

void watchdog_check(bool halted)
{
    Watchdog& w = g_watchdog;
    if (!w.started) {
        w.started = true;
        w.last_progress_ns = monotonic_ns();
        w.spin_skips = g_runtime_vcount_spin_skips;
        w.vblank_starts = g_runtime_vblank_starts;
    }
    if (halted) {
        w.last_progress_ns = monotonic_ns();
        return;
    }
    if (g_runtime_vcount_spin_skips != w.spin_skips && g_runtime_vblank_starts != w.vblank_starts) {
        w.spin_skips = g_runtime_vcount_spin_skips;
        w.vblank_starts = g_runtime_vblank_starts;
        w.last_progress_ns = monotonic_ns();
        return;
    }
    if (w.dumped) return;
    if ((++w.calls & ((1u << 20) - 1)) != 0) return;
    const uint64_t seconds = (monotonic_ns() - w.last_progress_ns) / 1000000000ull;
    if (seconds >= g_switches.hang_seconds) {
        w.dumped = true;
        runtime_hang_dump();
    }
}

bool user_or_system_mode()
{
    const uint32_t mode = g_cpu.cpsr & CPSR_MODE_MASK;
    return mode == CPU_MODE_USR || mode == CPU_MODE_SYS;
}

// The frame boundary after a vblank start, handled in USR or SYS mode only.
// Returns 1 (yield), 0 (continue) or -1 (no boundary taken; go on testing).
int vblank_boundary()
{
    if (!user_or_system_mode()) return -1;
    g_runtime_last_yield_vblank = g_runtime_vblank_starts;
    if (!g_runtime_present_hook) return 1;
    const bool unwind = g_runtime_present_hook();
    // The session's frame work (input, debug requests) ran in between.
    runtime_request_full_checks();
    if (unwind) {
        g_runtime_unwind_requested = 1;
        return 1;
    }
    const uint32_t depth = runtime_call_depth();
    const uint32_t limit = g_switches.call_depth_limit;
    if (depth < limit) return 0;
    const uint64_t count = ++g_runtime_present_calls_limited;
    if (is_power_of_two(count)) {
        std::fprintf(stderr, "runtime: present-in-place call-depth unwind depth=%u limit=%u count=%llu pc=0x%08X\n",
                     depth, limit, static_cast<unsigned long long>(count), g_cpu.R[15]);
    }
    return 1;
}

// Counting-only mode answers from its own block, then only refreshes the
// BIOS latch.
bool counting_only_answer(gba::GbaBus* bus)
{
    const bool answer = runtime_counting_only_should_yield();
    if (bus && g_cpu.R[15] < 0x4000) {
        bus->bios_latch = bus->open_bus_value(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) != 0);
    }
    return answer;
}

std::string hang_regs_text()
{
    std::string regs;
    char buf[32];
    for (int r = 0; r < 16; ++r) {
        std::snprintf(buf, sizeof(buf), "r%d=0x%08X ", r, g_cpu.R[r]);
        regs += buf;
    }
    if (regs.size() > 511) regs.resize(511);
    return regs;
}

std::string hang_obj_text(gba::GbaBus& bus)
{
    const uint32_t r0 = g_cpu.R[0];
    char buf[96];
    std::snprintf(buf, sizeof(buf), "obj@r0=0x%08X  *(r0+0x5c)=0x%08X  obj[0x00..0x60]:", r0, bus.read32(r0 + 0x5C));
    std::string obj = buf;
    for (uint32_t off = 0; off < 0x60 && obj.size() < 252; off += 4) {
        std::snprintf(buf, sizeof(buf), " %08X", bus.read32(r0 + off));
        obj += buf;
    }
    return obj;
}

void hang_write_trace_csv()
{
    std::FILE* f = std::fopen("hang_trace.csv", "w");
    if (!f) return;
    std::vector<RuntimeTraceEntry> entries(kRuntimeTraceRingSize);
    const uint32_t n = runtime_trace_copy_last(entries.data(), kRuntimeTraceRingSize);
    std::fputs("seq,cycles,kind,pc,addr,value,aux,r0,r1,r2,r3,r4,r5,r12,sp,lr\n", f);
    for (uint32_t i = 0; i < n; ++i) {
        const RuntimeTraceEntry& e = entries[i];
        std::fprintf(f,
                     "%u,%llu,%u,0x%08X,0x%08X,0x%08X,0x%X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,"
                     "0x%08X,0x%08X,0x%08X\n",
                     e.seq, static_cast<unsigned long long>(e.cycles), e.kind, e.pc, e.addr, e.value, e.aux, e.r0, e.r1,
                     e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
    }
    std::fclose(f);
    std::fprintf(stderr,
                 "[hang-watchdog] wrote hang_trace.csv (%u mem-write/branch records — frozen at spin "
                 "onset; find the corrupt-value writer here).\n",
                 n);
}

}  // namespace

void runtime_set_present_hook(std::function<bool()> hook)
{
    g_runtime_present_hook = std::move(hook);
    g_runtime_unwind_requested = 0;
    g_runtime_frame_stop_pending = 0;
    runtime_request_full_checks();
}

void runtime_set_periodic_hook(std::function<void()> hook)
{
    runtime_periodic_hook_changing();
    g_runtime_periodic_hook = std::move(hook);
}

void runtime_set_frame_start_hook(std::function<void()> hook)
{
    g_runtime_frame_start_hook = std::move(hook);
}

void runtime_set_vblank_hook(std::function<void()> hook)
{
    g_runtime_vblank_hook = std::move(hook);
}

extern "C" {

uint32_t runtime_present_call_depth_limit(void)
{
    return g_switches.call_depth_limit;
}

void runtime_request_frame_stop(void)
{
    // Asked again a frame later: the guest never reached a boundary to stop
    // at (a handler that does not return), so the session ends from wherever
    // it is.
    if (g_runtime_frame_stop_pending && g_runtime_end_forced == 0) g_runtime_end_forced = kEndForcedByFrameLimit;
    g_runtime_frame_stop_pending = 1;
    runtime_request_full_checks();
}

void runtime_request_end(void)
{
    g_runtime_end_request.store(1, std::memory_order_relaxed);
}

}  // extern "C"

namespace {

bool yield_decision(gba::GbaBus* bus)
{
    if (g_runtime_counting_only) [[unlikely]]
        return counting_only_answer(bus);

    const uint32_t pc = g_cpu.R[15];
    if (bus && pc < 0x4000) {
        bus->bios_latch = bus->open_bus_value(pc, (g_cpu.cpsr & CPSR_T_BIT) != 0);
    }
    if (g_runtime_interp_pc_hook && !g_runtime_interp_hook_suppressed) [[unlikely]] {
        if (g_runtime_interp_pc_hook(pc & ~1u, (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u) != 0) return true;
    }
    if (g_runtime_unwind_requested || g_runtime_end_forced) return true;
    // A stop, like a frame stop, waits until interrupt handlers have returned.
    if (g_runtime_irq_depth == 0 && runtime_stop_asked()) return true;
    // A frame stop waits until an interrupt handler has returned.
    if (g_runtime_frame_stop_pending && g_runtime_irq_depth == 0 && user_or_system_mode()) {
        g_runtime_frame_stop_pending = 0;
        return true;
    }

    const bool halted = bus && bus->io.halted;
    if (g_runtime_vblank_starts != g_runtime_last_yield_vblank && g_runtime_irq_depth == 0 &&
        g_switches.yield_on_vblank) {
        const int answer = vblank_boundary();
        if (answer >= 0) return answer != 0;
    }
    if (g_switches.hang_watchdog) [[unlikely]]
        watchdog_check(halted);
    const uint32_t break_pc = break_address();
    return halted || (break_pc != 0 && pc == break_pc);
}

// Whether the next yield test has to run in full again: something it
// watches is still pending or may change without a device event. A vblank
// boundary waits while an interrupt handler runs or the mode is neither USR
// nor SYS; the end of the handler (runtime_irq) and every mode change ask
// for the full test again.
bool yield_watch_pending(gba::GbaBus* bus)
{
    return g_runtime_counting_only || g_runtime_interp_pc_hook || g_runtime_unwind_requested ||
           g_runtime_frame_stop_pending || g_runtime_end_forced || runtime_stop_asked() || (bus && bus->io.halted) ||
           break_address() != 0 ||
           (g_runtime_vblank_starts != g_runtime_last_yield_vblank && g_switches.yield_on_vblank &&
            g_runtime_irq_depth == 0 && user_or_system_mode()) ||
           g_switches.hang_watchdog || g_runtime_insn_trace;
}

}  // namespace

extern "C" {

bool(runtime_should_yield)(void)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    // Outside the BIOS with nothing watched pending, the answer is no without
    // a decision.
    const bool decide = g_cpu.R[15] < 0x4000 || yield_watch_pending(bus);
    const bool answer = decide && yield_decision(bus);
    // Back in the loop the session may change anything before re-entry; and
    // while something is still watched, the next test runs in full too.
    if (answer || (decide && yield_watch_pending(bus))) {
        runtime_request_full_checks();
        return answer;
    }
    // Otherwise the flag clears and the fast path gets its credit back.
    g_runtime_yield_flag = 0;
    runtime_rearm_tick_credit();
    return false;
}

bool runtime_yield_rearm_if_quiet(void)
{
    if (yield_watch_pending(g_runtime_active_bus)) return false;
    g_runtime_yield_flag = 0;
    runtime_rearm_tick_credit();
    return true;
}

bool runtime_yield_pass_quietly(void)
{
    return g_cpu.R[15] >= 0x4000 && runtime_yield_rearm_if_quiet();
}

void runtime_hang_dump(void)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    if (!bus) return;
    std::string status;
    bus->sound_info_json(status);
    const std::string regs = hang_regs_text();
    const std::string obj = hang_obj_text(*bus);
    const char* reason = "guest has not HALTed for several seconds — likely a busy-spin freeze";
    const auto cycles = static_cast<unsigned long long>(runtime_guest_clock());
    const auto vblanks = static_cast<unsigned long long>(g_runtime_vblank_starts);

    std::fprintf(stderr,
                 "\n[hang-watchdog] %s\n  pc=0x%08X cpsr=0x%08X cycles=%llu vblank_starts=%llu\n  %s\n"
                 "  %s\n  m4a=%s\n",
                 reason, g_cpu.R[15], g_cpu.cpsr, cycles, vblanks, regs.c_str(), obj.c_str(), status.c_str());

    if (std::FILE* f = std::fopen("hang_dump.log", "w")) {
        std::fprintf(f, "reason=%s\npc=0x%08X\ncpsr=0x%08X\ncycles=%llu\nvblank_starts=%llu\nregs=%s\n%s\nm4a=%s\n",
                     reason, g_cpu.R[15], g_cpu.cpsr, cycles, vblanks, regs.c_str(), obj.c_str(), status.c_str());
        std::fclose(f);
    }

    const uint32_t fp = runtime_insn_fp_write_csv("hang_fp_tail.csv", 16384);
    std::fprintf(stderr, "[hang-watchdog] wrote hang_fp_tail.csv (%u records); arm OSTREL_INSN_TRACE=1 if 0.\n", fp);

    hang_write_trace_csv();
}

}  // extern "C"

namespace {

// "DMA0 hblank repeat, DMA3 vblank": the channels whose transfer had not
// ended, with their timing.
std::string dma_channels_transferring(const gba::GbaBus& bus)
{
    static const char* const kTiming[] = {"immediate", "vblank", "hblank", "special"};
    std::string list;
    for (int x = 0; x < 4; ++x) {
        if (!bus.io.dma_transferring(x)) continue;
        const uint16_t cnt_h = bus.io.dma_control(x);
        if (!list.empty()) list += ", ";
        list += "DMA" + std::to_string(x) + " " + kTiming[(cnt_h >> 12) & 3];
        if ((cnt_h & 0x0200) != 0) list += " repeat";
    }
    return list;
}

}  // namespace

std::string runtime_forced_end_text(const gba::GbaBus* bus)
{
    const char* const asked =
        g_runtime_end_forced == kEndForcedByStop || (g_runtime_end_forced == 0 && runtime_stop_asked())
            ? "the stop request"
            : "its frame limit";
    if (g_runtime_end_forced == 0) {
        // An end the guest gave its point for (the interpreter steps through
        // a handler, or one given up) in IRQ mode entered a whole frame ago.
        const uint64_t frames = g_runtime_vblank_starts - g_runtime_irq_entry_vblank;
        if ((g_cpu.cpsr & CPSR_MODE_MASK) != CPU_MODE_IRQ || frames < 2) return {};
        char line[192];
        std::snprintf(line, sizeof line,
                      "the session ended at %s at pc=0x%08X: the guest was in an interrupt handler that had "
                      "not returned for %llu frames",
                      asked, g_cpu.R[15], static_cast<unsigned long long>(frames - 1));
        return line;
    }
    const RuntimeForcedEnd& f = g_runtime_forced_end;
    const uint32_t pc = f.places != 0 ? f.pc : g_cpu.R[15];
    const uint32_t depth = f.places != 0 ? f.irq_depth : g_runtime_irq_depth;
    std::vector<std::string> doing;
    if (f.places & kForcedBridgeHalt) {
        doing.emplace_back("halted inside an interrupt handler that did not return (run by the interpreter bridge)");
    } else if (f.places & kForcedInBridge) {
        doing.emplace_back("in an interrupt handler that did not return (run by the interpreter bridge)");
    } else if (f.places & kForcedInHandler) {
        doing.emplace_back("in an interrupt handler that did not return");
    } else if (f.places & kForcedHalted) {
        doing.emplace_back("halted");
    }
    // DMA that holds the bus gives the CPU no turn; a catch-up of the
    // devices of a frame or more is the same.
    const std::string dma = bus != nullptr ? dma_channels_transferring(*bus) : std::string();
    if (!dma.empty()) {
        doing.push_back("waiting for DMA, which held the bus (" + dma + ")");
    } else if (f.places & kForcedInCatchUp) {
        doing.emplace_back(
            "waiting on the devices, whose catch-up ran on past frame starts without a turn for the CPU");
    }
    std::string what;
    for (const std::string& d : doing) what += (what.empty() ? "" : ", ") + d;
    char head[64];
    std::snprintf(head, sizeof head, "the session was ended by force at pc=0x%08X", pc);
    std::string text = head;
    if (depth != 0) text += " (interrupt depth " + std::to_string(depth) + ")";
    text += what.empty() ? std::string(":") : ": the guest was " + what + ";";
    text += " it reached no point to stop at within a frame of ";
    text += asked;
    return text;
}
