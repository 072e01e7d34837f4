// The interpreter's step over any bus type: interpreter_step runs it on
// armv4t::Bus; a caller with a final bus class instantiates it on that class
// so that the bus calls bind statically.
#pragma once

#include <bit>
#include <cstdint>

#include "armv4t/bus.h"
#include "armv4t/decoder.h"
#include "armv4t/interpreter/interpreter.h"

namespace armv4t {

namespace interp_exec_detail {

// Executes one decoded ARM or Thumb instruction on a CPU state and a bus. interpreter_step_on
// deals with failed conditions, undefined or unimplemented ops and SWI itself, then builds a Step
// that the handlers share: they change registers, flags and memory, and note in it r15 writes,
// mode changes and extra cycles. step_cost and the choice of result code read those notes
// afterwards, so they must come after execute. R[15] moves on by the instruction size only if
// neither an r15 write nor a mode change was noted. The bus is asked for costs only when the
// caller wants cycles.
inline constexpr uint32_t kModeUsr = 0x10;
inline constexpr uint32_t kModeSys = 0x1F;
inline constexpr uint8_t kFlagsNzcv = kFlagN | kFlagZ | kFlagC | kFlagV;

// These two modes have no SPSR of their own, so callers use this to decide whether an exception
// return is possible.
inline bool user_or_system(uint8_t mode)
{
    const uint32_t m = mode & 0x1Fu;
    return m == kModeUsr || m == kModeSys;
}

inline uint32_t ror32(uint32_t v, uint32_t n)
{
    return std::rotr(v, static_cast<int>(n & 31));
}

// Working state of a single instruction. It holds references to the caller's objects, so it must
// not outlive the step.
template <class B>
struct Step {
    InterpCpuState& s;
    B& bus;
    const DecodedInsn& insn;
    bool costed;         // cycles requested: ask the bus for costs
    uint32_t extra = 0;  // data accesses, multiplier cycles, prefetch corrections
    // Set for each write of r15, even one that yields the address of the next instruction. It
    // stops the normal advance of R[15] and adds the pipeline refill to the cost.
    bool wrote_pc = false;
    // Takes priority over wrote_pc when the result code is chosen.
    bool mode_change = false;
};

template <class B>
[[gnu::always_inline]] inline bool carry(const Step<B>& st)
{
    return (st.s.flags & kFlagC) != 0;
}

// Leaves C and V as they were, which the 32-bit multiplies rely on.
template <class B>
[[gnu::always_inline]] inline void set_nz(Step<B>& st, uint32_t result)
{
    uint8_t f = st.s.flags & static_cast<uint8_t>(~(kFlagN | kFlagZ));
    if (result >> 31) f |= kFlagN;
    if (result == 0) f |= kFlagZ;
    st.s.flags = f;
}

// Replaces the four condition flags together and keeps the other bits of the flags byte, among
// them T.
template <class B>
[[gnu::always_inline]] inline void set_nzcv(Step<B>& st, uint32_t result, bool c, bool v)
{
    uint8_t f = st.s.flags & static_cast<uint8_t>(~kFlagsNzcv);
    if (result >> 31) f |= kFlagN;
    if (result == 0) f |= kFlagZ;
    if (c) f |= kFlagC;
    if (v) f |= kFlagV;
    st.s.flags = f;
}

// r15 as an ordinary operand: the address of the instruction plus the
// pipeline offset.
template <class B>
[[gnu::always_inline]] inline uint32_t read_operand(const Step<B>& st, uint32_t r)
{
    // The value comes from insn.address, not from R[15]: at 0x100 an ARM instruction reads 0x108
    // and a Thumb one 0x104.
    if (r != 15) return st.s.R[r];
    return st.insn.address + (st.insn.thumb ? 4u : 8u);
}

// A register or load result. r15 loses bit 0 (Thumb) or bits 0-1 (ARM).
template <class B>
[[gnu::always_inline]] inline void write_reg(Step<B>& st, uint32_t r, uint32_t value)
{
    if (r != 15) {
        st.s.R[r] = value;
        return;
    }
    // The mask follows the state of the executing instruction. A set bit 0 is dropped and does not
    // switch to Thumb; that is left to BX.
    st.s.R[15] = value & (st.insn.thumb ? ~1u : ~3u);
    st.wrote_pc = true;
}

// Adds the GamePak prefetch correction for a data access costing x cycles.
template <class B>
[[gnu::always_inline]] inline void add_prefetch_correction(Step<B>& st, uint32_t x)
{
    // The adjusted cost may be below x. The unsigned difference then wraps and the sum still comes
    // out right: 1 for an x of 3 adds 0xFFFFFFFE, which takes off 2.
    st.extra += st.bus.prefetch_adjust(x, st.insn.address, st.insn.thumb) - x;
}

// `internal` is not added to the cost, because the base cycles of a load already include it. It
// only lengthens the time passed to the prefetch correction. Addresses from 0x08000000 up get no
// correction, since those accesses occupy the GamePak bus themselves.
template <class B>
[[gnu::always_inline]] inline void charge_data_access(Step<B>& st, uint32_t addr, uint32_t access, uint32_t internal)
{
    st.extra += access;
    if (addr < 0x08000000u) add_prefetch_correction(st, access + internal);
}

struct AluOut {
    uint32_t value;
    bool carry;
    bool overflow;
};

// 33-bit adder: a + b + carry_in; subtraction passes ~b and carry 1 (or C).
inline AluOut add_with_carry(uint32_t a, uint32_t b, bool carry_in)
{
    const uint64_t wide = static_cast<uint64_t>(a) + b + (carry_in ? 1u : 0u);
    const uint32_t r = static_cast<uint32_t>(wide);
    // Carry after a subtraction means "no borrow": 5 - 5 is 5 + 0xFFFFFFFA + 1, which carries out
    // of bit 31. Overflow needs both inputs to differ in sign from the result, as in 0x7FFFFFFF +
    // 1 = 0x80000000.
    return {r, (wide >> 32) != 0, (((a ^ r) & (b ^ r)) >> 31) != 0};
}

// Returns the second operand with the shifter's carry out, which becomes C for the logical
// S-forms. Nothing is written here, so the old C can still be read afterwards.
template <class B>
[[gnu::always_inline]] inline ShiftResult operand2(const Step<B>& st)
{
    const Operand2& op2 = st.insn.op2;
    if (!op2.is_reg) {
        const bool c = op2.imm_carry == kImmCarryUnchanged ? carry(st) : (op2.imm_carry & 1u) != 0;
        return {op2.imm, c};
    }
    const ShiftedRegister& sr = op2.reg;
    // Zero is flagged for immediate amounts only, as LSR #0 and ASR #0 encode 32. The register
    // form below passes false, because there a zero is a real amount.
    if (!sr.by_reg) return interp_shift(read_operand(st, sr.reg), sr.shift_type, sr.amount, sr.amount == 0, carry(st));
    // Register-specified shift: the extra cycle moves the pipeline on by one
    // more fetch before the operands are read.
    const uint32_t pc_late = st.insn.address + (st.insn.thumb ? 8u : 12u);
    const uint32_t value = (sr.reg == 15 && !st.insn.thumb) ? pc_late : read_operand(st, sr.reg & 15);
    const uint32_t rs = (sr.amount & 15) == 15 ? pc_late : st.s.R[sr.amount & 15];
    // Only the low byte of Rs counts: 0x104 shifts by 4.
    return interp_shift(value, sr.shift_type, rs & 0xFFu, false, carry(st));
}

// First operand with the pc rules applied. An ARM instruction sees r15 at +12 when the shift
// amount comes from a register and at +8 otherwise. In Thumb only the immediate form aligns: at
// 0x102 it gives 0x104, while the register form gives 0x106.
template <class B>
[[gnu::always_inline]] inline uint32_t alu_rn(const Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    if (in.rn != 15) return st.s.R[in.rn];
    if (in.thumb) {
        // Thumb ADD Rd, PC, #imm works on the word-aligned pc.
        return in.op2.is_reg ? in.address + 4 : (in.address + 4) & ~3u;
    }
    return in.address + (in.op2.is_reg && in.op2.reg.by_reg ? 12u : 8u);
}

// Relies on the four compare ops being neighbours in OpKind.
inline bool is_compare(uint16_t op)
{
    return op >= kOpTst && op <= kOpCmn;
}

template <class B>
[[gnu::always_inline]] inline void exec_data_processing(Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    const ShiftResult sh = operand2(st);
    const uint32_t b = sh.value;
    const uint32_t a = (in.op == kOpMov || in.op == kOpMvn) ? 0 : alu_rn(st);
    // This is C from before the instruction. ADC, SBC and RSC need it, not the shifter's carry
    // held in `sh`.
    const bool c = carry(st);
    // Starts with the shifter's carry and the current V, so a logical op only has to fill in the
    // value.
    AluOut out{0, sh.carry, (st.s.flags & kFlagV) != 0};
    bool arithmetic = true;
    switch (in.op) {
    case kOpAnd:
    case kOpTst:
        out.value = a & b;
        arithmetic = false;
        break;
    case kOpEor:
    case kOpTeq:
        out.value = a ^ b;
        arithmetic = false;
        break;
    case kOpOrr:
        out.value = a | b;
        arithmetic = false;
        break;
    case kOpMov:
        out.value = b;
        arithmetic = false;
        break;
    case kOpBic:
        out.value = a & ~b;
        arithmetic = false;
        break;
    case kOpMvn:
        out.value = ~b;
        arithmetic = false;
        break;
    case kOpSub:
    case kOpCmp: out = add_with_carry(a, ~b, true); break;
    case kOpRsb: out = add_with_carry(b, ~a, true); break;
    case kOpAdd:
    case kOpCmn: out = add_with_carry(a, b, false); break;
    case kOpAdc: out = add_with_carry(a, b, c); break;
    // With C clear this gives a - b - 1: 5 - 3 becomes 5 + 0xFFFFFFFC = 1 with a carry out.
    case kOpSbc: out = add_with_carry(a, ~b, c); break;
    case kOpRsc: out = add_with_carry(b, ~a, c); break;
    default: break;
    }

    // ARM S-form with Rd = r15 outside USR/SYS: CPSR from the SPSR. A compare
    // writes no r15 and runs on at the next instruction, without a refill.
    // Thumb CMP with a high Rd of 15 is an ordinary compare.
    if (in.set_flags && in.rd == 15 && !in.thumb && !user_or_system(st.s.mode)) {
        if (is_compare(in.op)) {
            st.s.exception_return(in.address + 4);
            st.mode_change = true;
            return;
        }
        st.s.exception_return(out.value);
        st.wrote_pc = true;
        st.mode_change = true;
        return;
    }
    // An ARM S-form with Rd 15 also gets here in USR or SYS mode. With no SPSR to restore, it sets
    // flags from its result and writes r15 like any other register.
    if (in.set_flags) {
        if (arithmetic)
            set_nzcv(st, out.value, out.carry, out.overflow);
        else
            set_nzcv(st, out.value, out.carry, (st.s.flags & kFlagV) != 0);
    }
    if (!is_compare(in.op)) write_reg(st, in.rd, out.value);
}

// Targets other than BX and the second BL half are taken from the record as absolute addresses.
template <class B>
[[gnu::always_inline]] inline void exec_branch(Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    InterpCpuState& s = st.s;
    switch (in.op) {
    case kOpB:
        s.R[15] = in.branch_target;
        st.wrote_pc = true;
        break;
    case kOpBl:
        s.R[14] = in.address + (in.thumb ? 2u : 4u);
        s.R[15] = in.branch_target;
        st.wrote_pc = true;
        break;
    case kOpBx: {
        const uint32_t v = read_operand(st, in.rm);
        const bool t = (v & 1u) != 0;
        s.flags = static_cast<uint8_t>(t ? (s.flags | kFlagT) : (s.flags & ~kFlagT));
        // The state is held twice, as T in flags and in s.thumb, and both must change together.
        // step_cost reads s.thumb to price the refill at the target.
        s.thumb = t ? 1 : 0;
        s.R[15] = v & ~1u;
        st.wrote_pc = true;
        break;
    }
    // The first BL half only parks a partial target in r14 and runs on. The second half depends on
    // finding it there.
    case kOpBlHi: s.R[14] = in.branch_target; break;
    case kOpBlLo: {
        // Must be computed before r14 is overwritten with the return address.
        const uint32_t target = (s.R[14] + in.swi_comment) & ~1u;
        // The return address has bit 0 set so that a later BX r14 goes back to Thumb: a second
        // half at 0x1000 leaves 0x1003.
        s.R[14] = (in.address | 1u) + 2;
        s.R[15] = target;
        st.wrote_pc = true;
        break;
    }
    default: break;
    }
}

// Width in bytes, used only to price the access. Byte loads and stores fall to the default.
inline uint32_t xfer_width(uint16_t op)
{
    switch (op) {
    case kOpLdr:
    case kOpStr: return 4;
    case kOpLdrh:
    case kOpStrh:
    case kOpLdrsh: return 2;
    default: return 1;
    }
}

template <class B>
[[gnu::always_inline]] inline uint32_t load_value(Step<B>& st, uint16_t op, uint32_t addr)
{
    B& bus = st.bus;
    switch (op) {
    // An unaligned word load reads the aligned word and turns the addressed byte into the lowest:
    // 0x44332211 read at offset 2 gives 0x22114433.
    case kOpLdr: return ror32(bus.read32(addr & ~3u), 8 * (addr & 3u));
    case kOpLdrb: return bus.read8(addr);
    case kOpLdrsb: return static_cast<uint32_t>(static_cast<int8_t>(bus.read8(addr)));
    case kOpLdrh:
        // Odd address: the aligned halfword rotated within the word.
        if (addr & 1u) return ror32(bus.read16(addr & ~1u), 8);
        return bus.read16(addr);
    case kOpLdrsh:
        // Odd address: the addressed byte, sign-extended.
        if (addr & 1u) return static_cast<uint32_t>(static_cast<int8_t>(bus.read8(addr)));
        return static_cast<uint32_t>(static_cast<int16_t>(bus.read16(addr)));
    default: return 0;
    }
}

template <class B>
[[gnu::always_inline]] inline void store_value(Step<B>& st, uint16_t op, uint32_t addr, uint32_t value)
{
    switch (op) {
    // The bus gets the unaligned address: the 8-bit save bus stores the
    // byte it selects, every other memory aligns it.
    case kOpStr: st.bus.write32(addr, value); break;
    case kOpStrb: st.bus.write8(addr, static_cast<uint8_t>(value)); break;
    case kOpStrh: st.bus.write16(addr, static_cast<uint16_t>(value)); break;
    default: break;
    }
}

// Base, offset and address are fixed before memory is touched, and the base register is updated
// last, so a store with Rd equal to the base stores the old base.
template <class B>
[[gnu::always_inline]] inline void exec_single_transfer(Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    const bool load = in.op == kOpLdr || in.op == kOpLdrb || in.op == kOpLdrh || in.op == kOpLdrsb || in.op == kOpLdrsh;
    uint32_t base = read_operand(st, in.xfer_rn);
    // Thumb pc-relative loads count from the word-aligned pc: at 0x102 the base is 0x104, not
    // 0x106.
    if (in.thumb && in.xfer_rn == 15) base &= ~3u;
    uint32_t offset = in.offset_imm;
    if (in.offset_is_reg) {
        const ShiftedRegister& r = in.offset_reg;
        // The carry goes in because RRX shifts it into the value. The carry out is dropped, as an
        // address calculation sets no flags.
        offset = interp_shift(st.s.R[r.reg & 15], r.shift_type, r.amount, r.amount == 0, carry(st)).value;
    }
    const uint32_t moved = in.xfer_up ? base + offset : base - offset;
    const uint32_t addr = in.xfer_pre ? moved : base;

    // Priced before the access, so a store that changes the wait states is itself charged at the
    // old ones.
    if (st.costed) {
        const uint32_t access = st.bus.access_cycles(addr, xfer_width(in.op), false);
        charge_data_access(st, addr, access, load ? 1 : 0);
    }
    if (load) {
        const uint32_t v = load_value(st, in.op, addr);
        write_reg(st, in.rd, v);
    } else {
        // A stored r15 is the instruction address + 12, so read_operand, which gives + 8 in ARM
        // state, would be wrong here.
        const uint32_t v = in.rd == 15 ? in.address + 12 : st.s.R[in.rd];
        store_value(st, in.op, addr, v);
    }
    // A load into its own base keeps the loaded value. The flag alone decides on writeback, so
    // post-indexed records need it set too.
    if (in.xfer_writeback && !(load && in.rd == in.xfer_rn)) write_reg(st, in.xfer_rn, moved);
}

// Final r15 of an LDM: bit 0 cleared in both states; with the S bit in a
// privileged mode the CPSR comes back from the SPSR.
template <class B>
[[gnu::always_inline]] inline void ldm_set_pc(Step<B>& st, uint32_t word)
{
    const uint32_t pc = word & ~1u;
    st.wrote_pc = true;
    if (st.insn.block_user && !user_or_system(st.s.mode)) {
        st.s.exception_return(pc);
        st.mode_change = true;
    } else {
        st.s.R[15] = pc;
    }
}

// The r15 an empty-list STM stores: address + 12, but address + 6 for a
// Thumb STMIA (PUSH {} keeps address + 12).
inline uint32_t empty_list_stored_pc(const DecodedInsn& in)
{
    const bool thumb_stmia = in.thumb && in.block_up && !in.block_pre;
    return in.address + (thumb_stmia ? 6u : 12u);
}

// Empty list: r15 alone is transferred and the base moves by 0x40.
template <class B>
[[gnu::always_inline]] inline void exec_block_empty(Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    const uint32_t base = st.s.R[in.block_rn];
    uint32_t addr;
    // The address is chosen as if all sixteen registers were transferred. From a base of 0x1000,
    // decrement-before uses 0xFC0 and decrement-after 0xFC4, and both leave the base at 0xFC0.
    if (in.block_up)
        addr = in.block_pre ? base + 4 : base;
    else
        addr = in.block_pre ? base - 0x40 : base - 0x3C;
    const uint32_t final_base = in.block_up ? base + 0x40 : base - 0x40;
    if (st.costed) charge_data_access(st, addr, st.bus.access_cycles(addr, 4, false), in.block_load ? 1 : 0);
    if (in.block_load) {
        const uint32_t word = st.bus.read32(addr & ~3u);
        // Has to come before ldm_set_pc, which can restore the CPSR and change the mode.
        if (in.block_writeback) write_reg(st, in.block_rn, final_base);
        ldm_set_pc(st, word);
    } else {
        st.bus.write32(addr & ~3u, empty_list_stored_pc(in));
        if (in.block_writeback) write_reg(st, in.block_rn, final_base);
    }
}

template <class B>
[[gnu::always_inline]] inline void exec_block(Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    if (in.reglist == 0) {
        exec_block_empty(st);
        return;
    }
    InterpCpuState& s = st.s;
    const uint32_t list = in.reglist;
    const uint32_t n = static_cast<uint32_t>(std::popcount(list));
    const uint32_t base = s.R[in.block_rn];
    uint32_t addr;
    // Transfers run upwards in memory whatever the direction, so the decrement forms start at
    // their lowest address. With base 0x1000 and three registers, decrement-before covers 0xFF4 to
    // 0xFFC and decrement-after 0xFF8 to 0x1000; both end with a base of 0xFF4.
    if (in.block_up)
        addr = in.block_pre ? base + 4 : base;
    else
        addr = in.block_pre ? base - 4 * n : base - 4 * n + 4;
    const uint32_t lowest = addr;
    const uint32_t final_base = in.block_up ? base + 4 * n : base - 4 * n;
    const bool pc_listed = (list & 0x8000u) != 0;
    // The S bit has two meanings: a load that lists r15 restores the CPSR, and any other transfer
    // uses the user-mode registers.
    const bool user_bank = in.block_user && !(in.block_load && pc_listed);
    const uint32_t lowest_reg = static_cast<uint32_t>(std::countr_zero(list));

    uint32_t access_total = 0;
    uint32_t pc_word = 0;
    bool first = true;
    // The listed registers, lowest first.
    for (uint32_t left = list; left != 0; left &= left - 1) {
        const uint32_t r = static_cast<uint32_t>(std::countr_zero(left));
        // The first word is priced as nonsequential and the rest as sequential.
        if (st.costed) access_total += st.bus.access_cycles(addr, 4, !first);
        first = false;
        if (in.block_load) {
            const uint32_t word = st.bus.read32(addr & ~3u);
            // The loaded r15 is held back until the other registers and the base are written,
            // since setting it may switch modes.
            if (r == 15)
                pc_word = word;
            else if (user_bank)
                s.write_user_reg(r, word);
            else
                s.R[r] = word;
        } else {
            // With writeback, a listed base is stored unchanged only if it is the lowest register.
            // For base r1 = 0x100 counting up, {r1,r2} stores 0x100 for r1, but {r0,r1} stores
            // 0x108.
            uint32_t v;
            if (r == 15)
                v = in.address + 12;
            else if (r == in.block_rn && in.block_writeback && r != lowest_reg)
                v = final_base;
            else
                v = user_bank ? s.read_user_reg(r) : s.R[r];
            st.bus.write32(addr & ~3u, v);
        }
        addr += 4;
    }
    // The prefetch correction is made once for the whole transfer, and the lowest address decides
    // whether it applies.
    if (st.costed) charge_data_access(st, lowest, access_total, in.block_load ? 1 : 0);

    // The base is written back before a loaded CPSR can switch banks, so it
    // lands in the register of the mode that executed the LDM.
    const bool base_loaded = in.block_load && (list & (1u << in.block_rn));
    if (in.block_writeback && !base_loaded) write_reg(st, in.block_rn, final_base);
    if (in.block_load && pc_listed) ldm_set_pc(st, pc_word);
}

template <class B>
[[gnu::always_inline]] inline void exec_swap(Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    const uint32_t addr = st.s.R[in.rn];
    const bool word = in.op == kOpSwp;
    // Read before the load is written back, so Rd and Rm may be the same register and still
    // exchange with memory.
    const uint32_t source = st.s.R[in.rm];
    if (st.costed) {
        const uint32_t access = st.bus.access_cycles(word ? addr & ~3u : addr, word ? 4 : 1, false);
        // The read and the write cost the same, so one query covers both. Each then gets its own
        // prefetch correction, the read with one internal cycle added.
        st.extra += 2 * access;
        if (addr < 0x08000000u) {
            add_prefetch_correction(st, access + 1);
            add_prefetch_correction(st, access);
        }
    }
    uint32_t loaded;
    if (word) {
        // The loaded word is rotated as in an unaligned LDR, while the stored word goes to the
        // aligned address unrotated.
        loaded = ror32(st.bus.read32(addr & ~3u), 8 * (addr & 3u));
        st.bus.write32(addr & ~3u, source);
    } else {
        loaded = st.bus.read8(addr);
        st.bus.write8(addr, static_cast<uint8_t>(source));
    }
    write_reg(st, in.rd, loaded);
}

template <class B>
[[gnu::always_inline]] inline void exec_multiply(Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    InterpCpuState& s = st.s;
    const uint32_t rm = s.R[in.rm];
    const uint32_t rs = s.R[in.rs];
    // Thumb MUL times on its destination's old value (the record's rm).
    const uint32_t timing = (in.thumb && in.op == kOpMul) ? rm : rs;
    if (st.costed) {
        // The defaults serve MLA and SMULL. The unsigned long forms switch the rule, plain MUL
        // drops the extra cycle, and the accumulating long forms take two.
        bool signed_rule = true;
        uint32_t extra = 1;
        switch (in.op) {
        case kOpMul: extra = 0; break;
        case kOpUmull: signed_rule = false; break;
        case kOpUmlal:
            signed_rule = false;
            extra = 2;
            break;
        case kOpSmlal: extra = 2; break;
        default: break;
        }
        const uint32_t m = arm_mul_cycles(timing, signed_rule, extra);
        st.extra += m;
        // The data bus is idle while the multiplier runs, so its cycles count for the prefetch
        // correction whatever the addresses involved.
        add_prefetch_correction(st, m);
    }

    if (in.op == kOpMul || in.op == kOpMla) {
        // The low 32 bits of a product are the same for signed and unsigned operands, so one
        // multiplication serves both.
        uint32_t r = rm * rs;
        if (in.op == kOpMla) r += s.R[in.rn];
        if (in.set_flags) set_nz(st, r);
        write_reg(st, in.rd, r);
        return;
    }
    uint64_t r;
    // The signed forms must sign-extend first: 0xFFFFFFFF times 2 is 0x1FFFFFFFE unsigned, but
    // 0xFFFFFFFFFFFFFFFE signed.
    if (in.op == kOpUmull || in.op == kOpUmlal)
        r = static_cast<uint64_t>(rm) * rs;
    else
        r = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rm)) * static_cast<int32_t>(rs));
    // Rd and Rn supply the high and low halves of the accumulator, so they are read before the
    // result overwrites them. The sum wraps at 64 bits.
    if (in.op == kOpUmlal || in.op == kOpSmlal) r += (static_cast<uint64_t>(s.R[in.rd]) << 32) | s.R[in.rn];
    if (in.set_flags) {
        // set_nz sees only 32 bits; here N is bit 63 and Z needs both halves to be zero.
        uint8_t f = s.flags & static_cast<uint8_t>(~(kFlagN | kFlagZ));
        if (r >> 63) f |= kFlagN;
        if (r == 0) f |= kFlagZ;
        s.flags = f;
    }
    write_reg(st, in.rn, static_cast<uint32_t>(r));
    write_reg(st, in.rd, static_cast<uint32_t>(r >> 32));
}

