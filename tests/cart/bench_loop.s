@ Benchmark cartridge: loops forever over a mix of the work guest code does
@ (ALU with shifts, ROM and IWRAM loads and stores, ldm/stm, multiplies,
@ conditional execution, calls, ARM/Thumb interworking). It never reaches a
@ branch-to-self, so a runner stops it only by its step limit.

        .include "cart.inc"
        .syntax unified

        .equ WORK, IWRAM_BASE + 0x100

        cart_header

start:
        ldr     sp, =SYS_STACK_TOP
        ldr     r11, =table
        ldr     r12, =WORK
        mov     r8, #1

outer:
        @ ARM block: read the ROM table with ldm, mix, store to IWRAM with stm.
        mov     r0, r11
        mov     r1, r12
        mov     r9, #8
1:      ldmia   r0!, {r2-r5}
        add     r6, r2, r3, lsl #1
        eor     r7, r4, r5, ror #7
        mla     r8, r6, r7, r8
        tst     r8, #1
        addne   r8, r8, r6
        subeq   r8, r8, r7, lsr #3
        stmia   r1!, {r6-r8}
        subs    r9, r9, #1
        bne     1b
        mov     r0, r8
        bl      arm_mix
        ldr     r0, =thumb_block
        bx      r0

arm_back:
        str     r8, [r12, #0x80]
        b       outer

@ r0 -> r0: a few shifts and byte/halfword traffic on the stack.
arm_mix:
        stmdb   sp!, {r4, lr}
        mov     r4, r0, lsr #16
        strh    r4, [sp, #-4]
        ldrsh   r1, [sp, #-4]
        strb    r0, [sp, #-8]
        ldrb    r2, [sp, #-8]
        add     r0, r1, r2, lsl #8
        ldmia   sp!, {r4, pc}

        .ltorg

        .align 2
table:
        .set    i, 0
        .rept   32
        .word   i * 0x01010101 + 0x13579BDF
        .set    i, i + 1
        .endr

        .align 2
        .thumb
        .thumb_func
thumb_block:
        ldr     r0, =WORK
        movs    r1, #16
        movs    r2, #0
2:      ldr     r3, [r0]
        adds    r2, r2, r3
        lsls    r3, r2, #3
        eors    r2, r3
        strh    r2, [r0, #2]
        adds    r0, #4
        subs    r1, #1
        bne     2b
        movs    r0, r2
        bl      thumb_sub
        ldr     r0, =arm_back
        bx      r0

        .thumb_func
thumb_sub:
        push    {r4, lr}
        movs    r4, #7
        muls    r4, r0, r4
        lsrs    r0, r4, #5
        cmp     r0, r4
        bhs     3f
        adds    r0, #1
3:      pop     {r4, pc}

        .align 2
        .ltorg
