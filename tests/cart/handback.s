@ Hand-back cartridge: the game's main loop is code the function finder
@ cannot find (its address is computed at run time, it has no push prologue
@ and it never returns), so a native run bridges it for the whole session.
@ Each round it calls `work`, a translated function of many thousand
@ instructions, then a helper reached through a register loaded from IWRAM
@ and one case of a jump table whose base it takes from IWRAM: neither the
@ helper nor the cases are found by the finder, even from the main loop.
@
@   IWRAM 0x03000100: the helper's address, the table's address (words)
@   IWRAM 0x03000200: rounds run (word), running checksum (word); the
@                     checksum is the backdrop colour after every round

        .include "cart.inc"
        .syntax unified

        .equ PAL_BG, 0x05000000
        .equ REG_BASE, 0x04000000
        .equ POINTERS, IWRAM_BASE + 0x100
        .equ RESULTS, IWRAM_BASE + 0x200

        cart_header

start:
        ldr     sp, =SYS_STACK_TOP
        ldr     r1, =REG_BASE
        mov     r0, #0
        strh    r0, [r1]                @ mode 0, every layer off: the backdrop
        ldr     r1, =POINTERS
        ldr     r0, =helper
        str     r0, [r1]
        ldr     r0, =cases
        str     r0, [r1, #4]
        mov     r0, #1
        bl      work                    @ once here, so the finder finds it
        mov     r1, #4
        ldr     r0, =main_loop - 4
        add     r0, r0, r1
        bl      via_r0                  @ never returns

via_r0:
        bx      r0

@ r0 -> r0: 16384 turns of a little mixing.
work:
        mixing_turns 16384

        .ltorg

        .org    0x400
main_loop:
        ldr     r4, =RESULTS
        ldr     r7, =POINTERS
        mov     r5, #0                  @ rounds
        mov     r6, #0                  @ checksum
round:
        mov     r0, r6
        bl      work
        ldr     r1, [r7]
        mov     lr, pc
        bx      r1                      @ the helper
        and     r2, r5, #3
        ldr     r1, [r7, #4]
        mov     lr, pc
        ldr     pc, [r1, r2, lsl #2]    @ a case
        mov     r6, r0
        add     r5, r5, #1
        str     r5, [r4]
        str     r6, [r4, #4]
        ldr     r1, =PAL_BG
        strh    r6, [r1]
        b       round

helper:
        add     r0, r0, #3
        bx      lr

case0:
        add     r0, r0, #1
        bx      lr
case1:
        eor     r0, r0, #0x330
        bx      lr
case2:
        sub     r0, r0, #0x45
        bx      lr
case3:
        add     r0, r0, r0, lsr #2
        bx      lr

        .ltorg

        .align  2
cases:
        .word   case0, case1, case2, case3
