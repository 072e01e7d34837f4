@ Thumb calls, a conditional branch, SWI and a callee that starts undefined.
    .syntax unified
    .text
    .thumb

    .thumb_func
t_main:
    push {r4, lr}
    movs r0, #1
    bl t_leaf
    cmp r0, #0
    beq t_skip
    movs r0, #2
t_skip:
    swi #5
    movs r1, #3
    bl t_undef
    pop {r4, pc}

    .thumb_func
t_leaf:
    adds r0, #1
    bx lr

    .thumb_func
t_undef:
    .hword 0xE800           @ BLX suffix space: undefined on ARMv4T
    bx lr

    .thumb_func
t_four:
    movs r0, #1
    movs r1, #2
    adds r0, r0, r1
    bx lr

    .thumb_func
t_one:
    bx lr
