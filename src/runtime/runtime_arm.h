/* The interface between translated guest code and the runtime.
 *
 * Generated translation units include this header and nothing else. It must
 * compile as C and as C++. Layouts here are frozen: overlays, savestates and
 * mod hooks copy these records as blocks, so sizes and offsets are pinned by
 * static assertions below.
 */
#ifndef OSTREL_RUNTIME_RUNTIME_ARM_H
#define OSTREL_RUNTIME_RUNTIME_ARM_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Names with inline fast paths (the tick, the yield test, dispatch, the
 * multiplier cost): C reaches the fast forms under the runtime's names, C++
 * when it defines OSTREL_GUEST_FAST_PATHS. Generated text (generated_code.h)
 * compiled so also keeps the tick credit and the load latch in locals of
 * each translated function (guest_locals.h). */
#if !defined(__cplusplus) || defined(OSTREL_GUEST_FAST_PATHS)
#define OSTREL_GUEST_FAST_NAMES 1
#ifdef OSTREL_GENERATED_TEXT
#define OSTREL_GUEST_LOCAL_NAMES 1
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Guest CPU state ---------------------------------------------------- */

/* 45 consecutive u32 words. R15 holds the address of the instruction being
 * executed; the bank slots hold the registers of modes that are not active. */
typedef struct GuestCpuState {
    uint32_t R[16];
    uint32_t cpsr;
    uint32_t r13_bank[6];
    uint32_t r14_bank[6];
    uint32_t spsr_bank[6];
    uint32_t r8_r12_usr[5]; /* R8-R12 of the non-FIQ modes while FIQ is active */
    uint32_t r8_r12_fiq[5]; /* R8-R12 of FIQ mode while another mode is active */
} GuestCpuState;

#define CPSR_N_BIT 0x80000000u
#define CPSR_Z_BIT 0x40000000u
#define CPSR_C_BIT 0x20000000u
#define CPSR_V_BIT 0x10000000u
#define CPSR_I_BIT 0x00000080u
#define CPSR_F_BIT 0x00000040u
#define CPSR_T_BIT 0x00000020u
#define CPSR_MODE_MASK 0x1Fu

#define CPU_MODE_USR 0x10u
#define CPU_MODE_FIQ 0x11u
#define CPU_MODE_IRQ 0x12u
#define CPU_MODE_SVC 0x13u
#define CPU_MODE_ABT 0x17u
#define CPU_MODE_UND 0x1Bu
#define CPU_MODE_SYS 0x1Fu

extern GuestCpuState g_cpu;

static inline uint32_t cpsr_c(void)
{
    return (g_cpu.cpsr >> 29) & 1u;
}

/* ---- Wait-state table --------------------------------------------------- */

struct GbaWaitStates;
typedef struct GbaWaitStates GbaWaitStates;

/* Wait states only (an access costs 1 + the wait), indexed by address bits
 * 24-27. Translated code reads it as g_runtime_waits.n16[region] etc. */
struct GbaWaitStates {
    uint8_t n16[16];
    uint8_t s16[16];
    uint8_t n32[16];
    uint8_t s32[16];
    uint32_t prefetch_enabled; /* WAITCNT bit 14 */
    uint32_t prefetch_head;    /* address up to which the GamePak prefetch has fetched */
#ifdef __cplusplus
    static void reset(GbaWaitStates& table);
    static void apply_waitcnt(GbaWaitStates& table, uint16_t waitcnt);
    static bool apply_memctl(GbaWaitStates& table, uint32_t memctl);
    static uint32_t prefetch_adjust(GbaWaitStates& table, uint32_t cycles, uint32_t pc, bool thumb);
#endif
};

extern GbaWaitStates g_runtime_waits;

/* ---- Generated tables --------------------------------------------------- */

typedef void (*GuestHostFn)(void);

typedef struct GuestDispatchEntry {
    uint32_t pc; /* bit 0 clear */
    uint8_t thumb;
    uint8_t interior; /* resume point inside the function */
    uint16_t zero;
    GuestHostFn fn;
} GuestDispatchEntry;

typedef struct GuestNameEntry {
    uint64_t pc;
    const char* name;
} GuestNameEntry;

extern const GuestDispatchEntry guest_dispatch_table[];
extern const uint32_t guest_dispatch_count;
extern const GuestDispatchEntry bios_dispatch_table[];
extern const uint32_t bios_dispatch_count;

void guest_symbols_set_table(const GuestNameEntry* table, uint32_t count);

/* ---- Runtime trace ------------------------------------------------------ */

