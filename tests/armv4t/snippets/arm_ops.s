@ Runs each ARM operation kind once; every result goes to the next word of
@ the result area at 0x02000000 (r11). Starts in SYS mode, ARM state, flags
@ clear. Ends with swi #0x42.
    .syntax unified
    .arm

    .macro put reg
    str \reg, [r11], #4
    .endm

    @ NZCV of the CPSR in bits 3-0
    .macro putflags
    mrs r10, cpsr
    mov r10, r10, lsr #28
    str r10, [r11], #4
    .endm

_start:
    mov r11, #0x02000000
    ldr r1, =0xF0F0F0F0
    ldr r2, =0x0FF00FF0

    @ data processing, results 0-15
    and r0, r1, r2
    put r0
    eor r0, r1, r2
    put r0
    sub r0, r1, r2
    put r0
    rsb r0, r1, r2
    put r0
    add r0, r1, r2
    put r0
    cmp r1, r2              @ C = 1
    adc r0, r1, r2
    put r0
    cmp r2, r1              @ C = 0
    sbc r0, r1, r2
    put r0
    cmp r2, r1              @ C = 0
    rsc r0, r1, r2
    put r0
    msr cpsr_f, #0x20000000 @ C only
    tst r1, r2
    putflags
    msr cpsr_f, #0x10000000 @ V only
    teq r1, r1
    putflags
    cmp r2, r1
    putflags
    cmn r1, r2
    putflags
    orr r0, r1, r2
    put r0
    mov r0, r1, ror #4
    put r0
    bic r0, r1, r2
    put r0
    mvn r0, r2
    put r0

    @ branches, results 16-19
    mov r0, #0x55
    b 1f
    mov r0, #0xAA
1:  put r0                  @ 16: 0x55
    bl func
ret_point:
    put r0                  @ 17: lr - ret_point = 0
    adr r0, thumb_part + 1
    bx r0                   @ to Thumb
    .thumb
thumb_part:
    movs r3, #0x77
    nop
    bx pc                   @ word-aligned here: back to ARM at the next word
    nop
    .arm
    put r3                  @ 18: 0x77
    mrs r0, cpsr
    and r0, r0, #0x20
    put r0                  @ 19: T clear again = 0

    @ single transfers, results 20-30
    mov r9, #0x02000000
    add r9, r9, #0x100
    ldr r1, =0x80FF7F01
    str r1, [r9]
    ldr r0, [r9]
    put r0                  @ 20: 0x80FF7F01
    ldrb r0, [r9, #1]
    put r0                  @ 21: 0x7F
    strb r1, [r9, #4]
    ldr r0, [r9, #4]
    put r0                  @ 22: 0x00000001
    ldrh r0, [r9, #2]
    put r0                  @ 23: 0x80FF
    strh r1, [r9, #8]
    ldr r0, [r9, #8]
    put r0                  @ 24: 0x00007F01
    ldrsb r0, [r9, #3]
    put r0                  @ 25: 0xFFFFFF80
    ldrsh r0, [r9, #2]
    put r0                  @ 26: 0xFFFF80FF
    ldr r0, [r9, #4]!
    put r0                  @ 27: 1
    put r9                  @ 28: 0x02000104
    mov r2, #1
    ldr r0, [r9], -r2, lsl #2
    put r0                  @ 29: 1
    put r9                  @ 30: 0x02000100

    @ block transfers, results 31-33
    mov r0, #1
    mov r1, #2
    mov r2, #3
    stmia r9, {r0-r2}
    ldmib r9!, {r3, r4}
    put r3                  @ 31: 2
    put r4                  @ 32: 3
    put r9                  @ 33: 0x02000108

    @ swaps, results 34-36
    ldr r1, =0x11223344
    str r1, [r9]
    mov r2, #0x99
    swp r0, r2, [r9]
    put r0                  @ 34: 0x11223344
    swpb r0, r1, [r9]
    put r0                  @ 35: 0x99
    ldr r0, [r9]
    put r0                  @ 36: 0x44

    @ multiplies, results 37-46
    ldr r1, =0x12345678
    ldr r2, =0x9ABCDEF0
    mul r0, r1, r2
    put r0                  @ 37
    mla r0, r1, r2, r1
    put r0                  @ 38
    umull r3, r4, r1, r2
    put r3                  @ 39
    put r4                  @ 40
    umlal r3, r4, r1, r2
    put r3                  @ 41
    put r4                  @ 42
    smull r3, r4, r1, r2
    put r3                  @ 43
    put r4                  @ 44
    smlal r3, r4, r1, r2
    put r3                  @ 45
    put r4                  @ 46

    @ status registers, result 47
    msr cpsr_f, #0xF0000000
    mrs r0, cpsr
    put r0                  @ 47: 0xF000001F

    swi #0x42

func:
    adr r0, ret_point
    sub r0, lr, r0
    bx lr

    .pool
