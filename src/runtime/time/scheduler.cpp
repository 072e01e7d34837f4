// Guest cycle clock and the event-bounded device scheduler.
#include "runtime/time/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "platform/env_switch.h"
#include "runtime/time/globals.h"
#include "runtime/time/idle_elision.h"

// The three session hook slots are defined with the runtime's start-up
// (runtime_init.cpp).

extern "C" {

uint64_t g_runtime_pending_cycles = 0;
uint32_t g_runtime_dma_stolen = 0;
int64_t g_runtime_event_budget = 0;
int32_t g_runtime_in_sync = 0;
int32_t g_runtime_counting_only = 0;
const char* g_runtime_cycprobe_source = "gen";
// The fast paths' gate: the first tick and the first yield test run in full.
uint64_t g_runtime_fast_tick_cycles = 0;
int32_t g_runtime_tick_credit = 0;
int32_t g_runtime_tick_armed = 0;
int32_t g_runtime_yield_flag = 1;
uint64_t g_runtime_last_yield_vblank = 0;
// Bumped by every state load; the game shell sees it in GameFrameInfo.
uint64_t g_runtime_load_generation = 0;

}  // extern "C"

int32_t g_runtime_end_forced = 0;
uint32_t g_runtime_stop_frame_starts = 0;
RuntimeForcedEnd g_runtime_forced_end;

void runtime_note_forced_end(uint32_t place)
{
    RuntimeForcedEnd& f = g_runtime_forced_end;
    if (f.places == 0) {
        f.pc = g_cpu.R[15];
        f.irq_depth = g_runtime_irq_depth;
    }
    f.places |= place;
}

