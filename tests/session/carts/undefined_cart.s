@ Writes "FATALSAV" to the first eight SRAM bytes, then executes the
@ permanently undefined ARM instruction at 0x08000200. Its exception goes to
@ the BIOS, whose handler returns past it into the endless loop (or, with
@ OSTREL_ABORT_ON_UNDEFINED, the program stops there).

        .include "cart.inc"
        .syntax unified

        cart_header

start:
        copy_to_sram marker, 8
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
