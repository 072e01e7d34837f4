/*
 * Joins overlay libraries to the runtime through a table of pointers. overlay_fill_callbacks
 * enters the runtime's functions and the addresses of its live variables, and overlay_load opens a
 * library, compares its ABI version, passes it the table and looks up the function for one guest
 * address. The table has to be filled before a load, because the library's overlay_init receives
 * it there.
 */
#include "runtime/heal/overlay_interface.h"

#include <cstdio>

#include "platform/shared_library.h"
#include "runtime/runtime_arm.h"

extern "C" {
// Zeroed at start: its version is 0 and its pointers are null until it is filled.
GbaOverlayCallbacks g_overlay_callbacks = {};
}

namespace ostrel {

// Overlays reach the clock and the yield test through the table, so they get
// the same inline fast paths as translated code, one call deep.
uint8_t overlay_should_yield()
{
    return runtime_should_yield_counted() ? 1 : 0;
}

namespace {

void overlay_tick(uint32_t cycles)
{
    runtime_tick_fast(cycles);
}

}  // namespace

void overlay_fill_callbacks(GbaOverlayCallbacks& t)
{
    // The same constant that overlay_load demands from a library's overlay_abi.
    t.version = kOverlayAbiVersion;
    // This and the next three entries are addresses, not copies of values, so an overlay reads the
    // current state and its writes reach the runtime.
    t.cpu = &g_cpu;
    t.insn_trace = &g_runtime_insn_trace;
    t.cycles = &g_runtime_cycles;
    t.break_pc = &g_runtime_break_pc;
    t.bus_read_u32 = bus_read_u32;
    t.bus_read_u16 = bus_read_u16;
    t.bus_read_u8 = bus_read_u8;
    t.bus_write_u32 = bus_write_u32;
    t.bus_write_u16 = bus_write_u16;
    t.bus_write_u8 = bus_write_u8;
    t.arm_cond_passes = arm_cond_passes;
    t.arm_shift_lsl = arm_shift_lsl;
    t.arm_shift_lsr = arm_shift_lsr;
    t.arm_shift_asr = arm_shift_asr;
    t.arm_shift_ror = arm_shift_ror;
    t.arm_set_nz = arm_set_nz;
    t.arm_set_nzc_logic = arm_set_nzc_logic;
    t.arm_set_nzcv_add = arm_set_nzcv_add;
    t.arm_set_nzcv_adc = arm_set_nzcv_adc;
    t.arm_set_nzcv_sub = arm_set_nzcv_sub;
    t.arm_set_nzcv_sbc = arm_set_nzcv_sbc;
    t.runtime_dispatch = runtime_dispatch;
    t.runtime_dispatch_with_exchange = runtime_dispatch_with_exchange;
    t.runtime_call_push_return = runtime_call_push_return;
    t.runtime_call_should_return = runtime_call_should_return;
    t.runtime_call_cancel_return = runtime_call_cancel_return;
    t.runtime_tick = overlay_tick;
    t.runtime_should_yield = overlay_should_yield;
    t.runtime_mem_cycles = runtime_mem_cycles;
    t.runtime_mul_cycles = runtime_mul_cycles;
    t.runtime_swi = runtime_swi;
    t.runtime_irq = runtime_irq;
    t.runtime_mrs_cpsr = runtime_mrs_cpsr;
    t.runtime_mrs_spsr = runtime_mrs_spsr;
    t.runtime_msr_cpsr = runtime_msr_cpsr;
    t.runtime_msr_spsr = runtime_msr_spsr;
    t.runtime_read_user_reg = runtime_read_user_reg;
    t.runtime_write_user_reg = runtime_write_user_reg;
    t.runtime_exception_return = runtime_exception_return;
    t.runtime_restore_cpsr_from_spsr = runtime_restore_cpsr_from_spsr;
    t.runtime_insn_fp = runtime_insn_fp;
    t.runtime_trace_event = runtime_trace_event;
    t.runtime_unimplemented_op = runtime_unimplemented_op;
    // The address of the hook variable is given, so a hook installed after the table was filled is
    // still seen.
    t.fn_entry_hook = &g_runtime_fn_entry_hook;
    t.runtime_idle_backedge = runtime_idle_backedge;
    t.gba_mod_function_entry = gba_mod_function_entry;
    t.trace_on = &g_runtime_trace_on;
    t.waits = &g_runtime_waits;
    t.runtime_exception_return_refill = runtime_exception_return_refill;
    t.runtime_prefetch_adjust = (runtime_prefetch_adjust);
}

// Each failure after the open closes the library and leaves *module and *fn untouched; on success
// the caller receives the open handle in *module and must keep it open as long as it calls *fn.
bool overlay_load(int fd, const std::string& path, uint32_t pc, const GbaOverlayCallbacks* table, void** module,
                  OverlayFunction* fn, std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    std::string why;
    void* library = shared_library_open_fd(fd, path, &why);
    if (!library) return fail("dlopen(" + path + ") failed: " + why);

    using AbiFn = uint32_t (*)();
    const auto abi = reinterpret_cast<AbiFn>(shared_library_symbol(library, "overlay_abi"));
    // A library without overlay_abi counts as version 0. The check precedes overlay_init because a
    // library built for another table layout would read the wrong entries.
    const uint32_t version = abi ? abi() : 0;
    if (version != kOverlayAbiVersion) {
        // Just the handle is closed here; the file on disk is left to the caller.
        shared_library_close(library);
        return fail("ABI mismatch in " + path + " (dll=" + std::to_string(version) +
                    " runtime=" + std::to_string(kOverlayAbiVersion) + ") — rejecting + deleting stale cache entry");
    }
    using InitFn = void (*)(const GbaOverlayCallbacks*);
    const auto init = reinterpret_cast<InitFn>(shared_library_symbol(library, "overlay_init"));
    if (!init) {
        shared_library_close(library);
        return fail("no overlay_init in " + path);
    }
    // Runs before the function lookup, so a library lacking the wanted export has already been
    // initialised when it is closed.
    init(table);

    char name[24];
    // Eight upper-case digits with leading zeros: pc 0x0300abcd asks for "func_0300ABCD", 13
    // characters and a terminator in the 24 available. pc is used as given, so it must equal the
    // address the export was named after.
    std::snprintf(name, sizeof(name), "func_%08X", pc);
    const auto function = reinterpret_cast<OverlayFunction>(shared_library_symbol(library, name));
    if (!function) {
        shared_library_close(library);
        return fail(std::string("no ") + name + " export in " + path);
    }
    *module = library;
    *fn = function;
    return true;
}

}  // namespace ostrel
