@ Demo game cartridge for the session runner: a vblank-interrupt main loop
@ built on VBlankIntrWait, with a text background, a bitmap screen, sprites,
@ a timer-driven FIFO sound, a tone, DMA copies, an SRAM boot counter and
@ key input that changes the picture. Everything on screen is plain enough
@ for a test to draw the expected picture by itself.
@
@ Boot:
@   - SRAM bytes 0-3 "OSTR" and 4-7 a little-endian boot counter; without
@     the magic the counter starts at 0. Each boot adds 1 and writes both back.
@   - DMA3 copies the tiles, palettes and sprite table from the ROM.
@   - Text screen (mode 0, BG0 4bpp, char base 0, screen block 31, priority 0;
@     objects on, 1D mapping):
@       map row 0: tile 3 (solid yellow) in columns 0 .. min(counter, 30) - 1,
@       map rows 2-19: tile 1 where (column + row) is even, else tile 2;
@       every other entry tile 0 (transparent: the backdrop shows).
@     Tile 1: pixels 0-3 of each row red, 4-7 green; tile 2 solid blue.
@   - Sprites (8x8, 4bpp, priority 0, OBJ tiles 512/513 so that they also
@     show in the bitmap mode): 0 at (40, 80) tile 513 (cyan frame, magenta
@     inside), 1 at (100, 40) and 2 at (200, 120), both tile 512 (white).
@     Every other sprite is disabled.
@   - Sound: tone on channel 1 (440 Hz square), DirectSound A fed by DMA1 from
@     a ROM table at timer 0's rate (16,384 Hz); DMA1 is re-armed each vblank.
@ Main loop, after each VBlankIntrWait, on KEYINPUT:
@   - Right (first press): sprite 0 moves to x = 160 for good.
@   - A (first press): the bitmap screen (mode 3, BG2 unscaled, and objects)
@     is drawn and shown for good: pixel (x, y) = RGB15(x >> 3, y >> 3,
@     (x + y) >> 4).
@
@ Colours (RGB15): backdrop (2, 4, 10), red (31, 0, 0), green (0, 31, 0),
@ yellow (31, 31, 0), blue (0, 0, 31), white (31, 31, 31),
@ magenta (31, 0, 31), cyan (0, 31, 31).

        .include "cart.inc"
        .syntax unified

        .equ IO, 0x04000000
        .equ REG_DISPCNT, 0x000
        .equ REG_DISPSTAT, 0x004
        .equ REG_BG0CNT, 0x008
        .equ REG_BG2PA, 0x020
        .equ REG_BG2PB, 0x022
        .equ REG_BG2PC, 0x024
        .equ REG_BG2PD, 0x026
        .equ REG_BG2X, 0x028
        .equ REG_BG2Y, 0x02C
        .equ REG_SOUND1CNT_L, 0x060
        .equ REG_SOUND1CNT_H, 0x062
        .equ REG_SOUND1CNT_X, 0x064
        .equ REG_SOUNDCNT_L, 0x080
        .equ REG_SOUNDCNT_H, 0x082
        .equ REG_SOUNDCNT_X, 0x084
        .equ REG_FIFO_A, 0x0A0
        .equ REG_DMA1SAD, 0x0BC
        .equ REG_DMA1DAD, 0x0C0
        .equ REG_DMA1CNT_H, 0x0C6
        .equ REG_DMA3SAD, 0x0D4
        .equ REG_DMA3DAD, 0x0D8
        .equ REG_DMA3CNT, 0x0DC
        .equ REG_TM0CNT_L, 0x100
        .equ REG_TM0CNT_H, 0x102
        .equ REG_KEYINPUT, 0x130
        @ From IO + 0x200:
        .equ REG_IE, 0x00
        .equ REG_IF, 0x02
        .equ REG_WAITCNT, 0x04
        .equ REG_IME, 0x08

        .equ DISPCNT_TEXT, 0x1140          @ mode 0, OBJ 1D, BG0, OBJ
        .equ DISPCNT_BITMAP, 0x1443        @ mode 3, OBJ 1D, BG2, OBJ
        .equ BG0CNT_VALUE, 0x1F00          @ screen block 31, char base 0, 4bpp
        .equ DMA1_FIFO, 0xB640             @ enable, special timing, 32-bit, repeat, dest fixed
        .equ DMA3_WORDS, 0x84000000        @ enable, immediate, 32-bit

        .equ KEY_A, 0x001
        .equ KEY_RIGHT, 0x010

        .equ VRAM, 0x06000000
        .equ MAP_BASE, 0x0600F800
        .equ OBJ_TILES, 0x06014000
        .equ PAL_BG, 0x05000000
        .equ PAL_OBJ, 0x05000200
        .equ OAM, 0x07000000
        .equ SRAM, 0x0E000000
        .equ BIOS_IRQ_FLAGS, 0x03007FF8
        .equ IRQ_VECTOR, 0x03007FFC

        @ IWRAM variables.
        .equ VARS, IWRAM_BASE
        .equ VAR_COUNTER, 0x00
        .equ VAR_FRAMES, 0x04
        .equ VAR_MOVED, 0x08
        .equ VAR_BITMAP, 0x0C

        .equ SPRITE0_MOVED_X, 160
        .equ PIPS_MAX, 30

        cart_header

