@ Guest code of the end-to-end runtime tests, linked at 0x08000000.
@ The tests enter each routine at its fixed address (.org) with the machine
@ state they need; e2e_machine.h names the addresses.

        .syntax unified
        .arm
        .text

        .equ IO_BASE, 0x04000000
        .equ FLAG, 0x03000F04           @ set by the interrupt handlers

@ 0x08000000: halt, and halt again after every interrupt.
        .org 0x000
halt_loop:
        mov     r4, #IO_BASE
        add     r4, r4, #0x300
        add     r4, r4, #1              @ HALTCNT
halt_again:
        strb    r4, [r4]                @ 0x0800000C
        b       halt_again              @ 0x08000010: where the wake returns

@ 0x08000040: user IRQ handler, called by the BIOS with lr into the BIOS:
@ acknowledge every raised flag and count the interrupt at FLAG.
        .org 0x040
irq_ack_handler:
        mov     r3, #IO_BASE
        add     r3, r3, #0x200
        ldrh    r1, [r3, #2]            @ IF
        strh    r1, [r3, #2]
        ldr     r2, =FLAG
        ldr     r1, [r2]
        add     r1, r1, #1
        str     r1, [r2]
        bx      lr
        .ltorg

@ 0x08000080: busy loop.
        .org 0x080
busy_loop:
        b       busy_loop

@ 0x080000C0: one halfword store (r1 to [r0]), then a busy loop.
        .org 0x0C0
store_half:
        strh    r1, [r0]
1:      b       1b

@ 0x08000100: ten additions, then a busy loop.
        .org 0x100
ten_adds:
        .rept 10
        add     r0, r0, #1
        .endr
1:      b       1b

@ 0x08000140: a BIOS call the test BIOS returns from at once, then a busy loop.
        .org 0x140
swi_call:
        swi     0x200000                @ call 0x20
1:      b       1b

@ ---- Code without a translated function (fixture dispatch tests) ----------

@ 0x08002000: a callee: r0 += 5 and return.
        .org 0x2000
missed_callee:
        add     r0, r0, #5
        bx      lr

@ 0x08002100: one instruction, then straight into the translated entry at
@ 0x08002104.
        .org 0x2100
missed_lead_in:
        add     r0, r0, #1
landing:
        bx      lr                      @ never interpreted: translated

@ 0x08002200: wait for an interrupt handler to set FLAG, then return.
        .org 0x2200
missed_wait:
        ldr     r2, =FLAG
1:      ldr     r1, [r2]
        cmp     r1, #0
        beq     1b
        bx      lr
        .ltorg

@ 0x08002300: calls the translated entry at 0x08002104 and goes on after
@ it: r0 += 2, return.
        .org 0x2300
missed_caller:
        mov     r5, lr
        bl      landing
        add     r0, r0, #2
        mov     lr, r5
        bx      lr

@ 0x08002340: r0 += 3, then a jump to the translated entry at 0x08002104.
        .org 0x2340
missed_jumper:
        add     r0, r0, #3
        b       landing

        .org 0x2400
