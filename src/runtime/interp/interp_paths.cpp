#include "runtime/interp/interp_paths.h"

#include <cstdio>

#include "armv4t/decoder.h"
#include "armv4t/interpreter/interpreter.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/flow/globals.h"
#include "runtime/interp/fast_cache.h"
#include "runtime/interp/force_fast.h"
#include "runtime/interp/globals.h"
#include "runtime/interp/interp_state.h"
#include "runtime/interp/interp_step.h"

extern "C" {
int32_t g_force_interp = 0;
}

namespace ostrel {

namespace {

// The data bus of the force-interpret handlers: the C-linkage bus functions
// for data, the active bus for costs, as ForceInterpBus has them, bound
// statically and passed in a register.
struct ForceFastBus : FastBusCosts {
    uint8_t read8(uint32_t addr) const { return bus_read_u8(addr); }
    uint16_t read16(uint32_t addr) const { return bus_read_u16(addr); }
    uint32_t read32(uint32_t addr) const { return bus_read_u32(addr); }
    void write8(uint32_t addr, uint8_t value) const { bus_write_u8(addr, value); }
    void write16(uint32_t addr, uint16_t value) const { bus_write_u16(addr, value); }
    void write32(uint32_t addr, uint32_t value) const { bus_write_u32(addr, value); }
    // Blocks of plain memory, as translated code moves them.
    uint8_t* block_host(uint32_t addr, uint32_t words, bool load) const
    {
        return guest_block_host(addr, 4u * words, load ? 0u : 1u);
    }
    uint32_t block_cycles(uint32_t addr, uint32_t words) const { return guest_block_cycles(addr, words); }
    void block_done(uint32_t addr, uint32_t words, bool load) const
    {
        if (load) {
            guest_block_loaded(addr, words);
        } else {
            guest_block_stored(words);
        }
    }
};

// What force-interpretation has decoded.
FastDecodeCache<ForceFastBus> g_force_cache;

// The instruction at R15 through the reference interpreter, on a record
// copied from g_cpu and back.
__attribute__((noinline)) armv4t::InterpResult reference_step(gba::GbaBus* bus, const armv4t::DecodedInsn& insn,
                                                              uint32_t& cycles)
{
    StepContext ctx;
    ctx.bus = bus;
    interp_state_from_cpu(g_cpu, ctx.st);
    ForceInterpBus data_bus(bus);
    const armv4t::InterpResult r = interp_run_one(ctx, data_bus, insn, cycles);
    interp_state_to_cpu(ctx.st, g_cpu);
    return r;
}

[[noreturn]] __attribute__((noinline)) void force_fatal(armv4t::InterpResult r, uint32_t address)
{
    std::fprintf(stderr,
                 "runtime_arm: FORCE-INTERP hit interpreter %s at pc=0x%08X. The reference interpreter cannot "
                 "execute this op; add its lowering in src/armv4t/interpreter.\n",
                 armv4t::interp_result_name(r), address);
    interp_fatal_stop(address);
}

// One force-interpreted step on g_cpu. True when it ran an instruction that
// went on (Continue or Branch) outside the BIOS: no SWI, no exception
// return, no replaced function, no yield.
//
// `fresh` false: the step goes on from the previous one of the same batch,
// which the caller continues only while the yield flag is clear and R15 lies
// outside the BIOS, so the inline yield test would answer false and the BIOS
// is unreadable already. `Watched` false: the caller has found no break
// address, no instruction trace and no ROM read override; the writers of the
// first two set the yield flag and the overrides are the host's, so they
// stay off for the rest of a batch.
template <bool Watched>
__attribute__((always_inline)) inline bool force_interpret_one(gba::GbaBus* bus, bool fresh)
{
    if (g_runtime_mod_hooks_enabled.load(std::memory_order_relaxed) != 0 &&
        gba_mod_function_entry(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u, &g_cpu))
        return false;

    // The inline yield test and tick of translated code: the full forms run
    // whenever anything they watch is pending, and the yield test also while
    // a break address is set (it compares R15 on every step).
    if (fresh || (Watched && g_runtime_break_pc != 0)) {
        const int suppressed = g_runtime_interp_hook_suppressed;
        g_runtime_interp_hook_suppressed = 1;
        const bool yield = g_runtime_break_pc == 0 ? runtime_should_yield_fast() : (runtime_should_yield)();
        g_runtime_interp_hook_suppressed = suppressed;
        if (yield) return false;
    }
    if (fresh) {
        interp_set_bios_readable(bus);
        // The CPSR as the reference interpreter's record holds it: bits 8-27
        // clear. No step sets them again.
        g_cpu.cpsr &= 0xF00000FFu;
    }
    if (Watched && g_runtime_insn_trace) [[unlikely]]
        runtime_insn_fp();

    const uint32_t at = g_cpu.R[15];
    const uint32_t thumb = (g_cpu.cpsr >> 5) & 1u;
    const FastCacheEntry<ForceFastBus>& e = g_force_cache.lookup<Watched>(bus, at, thumb);
    armv4t::InterpResult r = armv4t::InterpResult::Continue;
    uint32_t cycles;
    if (e.op.fn) [[likely]] {
        // No handler changes the CPSR's mode or I bit.
        cycles = fast_run(g_cpu, ForceFastBus{{bus}}, e.op);
        if (cycles & kFastSwi) [[unlikely]] {
            cycles &= ~kFastSwi;
            r = armv4t::InterpResult::Swi;
        }
    } else {
        const uint32_t old_cpsr = g_cpu.cpsr;
        const armv4t::DecodedInsn insn = g_force_cache.insn(at);
        r = reference_step(bus, insn, cycles);
        if (interp_is_fatal_result(r)) [[unlikely]] {
            // g_cpu is at the vector now: the next step starts fresh.
            if (interp_take_undefined(r, insn)) return false;
            force_fatal(r, insn.address);
        }
        // A change of the I bit or the mode may make a pending interrupt
        // takeable: the tick then runs in full.
        if ((old_cpsr ^ g_cpu.cpsr) & (CPSR_I_BIT | CPSR_MODE_MASK)) runtime_request_full_checks();
        if (r == armv4t::InterpResult::ModeChange) runtime_note_irq_return(old_cpsr & CPSR_MODE_MASK);
    }
    if (r == armv4t::InterpResult::Swi) [[unlikely]] {
        // Read before the handler runs guest code, which may decode into the entry.
        const uint32_t comment = g_force_cache.insn(at).swi_comment;
        g_cpu.R[15] = e.op.next;
        runtime_swi(comment);  // charges its own cycles
    } else {
        // The fast tick of translated code; the full one under the cycle probe's tag.
        const int32_t left = g_runtime_tick_credit - static_cast<int32_t>(cycles);
        if (left > 0) [[likely]] {
            g_runtime_tick_credit = left;
        } else if (cycles != 0) {
            g_runtime_cycprobe_source = "finterp";
            (runtime_tick)(cycles);
            g_runtime_cycprobe_source = "gen";
        }
    }

    // The BIOS is readable while R15 lies in it; a step of a batch began
    // outside it, where the flag is clear already.
    if (g_cpu.R[15] < 0x4000) [[unlikely]] {
        bus->bios_readable = 1;
        if (bus->io.halted) bus->bios_latch = bus->open_bus_value(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) != 0);
        return false;
    }
    if (fresh) bus->bios_readable = 0;
    return r == armv4t::InterpResult::Continue || r == armv4t::InterpResult::Branch;
}

// The steps of a batch after its first, while nothing asks the caller to
// look: the last step went on outside the BIOS, the yield flag is clear
// (halts and every I/O write set it), the bus is still the active one.
template <bool Watched>
uint64_t force_interpret_batch(gba::GbaBus* bus, uint64_t steps, uint64_t max_steps)
{
    bool quiet = true;
    while (quiet && steps < max_steps && (g_runtime_yield_flag | static_cast<int32_t>(bus->io.halted)) == 0 &&
           bus == g_runtime_active_bus) {
        quiet = force_interpret_one<Watched>(bus, false);
        ++steps;
    }
    return steps;
}

}  // namespace

}  // namespace ostrel