template <class B>
[[gnu::always_inline]] inline void exec_mrs(Step<B>& st)
{
    const InterpCpuState& s = st.s;
    // The SPSR is picked by the current mode, while the CPSR is put together by cpsr().
    const uint32_t v = st.insn.psr_is_spsr ? s.spsr_bank[interp_bank_index(s.mode)] : s.cpsr();
    write_reg(st, st.insn.rd, v);
}

template <class B>
[[gnu::always_inline]] inline void exec_msr(Step<B>& st)
{
    const DecodedInsn& in = st.insn;
    InterpCpuState& s = st.s;
    const uint32_t value = in.op2.is_reg ? s.R[in.op2.reg.reg & 15] : in.op2.imm;
    uint32_t mask = 0;
    // Each mask bit opens one byte of the register: a mask of 9 gives 0xFF0000FF.
    if (in.msr_mask & 1u) mask |= 0x000000FFu;
    if (in.msr_mask & 2u) mask |= 0x0000FF00u;
    if (in.msr_mask & 4u) mask |= 0x00FF0000u;
    if (in.msr_mask & 8u) mask |= 0xFF000000u;
    if (in.psr_is_spsr) {
        uint32_t& spsr = s.spsr_bank[interp_bank_index(s.mode)];
        spsr = (spsr & ~mask) | (value & mask);
        return;
    }
    // User mode may change only the top byte, so the mode and interrupt bits stay as they are. The
    // SPSR path above has already returned and is not limited this way.
    if ((s.mode & 0x1Fu) == kModeUsr) mask &= 0xFF000000u;
    // write_cpsr gets a complete value, so the bytes outside the mask are filled from the current
    // CPSR.
    s.write_cpsr((s.cpsr() & ~mask) | (value & mask));
}

