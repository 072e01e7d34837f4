@ Thumb table dispatch through MOV pc, a second dispatch through the same
@ table, and a dispatch through a "bx r2" call veneer.
    .syntax unified
    .text
    .thumb

    .thumb_func
t_switch:
    cmp r0, #5
    bhi t_default
    lsls r0, r0, #2
    ldr r1, =d_table
    adds r0, r0, r1
    ldr r0, [r0]
    mov pc, r0
    .ltorg
d_table:
    .word t_case0, t_case1, t_case2, t_case3, t_case4, t_case5

    .thumb_func
t_default:
    movs r0, #0
    bx lr
    .thumb_func
t_case0:
    movs r0, #10
    bx lr
    .thumb_func
t_case1:
    movs r0, #11
    bx lr
    .thumb_func
t_case2:
    movs r0, #12
    bx lr
    .thumb_func
t_case3:
    movs r0, #13
    bx lr
    .thumb_func
t_case4:
    movs r0, #14
    bx lr
    .thumb_func
t_case5:
    movs r0, #15
    bx lr

    .thumb_func
t_switch2:
    cmp r0, #5
    bhi t_default
    lsls r0, r0, #2
    ldr r1, =d_table
    adds r0, r0, r1
    ldr r0, [r0]
    mov pc, r0
    .ltorg

    .thumb_func
t_veneer_switch:
    cmp r0, #1
    bhi t_default
    lsls r0, r0, #2
    ldr r3, =d_veneer_table
    adds r0, r0, r3
    ldr r2, [r0]
    bl t_via_r2
    pop {pc}
    .ltorg
d_veneer_table:
    .word a_vcase0, t_vcase1

    .thumb_func
t_via_r2:
    bx r2

    .thumb_func
t_vcase1:
    movs r0, #21
    bx lr

    .arm
a_vcase0:
    mov r0, #20
    bx lr
