@ Guest code of the run-time recompilation tests, linked at 0x08000000.
@ The tests enter each routine at its fixed address (.org) with the call
@ arguments in r0 and r1; heal_fixture.h names the addresses.

        .syntax unified
        .text

@ 0x08000100 (Thumb): r0 = r0 + r1 + 7, the 7 added by a call.
        .org 0x100
        .thumb
        .thumb_func
sum_plus_seven:
        push    {lr}
        adds    r0, r0, r1
        bl      add_seven
        pop     {pc}

@ 0x08000140 (Thumb): r0 = r0 + 7.
        .org 0x140
        .thumb_func
add_seven:
        adds    r0, #7
        bx      lr

@ 0x08000180 (ARM): r0 = r0 + r1 * 4.
        .org 0x180
        .arm
arm_scaled_add:
        add     r0, r0, r1, lsl #2
        bx      lr

@ 0x080001C0 (Thumb): r0 = r0 * 2 + r1. Position-independent; the tests
@ copy it to IWRAM and EWRAM and run it there.
        .org 0x1C0
        .thumb
        .thumb_func
ram_double_add:
        lsls    r0, r0, #1
        adds    r0, r0, r1
        bx      lr
ram_double_add_end:

@ 0x08000200 (Thumb): r0 = r0 + r1 + (r1 - 1) + ... + 1, a loop the finder
@ splits into records of its own at its head and after it.
        .org 0x200
        .thumb_func
loop_sum:
        cmp     r1, #0
        beq     2f
1:      adds    r0, r0, r1
        subs    r1, r1, #1
        bne     1b
2:      bx      lr

        .org 0x240
        .word   0
