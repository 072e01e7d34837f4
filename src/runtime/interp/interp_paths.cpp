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

namespace {

// The step record of force-interpretation, kept from step to step so that no
// step fills a fresh one. A step nested inside another (guest code run while
// the outer step's instruction executes) takes a fresh record instead.
StepContext g_force_ctx;
bool g_force_ctx_busy = false;

// Steps taken on a fresh record while another step was running.
uint64_t g_force_nested_steps = 0;

// Fetches and runs the instruction at R15 on `ctx` and copies the state out
// to g_cpu. `fresh`: the record is copied in from g_cpu first; else it still
// holds what the previous step copied out. A step that ran with nothing but
// the record touching g_cpu (no nested step, and none of the device
// catch-ups and runtime calls, which all set the yield flag) copies out only
// the registers it may have written: the others are already equal.
armv4t::InterpResult force_step(StepContext& ctx, gba::GbaBus* bus, armv4t::DecodedInsn& insn, uint32_t& cycles,
                                bool fresh)
{
    ctx.bus = bus;
    // A step that goes on from the record starts outside the BIOS, where the
    // previous step left the BIOS unreadable.
    if (fresh) {
        interp_state_from_cpu(g_cpu, ctx.st);
        interp_set_bios_readable(bus);
    }
    if (g_runtime_insn_trace) [[unlikely]]
        runtime_insn_fp();

    ForceInterpBus data_bus(bus);
    const uint32_t writes = interp_fetch_with_writes(ctx, insn);
    const uint64_t nested_before = g_force_nested_steps;
    const armv4t::InterpResult r = interp_run_one(ctx, data_bus, insn, cycles);
    // Only an MSR, a block transfer of user registers and an SPSR restore
    // write banked words; every other step leaves them as copied before,
    // and the registers outside `writes` too.
    if (insn.op == armv4t::kOpMsr || insn.block_user || r == armv4t::InterpResult::ModeChange)
        interp_state_to_cpu(ctx.st, g_cpu);
    else if (fresh || g_runtime_yield_flag != 0 || g_force_nested_steps != nested_before)
        interp_state_regs_to_cpu(ctx.st, g_cpu);
    else
        interp_state_some_regs_to_cpu(ctx.st, g_cpu, writes);
    return r;
}

__attribute__((noinline)) armv4t::InterpResult force_step_nested(gba::GbaBus* bus, armv4t::DecodedInsn& insn,
                                                                 uint32_t& cycles)
{
    StepContext ctx;
    ++g_force_nested_steps;
    return force_step(ctx, bus, insn, cycles, true);
}

// One force-interpreted step. True when it ran an instruction that left
// g_cpu as the step record holds it: no SWI, no exception return and no
// other runtime call wrote g_cpu after the copy-out (a full tick, the only
// one that may, sets the yield flag, which the caller tests).
//
// `fresh` false: the step goes on from the previous one of the same batch,
// which the caller continues only while the yield flag is clear and R15 lies
// outside the BIOS, so the inline yield test would answer false.
__attribute__((always_inline)) inline bool force_interpret_one(gba::GbaBus* bus, bool fresh)
{
    if (gba_mod_function_entry(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u, &g_cpu)) return false;

    // The inline yield test and tick of translated code: the full forms run
    // whenever anything they watch is pending, and the yield test also while
    // a break address is set (it compares R15 on every step).
    if (fresh || g_runtime_break_pc != 0) {
        const int suppressed = g_runtime_interp_hook_suppressed;
        g_runtime_interp_hook_suppressed = 1;
        const bool yield = g_runtime_break_pc == 0 ? runtime_should_yield_fast() : (runtime_should_yield)();
        g_runtime_interp_hook_suppressed = suppressed;
        if (yield) return false;
    }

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
        // g_cpu was changed after the copy-out: the next step starts fresh.
        if (interp_take_undefined(r, insn)) return false;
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
    runtime_settle_ticks();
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
