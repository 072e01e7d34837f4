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

// Fetches and runs the instruction at g_cpu.R[15] on `ctx`, with the state
// copied in from g_cpu and back out.
armv4t::InterpResult force_step(StepContext& ctx, gba::GbaBus* bus, armv4t::DecodedInsn& insn, uint32_t& cycles,
                                uint32_t& old_mode)
{
    ctx.bus = bus;
    interp_state_from_cpu(g_cpu, ctx.st);
    interp_set_bios_readable(bus);
    if (g_runtime_insn_trace) runtime_insn_fp();

    ForceInterpBus data_bus(bus);
    interp_fetch(ctx, insn);
    old_mode = ctx.st.mode & CPSR_MODE_MASK;
    const armv4t::InterpResult r = interp_run_one(ctx, data_bus, insn, cycles);
    interp_state_to_cpu(ctx.st, g_cpu);
    return r;
}

__attribute__((noinline)) armv4t::InterpResult force_step_nested(gba::GbaBus* bus, armv4t::DecodedInsn& insn,
                                                                 uint32_t& cycles, uint32_t& old_mode)
{
    StepContext ctx;
    return force_step(ctx, bus, insn, cycles, old_mode);
}

}  // namespace

}  // namespace ostrel

extern "C" {

void runtime_force_interpret(void)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    if (!bus) return;
    if (gba_mod_function_entry(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u, &g_cpu)) return;

    const int suppressed = g_runtime_interp_hook_suppressed;
    g_runtime_interp_hook_suppressed = 1;
    const bool yield = runtime_should_yield();
    g_runtime_interp_hook_suppressed = suppressed;
    if (yield) return;

    armv4t::DecodedInsn insn;
    uint32_t cycles = 0;
    uint32_t old_mode = 0;
    armv4t::InterpResult r;
    if (!ostrel::g_force_ctx_busy) [[likely]] {
        ostrel::g_force_ctx_busy = true;
        r = ostrel::force_step(ostrel::g_force_ctx, bus, insn, cycles, old_mode);
        ostrel::g_force_ctx_busy = false;
    } else {
        r = ostrel::force_step_nested(bus, insn, cycles, old_mode);
    }
    if (ostrel::interp_is_fatal_result(r)) {
        std::fprintf(stderr,
                     "runtime_arm: FORCE-INTERP hit interpreter %s at pc=0x%08X. The reference interpreter cannot "
                     "execute this op; add its lowering in src/armv4t/interpreter.\n",
                     armv4t::interp_result_name(r), insn.address);
        ostrel::interp_fatal_stop(insn.address);
    }
    ostrel::interp_finish_step(r, insn, old_mode, cycles, "finterp");

    ostrel::interp_set_bios_readable(bus);
    if (g_cpu.R[15] < 0x4000 && bus->io.halted) {
        bus->bios_latch = bus->open_bus_value(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) != 0);
    }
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
