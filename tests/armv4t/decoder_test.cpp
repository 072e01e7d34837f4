/*
 * Checks the ARM and Thumb decoders in two ways: tables of chosen encodings compared field by
 * field, and sweeps over many encodings checked against rules that hold for any record. A table
 * row names only the fields that differ from a default DecodedInsn; the test adds address, mode
 * and raw word, decodes, and hands both records to expect_decoded. The sweeps use
 * expect_record_invariants instead, which needs no expected record except for undefined
 * instructions. The remaining tests fix the names, cycle counts and multiply timing, including the
 * answers for values out of range.
 */
#include "armv4t/decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace armv4t {
namespace {

// The address of a row that gives none; expected branch targets are written relative to it.
constexpr uint32_t kBase = 0x08000000;

// With the default arguments this is a plain register, which the decoder reports as LSL by 0. The
// immediate fields keep their defaults and are still compared.
Operand2 reg_op(uint8_t reg, uint8_t type = kShiftLsl, uint8_t amount = 0)
{
    Operand2 op;
    op.is_reg = true;
    op.reg = ShiftedRegister{.reg = reg, .shift_type = type, .by_reg = false, .amount = amount};
    return op;
}

// When by_reg is set the amount field holds a register number, so reg_by_reg(2, kShiftLsl, 3)
// means r2 shifted by the contents of r3, not by 3.
Operand2 reg_by_reg(uint8_t reg, uint8_t type, uint8_t rs)
{
    Operand2 op = reg_op(reg, type, rs);
    op.reg.by_reg = true;
    return op;
}

// The value is the immediate after rotation. The carry is unchanged for a rotation of 0 and
// otherwise bit 31 of the value, so 0xF0000000 expects 1 and 0x3FC expects 0.
Operand2 imm_op(uint32_t value, uint32_t carry = kImmCarryUnchanged)
{
    Operand2 op;
    op.imm = value;
    op.imm_carry = carry;
    return op;
}

// Transfer offsets are shifted by an immediate at most, so by_reg stays false, as
// expect_record_invariants also demands.
ShiftedRegister off_reg(uint8_t reg, uint8_t type = kShiftLsl, uint8_t amount = 0)
{
    return ShiftedRegister{.reg = reg, .shift_type = type, .by_reg = false, .amount = amount};
}

void expect_shifted_reg(const ShiftedRegister& got, const ShiftedRegister& want, const char* what)
{
    // Names the operand in failure output, since the same four checks serve both op2 and the
    // transfer offset.
    SCOPED_TRACE(what);
    EXPECT_EQ(got.reg, want.reg);
    EXPECT_EQ(got.shift_type, want.shift_type);
    EXPECT_EQ(got.by_reg, want.by_reg);
    EXPECT_EQ(got.amount, want.amount);
}

// Every field, so a stray value in an unrelated field is caught too.
void expect_decoded(const DecodedInsn& got, const DecodedInsn& want)
{
// The argument is used both as a member path and as text, so nested members such as op2.imm work
// and a failure names its field. EXPECT rather than ASSERT lets one run show each field that
// differs.
#define CHECK_FIELD(f) EXPECT_EQ(got.f, want.f) << #f
    CHECK_FIELD(address);
    CHECK_FIELD(thumb);
    CHECK_FIELD(raw);
    CHECK_FIELD(cond);
    CHECK_FIELD(op);
    CHECK_FIELD(set_flags);
    CHECK_FIELD(rd);
    CHECK_FIELD(rn);
    CHECK_FIELD(rs);
    CHECK_FIELD(rm);
    CHECK_FIELD(op2.is_reg);
    CHECK_FIELD(op2.imm);
    CHECK_FIELD(op2.imm_carry);
    // Compared for immediate operands too, where the expected shifter is the default one.
    expect_shifted_reg(got.op2.reg, want.op2.reg, "op2.reg");
    CHECK_FIELD(xfer_rn);
    CHECK_FIELD(xfer_pre);
    CHECK_FIELD(xfer_up);
    CHECK_FIELD(xfer_writeback);
    CHECK_FIELD(xfer_byte);
    CHECK_FIELD(offset_is_reg);
    CHECK_FIELD(offset_imm);
    expect_shifted_reg(got.offset_reg, want.offset_reg, "offset_reg");
    CHECK_FIELD(block_rn);
    CHECK_FIELD(block_pre);
    CHECK_FIELD(block_up);
    CHECK_FIELD(block_user);
    CHECK_FIELD(block_writeback);
    CHECK_FIELD(block_load);
    CHECK_FIELD(reglist);
    CHECK_FIELD(branch_target);
    CHECK_FIELD(link);
    CHECK_FIELD(exchange);
    CHECK_FIELD(swi_comment);
    CHECK_FIELD(msr_mask);
    CHECK_FIELD(psr_is_spsr);
    CHECK_FIELD(writes_pc);
    CHECK_FIELD(is_call);
    CHECK_FIELD(is_return);
    CHECK_FIELD(indirect);
    CHECK_FIELD(pc_from_data);
    CHECK_FIELD(undefined);
#undef CHECK_FIELD
}

// `fill` sets the expected fields beyond address, thumb and raw; everything
// else is expected zero (cond: always).
struct DecodeCase {
    // A label for failure output; it is not parsed or compared with the decoder's names.
    const char* text;
    uint32_t raw;
    // A plain function pointer, which the lambdas convert to because they capture nothing.
    void (*fill)(DecodedInsn&);
    uint32_t address = kBase;
};

// clang-format off
const DecodeCase kArmCases[] = {
    // BX, matched before anything else whatever the condition
    {"bx lr", 0xE12FFF1E, [](DecodedInsn& d) {
        // Branching through r14 is what marks a return; the bxne r3 row has the same flags without
        // is_return.
        d.op = kOpBx; d.rm = 14; d.exchange = true; d.writes_pc = true; d.is_return = true; d.indirect = true;
    }},
    {"bxne r3", 0x112FFF13, [](DecodedInsn& d) {
        d.cond = kCondNe; d.op = kOpBx; d.rm = 3; d.exchange = true; d.writes_pc = true; d.indirect = true;
    }},
    {"bxnv lr", 0xF12FFF1E, [](DecodedInsn& d) {
        // Condition 15 is kept in the record and does not turn the instruction into an undefined
        // one.
        d.cond = kCondNv; d.op = kOpBx; d.rm = 14; d.exchange = true; d.writes_pc = true; d.is_return = true;
        d.indirect = true;
    }},

    // Branches: address + 8 + offset * 4
    {"b +0xc0", 0xEA00002E, [](DecodedInsn& d) { d.op = kOpB; d.branch_target = kBase + 0xC0; d.writes_pc = true; }},
    {"bl -8", 0xEBFFFFFC, [](DecodedInsn& d) {
        // The 24-bit offset 0xFFFFFC is -4 words, so the target is 8 - 16 = -8 from the
        // instruction.
        d.op = kOpBl; d.branch_target = kBase - 8; d.link = true; d.writes_pc = true; d.is_call = true;
    }},
    {"blgt +0x1000", 0xCB0003FE, [](DecodedInsn& d) {
        // 0x3FE words are 0xFF8 bytes, and adding 8 gives 0x1000.
        d.cond = kCondGt; d.op = kOpBl; d.branch_target = kBase + 0x1000; d.link = true; d.writes_pc = true;
        d.is_call = true;
    }},
    {"b -8 at 0 wraps", 0xEAFFFFFC, [](DecodedInsn& d) {
        // At address 0 the sum 0 + 8 - 16 wraps modulo 2^32 instead of being clamped.
        d.op = kOpB; d.branch_target = 0xFFFFFFF8; d.writes_pc = true;
    }, 0},
    {"swi 0x123456", 0xEF123456, [](DecodedInsn& d) { d.op = kOpSwi; d.swi_comment = 0x123456; }},

    // Block transfers
    {"ldmia r0, {}", 0xE8900000, [](DecodedInsn& d) {
        // An empty list still counts as loading the pc, so the flow flags are set while reglist
        // stays 0 as encoded. The matching empty store sets none of them.
        d.op = kOpLdm; d.block_rn = 0; d.block_up = true; d.block_load = true; d.reglist = 0; d.writes_pc = true;
        d.is_return = true; d.indirect = true; d.pc_from_data = true;
    }},
    {"stmia r0, {}", 0xE8800000, [](DecodedInsn& d) { d.op = kOpStm; d.block_up = true; }},
    {"ldmia sp!, {r4-r6, pc}", 0xE8BD8070, [](DecodedInsn& d) {
        // List bit 15 is the pc, which makes this load a return. 0x8070 is bits 4 to 6 and bit 15.
        d.op = kOpLdm; d.block_rn = 13; d.block_up = true; d.block_writeback = true; d.block_load = true;
        d.reglist = 0x8070; d.writes_pc = true; d.is_return = true; d.indirect = true; d.pc_from_data = true;
    }},
    {"stmdb sp!, {r4-r6, lr}", 0xE92D4070, [](DecodedInsn& d) {
        // Storing lr, list bit 14, has no effect on control flow, so no flow flag is expected.
        d.op = kOpStm; d.block_rn = 13; d.block_pre = true; d.block_writeback = true; d.reglist = 0x4070;
    }},
    {"ldmia r1, {r2}^", 0xE8D10004, [](DecodedInsn& d) {
        // The caret is bit 22 and is reported as block_user whether or not the pc is in the list.
        d.op = kOpLdm; d.block_rn = 1; d.block_up = true; d.block_user = true; d.block_load = true;
        d.reglist = 0x0004;
    }},
    {"stmdb r0, {pc}", 0xE9008000, [](DecodedInsn& d) { d.op = kOpStm; d.block_pre = true; d.reglist = 0x8000; }},

    // Multiplies: RdHi in rd, RdLo in rn
    {"umull r0, r1, r2, r3", 0xE0810392, [](DecodedInsn& d) {
        // Bits 16-19 hold the high result register and bits 12-15 the low one, so the assembler
        // order r0, r1 becomes rn = 0, rd = 1.
        d.op = kOpUmull; d.rd = 1; d.rn = 0; d.rs = 3; d.rm = 2;
    }},
    {"umlals r4, r5, r6, r7", 0xE0B54796, [](DecodedInsn& d) {
        // Bit 20 is set here, the one row of the four long multiplies that expects set_flags.
        d.op = kOpUmlal; d.set_flags = true; d.rd = 5; d.rn = 4; d.rs = 7; d.rm = 6;
    }},
    {"smull r0, r1, r2, r3", 0xE0C10392, [](DecodedInsn& d) {
        d.op = kOpSmull; d.rd = 1; d.rn = 0; d.rs = 3; d.rm = 2;
    }},
    {"smlal r8, r9, r10, r11", 0xE0E98B9A, [](DecodedInsn& d) {
        // Four different registers, so swapping any two of the fields would show.
        d.op = kOpSmlal; d.rd = 9; d.rn = 8; d.rs = 11; d.rm = 10;
    }},
    {"mul r0, r1, r2", 0xE0000291, [](DecodedInsn& d) { d.op = kOpMul; d.rd = 0; d.rn = 0; d.rs = 2; d.rm = 1; }},
    {"mul with bit 22 set", 0xE0400291, [](DecodedInsn& d) { d.op = kOpMul; d.rd = 0; d.rn = 0; d.rs = 2; d.rm = 1; }},
    {"mlas r3, r4, r5, r6", 0xE0336594, [](DecodedInsn& d) {
        // The short multiplies take rd from bits 16-19 and the addend rn from bits 12-15, here 3
        // and 6. The addend is the last operand in assembler order.
        d.op = kOpMla; d.set_flags = true; d.rd = 3; d.rn = 6; d.rs = 5; d.rm = 4;
    }},
    {"mul pc, r1, r2", 0xE00F0291, [](DecodedInsn& d) { d.op = kOpMul; d.rd = 15; d.rs = 2; d.rm = 1; }},

    // Swaps
    {"swp r0, r1, [r2]", 0xE1020091, [](DecodedInsn& d) { d.op = kOpSwp; d.rd = 0; d.rn = 2; d.rm = 1; }},
    {"swpb r3, r4, [r5]", 0xE1453094, [](DecodedInsn& d) { d.op = kOpSwpb; d.rd = 3; d.rn = 5; d.rm = 4; }},

    // Halfword transfers: immediate split over bits 8-11 and 0-3
    {"ldrh r0, [r1, #0x34]", 0xE1D103B4, [](DecodedInsn& d) {
        // The offset is 3 from bits 8-11 above 4 from bits 0-3, giving 0x34; the 0xB between them
        // belongs to the opcode.
        d.op = kOpLdrh; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 0x34;
    }},
    {"ldrh pc, [r0]", 0xE1D0F0B0, [](DecodedInsn& d) {
        // A halfword load into r15 is expected without the pc flags, unlike the ldr and ldrb rows
        // further down.
        d.op = kOpLdrh; d.rd = 15; d.xfer_rn = 0; d.xfer_pre = true; d.xfer_up = true;
    }},
    {"strh r2, [r3, -r4]!", 0xE12320B4, [](DecodedInsn& d) {
        // Subtraction shows as xfer_up left false, and the offset register carries no shift in
        // this form.
        d.op = kOpStrh; d.rd = 2; d.xfer_rn = 3; d.xfer_pre = true; d.xfer_writeback = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(4);
    }},
    {"ldrsb r0, [r1], #-3", 0xE05100D3, [](DecodedInsn& d) {
        // Post-indexing implies writeback: bit 21 is clear in 0xE05100D3 and the flag is still
        // expected. The offset is stored as the magnitude 3, with xfer_up false for the minus
        // sign.
        d.op = kOpLdrsb; d.rd = 0; d.xfer_rn = 1; d.xfer_writeback = true; d.offset_imm = 3;
    }},
    {"ldrsh r5, [r6, r7]", 0xE19650F7, [](DecodedInsn& d) {
        // The signed loads leave xfer_byte false; the operation alone tells their width.
        d.op = kOpLdrsh; d.rd = 5; d.xfer_rn = 6; d.xfer_pre = true; d.xfer_up = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(7);
    }},

    // PSR transfers
    {"mrs r0, cpsr", 0xE10F0000, [](DecodedInsn& d) { d.op = kOpMrs; d.rd = 0; }},
    {"mrs r1, spsr", 0xE14F1000, [](DecodedInsn& d) { d.op = kOpMrs; d.rd = 1; d.psr_is_spsr = true; }},
    {"msr cpsr_fc, r0", 0xE129F000, [](DecodedInsn& d) { d.op = kOpMsr; d.op2 = reg_op(0); d.msr_mask = 0x9; }},
    {"msr spsr_f, #0xf0000000", 0xE368F20F, [](DecodedInsn& d) {
        // The rotate field 2 turns 0x0F right by 4 bits into 0xF0000000, and bit 31 of that is the
        // carry 1. Bit 22 selects the SPSR.
        d.op = kOpMsr; d.op2 = imm_op(0xF0000000, 1); d.msr_mask = 0x8; d.psr_is_spsr = true;
    }},
    {"msr cpsr_c, #0x1f", 0xE321F01F, [](DecodedInsn& d) { d.op = kOpMsr; d.op2 = imm_op(0x1F); d.msr_mask = 0x1; }},

    // Data processing: op = opcode + 1
    {"and r0, r1, r2", 0xE0010002, [](DecodedInsn& d) { d.op = kOpAnd; d.rd = 0; d.rn = 1; d.op2 = reg_op(2); }},
    {"eors r0, r1, #0xff", 0xE23100FF, [](DecodedInsn& d) {
        // A rotate field of 0 leaves the carry alone, hence imm_op without its second argument.
        d.op = kOpEor; d.set_flags = true; d.rd = 0; d.rn = 1; d.op2 = imm_op(0xFF);
    }},
    {"sub r2, r3, r4, lsl #3", 0xE0432184, [](DecodedInsn& d) {
        d.op = kOpSub; d.rd = 2; d.rn = 3; d.op2 = reg_op(4, kShiftLsl, 3);
    }},
    {"rsb r0, r1, #0", 0xE2610000, [](DecodedInsn& d) { d.op = kOpRsb; d.rd = 0; d.rn = 1; d.op2 = imm_op(0); }},
    {"add r0, r1, r2, lsl r3", 0xE0810312, [](DecodedInsn& d) {
        // Bit 4 selects a shift by register, so the 3 here is r3, whereas the sub row above has
        // the literal amount 3.
        d.op = kOpAdd; d.rd = 0; d.rn = 1; d.op2 = reg_by_reg(2, kShiftLsl, 3);
    }},
    {"adc r0, r1, r2, asr #31", 0xE0A10FC2, [](DecodedInsn& d) {
        // 31 is the largest amount the five-bit field can express.
        d.op = kOpAdc; d.rd = 0; d.rn = 1; d.op2 = reg_op(2, kShiftAsr, 31);
    }},
    {"sbc r0, r1, r2, ror r4", 0xE0C10472, [](DecodedInsn& d) {
        d.op = kOpSbc; d.rd = 0; d.rn = 1; d.op2 = reg_by_reg(2, kShiftRor, 4);
    }},
    {"sbc r0, r1, r2, ror r0 stays ror", 0xE0C10072, [](DecodedInsn& d) {
        // The zero is the number of r0, not a shift amount. The rule that turns ROR #0 into RRX
        // holds for immediate shifts, so the type must stay ROR.
        d.op = kOpSbc; d.rd = 0; d.rn = 1; d.op2 = reg_by_reg(2, kShiftRor, 0);
    }},
    {"rsc r0, r1, #0x3fc", 0xE2E10FFF, [](DecodedInsn& d) {
        // The rotate field 15 means 30 bits to the right, the same as 2 to the left: 0xFF becomes
        // 0x3FC. Bit 31 is clear, so the carry is 0 and not unchanged.
        d.op = kOpRsc; d.rd = 0; d.rn = 1; d.op2 = imm_op(0x3FC, 0);
    }},
    {"tst r0, #1", 0xE3100001, [](DecodedInsn& d) { d.op = kOpTst; d.set_flags = true; d.rn = 0; d.op2 = imm_op(1); }},
    {"teq r0, r1", 0xE1300001, [](DecodedInsn& d) { d.op = kOpTeq; d.set_flags = true; d.rn = 0; d.op2 = reg_op(1); }},
    {"cmp r0, r1", 0xE1500001, [](DecodedInsn& d) { d.op = kOpCmp; d.set_flags = true; d.rn = 0; d.op2 = reg_op(1); }},
    {"cmn r0, #4", 0xE3700004, [](DecodedInsn& d) { d.op = kOpCmn; d.set_flags = true; d.rn = 0; d.op2 = imm_op(4); }},
    {"orr r0, r1, r2, lsr #1", 0xE18100A2, [](DecodedInsn& d) {
        d.op = kOpOrr; d.rd = 0; d.rn = 1; d.op2 = reg_op(2, kShiftLsr, 1);
    }},
    {"bic r0, r0, #0x80000000", 0xE3C00102, [](DecodedInsn& d) {
        // 0x02 rotated right by 2 bits leaves bit 31 alone set, which is also the carry.
        d.op = kOpBic; d.rd = 0; d.rn = 0; d.op2 = imm_op(0x80000000, 1);
    }},
    {"mvn r0, #0", 0xE3E00000, [](DecodedInsn& d) { d.op = kOpMvn; d.rd = 0; d.op2 = imm_op(0); }},
    {"cmp r0, #0xf00000", 0xE350060F, [](DecodedInsn& d) {
        // 0x0F rotated right by 12 bits is 0x00F00000; the rotation is not 0, so the carry is a
        // definite 0.
        d.op = kOpCmp; d.set_flags = true; d.rn = 0; d.op2 = imm_op(0x00F00000, 0);
    }},
    {"mov pc, lr", 0xE1A0F00E, [](DecodedInsn& d) {
        // Moving lr into the pc is reported as an indirect jump from data and not as a return,
        // although bx lr is one.
        d.op = kOpMov; d.rd = 15; d.op2 = reg_op(14); d.writes_pc = true; d.indirect = true; d.pc_from_data = true;
    }},
    {"movs pc, lr", 0xE1B0F00E, [](DecodedInsn& d) {
        // Differs from the row above in set_flags alone.
        d.op = kOpMov; d.set_flags = true; d.rd = 15; d.op2 = reg_op(14); d.writes_pc = true; d.indirect = true;
        d.pc_from_data = true;
    }},
    {"add pc, pc, r0", 0xE08FF000, [](DecodedInsn& d) {
        // The pc as a source operand stays register 15; the decoder does not fold the address into
        // the operand.
        d.op = kOpAdd; d.rd = 15; d.rn = 15; d.op2 = reg_op(0); d.writes_pc = true; d.indirect = true;
        d.pc_from_data = true;
    }},
    {"cmp with rd field 15", 0xE350F000, [](DecodedInsn& d) {
        // The rd field is passed on as encoded, but a compare writes no register, so 15 must not
        // set writes_pc.
        d.op = kOpCmp; d.set_flags = true; d.rd = 15; d.rn = 0; d.op2 = imm_op(0);
    }},
    {"teq with rd field 15", 0xE130F001, [](DecodedInsn& d) {
        d.op = kOpTeq; d.set_flags = true; d.rd = 15; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"movs r0, r1, ror #0 is rrx", 0xE1B00061, [](DecodedInsn& d) {
        // ROR by an immediate 0 has its own shift type, so code using the record need not test for
        // it.
        d.op = kOpMov; d.set_flags = true; d.rd = 0; d.op2 = reg_op(1, kShiftRrx, 0);
    }},
    {"mov r0, r1, lsr #0 is lsr #32", 0xE1A00021, [](DecodedInsn& d) {
        // The amount stays 0 as encoded for LSR and ASR, so whoever applies the shift must read 0
        // as 32.
        d.op = kOpMov; d.rd = 0; d.op2 = reg_op(1, kShiftLsr, 0);
    }},
    {"mov r0, r1, asr #0 is asr #32", 0xE1A00041, [](DecodedInsn& d) {
        d.op = kOpMov; d.rd = 0; d.op2 = reg_op(1, kShiftAsr, 0);
    }},
    {"moveq r0, r0", 0x01A00000, [](DecodedInsn& d) { d.cond = kCondEq; d.op = kOpMov; d.op2 = reg_op(0); }},

    // Single transfers
    {"ldr r0, [r1, #-4]!", 0xE5310004, [](DecodedInsn& d) {
        // The stored offset is the magnitude 4; the minus sign is xfer_up left false.
        d.op = kOpLdr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_writeback = true; d.offset_imm = 4;
    }},
    {"ldr r0, [r1], #4", 0xE4910004, [](DecodedInsn& d) {
        // Bit 21 is clear in 0xE4910004, and writeback is expected because the form is
        // post-indexed.
        d.op = kOpLdr; d.rd = 0; d.xfer_rn = 1; d.xfer_up = true; d.xfer_writeback = true; d.offset_imm = 4;
    }},
    {"ldr r0, [r1]", 0xE5910000, [](DecodedInsn& d) {
        d.op = kOpLdr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true;
    }},
    {"ldr r0, [r1, #0xfff]", 0xE5910FFF, [](DecodedInsn& d) {
        // The largest offset of the 12-bit field, 4095, which is reported unscaled.
        d.op = kOpLdr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 0xFFF;
    }},
    {"ldr r0, [r1, -r2, lsl #2]", 0xE7110102, [](DecodedInsn& d) {
        d.op = kOpLdr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2, kShiftLsl, 2);
    }},
    {"str r0, [r1, r2, ror #0] is rrx", 0xE7810062, [](DecodedInsn& d) {
        // The shift rules of data processing apply to offsets too, so ROR #0 becomes RRX here as
        // well.
        d.op = kOpStr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2, kShiftRrx, 0);
    }},
    {"ldrb r0, [r1, #1]", 0xE5D10001, [](DecodedInsn& d) {
        // The byte width appears twice, in the operation and in xfer_byte, and both must agree.
        d.op = kOpLdrb; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.xfer_byte = true;
        d.offset_imm = 1;
    }},
    {"strb r0, [r1], -r2, asr #32", 0xE6410042, [](DecodedInsn& d) {
        // The amount 0 stands for 32 here too; the row combines it with a subtracted, post-indexed
        // offset.
        d.op = kOpStrb; d.rd = 0; d.xfer_rn = 1; d.xfer_writeback = true; d.xfer_byte = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2, kShiftAsr, 0);
    }},
    {"ldr pc, [sp], #4", 0xE49DF004, [](DecodedInsn& d) {
        // Popping the pc with a single load is not marked as a return, in contrast to a block load
        // with the pc in its list.
        d.op = kOpLdr; d.rd = 15; d.xfer_rn = 13; d.xfer_up = true; d.xfer_writeback = true; d.offset_imm = 4;
        d.writes_pc = true; d.indirect = true; d.pc_from_data = true;
    }},
    {"ldrb pc, [r0]", 0xE5D0F000, [](DecodedInsn& d) {
        // A byte load into r15 carries the same flow flags as a word load.
        d.op = kOpLdrb; d.rd = 15; d.xfer_pre = true; d.xfer_up = true; d.xfer_byte = true; d.writes_pc = true;
        d.indirect = true; d.pc_from_data = true;
    }},
    {"str pc, [r0]", 0xE580F000, [](DecodedInsn& d) { d.op = kOpStr; d.rd = 15; d.xfer_pre = true; d.xfer_up = true; }},

    // Not modelled: only the identity fields survive
    {"register form with bit 4 in the transfer space", 0xE6000010, [](DecodedInsn& d) { d.undefined = true; }},
    {"mcr", 0xEE000010, [](DecodedInsn& d) { d.undefined = true; }},
    {"stc", 0xEC000000, [](DecodedInsn& d) { d.undefined = true; }},
    {"cdp with condition", 0x0E000000, [](DecodedInsn& d) { d.cond = kCondEq; d.undefined = true; }},
    {"1001 with bits 23 and 24 (L set, sh 0)", 0xE1900090, [](DecodedInsn& d) { d.undefined = true; }},
    {"swp with bit 20 set", 0xE1100090, [](DecodedInsn& d) { d.undefined = true; }},
    {"halfword store with sh 2", 0xE14000D0, [](DecodedInsn& d) { d.undefined = true; }},
    {"halfword store with sh 3", 0xE1C010F0, [](DecodedInsn& d) { d.undefined = true; }},
};
// clang-format on

