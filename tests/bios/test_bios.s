@ ostrel test BIOS: a small system ROM of our own for the test machine.
@
@ It holds the exception vectors, the reset path, the interrupt dispatcher
@ and the BIOS calls that the high-level emulation leaves to the ROM:
@   0 SoftReset, 1 RegisterRamReset, 2 Halt, 3 Stop, 4 IntrWait,
@   5 VBlankIntrWait.
@ Every other call number returns at once with all registers unchanged.
@ Linked at address 0 and padded to the 16 KiB of the BIOS region.
@
@ Calling convention of the services: r0-r3 carry arguments and results,
@ r12 is scratch (the dispatcher saves the caller's), lr is the return into
@ the dispatcher; r4-r11 stay untouched.

        .syntax unified
        .arm
        .text

        .equ IO_BASE, 0x04000000
        .equ BIOS_SIZE, 0x4000

        .equ MODE_IRQ, 0x12
        .equ MODE_SVC, 0x13
        .equ MODE_SYS, 0x1F
        .equ MODE_MASK, 0x1F
        .equ PSR_T, 0x20
        .equ PSR_F, 0x40
        .equ PSR_I, 0x80

        .equ STACK_SYS, 0x03007F00
        .equ STACK_IRQ, 0x03007FA0
        .equ STACK_SVC, 0x03007FE0
        .equ IWRAM_RESERVED, 0x03007E00    @ top 0x200 bytes: stacks, IRQ vector, flags
        .equ IWRAM_END, 0x03008000

        @ Below IO_BASE the IWRAM mirror reaches the top of IWRAM:
        @ 0x03FFFFxx is 0x03007Fxx.
        .equ OFS_BOOT_FLAG, -6             @ 0x03007FFA: SoftReset target, 0 = ROM
        .equ OFS_IRQ_FLAGS, -8             @ 0x03007FF8: flags for IntrWait
        .equ OFS_IRQ_VECTOR, -4            @ 0x03007FFC: user IRQ handler

        .equ REG_IME, 0x208
        .equ REG_HALTCNT, 0x301

        @ RegisterRamReset flags.
        .equ RESET_EWRAM, 0x01
        .equ RESET_IWRAM, 0x02
        .equ RESET_PALETTE, 0x04
        .equ RESET_VRAM, 0x08
        .equ RESET_OAM, 0x10
        .equ RESET_SIO, 0x20
        .equ RESET_SOUND, 0x40
        .equ RESET_OTHER_IO, 0x80

        .equ SWI_COUNT, 6

@ SYS mode with interrupts enabled and clear flags, the SYS stack set,
@ r0-r12 and lr zero, then a jump to `entry` (which needs no register).
        .macro enter_user_code entry
        msr     cpsr_fc, #MODE_SYS
        ldr     sp, =STACK_SYS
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
        mov     lr, #0
        mov     pc, #\entry
        .endm

@ ---------------------------------------------------------------------------
@ Exception vectors

vectors:
        b       reset                   @ 0x00 reset
        b       undefined_insn          @ 0x04 undefined instruction
        b       swi_entry               @ 0x08 software interrupt
        b       prefetch_abort          @ 0x0C prefetch abort
        b       data_abort              @ 0x10 data abort
        b       reset                   @ 0x14 reserved
        b       irq_entry               @ 0x18 IRQ
        b       fiq_entry               @ 0x1C FIQ

@ Nothing on the GBA raises these; step over the faulting instruction.
undefined_insn:
prefetch_abort:
        movs    pc, lr
data_abort:
fiq_entry:
        subs    pc, lr, #4

@ ---------------------------------------------------------------------------
@ Reset and SoftReset

reset:
        mov     r0, #0                  @ power-on always boots the cartridge

@ r0 = 0: enter the cartridge at 0x08000000, else EWRAM at 0x02000000.
boot:
        msr     cpsr_fc, #(PSR_I | PSR_F | MODE_SVC)
        @ Clear the reserved top of IWRAM (stacks, IRQ vector and flags).
        ldr     r1, =IWRAM_RESERVED
        ldr     r6, =IWRAM_END
        mov     r2, #0
        mov     r3, #0
        mov     r4, #0
        mov     r5, #0
1:      stmia   r1!, {r2-r5}
        cmp     r1, r6
        blo     1b

        ldr     sp, =STACK_SVC
        mov     lr, #0
        msr     spsr_fsxc, lr
        msr     cpsr_fc, #(PSR_I | PSR_F | MODE_IRQ)
        ldr     sp, =STACK_IRQ
        mov     lr, #0
        msr     spsr_fsxc, lr

        cmp     r0, #0
        bne     boot_ewram
        enter_user_code 0x08000000
boot_ewram:
        enter_user_code 0x02000000

@ ---------------------------------------------------------------------------
@ IRQ: save the registers the user handler may clobber, call the handler
@ stored at 0x03007FFC (ARM or Thumb) with the return address in lr, restore
@ and return to the interrupted instruction.

irq_entry:
        stmfd   sp!, {r0-r3, r12, lr}
        mov     r0, #IO_BASE
        ldr     r0, [r0, #OFS_IRQ_VECTOR]
        add     lr, pc, #0              @ returns just past the bx
        bx      r0

        @ An interrupt between IntrWait's flag test and its halt would leave
        @ it halted past the flag the handler has just set: resume such an
        @ interrupted IntrWait at the test instead.
        ldr     r0, [sp, #20]           @ interrupted instruction + 4
        sub     r0, r0, #4
        ldr     r1, =intr_wait_check
        sub     r0, r0, r1
        cmp     r0, #(intr_wait_halt - intr_wait_check)
        addls   r1, r1, #4
        strls   r1, [sp, #20]

        ldmfd   sp!, {r0-r3, r12, lr}
        subs    pc, lr, #4

@ ---------------------------------------------------------------------------
@ SWI: the call number is the low byte of a Thumb "swi nn" or bits 16-23 of
@ an ARM comment. The service runs in SYS mode with the caller's interrupt
@ mask, so a long call can be interrupted; the SVC stack holds only what a
@ nested call from an interrupt handler would overwrite.

swi_entry:
        stmfd   sp!, {r11, r12, lr}
        mrs     r11, spsr
        tst     r11, #PSR_T
        ldrbne  r12, [lr, #-2]
        ldreq   r12, [lr, #-4]
        lsreq   r12, r12, #16
        andeq   r12, r12, #0xFF
        stmfd   sp!, {r11}

        and     r11, r11, #(PSR_I | PSR_F)
        orr     r11, r11, #MODE_SYS
        msr     cpsr_c, r11
        mov     r11, lr                 @ the caller's SYS/USR lr

        cmp     r12, #SWI_COUNT
        adr     lr, swi_table
        ldrlo   r12, [lr, r12, lsl #2]
        adrhs   r12, swi_return
        mov     lr, pc
        bx      r12

        mov     lr, r11
        mrs     r12, cpsr
        bic     r12, r12, #MODE_MASK
        orr     r12, r12, #(PSR_I | MODE_SVC)
        msr     cpsr_c, r12
        ldmfd   sp!, {r11}
        msr     spsr_fsxc, r11
        ldmfd   sp!, {r11, r12, lr}
        movs    pc, lr                  @ back to the caller's mode and state

swi_table:
        .word   swi_soft_reset          @ 0
        .word   swi_register_ram_reset  @ 1
        .word   swi_halt                @ 2
        .word   swi_stop                @ 3
        .word   swi_intr_wait           @ 4
        .word   swi_vblank_intr_wait    @ 5

swi_return:
        bx      lr

@ ---------------------------------------------------------------------------
@ 0 SoftReset: restart at 0x08000000, or at 0x02000000 when the byte at
@ 0x03007FFA is non-zero; clears the reserved top of IWRAM and the banked
@ IRQ/SVC lr and SPSR. Does not return.

swi_soft_reset:
        mov     r12, #IO_BASE
        ldrb    r0, [r12, #OFS_BOOT_FLAG]
        b       boot

@ ---------------------------------------------------------------------------
@ 1 RegisterRamReset (r0 = flags): clears the memories and resets the
@ register groups that the flags name. The screen is blanked (DISPCNT =
@ 0x0080) whatever the flags say. IWRAM keeps its reserved top 0x200 bytes.

@ Zeroes [start, end) with r0 as the cursor; r2 and r3 hold 0.
        .macro clear_block start, end
        ldr     r0, =\start
        ldr     r1, =\end
.Lclear\@:
        stmia   r0!, {r2, r3}
        cmp     r0, r1
        blo     .Lclear\@
        .endm

        .macro clear_if flag, start, end
        tst     r12, #\flag
        beq     .Lskip\@
        clear_block \start, \end
.Lskip\@:
        .endm

swi_register_ram_reset:
        mov     r12, r0
        mov     r2, #0
        mov     r3, #0

        clear_if RESET_EWRAM, 0x02000000, 0x02040000
        clear_if RESET_IWRAM, 0x03000000, IWRAM_RESERVED
        clear_if RESET_PALETTE, 0x05000000, 0x05000400
        clear_if RESET_VRAM, 0x06000000, 0x06018000
        clear_if RESET_OAM, 0x07000000, 0x07000400

        tst     r12, #RESET_SIO
        beq     1f
        clear_block IO_BASE + 0x120, IO_BASE + 0x130    @ SIODATA, SIOCNT
        mov     r0, #IO_BASE
        add     r0, r0, #0x100
        mov     r1, #0x8000
        strh    r1, [r0, #0x34]         @ RCNT: general-purpose mode
        strh    r2, [r0, #0x40]         @ JOYCNT
        str     r2, [r0, #0x50]         @ JOY_RECV
        str     r2, [r0, #0x54]         @ JOY_TRANS
        strh    r2, [r0, #0x58]         @ JOYSTAT
1:
        tst     r12, #RESET_SOUND
        beq     2f
        mov     r0, #IO_BASE
        mov     r1, #0x80
        strh    r1, [r0, #0x84]         @ master on, so the PSG registers take writes
        clear_block IO_BASE + 0x060, IO_BASE + 0x080    @ PSG channels
        mov     r0, #IO_BASE
        strh    r2, [r0, #0x80]         @ SOUNDCNT_L
        mov     r1, #0x8800
        strh    r1, [r0, #0x82]         @ SOUNDCNT_H: both FIFOs reset
        mov     r1, #0x40
        strh    r1, [r0, #0x70]         @ bank 1 plays, bank 0 is written
        clear_block IO_BASE + 0x090, IO_BASE + 0x0A0
        mov     r0, #IO_BASE
        strh    r2, [r0, #0x70]         @ and now bank 1
        clear_block IO_BASE + 0x090, IO_BASE + 0x0A0
        mov     r0, #IO_BASE
        strh    r2, [r0, #0x84]         @ master off
2:
        tst     r12, #RESET_OTHER_IO
        beq     3f
        clear_block IO_BASE + 0x0B0, IO_BASE + 0x0E0    @ DMA, stopped first
        clear_block IO_BASE + 0x100, IO_BASE + 0x110    @ timers
        clear_block IO_BASE + 0x000, IO_BASE + 0x060    @ display
        mov     r0, #IO_BASE
        mov     r1, #0x100
        strh    r1, [r0, #0x20]         @ BG2PA: identity rotation/scaling
        strh    r1, [r0, #0x26]         @ BG2PD
        strh    r1, [r0, #0x30]         @ BG3PA
        strh    r1, [r0, #0x36]         @ BG3PD
        add     r0, r0, #0x100
        strh    r2, [r0, #0x32]         @ KEYCNT
        add     r0, r0, #0x100
        strh    r2, [r0]                @ IE
        mvn     r1, #0
        strh    r1, [r0, #2]            @ IF: acknowledge everything
        strh    r2, [r0, #4]            @ WAITCNT
        strh    r2, [r0, #8]            @ IME
3:
        mov     r0, #IO_BASE
        mov     r1, #0x80
        strh    r1, [r0]                @ DISPCNT: forced blank
        bx      lr

@ ---------------------------------------------------------------------------
@ 2 Halt and 3 Stop: a byte write to HALTCNT (bit 7 clear halts, set stops)
@ until an interrupt. No register changes.

swi_halt:
        mov     r12, #IO_BASE
        strb    r12, [r12, #REG_HALTCNT]        @ low byte 0x00
        bx      lr

swi_stop:
        mov     r12, #IO_BASE
        orr     r12, r12, #0x80
        strb    r12, [r12, #(REG_HALTCNT - 0x80)]   @ low byte 0x80
        bx      lr

@ ---------------------------------------------------------------------------
@ 5 VBlankIntrWait: IntrWait(1, 1).
@ 4 IntrWait (r0 = discard old flags, r1 = flags wanted): sets IME, then
@ halts with interrupts enabled until the user handler has ORed one of the
@ wanted flags into 0x03007FF8; clears the flags it found there and returns
@ them in r0. With r0 = 0 a wanted flag that is already set returns at once.
@ The flags are read-modify-written with interrupts masked, since the user
@ handler ORs into the same halfword.

swi_vblank_intr_wait:
        mov     r0, #1
        mov     r1, #1
swi_intr_wait:
        mov     r12, #IO_BASE
        mrs     r3, cpsr
        orr     r3, r3, #PSR_I
        msr     cpsr_c, r3
        cmp     r0, #0
        ldrhne  r2, [r12, #OFS_IRQ_FLAGS]
        bicne   r2, r2, r1
        strhne  r2, [r12, #OFS_IRQ_FLAGS]       @ discard old flags
        mov     r2, #1
        add     r0, r12, #0x200
        strh    r2, [r0, #(REG_IME - 0x200)]     @ IME = 1
        bic     r2, r3, #PSR_I
        msr     cpsr_c, r2                      @ interrupts on while waiting

@ An interrupt taken from here up to the halt resumes at intr_wait_check
@ (see irq_entry).
intr_wait_check:
        ldrh    r0, [r12, #OFS_IRQ_FLAGS]
        ands    r0, r0, r1
        bne     intr_wait_done
intr_wait_halt:
        strb    r12, [r12, #REG_HALTCNT]        @ halt until the next interrupt
        b       intr_wait_check

intr_wait_done:
        msr     cpsr_c, r3
        ldrh    r2, [r12, #OFS_IRQ_FLAGS]
        bic     r2, r2, r0
        strh    r2, [r12, #OFS_IRQ_FLAGS]       @ acknowledge what was found
        bx      lr

        .ltorg

        .org    BIOS_SIZE, 0
