@ Memory fidelity cartridge: checks how the console's memory answers and
@ draws one verdict band per check in mode 3, without ever writing the BG2
@ affine registers (they start at the identity scale on the console).
@
@   check 0  always passes: its band shows that the bitmap is drawn unscaled
@   check 1  VRAM mirror in mode 0: 0x06018000-0x0601FFFF repeat
@            0x06010000-0x06017FFF (and the 128 KiB window repeats)
@   check 2  VRAM in mode 3: 0x06018000-0x0601BFFF read 0 and drop writes,
@            0x0601C000-0x0601FFFF still repeat 0x06014000-0x06017FFF
@   check 3  byte stores: palette and background VRAM take the byte in both
@            halves of the halfword, OAM and object VRAM ignore it
@   check 4  save area. With SRAM (this cartridge carries the SRAM library
@            string): a halfword or word store writes one byte only, at
@            its own (unaligned) address, the byte of the value that the
@            address selects; reads repeat the byte on every lane.
@            Without a save chip (fidelity_nosave.s, which includes this
@            file with NO_SAVE_CHIP set): every read returns 0xFF in every
@            byte.
@
@ VERDICTS holds one word per check: 1 passed, else (step << 8) | 2 for the
@ first failed step. DONE holds 0x600D once the picture is up.
@ Band i covers lines 16i + 4 to 16i + 11 and columns 16 to 223, green for
@ a pass and red for a failure; everything else stays black.

        .include "cart.inc"
        .include "verdict.inc"
        .syntax unified

        .equ REG_BASE, 0x04000000
        .equ PAL, 0x05000000
        .equ VRAM, 0x06000000
        .equ OAM, 0x07000000
        .equ SAVE, 0x0E000000
        .equ VERDICTS, 0x03000200
        .equ DONE, 0x03000280
        .equ CHECKS, 5
        .equ GREEN, 0x03E0
        .equ RED, 0x001F
        .equ BAND_X, 16
        .equ BAND_WIDTH, 208
        .equ BAND_HEIGHT, 8

@ A literal pool in the middle of the straight-line code, jumped over.
        .macro pool
        b       1f
        .ltorg
1:
        .endm

        cart_header

start:
        ldr     r9, =REG_BASE
        mov     r0, #0x80
        strh    r0, [r9]                @ DISPCNT: mode 0, forced blank
        ldr     r10, =VERDICTS
        ldr     r0, =DONE
        mov     r1, #0
        str     r1, [r0]

@ ---- Check 0: the picture itself ---------------------------------------------
        begin_check
        end_check