namespace {

constexpr uint32_t kHaltWakeCycles = 7;
constexpr uint64_t kPeriodicCheckMask = 16384 - 1;
constexpr int64_t kPeriodicIntervalNs = 8000000;

uint64_t monotonic_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Cycle-probe window, read on first use. hi 0 switches the probe off.
struct CycProbe {
    bool read = false;
    bool on = false;
    uint64_t lo = 0;
    uint64_t hi = 0;
};
CycProbe g_cycprobe;

uint64_t env_u64_decimal(const char* name)
{
    const auto v = ostrel::env_decimal(name);
    return v ? static_cast<uint64_t>(*v) : 0;
}

void read_cycprobe_window()
{
    if (g_cycprobe.read) return;
    g_cycprobe.read = true;
    g_cycprobe.lo = env_u64_decimal("OSTREL_CYC_LO");
    g_cycprobe.hi = env_u64_decimal("OSTREL_CYC_HI");
    g_cycprobe.on = g_cycprobe.hi != 0;
}

// The periodic hook runs at most every 8 ms of host time; the clock is read
// only on every 16,384th count made while a hook is set. A full tick counts
// one, and the fast path's ticks count their cycles (each at least one), so
// the clock is read at least every 16,384 ticks. `seen` is the fast path's
// cycle count already added.
struct PeriodicState {
    uint64_t calls = 0;
    uint64_t seen = 0;
    bool measuring = false;
    uint64_t last_ns = 0;
};
PeriodicState g_periodic;

// Adds the cycles the fast path counted since the last full tick, as far
// as they are settled; they count only while a hook is set.
inline void count_fast_calls()
{
    const uint64_t fast = g_runtime_fast_tick_cycles - g_periodic.seen;
    g_periodic.seen = g_runtime_fast_tick_cycles;
    if (g_runtime_periodic_hook) g_periodic.calls += fast;
}

void settle_fast_calls()
{
    runtime_settle_ticks();
    count_fast_calls();
}

// Counts this tick; `before` is the count before this full tick. The gate
// makes the fast path give way at every 16,384th. True when the hook ran.
bool periodic_check(uint64_t before)
{
    ++g_periodic.calls;
    if ((before ^ g_periodic.calls) <= kPeriodicCheckMask) return false;
    const uint64_t now = monotonic_ns();
    if (!g_periodic.measuring) {
        g_periodic.measuring = true;
        g_periodic.last_ns = now;
        return false;
    }
    if (static_cast<int64_t>(now - g_periodic.last_ns) < kPeriodicIntervalNs) return false;
    g_periodic.last_ns = now;
    g_runtime_periodic_hook();
    return true;
}

// Cycles to the next PPU event the devices have to stop at. A line end that
// raises nothing (no VCOUNT interrupt enabled, neither vblank nor a frame
// starting) and the hblanks of lines 160-226 without the hblank interrupt
// draw and raise nothing, so a run goes on over them; reads of DISPSTAT and
// VCOUNT catch the devices up first, so they see the same either way. The
// hblank of line 227 stays, so that no step reports an hblank across the
// wrap to line 0.
[[gnu::always_inline]] inline uint32_t ppu_horizon(const gba::GbaPpu& ppu, uint16_t dispstat)
{
    const uint32_t next = ppu.cycles_until_event();
    if (dispstat & 0x20) return next;
    const bool hblank_irq = (dispstat & 0x10) != 0;
    const uint32_t line = ppu.line;
    constexpr uint32_t kLastLine = gba::kPpuLinesPerFrame - 1;
    if (line >= gba::kPpuVblankLine && line < kLastLine && !hblank_irq) {
        const int64_t dots = int64_t{kLastLine - line} * gba::kPpuDotsPerLine + gba::kPpuHblankDot - ppu.dot;
        const int64_t cycles = dots * gba::kPpuCyclesPerDot - ppu.cycle_residue;
        return cycles > 0 ? static_cast<uint32_t>(cycles) : 1u;
    }
    if (ppu.dot < gba::kPpuHblankDot) return next;
    const uint32_t new_line = line + 1;
    if (new_line == gba::kPpuVblankLine || new_line == gba::kPpuLinesPerFrame) return next;
    return next + gba::kPpuHblankDot * gba::kPpuCyclesPerDot;
}

// The APU mixes every slice a step completes, from state that changes only
// between steps, so its slices need not end steps; except while the shadow
// mixer is armed, which reads guest memory as each slice ends.
uint32_t apu_horizon(const gba::GbaApu& apu)
{
    return apu.shadow_armed ? apu.cycles_until_event() : 0xFFFFFFFFu;
}

[[gnu::always_inline]] inline uint32_t min_device_event(gba::GbaBus& bus, gba::GbaPpu& ppu)
{
    const uint32_t io = std::min(bus.io.cycles_to_timer_stop(), bus.io.cycles_to_serial_event());
    return std::min(std::min(ppu_horizon(ppu, bus.io.dispstat()), apu_horizon(bus.apu)), io);
}

// The longest step the devices may take now: the next event, at least 1.
[[gnu::always_inline]] inline uint32_t device_horizon(gba::GbaBus& bus, gba::GbaPpu& ppu)
{
    return std::max<uint32_t>(1, min_device_event(bus, ppu));
}

[[gnu::always_inline]] inline void render_line(gba::GbaBus& bus, gba::GbaPpu& ppu)
{
    const uint16_t dispcnt = bus.io.dispcnt();
    if (!g_runtime_phase_prof) {
        ppu.render_scanline(ppu.line, dispcnt, bus.io.regs, bus.vram(), bus.oam(), bus.palette());
        return;
    }
    const uint64_t start = monotonic_ns();
    ppu.render_scanline(ppu.line, dispcnt, bus.io.regs, bus.vram(), bus.oam(), bus.palette());
    g_runtime_phase_render_ns += monotonic_ns() - start;
    ++g_runtime_phase_render_calls;
}

// A stop asked at two frame starts in a row had no boundary to stop at.
inline void note_stop_at_frame_start()
{
    if (!runtime_stop_asked()) {
        g_runtime_stop_frame_starts = 0;
        return;
    }
    if (++g_runtime_stop_frame_starts >= 2 && g_runtime_end_forced == 0) g_runtime_end_forced = kEndForcedByStop;
}

// Delivers the events of one device step (some event is set).
[[gnu::noinline]] void handle_ppu_events(gba::GbaBus& bus, gba::GbaPpu& ppu, const gba::PpuEvents& ev)
{
    gba::GbaIo& io = bus.io;
    const uint16_t dispstat = io.dispstat();
    // Lines 160-227 are not drawn and start no hblank DMA; their hblank IRQ
    // is still raised below.
    if (ev.hblank && ppu.line <= 159) {
        render_line(bus, ppu);
        io.trigger_dma(2);
    }
    if (ev.vblank_start) {
        ppu.end_frame();
        ++g_runtime_vblank_starts;
        io.trigger_dma(1);
        if (!g_runtime_counting_only && g_runtime_vblank_hook) g_runtime_vblank_hook();
    }
    if (ev.frame_start) {
        if (!g_runtime_counting_only && g_runtime_frame_start_hook) g_runtime_frame_start_hook();
        note_stop_at_frame_start();
    }
    if ((dispstat & 0x08) && ev.vblank_start) io.raise_irq(1);
    if ((dispstat & 0x10) && ev.hblank) io.raise_irq(2);
    if ((dispstat & 0x20) && ev.vcount_match) io.raise_irq(4);
}

// One step of the devices: `step` cycles, never past a device event, then
// the events it reached. False when no more than a line was drawn and DMA
// started: no session hook ran.
[[gnu::always_inline]] inline bool step_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, uint32_t step)
{
    gba::GbaIo& io = bus.io;
    io.tick_timers_and_sound(step);
    io.tick_serial(step);
    gba::PpuEvents ev;
    const uint16_t dispstat = io.dispstat();
    ppu.step(&ev, step, static_cast<uint16_t>(dispstat >> 8));
    if ((ev.hblank | ev.vblank_start | ev.frame_start | ev.vcount_match) == 0) return false;
    // Most often the hblank of a drawn line alone, with no interrupt to raise.
    if ((ev.vblank_start | ev.frame_start | ev.vcount_match) == 0 && ppu.line <= 159 && (dispstat & 0x10) == 0) {
        render_line(bus, ppu);
        io.trigger_dma(2);
        return false;
    }
    handle_ppu_events(bus, ppu, ev);
    return true;
}