#define RUNTIME_TRACE_DISPATCH 1u
#define RUNTIME_TRACE_EXCHANGE 2u
#define RUNTIME_TRACE_SWI 3u
#define RUNTIME_TRACE_MEM_WRITE 4u
#define RUNTIME_TRACE_BRANCH 5u
#define RUNTIME_TRACE_IRQ 6u
#define RUNTIME_TRACE_CALL 7u
#define RUNTIME_TRACE_MEM_READ 8u

typedef struct RuntimeTraceEntry {
    uint32_t seq;
    uint64_t cycles;
    uint32_t kind;
    uint32_t pc;
    uint32_t cpsr;
    uint32_t addr;
    uint32_t value;
    uint32_t aux;
    uint32_t r0, r1, r2, r3, r4, r5, r12, sp, lr;
} RuntimeTraceEntry;

/* ---- Globals named by emitted text and tools ---------------------------- */

extern uint32_t g_runtime_resume_pc;
extern void (*g_runtime_fn_entry_hook)(uint32_t entry);
extern int g_runtime_insn_trace;
extern int g_runtime_trace_on;
extern uint64_t g_runtime_cycles;
/* Writers of these two also call runtime_request_full_checks (guest_time.h). */
extern uint32_t g_runtime_break_pc;
extern int32_t g_runtime_shadow_run;
extern uint64_t g_runtime_shadow_cycles;

static inline bool runtime_trace_enabled(void)
{
    return g_runtime_trace_on != 0;
}

/* ---- Memory ------------------------------------------------------------- */

#include "runtime/guest_memory.h"

/* ---- Conditions, flags and shifters ------------------------------------- */

#include "runtime/guest_flags.h"

/* ---- Dispatch, calls and time ------------------------------------------- */

bool runtime_has_native_entry(uint32_t pc, uint32_t thumb);
void runtime_call_push_return(uint32_t return_address);
bool runtime_call_should_return(uint32_t pc);
void runtime_call_cancel_return(uint32_t return_address);
/* The call-return stack, whose common pushes and returns generated text
 * does inline (guest_locals.h). */
#define RUNTIME_CALL_STACK_SIZE 1024u
extern uint32_t g_runtime_call_stack[RUNTIME_CALL_STACK_SIZE]; /* pending return addresses, bottom first */
extern uint32_t g_runtime_call_depth;                          /* number of entries */
extern uint32_t g_runtime_call_host_mark; /* entries in [base, mark) are host-less (restored, evictable) */
extern uint32_t g_runtime_call_base;      /* entries below it belong to code an IRQ interrupted */
#include "runtime/guest_time.h"
void runtime_idle_backedge(uint32_t loop_target);
/* After guest_time.h, whose inline and likely markers it uses. */
#include "runtime/guest_dispatch.h"

/* ---- Costs -------------------------------------------------------------- */

/* runtime_mem_cycles: guest_memory.h */
uint32_t(runtime_mul_cycles)(uint32_t rs, uint32_t is_signed, uint32_t base);
uint32_t(runtime_prefetch_adjust)(uint32_t cycles, uint32_t pc, uint32_t thumb);

/* The multiplier's early termination: 1-4 cycles by the significant bytes of
 * rs (signed: leading ones end it too), plus base. Translated code (C)
 * reaches this inline form under the name runtime_mul_cycles. */
static inline uint32_t runtime_mul_cycles_fast(uint32_t rs, uint32_t is_signed, uint32_t base)
{
    const uint32_t x = is_signed ? rs ^ (uint32_t)((int32_t)rs >> 31) : rs;
#if defined(__GNUC__) || defined(__clang__)
    /* The bytes up to the highest set bit, at least one: no branch. */
    const uint32_t m = ((31u - (uint32_t)__builtin_clz(x | 0xFFu)) >> 3) + 1u;
#else
    const uint32_t m = x < 0x100u ? 1u : x < 0x10000u ? 2u : x < 0x1000000u ? 3u : 4u;
#endif
    return m + base;
}
#ifdef OSTREL_GUEST_FAST_NAMES
#define runtime_mul_cycles(rs, is_signed, base) runtime_mul_cycles_fast((rs), (is_signed), (base))
#endif

/* Emitted text passes the data address too: the correction only applies to
 * data accesses below the GamePak made while the prefetcher is on. */
#define runtime_prefetch_adjust(cycles, data_addr, pc, thumb)                  \
    (((uint32_t)(data_addr) < 0x08000000u && g_runtime_waits.prefetch_enabled) \
         ? (runtime_prefetch_adjust)((cycles), (pc), (thumb))                  \
         : 0u)

/* Non-sequential plus sequential fetch wait at a branch target. */
static inline uint32_t runtime_refill_cycles(uint32_t target, uint32_t thumb)
{
    if (target > 0x0FFFFFFFu) return 0u;
    uint32_t region = target >> 24;
    return thumb ? (uint32_t)g_runtime_waits.n16[region] + g_runtime_waits.s16[region]
                 : (uint32_t)g_runtime_waits.n32[region] + g_runtime_waits.s32[region];
}

