/* The header of run-time compiled overlays: one translated guest function in
 * a shared library loaded by the running program.
 *
 * An overlay cannot link against the program, so every runtime name the
 * emitted function text uses resolves here through the callback table the
 * program hands to overlay_init (g_ovl). Nothing in this header names a
 * runtime symbol directly. Valid as C (tcc, gcc) and as C++ (g++ -x c++);
 * needs nothing beyond <stdint.h>, <stddef.h> and <stdbool.h>.
 */
#ifndef OSTREL_OVERLAY_RUNTIME_ARM_H
#define OSTREL_OVERLAY_RUNTIME_ARM_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define OVERLAY_ABI_VERSION 6u

/* Guest CPU state: 45 consecutive u32 words, as the program keeps it. */
typedef struct GuestCpuState {
    uint32_t R[16];
    uint32_t cpsr;
    uint32_t r13_bank[6];
    uint32_t r14_bank[6];
    uint32_t spsr_bank[6];
    uint32_t r8_r12_usr[5];
    uint32_t r8_r12_fiq[5];
} GuestCpuState;

/* Wait states of the regions (address bits 24-27); an access costs 1 + wait. */
typedef struct GbaWaitStates {
    uint8_t n16[16];
    uint8_t s16[16];
    uint8_t n32[16];
    uint8_t s32[16];
    uint32_t prefetch_enabled;
    uint32_t prefetch_head;
} GbaWaitStates;

#define CPSR_N_BIT 0x80000000u
#define CPSR_Z_BIT 0x40000000u
#define CPSR_C_BIT 0x20000000u
#define CPSR_V_BIT 0x10000000u
#define CPSR_I_BIT 0x00000080u
#define CPSR_F_BIT 0x00000040u
#define CPSR_T_BIT 0x00000020u
#define CPSR_MODE_MASK 0x1Fu

#define RUNTIME_TRACE_DISPATCH 1u
#define RUNTIME_TRACE_EXCHANGE 2u
#define RUNTIME_TRACE_SWI 3u
#define RUNTIME_TRACE_MEM_WRITE 4u
#define RUNTIME_TRACE_BRANCH 5u
#define RUNTIME_TRACE_IRQ 6u
#define RUNTIME_TRACE_CALL 7u
#define RUNTIME_TRACE_MEM_READ 8u

/* The table the program fills once; 408 bytes on a 64-bit host. */
typedef struct GbaOverlayCallbacks {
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
} GbaOverlayCallbacks;

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(GbaOverlayCallbacks) == 408, "the callback table is 408 bytes");
#else
_Static_assert(sizeof(GbaOverlayCallbacks) == 408, "the callback table is 408 bytes");
#endif
#endif

/* Defined by every overlay source; set by its overlay_init. */
extern const GbaOverlayCallbacks* g_ovl;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* A program that needs only the table's layout defines OVERLAY_TABLE_ONLY
 * and gets none of the names below. */
#ifndef OVERLAY_TABLE_ONLY

/* Live runtime objects, reached through the table. */
#define g_cpu (*g_ovl->cpu)
#define g_runtime_waits (*g_ovl->waits)
#define g_runtime_insn_trace (*g_ovl->insn_trace)
#define g_runtime_fn_entry_hook (*g_ovl->fn_entry_hook)
#define g_runtime_cycles (*g_ovl->cycles)
#define g_runtime_break_pc (*g_ovl->break_pc)

/* Runtime functions of the table, by their own names. */
#define bus_read_u32 g_ovl->bus_read_u32
#define bus_read_u16 g_ovl->bus_read_u16
#define bus_read_u8 g_ovl->bus_read_u8
#define bus_write_u32 g_ovl->bus_write_u32
#define bus_write_u16 g_ovl->bus_write_u16
#define bus_write_u8 g_ovl->bus_write_u8
#define arm_cond_passes g_ovl->arm_cond_passes
#define arm_shift_lsl g_ovl->arm_shift_lsl
#define arm_shift_lsr g_ovl->arm_shift_lsr
#define arm_shift_asr g_ovl->arm_shift_asr
#define arm_shift_ror g_ovl->arm_shift_ror
#define arm_set_nz g_ovl->arm_set_nz
#define arm_set_nzc_logic g_ovl->arm_set_nzc_logic
#define arm_set_nzcv_add g_ovl->arm_set_nzcv_add
#define arm_set_nzcv_adc g_ovl->arm_set_nzcv_adc
#define arm_set_nzcv_sub g_ovl->arm_set_nzcv_sub
#define arm_set_nzcv_sbc g_ovl->arm_set_nzcv_sbc
#define runtime_dispatch g_ovl->runtime_dispatch
#define runtime_dispatch_with_exchange g_ovl->runtime_dispatch_with_exchange
#define runtime_call_push_return g_ovl->runtime_call_push_return
#define runtime_call_should_return g_ovl->runtime_call_should_return
#define runtime_call_cancel_return g_ovl->runtime_call_cancel_return
#define runtime_tick g_ovl->runtime_tick
#define runtime_should_yield() (g_ovl->runtime_should_yield() != 0)
#define runtime_mem_cycles g_ovl->runtime_mem_cycles
#define runtime_mul_cycles g_ovl->runtime_mul_cycles
#define runtime_swi g_ovl->runtime_swi
#define runtime_irq g_ovl->runtime_irq
#define runtime_mrs_cpsr g_ovl->runtime_mrs_cpsr
#define runtime_mrs_spsr g_ovl->runtime_mrs_spsr
#define runtime_msr_cpsr g_ovl->runtime_msr_cpsr
#define runtime_msr_spsr g_ovl->runtime_msr_spsr
#define runtime_read_user_reg g_ovl->runtime_read_user_reg
#define runtime_write_user_reg g_ovl->runtime_write_user_reg
#define runtime_exception_return g_ovl->runtime_exception_return
#define runtime_restore_cpsr_from_spsr g_ovl->runtime_restore_cpsr_from_spsr
#define runtime_insn_fp g_ovl->runtime_insn_fp
#define runtime_trace_event g_ovl->runtime_trace_event
#define runtime_unimplemented_op g_ovl->runtime_unimplemented_op
#define runtime_idle_backedge g_ovl->runtime_idle_backedge
#define gba_mod_function_entry g_ovl->gba_mod_function_entry
#define runtime_exception_return_refill g_ovl->runtime_exception_return_refill