// The timers and the APU caught up by the `*lag` cycles they were left behind.
[[gnu::always_inline]] inline void catch_up_timers(gba::GbaIo& io, uint32_t* lag)
{
    if (*lag == 0) return;
    io.tick_timers_and_sound(*lag);
    *lag = 0;
}

// As step_devices, with the timers and the APU left behind while nothing
// needs them: `*lag` cycles behind, caught up at a timer stop (`to_stop`),
// before a DMA or any event but a drawn line, and by the caller. Nothing
// else reads or changes what they hold, and what they do at other times
// does not reach the others.
[[gnu::always_inline]] inline bool step_devices_lagging(gba::GbaBus& bus, gba::GbaPpu& ppu, uint32_t step, bool to_stop,
                                                        uint32_t* lag)
{
    gba::GbaIo& io = bus.io;
    *lag += step;
    if (to_stop) catch_up_timers(io, lag);
    io.tick_serial(step);
    gba::PpuEvents ev;
    const uint16_t dispstat = io.dispstat();
    ppu.step(&ev, step, static_cast<uint16_t>(dispstat >> 8));
    if ((ev.hblank | ev.vblank_start | ev.frame_start | ev.vcount_match) == 0) return false;
    const bool line_only =
        (ev.vblank_start | ev.frame_start | ev.vcount_match) == 0 && ppu.line <= 159 && (dispstat & 0x10) == 0;
    if (line_only && !io.dma_due(2)) {
        render_line(bus, ppu);
        return false;
    }
    catch_up_timers(io, lag);
    if (line_only) {
        render_line(bus, ppu);
        io.trigger_dma(2);
        return false;
    }
    handle_ppu_events(bus, ppu, ev);
    return true;
}

// Runs the devices `n` cycles in steps that never cross a device event.
// `h` is the horizon now, or 0 when not known; returns the horizon after
// the run, or 0. A step short of the horizon reaches no device event, so
// nothing the horizon depends on moves but the clocks, each by the step:
// the horizon after it is the one before less the step (not so with a link
// device, whose next event only it knows).
// A forced end (time/globals.h) leaves the rest of the run unrun: a catch-up
// that crosses frames (DMA that keeps the bus, a stolen run longer than a
// frame) ends at the frame limit or a stop like any other loop.
[[gnu::always_inline]] inline uint32_t run_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, uint32_t n, uint32_t h)
{
    const uint32_t asked = n;
    while (n > 0) {
        if (h == 0) h = device_horizon(bus, ppu);
        const uint32_t step = std::min(n, h);
        const bool hooked = step_devices(bus, ppu, step);
        n -= step;
        if (hooked && runtime_end_forced()) [[unlikely]] {
            // A run of a frame or more without the CPU (DMA that keeps the
            // bus) is what kept the guest from a point to stop at.
            if (asked >= gba::kPpuCyclesPerFrame) runtime_note_forced_end(kForcedInCatchUp);
            return 0;
        }
        h = step < h && bus.io.serial_device == nullptr ? h - step : 0;
    }
    return h;
}