// Dispatches on ranges of op values, so the order of OpKind matters: a new op placed inside a
// range goes to that range's handler. An op that matches no branch does nothing. BLX lies within
// the branch range but is turned away by the caller.
template <class B>
[[gnu::always_inline]] inline void execute(Step<B>& st)
{
    const uint16_t op = st.insn.op;
    if (op >= kOpAnd && op <= kOpMvn) {
        exec_data_processing(st);
    } else if (op >= kOpB && op <= kOpBlLo) {
        exec_branch(st);
    } else if (op >= kOpLdr && op <= kOpLdrsh) {
        exec_single_transfer(st);
    } else if (op == kOpLdm || op == kOpStm) {
        exec_block(st);
    } else if (op == kOpSwp || op == kOpSwpb) {
        exec_swap(st);
    } else if (op >= kOpMul && op <= kOpSmlal) {
        exec_multiply(st);
    } else if (op == kOpMrs) {
        exec_mrs(st);
    } else if (op == kOpMsr) {
        exec_msr(st);
    }
}

// `fetch_wait` is read before the instruction runs: the next fetch is issued
// before the instruction's own write of WAITCNT takes effect, as translated
// code charges it.
template <class B>
[[gnu::always_inline]] inline uint32_t step_cost(Step<B>& st, uint32_t fetch_wait)
{
    const DecodedInsn& in = st.insn;
    const uint16_t op = in.op;
    uint32_t cost = static_cast<uint32_t>(op_base_cycles(op)) + st.extra;
    // A shift amount taken from a register costs one more internal cycle.
    if (op >= kOpAnd && op <= kOpMvn && in.op2.is_reg && in.op2.reg.by_reg) cost += 1;
    // The base cost of 3 for branches already holds the two refill cycles. Other ops that write
    // r15 add them here, so an LDR to r15 starts from 2 + 2.
    if (st.wrote_pc && !(op >= kOpB && op <= kOpBlLo)) cost += 2;
    cost += fetch_wait;
    // The refill is priced at the new pc and in the new state, so a BX into Thumb pays for
    // halfword fetches. The first fetch is nonsequential and the second sequential.
    if (st.wrote_pc) {
        const uint32_t pc = st.s.R[15];
        const bool t = st.s.thumb != 0;
        cost += st.bus.wait_states(pc, t, false);
        cost += st.bus.wait_states(pc, t, true);
    }
    return cost;
}

}  // namespace interp_exec_detail

