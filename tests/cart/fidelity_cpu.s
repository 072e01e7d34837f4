@ CPU fidelity cartridge: two corners of the ARM7TDMI that a recompiler and
@ an interpreter easily get wrong, each checked step by step, with the
@ verdict drawn in mode 3 without ever writing the BG2 affine registers.
@
@   check 0  ARM TST, TEQ, CMP and CMN with the S bit and Rd = 15: in a mode
@            with an SPSR they copy the SPSR into the CPSR (switching the
@            register banks) and execution runs on at the next instruction;
@            in SYS mode they set the flags like any compare, and so does
@            a Thumb CMP PC, Rm in every mode
@   check 1  Thumb STMIA with an empty list stores the instruction's
@            address + 6, at either halfword of a word, and moves the base
@            by 0x40
@
@ VERDICTS holds one word per check: 1 passed, else (step << 8) | 2 for the
@ first failed step. DONE holds 0x600D once the picture is up.
@ Block i covers columns 16 + 48i to 16 + 48i + 31 and lines 16 to 47,
@ green for a pass and red for a failure; everything else is black.
@ Every SPSR used keeps ARM state.

        .include "cart.inc"
        .include "verdict.inc"
        .syntax unified

        .equ REG_BASE, 0x04000000
        .equ VRAM, 0x06000000
        .equ VERDICTS, 0x03000200
        .equ DONE, 0x03000280
        .equ SCRATCH, 0x03000400
        .equ SVC_STACK_TOP, 0x03007FE0
        .equ CHECKS, 2
        .equ MODE_FIQ, 0x11
        .equ MODE_SVC, 0x13
        .equ IF_MASKED, 0xC0
        .equ GREEN, 0x03E0
        .equ RED, 0x001F
        .equ BLOCK_X, 16
        .equ BLOCK_Y, 16
        .equ BLOCK_STEP, 48
        .equ BLOCK_SIZE, 32

@ A branch the function finder follows but that never executes, so that a
@ landing label after a bx stays inside its function.
        .macro reach label
        movs    r12, #1
        beq     \label
        .endm

        cart_header

start:
        msr     cpsr_c, #(IF_MASKED | MODE_SYS)
        ldr     sp, =SYS_STACK_TOP
        ldr     r9, =REG_BASE
        mov     r0, #0x80
        strh    r0, [r9]                @ DISPCNT: forced blank
        ldr     r10, =VERDICTS
        ldr     r0, =DONE
        mov     r1, #0
        str     r1, [r0]

@ ---- Check 0: compares with Rd = 15 ------------------------------------------
        begin_check
        mov     r0, #5
        mov     r1, #5
        @ IRQ to SYS through TST. 5 & 5 would give N and Z clear.
        msr     cpsr_c, #(IF_MASKED | MODE_IRQ)
        ldr     sp, =IRQ_STACK_TOP
        ldr     r2, =0x900000DF         @ SYS, N V
        msr     spsr_fsxc, r2
        mov     r3, #0
        .word   0xE110F001              @ tst r0, r1 with Rd 15
        mov     r3, #1                  @ the next instruction runs
        mrs     r4, cpsr
        expect  r4, 0x900000DF          @ 1: the CPSR is the SPSR
        expect  r3, 1                   @ 2: no jump
        expect  sp, SYS_STACK_TOP       @ 3: the SYS stack pointer is back

        @ SVC to IRQ through TEQ, then IRQ to SYS through CMN.
        msr     cpsr_c, #(IF_MASKED | MODE_SVC)
        ldr     sp, =SVC_STACK_TOP
        ldr     r2, =0x600000D2         @ IRQ, Z C
        msr     spsr_fsxc, r2
        .word   0xE130F001              @ teq r0, r1 with Rd 15
        mrs     r4, cpsr
        mov     r5, sp
        ldr     r2, =0x300000DF         @ SYS, C V
        msr     spsr_fsxc, r2
        .word   0x1170F001              @ cmnne r0, r1 with Rd 15: Z is set
        mrs     r6, cpsr
        .word   0xE370F001              @ cmn r0, #1 with Rd 15
        mrs     r7, cpsr
        expect  r4, 0x600000D2          @ 4: TEQ in SVC restored IRQ
        expect  r5, IRQ_STACK_TOP       @ 5: with the IRQ stack pointer
        expect  r6, 0x600000D2          @ 6: a failed condition restores nothing
        expect  r7, 0x300000DF          @ 7: CMN in IRQ restored SYS

        @ FIQ to SYS through CMP: r8-r12 of SYS come back.
        mov     r8, #0x88
        msr     cpsr_c, #(IF_MASKED | MODE_FIQ)
        mov     r8, #0xF8
        ldr     r2, =0xF00000DF         @ SYS, N Z C V
        msr     spsr_fsxc, r2
        .word   0xE150F001              @ cmp r0, r1 with Rd 15
        mrs     r4, cpsr
        expect  r4, 0xF00000DF          @ 8: CMP in FIQ restored SYS
        expect  r8, 0x88                @ 9: with the SYS r8

        @ In SYS mode the compare sets its flags: 5 - 5 gives Z C.
        msr     cpsr_f, #0
        .word   0xE150F001              @ cmp r0, r1 with Rd 15
        mrs     r4, cpsr
        expect  r4, 0x600000DF          @ 10: flags of the compare, still SYS

        @ Thumb CMP PC, Rm in IRQ mode is an ordinary compare.
        msr     cpsr_c, #(IF_MASKED | MODE_IRQ)
        ldr     r2, =0x000000DF         @ SYS, no flags
        msr     spsr_fsxc, r2
        ldr     r0, =thumb_cmp_at + 4   @ what its PC operand reads
        ldr     r4, =thumb_cmp_pc
        reach   3f
        adr     lr, 3f
        bx      r4
