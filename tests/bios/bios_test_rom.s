@ Cartridge-area code for the BIOS tests (linked at 0x08000000). The tests
@ rewrite the SWI instructions in their copy of the image and start the CPU
@ at the labels below; the offsets are fixed with .org so the tests can name
@ them.
@
@ The interrupt handlers follow the usual contract for a handler called by
@ the BIOS: acknowledge IE & IF in IF, OR the same bits into the BIOS flags
@ at 0x03007FF8, return with bx lr. They also count their calls in the word
@ at 0x03001000 and leave r0-r3 and r12 trashed, which the BIOS must undo.

        .syntax unified
        .text

        .equ IRQ_FLAGS, 0x03007FF8
        .equ HANDLER_CALLS, 0x03001000

        .arm
        .org    0x000
cart_entry:
        b       cart_entry

        .org    0x100
arm_swi:
        swi     0
arm_after_swi:
        b       arm_after_swi

        .org    0x140
        .thumb
thumb_swi:
        swi     0
thumb_after_swi:
        b       thumb_after_swi

        .org    0x180
        .arm
arm_spin:
        b       arm_spin

        .org    0x1C0
        .thumb
thumb_spin:
        b       thumb_spin

        .org    0x200
        .arm
arm_handler:
        mov     r3, #0x04000000
        add     r3, r3, #0x200
        ldrh    r0, [r3]                @ IE
        ldrh    r1, [r3, #2]            @ IF
        and     r0, r0, r1
        strh    r0, [r3, #2]
        ldr     r1, =IRQ_FLAGS
        ldrh    r2, [r1]
        orr     r2, r2, r0
        strh    r2, [r1]
        ldr     r1, =HANDLER_CALLS
        ldr     r2, [r1]
        add     r2, r2, #1
        str     r2, [r1]
        mvn     r0, #0
        mvn     r1, #0
        mvn     r2, #0
        mvn     r3, #0
        mvn     r12, #0
        bx      lr
        .ltorg

        .org    0x300
        .thumb
thumb_handler:
        ldr     r3, =0x04000200
        ldrh    r0, [r3]                @ IE
        ldrh    r1, [r3, #2]            @ IF
        ands    r0, r1
        strh    r0, [r3, #2]
        ldr     r1, =IRQ_FLAGS
        ldrh    r2, [r1]
        orrs    r2, r0
        strh    r2, [r1]
        ldr     r1, =HANDLER_CALLS
        ldr     r2, [r1]
        adds    r2, #1
        str     r2, [r1]
        movs    r0, #0
        mvns    r0, r0
        movs    r1, r0
        movs    r2, r0
        movs    r3, r0
        mov     r12, r0
        bx      lr
        .align  2
        .ltorg

        .org    0x400
