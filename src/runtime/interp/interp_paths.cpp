#include "runtime/interp/interp_paths.h"

#include <cstdio>

#include "armv4t/decoder.h"
#include "armv4t/interpreter/interpreter.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/flow/globals.h"
#include "runtime/interp/globals.h"
#include "runtime/interp/interp_state.h"
#include "runtime/interp/interp_step.h"

extern "C" {
int32_t g_force_interp = 0;
}

namespace ostrel {

uint8_t ForceInterpBus::read8(uint32_t addr)
{
    return bus_read_u8(addr);
}
uint16_t ForceInterpBus::read16(uint32_t addr)
{
    return bus_read_u16(addr);
}
uint32_t ForceInterpBus::read32(uint32_t addr)
{
    return bus_read_u32(addr);
}
void ForceInterpBus::write8(uint32_t addr, uint8_t value)
{
    bus_write_u8(addr, value);
}
void ForceInterpBus::write16(uint32_t addr, uint16_t value)
{
    bus_write_u16(addr, value);
}
void ForceInterpBus::write32(uint32_t addr, uint32_t value)
{
    bus_write_u32(addr, value);
}

uint32_t ForceInterpBus::access_cycles(uint32_t addr, uint32_t width, bool sequential)
{
    return wrapped_->access_cycles(addr, width, sequential);
}

uint32_t ForceInterpBus::wait_states(uint32_t addr, bool halfword, bool sequential)
{
    return wrapped_->wait_states(addr, halfword, sequential);
}

uint32_t ForceInterpBus::prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb)
{
    return wrapped_->prefetch_adjust(cycles, pc, thumb);
}

namespace {

// The step record of force-interpretation, kept from step to step so that no
// step fills a fresh one. A step nested inside another (guest code run while
// the outer step's instruction executes) takes a fresh record instead.
StepContext g_force_ctx;
bool g_force_ctx_busy = false;

// Fetches and runs the instruction at R15 on `ctx` and copies the state out
// to g_cpu. `fresh`: the record is copied in from g_cpu first; else it still
// holds what the previous step copied out.
armv4t::InterpResult force_step(StepContext& ctx, gba::GbaBus* bus, armv4t::DecodedInsn& insn, uint32_t& cycles,
                                bool fresh)
{
    ctx.bus = bus;
    if (fresh) interp_state_from_cpu(g_cpu, ctx.st);
    interp_set_bios_readable(bus);
    if (g_runtime_insn_trace) [[unlikely]]
        runtime_insn_fp();

    ForceInterpBus data_bus(bus);
    interp_fetch(ctx, insn);
    const armv4t::InterpResult r = interp_run_one(ctx, data_bus, insn, cycles);
    // Only an MSR, a block transfer of user registers and an SPSR restore
    // write banked words; every other step leaves them as copied before.
    if (insn.op == armv4t::kOpMsr || insn.block_user || r == armv4t::InterpResult::ModeChange)
        interp_state_to_cpu(ctx.st, g_cpu);
    else
        interp_state_regs_to_cpu(ctx.st, g_cpu);
    return r;
}

__attribute__((noinline)) armv4t::InterpResult force_step_nested(gba::GbaBus* bus, armv4t::DecodedInsn& insn,
                                                                 uint32_t& cycles)
{
    StepContext ctx;
    return force_step(ctx, bus, insn, cycles, true);
}

// One force-interpreted step. True when it ran an instruction that left
// g_cpu as the step record holds it: no SWI, no exception return and no
// other runtime call wrote g_cpu after the copy-out (a full tick, the only
// one that may, sets the yield flag, which the caller tests).
__attribute__((always_inline)) inline bool force_interpret_one(gba::GbaBus* bus, bool fresh)
{
    if (gba_mod_function_entry(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u, &g_cpu)) return false;

    // The inline yield test and tick of translated code: the full forms run
    // whenever anything they watch is pending, and the yield test also while
    // a break address is set (it compares R15 on every step).
    const int suppressed = g_runtime_interp_hook_suppressed;
    g_runtime_interp_hook_suppressed = 1;
    const bool yield = g_runtime_break_pc == 0 ? runtime_should_yield_fast() : (runtime_should_yield)();
    g_runtime_interp_hook_suppressed = suppressed;
    if (yield) return false;

    // Filled by the fetch (a block copy from the decode cache), not here.
    alignas(armv4t::DecodedInsn) unsigned char insn_bytes[sizeof(armv4t::DecodedInsn)];
    armv4t::DecodedInsn& insn = *reinterpret_cast<armv4t::DecodedInsn*>(insn_bytes);
    uint32_t cycles = 0;
    const uint32_t old_cpsr = g_cpu.cpsr;
    armv4t::InterpResult r;
    bool quiet = false;
    if (!g_force_ctx_busy) [[likely]] {
        g_force_ctx_busy = true;
        r = force_step(g_force_ctx, bus, insn, cycles, fresh);
        g_force_ctx_busy = false;
        quiet = true;
    } else {
        r = force_step_nested(bus, insn, cycles);
    }
    if (interp_is_fatal_result(r)) [[unlikely]] {
        std::fprintf(stderr,
                     "runtime_arm: FORCE-INTERP hit interpreter %s at pc=0x%08X. The reference interpreter cannot "
                     "execute this op; add its lowering in src/armv4t/interpreter.\n",
                     armv4t::interp_result_name(r), insn.address);
        interp_fatal_stop(insn.address);
    }
    // A change of the I bit or the mode may make a pending interrupt
    // takeable: the tick then runs in full.
    if ((old_cpsr ^ g_cpu.cpsr) & (CPSR_I_BIT | CPSR_MODE_MASK)) runtime_request_full_checks();
    interp_finish_step_fast(r, insn, old_cpsr & CPSR_MODE_MASK, cycles, "finterp");

    interp_set_bios_readable(bus);
    if (g_cpu.R[15] < 0x4000 && bus->io.halted) [[unlikely]] {
        bus->bios_latch = bus->open_bus_value(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) != 0);
    }
    return quiet && (r == armv4t::InterpResult::Continue || r == armv4t::InterpResult::Branch);
}

}  // namespace

}  // namespace ostrel

extern "C" {

void runtime_force_interpret(void)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    if (!bus) return;
    ostrel::force_interpret_one(bus, true);
}

uint64_t runtime_force_interpret_steps(uint64_t max_steps)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    if (!bus || max_steps == 0) return max_steps == 0 ? 0 : 1;
    uint64_t steps = 1;
    bool quiet = ostrel::force_interpret_one(bus, true);
    // The next step goes on from the record while nothing but this loop has
    // touched g_cpu and the next yield test would answer inline.
    while (quiet && steps < max_steps && g_runtime_yield_flag == 0 && g_cpu.R[15] >= 0x4000u && !bus->io.halted &&
           bus == g_runtime_active_bus) {
        quiet = ostrel::force_interpret_one(bus, false);
        ++steps;
    }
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
