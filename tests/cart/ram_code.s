@ Run-time code cartridge: functions that run only from RAM, copied there by
@ the start code, and a ROM function the finder cannot find. Each round
@ calls every one of them through a `bx r2` veneer and checks its answer
@ against the ROM copy of the same code (called directly) or against its
@ own arithmetic:
@
@   IWRAM_SUM  0x03000400  sum_down (a loop: its head and the code after it
@                          are records of their own to the finder)
@   VRAM_FN    0x06008000  times_fifteen
@   SWAP_FN    0x03000600  every 256 rounds the start of round copies
@                          times_five or xor_inc (same size) over it, in turn
@   hidden_sum (ROM)       its address is computed at run time: r0 + 136,
@                          counted down in a loop
@
@ Every function is ARM code that leaves no flag result unread.
@
@ IWRAM 0x03000200: rounds run (word), wrong answers (word, saturating at
@ 255), running checksum (word); the checksum is the backdrop colour after
@ every round.

        .include "cart.inc"
        .syntax unified

        .equ PAL_BG, 0x05000000
        .equ REG_BASE, 0x04000000
        .equ RESULTS, IWRAM_BASE + 0x200
        .equ IWRAM_SUM, IWRAM_BASE + 0x400
        .equ SWAP_FN, IWRAM_BASE + 0x600
        .equ VRAM_FN, 0x06008000
        .equ SWAP_SIZE, 12

        cart_header

start:
        ldr     sp, =SYS_STACK_TOP
        ldr     r1, =REG_BASE
        mov     r0, #0
        strh    r0, [r1]                @ mode 0, every layer off: the backdrop
        ldr     r0, =sum_down
        ldr     r1, =IWRAM_SUM
        mov     r2, #(sum_down_end - sum_down)
        bl      copy_words
        ldr     r0, =times_fifteen
        ldr     r1, =VRAM_FN
        mov     r2, #(times_fifteen_end - times_fifteen)
        bl      copy_words
        ldr     r4, =RESULTS
        mov     r5, #0                  @ rounds
        mov     r7, #0                  @ wrong answers
        mov     r8, #0                  @ checksum
        mov     r1, #8
        ldr     r9, =hidden_sum - 8
        add     r9, r9, r1              @ hidden_sum, out of the finder's sight

round:
        tst     r5, #0xFF
        bne     1f
        tst     r5, #0x100
        ldreq   r0, =times_five
        ldrne   r0, =xor_inc
        ldr     r1, =SWAP_FN
        mov     r2, #SWAP_SIZE
        bl      copy_words
1:
        @ sum_down in IWRAM against its ROM copy, on the checksum.
        and     r1, r5, #15
        mov     r0, r8
        ldr     r2, =IWRAM_SUM
        bl      via_r2
        mov     r10, r0
        and     r1, r5, #15
        mov     r0, r8
        bl      sum_down
        bl      check
        mov     r6, r0                  @ the input of the next one
        @ times_fifteen in VRAM.
        ldr     r2, =VRAM_FN
        bl      via_r2
        mov     r10, r0
        mov     r0, r6
        bl      times_fifteen
        bl      check
        mov     r6, r0
        @ The code in SWAP_FN: times_five in even blocks of 256 rounds.
        ldr     r2, =SWAP_FN
        bl      via_r2
        mov     r10, r0
        mov     r0, r6
        tst     r5, #0x100
        bleq    times_five
        blne    xor_inc
        bl      check
        mov     r6, r0
        @ hidden_sum against 136 more.
        mov     r2, r9
        bl      via_r2
        mov     r10, r0
        add     r0, r6, #136
        bl      check
        mov     r8, r0
        add     r5, r5, #1
        str     r5, [r4]
        str     r7, [r4, #4]
        str     r8, [r4, #8]
        ldr     r1, =PAL_BG
        strh    r8, [r1]
        b       round

via_r2:
        bx      r2

@ r10 (the answer) against r0 (the expected one): counts a wrong one and
@ leaves the answer in r0.
check:
        cmp     r0, r10
        addne   r7, r7, #1
        cmp     r7, #255
        movhi   r7, #255
        mov     r0, r10
        bx      lr

@ Copies r2 bytes (a multiple of 4) from r0 to r1.
copy_words:
        ldr     r3, [r0], #4
        str     r3, [r1], #4
        subs    r2, r2, #4
        bne     copy_words
        bx      lr

        .ltorg

@ r0, r1 -> r0 + r1 + (r1 - 1) + ... + 1. Position-independent.
sum_down:
        cmp     r1, #0
        beq     2f
1:
        add     r0, r0, r1
        subs    r1, r1, #1
        bne     1b
2:
        bx      lr
sum_down_end:

@ r0 -> r0 * 15.
times_fifteen:
        rsb     r0, r0, r0, lsl #4
        bx      lr
times_fifteen_end:

@ r0 -> r0 * 5, and r0 ^ 0xFF + 1: two different codes of one size.
times_five:
        add     r0, r0, r0, lsl #2
        mov     r0, r0
        bx      lr
xor_inc:
        eor     r0, r0, #0xFF
        add     r0, r0, #1
        bx      lr

        .org    0x800
@ r0 -> r0 + 16 + 15 + ... + 1.
hidden_sum:
        mov     r1, #16
1:
        add     r0, r0, r1
        subs    r1, r1, #1
        bne     1b
        bx      lr
