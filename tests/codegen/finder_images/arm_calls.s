@ ARM calls, a conditional return, an exchange to Thumb through a known
@ register, a return address passed through the stack and an undefined callee.
    .syntax unified
    .text
    .arm

a_main:
    stmfd sp!, {r4, lr}
    bl a_leaf
    cmp r0, #0
    bxeq lr
a_rest:
    mov r1, #2
    adr r0, t_target + 1
    bx r0

a_leaf:
    mov r0, #1
    bx lr

a_pushpop:
    ldr lr, =a_label
    stmfd sp!, {r4, lr}
    mov r4, #1
    ldmfd sp!, {r4, pc}

a_label:
    mov r0, #3
    bx lr

a_undef_caller:
    b a_undef
a_undef:
    .word 0xE7F000F0        @ permanently undefined
    .ltorg

    .thumb
    .thumb_func
t_target:
    movs r0, #0
    bx lr
