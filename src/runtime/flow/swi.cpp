// SWI entry: the high-level BIOS hook first, otherwise the BIOS SWI vector
// in supervisor mode.
#include "runtime/flow/swi.h"

#include "runtime/core/cpu_state.h"
#include "runtime/core/exec_logs.h"
#include "runtime/flow/globals.h"

extern "C" {

RuntimeSwiHook g_runtime_swi_hook = nullptr;

}  // extern "C"

namespace {

constexpr uint32_t kSwiVector = 0x08;
// BIOS interrupt-check flags (IntrWait / VBlankIntrWait).
constexpr uint32_t kBiosIrqFlags = 0x03007FF8;

int g_bios_mode = RUNTIME_BIOS_LLE;

// Sequential fetch wait of the SWI instruction itself (the next opcode fetch
// of the pipeline), by its own region and width.
uint32_t swi_fetch_wait(uint32_t ret, bool thumb)
{
    const uint32_t addr = ret - (thumb ? 2u : 4u);
    if (addr > 0x0FFFFFFFu) return 0;
    const uint32_t region = addr >> 24;
    return thumb ? g_runtime_waits.s16[region] : g_runtime_waits.s32[region];
}

// SVC mode with I set, T clear and F unchanged; LR_svc is the return address.
void enter_svc_mode(uint32_t ret, uint32_t cpsr)
{
    const uint32_t old_mode = cpsr & CPSR_MODE_MASK;
    if (old_mode != CPU_MODE_SVC) runtime_switch_bank(old_mode, CPU_MODE_SVC);
    g_cpu.cpsr = (cpsr & ~0xBFu) | 0x93u;
    g_cpu.spsr_bank[3] = cpsr;
    g_cpu.R[14] = ret;
    g_cpu.R[15] = kSwiVector;
}

}  // namespace

extern "C" {

void runtime_swi(uint32_t comment)
{
    const uint32_t pc = g_cpu.R[15];
    const uint32_t cpsr = g_cpu.cpsr;
    const bool thumb = (cpsr & CPSR_T_BIT) != 0;
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_SWI, pc, comment, cpsr, 0);

    const uint32_t iwflags = bus_read_u32(kBiosIrqFlags);
    if (runtime_swi_log_enabled()) {
        runtime_swi_log_append(comment, pc, g_cpu.R[0], g_cpu.R[1], g_cpu.R[2], g_cpu.R[14], iwflags);
    }

    const uint32_t wait = swi_fetch_wait(pc, thumb);
    if (RuntimeSwiHook hook = g_runtime_swi_hook) {
        const uint32_t number = thumb ? (comment & 0xFFu) : ((comment >> 16) & 0xFFu);
        if (hook(number)) {
            runtime_tick(wait + 1);
            return;
        }
    }

    enter_svc_mode(pc, cpsr);
    runtime_tick(wait + 3);
    runtime_dispatch(kSwiVector);
}

void runtime_set_bios_mode(int mode)
{
    g_bios_mode = mode;
    g_runtime_swi_hook = mode == RUNTIME_BIOS_HLE ? bios_hle_swi : nullptr;
}

int runtime_bios_mode(void)
{
    return g_bios_mode;
}

const char* bios_mode_name(int mode)
{
    switch (mode) {
    case RUNTIME_BIOS_LLE: return "LLE (recompiled BIOS)";
    case RUNTIME_BIOS_HLE: return "HLE (with LLE fallback)";
    default: return "unknown";
    }
}

}  // extern "C"