// runtime_sync_devices from the horizon `h` (0: not known); returns the
// horizon after it (0: not known).
[[gnu::always_inline]] inline uint32_t sync_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, uint32_t n, uint32_t h)
{
    const int32_t was_in_sync = g_runtime_in_sync;
    g_runtime_in_sync = 1;
    ++g_runtime_observable_accesses;
    h = run_devices(bus, ppu, n, h);
    g_runtime_in_sync = was_in_sync;
    // Interrupts raised, a vblank started or DMA ran: test them at once.
    runtime_request_full_checks();
    return h;
}

// runtime_sync_pending with the ticks settled; returns the horizon after it
// (0: not known, as when nothing was pending).
[[gnu::always_inline]] inline uint32_t sync_pending(gba::GbaBus& bus, gba::GbaPpu& ppu)
{
    uint32_t h = 0;
    while (g_runtime_pending_cycles != 0) {
        const uint64_t pending = g_runtime_pending_cycles;
        const uint32_t chunk = pending > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(pending);
        g_runtime_pending_cycles = pending - chunk;
        h = sync_devices(bus, ppu, chunk, h);
        // The session ends: the time still owed is never run.
        if (runtime_end_forced()) [[unlikely]] {
            g_runtime_pending_cycles = 0;
            g_runtime_dma_stolen = 0;
            return 0;
        }
    }
    return h;
}

bool irq_takeable(const gba::GbaBus& bus)
{
    return (g_cpu.cpsr & CPSR_I_BIT) == 0 && bus.io.irq_pending();
}

// The halted CPU's time from one device event to the next, as ticks that
// each end at the next event would run it, but without a tick's work
// between events that make no interrupt takeable: runs at most `limit`
// cycles of sleep and stops after the first event that does. A DMA's stolen
// cycles are charged as such a tick charges them: the clock and the devices
// run on for them (in steps that stop at no interrupt), they count as no
// sleep, and the interrupt test follows them; cycles a DMA stole meanwhile
// wait for the end of the next step. The clock moves with the devices.
// Returns the cycles of sleep run, sets *steps to the ticks they stood for
// and *horizon to the devices' horizon after them.
uint32_t run_sleeping_devices(gba::GbaBus& bus, gba::GbaPpu& ppu, uint32_t limit, uint32_t* steps, uint32_t* horizon)
{
    const int32_t was_in_sync = g_runtime_in_sync;
    g_runtime_in_sync = 1;
    ++g_runtime_observable_accesses;
    uint32_t done = 0, taken = 0;
    // The PPU's and the I/O block's horizons, 0 when not known. A step short
    // of one reaches no event that device stops at, and nothing it depends
    // on but its clock moves without one (a DMA, which could write DISPSTAT
    // or feed a FIFO, starts a steal that works them out again; a session
    // hook could change anything): it is the one before less the step. A
    // link device knows its own next event.
    uint32_t ppu_h = 0, io_h = 0;
    const bool io_known = bus.io.serial_device == nullptr;
    // Stolen cycles left waiting, or an interrupt takeable already, are taken
    // at the end of the next step, which ends where a tick would: at the next
    // timer overflow of any kind.
    bool tick_bound = irq_takeable(bus);
    // The timers and the APU may lag behind while they alone end no step
    // (no shadow mixer, no link or serial transfer); they are caught up
    // whenever the horizons are worked out again.
    const bool lagging = !bus.apu.shadow_armed && io_known && bus.io.serial_active == 0;
    uint32_t lag = 0;
    while (done < limit) {
        if (ppu_h == 0) ppu_h = ppu_horizon(ppu, bus.io.dispstat());
        if (io_h == 0) io_h = std::min(bus.io.cycles_to_timer_stop(), bus.io.cycles_to_serial_event());
        uint32_t next = std::min(std::min(ppu_h, apu_horizon(bus.apu)), io_h);
        if (tick_bound || g_runtime_dma_stolen != 0) {
            catch_up_timers(bus.io, &lag);
            next = std::min(next, bus.io.cycles_to_timer_event());
        }
        tick_bound = false;
        const uint32_t step = std::max<uint32_t>(1, std::min(limit - done, next));
        g_runtime_cycles += step;
        bool hooked = lagging ? step_devices_lagging(bus, ppu, step, step >= io_h, &lag) : step_devices(bus, ppu, step);
        done += step;
        ++taken;
        ppu_h = step < ppu_h && !hooked ? ppu_h - step : 0;
        io_h = step < io_h && !hooked && io_known ? io_h - step : 0;
        if (const uint32_t stolen = g_runtime_dma_stolen; stolen != 0) {
            catch_up_timers(bus.io, &lag);
            g_runtime_dma_stolen = 0;
            g_runtime_cycles += stolen;
            ++g_runtime_observable_accesses;
            run_devices(bus, ppu, stolen, 0);
            ppu_h = io_h = 0;
            hooked = true;
        }
        if (hooked && runtime_end_forced()) [[unlikely]] {
            g_runtime_dma_stolen = 0;
            break;
        }
        if (irq_takeable(bus)) break;
    }
    catch_up_timers(bus.io, &lag);
    g_runtime_in_sync = was_in_sync;
    runtime_request_full_checks();
    *steps = taken;
    if (ppu_h == 0) ppu_h = ppu_horizon(ppu, bus.io.dispstat());
    if (io_h == 0) io_h = std::min(bus.io.cycles_to_timer_stop(), bus.io.cycles_to_serial_event());
    *horizon = std::max<uint32_t>(1, std::min(std::min(ppu_h, apu_horizon(bus.apu)), io_h));
    return done;
}

