@ Writes "FATALSAV" to the first eight SRAM bytes, then executes the
@ permanently undefined ARM instruction at 0x08000200. Its exception goes to
@ the BIOS, whose handler returns past it into the endless loop (or, with
@ OSTREL_ABORT_ON_UNDEFINED, the program stops there).

        .include "cart.inc"
        .syntax unified

        .equ SRAM, 0x0E000000

        cart_header

start:
        ldr     r0, =SRAM
        ldr     r1, =marker
        mov     r2, #0
1:      ldrb    r3, [r1, r2]
        strb    r3, [r0, r2]
        add     r2, r2, #1
        cmp     r2, #8
        blt     1b
        b       undefined_insn

        .ltorg

marker: .ascii  "FATALSAV"

        @ The save library's string, so the save type is detected as SRAM.
        .align  2
        .ascii  "SRAM_V113"
        .align  2
        .space  16, 0

        .org    0x200
undefined_insn:
        .word   0xE7F000F0
hang:   b       hang
