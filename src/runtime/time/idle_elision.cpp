// Idle-loop and VCOUNT-spin elision at marked loop back-edges.
#include "runtime/time/idle_elision.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "hardware/ppu/ppu.h"
#include "platform/env_switch.h"
#include "runtime/time/globals.h"

extern "C" {

uint64_t g_runtime_idle_skipped_iterations = 0;
uint64_t g_runtime_idle_skipped_cycles = 0;
uint64_t g_runtime_idle_skip_ops = 0;
uint64_t g_runtime_vcount_spin_skips = 0;

}  // extern "C"

namespace {

constexpr uint32_t kVcountAddr = 0x04000006;
// Longer than any one branch takes: a longer iteration is not one instruction.
constexpr uint64_t kSelfBranchCyclesMax = 1024;

// Guest state at the last visit of one loop head.
struct IdleRecord {
    uint32_t regs[15] = {};
    uint32_t cpsr = 0;
    uint32_t prefetch_head = 0;
    uint64_t clock = 0;
    uint64_t accesses = 0;
    uint64_t iteration = 0;
    uint8_t known = 0;
    uint8_t valid = 0;
};

// FNV-1a over the four address bytes, least significant first.
struct HeadHash {
    size_t operator()(uint32_t head) const noexcept
    {
        uint32_t h = 2166136261u;
        for (int i = 0; i < 4; ++i) {
            h ^= (head >> (8 * i)) & 0xFFu;
            h *= 16777619u;
        }
        return h;
    }
};

using IdleMap = std::unordered_map<uint32_t, IdleRecord, HeadHash>;

// Never destroyed: loops may still be visited from at-exit code.
IdleMap& records()
{
    static IdleMap* map = new IdleMap();
    return *map;
}

// Set by the runtime's start-up (runtime_idle_elision_startup).
bool g_idle_enabled = false;

// The record of the last head visited: a loop visits the same head again
// and again. Map nodes keep their address until the map is cleared.
uint32_t g_last_head = 0;
IdleRecord* g_last_record = nullptr;

IdleRecord& record_for(uint32_t head)
{
    if (g_last_record != nullptr && g_last_head == head) return *g_last_record;
    IdleRecord& r = records()[head];
    g_last_head = head;
    g_last_record = &r;
    return r;
}

// R0-R14 as seven double words and one word.
bool same_regs(const IdleRecord& r)
{
    uint64_t diff = 0;
    for (size_t i = 0; i < 7; ++i) {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, r.regs + 2 * i, sizeof(a));
        std::memcpy(&b, g_cpu.R + 2 * i, sizeof(b));
        diff |= a ^ b;
    }
    return (diff | (r.regs[14] ^ g_cpu.R[14])) == 0;
}

// OSTREL_VCOUNT_SPIN_ELISION, read at the first visit.
bool spin_elision_enabled()
{
    static const bool on = ostrel::env_default_on("OSTREL_VCOUNT_SPIN_ELISION");
    return on;
}

// The last I/O read was made by the head instruction and covered VCOUNT's
// low byte.
bool is_vcount_spin(uint32_t head)
{
    if (!spin_elision_enabled() || g_runtime_last_io_pc != head) return false;
    const uint32_t addr = g_runtime_last_io_addr;
    const uint32_t width = g_runtime_last_io_width;
    return width != 0 && addr < kVcountAddr + 1 && addr + width >= kVcountAddr + 1;
}

bool same_state(const IdleRecord& r, bool spin)
{
    // The cheap words first; the registers last.
    const uint64_t expected = r.accesses + (spin ? 1 : 0);
    if (g_runtime_observable_accesses != expected || r.clock == g_runtime_cycles) return false;
    if (r.cpsr != g_cpu.cpsr || r.prefetch_head != g_runtime_waits.prefetch_head) return false;
    return same_regs(r);
}

// Skips whole iterations that fit before the next device event; the budget
// stays at least 1, so the event itself is reached by real execution. A
// VCOUNT spin also stops before the next line end, where its value changes:
// the budget may run past line ends that raise nothing.
void skip_iterations(uint64_t iteration, bool spin)
{
    runtime_settle_ticks();
    int64_t budget = g_runtime_event_budget;
    if (spin && g_runtime_active_ppu != nullptr) {
        const int64_t to_ppu = static_cast<int64_t>(g_runtime_active_ppu->cycles_until_event()) -
                               static_cast<int64_t>(g_runtime_pending_cycles);
        budget = std::min(budget, to_ppu);
    }
    if (budget <= 0 || iteration >= static_cast<uint64_t>(budget)) return;
    const uint64_t count = (static_cast<uint64_t>(budget) - 1) / iteration;
    if (count == 0) return;
    const uint64_t skip = count * iteration;
    g_runtime_cycles += skip;
    g_runtime_pending_cycles += skip;
    g_runtime_event_budget -= static_cast<int64_t>(skip);
    runtime_limit_tick_credit();
    g_runtime_idle_skipped_iterations += count;
    g_runtime_idle_skipped_cycles += skip;
    g_runtime_idle_skip_ops += 1;
    if (spin) g_runtime_vcount_spin_skips += 1;
}

