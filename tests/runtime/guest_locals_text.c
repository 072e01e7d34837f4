/* Functions written the way generated text is (compiled as C, against
 * generated_code.h), for guest_locals_test.cpp: each keeps its tick credit
 * and load latch in its locals and calls out through the names translated
 * code uses. Every function ends with a call out, as translated code does
 * before it returns. */
#include "guest_locals_text.h"

#include "runtime/generated_code.h"

/* The call out after each tick lets the probe look twice: once with `first` alone ticked, and once
   with both. */
void text_ticks(uint32_t first, uint32_t then)
{
    GUEST_FN_LOCALS(1u);
    runtime_tick(first);
    runtime_host_call(text_probe());
    runtime_tick(then);
    runtime_host_call(text_probe());
}

int text_should_yield(uint32_t pc)
{
    GUEST_FN_LOCALS(1u);
    g_cpu.R[15] = pc;
    /* A yield returns 1 before the call out, so the probe does not run on that path. */
    if (runtime_should_yield()) return 1;
    runtime_host_call(text_probe());
    return 0;
}

uint32_t text_load(uint32_t width, uint32_t addr, uint32_t pc, uint32_t thumb, uint32_t* cycles)
{
    GUEST_FN_LOCALS(thumb);
    uint32_t v;
    g_cpu.R[15] = pc;
    if (width == 4u) {
        v = guest_load_u32(cycles, addr, pc, thumb);
    } else if (width == 2u) {
        v = guest_load_u16(cycles, addr, pc, thumb);
    } else {
        /* Widths other than 4 and 2 all end up here as byte loads. */
        v = guest_load_u8(cycles, addr, pc, thumb);
    }
    runtime_host_call(text_probe());
    return v;
}

void text_two_loads(uint32_t first, uint32_t first_pc, uint32_t second, uint32_t second_pc, uint32_t thumb)
{
    GUEST_FN_LOCALS(thumb);
    /* The cycles of both loads go into a local that is dropped. With no call out between the
       loads, the probe first runs after the second one, when R15 is already second_pc. */
    uint32_t cycles = 0;
    g_cpu.R[15] = first_pc;
    (void)guest_load_u32(&cycles, first, first_pc, thumb);
    g_cpu.R[15] = second_pc;
    (void)guest_load_u32(&cycles, second, second_pc, thumb);
    runtime_host_call(text_probe());
}

void text_store(uint32_t width, uint32_t addr, uint32_t value, uint32_t pc, uint32_t* cycles)
{
    GUEST_FN_LOCALS(1u);
    g_cpu.R[15] = pc;
    if (width == 4u) {
        guest_store_u32(cycles, addr, value, pc, 1u);
    } else if (width == 2u) {
        guest_store_u16(cycles, addr, value, pc, 1u);
    } else {
        guest_store_u8(cycles, addr, value, pc, 1u);
    }
    runtime_host_call(text_probe());
}

int text_block_store(uint32_t addr, const uint32_t* words, uint32_t n)
{
    GUEST_FN_LOCALS(1u);
    /* The size is in bytes, 4 for each word, and the last argument is 1 for a store (a load passes
       0). */
    uint8_t* host = guest_block_host(addr, 4u * n, 1u);
    if (host) {
        for (uint32_t i = 0; i < n; ++i) guest_block_put(host + 4u * i, words[i]);
        /* One call accounts for the whole list after its last word. The else branch has no such
           call, because there each word is a bus write of its own. */
        guest_block_stored(n);
    } else {
        for (uint32_t i = 0; i < n; ++i) bus_write_u32(addr + 4u * i, words[i]);
    }
    runtime_host_call(text_probe());
    /* After the probe has run, the pointer is only compared with null, not used to reach memory. */
    return host != 0;
}

void text_store_call_store(uint32_t addr, uint32_t first, uint32_t second)
{
    GUEST_FN_LOCALS(1u);
    uint32_t cycles = 0;
    g_cpu.R[15] = 0x08000100u;
    guest_store_u32(&cycles, addr, first, 0x08000100u, 1u);
    runtime_host_call(text_probe());
    /* R15 moves on by 2, the size of one Thumb instruction, so the second store belongs to the
       next instruction. */
    g_cpu.R[15] = 0x08000102u;
    guest_store_u32(&cycles, addr, second, 0x08000102u, 1u);
    runtime_host_call(text_probe());
}

void text_load_call_load(uint32_t addr, uint32_t pc, uint32_t* first, uint32_t* second)
{
    GUEST_FN_LOCALS(1u);
    /* Neither *first nor *second is set here before its load, so the caller's starting values go
       in as they are. */
    g_cpu.R[15] = pc;
    (void)guest_load_u32(first, addr, pc, 1u);
    runtime_host_call(text_probe());
    g_cpu.R[15] = pc + 2u;
    (void)guest_load_u32(second, addr, pc + 2u, 1u);
    runtime_host_call(text_probe());
}

int text_run(uint32_t bound, uint32_t cycles, uint32_t insns)
{
    GUEST_FN_LOCALS(1u);
    int fast = 0;
    /* When the bound does not fit, neither cycles nor instructions are booked; the call out still
       happens and 0 is returned. */
    if (guest_run_fits(bound)) {
        guest_run_spend(cycles);
        guest_run_done(insns);
        fast = 1;
    }
    runtime_host_call(text_probe());
    return fast;
}

void text_tick_push(uint32_t cycles, uint32_t ret)
{
    GUEST_FN_LOCALS(1u);
    runtime_tick(cycles);
    /* The push follows the tick with no call out between, so the probe sees both done. */
    runtime_call_push_return(ret);
    runtime_host_call(text_probe());
}

int text_tick_return(uint32_t cycles, uint32_t pc)
{
    GUEST_FN_LOCALS(1u);
    runtime_tick(cycles);
    /* A return leaves before the call out, as in text_should_yield. */
    if (runtime_call_should_return(pc)) return 1;
    runtime_host_call(text_probe());
    return 0;
}
