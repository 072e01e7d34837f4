@ Return addresses that travel through the stack before the PC is loaded.
    .syntax unified
    .text
    .arm

a_postpop:
    ldr lr, =a_back
    stmfd sp!, {lr}
    mov r0, #1
    ldr pc, [sp], #4
a_back:
    mov r0, #2
    bx lr

a_alias:
    ldr r1, =a_back2
    mov r5, sp
    str r1, [r5, #8]
    ldr pc, [sp, #8]
a_back2:
    mov r0, #3
    bx lr
    .ltorg

    .thumb
    .thumb_func
t_pushpop:
    ldr r0, =t_back
    mov lr, r0
    push {r4, lr}
    movs r4, #1
    pop {r4, pc}
    .thumb_func
t_back:
    movs r0, #4
    bx lr
    .ltorg
