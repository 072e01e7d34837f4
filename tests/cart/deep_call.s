@ Deep-call cartridge: a recursive ARM function nested 1,000 calls deep
@ (just under the runtime's 1,024-entry call-return stack), so translated
@ code nests as many host calls, then a branch to itself.
@
@ Results at IWRAM_BASE (words):
@   0x00  0xDEE9CA11 once the recursion has returned
@   0x04  sum(1..DEPTH) as the recursion computed it
@ The guest stack runs down from the top of EWRAM (8 bytes per level).

        .include "cart.inc"
        .syntax unified

        .equ RESULTS, IWRAM_BASE
        .equ DEPTH, 1000
        .equ DEEP_STACK_TOP, 0x02040000
        .equ DONE_MAGIC, 0xDEE9CA11

        cart_header

start:
        ldr     sp, =DEEP_STACK_TOP
        ldr     r12, =RESULTS
        mov     r0, #0
        str     r0, [r12, #0x00]
        str     r0, [r12, #0x04]
        ldr     r0, =DEPTH
        bl      sum_down
        ldr     r12, =RESULTS
        str     r0, [r12, #0x04]
        ldr     r0, =DONE_MAGIC
        str     r0, [r12, #0x00]
        ldr     sp, =SYS_STACK_TOP
idle:
        b       idle

@ r0 = n; returns r0 = n + (n - 1) + ... + 1, one call per level.
sum_down:
        push    {r4, lr}
        movs    r4, r0
        beq     1f
        sub     r0, r0, #1
        bl      sum_down
        add     r0, r0, r4
1:      pop     {r4, pc}

        .pool
