@ Run-time recompilation cartridge: a Thumb function that exists only in
@ IWRAM. The start code copies it there from the ROM; the main loop calls it
@ through a bx veneer (so no translation of the ROM holds it) with a rising
@ count and checks every answer against its own arithmetic.
@
@   ram_double_add (IWRAM 0x03000400, Thumb): r0 = r0 * 2 + r1
@   SRAM byte 0: answers that were wrong (saturating at 255)
@   SRAM bytes 1-3: calls made, low byte first

        .include "cart.inc"
        .syntax unified

        .equ RAM_FN, 0x03000400
        .equ SRAM, 0x0E000000

        cart_header

start:
        ldr     r0, =ram_fn_rom
        ldr     r1, =RAM_FN
        mov     r2, #(ram_fn_end - ram_fn_rom)
copy:
        ldrh    r3, [r0], #2
        strh    r3, [r1], #2
        subs    r2, r2, #2
        bgt     copy

        mov     r5, #0                  @ calls
        mov     r6, #0                  @ wrong answers
        ldr     r7, =SRAM
        strb    r6, [r7]
main_loop:
        mov     r0, r5
        mov     r1, #3
        ldr     r2, =RAM_FN + 1
        bl      call_r2                 @ r0 = r5 * 2 + 3
        add     r3, r5, r5
        add     r3, r3, #3
        cmp     r0, r3
        addne   r6, r6, #1
        cmp     r6, #255
        movhi   r6, #255
        add     r5, r5, #1
        strb    r6, [r7]
        strb    r5, [r7, #1]
        mov     r3, r5, lsr #8
        strb    r3, [r7, #2]
        mov     r3, r5, lsr #16
        strb    r3, [r7, #3]
        b       main_loop

call_r2:
        bx      r2
        .ltorg

        .thumb
ram_fn_rom:
        lsls    r0, r0, #1
        adds    r0, r0, r1
        bx      lr
        .align  2
ram_fn_end:

        .arm
        .align  2
        .ascii  "SRAM_V113"             @ the save library string: SRAM
        .align  2
        .space  16                      @ the scan wants room behind it
