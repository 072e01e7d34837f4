@ Test cartridge of the frame-limit end-to-end test, linked at 0x08000000.
@ Entered in SYS mode as the BIOS leaves it. Enables the vblank interrupt,
@ then every frame: VBlankIntrWait (left to the BIOS code), and three
@ high-level BIOS calls whose results it stores:
@   RESULTS+0   frames completed
@   RESULTS+4   Div(frames * 1000 + 7, -3): quotient, +8 remainder, +12 |quotient|
@   RESULTS+16  Sqrt(frames * frames * 10000)
@   RESULTS+20  VCOUNT after the wait
@   RESULTS+0x100..0x117  CpuSet copy of RESULTS+0..0x17 (6 words)
@   IRQ_COUNT   interrupts seen by the user handler

        .syntax unified
        .arm
        .text

        .equ IO_BASE, 0x04000000
        .equ RESULTS, 0x03001000
        .equ IRQ_COUNT, 0x03001080
        .equ USER_IRQ_VECTOR, 0x03007FFC
        .equ BIOS_IRQ_FLAGS, 0x03007FF8

        .org 0x000
start:
        ldr     r0, =USER_IRQ_VECTOR
        adr     r1, irq_handler
        str     r1, [r0]
        mov     r4, #IO_BASE
        mov     r1, #0x0008
        strh    r1, [r4, #4]            @ DISPSTAT: vblank interrupt
        add     r2, r4, #0x200
        mov     r1, #1
        strh    r1, [r2]                @ IE: vblank
        strh    r1, [r2, #8]            @ IME
        ldr     r5, =RESULTS
        mov     r6, #0
        ldr     r7, =1000
        ldr     r8, =10000

frame_loop:
        swi     0x050000                @ 0x08000038: VBlankIntrWait
        add     r6, r6, #1
        str     r6, [r5]
        ldrh    r0, [r4, #6]            @ VCOUNT
        str     r0, [r5, #20]
        mul     r0, r6, r7
        add     r0, r0, #7
        mvn     r1, #2                  @ -3
div_call:
        swi     0x060000                @ 0x08000058: Div
        str     r0, [r5, #4]
        str     r1, [r5, #8]
        str     r3, [r5, #12]
        mul     r0, r6, r6
        mul     r0, r8, r0
        swi     0x080000                @ Sqrt
        str     r0, [r5, #16]
        mov     r0, r5
        add     r1, r5, #0x100
        mov     r2, #0x04000000         @ 32-bit units
        add     r2, r2, #6              @ six of them
cpuset_call:
        swi     0x0B0000                @ 0x08000088: CpuSet
        b       frame_loop

@ Called by the BIOS interrupt code with lr into the BIOS.
irq_handler:
        mov     r3, #IO_BASE
        add     r3, r3, #0x200
        ldrh    r1, [r3, #2]            @ IF
        strh    r1, [r3, #2]            @ acknowledge
        ldr     r2, =BIOS_IRQ_FLAGS
        ldrh    r0, [r2]
        orr     r0, r0, r1
        strh    r0, [r2]                @ what IntrWait waits for
        ldr     r2, =IRQ_COUNT
        ldr     r0, [r2]
        add     r0, r0, #1
        str     r0, [r2]
        bx      lr
        .ltorg