// A loop of one instruction, an unconditional branch to itself: each
// iteration is one yield test and one tick of the same cycles. Read where
// plain memory holds the code.
bool is_self_branch(uint32_t head)
{
    const GuestMemoryRegion& g = g_runtime_memory_map.region[head >> 24];
    const uint32_t off = (head & g.mask) - g.first;
    if (off >= g.read_limit) return false;
    uint32_t word;
    std::memcpy(&word, g.base + off, sizeof word);  // four bytes fit below every read limit
    if (g_cpu.cpsr & CPSR_T_BIT) return (head & 1u) == 0 && (word & 0xFFFFu) == 0xE7FEu;  // b .
    return (head & 3u) == 0 && word == 0xEAFFFFFEu;                                       // b .
}

// R0-R14, the CPSR and the prefetch head as the snapshot has them.
bool same_machine_state(const IdleRecord& r)
{
    return r.cpsr == g_cpu.cpsr && r.prefetch_head == g_runtime_waits.prefetch_head && same_regs(r);
}

// Bumped when the records are forgotten: guest code that runs inside a
// visit (an interrupt handler) may load a state.
uint64_t g_records_generation = 0;

// The wait states a fetch at the head pays: what an iteration costs.
uint32_t head_waits(uint32_t head)
{
    const uint32_t region = (head >> 24) & 0xFu;
    return static_cast<uint32_t>(g_runtime_waits.n16[region]) | (g_runtime_waits.s16[region] << 8) |
           (g_runtime_waits.n32[region] << 16) | (static_cast<uint32_t>(g_runtime_waits.s32[region]) << 24);
}

// A branch to itself after a skip: its next iterations as translated code
// runs them (the yield test at the head, the tick, the visit here), the
// tick that reaches each device event in full and the iterations between
// two events skipped, until the yield test would have to decide anything
// (a vblank boundary, a halt, a stop) or a tick changed the state (an
// interrupt). Translated code goes on from the head then. The loop reads
// and writes nothing, so nothing else can change what it does.
void run_self_branch(const IdleRecord& record, uint32_t head, uint32_t iteration)
{
    const IdleRecord r = record;
    const uint64_t irqs = g_runtime_irq_entries;
    const uint32_t waits = head_waits(head);
    // The yield test of the next iteration; the iterations skipped stand
    // for as many more, so a skip waits for it too.
    auto yield_passes = [] {
        return (g_runtime_tick_credit > 0 && g_cpu.R[15] >= 0x4000u) || g_runtime_yield_quiet_slot();
    };
    for (;;) {
        if (!yield_passes()) return;
        // Counted as translated code counts the branch it runs.
        ++g_runtime_translated_insns[0];
        runtime_tick_fast(iteration);
        if (g_runtime_irq_entries != irqs || g_cpu.R[15] != head || !same_machine_state(r) ||
            head_waits(head) != waits || g_runtime_counting_only || g_runtime_shadow_run || !yield_passes())
            return;
        skip_iterations(iteration, false);
    }
}

void store_snapshot(IdleRecord& r)
{
    std::memcpy(r.regs, g_cpu.R, sizeof(r.regs));
    r.cpsr = g_cpu.cpsr;
    r.prefetch_head = g_runtime_waits.prefetch_head;
    r.clock = g_runtime_cycles;
    r.accesses = g_runtime_observable_accesses;
    r.valid = 1;
}

// One visit of a loop head, with elision on.
__attribute__((noinline)) void visit(uint32_t head)
{
    runtime_settle_ticks();
    IdleRecord& r = record_for(head);
    const bool spin = is_vcount_spin(head);
    if (!r.valid || !same_state(r, spin)) {
        r.known = 0;
        store_snapshot(r);
        return;
    }
    const uint64_t iteration = g_runtime_cycles - r.clock;
    if (r.known && iteration == r.iteration) {
        skip_iterations(iteration, spin);
        if (!spin && iteration <= kSelfBranchCyclesMax && !runtime_trace_enabled() && is_self_branch(head)) {
            const uint64_t generation = g_records_generation;
            run_self_branch(r, head, static_cast<uint32_t>(iteration));
            runtime_settle_ticks();
            if (generation != g_records_generation) return;
        }
    } else {
        r.iteration = iteration;
        r.known = 1;
    }
    // Registers, CPSR and prefetch head are those stored already.
    r.clock = g_runtime_cycles;
    r.accesses = g_runtime_observable_accesses;
}

}  // namespace

extern "C" {

void runtime_idle_backedge(uint32_t head)
{
    if (g_runtime_counting_only || g_runtime_shadow_run || !g_idle_enabled) return;
    visit(head);
}

void runtime_idle_elision_startup(void)
{
    records();
    g_idle_enabled = ostrel::env_default_on("OSTREL_IDLE_ELISION");
    if (g_idle_enabled) std::atexit(runtime_idle_report);
}

bool runtime_idle_elision_enabled(void)
{
    return g_idle_enabled;
}

size_t runtime_idle_site_count(void)
{
    return records().size();
}

void runtime_idle_elision_clear(void)
{
    ++g_records_generation;
    g_last_record = nullptr;
    records().clear();
}

void runtime_idle_report(void)
{
    if (g_runtime_idle_skipped_cycles == 0) return;
    std::fprintf(stderr, "[idle] elided %llu loop iterations (%llu cycles) over %llu skip ops across %zu site(s)\n",
                 static_cast<unsigned long long>(g_runtime_idle_skipped_iterations),
                 static_cast<unsigned long long>(g_runtime_idle_skipped_cycles),
                 static_cast<unsigned long long>(g_runtime_idle_skip_ops), records().size());
}

}  // extern "C"