// Expects R[15] to hold the address of insn on entry, since it is advanced by the size and not set
// from insn.address. Pass a null `cycles` to skip all cost queries.
template <class B>
[[gnu::always_inline]] inline InterpResult interpreter_step_on(InterpCpuState& state, B& bus, const DecodedInsn& insn,
                                                               uint32_t* cycles)
{
    const uint32_t size = insn.thumb ? 2u : 4u;
    // Tested before anything else, so an undefined or SWI record whose condition fails is passed
    // over like any other instruction.
    if (!interp_cond_passes(insn.cond, state.flags)) {
        state.R[15] += size;
        if (cycles != nullptr) *cycles = bus.wait_states(insn.address, insn.thumb, true) + 1;
        return InterpResult::Continue;
    }
    // Registers and memory are untouched and R[15] still points at the instruction, so the caller
    // can act on it.
    if (insn.undefined || insn.op == kOpUnd || insn.op == kOpBlx || insn.op >= kOpCount) {
        if (cycles != nullptr) *cycles = 1;
        return insn.undefined ? InterpResult::Undefined : InterpResult::NotImplemented;
    }
    // No exception is entered here: the state stays as it was and the caller handles the call.
    if (insn.op == kOpSwi) {
        if (cycles != nullptr)
            *cycles = static_cast<uint32_t>(op_base_cycles(kOpSwi)) + bus.wait_states(insn.address, insn.thumb, true);
        return InterpResult::Swi;
    }

    const uint32_t fetch_wait =
        cycles != nullptr ? bus.wait_states(insn.address, insn.thumb, !op_next_fetch_nonsequential(insn.op)) : 0;
    interp_exec_detail::Step<B> st{state, bus, insn, cycles != nullptr};
    interp_exec_detail::execute(st);
    if (cycles != nullptr) *cycles = interp_exec_detail::step_cost(st, fetch_wait);
    // Checked first because an exception return that writes r15 sets both marks. A compare sets
    // only this one, and returning here keeps the size from being added to the address it already
    // passed to exception_return.
    if (st.mode_change) return InterpResult::ModeChange;
    if (st.wrote_pc) return InterpResult::Branch;
    state.R[15] += size;
    return InterpResult::Continue;
}

}  // namespace armv4t