TEST(DecodeArm, TableOfEncodings)
{
    for (const DecodeCase& c : kArmCases) {
        SCOPED_TRACE(testing::Message() << c.text << " (0x" << std::hex << c.raw << ")");
        DecodedInsn want;
        // The row's function runs before the identity fields are set, so address, mode and raw
        // word come from the row itself and not from the lambda.
        c.fill(want);
        want.address = c.address;
        want.thumb = false;
        want.raw = c.raw;
        expect_decoded(decode_arm(c.raw, c.address), want);
    }
}

// clang-format off
const DecodeCase kThumbCases[] = {
    // Shift by immediate -> mov with a shifted register
    {"lsl r0, r1, #5", 0x0148, [](DecodedInsn& d) {
        // Thumb shifts have no operation of their own and become a flag-setting mov with a shifted
        // operand.
        d.op = kOpMov; d.set_flags = true; d.rd = 0; d.op2 = reg_op(1, kShiftLsl, 5);
    }},
    {"lsr r2, r3, #32", 0x081A, [](DecodedInsn& d) {
        // An encoded amount of 0 stands for 32, and the record keeps the 0 just as the ARM rows
        // do.
        d.op = kOpMov; d.set_flags = true; d.rd = 2; d.op2 = reg_op(3, kShiftLsr, 0);
    }},
    {"asr r4, r5, #1", 0x106C, [](DecodedInsn& d) {
        d.op = kOpMov; d.set_flags = true; d.rd = 4; d.op2 = reg_op(5, kShiftAsr, 1);
    }},
    {"lsl r0, r1, #0", 0x0008, [](DecodedInsn& d) { d.op = kOpMov; d.set_flags = true; d.rd = 0; d.op2 = reg_op(1); }},

    // Add/subtract, register and 3-bit immediate
    {"add r0, r1, r2", 0x1888, [](DecodedInsn& d) {
        d.op = kOpAdd; d.set_flags = true; d.rd = 0; d.rn = 1; d.op2 = reg_op(2);
    }},
    {"sub r3, r4, r5", 0x1B63, [](DecodedInsn& d) {
        d.op = kOpSub; d.set_flags = true; d.rd = 3; d.rn = 4; d.op2 = reg_op(5);
    }},
    {"add r0, r1, #7", 0x1DC8, [](DecodedInsn& d) {
        // The three-bit immediate has no rotation, so the carry is unchanged.
        d.op = kOpAdd; d.set_flags = true; d.rd = 0; d.rn = 1; d.op2 = imm_op(7);
    }},
    {"sub r2, r3, #1", 0x1E5A, [](DecodedInsn& d) {
        d.op = kOpSub; d.set_flags = true; d.rd = 2; d.rn = 3; d.op2 = imm_op(1);
    }},

    // 8-bit immediate
    {"mov r0, #0", 0x2000, [](DecodedInsn& d) {
        // In this format rd and rn are both taken from the one register field, even for mov, which
        // does not use rn.
        d.op = kOpMov; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = imm_op(0);
    }},
    {"cmp r1, #0xff", 0x29FF, [](DecodedInsn& d) {
        // The compare has rd filled in as well, so a nonzero rd does not mean that a register is
        // written.
        d.op = kOpCmp; d.set_flags = true; d.rd = 1; d.rn = 1; d.op2 = imm_op(0xFF);
    }},
    {"add r2, #3", 0x3203, [](DecodedInsn& d) {
        d.op = kOpAdd; d.set_flags = true; d.rd = 2; d.rn = 2; d.op2 = imm_op(3);
    }},
    {"sub r7, #200", 0x3FC8, [](DecodedInsn& d) {
        // 0xC8 is 200; the eight-bit immediate is not sign-extended.
        d.op = kOpSub; d.set_flags = true; d.rd = 7; d.rn = 7; d.op2 = imm_op(200);
    }},

    // ALU operations
    {"and r0, r1", 0x4008, [](DecodedInsn& d) {
        // The two-operand ALU forms name one register as both destination and first source, so rd
        // and rn are equal.
        d.op = kOpAnd; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"eor r0, r1", 0x4048, [](DecodedInsn& d) {
        d.op = kOpEor; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"lsl r2, r3", 0x409A, [](DecodedInsn& d) {
        // The register being shifted is the destination itself, and the amount comes from the
        // other operand, r3.
        d.op = kOpMov; d.set_flags = true; d.rd = 2; d.rn = 2; d.op2 = reg_by_reg(2, kShiftLsl, 3);
    }},
    {"lsr r2, r3", 0x40DA, [](DecodedInsn& d) {
        d.op = kOpMov; d.set_flags = true; d.rd = 2; d.rn = 2; d.op2 = reg_by_reg(2, kShiftLsr, 3);
    }},
    {"asr r2, r3", 0x411A, [](DecodedInsn& d) {
        d.op = kOpMov; d.set_flags = true; d.rd = 2; d.rn = 2; d.op2 = reg_by_reg(2, kShiftAsr, 3);
    }},
    {"adc r0, r1", 0x4148, [](DecodedInsn& d) {
        d.op = kOpAdc; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"sbc r0, r1", 0x4188, [](DecodedInsn& d) {
        d.op = kOpSbc; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"ror r2, r3", 0x41DA, [](DecodedInsn& d) {
        d.op = kOpMov; d.set_flags = true; d.rd = 2; d.rn = 2; d.op2 = reg_by_reg(2, kShiftRor, 3);
    }},
    {"tst r0, r1", 0x4208, [](DecodedInsn& d) {
        d.op = kOpTst; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"neg r0, r1", 0x4248, [](DecodedInsn& d) {
        // Negation becomes 0 minus the operand, a reverse subtract from 0, so here rn is the
        // source r1 and differs from rd.
        d.op = kOpRsb; d.set_flags = true; d.rd = 0; d.rn = 1; d.op2 = imm_op(0);
    }},
    {"cmp r0, r1", 0x4288, [](DecodedInsn& d) {
        d.op = kOpCmp; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"cmn r0, r1", 0x42C8, [](DecodedInsn& d) {
        d.op = kOpCmn; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"orr r0, r1", 0x4308, [](DecodedInsn& d) {
        d.op = kOpOrr; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"mul r2, r5", 0x436A, [](DecodedInsn& d) {
        // The product needs rm and rs as in ARM state, here r2 and r5, while op2 is filled with r5
        // as for the other ALU operations.
        d.op = kOpMul; d.set_flags = true; d.rd = 2; d.rn = 2; d.rs = 5; d.rm = 2; d.op2 = reg_op(5);
    }},
    {"bic r0, r1", 0x4388, [](DecodedInsn& d) {
        d.op = kOpBic; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},
    {"mvn r0, r1", 0x43C8, [](DecodedInsn& d) {
        // Here too rn repeats rd, although the ARM row for mvn leaves it 0.
        d.op = kOpMvn; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(1);
    }},

    // High registers and BX
    {"add r8, r1", 0x4488, [](DecodedInsn& d) { d.op = kOpAdd; d.rd = 8; d.rn = 8; d.op2 = reg_op(1); }},
    {"cmp r0, r9", 0x4548, [](DecodedInsn& d) {
        // Of the high-register operations the compare sets flags; the add and mov rows expect
        // set_flags false. Register 9 needs the extra high bit beside the three-bit field.
        d.op = kOpCmp; d.set_flags = true; d.rd = 0; d.rn = 0; d.op2 = reg_op(9);
    }},
    {"cmp pc, lr", 0x45F7, [](DecodedInsn& d) {
        // Register 15 in the rd field of a compare does not write the pc.
        d.op = kOpCmp; d.set_flags = true; d.rd = 15; d.rn = 15; d.op2 = reg_op(14);
    }},
    {"mov r0, r8", 0x4640, [](DecodedInsn& d) { d.op = kOpMov; d.rd = 0; d.rn = 0; d.op2 = reg_op(8); }},
    {"mov pc, lr", 0x46F7, [](DecodedInsn& d) {
        // As in ARM state, this is an indirect jump and not a return.
        d.op = kOpMov; d.rd = 15; d.rn = 15; d.op2 = reg_op(14); d.writes_pc = true; d.indirect = true;
        d.pc_from_data = true;
    }},
    {"add pc, r0", 0x4487, [](DecodedInsn& d) {
        d.op = kOpAdd; d.rd = 15; d.rn = 15; d.op2 = reg_op(0); d.writes_pc = true; d.indirect = true;
        d.pc_from_data = true;
    }},
    {"bx lr", 0x4770, [](DecodedInsn& d) {
        d.op = kOpBx; d.rm = 14; d.exchange = true; d.writes_pc = true; d.is_return = true; d.indirect = true;
    }},
    {"bx lr with bit 7 set", 0x47F0, [](DecodedInsn& d) {
        // Bit 7 is ignored, so this stays a plain bx: there is no link and it is not a call.
        d.op = kOpBx; d.rm = 14; d.exchange = true; d.writes_pc = true; d.is_return = true; d.indirect = true;
    }},
    {"bx r3", 0x4718, [](DecodedInsn& d) {
        d.op = kOpBx; d.rm = 3; d.exchange = true; d.writes_pc = true; d.indirect = true;
    }},
    {"bx pc", 0x4778, [](DecodedInsn& d) {
        // The target depends on the pc itself and is still reported as indirect, with no
        // branch_target worked out.
        d.op = kOpBx; d.rm = 15; d.exchange = true; d.writes_pc = true; d.indirect = true;
    }},

    // Loads and stores
    {"ldr r0, [pc, #12]", 0x4803, [](DecodedInsn& d) {
        // The field 3 counts words, giving 12. The base is reported as register 15, and the
        // literal's address is not computed by the decoder.
        d.op = kOpLdr; d.rd = 0; d.xfer_rn = 15; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 12;
    }},
    {"str r0, [r1, r2]", 0x5088, [](DecodedInsn& d) {
        d.op = kOpStr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2);
    }},
    {"strb r0, [r1, r2]", 0x5488, [](DecodedInsn& d) {
        // The register-offset forms expect pre-indexing, an added offset and no writeback.
        d.op = kOpStrb; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.xfer_byte = true;
        d.offset_is_reg = true; d.offset_reg = off_reg(2);
    }},
    {"ldr r0, [r1, r2]", 0x5888, [](DecodedInsn& d) {
        d.op = kOpLdr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2);
    }},
    {"ldrb r0, [r1, r2]", 0x5C88, [](DecodedInsn& d) {
        d.op = kOpLdrb; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.xfer_byte = true;
        d.offset_is_reg = true; d.offset_reg = off_reg(2);
    }},
    {"strh r0, [r1, r2]", 0x5288, [](DecodedInsn& d) {
        d.op = kOpStrh; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2);
    }},
    {"ldrsb r0, [r1, r2]", 0x5688, [](DecodedInsn& d) {
        // Like its ARM form, the signed byte load leaves xfer_byte false.
        d.op = kOpLdrsb; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2);
    }},
    {"ldrh r0, [r1, r2]", 0x5A88, [](DecodedInsn& d) {
        d.op = kOpLdrh; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2);
    }},
    {"ldrsh r0, [r1, r2]", 0x5E88, [](DecodedInsn& d) {
        d.op = kOpLdrsh; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_is_reg = true;
        d.offset_reg = off_reg(2);
    }},
    {"str r0, [r1, #4]", 0x6048, [](DecodedInsn& d) {
        d.op = kOpStr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 4;
    }},
    {"ldr r0, [r1, #124]", 0x6FC8, [](DecodedInsn& d) {
        // The five-bit field is scaled by the access size: 31 words are 124 bytes.
        d.op = kOpLdr; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 124;
    }},
    {"strb r0, [r1, #31]", 0x77C8, [](DecodedInsn& d) {
        // The same field value 31 stays 31 for a byte access.
        d.op = kOpStrb; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.xfer_byte = true;
        d.offset_imm = 31;
    }},
    {"ldrb r0, [r1, #1]", 0x7848, [](DecodedInsn& d) {
        d.op = kOpLdrb; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.xfer_byte = true;
        d.offset_imm = 1;
    }},
    {"strh r0, [r1, #2]", 0x8048, [](DecodedInsn& d) {
        d.op = kOpStrh; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 2;
    }},
    {"ldrh r0, [r1, #62]", 0x8FC8, [](DecodedInsn& d) {
        // Halfwords scale by 2, so 31 becomes 62.
        d.op = kOpLdrh; d.rd = 0; d.xfer_rn = 1; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 62;
    }},
    {"str r0, [sp, #8]", 0x9002, [](DecodedInsn& d) {
        d.op = kOpStr; d.rd = 0; d.xfer_rn = 13; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 8;
    }},
    {"ldr r1, [sp, #1020]", 0x99FF, [](DecodedInsn& d) {
        // The eight-bit field counts words, so its largest value 255 gives 1020.
        d.op = kOpLdr; d.rd = 1; d.xfer_rn = 13; d.xfer_pre = true; d.xfer_up = true; d.offset_imm = 1020;
    }},

    // Address generation and SP adjust: flags unchanged
    {"add r0, pc, #8", 0xA002, [](DecodedInsn& d) { d.op = kOpAdd; d.rd = 0; d.rn = 15; d.op2 = imm_op(8); }},
    {"add r1, sp, #16", 0xA904, [](DecodedInsn& d) { d.op = kOpAdd; d.rd = 1; d.rn = 13; d.op2 = imm_op(16); }},
    {"add sp, #12", 0xB003, [](DecodedInsn& d) { d.op = kOpAdd; d.rd = 13; d.rn = 13; d.op2 = imm_op(12); }},
    {"sub sp, #508", 0xB0FF, [](DecodedInsn& d) { d.op = kOpSub; d.rd = 13; d.rn = 13; d.op2 = imm_op(508); }},

    // Push/pop and multiple transfers
    {"push {r4, r5, lr}", 0xB530, [](DecodedInsn& d) {
        // Bit 8 of the push adds lr, which becomes list bit 14: 0x30 and 0x4000 make 0x4030.
        d.op = kOpStm; d.block_rn = 13; d.block_pre = true; d.block_writeback = true; d.reglist = 0x4030;
    }},
    {"push {r0}", 0xB401, [](DecodedInsn& d) {
        d.op = kOpStm; d.block_rn = 13; d.block_pre = true; d.block_writeback = true; d.reglist = 0x0001;
    }},
    {"pop {r4, pc}", 0xBD10, [](DecodedInsn& d) {
        // In a pop the same bit 8 stands for the pc, list bit 15, and turns the instruction into a
        // return.
        d.op = kOpLdm; d.block_rn = 13; d.block_up = true; d.block_writeback = true; d.block_load = true;
        d.reglist = 0x8010; d.writes_pc = true; d.is_return = true; d.indirect = true; d.pc_from_data = true;
    }},
    {"pop {r1}", 0xBC02, [](DecodedInsn& d) {
        d.op = kOpLdm; d.block_rn = 13; d.block_up = true; d.block_writeback = true; d.block_load = true;
        d.reglist = 0x0002;
    }},
    {"pop {} loads pc alone", 0xBC00, [](DecodedInsn& d) {
        // The list is left at 0 and the flow flags alone say that the pc is loaded, as for the
        // empty ARM ldm.
        d.op = kOpLdm; d.block_rn = 13; d.block_up = true; d.block_writeback = true; d.block_load = true;
        d.writes_pc = true; d.is_return = true; d.indirect = true; d.pc_from_data = true;
    }},
    {"ldmia r0!, {r1, r2}", 0xC806, [](DecodedInsn& d) {
        d.op = kOpLdm; d.block_rn = 0; d.block_up = true; d.block_writeback = true; d.block_load = true;
        d.reglist = 0x0006;
    }},
    {"stmia r3!, {r0, r7}", 0xC381, [](DecodedInsn& d) {
        // Bits 0 and 7 make 0x81. A Thumb block store through r3 expects writeback, as the load
        // above does.
        d.op = kOpStm; d.block_rn = 3; d.block_up = true; d.block_writeback = true; d.reglist = 0x0081;
    }},
    {"ldmia r0!, {} loads pc alone", 0xC800, [](DecodedInsn& d) {
        d.op = kOpLdm; d.block_up = true; d.block_writeback = true; d.block_load = true; d.writes_pc = true;
        d.is_return = true; d.indirect = true; d.pc_from_data = true;
    }},
    {"stmia r0!, {}", 0xC000, [](DecodedInsn& d) { d.op = kOpStm; d.block_up = true; d.block_writeback = true; }},

    // SWI and branches: address + 4 + offset * 2
    {"swi 0x12", 0xDF12, [](DecodedInsn& d) { d.op = kOpSwi; d.swi_comment = 0x12; }},
    {"beq +8", 0xD002, [](DecodedInsn& d) {
        // The offset 2 counts halfwords: 4 + 2 * 2 = 8.
        d.cond = kCondEq; d.op = kOpB; d.branch_target = kBase + 8; d.writes_pc = true;
    }},
    {"bne -4", 0xD1FC, [](DecodedInsn& d) {
        // 0xFC is -4 as a signed byte, so the target is 4 - 8 = -4.
        d.cond = kCondNe; d.op = kOpB; d.branch_target = kBase - 4; d.writes_pc = true;
    }},
    {"bne -4 at 2 wraps", 0xD1FC, [](DecodedInsn& d) {
        // 2 + 4 - 8 is -2, which wraps to 0xFFFFFFFE.
        d.cond = kCondNe; d.op = kOpB; d.branch_target = 0xFFFFFFFE; d.writes_pc = true;
    }, 2},
    {"condition 14 is always", 0xDE00, [](DecodedInsn& d) {
        // The condition field 14 gives an ordinary branch with the default condition, not an
        // undefined record. With offset 0 it goes to address + 4.
        d.op = kOpB; d.branch_target = kBase + 4; d.writes_pc = true;
    }},
    {"b +0x100", 0xE07E, [](DecodedInsn& d) { d.op = kOpB; d.branch_target = kBase + 0x100; d.writes_pc = true; }},
    {"b -0x800", 0xE400, [](DecodedInsn& d) { d.op = kOpB; d.branch_target = kBase + 4 - 0x800; d.writes_pc = true; }},
    {"bl.hi +0x1000", 0xF001, [](DecodedInsn& d) {
        // The first half of a long branch carries the upper offset bits, here 1 << 12, so the
        // target is only the partial sum.
        d.op = kOpBlHi; d.branch_target = kBase + 4 + 0x1000; d.link = true; d.writes_pc = true; d.is_call = true;
    }},
    {"bl.hi -0x1000", 0xF7FF, [](DecodedInsn& d) {
        d.op = kOpBlHi; d.branch_target = kBase + 4 - 0x1000; d.link = true; d.writes_pc = true; d.is_call = true;
    }},
    {"bl.hi -0x400000", 0xF400, [](DecodedInsn& d) {
        // 0x400 is the most negative value of the 11-bit field: -1024 << 12 is -0x400000.
        d.op = kOpBlHi; d.branch_target = kBase + 4 - 0x400000; d.link = true; d.writes_pc = true; d.is_call = true;
    }},
    {"bl.lo 0x7ff", 0xFFFF, [](DecodedInsn& d) {
        // The second half cannot know its target without the link register, so branch_target stays
        // 0 and swi_comment carries the byte offset, 0x7FF * 2 = 0xFFE.
        d.op = kOpBlLo; d.link = true; d.swi_comment = 0xFFE; d.writes_pc = true; d.is_call = true;
    }},
    {"bl.lo 0x001", 0xF801, [](DecodedInsn& d) {
        d.op = kOpBlLo; d.link = true; d.swi_comment = 0x002; d.writes_pc = true; d.is_call = true;
    }},

    // Not modelled
    {"11101 (blx suffix)", 0xE800, [](DecodedInsn& d) { d.undefined = true; }},
    {"bkpt", 0xBE00, [](DecodedInsn& d) { d.undefined = true; }},
    {"1011 0001", 0xB100, [](DecodedInsn& d) { d.undefined = true; }},
    {"1011 x11x", 0xB600, [](DecodedInsn& d) { d.undefined = true; }},
    {"1011 1010", 0xBA00, [](DecodedInsn& d) { d.undefined = true; }},
};
// clang-format on

TEST(DecodeThumb, TableOfEncodings)
{
    for (const DecodeCase& c : kThumbCases) {
        SCOPED_TRACE(testing::Message() << c.text << " (0x" << std::hex << c.raw << ")");
        DecodedInsn want;
        c.fill(want);
        want.address = c.address;
        want.thumb = true;
        want.raw = c.raw;
        // The table stores raw as 32 bits for both modes; Thumb rows use the low half, so the cast
        // loses nothing.
        expect_decoded(decode_thumb(static_cast<uint16_t>(c.raw), c.address), want);
    }
}

// Properties every record must have, whatever the encoding.
void expect_record_invariants(const DecodedInsn& d)
{
    EXPECT_LT(d.op, kOpCount);
    // The operation has a name and a cycle count, yet neither decoder may produce it.
    EXPECT_NE(d.op, kOpBlx);
    // Ties the flag to the operation in both directions, so code may test either one.
    EXPECT_EQ(d.undefined, d.op == kOpUnd);
    EXPECT_LT(d.cond, 16);
    EXPECT_LT(d.rd, 16);
    EXPECT_LT(d.rn, 16);
    EXPECT_LT(d.rs, 16);
    EXPECT_LT(d.rm, 16);
    EXPECT_LT(d.xfer_rn, 16);
    EXPECT_LT(d.block_rn, 16);
    // The comparison accepts the definite carries 0 and 1 and, as the upper limit, the unchanged
    // marker.
    EXPECT_LE(d.op2.imm_carry, kImmCarryUnchanged);
    EXPECT_LE(d.op2.reg.shift_type, kShiftRrx);
    EXPECT_FALSE(d.offset_reg.by_reg);
    // The implication runs one way: bx r3 writes the pc indirectly without being a return or
    // loading it from data.
    if (d.is_return || d.pc_from_data) {
        EXPECT_TRUE(d.writes_pc && d.indirect);
    }
    if (d.is_call) {
        EXPECT_TRUE(d.link && d.writes_pc);
    }
    // An undefined record may keep only address, mode, raw word and condition. Comparing with a
    // fresh record catches operand fields filled in before the decoder gave up.
    if (d.undefined) {
        DecodedInsn want;
        want.address = d.address;
        want.thumb = d.thumb;
        want.raw = d.raw;
        want.cond = d.cond;
        want.undefined = true;
        expect_decoded(d, want);
    }
}

TEST(DecodeThumb, EveryHalfwordGivesAConsistentRecord)
{
    for (uint32_t hw = 0; hw <= 0xFFFF; ++hw) {
        const DecodedInsn d = decode_thumb(static_cast<uint16_t>(hw), 0x03000000);
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << hw);
        EXPECT_TRUE(d.thumb);
        EXPECT_EQ(d.raw, hw);
        EXPECT_EQ(d.address, 0x03000000u);
        // In Thumb state only the conditional branch has a condition field, so the other
        // operations must report always.
        if (d.op != kOpB) {
            EXPECT_EQ(d.cond, kCondAl);
        }
        expect_record_invariants(d);
        // Without this a single decoder mistake could repeat for thousands of halfwords and bury
        // the first report.
        if (testing::Test::HasFailure()) return;  // one broken encoding is enough
    }
}

TEST(DecodeArm, EveryClassEncodingGivesAConsistentRecord)
{
    // Bits 20-27 and 4-7 select the class; vary them exhaustively over two
    // fillers for the remaining bits and two conditions.
    const uint32_t fillers[] = {0x00000000, 0x000FFF0F, 0x00012345 & 0x000FFF0F};
    const uint32_t conds[] = {kCondAl, kCondNv, kCondEq};
    for (uint32_t cond : conds) {
        for (uint32_t filler : fillers) {
            for (uint32_t sel = 0; sel < 0x1000; ++sel) {
                // The upper eight bits of sel go to bits 20-27 and the lower four to bits 4-7:
                // 0x129 gives 0x01200090 before the condition is added. The sweep covers 3 * 3 *
                // 4096 = 36864 words.
                const uint32_t raw = (cond << 28) | ((sel >> 4) << 20) | ((sel & 0xF) << 4) | filler;
                const DecodedInsn d = decode_arm(raw, kBase);
                SCOPED_TRACE(testing::Message() << "0x" << std::hex << raw);
                EXPECT_FALSE(d.thumb);
                EXPECT_EQ(d.raw, raw);
                // Holds for undefined encodings as well, since the condition is one of the fields
                // they keep.
                EXPECT_EQ(d.cond, cond);
                expect_record_invariants(d);
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

TEST(DecoderNames, ConditionNames)
{
    // Indexed by the condition field. Number 14, always, is the empty string, so a mnemonic can be
    // joined with it and gain no suffix.
    const char* const want[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                  "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};
    for (unsigned c = 0; c < 16; ++c) EXPECT_STREQ(cond_name(static_cast<uint8_t>(c)), want[c]) << c;
    // The first value past the table and the largest a byte can hold must both give the
    // placeholder.
    EXPECT_STREQ(cond_name(16), "??");
    EXPECT_STREQ(cond_name(255), "??");
}

TEST(DecoderNames, ShiftNames)
{
    EXPECT_STREQ(shift_name(kShiftLsl), "lsl");
    EXPECT_STREQ(shift_name(kShiftLsr), "lsr");
    EXPECT_STREQ(shift_name(kShiftAsr), "asr");
    EXPECT_STREQ(shift_name(kShiftRor), "ror");
    EXPECT_STREQ(shift_name(kShiftRrx), "rrx");
    // The first number after the five shift types gets a placeholder, not a null pointer.
    EXPECT_STREQ(shift_name(5), "?");
}

// One row per operation, found by its number; name, base cycles and fetch flag come from three
// separate functions that must agree on that numbering.
struct OpRow {
    const char* name;
    int base;
    bool nonsequential;
};

// The order is the operation numbering, so a row added or moved here must match the constants. The
// sixteen data-processing rows start at 1, which gives the opcode + 1 rule used in the ARM table.
// If kOpCount grew without a new row, the last name would be null and the test would fail.
const OpRow kOpTable[kOpCount] = {
    {"UND", 1, false},  {"and", 1, false},   {"eor", 1, false},   {"sub", 1, false},  {"rsb", 1, false},
    {"add", 1, false},  {"adc", 1, false},   {"sbc", 1, false},   {"rsc", 1, false},  {"tst", 1, false},
    {"teq", 1, false},  {"cmp", 1, false},   {"cmn", 1, false},   {"orr", 1, false},  {"mov", 1, false},
    {"bic", 1, false},  {"mvn", 1, false},   {"b", 3, false},     {"bl", 3, false},   {"bx", 3, false},
    {"blx", 3, false},  {"bl.hi", 1, false}, {"bl.lo", 3, false}, {"ldr", 2, true},   {"str", 1, true},
    {"ldrb", 2, true},  {"strb", 1, true},   {"ldrh", 2, true},   {"strh", 1, true},  {"ldrsb", 2, true},
    {"ldrsh", 2, true}, {"ldm", 2, true},    {"stm", 1, true},    {"swp", 2, false},  {"swpb", 2, false},
    {"mul", 1, true},   {"mla", 1, true},    {"umull", 1, true},  {"umlal", 1, true}, {"smull", 1, true},
    {"smlal", 1, true}, {"swi", 3, false},   {"mrs", 1, false},   {"msr", 1, false},
};

TEST(DecoderNames, OperationTable)
{
    for (uint16_t op = 0; op < kOpCount; ++op) {
        SCOPED_TRACE(op);
        EXPECT_STREQ(op_name(op), kOpTable[op].name);
        EXPECT_EQ(op_base_cycles(op), kOpTable[op].base);
        EXPECT_EQ(op_next_fetch_nonsequential(op), kOpTable[op].nonsequential);
    }
    // The table has 44 rows, 0 to 43, so 44 is the first number past it. Unknown operations answer
    // with a placeholder name, one cycle and a sequential fetch.
    EXPECT_STREQ(op_name(44), "?");
    EXPECT_STREQ(op_name(0xFFFF), "?");
    EXPECT_EQ(op_base_cycles(44), 1);
    EXPECT_EQ(op_base_cycles(0xFFFF), 1);
    EXPECT_FALSE(op_next_fetch_nonsequential(44));
    EXPECT_FALSE(op_next_fetch_nonsequential(0xFFFF));
}

// The count is the number of low bytes left after stripping leading zero bytes, at least 1. The
// signed rule strips leading 0xFF bytes too: 0xFFFF0000 counts 2 signed and 4 unsigned, whereas
// 0xFEFFFFFF counts 4 both ways because its top byte is not all ones.
TEST(ArmMulCycles, SignedAndUnsignedRules)
{
    struct Row {
        uint32_t value;
        uint32_t signed_m;
        uint32_t unsigned_m;
    };
    const Row rows[] = {
        {0x00000000, 1, 1}, {0x000000FF, 1, 1}, {0x00000100, 2, 2}, {0x0000FFFF, 2, 2}, {0x00010000, 3, 3},
        {0x00FFFFFF, 3, 3}, {0x01000000, 4, 4}, {0x7FFFFFFF, 4, 4}, {0x80000000, 4, 4}, {0xFEFFFFFF, 4, 4},
        {0xFF000000, 3, 4}, {0xFFFEFFFF, 3, 4}, {0xFFFF0000, 2, 4}, {0xFFFFFEFF, 2, 4}, {0xFFFFFF00, 1, 4},
        {0xFFFFFF80, 1, 4}, {0xFFFFFFFF, 1, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << r.value);
        EXPECT_EQ(arm_mul_cycles(r.value, true, 0), r.signed_m);
        EXPECT_EQ(arm_mul_cycles(r.value, false, 0), r.unsigned_m);
    }
    // The third argument is added to the count: 0x100 needs 2, plus 2 is 4, and 0xFFFFFF80 signed
    // needs 1, plus 1 is 2.
    EXPECT_EQ(arm_mul_cycles(0x100, false, 2), 4u);
    EXPECT_EQ(arm_mul_cycles(0xFFFFFF80, true, 1), 2u);
}

}  // namespace
}  // namespace armv4t
