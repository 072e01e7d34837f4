// The dispatch-miss path: what runs when no table has a target. The miss is
// recorded, diagnosed once, offered to a healed overlay and otherwise run in
// the interpreter bridge until the code returns to a translated caller.
#include "runtime/heal/miss_path.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "armv4t/arm_codegen/function_emitter.h"
#include "armv4t/decoder.h"
#include "armv4t/interpreter/interpreter.h"
#include "hardware/bios/bios_image.h"
#include "hardware/bus/gba_bus.h"
#include "platform/env_switch.h"
#include "platform/printable_text.h"
#include "runtime/core/symbols.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/globals.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/miss_log.h"
#include "runtime/heal/self_heal.h"
#include "runtime/interp/fast_cache.h"
#include "runtime/interp/force_fast.h"
#include "runtime/interp/interp_state.h"
#include "runtime/interp/interp_step.h"
#include "runtime/interp/interrupts.h"
#include "runtime/time/scheduler.h"

namespace ostrel {

namespace {

constexpr uint32_t kMissTraceDepthDefault = 512;
constexpr uint32_t kBiosEnd = 0x4000;
constexpr uint32_t kRomBase = 0x08000000;

// Process-wide flags of the miss path (never reset).
bool g_ewram_captured = false;
bool g_iwram_captured = false;
bool g_coverage_notice_printed = false;

bool write_file(const char* path, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

struct RamArea {
    uint32_t lo, hi;  // inclusive
    const char* env;
    const char* name;
    bool* captured;
    uint8_t* (*bytes)(gba::GbaBus&);
    size_t size;
};

const RamArea kRamAreas[] = {
    {0x02000000u, 0x0203FFFFu, "OSTREL_MISS_EWRAM_DUMP", "EWRAM", &g_ewram_captured,
     [](gba::GbaBus& b) { return b.ewram(); }, gba::GbaBus::kEwramSize},
    {0x03000000u, 0x03007FFFu, "OSTREL_MISS_IWRAM_DUMP", "IWRAM", &g_iwram_captured,
     [](gba::GbaBus& b) { return b.iwram(); }, gba::GbaBus::kIwramSize},
};

// Writes the live RAM area of the target once per process, when asked.
void capture_ram(uint32_t target, uint32_t pc)
{
    for (const RamArea& area : kRamAreas) {
        if (target < area.lo || target > area.hi || *area.captured) continue;
        const std::optional<std::string> path = env_string(area.env);
        gba::GbaBus* bus = g_runtime_active_bus;
        if (!path || path->empty() || !bus) continue;
        if (!write_file(path->c_str(), area.bytes(*bus), area.size)) continue;
        *area.captured = true;
        std::fprintf(stderr, "runtime_arm: captured live %s at RAM dispatch miss pc=0x%08X path=\"%s\"\n", area.name,
                     pc, printable_text(*path).c_str());
    }
}

// Once per process, at the first game code without a translated function;
// BIOS code runs in the interpreter by design.
void coverage_notice()
{
    if (g_coverage_notice_printed) return;
    g_coverage_notice_printed = true;
    // Only run-time recompilation heals anything; without it the code
    // stays in the interpreter.
    if (self_heal_enabled()) {
        std::fprintf(stderr,
                     "self_heal: missing static coverage detected; healing in the background and recording "
                     "a TOML proposal. Set OSTREL_SELFHEAL_VERBOSE=1 for per-PC diagnostics.\n");
    } else {
        std::fprintf(stderr,
                     "self_heal: missing static coverage detected; running it in the interpreter (run-time "
                     "recompilation is off) and recording a TOML proposal. Set OSTREL_SELFHEAL_VERBOSE=1 for "
                     "per-PC diagnostics.\n");
    }
}

void first_miss_diagnostics(uint32_t target, uint32_t pc, const char* iset)
{
    std::string suffix;
    int32_t offset = 0;
    if (const char* name = guest_symbol_lookup(pc, &offset)) {
        char buf[320];
        std::snprintf(buf, sizeof(buf), " <near %s+0x%X>", name, static_cast<uint32_t>(offset));
        suffix = buf;
    }
    if (env_flag("OSTREL_SELFHEAL_VERBOSE")) {
        const char* hint = target < 0x4000
                               ? "Re-run `ostrel_build --bios bios/gba_bios.bin --config bios/gba_bios.toml` "
                                 "after merging the proposal."
                               : "Merge the proposal into game.toml and regenerate.";
        std::fprintf(stderr,
                     "runtime_arm: SELF-HEAL dispatch miss for pc=0x%08X%s (%s) - no generated function; "
                     "bridging through the interpreter and recording for a TOML proposal (Stage-1 "
                     "self-healing; NOT fully static). %s\n",
                     pc, suffix.c_str(), iset, hint);
    } else if (pc >= kBiosEnd) {
        coverage_notice();
    }
    const std::optional<std::string> want = env_string("OSTREL_TRACE_ON_DISPATCH_MISS");
    if (want && !want->empty()) {
        const std::optional<uint64_t> number = env_number("OSTREL_TRACE_ON_DISPATCH_MISS");
        if (*want == "1" || (number && *number == pc)) {
            std::fprintf(stderr, "runtime_trace: dispatch-miss trace for pc=0x%08X\n", pc);
            const std::optional<uint64_t> depth = env_number("OSTREL_TRACE_DUMP_DEPTH");
            uint32_t n = kMissTraceDepthDefault;
            if (depth && *depth != 0) n = *depth > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(*depth);
            runtime_trace_dump(n);
        }
    }
}

struct BridgeFrame {
    uint32_t missed_pc;
    uint32_t stop;
    uint32_t depth;
    bool in_handler;
    // Outside interrupt handlers a yield hands control back to the main
    // loop; a handler runs to its return (runtime_irq restores R0-R3 and R12
    // after it, so it cannot be left half-way).
    bool may_hand_back;
    uint32_t irq_depth;
    std::array<uint32_t, kRuntimeCallStackSize> saved;
};

// Where hand-backs left bridged code: the yield point, and the return
// point of a native call that did not come back. A later miss there is the
// same function going on, not a new miss. A few are kept (the oldest is
// replaced), since other misses may come first.
struct BridgeResume {
    bool valid = false;
    uint32_t pc = 0;  // bit 0 clear
    bool thumb = false;
    uint32_t missed_pc = 0;  // the miss the bridge was started for
};
constexpr size_t kBridgeResumePoints = 8;
std::array<BridgeResume, kBridgeResumePoints> g_bridge_resume{};
size_t g_bridge_resume_next = 0;

void note_resume(uint32_t pc, bool thumb, uint32_t missed_pc)
{
    for (BridgeResume& r : g_bridge_resume) {
        if (r.valid && r.pc == (pc & ~1u) && r.thumb == thumb) {
            r.missed_pc = missed_pc;
            return;
        }
    }
    g_bridge_resume[g_bridge_resume_next] = BridgeResume{true, pc & ~1u, thumb, missed_pc};
    g_bridge_resume_next = (g_bridge_resume_next + 1) % kBridgeResumePoints;
}

// Bridges nest (an SWI inside bridged code dispatches again), counted in
// g_bridge_nesting. Once an inner one has handed back, every outer one hands
// back too, at once.
bool g_bridge_handing_back = false;

struct BridgeNesting {
    BridgeNesting() { ++g_bridge_nesting; }
    ~BridgeNesting()
    {
        if (--g_bridge_nesting == 0) g_bridge_handing_back = false;
    }
    BridgeNesting(const BridgeNesting&) = delete;
    BridgeNesting& operator=(const BridgeNesting&) = delete;
};

// Takes the resume point when the miss at (pc, thumb) is the guest coming
// back to one.
std::optional<uint32_t> take_resume(uint32_t pc, bool thumb)
{
    for (BridgeResume& r : g_bridge_resume) {
        if (r.valid && r.pc == pc && r.thumb == thumb) {
            r.valid = false;
            return r.missed_pc;
        }
    }
    return std::nullopt;
}

// Whether translated code (a table entry or a healed overlay) runs pc.
bool native_target(uint32_t pc, bool thumb)
{
    return runtime_has_native_entry(pc, thumb ? 1u : 0u) || self_heal_has_healed(pc, thumb);
}

// BL sites whose callee overwrites R14 before reading it are jumps to
// translated code (it never returns through its link); the answers are kept
// per target until the ROM changes.
struct DiscardsLrCache {
    std::unordered_map<uint64_t, bool> known;
    const uint8_t* rom = nullptr;
    uint64_t rom_writes = 0;
};
DiscardsLrCache g_discards_lr;

bool callee_discards_link(uint32_t target, bool thumb)
{
    const gba::GbaBus* bus = g_runtime_active_bus;
    if (!bus || !bus->rom_data || target < kRomBase) return false;
    DiscardsLrCache& c = g_discards_lr;
    if (c.rom != bus->rom_data || c.rom_writes != bus->rom_write_count) {
        c.known.clear();
        c.rom = bus->rom_data;
        c.rom_writes = bus->rom_write_count;
    }
    const uint64_t key = self_heal_key(target, thumb);
    const auto it = c.known.find(key);
    if (it != c.known.end()) return it->second;
    const bool discards = callee_discards_lr(bus->rom_data, bus->rom_size, kRomBase, target, thumb);
    c.known.emplace(key, discards);
    return discards;
}

// What the bridge does with an interpreted transfer to translated code:
// a call runs the callee natively and goes on at the return point; a jump
// ends the bridge there, so the dispatcher runs it (keeping the host stack
// flat when translated code jumps back into bridged code).
enum class HandBack { kNone, kCall, kJump };

// The instruction has run (g_cpu holds its results), its cycles are not yet
// charged.
HandBack hand_back_kind(const BridgeFrame& f, const armv4t::DecodedInsn& insn, armv4t::InterpResult r)
{
    if (r != armv4t::InterpResult::Branch && r != armv4t::InterpResult::ModeChange) return HandBack::kNone;
    const uint32_t target = g_cpu.R[15] & ~1u;
    const bool thumb = (g_cpu.cpsr & CPSR_T_BIT) != 0;
    const uint32_t next = insn.address + (insn.thumb ? 2u : 4u);
    // A return to the waiting caller ends the bridge through its stop test.
    if (target == f.missed_pc || target == next || (!f.in_handler && target == f.stop)) return HandBack::kNone;
    const bool native = native_target(target, thumb);
    // Without run-time recompilation nothing else becomes native.
    if (!native && (!self_heal_active() || target < kBiosEnd)) return HandBack::kNone;
    bool call = false;
    if (r == armv4t::InterpResult::Branch) {
        const bool bl = insn.op == armv4t::kOpBl || insn.op == armv4t::kOpBlLo;
        // mov lr, pc; bx rN is a call too: the callee's return comes back here.
        call = bl ? !callee_discards_link(target, thumb) : (g_cpu.R[14] & ~1u) == next;
    }
    // A callee the bridge reaches through a register (the BIOS calling the
    // game's interrupt handler, say) may never be a dispatch miss: it is
    // healed like one, so that it runs natively from now on (RAM code) or
    // from its next call. A BL's callee misses once its caller is native.
    if (!native && !(call && insn.indirect && self_heal_try_sync(target, thumb))) return HandBack::kNone;
    if (call) return HandBack::kCall;
    // In handlers and at the top level the stop test ends the bridge there.
    if (f.in_handler || f.depth == 0 || !f.may_hand_back) return HandBack::kNone;
    return HandBack::kJump;
}

// True when pc follows a call instruction: a BL's return point, which the
// finder walks on to (ARM) or notes (Thumb) itself.
bool follows_call(gba::GbaBus* bus, uint32_t pc, bool thumb)
{
    if (thumb) {
        return pc >= 4 && (interp_fetch_word(bus, pc - 2, true) & 0xF800u) == 0xF800u &&
               (interp_fetch_word(bus, pc - 4, true) & 0xF800u) == 0xF000u;
    }
    return pc >= 4 && (interp_fetch_word(bus, pc - 4, false) & 0x0F000000u) == 0x0B000000u;
}

// Table loads the next transfer may dispatch through: LDR rd, [rn, rm,
// LSL #2], or ADD rd, rn, rm, LSL #2 followed by LDR rx, [rd, #imm].
struct TableWatch {
    struct Load {
        uint8_t reg = 0;    // the register that holds the address or the entry
        uint32_t base = 0;  // table base
        uint32_t index = 0;
        uint32_t left = 0;  // instructions it stays of interest
    };
    Load scaled;  // reg holds base + index * 4
    Load loaded;  // reg holds the entry
};

constexpr uint32_t kTableWatchSpan = 3;
constexpr uint32_t kTableEntriesMax = 1024;

bool shifted_by_two(const armv4t::ShiftedRegister& r)
{
    return !r.by_reg && r.shift_type == armv4t::kShiftLsl && r.amount == 2 && r.reg < 15;
}

// Before the step, on the registers as it reads them.
void table_watch_before(TableWatch& w, const armv4t::DecodedInsn& i, const uint32_t* regs)
{
    if (w.scaled.left != 0) --w.scaled.left;
    if (w.loaded.left != 0) --w.loaded.left;
    auto value = [&](uint8_t reg) { return reg == 15 ? i.address + (i.thumb ? 4u : 8u) : regs[reg]; };
    if (i.op == armv4t::kOpAdd && i.op2.is_reg && shifted_by_two(i.op2.reg) && i.rd < 15 && i.rn < 16) {
        w.scaled = {i.rd, value(i.rn), regs[i.op2.reg.reg], kTableWatchSpan};
    } else if (i.op == armv4t::kOpLdr && i.xfer_pre && i.xfer_up && i.xfer_rn < 16) {
        if (i.offset_is_reg && shifted_by_two(i.offset_reg)) {
            w.loaded = {i.rd, value(i.xfer_rn), regs[i.offset_reg.reg], kTableWatchSpan};
        } else if (!i.offset_is_reg && w.scaled.left != 0 && i.xfer_rn == w.scaled.reg) {
            w.loaded = {i.rd, w.scaled.base + i.offset_imm, w.scaled.index, kTableWatchSpan};
        }
    }
}

// A table dispatch that went to code without a translated function: the
// ROM table's entries up to the one used, when every one of them is code
// the translator can take from a [[jump_table]].
void note_table_dispatch(gba::GbaBus* bus, const TableWatch::Load& load, const armv4t::DecodedInsn& insn, bool via_bx)
{
    if (!bus->rom_data || load.base < kRomBase || load.index >= kTableEntriesMax) return;
    JumpTableSighting t;
    t.thumb = insn.thumb ? 1 : 0;
    t.via_bx = via_bx ? 1 : 0;
    t.site = insn.address;
    const uint64_t offset = load.base - kRomBase;
    for (uint64_t i = 0; i <= load.index; ++i) {
        if (offset + 4 * i + 4 > bus->rom_size) return;
        uint32_t word;
        std::memcpy(&word, bus->rom_data + offset + 4 * i, sizeof word);
        const uint32_t thumb = via_bx ? (word & 1u) : t.thumb;
        const uint32_t target = word & ~1u;
        // Entries the translator takes as they are: ROM code, ARM code
        // word-aligned.
        if ((thumb == 0 && (target & 2u) != 0) || target < kRomBase ||
            uint64_t{target - kRomBase} + (thumb ? 2 : 4) > bus->rom_size) {
            return;
        }
        t.targets.push_back(target | thumb);
    }
    self_heal_note_table(load.base, t);
}

// After a transfer the watched load dispatched: LDR pc itself, or BX or
// MOV pc of the loaded register.
void table_watch_transfer(TableWatch& w, gba::GbaBus* bus, const armv4t::DecodedInsn& i)
{
    if (w.loaded.left == 0) return;
    const uint8_t reg = w.loaded.reg;
    const bool via_bx = i.op == armv4t::kOpBx && i.rm == reg;
    const bool movpc = (i.op == armv4t::kOpLdr && i.rd == 15 && reg == 15) ||
                       (i.op == armv4t::kOpMov && i.rd == 15 && i.op2.is_reg && i.op2.reg.reg == reg &&
                        !i.op2.reg.by_reg && i.op2.reg.amount == 0 && i.op2.reg.shift_type == armv4t::kShiftLsl);
    if (!via_bx && !movpc) return;
    w.loaded.left = 0;
    note_table_dispatch(bus, w.loaded, i, via_bx);
}

// An interpreted transfer that left for game code with no translated
// function: recorded when the finder cannot follow it from the misses (a
// computed jump, call or return). Direct branches it follows by itself;
// exception returns go back to whatever was interrupted.
void note_reached_target(const BridgeFrame& f, gba::GbaBus* bus, TableWatch& watch, const armv4t::DecodedInsn& insn)
{
    if (!insn.indirect && !insn.is_return) return;
    const uint32_t target = g_cpu.R[15] & ~1u;
    const bool thumb = (g_cpu.cpsr & CPSR_T_BIT) != 0;
    if (target < kBiosEnd || target == f.stop || target == f.missed_pc || native_target(target, thumb)) return;
    if (insn.is_return && follows_call(bus, target, thumb)) return;
    self_heal_note_reached(target, thumb);
    table_watch_transfer(watch, bus, insn);
    coverage_notice();
}

// GbaBus::open_bus_value at a pc in the BIOS: the opcode the pipeline has
// fetched ahead of it, a Thumb halfword in both halves.
inline uint32_t bios_open_bus_value(const gba::GbaBus* bus, uint32_t pc, uint32_t thumb)
{
    const uint32_t ahead = thumb ? 4u : 8u;
    const gba::GbaBiosImage* bios = bus->bios;
    if (bios == nullptr || !bios->loaded || pc + ahead > gba::GbaBiosImage::kSize - 4) [[unlikely]]
        return bus->open_bus_value(pc, thumb != 0);
    uint32_t v;
    std::memcpy(&v, bios->data.data() + pc + ahead, sizeof v);
    return thumb ? (v & 0xFFFFu) * 0x10001u : v;
}

// The yield test of translated code, asked between two bridged steps. The
// interpreter-address hook is disregarded: this code is interpreted anyway.
// With the yield flag clear nothing it watches is pending, so it only
// refreshes the BIOS latch, as the full test does in the BIOS.
inline bool bridge_yield_requested(gba::GbaBus* bus)
{
    if (g_runtime_yield_flag == 0) [[likely]] {
        if (g_cpu.R[15] < 0x4000u) bus->bios_latch = bios_open_bus_value(bus, g_cpu.R[15], g_cpu.cpsr & CPSR_T_BIT);
        return false;
    }
    const int suppressed = g_runtime_interp_hook_suppressed;
    g_runtime_interp_hook_suppressed = 1;
    const bool yield = (runtime_should_yield)();
    g_runtime_interp_hook_suppressed = suppressed;
    return yield;
}

uint32_t bridge_stop_address(uint32_t pc, uint32_t stop_pc, uint32_t depth, bool resumed)
{
    if (stop_pc != 0) return stop_pc & ~1u;
    if (depth > 0) return runtime_call_stack_entries()[depth - 1] & ~1u;
    const uint32_t stop = g_cpu.R[14] & ~1u;
    if (resumed) return stop;
    if (self_heal_note_top_level_bridge(pc) && env_flag("OSTREL_SELFHEAL_VERBOSE")) {
        std::fprintf(stderr,
                     "runtime_arm: SELF-HEAL bridge entered at top level (empty call-return stack) for "
                     "pc=0x%08X; LR=0x%08X (fallback stop) - will heal to the next static entry. [logged "
                     "once/PC; see exit miss-report for counts]\n",
                     pc & ~1u, g_cpu.R[14]);
    }
    return stop;
}

bool bridge_should_stop(const BridgeFrame& f)
{
    const uint32_t p = g_cpu.R[15] & ~1u;
    auto native = [&] { return p != f.missed_pc && native_target(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) != 0); };
    // The handler's own exception return ends it here: running on through
    // the interrupted code (a BIOS wait loop, say) would let runtime_irq
    // restore R0-R3 and R12 over what that code computed since.
    if (f.in_handler) return g_runtime_irq_return_depth == f.irq_depth || native();
    if (p == f.stop) return true;
    return f.depth == 0 && native();
}

// Cycles of one sleeping round of the bridge: one frame.
constexpr uint32_t kBridgeHaltedRound = 280896;

// A step that halted the CPU: guest time runs on to the interrupt that wakes
// it (whose handler runs inside the tick) instead of stepping the code after
// the halt. Each round counts against the bridge's limit; returns the rounds.
uint64_t bridge_sleep(gba::GbaBus* bus, uint64_t budget)
{
    gba::GbaPpu* ppu = g_runtime_active_ppu;
    if (!ppu) return 0;
    uint64_t rounds = 0;
    while (bus->io.halted && rounds <= budget) {
        if (runtime_end_forced()) [[unlikely]] {
            runtime_note_forced_end(kForcedBridgeHalt);
            break;
        }
        runtime_run_halted(bus, ppu, kBridgeHaltedRound);
        ++rounds;
    }
    return rounds;
}

// How a handed-back call ended for the bridge: back at its return point,
// at the bridge's own stop, or elsewhere (the bridge hands back too).
enum class HandBackEnd { kGoOn, kStop, kLeave };

// Runs the translated callee at R15 (its return entry already pushed).
HandBackEnd run_native_call(const BridgeFrame& f, uint32_t ret)
{
    runtime_dispatch(g_cpu.R[15]);
    const uint32_t now = g_cpu.R[15] & ~1u;
    if (now == ret) return HandBackEnd::kGoOn;
    runtime_call_cancel_return(ret);
    if (f.in_handler || !f.may_hand_back) return HandBackEnd::kGoOn;  // interpreted on from there
    return now == f.stop ? HandBackEnd::kStop : HandBackEnd::kLeave;
}

// The interpreted code has returned to the caller that pushed the top entry.
void bridge_restore_calls(const BridgeFrame& f)
{
    if (!f.in_handler && f.depth > 0) runtime_call_stack_restore(f.saved.data(), f.depth - 1);
}

[[noreturn]] __attribute__((noinline)) void missing_context_entry(uint32_t pc, uint32_t thumb)
{
    char message[96];
    std::snprintf(message, sizeof(message), "multiplayer native dispatch entry is missing: %08x (%s)", pc,
                  thumb ? "Thumb" : "ARM");
    throw std::logic_error(message);
}

}  // namespace

namespace {

// The data bus of the bridge's handlers: the bus's own reads and writes,
// as the reference interpreter makes them on it. A store outside plain
// memory is noted: it may have started DMA, made an interrupt takeable or
// halted the CPU, which the step's tick then looks at in full.
bool g_bridge_stored_out_of_line = false;

struct BridgeFastBus : FastBusCosts {
    static void note_store(uint32_t addr)
    {
        const uint32_t region = addr >> 24;
        if (region != 0x02 && region != 0x03 && (region < 0x05 || region > 0x07)) g_bridge_stored_out_of_line = true;
    }
    uint8_t read8(uint32_t addr) const { return bus->read8(addr); }
    uint16_t read16(uint32_t addr) const { return bus->read16(addr); }
    uint32_t read32(uint32_t addr) const { return bus->read32(addr); }
    void write8(uint32_t addr, uint8_t value) const
    {
        note_store(addr);
        bus->write8(addr, value);
    }
    void write16(uint32_t addr, uint16_t value) const
    {
        note_store(addr);
        bus->write16(addr, value);
    }
    void write32(uint32_t addr, uint32_t value) const
    {
        note_store(addr);
        bus->write32(addr, value);
    }
};

// What the bridge has decoded. The BIOS, the same few instructions at
// every interrupt and every SWI it runs, stays decoded for good.
FastDecodeCache<BridgeFastBus> g_bridge_cache;

// An address off its instruction set's alignment is decoded where it is,
// outside the cache, and runs in the reference interpreter.
const FastCacheEntry<BridgeFastBus> kBridgeReferenceEntry{};
armv4t::DecodedInsn g_bridge_unaligned;

__attribute__((noinline)) const armv4t::DecodedInsn& bridge_decode_unaligned(gba::GbaBus* bus, uint32_t at,
                                                                             uint32_t thumb)
{
    const uint32_t word = interp_fetch_word(bus, at, thumb != 0);
    g_bridge_unaligned = thumb ? armv4t::decode_thumb(static_cast<uint16_t>(word), at) : armv4t::decode_arm(word, at);
    return g_bridge_unaligned;
}

// One bridged step on g_cpu, whose CPSR has bits 8-27 clear afterwards as
// the reference interpreter's record has them; what no handler covers runs
// in the reference interpreter on ctx's record. *full: the tick has to run
// in full (the step may have changed what the fast tick leaves alone).
__attribute__((always_inline)) inline armv4t::InterpResult bridge_execute(StepContext& ctx,
                                                                          const FastCacheEntry<BridgeFastBus>& e,
                                                                          const armv4t::DecodedInsn& insn,
                                                                          uint32_t& cycles, bool& full)
{
    gba::GbaBus* const bus = ctx.bus;
    armv4t::InterpResult r = armv4t::InterpResult::Continue;
    if (e.op.fn) [[likely]] {
        const uint32_t before = g_cpu.cpsr;
        g_bridge_stored_out_of_line = false;
        cycles = fast_run(g_cpu, BridgeFastBus{{bus}}, e.op);
        if (cycles & kFastSwi) {
            cycles &= ~kFastSwi;
            r = armv4t::InterpResult::Swi;
        } else if (e.op.writes_pc && fast_cond_passes(e.op.cond, before)) {
            r = armv4t::InterpResult::Branch;
        }
        full = g_bridge_stored_out_of_line;
        g_cpu.cpsr &= 0xF00000FFu;
        return r;
    }
    const uint32_t before = g_cpu.cpsr;
    g_bridge_stored_out_of_line = false;
    interp_state_from_cpu(g_cpu, ctx.st);
    BridgeFastBus data_bus{{bus}};
    r = interp_run_one(ctx, data_bus, insn, cycles);
    interp_state_to_cpu(ctx.st, g_cpu);
    // A change of the I bit or the mode may make a pending interrupt takeable.
    full = g_bridge_stored_out_of_line || ((before ^ g_cpu.cpsr) & (CPSR_I_BIT | CPSR_MODE_MASK)) != 0;
    return r;
}

// The step's tick: the fast path of translated code while its credit
// lasts, else the full tick under the cycle probe's tag.
inline void bridge_tick(uint32_t cycles, bool full)
{
    if (!full) {
        const int32_t left = g_runtime_tick_credit - static_cast<int32_t>(cycles);
        if (left > 0) [[likely]] {
            g_runtime_tick_credit = left;
            return;
        }
    }
    g_runtime_cycprobe_source = "bridge";
    runtime_tick(cycles);
    g_runtime_cycprobe_source = "gen";
}

// The bridge. `resumed_from` names the miss a hand-back interrupted when the
// main loop comes back to go on with it (no new top-level record then).
bool bridge_run(uint32_t pc, bool thumb, uint32_t stop_pc, uint64_t limit, std::optional<uint32_t> resumed_from)
{
    const bool fatal_limit = limit == 0;
    if (fatal_limit) limit = kBridgeDefaultLimit;
    gba::GbaBus* const bus = g_runtime_active_bus;
    if (!bus) {
        std::fprintf(stderr, "runtime_arm: bridge interpret for pc=0x%08X with no active bus — cannot bridge.\n", pc);
        interp_fatal_stop(pc);
    }
    if (g_bridge_nesting >= kBridgeMaxNesting) [[unlikely]] {
        std::fprintf(stderr,
                     "runtime_arm: SELF-HEAL bridge for pc=0x%08X would nest %u deep (the bridged code keeps "
                     "re-entering itself through SWIs or interrupts). Stopping rather than overflowing the stack.\n",
                     pc & ~1u, kBridgeMaxNesting + 1);
        interp_fatal_stop(pc & ~1u);
    }
    const BridgeNesting nesting;

    BridgeFrame f;
    f.missed_pc = resumed_from ? *resumed_from : pc & ~1u;
    f.depth = runtime_call_depth();
    f.stop = bridge_stop_address(pc, stop_pc, f.depth, resumed_from.has_value());
    f.in_handler = stop_pc == 0 && g_runtime_irq_depth != 0;
    f.may_hand_back = g_runtime_irq_depth == 0;
    f.irq_depth = g_runtime_irq_depth;
    std::memcpy(f.saved.data(), runtime_call_stack_entries(), f.depth * sizeof(uint32_t));

    // The state lives in g_cpu, its CPSR as the interpreter's record holds
    // it (bits 8-27 clear) after every step.
    g_cpu.R[15] = pc;
    g_cpu.cpsr = (g_cpu.cpsr & 0xF00000FFu & ~CPSR_T_BIT) | (thumb ? CPSR_T_BIT : 0u);

    // The interpreter's record, filled from g_cpu for each step it runs.
    StepContext ctx;
    ctx.bus = bus;
    TableWatch watch;
    uint64_t count = 0;
    uint64_t bios_count = 0;  // the part of count run in the BIOS
    uint64_t slept = 0;       // sleeping rounds while halted
    for (;;) {
        const uint32_t at = g_cpu.R[15];
        const uint32_t at_thumb = (g_cpu.cpsr >> 5) & 1u;
        if (g_runtime_mod_hooks_enabled.load(std::memory_order_relaxed) != 0 &&
            gba_mod_function_entry(at, at_thumb, &g_cpu)) {
            self_heal_add_interpreted(count, bios_count);
            interp_set_bios_readable(bus);
            bridge_restore_calls(f);
            return true;
        }
        interp_set_bios_readable(bus);
        if (g_runtime_insn_trace) runtime_insn_fp();

        const bool aligned = (at & (at_thumb ? 1u : 3u)) == 0;
        const FastCacheEntry<BridgeFastBus>& e =
            aligned ? g_bridge_cache.lookup<true>(bus, at, at_thumb) : kBridgeReferenceEntry;
        const armv4t::DecodedInsn& insn =
            aligned ? g_bridge_cache.insn(at) : bridge_decode_unaligned(bus, at, at_thumb);
        table_watch_before(watch, insn, g_cpu.R);
        uint32_t cycles = 0;
        bool full_tick = true;
        const uint32_t old_mode = g_cpu.cpsr & CPSR_MODE_MASK;
        const armv4t::InterpResult r = bridge_execute(ctx, e, insn, cycles, full_tick);
        // An undefined instruction has taken its exception: no step to finish.
        const bool exception = interp_is_fatal_result(r);
        if (exception && !interp_take_undefined(r, insn)) {
            std::fprintf(stderr,
                         "runtime_arm: SELF-HEAL bridge hit interpreter %s at pc=0x%08X while bridging dispatch "
                         "miss 0x%08X. The reference interpreter cannot execute this op; add its lowering in "
                         "src/armv4t/interpreter.\n",
                         armv4t::interp_result_name(r), insn.address, f.missed_pc);
            interp_fatal_stop(insn.address);
        }
        const HandBack hand_back = exception ? HandBack::kNone : hand_back_kind(f, insn, r);
        if (hand_back == HandBack::kNone && r == armv4t::InterpResult::Branch) {
            note_reached_target(f, bus, watch, insn);
        }
        // What the rest of the step needs of the instruction, read before
        // guest code runs again (it may decode into the same slot).
        const uint32_t next = insn.address + (insn.thumb ? 2u : 4u);
        const bool insn_thumb = insn.thumb;
        const bool in_bios = insn.address < kBiosEnd;
        // As translated code calls: the return entry before the tick, the
        // callee right after it.
        if (hand_back == HandBack::kCall) runtime_call_push_return(next);
        if (r == armv4t::InterpResult::Swi) {
            g_cpu.R[15] = next;
            runtime_swi(insn.swi_comment);  // charges its own cycles
        } else if (!exception) {
            if (r == armv4t::InterpResult::ModeChange) runtime_note_irq_return(old_mode);
            bridge_tick(cycles, full_tick);
        }
        ++count;
        if (in_bios) ++bios_count;
        if (hand_back != HandBack::kNone) {
            const HandBackEnd end = hand_back == HandBack::kCall ? run_native_call(f, next) : HandBackEnd::kLeave;
            if (end == HandBackEnd::kStop) break;
            if (end == HandBackEnd::kLeave) {
                self_heal_add_interpreted(count, bios_count);
                interp_set_bios_readable(bus);
                // The callee may yet return here, through the dispatcher.
                if (hand_back == HandBack::kCall) note_resume(next, insn_thumb, f.missed_pc);
                g_bridge_handing_back = true;
                return true;
            }
        }
        if (!f.may_hand_back) {
            // Outside a handler a halt is the main loop's to sleep through.
            if (bus->io.halted) slept += bridge_sleep(bus, limit - std::min(limit, count + slept));
            // A handler runs without yield tests; its ticks take the fast
            // path again once nothing they watch is pending. A forced end
            // leaves the handler's code where it is.
            if (g_runtime_yield_flag != 0) {
                if (runtime_end_forced()) [[unlikely]] {
                    runtime_note_forced_end(kForcedInBridge);
                    break;
                }
                runtime_yield_rearm_if_quiet();
            }
        }

        if (bridge_should_stop(f)) break;
        // Hand back to the main loop, which dispatches at R15 again: the
        // callers return at once, since R15 is not where they wait.
        if (f.may_hand_back && (g_bridge_handing_back || bus->io.halted || bridge_yield_requested(bus))) {
            self_heal_add_interpreted(count, bios_count);
            interp_set_bios_readable(bus);
            // The innermost bridge's record stands; the outer ones only unwind.
            if (!g_bridge_handing_back) {
                note_resume(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) != 0, f.missed_pc);
            }
            g_bridge_handing_back = true;
            return true;
        }
        if (count + slept > limit) {
            g_cpu.cpsr &= 0xF00000FFu;
            if (!fatal_limit) {
                self_heal_add_interpreted(count, bios_count);
                return false;
            }
            std::fprintf(stderr,
                         "runtime_arm: SELF-HEAL bridge for 0x%08X exceeded %llu instructions without returning "
                         "to stop_pc=0x%08X (current pc=0x%08X). Aborting rather than spinning silently.\n",
                         f.missed_pc, static_cast<unsigned long long>(kBridgeDefaultLimit), f.stop, g_cpu.R[15]);
            interp_fatal_stop(g_cpu.R[15]);
        }
    }

