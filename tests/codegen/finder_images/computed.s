@ Data-processing and load writes of the PC whose targets the finder can
@ compute from known register values.
    .syntax unified
    .text
    .arm

a_addpc:
    add pc, pc, #4
    .word 0xE7F000F0
    .word 0xE7F000F0
a_addpc_dest:
    bx lr

a_movreg:
    ldr r1, =a_dest2
    mov pc, r1

a_ldrpc:
    ldr pc, =a_dest3

a_orrpc:
    adr r1, t_dest
    orr pc, r1, #1

a_dest2:
    bx lr
a_dest3:
    bx lr
    .ltorg

@ ADD pc, r1 at an address that is 2 modulo 4: the PC reads unaligned.
    .thumb
    .thumb_func
t_addpc:
    movs r1, #2
    add pc, r1
    .hword 0xE800
    .hword 0xE800
t_addpc_dest:
    bx lr
t_dest:
    bx lr