// The probe is off unless OSTREL_CYC_HI is set; keep the test inline.
inline void probe(const char* tag, uint32_t cycles)
{
    if (g_cycprobe.on || !g_cycprobe.read) runtime_cycprobe_log(tag, cycles);
}

void take_pending_irq(gba::GbaBus& bus, gba::GbaPpu& ppu)
{
    gba::GbaIo& io = bus.io;
    g_runtime_from_halt = io.halted ? 1 : 0;
    if (io.halted) {
        io.halted = 0;
        runtime_sync_pending(&bus, &ppu);
        probe("irq_wake", kHaltWakeCycles);
        g_runtime_cycles += kHaltWakeCycles;
        runtime_sync_devices(&bus, &ppu, kHaltWakeCycles);
        runtime_recompute_budget(&bus, &ppu);
    }
    runtime_irq(g_cpu.R[15]);
}

// How far the fast path may run before the next full tick (none while the
// yield flag is set).
void arm_tick_gate(gba::GbaBus* bus, gba::GbaPpu* ppu)
{
    if (g_runtime_yield_flag != 0) {
        runtime_arm_tick_credit(0);
        return;
    }
    read_cycprobe_window();
    const bool every_tick = g_runtime_counting_only || g_runtime_shadow_run || !bus || !ppu || g_cycprobe.on ||
                            g_runtime_dma_stolen != 0 || ((g_cpu.cpsr & CPSR_I_BIT) == 0 && bus->io.irq_pending());
    if (every_tick) {
        runtime_arm_tick_credit(0);
        return;
    }
    int64_t credit = g_runtime_event_budget;
    if (g_runtime_periodic_hook) {
        credit = std::min<int64_t>(credit, kPeriodicCheckMask + 1 - (g_periodic.calls & kPeriodicCheckMask));
    }
    runtime_arm_tick_credit(std::max<int64_t>(credit, 0));
}

}  // namespace

