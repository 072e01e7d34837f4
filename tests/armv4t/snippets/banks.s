@ Banked registers across mode switches. Each mode gives its banked registers
@ the value (mode << 8) | n and its SPSR (mode << 24) | mode; then every mode
@ stores r8-r14 (and its SPSR) to the result area at 0x02000000 (r7).
@ Starts in SYS mode, ARM state. Ends with swi #0x33 in USR mode.
    .syntax unified
    .arm

    .macro setmode m
    msr cpsr_c, #(0xC0 | \m)
    .endm

    .macro setspsr m
    mov r0, #\m
    orr r0, r0, r0, lsl #24
    msr spsr_fsxc, r0
    .endm

    .macro dump
    stmia r7!, {r8-r14}
    .endm

    .macro dumpspsr
    mrs r0, spsr
    str r0, [r7], #4
    .endm

_start:
    mov r7, #0x02000000
    @ user bank
    ldr r8, =0x1008
    ldr r9, =0x1009
    ldr r10, =0x100A
    ldr r11, =0x100B
    ldr r12, =0x100C
    ldr r13, =0x100D
    ldr r14, =0x100E

    setmode 0x11
    ldr r8, =0x1108
    ldr r9, =0x1109
    ldr r10, =0x110A
    ldr r11, =0x110B
    ldr r12, =0x110C
    ldr r13, =0x110D
    ldr r14, =0x110E
    setspsr 0x11

    setmode 0x12
    ldr r13, =0x120D
    ldr r14, =0x120E
    setspsr 0x12

    setmode 0x13
    ldr r13, =0x130D
    ldr r14, =0x130E
    setspsr 0x13

    setmode 0x17
    ldr r13, =0x170D
    ldr r14, =0x170E
    setspsr 0x17

    setmode 0x1B
    ldr r13, =0x1B0D
    ldr r14, =0x1B0E
    setspsr 0x1B

    @ read back: SYS, UND, ABT, SVC, IRQ, FIQ, SYS, USR
    setmode 0x1F
    dump
    setmode 0x1B
    dump
    dumpspsr
    setmode 0x17
    dump
    dumpspsr
    setmode 0x13
    dump
    dumpspsr
    setmode 0x12
    dump
    dumpspsr
    setmode 0x11
    dump
    dumpspsr
    stmia r7, {r8-r14}^     @ the user bank, seen from FIQ
    add r7, r7, #28
    setmode 0x1F
    dump
    setmode 0x10
    dump

    @ USR mode cannot leave: only the flags change
    ldr r0, =0xF00000D3
    msr cpsr_fc, r0
    mrs r0, cpsr
    str r0, [r7], #4

    swi #0x33
    .pool