/* Emitted text passes the data address too: the correction only applies to
 * data accesses below the GamePak made while the prefetcher is on. */
#define runtime_prefetch_adjust(cycles, data_addr, pc, thumb)                  \
    (((uint32_t)(data_addr) < 0x08000000u && g_runtime_waits.prefetch_enabled) \
         ? g_ovl->runtime_prefetch_adjust((cycles), (pc), (thumb))             \
         : 0u)

/* Names the text uses that have no slot. */
#define runtime_trace_enabled() (*g_ovl->trace_on != 0)

/* Block transfers always go word by word through the table. */
static inline uint8_t* guest_block_host(uint32_t addr, uint32_t bytes, uint32_t store)
{
    (void)addr;
    (void)bytes;
    (void)store;
    return (uint8_t*)0;
}
static inline uint32_t guest_block_word(const uint8_t* at)
{
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}
static inline void guest_block_put(uint8_t* at, uint32_t value)
{
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
    at[2] = (uint8_t)(value >> 16);
    at[3] = (uint8_t)(value >> 24);
}
static inline void guest_block_loaded(uint32_t addr, uint32_t words)
{
    (void)addr;
    (void)words;
}
static inline void guest_block_stored(uint32_t words)
{
    (void)words;
}

static inline uint32_t cpsr_c(void)
{
    return (g_cpu.cpsr >> 29) & 1u;
}

/* Non-sequential plus sequential fetch wait at a branch target. */
static inline uint32_t runtime_refill_cycles(uint32_t target, uint32_t thumb)
{
    uint32_t region;
    if (target > 0x0FFFFFFFu) return 0u;
    region = target >> 24;
    return thumb ? (uint32_t)g_runtime_waits.n16[region] + g_runtime_waits.s16[region]
                 : (uint32_t)g_runtime_waits.n32[region] + g_runtime_waits.s32[region];
}

/* Generated text's own names: an overlay keeps no locals and reaches every
 * access through the table. */
#define GUEST_FN_LOCALS(thumb)
#define runtime_host_call(call) (call)
/* Runs of computing instructions take their instruction-by-instruction path. */
#define guest_run_fits(bound) ((void)(bound), 0)
#define guest_run_spend(cycles) runtime_tick(cycles)
#define guest_run_done(insns) ((void)(insns))

static inline void guest_charge_access(uint32_t* cycles, uint32_t mc, uint32_t internal, uint32_t addr, uint32_t pc,
                                       uint32_t thumb)
{
    *cycles += mc;
    /* The correction applies to code in the GamePak ROM. */
    if ((pc >> 24) - 0x08u <= 0x05u) *cycles += runtime_prefetch_adjust(mc + internal, addr, pc, thumb);
}
static inline uint32_t guest_load_u32(uint32_t* cycles, uint32_t addr, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 4u, 0u), 1u, addr, pc, thumb);
    return bus_read_u32(addr);
}
static inline uint16_t guest_load_u16(uint32_t* cycles, uint32_t addr, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 2u, 0u), 1u, addr, pc, thumb);
    return bus_read_u16(addr);
}
static inline uint8_t guest_load_u8(uint32_t* cycles, uint32_t addr, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 1u, 0u), 1u, addr, pc, thumb);
    return bus_read_u8(addr);
}
static inline void guest_store_u32(uint32_t* cycles, uint32_t addr, uint32_t value, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 4u, 0u), 0u, addr, pc, thumb);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, pc, addr & ~3u, value, 4u);
    bus_write_u32(addr, value);
}
static inline void guest_store_u16(uint32_t* cycles, uint32_t addr, uint32_t value, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 2u, 0u), 0u, addr, pc, thumb);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, pc, addr & ~1u, value & 0xFFFFu, 2u);
    bus_write_u16(addr, (uint16_t)value);
}
static inline void guest_store_u8(uint32_t* cycles, uint32_t addr, uint32_t value, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 1u, 0u), 0u, addr, pc, thumb);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, pc, addr, value & 0xFFu, 1u);
    bus_write_u8(addr, (uint8_t)value);
}
/* Never reached: guest_block_host answers NULL. */
static inline uint32_t guest_block_cycles(uint32_t addr, uint32_t words)
{
    return runtime_mem_cycles(addr, 4u, 0u) + (words - 1u) * runtime_mem_cycles(addr, 4u, 1u);
}

/* Overlay text is generated without run-time ALU-immediate sites. */
static inline uint32_t runtime_thumb_alu_immediate(uint32_t pc, uint32_t imm)
{
    (void)pc;
    return imm;
}

/* The resume point of the overlay's own functions, set by its overlay_enter. */
#if defined(__GNUC__) || defined(__clang__) || defined(__TINYC__)
__attribute__((unused))
#endif
static uint32_t g_runtime_resume_pc = 0u;

#endif /* OVERLAY_TABLE_ONLY */

#endif /* OSTREL_OVERLAY_RUNTIME_ARM_H */
