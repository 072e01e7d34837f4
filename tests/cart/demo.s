@ Demo cartridge: a deterministic computation in ARM and Thumb that leaves
@ its results in IWRAM and ends in a branch-to-self.
@
@ Results at IWRAM_BASE (words):
@   0x00  0x600DCAFE once everything has run
@   0x04  ARM checksum of `table` (ldmia, acc = word + (acc ror 3))
@   0x08  last value of the LCG that fills BUF (x = x * 1664525 + 1013904223)
@   0x0C  low word of sum(BUF[i] * (i + 1)), 64-bit, by umlal
@   0x10  high word of that sum
@   0x14  fib(40) from an ARM subroutine (bl, stmdb/ldmia with pc)
@   0x18  IRQ-mode sp after pushing two words onto IRQ_STACK_TOP
@   0x1C  system-mode sp after switching back from IRQ mode
@   0x20  Thumb checksum of `htable` (h = (h ror 5) + halfword)
@   0x24  sum of squares 1..100 from a Thumb subroutine (bl pair, push/pop)
@   0x28  XOR of BUF[0..7] after a Thumb ldmia/stmia copy to COPY
@   0x2C  CPSR after "cmp r0, r0" back in ARM state
@ BUF (64 words) is at IWRAM_BASE + 0x100, COPY (8 words) at + 0x300.

        .include "cart.inc"
        .syntax unified

        .equ RESULTS, IWRAM_BASE
        .equ BUF, IWRAM_BASE + 0x100
        .equ COPY, IWRAM_BASE + 0x300
        .equ DONE_MAGIC, 0x600DCAFE

        cart_header

start:
        ldr     sp, =SYS_STACK_TOP
        ldr     r12, =RESULTS

        @ Checksum of the ROM table, four words per ldmia.
        ldr     r0, =table
        mov     r8, #0
        mov     r9, #4
1:      ldmia   r0!, {r4-r7}
        add     r8, r4, r8, ror #3
        add     r8, r5, r8, ror #3
        add     r8, r6, r8, ror #3
        add     r8, r7, r8, ror #3
        subs    r9, r9, #1
        bne     1b
        str     r8, [r12, #0x04]

        @ Fill BUF from the LCG (post-indexed stores).
        ldr     r0, =BUF
        ldr     r1, =0x12345678
        ldr     r2, =1664525
        ldr     r3, =1013904223
        mov     r9, #64
2:      mla     r1, r2, r1, r3
        str     r1, [r0], #4
        subs    r9, r9, #1
        bne     2b
        str     r1, [r12, #0x08]

        @ 64-bit weighted sum of BUF.
        ldr     r0, =BUF
        mov     r4, #0
        mov     r5, #0
        mov     r6, #1
3:      ldr     r1, [r0], #4
        umlal   r4, r5, r1, r6
        add     r6, r6, #1
        cmp     r6, #65
        bne     3b
        str     r4, [r12, #0x0C]
        str     r5, [r12, #0x10]

        mov     r0, #40
        bl      fib
        str     r0, [r12, #0x14]

        @ Into IRQ mode and back: sp is banked.
        mrs     r0, cpsr
        bic     r1, r0, #0x1F
        orr     r1, r1, #MODE_IRQ
        msr     cpsr_c, r1
        ldr     sp, =IRQ_STACK_TOP
        ldr     r2, =0x1234
        ldr     r3, =0x5678
        stmdb   sp!, {r2, r3}
        str     sp, [r12, #0x18]
        msr     cpsr_c, r0
        str     sp, [r12, #0x1C]

        @ Over to Thumb; it comes back through bx to arm_back.
        ldr     r0, =thumb_part
        bx      r0

arm_back:
        cmp     r0, r0
        mrs     r1, cpsr
        str     r1, [r12, #0x2C]
        ldr     r0, =DONE_MAGIC
        str     r0, [r12, #0x00]
done:   b       done

@ r0 = n -> r0 = fib(n), iteratively.
fib:
        stmdb   sp!, {r4, r5, lr}
        mov     r4, #0
        mov     r5, #1
4:      cmp     r0, #0
        beq     5f
        add     r1, r4, r5
        mov     r4, r5
        mov     r5, r1
        sub     r0, r0, #1
        b       4b
5:      mov     r0, r4
        ldmia   sp!, {r4, r5, pc}

        .ltorg

        .align 2
table:
        .word   0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x00000001
        .word   0x80000000, 0x7FFFFFFF, 0x13579BDF, 0x2468ACE0
        .word   0xFFFFFFFF, 0x0F0F0F0F, 0xF0F0F0F0, 0x55AA55AA
        .word   0x31415926, 0x27182818, 0x16180339, 0x14142135
htable:
        .hword  0x0001, 0x8000, 0xFFFF, 0x1234, 0xABCD, 0x0F0F, 0x7FFF, 0x2222
        .hword  0x9999, 0x0000, 0xC0DE, 0xFACE, 0x4321, 0x00FF, 0xFF00, 0x5A5A

        .align 2
        .thumb
        .thumb_func
thumb_part:
        ldr     r0, =htable
        movs    r1, #16
        movs    r2, #0
        movs    r3, #5
6:      ldrh    r4, [r0]
        adds    r0, #2
        rors    r2, r3
        adds    r2, r2, r4
        subs    r1, #1
        bne     6b
        ldr     r5, =RESULTS
        str     r2, [r5, #0x20]

        movs    r0, #100
        bl      sumsq
        str     r0, [r5, #0x24]

        ldr     r0, =BUF
        ldr     r1, =COPY
        ldmia   r0!, {r2, r3, r4, r6}
        stmia   r1!, {r2, r3, r4, r6}
        ldmia   r0!, {r2, r3, r4, r6}
        stmia   r1!, {r2, r3, r4, r6}
        ldr     r1, =COPY
        movs    r0, #0
        movs    r2, #8
7:      ldmia   r1!, {r3}
        eors    r0, r3
        subs    r2, #1
        bne     7b
        str     r0, [r5, #0x28]

        ldr     r0, =arm_back
        bx      r0

@ r0 = n (n >= 1) -> r0 = 1*1 + 2*2 + ... + n*n
        .thumb_func
sumsq:
        push    {r4, lr}
        movs    r1, #0
8:      movs    r4, r0
        muls    r4, r0, r4
        adds    r1, r1, r4
        subs    r0, #1
        bne     8b
        movs    r0, r1
        pop     {r4, pc}

        .align 2
        .ltorg
