@ Picture cartridge: draws a known picture in three display modes, each
@ shown for a few frames, and records the stage it is in at STAGE.
@
@   stage 1  mode 0: text BG0 (16 colours, scrolled, flipped tiles, two
@            palette banks) and five objects (one-dimensional mapping)
@   stage 2  mode 3: a DMA-filled screen with rectangles on top
@   stage 3  mode 4, page 0 shown while page 1 is being drawn
@   stage 4  mode 4, page 1 shown (flipped during vblank); stays there
@
@ Content is loaded during forced blank, and the display is switched on
@ (and STAGE written) right after the start of a vblank, so every frame
@ drawn after the stage change shows that stage's picture only.
@ The rectangle filler runs in Thumb state.
@ tests/hardware/ppu_picture_test.cpp holds the same data and draws the
@ expected pictures itself.

        .include "cart.inc"
        .syntax unified

        .equ REG_BASE, 0x04000000
        .equ PAL_BG, 0x05000000
        .equ PAL_OBJ, 0x05000200
        .equ VRAM, 0x06000000
        .equ OAM, 0x07000000
        .equ STAGE, 0x03000100
        .equ FRAMES, 0x03000104         @ vblanks seen in the last stage
        .equ FILL_WORD, 0x03000108      @ DMA fill source
        .equ HOLD_FRAMES, 4

        cart_header