3:      mrs     r4, cpsr
        msr     cpsr_c, #(IF_MASKED | MODE_SYS)
        expect  r4, 0x600000D2          @ 11: Z C, still IRQ
        end_check
        b       1f
        .ltorg
1:

@ ---- Check 1: Thumb STMIA with an empty list ---------------------------------
        begin_check
        ldr     r0, =SCRATCH
        mov     r1, #0
        mov     r2, #0x100
clear_scratch:
        subs    r2, r2, #4
        str     r1, [r0, r2]
        bne     clear_scratch
        ldr     r4, =thumb_empty_stores
        reach   2f
        adr     lr, 2f
        bx      r4
2:      ldr     r1, =SCRATCH
        ldr     r2, [r1]
        ldr     r3, [r1, #4]
        ldr     r5, [r1, #0x40]
        ldr     r6, [r1, #0x44]
        expect  r2, empty_at_word + 6   @ 1: at a word: its address + 6
        expect  r5, empty_at_half + 6   @ 2: at word + 2: its address + 6
        expect  r0, SCRATCH + 0x80      @ 3: the base moved by 0x40 each time
        expect  r3, 0                   @ 4: one word per store
        expect  r6, 0                   @ 5
        end_check

@ ---- The verdict picture ------------------------------------------------------
        mov     r0, #0x83
        strh    r0, [r9]                @ mode 3, still blank
        draw_verdicts draw_block

        ldr     r0, =0x0403
        strh    r0, [r9]                @ mode 3 with BG2 on
        ldr     r0, =DONE
        ldr     r1, =0x600D
        str     r1, [r0]
halt:
        b       halt

@ Records step r11 as the first failure of the current check.
        fail_step_routine

@ Draws block r0 in colour r1.
draw_block:
        mov     r2, #BLOCK_STEP * 2
        mul     r3, r0, r2
        ldr     r0, =VRAM + (BLOCK_Y * 240 + BLOCK_X) * 2
        add     r0, r0, r3              @ first pixel
        mov     r3, #BLOCK_SIZE
block_row:
        mov     r2, #0
block_pixel:
        add     r12, r0, r2, lsl #1
        strh    r1, [r12]
        add     r2, r2, #1
        cmp     r2, #BLOCK_SIZE
        blt     block_pixel
        add     r0, r0, #240 * 2
        subs    r3, r3, #1
        bne     block_row
        bx      lr
        .ltorg

@ r0 = base: two empty-list STMIAs, the first at a word, the second at
@ word + 2.
        .align  2
        .thumb
        .thumb_func
thumb_empty_stores:
empty_at_word:
        .hword  0xC000                  @ stmia r0!, {}
empty_at_half:
        .hword  0xC000                  @ stmia r0!, {}
        bx      lr

@ Flags of PC - r0.
        .thumb_func
thumb_cmp_pc:
thumb_cmp_at:
        .hword  0x4587                  @ cmp pc, r0
        bx      lr
        .align  2