extern "C" {

void runtime_force_interpret(void)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    if (!bus) return;
    ostrel::force_interpret_one<true>(bus, true);
    runtime_settle_ticks();
}

uint64_t runtime_force_interpret_steps(uint64_t max_steps)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    if (!bus || max_steps == 0) return max_steps == 0 ? 0 : 1;
    uint64_t steps = 1;
    if (ostrel::force_interpret_one<true>(bus, true)) {
        ostrel::g_force_cache.follow_map();  // the map stays for the batch
        const bool watched = g_runtime_break_pc != 0 || g_runtime_insn_trace || g_bus_rom_read16_hook != nullptr ||
                             g_bus_rom_read32_hook != nullptr;
        steps = watched ? ostrel::force_interpret_batch<true>(bus, steps, max_steps)
                        : ostrel::force_interpret_batch<false>(bus, steps, max_steps);
    }
    runtime_settle_ticks();
    return steps;
}

void runtime_unimplemented_op(const char* op_name, uint32_t pc)
{
    std::fprintf(stderr,
                 "runtime_arm: unimplemented op %s at pc=0x%08X (a CODEGEN gap, not a dispatch miss — NOT "
                 "self-healed). Add the lowering in src/armv4t/arm_codegen.\n",
                 op_name ? op_name : "(null)", pc);
    ostrel::interp_fatal_stop(pc);
}

}  // extern "C"
