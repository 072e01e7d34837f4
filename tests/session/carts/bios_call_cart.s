@ Writes "DEEPCALL" to the first eight SRAM bytes, then makes BIOS call 27,
@ which the high-level BIOS leaves to the BIOS image. The tests run it with
@ a BIOS image made of that same call, so every call enters the image and
@ calls again, without end.

        .include "cart.inc"
        .syntax unified

        cart_header

start:
        copy_to_sram marker, 8
        swi     #0x1B0000
hang:   b       hang

        .ltorg

marker: .ascii  "DEEPCALL"

        @ The save library's string, so the save type is detected as SRAM.
        .align  2
        .ascii  "SRAM_V113"
        .align  2
        .space  16, 0
