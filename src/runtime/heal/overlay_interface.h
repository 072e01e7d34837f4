// The overlay interface: the callback table handed to every overlay library,
// and loading and checking one overlay. The overlays' own view of the table
// is runtime/overlay_runtime_arm.h; both describe one binary layout.
#ifndef OSTREL_RUNTIME_OVERLAY_INTERFACE_H
#define OSTREL_RUNTIME_OVERLAY_INTERFACE_H

#include <cstdint>
#include <string>

#include "runtime/runtime_arm.h"

extern "C" {

// Version (6) at offset 0, then 50 pointers: 408 bytes on a 64-bit host.
struct GbaOverlayCallbacks {
    uint32_t version;
    GuestCpuState* cpu;
    int* insn_trace;
    uint64_t* cycles;
    uint32_t* break_pc;
    uint32_t (*bus_read_u32)(uint32_t addr);
    uint16_t (*bus_read_u16)(uint32_t addr);
    uint8_t (*bus_read_u8)(uint32_t addr);
    void (*bus_write_u32)(uint32_t addr, uint32_t value);
    void (*bus_write_u16)(uint32_t addr, uint16_t value);
    void (*bus_write_u8)(uint32_t addr, uint8_t value);
    bool (*arm_cond_passes)(uint32_t cond);
    uint32_t (*arm_shift_lsl)(uint32_t v, uint32_t n, uint32_t set_carry);
    uint32_t (*arm_shift_lsr)(uint32_t v, uint32_t n, uint32_t set_carry);
    uint32_t (*arm_shift_asr)(uint32_t v, uint32_t n, uint32_t set_carry);
    uint32_t (*arm_shift_ror)(uint32_t v, uint32_t n, uint32_t set_carry);
    void (*arm_set_nz)(uint32_t r);
    void (*arm_set_nzc_logic)(uint32_t r, uint32_t carry);
    void (*arm_set_nzcv_add)(uint32_t a, uint32_t b, uint32_t r);
    void (*arm_set_nzcv_adc)(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r);
    void (*arm_set_nzcv_sub)(uint32_t a, uint32_t b, uint32_t r);
    void (*arm_set_nzcv_sbc)(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r);
    void (*runtime_dispatch)(uint32_t target);
    void (*runtime_dispatch_with_exchange)(uint32_t target);
    void (*runtime_call_push_return)(uint32_t return_address);
    bool (*runtime_call_should_return)(uint32_t pc);
    void (*runtime_call_cancel_return)(uint32_t return_address);
    void (*runtime_tick)(uint32_t cycles);
    uint8_t (*runtime_should_yield)(void);
    uint32_t (*runtime_mem_cycles)(uint32_t addr, uint32_t width, uint32_t sequential);
    uint32_t (*runtime_mul_cycles)(uint32_t rs, uint32_t is_signed, uint32_t base);
    void (*runtime_swi)(uint32_t comment);
    void (*runtime_irq)(uint32_t return_pc);
    uint32_t (*runtime_mrs_cpsr)(void);
    uint32_t (*runtime_mrs_spsr)(void);
    void (*runtime_msr_cpsr)(uint32_t value, uint32_t mask);
    void (*runtime_msr_spsr)(uint32_t value, uint32_t mask);
    uint32_t (*runtime_read_user_reg)(uint32_t n);
    void (*runtime_write_user_reg)(uint32_t n, uint32_t value);
    void (*runtime_exception_return)(uint32_t target);
    void (*runtime_restore_cpsr_from_spsr)(void);
    uint32_t (*runtime_insn_fp)(void);
    void (*runtime_trace_event)(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux);
    void (*runtime_unimplemented_op)(const char* op_name, uint32_t pc);
    void (**fn_entry_hook)(uint32_t entry);
    void (*runtime_idle_backedge)(uint32_t loop_target);
    int (*gba_mod_function_entry)(uint32_t pc, uint32_t thumb, GuestCpuState* cpu);
    int* trace_on;
    GbaWaitStates* waits;
    uint32_t (*runtime_exception_return_refill)(uint32_t target);
    uint32_t (*runtime_prefetch_adjust)(uint32_t cycles, uint32_t pc, uint32_t thumb);
};

static_assert(sizeof(void*) != 8 || sizeof(GbaOverlayCallbacks) == 408, "the callback table is 408 bytes");

// The one table; filled by self_heal_init before any overlay is loaded.
extern GbaOverlayCallbacks g_overlay_callbacks;

}  // extern "C"

namespace ostrel {

inline constexpr uint32_t kOverlayAbiVersion = 6;

// An overlay's func_XXXXXXXX.
using OverlayFunction = void (*)();

// Fills every slot with the live runtime functions and objects.
void overlay_fill_callbacks(GbaOverlayCallbacks& table);

// Slot 28: runtime_should_yield as 1 or 0.
uint8_t overlay_should_yield();

// Loads the overlay library open at fd (path names it in messages), checks
// its ABI, hands it the table and finds func_XXXXXXXX of pc. On failure
// *error (when given) holds the reason. A loaded overlay stays loaded for
// the life of the process.
bool overlay_load(int fd, const std::string& path, uint32_t pc, const GbaOverlayCallbacks* table, void** module,
                  OverlayFunction* fn, std::string* error);

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_OVERLAY_INTERFACE_H
