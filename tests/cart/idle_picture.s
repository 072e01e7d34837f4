@ Idle picture cartridge: a mode 0 screen with one text background filled
@ with a tile pattern, then the CPU parks in a branch to itself for good.
@ No interrupt is enabled; the display keeps drawing the same picture every
@ frame, so a run of it measures the renderer and the cost of an idle loop.
@
@   BG0: 16 colours, char base 0, screen block 31, tiles 1-4 in a diagonal
@        pattern with flips, two palette banks; every other layer off.

        .include "cart.inc"
        .syntax unified

        .equ REG_BASE, 0x04000000
        .equ PAL_BG, 0x05000000
        .equ VRAM, 0x06000000

        cart_header

start:
        ldr     r4, =REG_BASE
        mov     r0, #0x80
        strh    r0, [r4]                @ DISPCNT: forced blank while loading

        ldr     r0, =palette            @ two banks of 16 colours
        ldr     r1, =PAL_BG
        mov     r2, #16
        bl      copy_words
        ldr     r0, =tiles              @ tiles 0-4 at char base 0
        ldr     r1, =VRAM
        mov     r2, #40
        bl      copy_words

        @ Map in screen block 31: entry (col, row) = tile ((col + 2 * row) & 3) + 1,
        @ hflip col & 1, vflip row & 1, palette bank (row >> 2) & 1.
        ldr     r1, =VRAM + 0xF800
        mov     r2, #0
map_loop:
        and     r3, r2, #31             @ col
        mov     r6, r2, lsr #5          @ row
        add     r7, r3, r6, lsl #1
        and     r7, r7, #3
        add     r7, r7, #1
        and     r8, r3, #1
        orr     r7, r7, r8, lsl #10
        and     r8, r6, #1
        orr     r7, r7, r8, lsl #11
        mov     r8, r6, lsr #2
        and     r8, r8, #1
        orr     r7, r7, r8, lsl #12
        mov     r8, r2, lsl #1
        strh    r7, [r1, r8]
        add     r2, r2, #1
        cmp     r2, #1024
        blt     map_loop

        ldr     r0, =0x1F00
        strh    r0, [r4, #0x08]         @ BG0CNT: char base 0, screen block 31
        mov     r0, #37
        strh    r0, [r4, #0x10]         @ BG0HOFS
        mov     r0, #11
        strh    r0, [r4, #0x12]         @ BG0VOFS
        ldr     r0, =0x0100
        strh    r0, [r4]                @ mode 0, BG0 only

idle:
        b       idle

@ r0 source, r1 destination, r2 word count (> 0).
copy_words:
        ldr     r3, [r0], #4
        str     r3, [r1], #4
        subs    r2, r2, #1
        bne     copy_words
        bx      lr

        .ltorg

        .align  2
palette:
        .hword  0x0C63, 0x7C1F, 0x03E0, 0x001F, 0x7FE0, 0x03FF, 0x7C00, 0x4210
        .hword  0x2108, 0x5294, 0x6318, 0x1CE7, 0x35AD, 0x4E73, 0x6739, 0x7FFF
        .hword  0x0000, 0x0011, 0x0220, 0x4400, 0x0231, 0x4411, 0x4620, 0x2D6B
        .hword  0x14A5, 0x3DEF, 0x56B5, 0x6F7B, 0x1111, 0x2222, 0x3333, 0x4444

@ Tiles 0-4, 16 colours: one word per row, pixel 0 in the low nibble.
tiles:
        .word   0x00000000, 0x00000000, 0x00000000, 0x00000000
        .word   0x00000000, 0x00000000, 0x00000000, 0x00000000
        .word   0x12345678, 0x23456789, 0x3456789A, 0x456789AB
        .word   0x56789ABC, 0x6789ABCD, 0x789ABCDE, 0x89ABCDEF
        .word   0xF0F0F0F0, 0x0F0F0F0F, 0xE1E1E1E1, 0x1E1E1E1E
        .word   0xD2D2D2D2, 0x2D2D2D2D, 0xC3C3C3C3, 0x3C3C3C3C
        .word   0x11111111, 0x12222221, 0x12333321, 0x12344321
        .word   0x12344321, 0x12333321, 0x12222221, 0x11111111
        .word   0xFEDCBA98, 0x0FEDCBA9, 0x00FEDCBA, 0x000FEDCB
        .word   0x0000FEDC, 0x00000FED, 0x000000FE, 0x0000000F
