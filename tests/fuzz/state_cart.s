@ The cartridge the state-file harness runs: a frame loop that waits for the
@ vblank interrupt with VBlankIntrWait and, each frame, calls a Thumb
@ routine through a pointer kept in IWRAM, copies a block of EWRAM into IWRAM
@ by DMA 3, and counts frames in IWRAM and SRAM. Timer 1 overflows into its
@ own interrupt now and then. The screen stays blank (forced blank is set
@ again every frame), so a frame costs little to draw.
@   IWRAM 0x03000000 (word): interrupts taken
@   IWRAM 0x03000004 (word): frames
@   IWRAM 0x03000008 (word): the Thumb routine's address (bit 0 set)
@   IWRAM 0x0300000C (word): the routine's sum of the copied block
@   IWRAM 0x03000100-0x030001FF: the copy of EWRAM 0x02000000-0x020000FF

        .include "cart.inc"
        .syntax unified

        .equ IO, 0x04000000
        .equ SRAM, 0x0E000000
        .equ EWRAM_BASE, 0x02000000
        .equ USER_IRQ_VECTOR, 0x03007FFC

        cart_header

start:
        ldr     r0, =USER_IRQ_VECTOR
        ldr     r1, =irq_handler
        str     r1, [r0]
        ldr     r7, =IWRAM_BASE
        ldr     r1, =sum_block
        orr     r1, r1, #1              @ Thumb
        str     r1, [r7, #8]

        @ Something in EWRAM to copy.
        ldr     r0, =EWRAM_BASE
        mov     r1, #0
1:      str     r1, [r0, r1]
        add     r1, r1, #4
        cmp     r1, #0x100
        blt     1b

        ldr     r4, =IO
        mov     r1, #0x80
        strh    r1, [r4]                @ DISPCNT: forced blank
        mov     r1, #0x0008
        strh    r1, [r4, #0x004]        @ DISPSTAT: vblank IRQ
        add     r0, r4, #0x100
        ldr     r1, =0xC000
        strh    r1, [r0, #4]            @ TM1 reload
        mov     r1, #0xC2
        strh    r1, [r0, #6]            @ TM1 on, IRQ, prescale 256
        add     r4, r4, #0x200
        mov     r1, #0x11
        strh    r1, [r4]                @ IE: vblank, timer 1
        mov     r1, #1
        strh    r1, [r4, #8]            @ IME

        ldr     r5, =SRAM
frame:  swi     0x050000                @ VBlankIntrWait
        ldr     r4, =IO
        mov     r1, #0x80
        strh    r1, [r4]                @ forced blank again

        @ DMA 3: 64 words from EWRAM to IWRAM 0x03000100, started now.
        add     r0, r4, #0xD4
        ldr     r1, =EWRAM_BASE
        str     r1, [r0]
        add     r1, r7, #0x100
        str     r1, [r0, #4]
        ldr     r1, =0x84000040
        str     r1, [r0, #8]

        ldr     r0, [r7, #8]
        add     r1, r7, #0x100
        mov     lr, pc
        bx      r0                      @ the Thumb routine
        str     r0, [r7, #12]

        ldr     r1, [r7, #4]
        add     r1, r1, #1
        str     r1, [r7, #4]
        strb    r1, [r5]
        b       frame

irq_handler:
        counting_irq_handler

        .ltorg

@ r0 = the sum of the 64 words at r1.
        .thumb
        .align 1
        .thumb_func
sum_block:
        push    {r4, lr}
        movs    r0, #0
        movs    r2, #64
2:      ldmia   r1!, {r3}
        adds    r0, r0, r3
        subs    r2, r2, #1
        bne     2b
        pop     {r4}
        pop     {r1}
        bx      r1

        .arm
        .align 2
        .ascii  "SRAM_V113"
        .align 2
        .space  16                      @ the signature scan wants room behind a hit
