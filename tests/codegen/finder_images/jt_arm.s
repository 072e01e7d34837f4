@ ARM table dispatch: guards of each kind, unbounded tables, rejected
@ tables, a PC-based load and a speculative dispatcher that runs into data.
    .syntax unified
    .text
    .arm

@ Six defined instructions, so the case also passes the strict probe.
    .macro case6 value
    mov r0, #\value
    mov r1, #\value
    mov r2, #\value
    mov r3, #\value
    mov r12, #\value
    bx lr
    .endm

    .macro dispatch table
    ldr r3, =\table
    ldr r2, [r3, r0, lsl #2]
    bx r2
    .ltorg
    .endm

a_switch:
    cmp r0, #3
    bhi a_default
    dispatch d_mixed
d_mixed:
    .word a_case0, t_case1, a_case2, t_case3

a_default:
    mov r0, #0
    bx lr
a_case0:
    case6 1
a_case2:
    case6 2
a_case6:
    case6 6
a_case7:
    case6 7

g_cs:
    cmp r0, #4
    bcs a_default
    dispatch d_cs
d_cs:
    .word a_case0, a_case2, a_case6, a_case7

g_ls:
    cmp r0, #3
    bls g_ls_body
    b a_default
g_ls_body:
    dispatch d_ls
d_ls:
    .word a_case7, a_case6, a_case2, a_case0

g_cc:
    cmp r0, #4
    bcc g_cc_body
    b a_default
g_cc_body:
    dispatch d_cc
d_cc:
    .word a_case2, a_case0, a_case7, a_case6

g_movpc:
    cmp r0, #1
    bhi a_default
    ldr r3, =d_movpc
    ldr r2, [r3, r0, lsl #2]
    mov pc, r2
    .ltorg
d_movpc:
    .word a_case6 + 2, a_case7 + 1

g_unbounded:
    dispatch d_unbounded
d_unbounded:
    .word a_case0, a_case2, a_case6, 0

g_single:
    dispatch d_single
d_single:
    .word a_case7, 0

g_bad:
    cmp r0, #3
    bhi a_default
    dispatch d_bad
d_bad:
    .word a_bad0, a_bad1, 0, a_bad3

g_pcload:
    cmp r2, #2
    ldrls pc, [pc, r2, lsl #2]
    b a_default
    .word a_case0, a_case2, a_case6

s_spec:
    cmp r1, #0
    bne d_blob
    cmp r0, #1
    bhi a_default
    dispatch d_spec
d_spec:
    .word a_spec0, a_spec1

a_bad0:
    case6 30
a_bad1:
    case6 31
a_bad3:
    case6 33
a_spec0:
    case6 40
a_spec1:
    case6 41

d_blob:
    .word 0x11111111, 0x22222222

    .thumb
    .thumb_func
t_case1:
    movs r0, #1
    bx lr
    .thumb_func
t_case3:
    movs r0, #3
    bx lr
