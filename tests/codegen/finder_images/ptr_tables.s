@ Tables of code pointers reached through literal loads.
    .syntax unified
    .text
    .thumb

    .thumb_func
t_loader:
    ldr r0, =d_thumb_ptrs
    ldr r1, =d_arm_ptrs
    bx lr
    .ltorg

d_thumb_ptrs:
    .word t_p1, t_p2, t_pbad, 0

d_arm_ptrs:
    .word a_p1, a_p2, a_p1, 0

    .thumb_func
t_p1:
    push {lr}
    movs r0, #1
    movs r1, #1
    movs r2, #1
    movs r3, #1
    pop {pc}

    .thumb_func
t_p2:
    movs r0, #2
    movs r1, #2
    movs r2, #2
    movs r3, #2
    movs r4, #2
    bx lr

    .thumb_func
t_pbad:
    movs r0, #3
    .hword 0xE800
    bx lr

    .arm
a_p1:
    stmfd sp!, {r4, lr}
    mov r0, #1
    mov r1, #1
    mov r2, #1
    mov r3, #1
    ldmfd sp!, {r4, pc}

a_p2:
    mov r12, sp
    stmfd sp!, {r4, lr}
    mov r0, #2
    mov r1, #2
    mov r2, #2
    ldmfd sp!, {r4, pc}
