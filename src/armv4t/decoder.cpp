// ARMv4T decoder: one ARM word or Thumb halfword into a flat DecodedInsn.
// Pure functions of their arguments; no allocation, no failure.
#include "armv4t/decoder.h"

namespace armv4t {

namespace {

// `count` must stay below 32, because 1u << 32 is undefined; the widest field asked for in this
// decoder has 24 bits.
constexpr uint32_t bits(uint32_t value, unsigned lo, unsigned count)
{
    return (value >> lo) & ((1u << count) - 1u);
}

constexpr bool bit(uint32_t value, unsigned n)
{
    return ((value >> n) & 1u) != 0;
}

// Sign-extends the low `width` bits (width 1-31).
constexpr uint32_t sign_extend(uint32_t value, unsigned width)
{
    const uint32_t sign = 1u << (width - 1);
    value &= (1u << width) - 1u;
    // Flipping the sign bit and subtracting it extends without a branch. At width 8, 0xFE ^ 0x80 =
    // 0x7E, and minus 0x80 gives 0xFFFFFFFE (-2); 0x05 goes to 0x85 and back to 5.
    return (value ^ sign) - sign;
}

constexpr uint32_t ror32(uint32_t value, unsigned amount)
{
    amount &= 31u;
    if (amount == 0) return value;  // a shift by 32 would be undefined
    return (value >> amount) | (value << (32u - amount));
}

DecodedInsn make_base(uint32_t raw, uint32_t address, bool thumb)
{
    DecodedInsn d;
    d.address = address;
    d.thumb = thumb;
    d.raw = raw;
    // Thumb halfwords carry no general condition field, so they start as AL;
    // thumb_cond_branch_or_swi replaces it for conditional branches.
    d.cond = thumb ? static_cast<uint8_t>(kCondAl) : static_cast<uint8_t>(bits(raw, 28, 4));
    return d;
}

// Record for an encoding that is not modelled: everything but the identity
// fields stays zero.
DecodedInsn make_undefined(const DecodedInsn& d)
{
    // Built from a fresh record rather than by changing `d`, so fields that a decoder filled in
    // before giving up do not leak into the result.
    DecodedInsn u;
    u.address = d.address;
    u.thumb = d.thumb;
    u.raw = d.raw;
    u.cond = d.cond;
    u.op = kOpUnd;
    u.undefined = true;
    return u;
}

// For R15 written with a computed or loaded value. The target is not known at decode time, so the
// record is marked indirect and gets no branch_target.
void set_data_pc_write(DecodedInsn& d)
{
    d.writes_pc = true;
    d.indirect = true;
    d.pc_from_data = true;
}

void set_plain_reg(Operand2& op2, uint8_t reg)
{
    op2 = Operand2{};
    op2.is_reg = true;
    op2.reg.reg = reg;
}

void set_imm(Operand2& op2, uint32_t value)
{
    // The full reset matters for NEG: thumb_alu has already stored a register operand, and its
    // is_reg must not survive into the immediate form.
    op2 = Operand2{};
    op2.imm = value;
    op2.imm_carry = kImmCarryUnchanged;
}

// Immediate-shift register operand of ARM (bits 0-11, bit 4 clear).
ShiftedRegister arm_imm_shifted_reg(uint32_t raw)
{
    ShiftedRegister r;
    r.reg = static_cast<uint8_t>(bits(raw, 0, 4));
    r.shift_type = static_cast<uint8_t>(bits(raw, 5, 2));
    r.by_reg = false;
    r.amount = static_cast<uint8_t>(bits(raw, 7, 5));
    // ROR with amount 0 is the encoding of RRX, which gets a shift type of its own. LSR and ASR
    // keep the amount 0, which stands for a shift by 32, so users of the record must handle it.
    if (r.shift_type == kShiftRor && r.amount == 0) r.shift_type = kShiftRrx;
    return r;
}

// 8-bit immediate rotated right by twice bits 8-11, with its carry out.
Operand2 arm_rotated_imm(uint32_t raw)
{
    Operand2 op2;
    const unsigned rotate = bits(raw, 8, 4) * 2u;
    op2.imm = ror32(bits(raw, 0, 8), rotate);
    // After a rotation the carry out is bit 31 of the result; without one the carry flag keeps its
    // value. Example: byte 0xFF with rotate field 4 turns right by 8, giving 0xFF000000 and carry
    // 1.
    op2.imm_carry = rotate != 0 ? (op2.imm >> 31) : kImmCarryUnchanged;
    return op2;
}

Operand2 arm_shifter_operand(uint32_t raw)
{
    // Tested first, because in the immediate form bit 4 is part of the constant and says nothing
    // about a shift.
    if (bit(raw, 25)) return arm_rotated_imm(raw);
    Operand2 op2;
    op2.is_reg = true;
    if (bit(raw, 4)) {
        op2.reg.reg = static_cast<uint8_t>(bits(raw, 0, 4));
        op2.reg.shift_type = static_cast<uint8_t>(bits(raw, 5, 2));
        op2.reg.by_reg = true;
        // With by_reg set, `amount` is the number of the register that supplies the shift, not the
        // shift itself.
        op2.reg.amount = static_cast<uint8_t>(bits(raw, 8, 4));
    } else {
        op2.reg = arm_imm_shifted_reg(raw);
    }
    return op2;
}

void arm_branch(DecodedInsn& d)
{
    const bool link = bit(d.raw, 24);
    d.op = link ? kOpBl : kOpB;
    // The PC reads 8 bytes ahead, and the field counts words. For 0xEAFFFFFE at 0x08000000 the
    // field is -2, so the target is 0x08000000 + 8 - 8, the branch itself.
    d.branch_target = d.address + 8u + (sign_extend(d.raw, 24) << 2);
    d.writes_pc = true;
    d.link = link;
    d.is_call = link;
}

// A load of r15, or of an empty list (which transfers r15 alone), leaves
// through the loaded value.
void mark_block_pc_load(DecodedInsn& d)
{
    if (d.block_load && (bit(d.reglist, 15) || d.reglist == 0)) {
        d.writes_pc = true;
        d.is_return = true;
        d.indirect = true;
        d.pc_from_data = true;
    }
}

void arm_block(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    const bool load = bit(raw, 20);
    d.op = load ? kOpLdm : kOpStm;
    d.block_rn = static_cast<uint8_t>(bits(raw, 16, 4));
    d.block_pre = bit(raw, 24);
    d.block_up = bit(raw, 23);
    d.block_user = bit(raw, 22);
    d.block_writeback = bit(raw, 21);
    d.block_load = load;
    d.reglist = static_cast<uint16_t>(bits(raw, 0, 16));
    // Must come last: it reads reglist and block_load, which are set above.
    mark_block_pc_load(d);
}

// Multiply and swap space (I clear, bits 4-7 = 1001). False when the
// encoding belongs to the halfword test instead.
bool arm_multiply_or_swap(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    const bool b23 = bit(raw, 23);
    const bool b24 = bit(raw, 24);
    if (b23 && !b24) {
        // Bits 21-22 run through umull, umlal, smull and smlal in the order of the op constants,
        // so the value 2 selects smull.
        d.op = static_cast<uint16_t>(kOpUmull + bits(raw, 21, 2));
    } else if (!b23 && !b24) {
        d.op = bit(raw, 21) ? kOpMla : kOpMul;
    } else if (b24 && !b23 && !bit(raw, 20) && !bit(raw, 21)) {
        d.op = bit(raw, 22) ? kOpSwpb : kOpSwp;
        // Swap returns early because its register fields differ from the multiplies': here Rd is
        // in bits 12-15 and Rn in 16-19, while a multiply has them the other way round.
        d.rn = static_cast<uint8_t>(bits(raw, 16, 4));
        d.rd = static_cast<uint8_t>(bits(raw, 12, 4));
        d.rm = static_cast<uint8_t>(bits(raw, 0, 4));
        return true;
    } else {
        return false;
    }
    d.set_flags = bit(raw, 20);
    // For the long multiplies `rd` is the high half of the result and `rn` the low half; for mla
    // `rn` is the value added.
    d.rd = static_cast<uint8_t>(bits(raw, 16, 4));
    d.rn = static_cast<uint8_t>(bits(raw, 12, 4));
    d.rs = static_cast<uint8_t>(bits(raw, 8, 4));
    d.rm = static_cast<uint8_t>(bits(raw, 0, 4));
    return true;
}

DecodedInsn arm_halfword(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    const uint32_t sh = bits(raw, 5, 2);
    if (bit(raw, 20)) {
        // Indexed by bits 5-6. Code 0 belongs to the multiply and swap space, so an encoding
        // refused there ends as undefined here.
        static constexpr uint16_t kLoadOps[4] = {kOpUnd, kOpLdrh, kOpLdrsb, kOpLdrsh};
        d.op = kLoadOps[sh];
    } else {
        d.op = sh == 1 ? kOpStrh : kOpUnd;
    }
    if (d.op == kOpUnd) return make_undefined(d);
    d.rd = static_cast<uint8_t>(bits(raw, 12, 4));
    d.xfer_rn = static_cast<uint8_t>(bits(raw, 16, 4));
    d.xfer_pre = bit(raw, 24);
    d.xfer_up = bit(raw, 23);
    // Post-indexing writes the base back by definition, so the flag is set for it whatever bit 21
    // says.
    d.xfer_writeback = bit(raw, 21) || !d.xfer_pre;
    d.offset_is_reg = !bit(raw, 22);
    if (d.offset_is_reg) {
        d.offset_reg.reg = static_cast<uint8_t>(bits(raw, 0, 4));
    } else {
        // The 8-bit offset is split around the fixed bits 4-7: a high nibble of 0xA and a low
        // nibble of 0x4 give 0xA4.
        d.offset_imm = (bits(raw, 8, 4) << 4) | bits(raw, 0, 4);
    }
    return d;
}

// mrs/msr live in the compare opcodes with S clear. False otherwise.
bool arm_psr_transfer(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    // With S set these opcodes are the real compares, which arm_data_processing handles.
    if (bit(raw, 20)) return false;
    const uint32_t opcode = bits(raw, 21, 4);
    // The two opcodes differ only in raw bit 22, which selects the SPSR; the same holds for 9 and
    // 11 below.
    if (opcode == 8 || opcode == 10) {
        d.op = kOpMrs;
        d.rd = static_cast<uint8_t>(bits(raw, 12, 4));
        d.psr_is_spsr = bit(raw, 22);
        return true;
    }
    if (opcode == 9 || opcode == 11) {
        d.op = kOpMsr;
        d.msr_mask = static_cast<uint8_t>(bits(raw, 16, 4));
        d.psr_is_spsr = bit(raw, 22);
        if (bit(raw, 25)) {
            d.op2 = arm_rotated_imm(raw);
        } else {
            set_plain_reg(d.op2, static_cast<uint8_t>(bits(raw, 0, 4)));
        }
        return true;
    }
    return false;
}

void arm_data_processing(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    // The opcode field and the op constants share one order, so an offset is the whole mapping:
    // opcode 13 plus 1 gives 14, mov.
    d.op = static_cast<uint16_t>(bits(raw, 21, 4) + kOpAnd);
    d.set_flags = bit(raw, 20);
    d.rn = static_cast<uint8_t>(bits(raw, 16, 4));
    d.rd = static_cast<uint8_t>(bits(raw, 12, 4));
    d.op2 = arm_shifter_operand(raw);
    // Compares write no register, so 15 in their Rd field is not a jump.
    const bool compare = d.op >= kOpTst && d.op <= kOpCmn;
    if (d.rd == 15 && !compare) set_data_pc_write(d);
}

DecodedInsn arm_class_00(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    if (!bit(raw, 25)) {
        // The order of tests settles the overlaps. With bit 25 clear, bits 4 and 7 both set do not
        // form a shifter operand, so multiplies, swaps and halfword transfers must be taken out
        // before the status transfers and the data-processing ops, which accept whatever is left.
        if (bits(raw, 4, 4) == 0x9 && arm_multiply_or_swap(d)) return d;
        if (bit(raw, 4) && bit(raw, 7)) return arm_halfword(d);
    }
    if (arm_psr_transfer(d)) return d;
    arm_data_processing(d);
    return d;
}

void arm_single_transfer(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    const bool load = bit(raw, 20);
    const bool byte = bit(raw, 22);
    // ldr, str, ldrb and strb have consecutive numbers, so the two bits add up to the op: a byte
    // store is kOpLdr + 1 + 2, strb. The Thumb decoders use the same sum.
    d.op = static_cast<uint16_t>(kOpLdr + (load ? 0 : 1) + (byte ? 2 : 0));
    d.rd = static_cast<uint8_t>(bits(raw, 12, 4));
    d.xfer_rn = static_cast<uint8_t>(bits(raw, 16, 4));
    d.xfer_pre = bit(raw, 24);
    d.xfer_up = bit(raw, 23);
    d.xfer_writeback = bit(raw, 21) || !d.xfer_pre;
    d.xfer_byte = byte;
    d.offset_is_reg = bit(raw, 25);
    if (d.offset_is_reg) {
        // Bit 4 is clear here because decode_arm has turned away register offsets with it set; the
        // shift amount is therefore an immediate.
        d.offset_reg = arm_imm_shifted_reg(raw);
    } else {
        d.offset_imm = bits(raw, 0, 12);
    }
    if (load && d.rd == 15) set_data_pc_write(d);
}

// ---- Thumb ----

uint8_t lo3(uint32_t raw, unsigned at)
{
    return static_cast<uint8_t>(bits(raw, at, 3));
}

void thumb_shift_imm(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    // Thumb shifts become a flag-setting mov with a shifted operand, so they need no ops of their
    // own. Shift code 3 is add/subtract and has been sent elsewhere by thumb_group_0_3.
    d.op = kOpMov;
    d.set_flags = true;
    d.rd = lo3(raw, 0);
    d.op2.is_reg = true;
    d.op2.reg.reg = lo3(raw, 3);
    d.op2.reg.shift_type = static_cast<uint8_t>(bits(raw, 11, 2));
    d.op2.reg.amount = static_cast<uint8_t>(bits(raw, 6, 5));
}

void thumb_add_sub(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    d.op = bit(raw, 9) ? kOpSub : kOpAdd;
    d.set_flags = true;
    d.rd = lo3(raw, 0);
    d.rn = lo3(raw, 3);
    if (bit(raw, 10)) {
        set_imm(d.op2, bits(raw, 6, 3));
    } else {
        set_plain_reg(d.op2, lo3(raw, 6));
    }
}

void thumb_imm8(DecodedInsn& d)
{
    static constexpr uint16_t kOps[4] = {kOpMov, kOpCmp, kOpAdd, kOpSub};
    const uint32_t raw = d.raw;
    d.op = kOps[bits(raw, 11, 2)];
    d.set_flags = true;
    d.rd = d.rn = lo3(raw, 8);
    set_imm(d.op2, bits(raw, 0, 8));
}

void thumb_alu(DecodedInsn& d)
{
    // Entries 2, 3, 4 and 7 are shifts written as mov, and 9 is NEG written as rsb. These and MUL
    // need their operands rearranged in the switch below; the others use Rd and Rs as set up
    // before it.
    static constexpr uint16_t kOps[16] = {
        kOpAnd, kOpEor, kOpMov, kOpMov, kOpMov, kOpAdc, kOpSbc, kOpMov,
        kOpTst, kOpRsb, kOpCmp, kOpCmn, kOpOrr, kOpMul, kOpBic, kOpMvn,
    };
    const uint32_t raw = d.raw;
    const uint32_t sel = bits(raw, 6, 4);
    const uint8_t rd = lo3(raw, 0);
    const uint8_t rs = lo3(raw, 3);
    d.op = kOps[sel];
    d.set_flags = true;
    d.rd = d.rn = rd;
    set_plain_reg(d.op2, rs);
    switch (sel) {
    case 2:
    case 3:
    case 4:
    case 7: {  // LSL, LSR, ASR, ROR by register
        static constexpr uint8_t kTypes[8] = {0, 0, kShiftLsl, kShiftLsr, kShiftAsr, 0, 0, kShiftRor};
        // The value shifted is the old Rd, and Rs supplies the amount, so the operand set above is
        // turned round.
        d.op2.reg.reg = rd;
        d.op2.reg.shift_type = kTypes[sel];
        d.op2.reg.by_reg = true;
        d.op2.reg.amount = rs;
        break;
    }
    case 9:  // NEG: rsb Rd, Rs, #0
        d.rn = rs;
        set_imm(d.op2, 0);
        break;
    case 13:  // MUL Rd, Rs: Rd = Rs * Rd
        d.rm = rd;
        d.rs = rs;
        break;
    default: break;
    }
}

void thumb_hi_reg(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    const uint32_t sel = bits(raw, 8, 2);
    const uint8_t rm = static_cast<uint8_t>(bits(raw, 3, 4));
    if (sel == 3) {
        d.op = kOpBx;
        d.rm = rm;
        d.exchange = true;
        d.writes_pc = true;
        d.indirect = true;
        // BX LR is taken as a return; a jump through another register is just an indirect jump.
        d.is_return = rm == 14;
        return;
    }
    static constexpr uint16_t kOps[3] = {kOpAdd, kOpCmp, kOpMov};
    d.op = kOps[sel];
    // Unlike the low-register forms, add and mov leave the flags alone here; cmp alone sets them.
    d.set_flags = sel == 1;
    // Bit 7 is the top bit of the register number: 1 with low bits 5 gives R13.
    d.rd = d.rn = static_cast<uint8_t>((bit(raw, 7) ? 8 : 0) + bits(raw, 0, 3));
    set_plain_reg(d.op2, rm);
    if (sel != 1 && d.rd == 15) set_data_pc_write(d);
}

// Pre-indexed, upward, no writeback: every Thumb single transfer.
void thumb_xfer(DecodedInsn& d, uint16_t op, uint8_t rd, uint8_t base)
{
    d.op = op;
    d.rd = rd;
    d.xfer_rn = base;
    d.xfer_pre = true;
    d.xfer_up = true;
    d.xfer_byte = op == kOpLdrb || op == kOpStrb;
}

void thumb_xfer_imm(DecodedInsn& d, uint16_t op, uint8_t rd, uint8_t base, uint32_t offset)
{
    thumb_xfer(d, op, rd, base);
    d.offset_imm = offset;
}

void thumb_xfer_reg(DecodedInsn& d, uint16_t op)
{
    thumb_xfer(d, op, lo3(d.raw, 0), lo3(d.raw, 3));
    d.offset_is_reg = true;
    d.offset_reg.reg = lo3(d.raw, 6);
}

void thumb_reg_offset(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    if (!bit(raw, 9)) {
        const bool load = bit(raw, 11);
        const bool byte = bit(raw, 10);
        thumb_xfer_reg(d, static_cast<uint16_t>(kOpLdr + (load ? 0 : 1) + (byte ? 2 : 0)));
        return;
    }
    // Indexed by bits 10-11, whose order does not follow the op constants, so a table is needed
    // instead of the sum used above.
    static constexpr uint16_t kOps[4] = {kOpStrh, kOpLdrsb, kOpLdrh, kOpLdrsh};
    thumb_xfer_reg(d, kOps[bits(raw, 10, 2)]);
}

void thumb_imm_offset(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    const bool load = bit(raw, 11);
    const bool byte = bit(raw, 12);
    const uint16_t op = static_cast<uint16_t>(kOpLdr + (load ? 0 : 1) + (byte ? 2 : 0));
    // The field counts units of the access size: 5 means 20 bytes for a word and 5 for a byte.
    const uint32_t offset = bits(raw, 6, 5) * (byte ? 1u : 4u);
    thumb_xfer_imm(d, op, lo3(raw, 0), lo3(raw, 3), offset);
}

void thumb_block(DecodedInsn& d, bool load, uint8_t base, uint16_t list, bool pre, bool up)
{
    d.op = load ? kOpLdm : kOpStm;
    d.block_rn = base;
    d.block_pre = pre;
    d.block_up = up;
    d.block_writeback = true;
    d.block_load = load;
    d.reglist = list;
    mark_block_pc_load(d);
}

DecodedInsn thumb_misc(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    if (bits(raw, 8, 8) == 0xB0) {  // add/sub sp, #imm
        d.op = bit(raw, 7) ? kOpSub : kOpAdd;
        d.rd = d.rn = 13;
        set_imm(d.op2, bits(raw, 0, 7) * 4u);
        return d;
    }
    if (bits(raw, 9, 2) == 2) {  // push/pop
        const bool pop = bit(raw, 11);
        uint16_t list = static_cast<uint16_t>(bits(raw, 0, 8));
        // The extra bit names LR in a push but PC in a pop: 0xB510 gives the list 0x4010, 0xBD10
        // gives 0x8010. The latter makes mark_block_pc_load flag the pop as a return.
        if (bit(raw, 8)) list = static_cast<uint16_t>(list | (pop ? 0x8000u : 0x4000u));
        // A push decrements before storing and a pop increments after loading, hence the opposite
        // `pre` and `up`.
        thumb_block(d, pop, 13, list, !pop, pop);
        return d;
    }
    return make_undefined(d);
}

DecodedInsn thumb_cond_branch_or_swi(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    const uint32_t cond = bits(raw, 8, 4);
    if (cond == 0xF) {
        d.op = kOpSwi;
        d.swi_comment = bits(raw, 0, 8);
        return d;
    }
    d.op = kOpB;
    d.cond = static_cast<uint8_t>(cond);
    // The PC reads 4 bytes ahead in Thumb, and the field counts halfwords: 0xD0FE at 0x08000100
    // gives 0x08000100 + 4 - 4, a branch to itself.
    d.branch_target = d.address + 4u + (sign_extend(raw, 8) << 1);
    d.writes_pc = true;
    return d;
}

DecodedInsn thumb_long_branch(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    switch (bits(raw, 11, 2)) {
    case 0:  // unconditional branch
        d.op = kOpB;
        d.branch_target = d.address + 4u + (sign_extend(raw, 11) << 1);
        d.writes_pc = true;
        return d;
    case 2:  // BL, high half
        d.op = kOpBlHi;
        // Not a final target but the upper part of one, PC plus the high offset; the low half of
        // the pair supplies the rest.
        d.branch_target = d.address + 4u + (sign_extend(raw, 11) << 12);
        break;
    case 3:  // BL, low half
        d.op = kOpBlLo;
        // The low half cannot know its target alone, so swi_comment is reused to carry its byte
        // offset, 0 to 4094.
        d.swi_comment = bits(raw, 0, 11) * 2u;
        break;
    default: return make_undefined(d);
    }
    // Both halves of a BL carry the same call flags; `op` tells them apart.
    d.link = true;
    d.writes_pc = true;
    d.is_call = true;
    return d;
}

DecodedInsn thumb_group_0_3(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    switch (bits(raw, 13, 3)) {
    case 0:
        if (bits(raw, 11, 2) == 3)
            thumb_add_sub(d);
        else
            thumb_shift_imm(d);
        return d;
    case 1: thumb_imm8(d); return d;
    case 2:
        // The tests peel off 0x4000-0x43FF (ALU), 0x4400-0x47FF (high registers) and 0x4800-0x4FFF
        // (PC-relative load), which leaves 0x5000-0x5FFF for register offsets.
        if (bits(raw, 10, 6) == 0x10)
            thumb_alu(d);
        else if (bits(raw, 10, 6) == 0x11)
            thumb_hi_reg(d);
        else if (bits(raw, 11, 5) == 0x09)
            thumb_xfer_imm(d, kOpLdr, lo3(raw, 8), 15, bits(raw, 0, 8) * 4u);
        else
            thumb_reg_offset(d);
        return d;
    default: thumb_imm_offset(d); return d;
    }
}

DecodedInsn thumb_group_4_7(DecodedInsn& d)
{
    const uint32_t raw = d.raw;
    switch (bits(raw, 12, 4)) {
    case 0x8:
        thumb_xfer_imm(d, bit(raw, 11) ? kOpLdrh : kOpStrh, lo3(raw, 0), lo3(raw, 3), bits(raw, 6, 5) * 2u);
        return d;
    case 0x9: thumb_xfer_imm(d, bit(raw, 11) ? kOpLdr : kOpStr, lo3(raw, 8), 13, bits(raw, 0, 8) * 4u); return d;
    case 0xA:
        d.op = kOpAdd;
        d.rd = lo3(raw, 8);
        d.rn = bit(raw, 11) ? 13 : 15;
        set_imm(d.op2, bits(raw, 0, 8) * 4u);
        return d;
    case 0xB: return thumb_misc(d);
    case 0xC: thumb_block(d, bit(raw, 11), lo3(raw, 8), static_cast<uint16_t>(bits(raw, 0, 8)), false, true); return d;
    case 0xD: return thumb_cond_branch_or_swi(d);
    default: return thumb_long_branch(d);
    }
}

}  // namespace

DecodedInsn decode_arm(uint32_t raw, uint32_t address)
{
    DecodedInsn d = make_base(raw, address, false);
    // BX lies inside the data-processing space, where arm_psr_transfer would read it as msr
    // (opcode 9 with S clear), so it has to be matched first. The mask leaves out the condition
    // and Rm.
    if ((raw & 0x0FFFFFF0u) == 0x012FFF10u) {
        d.op = kOpBx;
        d.rm = static_cast<uint8_t>(bits(raw, 0, 4));
        d.exchange = true;
        d.writes_pc = true;
        d.indirect = true;
        d.is_return = d.rm == 14;
        return d;
    }
    if (bits(raw, 25, 3) == 0x5) {
        arm_branch(d);
        return d;
    }
    if (bits(raw, 24, 4) == 0xF) {
        d.op = kOpSwi;
        d.swi_comment = bits(raw, 0, 24);
        return d;
    }
    if (bits(raw, 25, 3) == 0x4) {
        arm_block(d);
        return d;
    }
    switch (bits(raw, 26, 2)) {
    case 0: return arm_class_00(d);
    case 1:
        if (bit(raw, 25) && bit(raw, 4)) break;  // architecturally undefined
        arm_single_transfer(d);
        return d;
    default: break;  // coprocessor space
    }
    return make_undefined(d);
}

DecodedInsn decode_thumb(uint16_t raw, uint32_t address)
{
    DecodedInsn d = make_base(raw, address, true);
    if (bits(raw, 15, 1) == 0) return thumb_group_0_3(d);
    return thumb_group_4_7(d);
}

const char* cond_name(uint8_t cond)
{
    static constexpr const char* kNames[16] = {
        "eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "", "nv",
    };
    return cond < 16 ? kNames[cond] : "??";
}

const char* op_name(uint16_t op)
{
    // Indexed by op number, so the order must follow the op constants exactly.
    static constexpr const char* kNames[kOpCount] = {
        "UND",   "and",  "eor", "sub",  "rsb",   "add",   "adc",   "sbc",   "rsc",   "tst", "teq",
        "cmp",   "cmn",  "orr", "mov",  "bic",   "mvn",   "b",     "bl",    "bx",    "blx", "bl.hi",
        "bl.lo", "ldr",  "str", "ldrb", "strb",  "ldrh",  "strh",  "ldrsb", "ldrsh", "ldm", "stm",
        "swp",   "swpb", "mul", "mla",  "umull", "umlal", "smull", "smlal", "swi",   "mrs", "msr",
    };
    return op < kOpCount ? kNames[op] : "?";
}

const char* shift_name(uint8_t shift_type)
{
    // The encodings have four shift types; the fifth name serves the RRX type made by
    // arm_imm_shifted_reg.
    static constexpr const char* kNames[5] = {"lsl", "lsr", "asr", "ror", "rrx"};
    return shift_type < 5 ? kNames[shift_type] : "?";
}

uint32_t arm_mul_cycles(uint32_t rs_value, bool signed_rule, uint32_t extra)
{
    uint32_t m = 4;
    if (signed_rule) {
        // Early termination when the top bits are all zeros or all ones.
        const auto fits = [rs_value](unsigned shift) {
            const uint32_t top = rs_value >> shift;
            // A multiplier counts as short if the bits above `shift` merely repeat 0 or 1.
            // 0xFFFFFF80 has all ones above bit 7, so it takes one cycle here but four under the
            // unsigned rule; 0x1234 takes two under both.
            return top == 0 || top == (0xFFFFFFFFu >> shift);
        };
        m = fits(8) ? 1 : fits(16) ? 2 : fits(24) ? 3 : 4;
    } else {
        m = rs_value < 0x100u ? 1 : rs_value < 0x10000u ? 2 : rs_value < 0x1000000u ? 3 : 4;
    }
    return m + extra;
}

}  // namespace armv4t