/* ---- Exceptions and status registers ------------------------------------ */

void runtime_swi(uint32_t comment);
void runtime_irq(uint32_t return_pc);
uint32_t runtime_mrs_cpsr(void);
uint32_t runtime_mrs_spsr(void);
void runtime_msr_cpsr(uint32_t value, uint32_t mask);
void runtime_msr_spsr(uint32_t value, uint32_t mask);
uint32_t runtime_read_user_reg(uint32_t n);
void runtime_write_user_reg(uint32_t n, uint32_t value);
void runtime_restore_cpsr_from_spsr(void);
void runtime_exception_return(uint32_t target);
uint32_t runtime_exception_return_refill(uint32_t target);
void runtime_note_irq_return(uint32_t old_mode);

/* ---- Diagnostics and hooks ---------------------------------------------- */

uint32_t runtime_insn_fp(void);
void runtime_trace_event(uint32_t kind, uint32_t pc, uint32_t addr, uint32_t value, uint32_t aux);
#ifdef __cplusplus
[[noreturn]]
#endif
void runtime_unimplemented_op(const char* op_name, uint32_t pc);
int gba_mod_function_entry(uint32_t pc, uint32_t thumb, GuestCpuState* cpu);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Generated text's locals -------------------------------------------- */

#include "runtime/guest_locals.h"

/* ---- Pinned layouts ----------------------------------------------------- */

#ifdef __cplusplus
#define OSTREL_STATIC_ASSERT static_assert
#else
#define OSTREL_STATIC_ASSERT _Static_assert
#endif

OSTREL_STATIC_ASSERT(sizeof(GuestCpuState) == 45 * 4, "GuestCpuState is 45 words");
OSTREL_STATIC_ASSERT(offsetof(GuestCpuState, cpsr) == 64, "cpsr follows R");
OSTREL_STATIC_ASSERT(offsetof(GuestCpuState, r13_bank) == 68, "r13_bank offset");
OSTREL_STATIC_ASSERT(offsetof(GuestCpuState, r14_bank) == 92, "r14_bank offset");
OSTREL_STATIC_ASSERT(offsetof(GuestCpuState, spsr_bank) == 116, "spsr_bank offset");
OSTREL_STATIC_ASSERT(offsetof(GuestCpuState, r8_r12_usr) == 140, "r8_r12_usr offset");
OSTREL_STATIC_ASSERT(offsetof(GuestCpuState, r8_r12_fiq) == 160, "r8_r12_fiq offset");
OSTREL_STATIC_ASSERT(sizeof(GbaWaitStates) == 72, "GbaWaitStates is 72 bytes");
OSTREL_STATIC_ASSERT(offsetof(GbaWaitStates, s16) == 16, "s16 offset");
OSTREL_STATIC_ASSERT(offsetof(GbaWaitStates, n32) == 32, "n32 offset");
OSTREL_STATIC_ASSERT(offsetof(GbaWaitStates, s32) == 48, "s32 offset");
OSTREL_STATIC_ASSERT(offsetof(GbaWaitStates, prefetch_enabled) == 64, "prefetch_enabled offset");
OSTREL_STATIC_ASSERT(offsetof(GbaWaitStates, prefetch_head) == 68, "prefetch_head offset");
OSTREL_STATIC_ASSERT(offsetof(GuestDispatchEntry, thumb) == 4, "dispatch thumb offset");
OSTREL_STATIC_ASSERT(offsetof(GuestDispatchEntry, interior) == 5, "dispatch interior offset");
OSTREL_STATIC_ASSERT(offsetof(GuestDispatchEntry, fn) == 8, "dispatch fn offset");
OSTREL_STATIC_ASSERT(sizeof(GuestDispatchEntry) == 16, "GuestDispatchEntry is 16 bytes");
OSTREL_STATIC_ASSERT(sizeof(GuestMemoryRegion) == 32, "GuestMemoryRegion is 32 bytes");
OSTREL_STATIC_ASSERT(offsetof(GuestMemoryMap, region) == 0, "the map begins with its regions");
OSTREL_STATIC_ASSERT(sizeof(GuestNameEntry) == 16, "GuestNameEntry is 16 bytes");
OSTREL_STATIC_ASSERT(offsetof(RuntimeTraceEntry, cycles) == 8, "trace cycles offset");
OSTREL_STATIC_ASSERT(sizeof(RuntimeTraceEntry) == 80, "RuntimeTraceEntry is 80 bytes");

#endif /* OSTREL_RUNTIME_RUNTIME_ARM_H */
