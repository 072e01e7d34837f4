/*
 * Enters the guest's undefined-instruction exception by rewriting g_cpu, then charges the entry
 * cycles; a separate query tells callers whether to stop instead.
 */
#include "runtime/interp/undefined_exception.h"

#include <cstdio>

#include "platform/env_switch.h"
#include "runtime/core/cpu_state.h"
#include "runtime/guest_time.h"
#include "runtime/interp/globals.h"
#include "runtime/runtime_arm.h"

extern "C" {
uint64_t g_runtime_undefined_exceptions = 0;
}

namespace ostrel {

namespace {

constexpr uint32_t kUndefinedVector = 0x04;
constexpr uint32_t kEntryCycles = 3;

}  // namespace

void runtime_undefined_exception(uint32_t pc, bool thumb, uint32_t raw)
{
    const uint64_t count = ++g_runtime_undefined_exceptions;
    // Zero only for powers of two: 4 & 3 is 0 and reports, 6 & 5 is 4 and stays silent.
    if ((count & (count - 1)) == 0) {
        std::fprintf(stderr,
                     "runtime_arm: undefined instruction 0x%0*X at pc=0x%08X (%s): undefined-instruction exception "
                     "(#%llu)\n",
                     thumb ? 4 : 8, raw, pc, thumb ? "Thumb" : "ARM", static_cast<unsigned long long>(count));
    }
    const uint32_t old_cpsr = g_cpu.cpsr;
    const uint32_t old_mode = old_cpsr & CPSR_MODE_MASK;
    // Must precede the R14 write below, which would otherwise overwrite the interrupted mode's
    // link register.
    if (old_mode != CPU_MODE_UND) runtime_switch_bank(old_mode, CPU_MODE_UND);
    // The mask clears I, T and the mode but keeps F: 0x6000003F becomes 0x6000009B.
    g_cpu.cpsr = (old_cpsr & ~0xBFu) | 0x80u | CPU_MODE_UND;
    g_cpu.spsr_bank[5] = old_cpsr;
    g_cpu.R[14] = pc + (thumb ? 2u : 4u);
    g_cpu.R[15] = kUndefinedVector;
    // The I bit and the mode changed.
    runtime_request_full_checks();
    // Last, because the tick may run an interrupt on g_cpu, which must already hold the complete
    // exception state.
    runtime_tick(kEntryCycles);
}

bool runtime_undefined_is_fatal()
{
    return env_is_set("OSTREL_ABORT_ON_UNDEFINED");
}

}  // namespace ostrel
