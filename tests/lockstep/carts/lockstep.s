@ Lockstep cartridge: every instruction class in ARM and Thumb state with
@ boundary operands, every addressing mode, data in every memory region, a
@ WAITCNT change with the prefetch buffer on, calls and returns, interrupts
@ and SWIs. tests/lockstep runs each case translated and interpreted and
@ compares the two record by record.
@
@ Layout read by the test:
@   0x080000C4  address of `done` (the stop address: b done)
@   0x080000C8  number of cases n
@   0x080000CC  n case entries (bit 0 set for Thumb)
@ `main` calls every case in table order and ends at `done`.
@
@ A case is a function entered in SYS mode with lr = its return address
@ and sp on the SYS stack; it may change r0-r12 and returns with bx lr
@ (ARM cases return through ldmfd sp!, {..., pc} or bx lr).
@
@ Landing labels after a jump that leaves the walk (a load into pc, an
@ exception return) are referenced first by a branch that is never taken
@ (`reach`), so the function finder keeps them inside their function.

        .include "cart.inc"
        .syntax unified

        .equ WORK, 0x03001000           @ IWRAM scratch (0x800 bytes)
        .equ EWORK, 0x02000100          @ EWRAM scratch
        .equ VWORK, 0x06000100          @ VRAM scratch
        .equ PWORK, 0x05000100          @ palette scratch
        .equ OWORK, 0x07000100          @ OAM scratch
        .equ SRAM, 0x0E000000
        .equ IRQ_COUNT, 0x03000F00
        .equ USER_IRQ_VECTOR, 0x03007FFC
        .equ BIOS_IRQ_FLAGS, 0x03007FF8
        .equ IO, 0x04000000
        .equ MODE_FIQ, 0x11
        .equ MODE_SVC, 0x13
        .equ LOOP_SHORT, 100

        @ A branch the finder follows but that never executes (Z is clear
        @ after movs of 1). Clobbers the flags and \scratch.
        .macro reach label, scratch=r12
        movs    \scratch, #1
        beq     \label
        .endm

        @ Calls the Thumb (or ARM) function at \fn from ARM code through
        @ bx, returning to the next instruction. Clobbers r4, r12, the flags.
        .macro call_by_bx fn
        ldr     r4, =\fn
        reach   9f
        adr     lr, 9f
        bx      r4
9:
        .endm

        cart_header

        .arm
entry:  b       main                    @ 0x080000C0
layout:
        .word   done                    @ 0x080000C4
        .word   (cases_end - cases) / 4 @ 0x080000C8
cases:
        .word   case_arm_alu
        .word   case_arm_shift
        .word   case_arm_cond
        .word   case_arm_xfer
        .word   case_arm_block
        .word   case_arm_block_user
        .word   case_arm_mul
        .word   case_arm_swap
        .word   case_arm_psr
        .word   case_arm_calls
        .word   case_arm_swi
        .word   case_arm_loop
        .word   case_thumb_alu
        .word   case_thumb_xfer
        .word   case_thumb_block
        .word   case_thumb_branch
        .word   case_thumb_calls
        .word   case_thumb_swi
        .word   case_thumb_loop
        .word   case_regions
        .word   case_waitcnt
        .word   case_irq
        .word   case_irq_bios_wait
        .word   case_arm_flags
        .word   case_thumb_flags
        .word   case_irq_io_write
cases_end:

@ ---------------------------------------------------------------------------
@ main: every case in table order.

main:
        ldr     sp, =0x03007F00
        bl      case_arm_alu
        bl      case_arm_shift
        bl      case_arm_cond
        bl      case_arm_xfer
        bl      case_arm_block
        bl      case_arm_block_user
        bl      case_arm_mul
        bl      case_arm_swap
        bl      case_arm_psr
        bl      case_arm_calls
        bl      case_arm_swi
        mov     r0, #LOOP_SHORT
        bl      case_arm_loop
        call_by_bx case_thumb_alu
        call_by_bx case_thumb_xfer
        call_by_bx case_thumb_block
        call_by_bx case_thumb_branch
        call_by_bx case_thumb_calls
        call_by_bx case_thumb_swi
        mov     r0, #LOOP_SHORT
        call_by_bx case_thumb_loop
        bl      case_regions
        bl      case_waitcnt
        bl      case_arm_flags
        call_by_bx case_thumb_flags
        bl      case_irq
        bl      case_irq_io_write
        ldr     r0, =WAIT_FLAG
        ldr     r0, [r0]
        cmp     r0, #WAIT_MAGIC
        bleq    case_irq_bios_wait
done:   b       done

        .ltorg

@ Boundary operands, loaded by `operands` into r0-r7.
        .align  2
operand_words:
        .word   0x00000000, 0x00000001, 0x7FFFFFFF, 0x80000000
        .word   0xFFFFFFFF, 0x80000001, 0x0000FFFF, 0x12345678

@ r0-r7 := the boundary operands.
operands:
        adr     r8, operand_words
        ldmia   r8, {r0-r7}
        bx      lr

@ ---------------------------------------------------------------------------
@ ARM data processing: every operation with boundary operands, with and
@ without S, immediate operands with and without rotation.

case_arm_alu:
        stmfd   sp!, {r4-r11, lr}
        bl      operands
        msr     cpsr_f, #0
        adds    r8, r2, r1              @ 0x7FFFFFFF + 1: N V
        adds    r9, r4, r1              @ 0xFFFFFFFF + 1: Z C
        adcs    r10, r4, r0             @ + carry
        adcs    r11, r2, r2
        subs    r8, r0, r1              @ 0 - 1: borrow
        subs    r9, r3, r1              @ 0x80000000 - 1: V
        sbcs    r10, r1, r1             @ C clear: -1
        sbcs    r11, r4, r4
        rsbs    r8, r1, r0
        rscs    r9, r3, r2
        rscs    r10, r0, r0
        ands    r11, r4, r3
        ands    r8, r7, #0xFF000000     @ rotated immediate: C from bit 31
        eors    r9, r7, r4
        eors    r10, r7, #0x80000000
        orrs    r11, r0, r0
        orrs    r8, r3, #1
        bics    r9, r4, r7
        bics    r10, r3, #0x80000000
        movs    r11, #0
        movs    r8, #0x80000000
        mvns    r9, r0
        mvns    r10, #0xFF
        add     r11, r7, #0x3FC
        sub     r8, r7, #0xFF00
        rsb     r9, r7, #0
        adc     r10, r7, #1
        sbc     r11, r7, #1
        rsc     r8, r7, #1
        tst     r3, r4
        tst     r0, #0x80000000
        teq     r4, r4
        teq     r1, #1
        cmp     r0, r1
        cmp     r3, r2
        cmp     r2, r3
        cmp     r4, #0
        cmn     r4, r1
        cmn     r2, r1
        cmn     r0, #0
        mrs     r11, cpsr
        @ Program counter as an operand.
        add     r8, pc, #4
        sub     r9, pc, pc
        mov     r10, pc
        ldmfd   sp!, {r4-r11, pc}