@ ---- Check 1: VRAM mirror in mode 0 ------------------------------------------
        begin_check
        ldr     r4, =VRAM
        ldr     r0, =0xA1B2C3D4
        add     r1, r4, #0x10000
        str     r0, [r1, #0x100]
        add     r1, r4, #0x18000
        ldr     r2, [r1, #0x100]
        expect  r2, 0xA1B2C3D4          @ 1: 0x06018100 reads 0x06010100

        ldr     r0, =0x5A5A
        ldr     r1, =VRAM + 0x1FFFE
        strh    r0, [r1]
        ldr     r1, =VRAM + 0x17FFE
        ldrh    r2, [r1]
        expect  r2, 0x5A5A              @ 2: 0x0601FFFE writes 0x06017FFE

        ldr     r0, =0x13579BDF
        ldr     r1, =VRAM + 0x1C200
        str     r0, [r1]
        ldr     r1, =VRAM + 0x14200
        ldr     r2, [r1]
        expect  r2, 0x13579BDF          @ 3: 0x0601C200 writes 0x06014200

        ldr     r0, =0x2468ACE0
        ldr     r1, =VRAM + 0x12000
        str     r0, [r1]
        ldr     r1, =VRAM + 0x3A000
        ldr     r2, [r1]
        expect  r2, 0x2468ACE0          @ 4: 0x0603A000 is 0x06012000
        end_check
        pool

@ ---- Check 2: VRAM in mode 3 -------------------------------------------------
        begin_check
        ldr     r0, =0x11223344
        ldr     r1, =VRAM + 0x10040
        str     r0, [r1]
        mov     r0, #0x83
        strh    r0, [r9]                @ mode 3, forced blank
        ldr     r0, =0xDEADBEEF
        ldr     r1, =VRAM + 0x18040
        str     r0, [r1]
        ldr     r2, [r1]
        expect  r2, 0                   @ 1: 0x06018040 reads 0
        ldr     r1, =VRAM + 0x10040
        ldr     r2, [r1]
        expect  r2, 0x11223344          @ 2: and its write went nowhere
        ldr     r1, =VRAM + 0x1BFFC
        ldr     r2, [r1]
        expect  r2, 0                   @ 3: 0x0601BFFC reads 0

        ldr     r0, =0x55667788
        ldr     r1, =VRAM + 0x1C010
        str     r0, [r1]
        ldr     r1, =VRAM + 0x14010
        ldr     r2, [r1]
        expect  r2, 0x55667788          @ 4: 0x0601C010 writes 0x06014010
        ldr     r1, =VRAM + 0x1C010
        ldr     r2, [r1]
        expect  r2, 0x55667788          @ 5: and reads it back

        mov     r0, #0x80
        strh    r0, [r9]                @ back to mode 0
        ldr     r1, =VRAM + 0x18040
        ldr     r2, [r1]
        expect  r2, 0x11223344          @ 6: 0x06018040 mirrors again
        end_check
        pool

@ ---- Check 3: byte stores to video memory -----------------------------------
        begin_check
        mov     r3, #0
        ldr     r1, =PAL + 0x20
        strh    r3, [r1]
        mov     r0, #0x5C
        strb    r0, [r1, #1]
        ldrh    r2, [r1]
        expect  r2, 0x5C5C              @ 1: palette takes the byte twice
        strh    r3, [r1]

        ldr     r1, =VRAM + 0x100
        strh    r3, [r1]
        mov     r0, #0x3A
        strb    r0, [r1]
        ldrh    r2, [r1]
        expect  r2, 0x3A3A              @ 2: background VRAM likewise

        ldr     r1, =VRAM + 0x10000
        ldr     r0, =0x1234
        strh    r0, [r1]
        mov     r0, #0x77
        strb    r0, [r1, #1]
        ldrh    r2, [r1]
        expect  r2, 0x1234              @ 3: object VRAM ignores it

        ldr     r1, =VRAM + 0x12000
        ldr     r0, =0x2222
        strh    r0, [r1]
        mov     r0, #0x44
        strb    r0, [r1, #1]
        ldrh    r2, [r1]
        expect  r2, 0x2222              @ 4: 0x06012001 is object VRAM in mode 0

        ldr     r1, =OAM
        ldr     r0, =0x4321
        strh    r0, [r1, #2]
        mov     r0, #0x66
        strb    r0, [r1, #3]
        ldrh    r2, [r1, #2]
        expect  r2, 0x4321              @ 5: OAM ignores it
        strh    r3, [r1, #2]

        mov     r0, #0x83
        strh    r0, [r9]                @ mode 3, forced blank
        ldr     r1, =VRAM + 0x13FFE
        strh    r3, [r1]
        mov     r0, #0x2B
        strb    r0, [r1, #1]
        ldrh    r2, [r1]
        expect  r2, 0x2B2B              @ 6: 0x06013FFF is background in mode 3

        ldr     r1, =VRAM + 0x14000
        ldr     r0, =0x1111
        strh    r0, [r1]
        mov     r0, #0x99
        strb    r0, [r1]
        ldrh    r2, [r1]
        expect  r2, 0x1111              @ 7: 0x06014000 is object VRAM in mode 3
        mov     r0, #0x80
        strh    r0, [r9]
        end_check
        pool

@ ---- Check 4: the save area --------------------------------------------------
        begin_check
        ldr     r4, =SAVE
        .ifdef NO_SAVE_CHIP
        ldrb    r2, [r4]
        expect  r2, 0xFF                @ 1: byte reads 0xFF
        ldrh    r2, [r4, #2]
        expect  r2, 0xFFFF              @ 2: halfword reads 0xFFFF
        ldr     r2, [r4, #4]
        expect  r2, 0xFFFFFFFF          @ 3: word reads 0xFFFFFFFF
        mov     r0, #0x12
        strb    r0, [r4]
        ldrb    r2, [r4]
        expect  r2, 0xFF                @ 4: a store reaches nothing
        ldr     r1, =0x0FFFFFFC
        ldr     r2, [r1]
        expect  r2, 0xFFFFFFFF          @ 5: the whole area floats
        .else
        mov     r3, #0
        strb    r3, [r4, #0x10]
        strb    r3, [r4, #0x11]
        strb    r3, [r4, #0x20]
        strb    r3, [r4, #0x21]
        strb    r3, [r4, #0x22]
        strb    r3, [r4, #0x23]
        ldr     r0, =0xAABB
        strh    r0, [r4, #0x10]
        ldrb    r2, [r4, #0x10]
        expect  r2, 0xBB                @ 1: halfword store writes its low lane
        ldrb    r2, [r4, #0x11]
        expect  r2, 0                   @ 2: and only that byte
        ldr     r0, =0xAABBCCDD
        str     r0, [r4, #0x20]
        ldrb    r2, [r4, #0x20]
        expect  r2, 0xDD                @ 3: word store writes its low lane
        ldrb    r1, [r4, #0x21]
        ldrb    r2, [r4, #0x21]
        orr     r1, r1, r2
        ldrb    r2, [r4, #0x22]
        orr     r1, r1, r2
        ldrb    r2, [r4, #0x23]
        orr     r1, r1, r2
        expect  r1, 0                   @ 4: and leaves the next three bytes
        ldrh    r2, [r4, #0x20]
        expect  r2, 0xDDDD              @ 5: halfword reads repeat the byte
        ldr     r2, [r4, #0x20]
        expect  r2, 0xDDDDDDDD          @ 6: word reads too
        strb    r3, [r4, #0x30]
        strb    r3, [r4, #0x31]
        ldr     r0, =0xAABB
        strh    r0, [r4, #0x31]
        ldrb    r2, [r4, #0x31]
        expect  r2, 0xAA                @ 7: odd halfword store: the high byte
        ldrb    r2, [r4, #0x30]
        expect  r2, 0                   @ 8: at its own address only
        strb    r3, [r4, #0x40]
        strb    r3, [r4, #0x41]
        strb    r3, [r4, #0x42]
        strb    r3, [r4, #0x43]
        ldr     r0, =0xAABBCCDD
        str     r0, [r4, #0x42]
        ldrb    r2, [r4, #0x42]
        expect  r2, 0xBB                @ 9: word store at +2: byte 2
        ldrb    r1, [r4, #0x40]
        ldrb    r2, [r4, #0x41]
        orr     r1, r1, r2
        ldrb    r2, [r4, #0x43]
        orr     r1, r1, r2
        expect  r1, 0                   @ 10: and no other byte
        .endif
        end_check
        pool

@ ---- The verdict picture ------------------------------------------------------
        draw_verdicts draw_band

        ldr     r0, =0x0403
        strh    r0, [r9]                @ mode 3, BG2 on
        ldr     r0, =DONE
        ldr     r1, =0x600D
        str     r1, [r0]
halt:
        b       halt

@ Records step r11 as the verdict's first failure.
        fail_step_routine

@ Draws band r0 (lines 16 r0 + 4 to + 11, columns 16 to 223) in colour r1.
draw_band:
        mov     r2, #16
        mul     r3, r0, r2
        add     r3, r3, #4              @ first line
        mov     r2, #240 * 2
        mul     r0, r3, r2
        ldr     r2, =VRAM + BAND_X * 2
        add     r0, r0, r2              @ first pixel
        mov     r3, #BAND_HEIGHT
band_row:
        mov     r2, #0
band_pixel:
        add     r12, r0, r2, lsl #1
        strh    r1, [r12]
        add     r2, r2, #1
        cmp     r2, #BAND_WIDTH
        blt     band_pixel
        add     r0, r0, #240 * 2
        subs    r3, r3, #1
        bne     band_row
        bx      lr
        .ltorg

        .ifndef NO_SAVE_CHIP
        .align  2
        .ascii  "SRAM_V113"             @ the save library string: SRAM
        .align  2
        .space  16                      @ the scan wants room behind it
        .endif
