@ Hidden main loop cartridge: the game's main loop is code the function
@ finder does not find. Its address is computed at run time (a literal plus
@ a register), it starts without a push prologue and the start code enters
@ it through a `bx` stub, so a native run meets it as a dispatch miss and
@ interprets it for the rest of the session.
@
@ The loop never returns. It waits for each vblank by polling VCOUNT, counts
@ the frames in IWRAM (FRAME_COUNT) and shows the count in the backdrop
@ colour.
@
@   0x08000400  main_loop (ARM)
@   0x03000100  FRAME_COUNT: vblanks seen by the loop (word)

        .include "cart.inc"
        .syntax unified

        .equ REG_BASE, 0x04000000
        .equ PAL_BG, 0x05000000
        .equ FRAME_COUNT, IWRAM_BASE + 0x100

        cart_header

start:
        ldr     sp, =SYS_STACK_TOP
        bl      screen_on
        mov     r1, #4
        ldr     r0, =main_loop - 4
        add     r0, r0, r1
        bl      call_via_r0             @ never returns

@ The `bx` stub: a jump to wherever r0 points.
call_via_r0:
        bx      r0

@ Mode 0 with every layer off: the backdrop fills the screen.
screen_on:
        ldr     r1, =REG_BASE
        mov     r0, #0
        strh    r0, [r1]
        ldr     r1, =FRAME_COUNT
        str     r0, [r1]
        bx      lr

        .ltorg

        .org    0x400
main_loop:
        ldr     r4, =REG_BASE
        ldr     r5, =FRAME_COUNT
        ldr     r7, =PAL_BG
        mov     r6, #0
wait_vblank:
        ldrh    r0, [r4, #6]            @ VCOUNT
        cmp     r0, #160
        bne     wait_vblank
        add     r6, r6, #1
        str     r6, [r5]
        strh    r6, [r7]
wait_draw:
        ldrh    r0, [r4, #6]
        cmp     r0, #160
        beq     wait_draw
        b       wait_vblank

        .ltorg
