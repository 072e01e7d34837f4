@ Widescreen field cartridge: a field drawn one 16x16 metatile at a time,
@ as a game with a scrolling overworld draws it, by a Thumb function at a
@ fixed address that writes through a three-word tile-map pointer table.
@
@ draw_metatile (0x08000400, Thumb): r0 = map layout (unused), r1 = slot
@ of the 32x32 map, r2 = metatile x, r3 = metatile y. For BG n (1-3, the
@ pointer table's words in order) it stores at slots r1, r1 + 1, r1 + 32
@ and r1 + 33 the entries
@     n << 12 | (y & 15) << 6 | (x & 15) << 2 | q      (q = 0, 1, 2, 3)
@ Clobbers r0-r4 and r7; no stack.
@
@ The field (world tiles, two per metatile; map slot of world tile (wx, wy)
@ at column (wx - 12) mod 32, row (wy - 14) mod 32):
@   - metatiles x 13-27, y 7-17 (the screen's 15 columns and a few rows),
@     drawn row by row, left to right;
@   - then metatile (29, 17), which lands in map columns 14-15 of rows
@     20-21 (those two columns now have two owners).
@ The maps are built in EWRAM and copied to VRAM screen blocks 24-26.
@
@ Game state, in IWRAM:
@   0x03000000  0x600DF1E1 once the field is drawn and shown
@   0x03000100  tile-map pointer table: 0x02000000, 0x02000800, 0x02001000
@   0x03000110  map layout word: 0x08001000
@   0x03000120  main block; +4 callback2 = 0x08000601 (the overworld)
@   0x03000140  field camera: twelve half-words 0x1000 .. 0x100B
@   0x03000160  player metatile coordinates (20, 12)
@ Screen: mode 0, BG1-BG3 on (priorities 1-3, screen blocks 24-26), all
@ three scrolled to (112, 8): the screen's top-left tile is world (26, 15).

        .include "cart.inc"
        .syntax unified

        .equ IO, 0x04000000
        .equ DONE, 0x03000000
        .equ DONE_MAGIC, 0x600DF1E1
        .equ TILEMAP_PTRS, 0x03000100
        .equ MAP_HEADER, 0x03000110
        .equ MAIN_BLOCK, 0x03000120
        .equ FIELD_CAMERA, 0x03000140
        .equ CUR_COORDS, 0x03000160
        .equ MAP_LAYOUT, 0x08001000
        .equ OVERWORLD_CB, 0x08000601
        .equ BG1_BUF, 0x02000000
        .equ BG2_BUF, 0x02000800
        .equ BG3_BUF, 0x02001000
        .equ VRAM_MAPS, 0x0600C000
        .equ MAP_WORDS, 0x600              @ three 2 KiB maps

        cart_header

start:
        ldr     r0, =field_main
        bx      r0
        .ltorg

        .align 2
        .thumb
        .thumb_func
field_main:
        ldr     r0, =TILEMAP_PTRS
        ldr     r1, =BG1_BUF
        str     r1, [r0]
        ldr     r1, =BG2_BUF
        str     r1, [r0, #4]
        ldr     r1, =BG3_BUF
        str     r1, [r0, #8]
        ldr     r0, =MAP_HEADER
        ldr     r1, =MAP_LAYOUT
        str     r1, [r0]
        ldr     r0, =MAIN_BLOCK
        ldr     r1, =OVERWORLD_CB
        str     r1, [r0, #4]
        ldr     r0, =FIELD_CAMERA
        ldr     r1, =0x1000
        movs    r2, #12
1:      strh    r1, [r0]
        adds    r0, #2
        adds    r1, #1
        subs    r2, #1
        bne     1b
        ldr     r0, =CUR_COORDS
        movs    r1, #20
        strh    r1, [r0]
        movs    r1, #12
        strh    r1, [r0, #2]

        movs    r6, #7                      @ metatile y
row_loop:
        movs    r5, #13                     @ metatile x
col_loop:
        movs    r0, #31
        lsls    r1, r6, #1
        subs    r1, #14
        ands    r1, r0
        lsls    r1, r1, #5
        lsls    r2, r5, #1
        subs    r2, #12
        ands    r2, r0
        orrs    r1, r2                      @ slot of the metatile's top-left tile
        movs    r2, r5
        movs    r3, r6
        ldr     r0, =MAP_LAYOUT
        bl      draw_metatile
        adds    r5, #1
        cmp     r5, #27
        ble     col_loop
        adds    r6, #1
        cmp     r6, #17
        ble     row_loop

        ldr     r1, =(20 * 32 + 14)
        movs    r2, #29
        movs    r3, #17
        ldr     r0, =MAP_LAYOUT
        bl      draw_metatile

        ldr     r0, =BG1_BUF
        ldr     r1, =VRAM_MAPS
        ldr     r2, =MAP_WORDS
2:      ldmia   r0!, {r3}
        stmia   r1!, {r3}
        subs    r2, #1
        bne     2b

        ldr     r0, =IO
        ldr     r1, =0x1801                 @ BG1: screen block 24, priority 1
        strh    r1, [r0, #0x0A]
        ldr     r1, =0x1902
        strh    r1, [r0, #0x0C]
        ldr     r1, =0x1A03
        strh    r1, [r0, #0x0E]
        movs    r1, #112
        movs    r2, #8
        strh    r1, [r0, #0x14]
        strh    r2, [r0, #0x16]
        strh    r1, [r0, #0x18]
        strh    r2, [r0, #0x1A]
        strh    r1, [r0, #0x1C]
        strh    r2, [r0, #0x1E]
        ldr     r1, =0x0E00                 @ mode 0, BG1-BG3
        strh    r1, [r0]

        ldr     r0, =DONE
        ldr     r1, =DONE_MAGIC
        str     r1, [r0]
idle:
        b       idle
        .align 2
        .ltorg

        .org    0x400
        .thumb_func
draw_metatile:
        movs    r0, #15
        ands    r2, r0
        ands    r3, r0
        lsls    r3, r3, #6
        lsls    r2, r2, #2
        orrs    r2, r3                      @ tile number of quadrant 0
        lsls    r1, r1, #1                  @ byte offset of the slot
        ldr     r3, =TILEMAP_PTRS
        movs    r4, #1
        lsls    r4, r4, #12                 @ BG1's palette bank
3:      ldr     r0, [r3]
        adds    r0, r0, r1
        adds    r7, r2, r4
        strh    r7, [r0]
        adds    r7, #1
        strh    r7, [r0, #2]
        adds    r0, #64
        adds    r7, #1
        strh    r7, [r0]
        adds    r7, #1
        strh    r7, [r0, #2]
        adds    r3, #4
        movs    r7, #1
        lsls    r7, r7, #12
        adds    r4, r4, r7
        lsrs    r7, r4, #14                 @ past BG3?
        beq     3b
        bx      lr
        .align 2
        .ltorg