start:
        ldr     r4, =REG_BASE
        mov     r0, #0x80
        strh    r0, [r4]                @ DISPCNT: forced blank while loading
        ldr     r5, =STAGE
        mov     r0, #0
        str     r0, [r5]
        str     r0, [r5, #4]

        @ BG2 identity transform for the bitmap modes.
        mov     r0, #0x100
        strh    r0, [r4, #0x20]         @ BG2PA
        strh    r0, [r4, #0x26]         @ BG2PD
        mov     r0, #0
        strh    r0, [r4, #0x22]         @ BG2PB
        strh    r0, [r4, #0x24]         @ BG2PC
        str     r0, [r4, #0x28]         @ BG2X
        str     r0, [r4, #0x2C]         @ BG2Y

@ ---- Stage 1: mode 0 ---------------------------------------------------------
        ldr     r0, =bg_palette
        ldr     r1, =PAL_BG
        mov     r2, #16
        bl      copy_words
        ldr     r0, =obj_palette
        ldr     r1, =PAL_OBJ
        mov     r2, #16
        bl      copy_words
        ldr     r0, =bg_tiles           @ char base 0
        ldr     r1, =VRAM
        mov     r2, #40
        bl      copy_words
        ldr     r0, =obj_tiles
        ldr     r1, =VRAM + 0x10000
        mov     r2, #56
        bl      copy_words

        @ Map in screen block 31: entry (col, row) = tile ((col + row) & 3) + 1,
        @ hflip col & 1, vflip row & 1, palette bank (col >> 3) & 1.
        ldr     r1, =VRAM + 0xF800
        mov     r2, #0
map_loop:
        and     r3, r2, #31             @ col
        mov     r6, r2, lsr #5          @ row
        add     r7, r3, r6
        and     r7, r7, #3
        add     r7, r7, #1
        and     r8, r3, #1
        orr     r7, r7, r8, lsl #10
        and     r8, r6, #1
        orr     r7, r7, r8, lsl #11
        mov     r8, r3, lsr #3
        and     r8, r8, #1
        orr     r7, r7, r8, lsl #12
        mov     r8, r2, lsl #1
        strh    r7, [r1, r8]
        add     r2, r2, #1
        cmp     r2, #1024
        blt     map_loop

        @ Every object disabled, then the five of the picture.
        ldr     r1, =OAM
        mov     r0, #0x200
        mov     r2, #128
oam_off:
        strh    r0, [r1], #8
        subs    r2, r2, #1
        bne     oam_off
        ldr     r0, =objects
        ldr     r1, =OAM
        mov     r2, #10
        bl      copy_words

        ldr     r0, =0x1F01
        strh    r0, [r4, #0x08]         @ BG0CNT: priority 1, char base 0, screen block 31
        ldr     r0, =499
        strh    r0, [r4, #0x10]         @ BG0HOFS
        mov     r0, #250
        strh    r0, [r4, #0x12]         @ BG0VOFS

        bl      wait_vblank
        ldr     r0, =0x1140
        strh    r0, [r4]                @ mode 0, 1D objects, BG0, objects
        mov     r0, #1
        bl      enter_stage
        bl      hold

@ ---- Stage 2: mode 3 ---------------------------------------------------------
        mov     r0, #0x80
        strh    r0, [r4]
        ldr     r0, =FILL_WORD
        ldr     r1, =0x42104210
        str     r1, [r0]
        str     r0, [r4, #0xD4]         @ DMA3SAD
        ldr     r1, =VRAM
        str     r1, [r4, #0xD8]         @ DMA3DAD
        ldr     r1, =0x85004B00         @ 19,200 words, 32-bit, fixed source, now
        str     r1, [r4, #0xDC]
        ldr     r0, =mode3_rects
        ldr     r1, =VRAM
        mov     r2, #240
        bl      call_fill_rects

        bl      wait_vblank
        ldr     r0, =0x0403
        strh    r0, [r4]                @ mode 3, BG2
        mov     r0, #2
        bl      enter_stage
        bl      hold

@ ---- Stage 3: mode 4, page 0 --------------------------------------------------
        mov     r0, #0x80
        strh    r0, [r4]
        ldr     r0, =PAL_BG + 0x1FE
        ldr     r1, =0x6F7B
        strh    r1, [r0]                @ index 255
        ldr     r0, =mode4_page0
        ldr     r1, =VRAM
        mov     r2, #120
        bl      call_fill_rects

        bl      wait_vblank
        ldr     r0, =0x0404
        strh    r0, [r4]                @ mode 4, page 0, BG2
        mov     r0, #3
        bl      enter_stage
        @ Page 1 is drawn while page 0 is on screen.
        ldr     r0, =mode4_page1
        ldr     r1, =VRAM + 0xA000
        mov     r2, #120
        bl      call_fill_rects
        bl      hold

@ ---- Stage 4: the flip --------------------------------------------------------
        bl      wait_vblank
        ldr     r0, =0x0414
        strh    r0, [r4]                @ mode 4, page 1, BG2
        mov     r0, #4
        bl      enter_stage
forever:
        bl      wait_vblank
        ldr     r0, [r5, #4]
        add     r0, r0, #1
        str     r0, [r5, #4]
        b       forever

@ ---- Subroutines (ARM) ---------------------------------------------------------

@ r0 source, r1 destination, r2 word count (> 0).
copy_words:
        ldr     r3, [r0], #4
        str     r3, [r1], #4
        subs    r2, r2, #1
        bne     copy_words
        bx      lr

@ Returns at the start of the next vblank: first waits for the vblank
@ flag of DISPSTAT to drop, then for VCOUNT to reach 160.
wait_vblank:
        ldr     r0, =REG_BASE
1:      ldrh    r1, [r0, #4]            @ DISPSTAT
        tst     r1, #1
        bne     1b
2:      ldrh    r1, [r0, #6]            @ VCOUNT
        cmp     r1, #160
        blo     2b
        bx      lr

@ r0 = stage number.
enter_stage:
        ldr     r1, =STAGE
        str     r0, [r1]
        mov     r0, #0
        str     r0, [r1, #4]
        bx      lr

@ Waits HOLD_FRAMES vblanks, counting them at FRAMES.
hold:
        push    {r6, lr}
        mov     r6, #HOLD_FRAMES
1:      bl      wait_vblank
        ldr     r0, [r5, #4]
        add     r0, r0, #1
        str     r0, [r5, #4]
        subs    r6, r6, #1
        bne     1b
        pop     {r6, lr}
        bx      lr

@ Calls the Thumb filler with r0-r2 unchanged.
call_fill_rects:
        push    {lr}
        ldr     r3, =fill_rects
        orr     r3, r3, #1
        mov     lr, pc
        bx      r3
        pop     {lr}
        bx      lr

        .ltorg

@ ---- Rectangle filler (Thumb) ---------------------------------------------------

@ r0 table of rectangles, r1 bitmap base, r2 row stride in halfwords.
@ Entries are five halfwords: x, y, width, height (in halfwords along the
@ row, in rows) and the halfword stored; a width of 0 ends the table.
@ Mode 4 pictures store two pixels per halfword (VRAM takes no bytes).
        .thumb
        .align  2
        .thumb_func
fill_rects:
        push    {r4-r7, lr}
next_rect:
        ldrh    r3, [r0, #4]            @ width
        cmp     r3, #0
        beq     rects_done
        ldrh    r4, [r0, #2]            @ y
        muls    r4, r2, r4
        ldrh    r5, [r0, #0]            @ x
        adds    r4, r4, r5
        lsls    r4, r4, #1
        adds    r4, r4, r1              @ first halfword of the first row
        ldrh    r5, [r0, #6]            @ height
        ldrh    r6, [r0, #8]            @ value
        lsls    r3, r3, #1              @ row length in bytes
row_loop:
        movs    r7, #0
pixel_loop:
        strh    r6, [r4, r7]
        adds    r7, #2
        cmp     r7, r3
        blt     pixel_loop
        adds    r4, r4, r2
        adds    r4, r4, r2
        subs    r5, #1
        bne     row_loop
        adds    r0, #10
        b       next_rect
rects_done:
        pop     {r4-r7}
        pop     {r3}
        bx      r3

@ ---- Data -------------------------------------------------------------------------
        .arm
        .align  2
bg_palette:
        .hword  0x1CE7, 0x4243, 0x265B, 0xDD96, 0x5E6A, 0x55AC, 0x0463, 0x3B4A
        .hword  0x4DE4, 0x1FCF, 0x8CC8, 0x6834, 0x5BAE, 0x4CA8, 0x158D, 0x2E82
        .hword  0x1FF1, 0x87F0, 0x33F5, 0x53A2, 0x00D9, 0x3C23, 0x4CC3, 0x4D14
        .hword  0xEA42, 0x668D, 0x35C9, 0x7658, 0x5FD8, 0x699F, 0x3F20, 0x8E46
obj_palette:
        .hword  0x0000, 0x5ED0, 0xC763, 0x6088, 0x3A7C, 0x37C9, 0x26AD, 0xEDBB
        .hword  0x0E0B, 0x604A, 0x07BD, 0x5438, 0xE7FD, 0x5C80, 0x1867, 0x6A42
        .hword  0x70FA, 0xD4C6, 0x0F4B, 0x1DD2, 0x2E01, 0x0FF1, 0xCA66, 0x535F
        .hword  0x355C, 0x02C8, 0x559D, 0x8473, 0x3CC8, 0x3F91, 0x5C00, 0x5F4E

@ Background tiles 0-4, 16 colours: one word per row, pixel 0 in the low nibble.
bg_tiles:
        .word   0x00000000, 0x00000000, 0x00000000, 0x00000000
        .word   0x00000000, 0x00000000, 0x00000000, 0x00000000
        .word   0xC5ECFDCC, 0xA8576E3A, 0xCDD1FFA3, 0xC7336C77
        .word   0x4597AF62, 0xDD6C95F9, 0x79F6DE48, 0xB1FA2DCA
        .word   0x310008C0, 0xD6600602, 0x260F3A00, 0xE8050F74
        .word   0xC302EA96, 0x00097EF7, 0x00A6032E, 0xE286DD0B
        .word   0x9CBC1AA8, 0xC3474E8E, 0xBC1CBFCB, 0x48D5814C
        .word   0x36327A72, 0x6F4EE83B, 0x82A83D45, 0x71D7C9EC
        .word   0xEB4008E0, 0x0A000000, 0x01C10C42, 0x90C01A05
        .word   0x51008006, 0x04C6B004, 0x1CC00410, 0x0000EE90

@ Object tiles: 0-3 a 16 x 16 16-colour object, 4-5 an 8 x 8 256-colour
@ one, 6 an 8 x 8 16-colour one.
obj_tiles:
        .word   0x33E09488, 0x0ED8C408, 0xD3D08C27, 0xB4FFE056
        .word   0x0208F0D1, 0x90942862, 0x0BE83E10, 0x6B0AF1D2
        .word   0x9000E260, 0x270D2F20, 0x0EB08A61, 0x001600A1
        .word   0xA575D003, 0x063E045A, 0xC28EA9CE, 0x8C502400
        .word   0xCA8F00BE, 0x6DE6B080, 0x01900830, 0xFDFD06E0
        .word   0x159B010C, 0x0AFBE709, 0x90ED528B, 0x692B812A
        .word   0x07705FC4, 0x0130F63C, 0x75EA5E0F, 0x0E591D03
        .word   0x97017B52, 0x8DFACBC0, 0x620FFA47, 0xB792A05B
        .word   0x1D1C0015, 0x00011500, 0x160C0007, 0x13000F04
        .word   0x18101C1F, 0x1D0D0007, 0x1F001B0D, 0x00001D11
        .word   0x1E0A0000, 0x140F0006, 0x130C0700, 0x000B1612
        .word   0x031D1100, 0x1705050B, 0x05000519, 0x0C151E19
        .word   0xD0F1AD0D, 0x0B1C0B0A, 0x40001BF4, 0x0901089E
        .word   0x0D00D050, 0xAA11C020, 0x11963D0E, 0xA2400000

@ OAM entries 0-4 (attribute 0, 1, 2 and an unused fourth halfword).
objects:
        .hword  0x0028, 0x5064, 0x1000, 0       @ 16 x 16 at (100, 40), hflip, priority 0, bank 1
        .hword  0x2030, 0x006C, 0x0004, 0       @ 8 x 8 256 colours at (108, 48), priority 0
        .hword  0x005A, 0x603C, 0x0800, 0       @ 16 x 16 at (60, 90), vflip, priority 2, bank 0
        .hword  0x009C, 0x10EC, 0x1406, 0       @ 8 x 8 at (236, 156), hflip, priority 1, bank 1
        .hword  0x00FC, 0x21FC, 0x0006, 0       @ 8 x 8 at (-4, -4), vflip, priority 0, bank 0

@ Mode 3: x, y, width, height, colour.
mode3_rects:
        .hword  10, 20, 50, 50, 0x001F
        .hword  40, 50, 100, 50, 0x03E0
        .hword  200, 140, 40, 20, 0x7C00
        .hword  120, 0, 1, 160, 0xFFFF
        .hword  33, 5, 3, 1, 0x5294
        .hword  0, 159, 240, 1, 0x2D6B
        .hword  0, 0, 0, 0, 0

@ Mode 4, in pixel pairs: x / 2, y, width / 2, height, index x 0x0101.
mode4_page0:
        .hword  0, 0, 120, 160, 0x0101
        .hword  10, 10, 30, 40, 0x0202
        .hword  25, 30, 20, 40, 0x0000
        .hword  115, 150, 5, 10, 0xFFFF
        .hword  50, 100, 1, 60, 0x1111
        .hword  0, 0, 0, 0, 0
mode4_page1:
        .hword  0, 0, 120, 160, 0x0505
        .hword  0, 0, 60, 80, 0x0303
        .hword  60, 80, 60, 80, 0x1F1F
        .hword  100, 0, 20, 20, 0x0000
        .hword  30, 40, 60, 80, 0x1010
        .hword  0, 0, 0, 0, 0