@ ARM shifter: every shift by immediate (LSR/ASR #32, RRX) and by
@ register with amounts 0, 1, 31, 32, 33 and 256, with and without S.

        .macro shifts_by reg
        movs    r8, r3, lsl \reg
        movs    r9, r4, lsl \reg
        movs    r10, r3, lsr \reg
        movs    r11, r4, lsr \reg
        movs    r8, r3, asr \reg
        movs    r9, r2, asr \reg
        movs    r10, r7, ror \reg
        movs    r11, r3, ror \reg
        add     r8, r1, r7, lsl \reg
        sub     r9, r7, r5, asr \reg
        .endm

case_arm_shift:
        stmfd   sp!, {r4-r11, lr}
        bl      operands
        msr     cpsr_f, #0x20000000     @ C set
        movs    r8, r7, lsl #0
        movs    r9, r3, lsl #1
        movs    r10, r7, lsl #31
        movs    r11, r3, lsr #1
        movs    r8, r3, lsr #31
        movs    r9, r3, lsr #32
        movs    r10, r4, lsr #32
        movs    r11, r3, asr #1
        movs    r8, r3, asr #31
        movs    r9, r3, asr #32
        movs    r10, r2, asr #32
        movs    r11, r7, ror #1
        movs    r8, r7, ror #31
        movs    r9, r1, rrx
        movs    r10, r3, rrx
        mov     r11, r7, ror #16
        add     r8, r7, r7, lsl #3
        rsb     r9, r7, r7, lsl #5
        ands    r10, r4, r7, lsr #4
        orr     r11, r3, r7, asr #8
        mov     r12, #0
        shifts_by r12
        mov     r12, #1
        shifts_by r12
        mov     r12, #31
        shifts_by r12
        mov     r12, #32
        shifts_by r12
        mov     r12, #33
        shifts_by r12
        mov     r12, #256
        shifts_by r12
        ldmfd   sp!, {r4-r11, pc}

@ Every condition code after flag states set with msr cpsr_f.

        .macro all_conditions
        addeq   r0, r0, #1
        addne   r1, r1, #1
        addcs   r2, r2, #1
        addcc   r3, r3, #1
        addmi   r4, r4, #1
        addpl   r5, r5, #1
        addvs   r6, r6, #1
        addvc   r7, r7, #1
        addhi   r8, r8, #1
        addls   r9, r9, #1
        addge   r10, r10, #1
        addlt   r11, r11, #1
        addgt   r12, r12, #1
        addle   r0, r0, #0x100
        addal   r1, r1, #0x100
        .endm

case_arm_cond:
        stmfd   sp!, {r4-r11, lr}
        mov     r0, #0
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        mov     r4, #0
        mov     r5, #0
        mov     r6, #0
        mov     r7, #0
        mov     r8, #0
        mov     r9, #0
        mov     r10, #0
        mov     r11, #0
        mov     r12, #0
        msr     cpsr_f, #0x00000000
        all_conditions
        msr     cpsr_f, #0x40000000     @ Z
        all_conditions
        msr     cpsr_f, #0x20000000     @ C
        all_conditions
        msr     cpsr_f, #0x80000000     @ N
        all_conditions
        msr     cpsr_f, #0x10000000     @ V
        all_conditions
        msr     cpsr_f, #0x90000000     @ N V
        all_conditions
        msr     cpsr_f, #0x60000000     @ Z C
        all_conditions
        msr     cpsr_f, #0xF0000000
        all_conditions
        @ Conditional branches both ways.
        cmp     r0, r0
        beq     1f
        add     r0, r0, #7
1:      bne     2f
        cmp     r1, #0
        bmi     2f
        blt     2f
        bgt     3f
2:      add     r2, r2, #9
3:      ldmfd   sp!, {r4-r11, pc}

@ ---------------------------------------------------------------------------
@ ARM single transfers: immediate and register offsets with every shift,
@ pre/post indexing, up/down, writeback, word/byte/halfword/signed, and
@ unaligned addresses. r8 walks over WORK.

case_arm_xfer:
        stmfd   sp!, {r4-r11, lr}
        ldr     r8, =WORK
        adr     r0, xfer_pattern
        ldmia   r0, {r0-r7}
        stmia   r8, {r0-r7}
        add     r8, r8, #0x10
        @ Immediate offsets.
        ldr     r0, [r8]
        ldr     r1, [r8, #4]
        ldr     r2, [r8, #-4]
        ldr     r3, [r8, #-8]!
        ldr     r4, [r8], #8
        ldr     r5, [r8], #-4
        ldr     r6, [r8, #4]!
        @ Unaligned words rotate.
        ldr     r0, [r8, #1]
        ldr     r1, [r8, #2]
        ldr     r2, [r8, #3]
        ldr     r3, [r8, #-1]
        @ Bytes and halfwords.
        ldrb    r4, [r8, #3]
        ldrb    r5, [r8, #-5]
        ldrb    r6, [r8], #1
        ldrb    r7, [r8, #-1]!
        ldrh    r0, [r8, #2]
        ldrh    r1, [r8, #1]            @ odd: rotated by 8
        ldrh    r2, [r8, #-6]
        ldrh    r3, [r8, #4]!
        ldrh    r4, [r8], #-4
        ldrsb   r5, [r8, #3]
        ldrsb   r6, [r8, #4]
        ldrsb   r7, [r8], #2
        ldrsh   r0, [r8, #2]
        ldrsh   r1, [r8, #3]            @ odd: the sign-extended byte
        ldrsh   r2, [r8, #-2]!
        ldrsh   r3, [r8], #2
        @ Register offsets.
        mov     r9, #4
        mov     r10, #0x80000000
        ldr     r4, [r8, r9]
        ldr     r5, [r8, -r9]
        ldr     r6, [r8, r9, lsl #1]
        ldr     r7, [r8, -r9, lsl #2]
        ldr     r0, [r8, r9, lsr #1]
        ldr     r1, [r8, r10, lsr #32]  @ offset 0
        ldr     r2, [r8, r9, asr #2]
        ldr     r3, [r8, r10, asr #32]  @ offset -1
        ldr     r4, [r8, r9, ror #2]    @ offset 1
        msr     cpsr_f, #0
        ldr     r5, [r8, r9, rrx]       @ offset 2
        msr     cpsr_f, #0x20000000
        sub     r11, r8, #0x80000000
        ldr     r6, [r11, r9, rrx]      @ offset 0x80000002 from base - 0x80000000
        ldr     r7, [r8, r9]!
        ldr     r0, [r8], -r9
        ldrb    r1, [r8, r9, lsl #1]
        ldrb    r2, [r8, -r9]!
        ldrh    r3, [r8, r9]
        ldrh    r4, [r8, -r9]
        ldrsb   r5, [r8, r9]!
        ldrsh   r6, [r8], -r9
        @ Literal pool (PC-relative).
        ldr     r7, =0xCAFEF00D
        ldr     r0, xfer_pattern + 4
        ldrb    r1, xfer_pattern + 5
        @ Stores, every width and form.
        ldr     r8, =WORK + 0x100
        ldr     r0, =0x89ABCDEF
        str     r0, [r8]
        str     r0, [r8, #5]            @ unaligned: the aligned word
        strb    r0, [r8, #9]
        strh    r0, [r8, #12]
        strh    r0, [r8, #15]           @ odd: the aligned halfword
        str     r0, [r8, #16]!
        str     r0, [r8], #8
        strb    r0, [r8, #-1]!
        strh    r0, [r8], #-2
        str     r0, [r8, r9]
        str     r0, [r8, -r9, lsl #1]
        strb    r0, [r8, r9, lsr #1]!
        strh    r0, [r8, r9]
        strh    r0, [r8], r9
        str     pc, [r8, #4]            @ address + 12
        @ Base equal to the transfer register, written as encodings: the
        @ assembler warns about these forms.
        .word   0xE5A88004              @ str r8, [r8, #4]!: the old base is stored
        .word   0xE5388004              @ ldr r8, [r8, #-4]!: the loaded value wins
        ldr     r8, =WORK + 0x180
        .word   0xE4888004              @ str r8, [r8], #4
        @ A load into pc (an aligned target) and its landing label.
        reach   1f
        adr     r0, 1f
        str     r0, [r8]
        ldr     pc, [r8]
1:      ldmfd   sp!, {r4-r11, pc}

        .align  2
xfer_pattern:
        .word   0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210
        .word   0x80007FFF, 0x7FFF8000, 0xFF00FF00, 0x00FF00FF

        .ltorg

@ ---------------------------------------------------------------------------
@ ARM block transfers: all four modes with and without writeback, the base
@ in the list, every register, and the empty list.

case_arm_block:
        stmfd   sp!, {r4-r11, lr}
        bl      operands
        ldr     r8, =WORK + 0x200
        stmia   r8, {r0-r3}
        stmib   r8, {r4, r5}
        stmda   r8, {r6, r7}
        stmdb   r8, {r0-r2}
        stmia   r8!, {r3}
        stmib   r8!, {r4, r5}
        stmda   r8!, {r6}
        stmdb   r8!, {r0, r1, r7}
        ldmia   r8, {r0-r3}
        ldmib   r8, {r4, r5}
        ldmda   r8, {r6, r7}
        ldmdb   r8, {r9-r11}
        ldmia   r8!, {r0, r1}
        ldmib   r8!, {r2}
        ldmda   r8!, {r3, r4, r5}
        ldmdb   r8!, {r6}
        @ The base in the list (encodings where the assembler would warn).
        mov     r9, r8
        stmia   r9!, {r9, r10}          @ lowest: the old base is stored
        mov     r10, r8
        .word   0xE8AA0600              @ stmia r10!, {r9, r10}: not lowest, the final base
        mov     r11, r8
        .word   0xE92B0801              @ stmdb r11!, {r0, r11}
        mov     r9, r8
        .word   0xE8B90600              @ ldmia r9!, {r9, r10}: the loaded value stays
        mov     r10, r8
        .word   0xE93A0401              @ ldmdb r10!, {r0, r10}
        @ Every register.
        stmdb   sp!, {r0-r12, lr}
        ldmia   sp!, {r0-r12, lr}
        add     r9, r8, #0x40
        stmia   r9, {r0-r15}
        @ Empty lists: r15 alone, the base moves by 0x40.
        ldr     r0, =WORK + 0x300
        .word   0xE8A00000              @ stmia r0!, {}
        .word   0xE9A00000              @ stmib r0!, {}
        .word   0xE8200000              @ stmda r0!, {}
        .word   0xE9200000              @ stmdb r0!, {}
        .word   0xE8800000              @ stmia r0, {}
        reach   1f
        adr     r1, 1f
        str     r1, [r0]
        .word   0xE8B00000              @ ldmia r0!, {}: jumps to 1f
1:      sub     r0, r0, #0x40
        reach   2f
        adr     r1, 2f
        str     r1, [r0, #-0x40]
        .word   0xE9100000              @ ldmdb r0, {}: jumps to 2f
2:      @ A pop of pc through another base.
        reach   3f
        adr     r1, 3f
        mov     r2, #0x5A
        stmia   r0, {r1, r2}
        ldmia   r0, {r1, r2}
        str     r1, [r0, #4]
        ldmia   r0, {r2, pc}
3:      ldmfd   sp!, {r4-r11, pc}

        .ltorg

@ User-bank transfers (the S bit) from FIQ mode, and the S-bit load of pc
@ (exception return) from IRQ mode, without writeback.

case_arm_block_user:
        stmfd   sp!, {r4-r11, lr}
        ldr     r0, =WORK + 0x400
        ldr     r8, =0x88888888
        ldr     r9, =0x99999999
        mov     r10, #0x10
        mov     r11, #0x11
        mrs     r7, cpsr
        bic     r1, r7, #0x1F
        orr     r1, r1, #MODE_FIQ
        msr     cpsr_c, r1
        mov     r8, #0xF8               @ FIQ bank
        mov     r9, #0xF9
        stmia   r0, {r8-r12}^           @ the user r8-r12
        stmia   r0, {r8, r9}
        ldmib   r0, {r10, r11}^         @ user r10, r11 := 0xF9, user r12
        stmdb   r0, {r13, r14}^
        msr     cpsr_c, r7              @ back to SYS
        stmia   r0, {r8-r12}
        @ Exception return: IRQ mode, SPSR = the SYS CPSR.
        reach   1f
        bic     r1, r7, #0x1F
        orr     r1, r1, #MODE_IRQ
        msr     cpsr_c, r1
        msr     spsr_fsxc, r7
        adr     r2, 1f
        str     r2, [r0, #4]
        mov     r3, #0x77
        str     r3, [r0]
        ldmia   r0, {r3, pc}^
1:      mrs     r6, cpsr
        ldmfd   sp!, {r4-r11, pc}

        .ltorg

@ ---------------------------------------------------------------------------
@ Multiplies with S, boundary operands and every early-termination class.

        .macro mul_timing value
        ldr     r9, =\value
        mul     r10, r7, r9
        mla     r11, r7, r9, r10
        umull   r10, r11, r7, r9
        smlal   r10, r11, r7, r9
        .endm

case_arm_mul:
        stmfd   sp!, {r4-r11, lr}
        bl      operands
        umull   r8, r9, r4, r4          @ 0xFFFFFFFE:00000001
        smull   r10, r11, r4, r4        @ 0:1
        umlal   r8, r9, r4, r4
        smlal   r10, r11, r4, r4
        umulls  r8, r9, r0, r7          @ Z
        smulls  r10, r11, r3, r2        @ N
        umlals  r8, r9, r4, r1
        smlals  r10, r11, r5, r5
        smulls  r8, r9, r3, r3
        msr     cpsr_f, #0x30000000     @ C and V survive
        muls    r8, r4, r7
        muls    r9, r0, r7
        mlas    r10, r3, r1, r3
        mlas    r11, r4, r1, r1
        mul     r8, r7, r6
        mla     r9, r6, r7, r2
        mrs     r12, cpsr
        mul_timing 0x000000FF
        mul_timing 0x00000100
        mul_timing 0x0000FFFF
        mul_timing 0x00010000
        mul_timing 0x00FFFFFF
        mul_timing 0x01000000
        mul_timing 0xFFFFFF00
        mul_timing 0xFFFF0000
        mul_timing 0xFF000000
        mul_timing 0x80000000
        mul_timing 0x00000000
        ldmfd   sp!, {r4-r11, pc}

        .ltorg

@ Swaps at aligned and unaligned addresses, destination equal to source.

case_arm_swap:
        stmfd   sp!, {r4-r11, lr}
        ldr     r8, =WORK + 0x500
        ldr     r0, =0x11223344
        ldr     r1, =0xAABBCCDD
        str     r0, [r8]
        str     r0, [r8, #4]
        swp     r2, r1, [r8]
        add     r9, r8, #2
        swp     r3, r1, [r9]            @ rotated by 16
        add     r9, r8, #5
        swpb    r4, r1, [r9]
        swpb    r5, r5, [r8]
        swp     r6, r6, [r8]
        ldmia   r8, {r0, r1}
        ldmfd   sp!, {r4-r11, pc}

        .ltorg

@ ---------------------------------------------------------------------------
@ Status registers: MRS of both, MSR with every field mask (values that
@ keep bits 8-27), immediate forms, mode changes with banked r13/r14 and
@ SPSR, and an exception return by movs pc, lr.

        .macro msr_every_mask psr, reg
        msr     \psr\()_c, \reg
        msr     \psr\()_x, \reg
        msr     \psr\()_xc, \reg
        msr     \psr\()_s, \reg
        msr     \psr\()_sc, \reg
        msr     \psr\()_sx, \reg
        msr     \psr\()_sxc, \reg
        msr     \psr\()_f, \reg
        msr     \psr\()_fc, \reg
        msr     \psr\()_fx, \reg
        msr     \psr\()_fxc, \reg
        msr     \psr\()_fs, \reg
        msr     \psr\()_fsc, \reg
        msr     \psr\()_fsx, \reg
        msr     \psr\()_fsxc, \reg
        .endm

case_arm_psr:
        stmfd   sp!, {r4-r11, lr}
        mrs     r7, cpsr
        msr     cpsr_f, #0xF0000000
        mrs     r0, cpsr
        msr     cpsr_f, #0x50000000
        mrs     r1, cpsr
        orr     r2, r7, #0xA0000000
        msr_every_mask cpsr, r2
        mrs     r3, cpsr
        msr_every_mask cpsr, r7
        mrs     r4, cpsr
        @ IRQ mode: its own r13, r14 and SPSR.
        bic     r5, r7, #0x1F
        orr     r5, r5, #MODE_IRQ
        msr     cpsr_fc, r5
        mov     r8, sp
        mov     r9, lr
        ldr     r6, =0x6000001F
        msr_every_mask spsr, r6
        mrs     r10, spsr
        msr     spsr_f, #0x90000000
        msr     spsr_c, #0xDF
        mrs     r11, spsr
        msr     spsr_fsxc, r7
        mrs     r0, spsr
        mrs     r1, cpsr
        @ SVC mode and back.
        msr     cpsr_c, #(0xC0 | MODE_SVC)
        mrs     r2, cpsr
        mrs     r3, spsr
        mov     r4, sp
        msr     cpsr_c, r5              @ IRQ again
        @ Exception return to SYS.
        reach   1f
        msr     spsr_fsxc, r7
        adr     lr, 1f
        movs    pc, lr
1:      mrs     r6, cpsr
        mov     r10, lr
        @ Compares with Rd 15: in a mode with an SPSR the CPSR comes back from
        @ it with the bank switch (the SPSRs keep ARM state) and execution
        @ runs on; in SYS they set the flags.
        mov     r0, #5
        mov     r1, #5
        bic     r3, r7, #0xF0000000     @ the SYS CPSR without flags
        msr     cpsr_c, r5              @ IRQ
        orr     r2, r3, #0x90000000
        msr     spsr_fsxc, r2           @ SYS, N V
        .word   0xE110F001              @ tst r0, r1 with Rd 15: to SYS
        mrs     r8, cpsr
        bic     r4, r3, #0x1F
        orr     r4, r4, #MODE_SVC
        msr     cpsr_c, r4              @ SVC
        bic     r2, r5, #0xF0000000
        orr     r2, r2, #0x60000000
        msr     spsr_fsxc, r2           @ IRQ, Z C
        .word   0xE130F001              @ teq r0, r1 with Rd 15: to IRQ
        mrs     r9, cpsr
        mov     r11, sp
        orr     r2, r3, #0x30000000
        msr     spsr_fsxc, r2           @ SYS, C V
        .word   0x1150F001              @ cmpne: Z is set, not taken
        .word   0xE370F001              @ cmn r0, #1 with Rd 15: to SYS
        mrs     r12, cpsr
        @ FIQ and back: r8-r12 of SYS return with the CPSR.
        mov     r8, #0x88
        bic     r4, r3, #0x1F
        orr     r4, r4, #MODE_FIQ
        msr     cpsr_c, r4              @ FIQ
        mov     r8, #0xF8
        orr     r2, r3, #0xF0000000
        msr     spsr_fsxc, r2           @ SYS, N Z C V
        .word   0xE150F001              @ cmp r0, r1 with Rd 15: to SYS
        mrs     r9, cpsr
        mov     r10, r8                 @ 0x88 again
        msr     cpsr_f, #0
        .word   0xE150F001              @ in SYS: the flags of 5 - 5
        mrs     r11, cpsr
        @ Thumb CMP PC, Rm in IRQ mode: the flags only.
        msr     cpsr_c, r5              @ IRQ
        msr     spsr_fsxc, r3           @ SYS
        mov     r0, #0
        call_by_bx thumb_cmp_pc
        mrs     r9, cpsr
        msr     cpsr_c, r7              @ back to SYS
        ldmfd   sp!, {r4-r11, pc}

        .ltorg

@ ---------------------------------------------------------------------------
@ Calls and returns: nested bl, recursion, returns by bx lr, mov pc, lr,
@ ldmfd ..., pc and ldr pc, [sp], #4, interworking calls into Thumb and
@ back, and a bl whose callee discards the return address.

case_arm_calls:
        stmfd   sp!, {r4-r11, lr}
        mov     r0, #10
        bl      arm_fib_rec
        mov     r4, r0
        bl      arm_leaf_bx
        bl      arm_leaf_mov
        bl      arm_leaf_ldr
        mov     r0, #5
        bl      arm_nested
        mov     r0, #12
        call_by_bx thumb_square
        mov     r5, r0
        mov     r0, #17
        bl      arm_double
        bl      arm_noreturn
after_noreturn:
        add     r6, r6, #1
        bl      2f                      @ a bl to the next instruction
2:      mov     r7, lr
        ldmfd   sp!, {r4-r11, pc}

@ r0 = n -> r0 = fib(n), recursively.
arm_fib_rec:
        cmp     r0, #2
        bxlo    lr
        stmfd   sp!, {r4, r5, lr}
        mov     r4, r0
        sub     r0, r0, #1
        bl      arm_fib_rec
        mov     r5, r0
        sub     r0, r4, #2
        bl      arm_fib_rec
        add     r0, r0, r5
        ldmfd   sp!, {r4, r5, pc}

arm_leaf_bx:
        add     r1, r1, #1
        bx      lr

arm_leaf_mov:
        add     r2, r2, #2
        mov     pc, lr

arm_leaf_ldr:
        str     lr, [sp, #-4]!
        add     r3, r3, #3
        ldr     pc, [sp], #4

@ r0 = depth: calls itself down to 0, summing r0 into r8.
arm_nested:
        stmfd   sp!, {r0, lr}
        add     r8, r8, r0
        subs    r0, r0, #1
        blne    arm_nested
        ldmfd   sp!, {r0, pc}

@ Overwrites lr before reading it and jumps back to after_noreturn.
arm_noreturn:
        bl      arm_leaf_bx
        mov     r6, #0x40
        b       after_noreturn

        .ltorg

@ ---------------------------------------------------------------------------
@ SWI in ARM state: call 6 (Div: high-level in HLE mode, an immediate
@ return of the test BIOS in LLE mode) and call 1 (RegisterRamReset of
@ OAM, always the BIOS code).

case_arm_swi:
        stmfd   sp!, {r4-r11, lr}
        mov     r0, #100
        mov     r1, #7
        swi     0x060000
        mov     r4, r0
        mov     r5, r1
        mvn     r0, #99
        mov     r1, #7
        swi     0x060000
        mov     r6, r0
        mov     r0, #0x10
        swi     0x010000
        mov     r0, #3
        mov     r1, #100
        cmp     r0, r0
        swine   0x060000                @ fails its condition
        swieq   0x070000
        ldmfd   sp!, {r4-r11, pc}

@ ---------------------------------------------------------------------------
@ A loop with forward branches every iteration: r0 = iterations.
@ r1 = odd i below r0, r2 = sum of the even ones, r3 = r0.

case_arm_loop:
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
1:      tst     r3, #1
        beq     2f
        add     r1, r1, #1
        b       3f
2:      add     r2, r2, r3
3:      add     r3, r3, #1
        cmp     r3, r0
        blo     1b
        bx      lr

@ ---------------------------------------------------------------------------
@ Thumb ALU: every format with boundary operands.

        .thumb
        .align  2
        .thumb_func
thumb_operands:
        adr     r0, operand_words_t
        ldmia   r0!, {r1-r7}
        ldr     r0, [r0]                @ the word after them: 0
        bx      lr

        .align  2
operand_words_t:
        .word   0x00000001, 0x7FFFFFFF, 0x80000000
        .word   0xFFFFFFFF, 0x80000001, 0x0000FFFF, 0x12345678
        .word   0x00000000

        .thumb_func
case_thumb_alu:
        push    {r4-r7, lr}
        bl      thumb_operands
        @ Shifts by immediate.
        lsls    r0, r2, #1
        lsls    r0, r7, #31
        lsrs    r0, r3, #1
        lsrs    r0, r3, #32
        lsrs    r0, r4, #32
        asrs    r0, r3, #31
        asrs    r0, r3, #32
        asrs    r0, r2, #32
        lsls    r0, r4, #0
        @ Add and subtract, register and 3-bit immediate.
        adds    r0, r2, r1              @ overflow
        adds    r0, r4, r1
        subs    r0, r3, r1
        subs    r0, r1, r4
        adds    r0, r4, #1
        subs    r0, r3, #7
        @ 8-bit immediates.
        movs    r0, #0
        movs    r0, #255
        cmp     r0, #255
        cmp     r4, #1
        adds    r0, #200
        subs    r0, #255
        @ ALU operations.
        ldr     r0, =0x0F0F0F0F
        ands    r0, r4
        eors    r0, r7
        ldr     r0, =0x80000001
        movs    r6, #1
        lsls    r0, r6
        lsrs    r0, r6
        asrs    r0, r6
        rors    r0, r6
        adcs    r0, r4
        sbcs    r0, r1
        rors    r0, r6
        tst     r0, r3
        negs    r0, r3
        negs    r0, r1
        cmp     r3, r2
        cmn     r4, r1
        orrs    r0, r3
        movs    r0, #7
        muls    r0, r7, r0
        muls    r0, r4, r0
        bics    r0, r7
        mvns    r0, r0
        @ Register shifts by 0, 31, 32, 33 and 256.
        ldr     r0, =0x80000001
        movs    r6, #0
        lsls    r0, r6
        movs    r6, #31
        lsls    r0, r6
        movs    r6, #32
        lsrs    r0, r6
        ldr     r0, =0x80000001
        movs    r6, #33
        asrs    r0, r6
        ldr     r0, =0x80000001
        movs    r6, #32
        rors    r0, r6
        lsls    r6, r6, #3              @ 256
        lsls    r0, r6
        @ High registers.
        mov     r8, r1
        add     r8, r7
        mov     r9, r8
        cmp     r9, r8
        cmp     r0, r9
        add     r0, r8
        mov     r0, r9
        add     r1, pc
        mov     r2, pc
        pop     {r4-r7}
        pop     {r3}
        bx      r3

        .align  2
        .ltorg

@ ---------------------------------------------------------------------------
@ Thumb single transfers: PC- and SP-relative, register and immediate
@ offsets, every width, signed loads, unaligned words and halfwords, and
@ the address forms add rd, pc / sp and add sp, #imm.

        .thumb_func
case_thumb_xfer:
        push    {r4-r7, lr}
        ldr     r6, =WORK + 0x600
        ldr     r0, =0x80FF7F01
        ldr     r1, =0x01FEEF10
        str     r0, [r6]
        str     r1, [r6, #4]
        str     r0, [r6, #124]
        strh    r1, [r6, #8]
        strh    r0, [r6, #62]
        strb    r0, [r6, #10]
        strb    r1, [r6, #31]
        movs    r7, #12
        str     r1, [r6, r7]
        movs    r7, #17
        strh    r0, [r6, r7]            @ odd: the aligned halfword
        strb    r1, [r6, r7]
        ldr     r0, [r6]
        ldr     r1, [r6, #4]
        ldr     r2, [r6, #124]
        ldrh    r3, [r6, #8]
        ldrh    r4, [r6, #62]
        ldrb    r5, [r6, #10]
        ldrb    r0, [r6, #31]
        movs    r7, #1
        ldr     r1, [r6, r7]            @ unaligned: rotated
        ldrh    r2, [r6, r7]            @ odd: rotated by 8
        ldrsh   r3, [r6, r7]            @ odd: the signed byte
        ldrsb   r4, [r6, r7]
        ldrb    r5, [r6, r7]
        movs    r7, #2
        ldr     r0, [r6, r7]
        ldrsh   r1, [r6, r7]
        movs    r7, #3
        ldr     r2, [r6, r7]
        ldrsb   r3, [r6, r7]
        @ PC-relative loads from both halfword positions.
        ldr     r0, thumb_literal_a
        nop
        ldr     r1, thumb_literal_a
        ldr     r2, =0xDEADBEEF
        @ SP-relative.
        sub     sp, #16
        str     r0, [sp]
        str     r1, [sp, #4]
        str     r2, [sp, #12]
        ldr     r3, [sp, #4]
        ldr     r4, [sp, #12]
        add     r5, sp, #8
        add     r0, pc, #4
        add     sp, #16
        add     r1, sp, #0
        pop     {r4-r7}
        pop     {r3}
        bx      r3

        .align  2
thumb_literal_a:
        .word   0x13579BDF
        .ltorg

@ ---------------------------------------------------------------------------
@ Thumb block transfers: push and pop with and without lr/pc, ldmia and
@ stmia with writeback and the base in the list.

        .thumb_func
case_thumb_block:
        push    {r4-r7, lr}
        bl      thumb_operands
        push    {r0-r7}
        push    {r1}
        pop     {r2}
        pop     {r0-r7}
        ldr     r0, =WORK + 0x700
        stmia   r0!, {r1-r7}
        subs    r0, #28
        ldmia   r0!, {r1, r3, r5}
        ldmia   r0!, {r2}
        subs    r0, #16
        movs    r1, r0
        stmia   r1!, {r1, r2}           @ lowest: the old base
        movs    r2, r0
        .hword  0xC206                  @ stmia r2!, {r1, r2}: not lowest, the final base
        movs    r3, r0
        ldmia   r3, {r0, r3}            @ the base in the list: the loaded value stays
        @ Empty lists: the address + 6 is stored at either halfword of a
        @ word, the base moves by 0x40.
        ldr     r0, =WORK + 0x720
        .hword  0xC000                  @ stmia r0!, {}
        .hword  0xC000                  @ stmia r0!, {}
        subs    r0, #0x80
        ldr     r1, [r0]
        adds    r0, #0x40
        ldr     r2, [r0]
        movs    r4, #0
        bl      thumb_pop_pc
        adds    r4, #1
        pop     {r4-r7}
        pop     {r3}
        bx      r3

        .thumb_func
thumb_pop_pc:
        push    {r4, lr}
        movs    r4, #0x55
        pop     {r4, pc}

@ The flags of PC - r0.
        .thumb_func
thumb_cmp_pc:
        .hword  0x4587                  @ cmp pc, r0
        bx      lr

        .align  2
        .ltorg

@ ---------------------------------------------------------------------------
@ Thumb branches: every condition both ways, b, and a bx to ARM and back.

        .macro thumb_cond_pair c
        b\c     1f
        adds    r5, #1
1:
        .endm

        .thumb_func
case_thumb_branch:
        push    {r4-r7, lr}
        movs    r5, #0
        movs    r0, #0
        movs    r1, #1
        .irp    flags, 0, 1, 2, 3
        .if \flags == 0
        cmp     r0, r0                  @ Z C
        .elseif \flags == 1
        cmp     r0, r1                  @ N
        .elseif \flags == 2
        ldr     r2, =0x80000000
        cmp     r2, r1                  @ V C
        .else
        cmp     r1, r0                  @ C
        .endif
        thumb_cond_pair eq
        thumb_cond_pair ne
        thumb_cond_pair cs
        thumb_cond_pair cc
        thumb_cond_pair mi
        thumb_cond_pair pl
        thumb_cond_pair vs
        thumb_cond_pair vc
        thumb_cond_pair hi
        thumb_cond_pair ls
        thumb_cond_pair ge
        thumb_cond_pair lt
        thumb_cond_pair gt
        thumb_cond_pair le
        .endr
        b       2f
        adds    r5, #100
2:      movs    r7, #1
        beq     thumb_after_arm         @ never: keeps the landing in this function
        ldr     r0, =arm_from_thumb
        bx      r0
        .align  2
        .ltorg

        .arm
arm_from_thumb:
        add     r5, r5, #0x1000
        adr     r0, thumb_after_arm + 1
        bx      r0

        .thumb
        .thumb_func
thumb_after_arm:
        adds    r5, #2
        pop     {r4-r7}
        pop     {r3}
        bx      r3

@ ---------------------------------------------------------------------------
@ Thumb calls: bl chains, recursion, pop {pc} and bx lr returns, a call
@ into ARM and back, and a bl whose callee discards the return address.

        .thumb_func
case_thumb_calls:
        push    {r4-r7, lr}
        movs    r0, #9
        bl      thumb_fib_rec
        movs    r4, r0
        movs    r0, #6
        bl      thumb_square
        movs    r5, r0
        ldr     r1, =arm_double
        movs    r0, #21
        bl      thumb_call_r1
        movs    r6, r0
        bl      thumb_noreturn
thumb_after_noreturn:
        adds    r7, #1
        pop     {r4-r7}
        pop     {r3}
        bx      r3

@ r0 = n -> r0 = fib(n), recursively.
        .thumb_func
thumb_fib_rec:
        cmp     r0, #2
        bhs     1f
        bx      lr
1:      push    {r4, r5, lr}
        movs    r4, r0
        subs    r0, #1
        bl      thumb_fib_rec
        movs    r5, r0
        subs    r0, r4, #2
        bl      thumb_fib_rec
        adds    r0, r0, r5
        pop     {r4, r5, pc}

@ r0 -> r0 * r0; also called from ARM.
        .thumb_func
thumb_square:
        muls    r0, r0, r0
        bx      lr

@ Calls the function at r1 (either state) with the return in lr.
        .thumb_func
thumb_call_r1:
        bx      r1

        .thumb_func
thumb_noreturn:
        bl      thumb_square
        movs    r7, #0x70
        b       thumb_after_noreturn

        .align  2
        .ltorg

        .arm
arm_double:
        add     r0, r0, r0
        bx      lr

@ ---------------------------------------------------------------------------
@ SWI in Thumb state.

        .thumb
        .thumb_func
case_thumb_swi:
        push    {r4-r7, lr}
        movs    r0, #200
        movs    r1, #9
        swi     6
        movs    r4, r0
        movs    r5, r1
        movs    r0, #0x10
        swi     1
        swi     8
        pop     {r4-r7}
        pop     {r3}
        bx      r3

@ The loop of case_arm_loop in Thumb.
@ ---------------------------------------------------------------------------
@ Thumb flags that later instructions rewrite only in part: C read by adcs
@ and sbcs past instructions that rewrite N and Z, C and Z read by a callee,
@ and Z set by the callee read after the call.

        .thumb_func
case_thumb_flags:
        push    {r4-r7, lr}
        movs    r0, #0
        movs    r1, #1
        movs    r4, #0
        subs    r2, r0, r1              @ borrow: C clear
        movs    r3, #5                  @ N Z rewritten, C kept
        adcs    r3, r1                  @ 5 + 1 + 0 = 6
        cmp     r1, #0                  @ C set, Z clear
        beq     1f                      @ not taken
        movs    r4, #9                  @ N Z rewritten, C kept
1:      movs    r6, #3
        sbcs    r6, r1                  @ 3 - 1 - 0 = 2
        lsrs    r5, r1, #1              @ 0: Z set, C = bit 0 = 1
        movs    r7, #0x80               @ N Z rewritten
        lsrs    r5, r1, #1              @ Z set again for the callee
        bl      thumb_flags_callee
        bne     2f                      @ Z from the callee: set, not taken
        adds    r7, #1
2:      pop     {r4-r7}
        pop     {r3}
        bx      r3

@ Reads the caller's Z and C, returns with Z set.
        .thumb_func
thumb_flags_callee:
        bne     1f                      @ not taken
        adds    r4, #1
1:      movs    r2, #0                  @ N Z rewritten, C kept
        adcs    r2, r2                  @ 0 + 0 + C = 1
        cmp     r2, #1                  @ Z set
        bx      lr

        .thumb_func
case_thumb_loop:
        movs    r1, #0
        movs    r2, #0
        movs    r3, #0
1:      lsrs    r4, r3, #1
        bcc     2f
        adds    r1, #1
        b       3f
2:      adds    r2, r2, r3
3:      adds    r3, #1
        cmp     r3, r0
        blo     1b
        bx      lr

        .align  2

@ ---------------------------------------------------------------------------
@ Data in every region: EWRAM, IWRAM, VRAM, palette, OAM, I/O, the ROM and
@ save memory, every width and the block forms.

        .arm
        .macro region_access base
        ldr     r8, =\base
        str     r0, [r8]
        strh    r1, [r8, #4]
        strb    r2, [r8, #7]
        stmia   r8, {r0-r3}
        ldr     r4, [r8]
        ldrh    r5, [r8, #4]
        ldrb    r6, [r8, #7]
        ldmia   r8, {r9-r11}
        ldr     r4, [r8, #1]
        swp     r5, r0, [r8]
        .endm

case_regions:
        stmfd   sp!, {r4-r11, lr}
        bl      operands
        region_access EWORK
        region_access WORK + 0x780
        region_access VWORK
        region_access PWORK
        region_access OWORK
        @ ROM: literal pool, table words, halfwords, bytes and blocks.
        ldr     r8, =operand_words
        ldr     r4, [r8, #4]
        ldrh    r5, [r8, #6]
        ldrsb   r6, [r8, #15]
        ldmia   r8, {r9-r11}
        ldr     r4, =0x08000000
        ldr     r5, [r4, #0xC8]
        @ I/O: VCOUNT follows the clock.
        ldr     r8, =IO
        ldrh    r4, [r8, #6]
        ldr     r5, [r8, #4]
        mov     r0, #0x1F
        strh    r0, [r8, #0x50]         @ BLDCNT
        ldrh    r6, [r8, #0x50]
        ldrh    r7, [r8, #6]
        @ Save memory: bytes.
        ldr     r8, =SRAM
        strb    r0, [r8, #3]
        ldrb    r9, [r8, #3]
        ldmfd   sp!, {r4-r11, pc}

        .ltorg

@ ---------------------------------------------------------------------------
@ ARM flags that later instructions rewrite only in part: read across a
@ conditional branch and at a join, by a later adc, sbc and rrx (also as a
@ load offset), by a callee, and by the caller after the call.

case_arm_flags:
        stmfd   sp!, {r4-r11, lr}
        bl      operands
        msr     cpsr_f, #0
        @ Across a conditional branch.
        adds    r8, r4, r1              @ 0xFFFFFFFF + 1: Z C
        movs    r9, r1                  @ N Z rewritten, C kept
        bcc     1f                      @ not taken
        addcs   r10, r1, #1             @ 2
        adds    r8, r2, r1              @ 0x7FFFFFFF + 1: N V, C clear
        tst     r1, r1                  @ N Z rewritten, C V kept
        bvs     1f                      @ taken
        mov     r10, #0x55
1:      @ At a join that one path reaches with other flags.
        cmp     r1, r0                  @ 1 - 0: C set
        bne     2f                      @ taken
        cmp     r0, r1
2:      adc     r11, r0, #0             @ 1
        @ A later adc, sbc and rrx.
        subs    r8, r0, r1              @ 0 - 1: borrow, C clear
        movs    r9, r2                  @ N Z rewritten
        muls    r10, r1, r2             @ N Z rewritten, C V kept
        adc     r11, r1, #0             @ 1
        adds    r8, r4, r1              @ C set
        movs    r9, r3, lsl #0          @ N Z rewritten, C kept
        sbcs    r10, r7, r6             @ 0x12345678 - 0xFFFF - 0 = 0x12335679, C set
        tst     r0, #0                  @ Z, C kept
        movs    r11, r7, rrx            @ 0x891A2B3C, C = bit 0 = 0
        mov     r8, r3, rrx             @ 0x40000000
        ldr     r12, =WORK + 0x700
        str     r7, [r12]
        movs    r9, r2                  @ N Z rewritten, C still clear
        mov     r10, #0
        ldr     r9, [r12, r10, rrx]     @ offset 0: 0x12345678
        @ A callee reads them; the caller reads what the callee set.
        cmp     r1, r0                  @ C set, Z clear
        bl      arm_flags_callee
        addeq   r8, r8, #1              @ Z from the callee
        cmp     r0, r1                  @ C clear, Z clear
        blcc    arm_flags_callee
        addeq   r8, r8, #2
        ldmfd   sp!, {r4-r11, pc}

@ Reads the caller's C and Z, returns with Z set.
arm_flags_callee:
        adc     r9, r9, #0
        movne   r10, #7
        cmp     r0, r0
        bx      lr

        .ltorg

@ ---------------------------------------------------------------------------
@ WAITCNT changes with the prefetch buffer on, then transfers, blocks,
@ multiplies and swaps from ROM code against RAM data, then back. The write
@ that changes the timing of the ROM region runs from ROM itself (its own
@ fetch is charged with the wait states it ran under), the restore from IWRAM.

case_waitcnt:
        stmfd   sp!, {r4-r11, lr}
        ldr     r8, =IO + 0x200
        ldr     r0, =0x4323             @ SRAM 8, WS1 3,2, WS2 2,8, prefetch on; WS0 as it was
        strh    r0, [r8, #4]
        bl      case_arm_xfer
        bl      case_arm_block
        bl      case_arm_mul
        bl      case_arm_swap
        call_by_bx case_thumb_xfer
        call_by_bx case_thumb_alu
        bl      case_regions
        ldr     r0, =0x4014             @ WS0 3,1, prefetch on
        ldr     r8, =IO + 0x200
        strh    r0, [r8, #4]
        bl      case_arm_xfer
        mov     r0, #20
        bl      case_arm_loop
        mov     r0, #7
        call_by_bx case_thumb_loop
        mov     r0, #0
        bl      waitcnt_from_ram
        ldr     r8, =IO
        ldrh    r4, [r8, #6]
        ldmfd   sp!, {r4-r11, pc}

@ WAITCNT := r0 by "strh r0, [r8, #4]; bx lr" copied to IWRAM.
waitcnt_from_ram:
        stmfd   sp!, {r4, lr}
        ldr     r8, =IO + 0x200
        ldr     r4, =WORK + 0x7F8
        ldr     r1, =0xE1C800B4         @ strh r0, [r8, #4]
        ldr     r2, =0xE12FFF1E         @ bx lr
        stmia   r4, {r1, r2}
        bl      call_r4
        ldmfd   sp!, {r4, pc}

@ Calls r4 (either state) with the return in lr.
call_r4:
        bx      r4

        .ltorg

@ ---------------------------------------------------------------------------
@ Interrupts: timer 0 overflows every 1,024 cycles and vblank comes while
@ ARM and Thumb code runs; a halt by a HALTCNT write from ROM code is woken
@ by the timer; everything is switched off again at the end.

        .macro irq_sources_on
        bl      irq_handler             @ once directly (IF is 0: nothing to acknowledge)
        ldr     r0, =USER_IRQ_VECTOR
        ldr     r1, =irq_handler
        str     r1, [r0]
        ldr     r8, =IO
        mov     r0, #8                  @ DISPSTAT: vblank interrupt
        strh    r0, [r8, #4]
        ldr     r0, =0x00C0FC00         @ TM0: reload 0xFC00, 1/1, interrupt, on
        str     r0, [r8, #0x100]
        add     r9, r8, #0x200
        mov     r0, #9                  @ IE: vblank and timer 0
        strh    r0, [r9]
        mov     r0, #1
        str     r0, [r9, #8]            @ IME
        .endm

        .macro irq_sources_off
        mov     r0, #0
        str     r0, [r8, #0x100]        @ timer off
        str     r0, [r9, #8]            @ IME off
        strh    r0, [r9]
        strh    r0, [r8, #4]
        .endm

case_irq:
        stmfd   sp!, {r4-r11, lr}
        irq_sources_on
        mov     r0, #200
        bl      case_arm_loop
        bl      case_arm_alu
        mov     r0, #60
        call_by_bx case_thumb_loop
        ldr     r8, =IO
        add     r9, r8, #0x200
        mov     r0, #0
        strb    r0, [r8, #0x301]        @ HALTCNT: halt until the timer
        ldr     r0, =IRQ_COUNT
        ldr     r5, [r0]
        mov     r0, #30
        bl      case_arm_loop
        irq_sources_off
        ldmfd   sp!, {r4-r11, pc}

@ The BIOS waits: Halt and VBlankIntrWait, both woken by an interrupt that
@ arrives while the BIOS code runs. main calls it only when the word at
@ WAIT_FLAG holds WAIT_MAGIC.

        .equ WAIT_FLAG, 0x03000F10
        .equ WAIT_MAGIC, 0x5A

case_irq_bios_wait:
        stmfd   sp!, {r4-r11, lr}
        irq_sources_on
        swi     0x020000                @ Halt until the timer
        ldr     r0, =IRQ_COUNT
        ldr     r5, [r0]
        ldr     r8, =IO
        add     r9, r8, #0x200
        mov     r0, #0
        str     r0, [r8, #0x100]        @ timer off
        mov     r0, #1
        strh    r0, [r9]                @ IE: vblank only
        swi     0x050000                @ VBlankIntrWait
        ldr     r0, =IRQ_COUNT
        ldr     r6, [r0]
        ldr     r8, =IO
        add     r9, r8, #0x200
        irq_sources_off
        ldmfd   sp!, {r4-r11, pc}

@ An interrupt already flagged in IF becomes takeable between two device
@ events: by an IE write, by an IME write and by clearing CPSR.I with MSR.
@ Each time it is taken right after that instruction; the count read by the
@ next instruction goes to IRQ_SEEN (1, 2, 3).

        .equ IRQ_SEEN, 0x03000F20

        .macro flag_timer0
        ldr     r0, =0x00C0FF00         @ TM0: reload 0xFF00, 1/1, interrupt, on
        str     r0, [r8, #0x100]
1:      ldrh    r0, [r9, #2]
        tst     r0, #8                  @ IF: timer 0
        beq     1b
        mov     r0, #0
        str     r0, [r8, #0x100]        @ timer off; IF stays set
        .endm

case_irq_io_write:
        stmfd   sp!, {r4-r11, lr}
        ldr     r0, =USER_IRQ_VECTOR
        ldr     r1, =irq_handler
        str     r1, [r0]
        ldr     r8, =IO
        add     r9, r8, #0x200
        ldr     r10, =IRQ_COUNT
        ldr     r11, =IRQ_SEEN
        mov     r0, #0
        str     r0, [r10]
        strh    r0, [r9]                @ IE off
        mov     r0, #1
        str     r0, [r9, #8]            @ IME on
        flag_timer0
        mov     r0, #8
        strh    r0, [r9]                @ IE: timer 0
        ldr     r5, [r10]
        str     r5, [r11]
        mov     r0, #0
        str     r0, [r9, #8]            @ IME off
        flag_timer0
        mov     r0, #1
        str     r0, [r9, #8]            @ IME on
        ldr     r6, [r10]
        str     r6, [r11, #4]
        mrs     r4, cpsr
        orr     r0, r4, #0x80
        msr     cpsr_c, r0              @ I set
        flag_timer0
        bic     r0, r4, #0x80
        msr     cpsr_c, r0              @ I clear
        ldr     r7, [r10]
        str     r7, [r11, #8]
        mov     r0, #0
        str     r0, [r9, #8]            @ IME off
        strh    r0, [r9]
        ldmfd   sp!, {r4-r11, pc}

        .ltorg

@ The user interrupt handler: acknowledges IE & IF, reports the flags to
@ IntrWait and counts.
irq_handler:
        ldr     r0, =IO + 0x200
        ldr     r1, [r0]
        and     r1, r1, r1, lsr #16
        strh    r1, [r0, #2]
        ldr     r2, =BIOS_IRQ_FLAGS
        ldrh    r3, [r2]
        orr     r3, r3, r1
        strh    r3, [r2]
        ldr     r2, =IRQ_COUNT
        ldr     r3, [r2]
        add     r3, r3, #1
        str     r3, [r2]
        bx      lr

        .ltorg
