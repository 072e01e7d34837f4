@ Snippets for the execution test of the data-processing and branch
@ lowerings (lower_exec_test.cpp). Each snippet is a function at a fixed
@ address, seeded by lower_exec.toml; the test enters it with its inputs in
@ registers and it leaves through LR. Only data processing and branches
@ are used; results stay in registers and flags.

        .include "cart.inc"
        .syntax unified

        cart_header

start:  b       start

@ ---- ARM -------------------------------------------------------------------

        .org    0x200
@ in: r1 = 0x80000001, r2 = 4, r3 = 0xF0000000
arm_alu:
        movs    r0, r1, lsl #1          @ 2, C = 1
        adc     r4, r0, #0              @ 3
        mov     r5, r3, asr r2          @ 0xFF000000
        movs    r6, r1, ror #1          @ 0xC0000000, C = 1
        rsc     r7, r2, #0              @ 0 - 4 - !C = 0xFFFFFFFC
        subs    r8, r2, #4              @ 0, Z = 1, C = 1
        sbc     r9, r2, #1              @ 4 - 1 - !C = 3
        mov     r10, r3, lsr #32        @ 0
        movs    r11, r1, rrx            @ 0xC0000000, C = 1
        eor     r12, r1, r3, lsl r2     @ 0x80000001
        cmn     r1, r1                  @ N 0, Z 0, C 1, V 1
        bx      lr

        .org    0x280
@ in: r1 = 0x0000FF00, r2 = 0x00F0F0F0, r3 = 8, r10 = 0x55
arm_logic:
        and     r0, r1, r2              @ 0x0000F000
        orr     r4, r1, r2, lsr r3      @ 0x0000FFF0
        bic     r5, r2, r1              @ 0x00F000F0
        mvn     r6, r1, lsl #8          @ 0xFF00FFFF
        rsb     r7, r3, r1, lsr #4      @ 0x00000FE8
        eor     r8, r1, #0xFF000000     @ 0xFF00FF00
        add     r9, r1, r2, asr #4      @ 0x00100E0F
        teq     r1, r1                  @ Z = 1, C unchanged
        movne   r10, #1                 @ skipped
        tsteq   r8, #0x80000000         @ N = 1, Z = 0, C = 1 (rotated immediate)
        bx      lr

        .org    0x300
@ in: r1 = 0x80000001, r2 = 32, r3 = 33, r4 = 0
arm_regshift:
        mov     r0, r1, ror r3          @ ror 1: 0xC0000000
        movs    r5, r1, lsl r2          @ 0, C = bit 0 = 1
        adc     r6, r4, #0              @ 1
        movs    r7, r1, lsl r3          @ 0, C = 0
        adc     r8, r4, #0              @ 0
        movs    r9, r1, ror r2          @ unchanged, C = bit 31 = 1
        adc     r10, r4, #0             @ 1
        movs    r11, r1, asr r3         @ 0xFFFFFFFF, C = 1
        movs    r12, r1, lsr r4         @ count 0: unchanged, C stays 1, N = 1
        bx      lr

        .org    0x380
@ in: r1 = 0x80000000, r2 = 32, r3 = 0
arm_lsr32:
        movs    r0, r1, lsr r2          @ 0, C = bit 31 = 1
        adc     r4, r3, #0              @ 1
        movs    r5, r1, lsr #32         @ 0, C = 1
        adc     r6, r3, #0              @ 1
        movs    r7, r1, asr #32         @ 0xFFFFFFFF, C = 1
        bx      lr

        .org    0x400
@ in: r0 = n; out: r1 = n + ... + 1, r2 = 2 when r1 > 100, else 1
arm_loop:
        mov     r1, #0
1:      add     r1, r1, r0
        subs    r0, r0, #1
        bne     1b
        cmp     r1, #100
        bhi     2f
        mov     r2, #1
        bx      lr
2:      mov     r2, #2
        bx      lr

        .org    0x500
