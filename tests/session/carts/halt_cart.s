@ Halts at once with no interrupt enabled, so the CPU never wakes again: every
@ later step of a session advances exactly one frame of guest time.

        .include "cart.inc"
        .syntax unified

        cart_header

start:
        ldr     r0, =0x04000200
        mov     r1, #0
        strh    r1, [r0]                @ IE = 0
        strb    r1, [r0, #0x101]        @ HALTCNT: halt
hang:   b       hang

        .ltorg