    self_heal_add_interpreted(count, bios_count);
    g_cpu.cpsr &= 0xF00000FFu;
    interp_set_bios_readable(bus);
    bridge_restore_calls(f);
    // At the top level r14 was only a guess at the return address: when the
    // code there has no translated function either, the main loop's dispatch
    // there goes on with the same code.
    const bool now_thumb = (g_cpu.cpsr & CPSR_T_BIT) != 0;
    if (f.depth == 0 && !f.in_handler && !native_target(g_cpu.R[15], now_thumb)) {
        note_resume(g_cpu.R[15], now_thumb, f.missed_pc);
    }
    return true;
}

}  // namespace

bool self_heal_bridge(uint32_t pc, bool thumb, uint32_t stop_pc, uint64_t limit)
{
    return bridge_run(pc, thumb, stop_pc, limit, std::nullopt);
}

void dispatch_not_found(uint32_t target, uint32_t pc, uint32_t thumb)
{
    if (self_heal_run_healed(pc, thumb != 0)) return;
    if (g_runtime_dispatch_context) missing_context_entry(pc, thumb);
    runtime_dispatch_miss(target);
}

}  // namespace ostrel

extern "C" {

int runtime_dispatch_miss(uint32_t target)
{
    const uint32_t pc = target & ~1u;
    const bool thumb = (g_cpu.cpsr & CPSR_T_BIT) != 0;
    const char* iset = thumb ? "thumb" : "arm";

    ostrel::capture_ram(target, pc);
    if (ostrel::env_flag("OSTREL_STRICT_STATIC")) {
        // Recorded first, so that the reports written before the abort name it.
        ostrel::self_heal_record_miss(pc, thumb);
        std::fprintf(stderr,
                     "runtime_arm: STRICT_STATIC dispatch miss for pc=0x%08X (%s) — interpreter and overlay "
                     "fallback are disabled. Add reviewed static discovery/code-copy metadata and regenerate.\n",
                     pc, iset);
        ostrel::interp_fatal_stop(pc);
    }
    // The main loop back at a hand-back point: the bridged function goes on.
    // Interrupt handlers that run first (the loop sleeping through a halt)
    // leave the point alone.
    if (g_runtime_irq_depth == 0) {
        if (const std::optional<uint32_t> missed = ostrel::take_resume(pc, thumb)) {
            return ostrel::bridge_run(pc, thumb, 0, 0, missed) ? 1 : 0;
        }
    }
    if (ostrel::self_heal_record_miss(pc, thumb) == 0) ostrel::first_miss_diagnostics(target, pc, iset);

    if (ostrel::self_heal_try_sync(pc, thumb)) {
        const int r = ostrel::self_heal_run_healed(pc, thumb);
        if (r != 0) return r;
    }
    return ostrel::self_heal_bridge(pc, thumb, 0, 0) ? 1 : 0;
}

}  // extern "C"