@ out: r5 = the address of 1:, r0 = 24
arm_calls:
        mov     r4, lr
        bl      1f                      @ to the next instruction: reads the pc
1:      mov     r5, lr
        mov     r0, #3
        bl      arm_double              @ 6
        bl      arm_double              @ 12
        cmp     r0, #12
        blne    arm_double              @ skipped
        bleq    arm_double              @ 24
        mov     lr, r4
        mov     pc, lr

arm_double:
        add     r0, r0, r0
        bx      lr

        .org    0x600
@ In IRQ mode an exception return, in system mode a jump to LR.
arm_movs_pc_lr:
        mov     r0, #1
        movs    pc, lr

        .org    0x640
@ cmp r0, r1 with Rd 15: restores the CPSR in a privileged mode.
arm_cmp_pc:
        .word   0xE150F001
        bx      lr

        .org    0x680
@ in: r0 = 0 or 1; out: r1 = 10 or 11
arm_jump_table:
        add     pc, pc, r0, lsl #3
        mov     r0, r0
arm_case0:
        mov     r1, #10
        bx      lr
arm_case1:
        mov     r1, #11
        bx      lr

        .org    0x700
@ Over to Thumb through bx; back to ARM through the Thumb bx lr.
arm_exchange:
        add     r0, pc, #1              @ 0x08000709
        bx      r0
        .thumb
thumb_target:
        movs    r1, #42
        bx      lr
        .arm

        .org    0x780
arm_cycles:
        mov     r0, r0
        bx      lr

@ ---- Thumb -----------------------------------------------------------------

        .thumb
        .org    0x800
@ in: r0 = 5, r1 = 0xFFFFFFFF
thumb_alu:
        adds    r2, r0, r1              @ 4, C = 1
        movs    r3, r0                  @ 5, C unchanged
        adcs    r3, r0                  @ 5 + 5 + 1 = 11
        negs    r4, r0                  @ 0xFFFFFFFB, C = 0
        lsls    r5, r0, #31             @ 0x80000000, C = bit 1 = 0
        lsrs    r6, r1, #32             @ 0, C = 1
        movs    r7, #3
        mov     r8, r1                  @ 0xFFFFFFFF
        rors    r1, r7                  @ 0xFFFFFFFF, C = 1
        sbcs    r7, r0                  @ 3 - 5 - !C = 0xFFFFFFFE: N 1, Z 0, C 0, V 0
        bx      lr

        .org    0x880
thumb_pc:
        mov     r8, r8
        adr     r0, thumb_lit           @ at 0x882: (0x886 & ~3) + 4 = 0x888
        mov     r1, pc                  @ at 0x884: 0x888
        bx      lr
        .align  2
thumb_lit:
        .word   0

        .org    0x900
@ in: r0 = 4; out: r0 = 6
thumb_calls:
        mov     r7, lr
        bl      thumb_inc
        bl      thumb_inc
        mov     lr, r7
        bx      lr

thumb_inc:
        adds    r0, #1
        bx      lr

        .org    0xA00
@ The BL is a jump: its callee overwrites LR before reading it.
thumb_tail:
        mov     r6, lr
        movs    r0, #1
        bl      thumb_discard
        movs    r0, #99                 @ never reached
        bx      lr

thumb_discard:
        movs    r0, #7
        mov     lr, r6
        bx      lr

        .org    0xB00
@ in: r0 = n (n >= 1); out: r1 = n + ... + 1
thumb_loop:
        movs    r1, #0
1:      adds    r1, r1, r0
        subs    r0, #1
        bne     1b
        bx      lr

        .org    0xB80
@ in: r0 = 0 or 1; out: r1 = 20 or 21 (forward branches in the function)
thumb_forward:
        cmp     r0, #0
        beq     1f
        movs    r1, #21
        b       2f
1:      movs    r1, #20
2:      mov     pc, lr

        .align  2
