@ Runs each Thumb instruction form once; every result goes to the next word of
@ the result area at 0x02000000 (r7). Starts in Thumb state, SYS mode, flags
@ clear. Ends with swi #0x24.
    .syntax unified
    .thumb

    .macro put reg
    stmia r7!, {\reg}
    .endm

    @ NZCV in bits 3-0, through an ARM helper (Thumb has no MRS)
    .macro putflags
    bl flags_stub
    .endm

_start:
    movs r7, #2
    lsls r7, r7, #24
    ldr r1, =0x80000011
    ldr r2, =0x00000003
    ldr r3, =0xFF00FF00
    ldr r5, =0x7FFFFFFF

    @ shift by immediate, results 0-6
    lsls r0, r1, #4
    put r0                  @ 0: 0x110
    putflags                @ 1: 0
    lsrs r0, r1, #1
    put r0                  @ 2: 0x40000008
    asrs r0, r1, #4
    put r0                  @ 3: 0xF8000001
    lsrs r0, r1, #32
    put r0                  @ 4: 0
    putflags                @ 5: Z C = 6
    asrs r0, r1, #32
    put r0                  @ 6: 0xFFFFFFFF

    @ add/subtract, results 7-11
    adds r0, r1, r2
    put r0                  @ 7: 0x80000014
    subs r0, r1, r2
    put r0                  @ 8: 0x8000000E
    adds r0, r1, #7
    put r0                  @ 9: 0x80000018
    subs r0, r2, #3
    put r0                  @ 10: 0
    putflags                @ 11: Z C = 6

    @ move/compare/add/subtract immediate, results 12-15
    movs r0, #200
    put r0                  @ 12: 200
    cmp r0, #201
    putflags                @ 13: N = 8
    adds r0, #100
    put r0                  @ 14: 300
    subs r0, #50
    put r0                  @ 15: 250

    @ ALU operations, results 16-32
    adds r0, r1, #0
    ands r0, r3
    put r0                  @ 16: 0x80000000
    adds r0, r1, #0
    eors r0, r3
    put r0                  @ 17: 0x7F00FF11
    adds r0, r2, #0
    lsls r0, r2
    put r0                  @ 18: 0x18
    adds r0, r1, #0
    lsrs r0, r2
    put r0                  @ 19: 0x10000002
    adds r0, r1, #0
    asrs r0, r2
    put r0                  @ 20: 0xF0000002
    adds r0, r1, #0
    cmp r2, #3              @ C = 1
    adcs r0, r2
    put r0                  @ 21: 0x80000015
    adds r0, r1, #0
    cmp r2, #4              @ C = 0
    sbcs r0, r2
    put r0                  @ 22: 0x8000000D
    adds r0, r3, #0
    movs r4, #8
    rors r0, r4
    put r0                  @ 23: 0x00FF00FF
    tst r1, r3
    putflags                @ 24: N = 8
    negs r0, r2
    put r0                  @ 25: 0xFFFFFFFD
    putflags                @ 26: N = 8
    cmp r1, r5
    putflags                @ 27: C V = 3
    cmn r5, r2
    putflags                @ 28: N V = 9
    adds r0, r1, #0
    orrs r0, r3
    put r0                  @ 29: 0xFF00FF11
    adds r0, r2, #0
    muls r0, r1, r0
    put r0                  @ 30: 0x80000033
    adds r0, r3, #0
    bics r0, r1
    put r0                  @ 31: 0x7F00FF00
    mvns r0, r3
    put r0                  @ 32: 0x00FF00FF

    @ high registers, results 33-34
    mov r8, r1
    add r8, r2
    mov r0, r8
    put r0                  @ 33: 0x80000014
    cmp r8, r1
    putflags                @ 34: C = 2

    @ register-offset transfers, results 35-39
    ldr r6, =0x02000100
    movs r4, #4
    str r1, [r6, r4]
    ldr r0, [r6, r4]
    put r0                  @ 35: 0x80000011
    movs r4, #8
    strb r1, [r6, r4]
    ldrb r0, [r6, r4]
    put r0                  @ 36: 0x11
    movs r4, #12
    strh r1, [r6, r4]
    ldrh r0, [r6, r4]
    put r0                  @ 37: 0x11
    movs r4, #7
    ldrsb r0, [r6, r4]
    put r0                  @ 38: 0xFFFFFF80
    movs r4, #6
    ldrsh r0, [r6, r4]
    put r0                  @ 39: 0xFFFF8000

    @ immediate-offset transfers, results 40-43
    str r3, [r6, #16]
    ldr r0, [r6, #16]
    put r0                  @ 40: 0xFF00FF00
    strb r2, [r6, #20]
    ldrb r0, [r6, #17]
    put r0                  @ 41: 0xFF
    ldr r0, [r6, #20]
    put r0                  @ 42: 3
    strh r3, [r6, #24]
    ldrh r0, [r6, #24]
    put r0                  @ 43: 0xFF00

    @ SP-relative transfers and address forms, results 44-47
    mov sp, r6
    str r2, [sp, #32]
    ldr r0, [sp, #32]
    put r0                  @ 44: 3
    add r0, sp, #8
    put r0                  @ 45: 0x02000108
    .balign 4
    nop
    adr r0, anchor          @ at an address with bit 1 set: pc is word-aligned
    ldr r4, =anchor
    subs r0, r0, r4
    put r0                  @ 46: 0
    add sp, #16
    sub sp, #4
    mov r0, sp
    put r0                  @ 47: 0x0200010C

    @ push/pop, results 48-52
    movs r4, #0x44
    movs r5, #0x55
    push {r4, r5}
    movs r4, #0
    movs r5, #0
    pop {r4, r5}
    put r4                  @ 48: 0x44
    put r5                  @ 49: 0x55
    mov r0, sp
    put r0                  @ 50: 0x0200010C
    bl push_pop
    put r0                  @ 51: 0x66
    put r4                  @ 52: 0x44

    @ multiple load, results 53-55
    adds r4, r6, #0
    ldmia r4!, {r0, r5}
    put r0                  @ 53: word at 0x02000100 = 0
    put r5                  @ 54: word at 0x02000104 = 0x44 (pushed there)
    put r4                  @ 55: 0x02000108

    @ branches, results 56-58
    movs r0, #1
    cmp r0, #1
    beq 1f
    movs r0, #9
1:  bne 2f
    adds r0, #1
2:  put r0                  @ 56: 2
    b 3f
    movs r0, #9
3:  put r0                  @ 57: 2
    bl link_check
link_return:
    put r0                  @ 58: 0

    swi #0x24

push_pop:
    push {r4, lr}
    movs r4, #0x66
    adds r0, r4, #0
    pop {r4, pc}

link_check:
    mov r0, lr
    ldr r4, =link_return + 1
    subs r0, r0, r4
    bx lr

    .balign 4
flags_stub:
    bx pc
    nop
    .arm
    mrs r12, cpsr
    mov r12, r12, lsr #28
    str r12, [r7], #4
    bx lr
    .thumb

    .balign 4
anchor:
    .word 0
    .pool
