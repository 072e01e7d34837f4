@ Three hundred pieces, each ending in a branch to the next.
    .syntax unified
    .text
    .thumb

    .thumb_func
t_chain:
    .rept 300
    movs r0, #1
    b 1f
1:
    .endr
    bx lr
