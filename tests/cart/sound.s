@ Sound cartridge: square channel 2 at 128 Hz on both sides and a
@ DirectSound stream on FIFO A, fed by DMA channel 1 on timer 0 overflows
@ (one byte every 1,024 cycles), then a branch-to-self.
@
@ The stream is 128 words: byte i holds ((i * 37) mod 200) - 100.

        .include "cart.inc"
        .syntax unified

        .equ REG_BASE, 0x04000000

        cart_header

start:
        ldr     r0, =REG_BASE
        mov     r1, #0x80
        strh    r1, [r0, #0x84]         @ SOUNDCNT_X: master on
        ldr     r1, =0x2277
        strh    r1, [r0, #0x80]         @ SOUNDCNT_L: volumes 7/7, channel 2 left and right
        ldr     r1, =0x0B06
        strh    r1, [r0, #0x82]         @ SOUNDCNT_H: PSG 100 %, FIFO A 100 % both sides, timer 0, reset
        ldr     r1, =0xF080
        strh    r1, [r0, #0x68]         @ SOUND2CNT_L: duty 50 %, envelope 15 steady
        ldr     r1, =0x8400
        strh    r1, [r0, #0x6C]         @ SOUND2CNT_H: frequency 1024, restart

        ldr     r1, =stream
        str     r1, [r0, #0xBC]         @ DMA1 source
        ldr     r1, =0x040000A0
        str     r1, [r0, #0xC0]         @ DMA1 destination: FIFO A
        ldr     r1, =0xB6400000
        str     r1, [r0, #0xC4]         @ enable, FIFO timing, 32-bit, repeat, fixed destination
        ldr     r1, =0x0080FC00
        str     r1, [r0, #0x100]        @ timer 0: reload 0xFC00, running

loop:
        b       loop

        .ltorg
        .align  2
stream:
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        .irp    m, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .byte   ((((\n * 32 + \m) * 37) % 200) - 100) & 0xFF
        .endr
        .endr
