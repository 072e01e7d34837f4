@ Counts frames with the vblank interrupt and VBlankIntrWait (served by the
@ BIOS), and keeps a battery-backed SRAM:
@   IWRAM 0x03000000 (word): vblank interrupts taken
@   IWRAM 0x03000004 (word): frames counted after VBlankIntrWait returned
@   SRAM byte 0: sessions started (erased 0xFF, so the first session stores 0)
@   SRAM byte 1: low byte of the frame count, rewritten every frame

        .include "cart.inc"
        .syntax unified

        .equ IO, 0x04000000
        .equ SRAM, 0x0E000000
        .equ USER_IRQ_VECTOR, 0x03007FFC

        cart_header

start:
        ldr     r0, =USER_IRQ_VECTOR
        ldr     r1, =irq_handler
        str     r1, [r0]
        ldr     r4, =IO
        mov     r1, #0x0008
        strh    r1, [r4, #0x004]        @ DISPSTAT: vblank IRQ
        add     r4, r4, #0x200
        mov     r1, #1
        strh    r1, [r4]                @ IE: vblank
        strh    r1, [r4, #8]            @ IME

        ldr     r5, =SRAM
        ldrb    r6, [r5]
        add     r6, r6, #1
        strb    r6, [r5]                @ one more session

        ldr     r7, =IWRAM_BASE
frame:  swi     0x050000                @ VBlankIntrWait
        ldr     r1, [r7, #4]
        add     r1, r1, #1
        str     r1, [r7, #4]
        strb    r1, [r5, #1]
        b       frame

irq_handler:
        counting_irq_handler

        .ltorg
        .align 2
        .ascii  "SRAM_V113"
        .align 2
        .space  16                      @ the signature scan wants room behind a hit
