@ Literal words that may or may not point at code.
    .syntax unified
    .text
    .thumb

    .thumb_func
t_user:
    ldr r0, =t_good
    ldr r1, =t_bad
    ldr r2, =a_nopush
    ldr r3, =a_push
    ldr r4, =a_push_late
    bx lr
    .ltorg

    .thumb_func
t_good:
    movs r0, #1
    movs r1, #2
    adds r0, r0, r1
    movs r2, #3
    movs r3, #4
    bx lr

    .thumb_func
t_bad:
    movs r0, #1
    movs r1, #1
    .hword 0xE800           @ third halfword undefined
    bx lr

    .arm
a_nopush:
    mov r0, #1
    mov r1, #2
    mov r2, #3
    mov r3, #4
    mov r12, #5
    bx lr

a_push:
    stmfd sp!, {r4, lr}
    mov r4, #1
    mov r0, r4
    mov r1, r4
    mov r2, r4
    ldmfd sp!, {r4, pc}

a_push_late:
    mov r12, sp
    stmfd sp!, {r4, lr}
    mov r0, #1
    mov r1, #1
    mov r2, #1
    ldmfd sp!, {r4, pc}
