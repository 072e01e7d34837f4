// One interpreter step on the live CPU state, shared by force-interpretation
// (interp_paths.cpp) and the self-heal bridge (heal/miss_path.cpp). Inline,
// so each loop keeps its step in one unit.
#ifndef OSTREL_RUNTIME_INTERP_STEP_H
#define OSTREL_RUNTIME_INTERP_STEP_H

#include <cstdint>

#include "armv4t/decoder.h"
#include "armv4t/interpreter/interp_exec.h"
#include "armv4t/interpreter/interpreter.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/core/globals.h"
#include "runtime/core/trace.h"
#include "runtime/interp/fast_cache.h"
#include "runtime/interp/undefined_exception.h"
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

// The opcode word at `at` as the bus's own read gives it (no device
// catch-up, no latches).
inline uint32_t interp_fetch_word(gba::GbaBus* bus, uint32_t at, bool thumb)
{
    const uint8_t* host = nullptr;
    return fast_fetch_word(bus, at, thumb ? 1u : 0u, &host);
}

// Runs one fetched instruction on `data_bus` (a final bus class binds its
// calls statically).
template <class DataBus>
__attribute__((always_inline)) inline armv4t::InterpResult interp_run_one(StepContext& ctx, DataBus& data_bus,
                                                                          const armv4t::DecodedInsn& insn,
                                                                          uint32_t& cycles)
{
    cycles = 0;
    return armv4t::interpreter_step_on(ctx.st, data_bus, insn, &cycles);
}

inline bool interp_is_fatal_result(armv4t::InterpResult r)
{
    return r == armv4t::InterpResult::Undefined || r == armv4t::InterpResult::NotImplemented;
}

// After a fatal result with the state in g_cpu: an undefined instruction
// takes its exception, as the processor does, and the step goes on from
// the vector; false (the caller stops fatally) for an op the interpreter
// lacks, or for any with OSTREL_ABORT_ON_UNDEFINED set.
inline bool interp_take_undefined(armv4t::InterpResult r, const armv4t::DecodedInsn& insn)
{
    if (r != armv4t::InterpResult::Undefined || runtime_undefined_is_fatal()) return false;
    runtime_undefined_exception(insn.address, insn.thumb != 0, insn.raw);
    return true;
}

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_INTERP_STEP_H