extern "C" {

void runtime_recompute_budget(gba::GbaBus* bus, gba::GbaPpu* ppu)
{
    runtime_settle_ticks();
    g_runtime_event_budget = device_horizon(*bus, *ppu);
    runtime_limit_tick_credit();
}

void runtime_sync_devices(gba::GbaBus* bus, gba::GbaPpu* ppu, uint32_t n)
{
    sync_devices(*bus, *ppu, n, 0);
}

void runtime_sync_pending(gba::GbaBus* bus, gba::GbaPpu* ppu)
{
    runtime_settle_ticks();
    sync_pending(*bus, *ppu);
}

void runtime_apply_dma_steal(gba::GbaBus* bus, gba::GbaPpu* ppu)
{
    const uint32_t stolen = g_runtime_dma_stolen;
    if (stolen == 0) return;
    g_runtime_dma_stolen = 0;
    runtime_settle_ticks();
    probe("dma_steal", stolen);
    g_runtime_cycles += stolen;
    if (g_runtime_in_sync) {
        // The devices are being advanced right now; charge the time to the
        // next catch-up instead of nesting one.
        g_runtime_pending_cycles += stolen;
        g_runtime_event_budget -= stolen;
        return;
    }
    runtime_sync_pending(bus, ppu);
    // runtime_sync_devices, then runtime_recompute_budget from the horizon
    // the run leaves when it knows it.
    const uint32_t h = sync_devices(*bus, *ppu, stolen, 0);
    runtime_settle_ticks();
    g_runtime_event_budget = h != 0 ? h : device_horizon(*bus, *ppu);
    runtime_limit_tick_credit();
}

void runtime_io_resync(void)
{
    // IE, IF, IME, HALTCNT, KEYCNT, timers or DMA may have changed.
    runtime_request_full_checks();
    if (g_runtime_counting_only || g_runtime_shadow_run) return;
    gba::GbaBus* bus = g_runtime_active_bus;
    gba::GbaPpu* ppu = g_runtime_active_ppu;
    if (!bus || !ppu) return;
    probe("resync", 0);
    runtime_apply_dma_steal(bus, ppu);
    runtime_recompute_budget(bus, ppu);
}

void runtime_cycprobe_log(const char* tag, uint32_t cycles)
{
    read_cycprobe_window();
    if (!g_cycprobe.on) return;
    const uint64_t clk = runtime_guest_clock();
    if (clk < g_cycprobe.lo || clk > g_cycprobe.hi) return;
    std::fprintf(stderr, "[cycprobe] %-12s [%s] +%u  clk=%llu->%llu  pc=%08x cpsr=%08x\n", tag,
                 g_runtime_cycprobe_source ? g_runtime_cycprobe_source : "gen", cycles,
                 static_cast<unsigned long long>(clk), static_cast<unsigned long long>(clk + cycles), g_cpu.R[15],
                 g_cpu.cpsr);
}

void runtime_rearm_tick_credit(void)
{
    arm_tick_gate(g_runtime_active_bus, g_runtime_active_ppu);
}

void(runtime_tick)(uint32_t cycles)
{
    // Every full tick lets the next yield test look at everything again,
    // guest code that the tick runs (an interrupt handler) included.
    g_runtime_yield_flag = 1;
    runtime_arm_tick_credit(0);
    if (g_runtime_counting_only) {
        g_runtime_cycles += cycles;
        return;
    }
    if (g_runtime_shadow_run) {
        g_runtime_shadow_cycles += cycles;
        return;
    }
    gba::GbaBus* bus = g_runtime_active_bus;
    gba::GbaPpu* ppu = g_runtime_active_ppu;
    if (cycles == 0 || !bus || !ppu) return;
    // Settled by the disarm above.
    const uint64_t counted = g_periodic.calls;
    count_fast_calls();
    const bool hook_ran = g_runtime_periodic_hook && periodic_check(counted);
    probe("tick", cycles);
    g_runtime_cycles += cycles;
    g_runtime_pending_cycles += cycles;
    g_runtime_event_budget -= cycles;
    if (g_runtime_event_budget <= 0) {
        // Nothing but the hook can have counted ticks since the disarm.
        if (hook_ran) runtime_settle_ticks();
        // Cycles were pending, so the sync ran and left the credit at 0,
        // below any budget: this is runtime_recompute_budget.
        const uint32_t h = sync_pending(*bus, *ppu);
        g_runtime_event_budget = h != 0 ? h : device_horizon(*bus, *ppu);
    }
    if (g_runtime_dma_stolen != 0) runtime_apply_dma_steal(bus, ppu);
    if (irq_takeable(*bus)) take_pending_irq(*bus, *ppu);
    // The flag set above stands unless guest code ran the yield test since.
    if (g_runtime_yield_flag != 0) {
        // The gate would arm no credit; with none armed there is nothing to settle.
        if ((g_runtime_tick_armed | g_runtime_tick_credit) != 0) runtime_arm_tick_credit(0);
    } else {
        arm_tick_gate(g_runtime_active_bus, g_runtime_active_ppu);
    }
}

void runtime_periodic_hook_changing(void)
{
    settle_fast_calls();
    runtime_request_full_checks();
}

void runtime_advance_devices(uint32_t cycles)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    gba::GbaPpu* ppu = g_runtime_active_ppu;
    if (bus && ppu) runtime_sync_devices(bus, ppu, cycles);
}

