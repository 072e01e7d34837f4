@ A short ARM loop with literal, EWRAM and multiply costs; ends with swi #0.
    .syntax unified
    .arm
_start:
    mov r0, #3
    ldr r2, ewram_base      @ literal load from the code region
    mul r4, r0, r2          @ Rs = 0x02000000: 4 multiplier cycles
loop:
    ldr r1, [r2]
    str r1, [r2, #4]
    subs r0, r0, #1
    bne loop
    swi #0
ewram_base:
    .word 0x02000000