start:
        ldr     sp, =SYS_STACK_TOP
        mov     r11, #IO
        add     r10, r11, #0x200
        ldr     r0, =0x4317                 @ the usual fast ROM timing with prefetch
        strh    r0, [r10, #REG_WAITCNT]

        ldr     r12, =VARS
        mov     r0, #0
        str     r0, [r12, #VAR_COUNTER]
        str     r0, [r12, #VAR_FRAMES]
        str     r0, [r12, #VAR_MOVED]
        str     r0, [r12, #VAR_BITMAP]

        bl      count_boot
        bl      load_graphics
        bl      build_map
        bl      setup_sprites

        ldr     r0, =BG0CNT_VALUE
        strh    r0, [r11, #REG_BG0CNT]
        ldr     r0, =DISPCNT_TEXT
        strh    r0, [r11, #REG_DISPCNT]

        bl      start_sound

        ldr     r0, =irq_handler
        ldr     r1, =IRQ_VECTOR
        str     r0, [r1]
        mov     r0, #0x0008                 @ vblank interrupt request
        strh    r0, [r11, #REG_DISPSTAT]
        mov     r0, #1
        strh    r0, [r10, #REG_IE]          @ vblank only
        strh    r0, [r10, #REG_IME]

main_loop:
        swi     #0x050000                   @ VBlankIntrWait
        ldr     r12, =VARS
        add     r1, r11, #0x100
        ldrh    r4, [r1, #(REG_KEYINPUT - 0x100)]

        tst     r4, #KEY_RIGHT              @ active low: clear = pressed
        bne     1f
        ldr     r0, [r12, #VAR_MOVED]
        cmp     r0, #0
        bne     1f
        mov     r0, #1
        str     r0, [r12, #VAR_MOVED]
        ldr     r1, =OAM
        mov     r0, #SPRITE0_MOVED_X
        strh    r0, [r1, #2]                @ sprite 0 attribute 1: x
1:
        tst     r4, #KEY_A
        bne     main_loop
        ldr     r0, [r12, #VAR_BITMAP]
        cmp     r0, #0
        bne     main_loop
        mov     r0, #1
        str     r0, [r12, #VAR_BITMAP]
        bl      draw_bitmap
        bl      identity_bg2
        ldr     r0, =DISPCNT_BITMAP
        strh    r0, [r11, #REG_DISPCNT]
        b       main_loop

@ Reads, bumps and writes back the SRAM boot counter; VARS+0 gets it.
count_boot:
        ldr     r0, =SRAM
        ldr     r3, =magic
        mov     r1, #0
2:      ldrb    r2, [r0, r1]
        ldrb    r12, [r3, r1]
        cmp     r2, r12
        bne     3f
        add     r1, r1, #1
        cmp     r1, #4
        blt     2b
        ldrb    r1, [r0, #4]
        ldrb    r2, [r0, #5]
        orr     r1, r1, r2, lsl #8
        ldrb    r2, [r0, #6]
        orr     r1, r1, r2, lsl #16
        ldrb    r2, [r0, #7]
        orr     r1, r1, r2, lsl #24
        b       4f
3:      mov     r1, #0
4:      add     r1, r1, #1
        ldr     r12, =VARS
        str     r1, [r12, #VAR_COUNTER]
        mov     r2, #0
5:      ldrb    r12, [r3, r2]
        strb    r12, [r0, r2]
        add     r2, r2, #1
        cmp     r2, #4
        blt     5b
        strb    r1, [r0, #4]
        mov     r2, r1, lsr #8
        strb    r2, [r0, #5]
        mov     r2, r1, lsr #16
        strb    r2, [r0, #6]
        mov     r2, r1, lsr #24
        strb    r2, [r0, #7]
        bx      lr

@ DMA3 word copy: r0 source, r1 destination, r2 words. Uses r3.
dma3_copy:
        add     r3, r11, #REG_DMA3SAD
        str     r0, [r3]
        str     r1, [r3, #(REG_DMA3DAD - REG_DMA3SAD)]
        orr     r2, r2, #DMA3_WORDS
        str     r2, [r3, #(REG_DMA3CNT - REG_DMA3SAD)]
        bx      lr

load_graphics:
        push    {lr}
        ldr     r0, =bg_tiles
        ldr     r1, =VRAM
        mov     r2, #32                     @ 4 tiles
        bl      dma3_copy
        ldr     r0, =obj_tiles
        ldr     r1, =OBJ_TILES
        mov     r2, #16                     @ 2 tiles
        bl      dma3_copy
        ldr     r0, =bg_palette
        ldr     r1, =PAL_BG
        mov     r2, #4
        bl      dma3_copy
        ldr     r0, =obj_palette
        ldr     r1, =PAL_OBJ
        mov     r2, #4
        bl      dma3_copy
        pop     {lr}
        bx      lr

@ Counter pips in map row 0, the checkerboard in rows 2-19.
build_map:
        ldr     r12, =VARS
        ldr     r2, [r12, #VAR_COUNTER]
        cmp     r2, #PIPS_MAX
        movhi   r2, #PIPS_MAX
        ldr     r0, =MAP_BASE
        mov     r1, #3
        b       7f
6:      strh    r1, [r0], #2
        sub     r2, r2, #1
7:      cmp     r2, #0
        bne     6b

        ldr     r0, =(MAP_BASE + 2 * 64)
        mov     r2, #2                      @ map row
8:      mov     r1, #0                      @ map column
9:      add     r3, r1, r2
        and     r3, r3, #1
        add     r3, r3, #1
        strh    r3, [r0], #2
        add     r1, r1, #1
        cmp     r1, #32
        blt     9b
        add     r2, r2, #1
        cmp     r2, #20
        blt     8b
        bx      lr

@ Disables all 128 sprites, then copies the three of the table.
setup_sprites:
        push    {lr}
        ldr     r0, =OAM
        mov     r1, #0x200                  @ attribute 0: disabled
        mov     r2, #128
10:     strh    r1, [r0], #8
        subs    r2, r2, #1
        bne     10b
        ldr     r0, =sprite_table
        ldr     r1, =OAM
        mov     r2, #6                      @ 3 entries of 8 bytes
        bl      dma3_copy
        pop     {lr}
        bx      lr

start_sound:
        mov     r0, #0x80
        strh    r0, [r11, #REG_SOUNDCNT_X]  @ master enable first
        ldr     r0, =0x1177                 @ channel 1 left and right, full PSG volume
        strh    r0, [r11, #REG_SOUNDCNT_L]
        ldr     r0, =0x0B06                 @ PSG 100%, FIFO A 100% both sides, timer 0, reset A
        strh    r0, [r11, #REG_SOUNDCNT_H]
        mov     r0, #0
        strh    r0, [r11, #REG_SOUND1CNT_L]  @ no sweep
        ldr     r0, =0xF080                 @ volume 15, 50% duty
        strh    r0, [r11, #REG_SOUND1CNT_H]
        ldr     r0, =0x86D6                 @ trigger, rate 1750 (440 Hz)
        strh    r0, [r11, #REG_SOUND1CNT_X]

        add     r1, r11, #REG_DMA1DAD
        add     r0, r11, #REG_FIFO_A
        str     r0, [r1]
        ldr     r0, =fifo_samples
        str     r0, [r1, #(REG_DMA1SAD - REG_DMA1DAD)]
        ldr     r0, =DMA1_FIFO
        strh    r0, [r1, #(REG_DMA1CNT_H - REG_DMA1DAD)]

        add     r1, r11, #REG_TM0CNT_L
        ldr     r0, =0xFC00                 @ 1024 cycles per sample
        strh    r0, [r1]
        mov     r0, #0x80                   @ enable, prescaler 1
        strh    r0, [r1, #(REG_TM0CNT_H - REG_TM0CNT_L)]
        bx      lr

@ Mode 3: pixel (x, y) = RGB15(x >> 3, y >> 3, (x + y) >> 4).
draw_bitmap:
        push    {r4, lr}
        ldr     r0, =VRAM
        mov     r2, #0                      @ y
11:     mov     r1, #0                      @ x
12:     mov     r3, r1, lsr #3
        mov     r4, r2, lsr #3
        orr     r3, r3, r4, lsl #5
        add     r4, r1, r2
        mov     r4, r4, lsr #4
        orr     r3, r3, r4, lsl #10
        strh    r3, [r0], #2
        add     r1, r1, #1
        cmp     r1, #240
        blt     12b
        add     r2, r2, #1
        cmp     r2, #160
        blt     11b
        pop     {r4, lr}
        bx      lr

@ BG2 unscaled at the origin. Only the BIOS start-up sets these, so a
@ direct boot would otherwise leave the bitmap scaled to nothing.
identity_bg2:
        mov     r0, #0x100
        strh    r0, [r11, #REG_BG2PA]
        strh    r0, [r11, #REG_BG2PD]
        mov     r0, #0
        strh    r0, [r11, #REG_BG2PB]
        strh    r0, [r11, #REG_BG2PC]
        str     r0, [r11, #REG_BG2X]
        str     r0, [r11, #REG_BG2Y]
        bx      lr

@ Called by the BIOS interrupt dispatcher in IRQ mode; r0-r3 are free. It
@ keeps lr on the stack as a compiled handler does, so the word that
@ points at it reads as a pointer to code.
irq_handler:
        push    {r4, lr}
        mov     r3, #IO
        add     r3, r3, #0x200
        ldr     r2, [r3, #REG_IE]           @ IE | IF << 16
        and     r2, r2, r2, lsr #16
        strh    r2, [r3, #REG_IF]           @ acknowledge
        ldr     r1, =BIOS_IRQ_FLAGS
        ldrh    r0, [r1]
        orr     r0, r0, r2
        strh    r0, [r1]                    @ tell VBlankIntrWait
        tst     r2, #1
        popeq   {r4, pc}
        ldr     r1, =VARS
        ldr     r0, [r1, #VAR_FRAMES]
        add     r0, r0, #1
        str     r0, [r1, #VAR_FRAMES]
        @ Restart the FIFO stream from the top of the table.
        mov     r3, #IO
        add     r3, r3, #REG_DMA1DAD
        mov     r0, #0
        strh    r0, [r3, #(REG_DMA1CNT_H - REG_DMA1DAD)]
        ldr     r0, =fifo_samples
        str     r0, [r3, #(REG_DMA1SAD - REG_DMA1DAD)]
        ldr     r0, =DMA1_FIFO
        strh    r0, [r3, #(REG_DMA1CNT_H - REG_DMA1DAD)]
        pop     {r4, pc}

        .ltorg

        .align  2
magic:
        .ascii  "OSTR"

bg_tiles:
        .rept   8                           @ tile 0: transparent
        .word   0x00000000
        .endr
        .rept   8                           @ tile 1: red left half, green right half
        .word   0x22221111
        .endr
        .rept   8                           @ tile 2: blue
        .word   0x44444444
        .endr
        .rept   8                           @ tile 3: yellow pip
        .word   0x33333333
        .endr

obj_tiles:
        .rept   8                           @ tile 512: white
        .word   0x11111111
        .endr
        .word   0x33333333                  @ tile 513: cyan frame, magenta inside
        .rept   6
        .word   0x32222223
        .endr
        .word   0x33333333

bg_palette:
        .hword  0x2882, 0x001F, 0x03E0, 0x03FF, 0x7C00, 0, 0, 0
obj_palette:
        .hword  0x0000, 0x7FFF, 0x7C1F, 0x7FE0, 0, 0, 0, 0

sprite_table:
        .hword  80, 40, 513, 0
        .hword  40, 100, 512, 0
        .hword  120, 200, 512, 0

fifo_samples:
        .rept   8
        .fill   32, 1, 0x40
        .fill   32, 1, 0xC0
        .endr

        @ The save library's string, so the save type is detected as SRAM.
        .align  2
        .ascii  "SRAM_V113"
        .align  2
        .space  16, 0
