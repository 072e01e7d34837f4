@ A straight line of 5000 instructions.
    .syntax unified
    .text
    .thumb

    .thumb_func
t_long:
    .rept 5000
    movs r0, #0
    .endr
    bx lr
