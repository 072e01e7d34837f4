@ The same loop in Thumb; ends with swi #0.
    .syntax unified
    .thumb
_start:
    movs r0, #3
    ldr r2, =0x02000000
    movs r4, #1
    lsls r4, r4, #8
    muls r4, r2, r4         @ timed on the old r4 = 0x100: 2 multiplier cycles
loop:
    ldr r1, [r2]
    str r1, [r2, #4]
    subs r0, #1
    bne loop
    swi #0
    .balign 4
    .pool
