@ Addresses built from immediates (MOV, MVN, ORR, EOR, BIC) and then jumped
@ to; a jump table whose base is built that way; calls through one-
@ instruction `bx rN` veneers with rN known at the call site.
    .syntax unified
    .text
    .arm

a_orr_jump:
    mov r1, #0x08000000
    orr r1, r1, #0x400
    bx r1

a_eor_jump:
    mov r1, #0x08000000
    eor r1, r1, #0x500
    bx r1

a_mvn_bic_jump:
    mvn r1, #0xF7000000             @ 0x08FFFFFF
    bic r1, r1, #0x00FF0000
    bic r1, r1, #0x0000F900
    bic r1, r1, #0xFF               @ 0x08000600
    bx r1

a_orr_thumb_jump:
    mov r1, #0x08000000
    orr r1, r1, #0x700
    orr r1, r1, #1                  @ odd: Thumb
    bx r1

a_built_switch:
    cmp r8, #2
    bhi a_switch_default
    mov r11, #0x08000000
    orr r11, r11, #0x800
    add r11, r11, r8, lsl #2
    ldr r11, [r11]
    bx r11
a_switch_default:
    bx lr

a_veneer_calls:
    ldr r2, =a_leaf
    bl a_via_r2                     @ a_leaf, ARM
    ldr r2, =t_leaf
    bl a_via_r2                     @ t_leaf, Thumb (bit 0)
    ldr r2, [r0]
    bl a_via_r2                     @ r2 unknown: nothing
    ldr r2, =a_not_reached
    bl a_not_veneer                 @ not a one-instruction veneer: nothing
    b a_veneer_calls

a_via_r2:
    bx r2

a_not_veneer:
    mov r0, r0
    bx r2
    .ltorg

    .thumb
    .thumb_func
t_main:
    ldr r3, =a_main
    bl t_via_r3                     @ a_main, ARM: no push, never returns
    b t_main

    .thumb_func
t_via_r3:
    bx r3
    .align 2
    .ltorg

    .arm
a_main:
    mov r4, #0
a_main_loop:
    add r4, r4, #1
    b a_main_loop

a_leaf:
    add r0, r0, r1
    bx lr

a_not_reached:
    mov r0, #1
    bx lr

    .thumb
    .thumb_func
t_leaf:
    adds r0, #1
    bx lr

    .arm
    .org 0x400
a_at_400:
    bx lr
    .org 0x500
a_at_500:
    bx lr
    .org 0x600
a_at_600:
    bx lr
    .thumb
    .org 0x700
    .thumb_func
t_at_700:
    bx lr

    .arm
    .org 0x800
d_built_table:
    .word a_case0, t_case1, a_case2
a_case0:
    bx lr
a_case2:
    bx lr
    .thumb
    .thumb_func
t_case1:
    bx lr