uint32_t runtime_run_halted(gba::GbaBus* bus, gba::GbaPpu* ppu, uint32_t budget)
{
    read_cycprobe_window();
    uint32_t advanced = 0;
    if (g_runtime_counting_only || g_runtime_shadow_run || g_cycprobe.on || bus != g_runtime_active_bus ||
        ppu != g_runtime_active_ppu || !bus || !ppu) {
        // Tick by tick, each to the next device event.
        while (budget > 0) {
            runtime_settle_ticks();
            uint32_t next;
            if (g_runtime_event_budget > 0 && !g_runtime_counting_only && !g_runtime_shadow_run) {
                next = static_cast<uint32_t>(std::min<int64_t>(g_runtime_event_budget, budget));
            } else {
                next = std::min(
                    {ppu->cycles_until_event(), bus->io.cycles_to_timer_event(), bus->apu.cycles_until_event()});
                if (next == 0 || next == 0xFFFFFFFFu) next = 1;
                next = std::min(next, budget);
            }
            if (g_runtime_dma_stolen != 0 || irq_takeable(*bus)) {
                // Taken at the end of this tick: at the next timer overflow of any kind at the latest.
                const uint64_t to_overflow = bus->io.cycles_to_timer_event();
                if (to_overflow > g_runtime_pending_cycles)
                    next = static_cast<uint32_t>(std::min<uint64_t>(next, to_overflow - g_runtime_pending_cycles));
            }
            runtime_tick(next);
            advanced += next;
            budget -= next;
            if (!bus->io.halted) break;
            if (runtime_end_forced()) [[unlikely]] {
                runtime_note_forced_end(kForcedHalted);
                break;
            }
        }
        return advanced;
    }
    // As those ticks, with the events between two that matter run in one go:
    // each round is one full tick's work around the devices' run.
    uint32_t steps = 1;
    while (budget > 0) {
        g_runtime_yield_flag = 1;
        runtime_arm_tick_credit(0);
        // The ticks the last round stood for count towards the periodic check.
        const uint64_t counted = g_periodic.calls;
        settle_fast_calls();
        if (g_runtime_periodic_hook) {
            g_periodic.calls += steps - 1;
            periodic_check(counted);
        }
        runtime_sync_pending(bus, ppu);
        uint32_t horizon = 0;
        const uint32_t ran = run_sleeping_devices(*bus, *ppu, budget, &steps, &horizon);
        // The credit is 0 and nothing is counted since: runtime_recompute_budget.
        // Cycles stolen after the last steal's start are left for the next tick.
        g_runtime_event_budget = horizon;
        if (irq_takeable(*bus)) take_pending_irq(*bus, *ppu);
        arm_tick_gate(bus, ppu);
        advanced += ran;
        budget -= ran;
        if (!bus->io.halted) break;
        if (runtime_end_forced()) [[unlikely]] {
            runtime_note_forced_end(kForcedHalted);
            break;
        }
    }
    return advanced;
}

void runtime_scheduler_capture(RuntimeSchedulerSnapshot* record)
{
    if (!record) return;
    runtime_settle_ticks();
    record->cycles = g_runtime_cycles;
    record->vblank_starts = g_runtime_vblank_starts;
    record->last_yield_vblank = g_runtime_last_yield_vblank;
    record->pending_cycles = g_runtime_pending_cycles;
    record->event_budget = g_runtime_event_budget;
}

void runtime_scheduler_restore(const RuntimeSchedulerSnapshot* record)
{
    if (!record) return;
    // Ticks counted on the timeline left behind are dropped with it.
    g_runtime_tick_credit = 0;
    g_runtime_tick_armed = 0;
    g_runtime_cycles = record->cycles;
    g_runtime_vblank_starts = record->vblank_starts;
    g_runtime_last_yield_vblank = record->last_yield_vblank;
    g_runtime_pending_cycles = record->pending_cycles;
    g_runtime_event_budget = record->event_budget;
    // Loop records and the last I/O read describe the timeline left behind.
    runtime_idle_elision_clear();
    g_runtime_last_io_pc = 0;
    g_runtime_last_io_width = 0;
    g_runtime_last_io_addr = 0;
    ++g_runtime_observable_accesses;
    g_runtime_vcount_spin_skips = 0;
    ++g_runtime_load_generation;
    // The restored budget and the state behind it are new to the fast paths.
    runtime_request_full_checks();
}

}  // extern "C"
