// The 51 fields of the overlay callback table, in their order.
#pragma once

// clang-format off
#define OVERLAY_CALLBACK_FIELDS(X) \
    X(version) \
    X(cpu) \
    X(insn_trace) \
    X(cycles) \
    X(break_pc) \
    X(bus_read_u32) \
    X(bus_read_u16) \
    X(bus_read_u8) \
    X(bus_write_u32) \
    X(bus_write_u16) \
    X(bus_write_u8) \
    X(arm_cond_passes) \
    X(arm_shift_lsl) \
    X(arm_shift_lsr) \
    X(arm_shift_asr) \
    X(arm_shift_ror) \
    X(arm_set_nz) \
    X(arm_set_nzc_logic) \
    X(arm_set_nzcv_add) \
    X(arm_set_nzcv_adc) \
    X(arm_set_nzcv_sub) \
    X(arm_set_nzcv_sbc) \
    X(runtime_dispatch) \
    X(runtime_dispatch_with_exchange) \
    X(runtime_call_push_return) \
    X(runtime_call_should_return) \
    X(runtime_call_cancel_return) \
    X(runtime_tick) \
    X(runtime_should_yield) \
    X(runtime_mem_cycles) \
    X(runtime_mul_cycles) \
    X(runtime_swi) \
    X(runtime_irq) \
    X(runtime_mrs_cpsr) \
    X(runtime_mrs_spsr) \
    X(runtime_msr_cpsr) \
    X(runtime_msr_spsr) \
    X(runtime_read_user_reg) \
    X(runtime_write_user_reg) \
    X(runtime_exception_return) \
    X(runtime_restore_cpsr_from_spsr) \
    X(runtime_insn_fp) \
    X(runtime_trace_event) \
    X(runtime_unimplemented_op) \
    X(fn_entry_hook) \
    X(runtime_idle_backedge) \
    X(gba_mod_function_entry) \
    X(trace_on) \
    X(waits) \
    X(runtime_exception_return_refill) \
    X(runtime_prefetch_adjust)
// clang-format on
