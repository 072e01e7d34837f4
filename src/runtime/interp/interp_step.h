// One interpreter step on the live CPU state, shared by force-interpretation
// (interp_paths.cpp) and the self-heal bridge (heal/miss_path.cpp). Inline,
// so each loop keeps its step in one unit.
#ifndef OSTREL_RUNTIME_INTERP_STEP_H
#define OSTREL_RUNTIME_INTERP_STEP_H

#include <cstdint>

#include "armv4t/decoder.h"
#include "armv4t/interpreter/interpreter.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/core/trace.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"

namespace ostrel {

inline constexpr uint32_t kInterpFatalTraceDepth = 96;

// Dumps the trace ring, then stops fatally.
[[noreturn]] inline void interp_fatal_stop(uint32_t pc)
{
    runtime_trace_dump(kInterpFatalTraceDepth);
    runtime_fatal_stop(pc);
}

// Copies the interpreter record into g_cpu and back: the runtime (SWI, IRQ,
// DMA inside runtime_tick) works on g_cpu between two steps.
struct StepContext {
    armv4t::InterpCpuState st{};
    gba::GbaBus* bus = nullptr;
};

inline void interp_set_bios_readable(gba::GbaBus* bus)
{
    bus->bios_readable = g_cpu.R[15] < 0x4000 ? 1 : 0;
}

// Fetches with the bus's own reads (no device catch-up), decodes and runs one
// instruction on `data_bus`.
inline armv4t::InterpResult interp_run_one(StepContext& ctx, armv4t::Bus& data_bus, armv4t::DecodedInsn& insn,
                                           uint32_t& cycles)
{
    const uint32_t at = ctx.st.R[15];
    if (ctx.st.thumb) {
        insn = armv4t::decode_thumb(ctx.bus->read16(at), at);
    } else {
        insn = armv4t::decode_arm(ctx.bus->read32(at), at);
    }
    cycles = 0;
    return armv4t::interpreter_step(ctx.st, data_bus, insn, &cycles);
}

inline bool interp_is_fatal_result(armv4t::InterpResult r)
{
    return r == armv4t::InterpResult::Undefined || r == armv4t::InterpResult::NotImplemented;
}

// After a non-fatal step with the state already in g_cpu: SWI entry, or the
// IRQ-return note and the instruction's cycles.
inline void interp_finish_step(armv4t::InterpResult r, const armv4t::DecodedInsn& insn, uint32_t old_mode,
                               uint32_t cycles, const char* source)
{
    if (r == armv4t::InterpResult::Swi) {
        g_cpu.R[15] = insn.address + (insn.thumb ? 2u : 4u);
        runtime_swi(insn.swi_comment);  // charges its own cycles
        return;
    }
    if (r == armv4t::InterpResult::ModeChange) runtime_note_irq_return(old_mode);
    g_runtime_cycprobe_source = source;
    runtime_tick(cycles);
    g_runtime_cycprobe_source = "gen";
}

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_INTERP_STEP_H
