@ Finder shapes cartridge: code the function finder reaches only through
@ constants it tracks at a call or a table dispatch, run in an endless loop
@ of rounds.
@
@   thumb_main   Thumb, entered from the start code: calls arm_main through
@                a one-instruction `bx r3` veneer with r3 loaded from a
@                literal
@   arm_main     ARM, no push prologue, never returns; each round calls
@                mix_rounds (a loop of a few thousand instructions), the
@                ARM leaf arm_leaf through a `bx r2` veneer and one case of
@                switch_dispatch
@   switch_dispatch  a jump table at 0x08001000 whose base is built with
@                MOV and ORR immediates; its cases are ARM and Thumb code
@
@ IWRAM 0x03000200: rounds run (word), running checksum (word). The
@ checksum is the backdrop colour after every round.

        .include "cart.inc"
        .syntax unified

        .equ PAL_BG, 0x05000000
        .equ REG_BASE, 0x04000000
        .equ RESULTS, IWRAM_BASE + 0x200
        .equ TABLE, 0x08001000

        cart_header

start:
        ldr     sp, =SYS_STACK_TOP
        ldr     r1, =REG_BASE
        mov     r0, #0
        strh    r0, [r1]                @ mode 0, every layer off: the backdrop
        adr     r0, thumb_main + 1
        bx      r0

        .thumb
        .thumb_func
thumb_main:
        ldr     r3, =arm_main
        bl      via_r3                  @ never returns
        b       thumb_main

        .thumb_func
via_r3:
        bx      r3

        .align  2
        .ltorg

        .arm
arm_main:
        ldr     r4, =RESULTS
        mov     r5, #0                  @ rounds
        mov     r6, #0                  @ checksum
        str     r5, [r4]
        str     r6, [r4, #4]
round:
        mov     r0, r5
        bl      mix_rounds
        eor     r6, r6, r0
        mov     r0, r6
        mov     r1, r5
        ldr     r2, =arm_leaf
        bl      via_r2
        mov     r6, r0
        and     r8, r5, #3
        bl      switch_dispatch
        mov     r6, r0
        add     r5, r5, #1
        str     r5, [r4]
        str     r6, [r4, #4]
        ldr     r1, =PAL_BG
        strh    r6, [r1]
        b       round

via_r2:
        bx      r2

@ r0 -> r0: 1024 turns of a little mixing.
mix_rounds:
        mixing_turns 1024

@ The case r8 (0-3) of a table the finder sizes from the guard.
switch_dispatch:
        cmp     r8, #3
        bhi     switch_default
        mov     r11, #0x08000000
        orr     r11, r11, #(TABLE - 0x08000000)
        add     r11, r11, r8, lsl #2
        ldr     r11, [r11]
        bx      r11
switch_default:
        bx      lr

        .ltorg

@ r0, r1 -> r0 = r0 * 3 + r1; a leaf without a prologue.
arm_leaf:
        add     r0, r0, r0, lsl #1
        add     r0, r0, r1
        bx      lr

case_add:
        add     r0, r0, #0x110
        bx      lr

case_eor:
        eor     r0, r0, #0x5A0
        bx      lr

        .thumb
        .thumb_func
case_thumb_shift:
        lsls    r0, r0, #3
        adds    r0, r0, #7
        bx      lr

        .thumb_func
case_thumb_sub:
        subs    r0, r0, #99
        bx      lr

        .arm
        .org    TABLE - 0x08000000
        .word   case_add, case_thumb_shift, case_eor, case_thumb_sub
