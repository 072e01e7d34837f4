@ Code stored in ROM that runs from IWRAM. Branches are PC-relative, so the
@ finder decodes the stored copy at its run address.
    .syntax unified
    .text
    .arm

a_rom_stub:
    bx lr

    .balign 16
copy_start:
c_arm_entry:
    mov r0, #1
    b c_arm_next
c_arm_next:
    bx lr
c_arm_plain_push:
    stmfd sp!, {r4}
    mov r0, #2
    mov r1, #2
    mov r2, #2
    ldmfd sp!, {r4}
    bx lr
c_arm_mov_push:
    mov r12, sp
    stmfd sp!, {r4, lr}
    mov r0, #3
    mov r1, #3
    mov r2, #3
    ldmfd sp!, {r4, pc}

    .thumb
    .thumb_func
c_thumb_entry:
    movs r0, #4
    bx lr
    .thumb_func
c_thumb_push:
    push {r4, lr}
    movs r0, #5
    movs r1, #5
    movs r2, #5
    movs r3, #5
    pop {r4, pc}
    .thumb_func
c_thumb_push_nolr:
    push {r4}
    movs r0, #6
    movs r1, #6
    movs r2, #6
    pop {r4}
    bx lr
copy_end:
