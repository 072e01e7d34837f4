// ARMv4T decoded instruction record and the decoders that produce it.
//
// One flat record serves the disassembler, the interpreter, the function
// finder and the code generator. Thumb is decoded into the ARM vocabulary.
#pragma once

#include <cstdint>

namespace armv4t {

enum OpKind : uint16_t {
    kOpUnd = 0,
    kOpAnd = 1,
    kOpEor = 2,
    kOpSub = 3,
    kOpRsb = 4,
    kOpAdd = 5,
    kOpAdc = 6,
    kOpSbc = 7,
    kOpRsc = 8,
    kOpTst = 9,
    kOpTeq = 10,
    kOpCmp = 11,
    kOpCmn = 12,
    kOpOrr = 13,
    kOpMov = 14,
    kOpBic = 15,
    kOpMvn = 16,
    kOpB = 17,
    kOpBl = 18,
    kOpBx = 19,
    kOpBlx = 20,   // in the vocabulary; neither decoder produces it
    kOpBlHi = 21,  // first half of a Thumb BL pair
    kOpBlLo = 22,  // second half of a Thumb BL pair
    kOpLdr = 23,
    kOpStr = 24,
    kOpLdrb = 25,
    kOpStrb = 26,
    kOpLdrh = 27,
    kOpStrh = 28,
    kOpLdrsb = 29,
    kOpLdrsh = 30,
    kOpLdm = 31,
    kOpStm = 32,
    kOpSwp = 33,
    kOpSwpb = 34,
    kOpMul = 35,
    kOpMla = 36,
    kOpUmull = 37,
    kOpUmlal = 38,
    kOpSmull = 39,
    kOpSmlal = 40,
    kOpSwi = 41,
    kOpMrs = 42,
    kOpMsr = 43,
    kOpCount = 44,
};

enum ShiftType : uint8_t {
    kShiftLsl = 0,
    kShiftLsr = 1,
    kShiftAsr = 2,
    kShiftRor = 3,
    kShiftRrx = 4,
};

enum CondCode : uint8_t {
    kCondEq = 0,
    kCondNe = 1,
    kCondCs = 2,
    kCondCc = 3,
    kCondMi = 4,
    kCondPl = 5,
    kCondVs = 6,
    kCondVc = 7,
    kCondHi = 8,
    kCondLs = 9,
    kCondGe = 10,
    kCondLt = 11,
    kCondGt = 12,
    kCondLe = 13,
    kCondAl = 14,
    kCondNv = 15,
};

struct ShiftedRegister {
    uint8_t reg = 0;
    uint8_t shift_type = kShiftLsl;
    bool by_reg = false;  // amount is taken from register `amount`
    uint8_t amount = 0;   // immediate 0-31 (LSR/ASR #0 mean 32), or Rs when by_reg
};

// Operand2::imm_carry value meaning "the shifter leaves C unchanged".
inline constexpr uint32_t kImmCarryUnchanged = 2;

struct Operand2 {
    bool is_reg = false;
    uint32_t imm = 0;        // rotated immediate
    uint32_t imm_carry = 0;  // 0/1: carry out of a rotated immediate; 2: unchanged
    ShiftedRegister reg;
};

struct DecodedInsn {
    uint32_t address = 0;
    bool thumb = false;
    uint32_t raw = 0;  // Thumb: the halfword, zero-extended
    uint8_t cond = kCondAl;
    uint16_t op = kOpUnd;
    bool set_flags = false;
    uint8_t rd = 0;  // RdHi for the long multiplies
    uint8_t rn = 0;  // RdLo for long multiplies, accumulator of mla, address of swp
    uint8_t rs = 0;
    uint8_t rm = 0;
    Operand2 op2;

    // Single transfers (ldr..ldrsh)
    uint8_t xfer_rn = 0;
    bool xfer_pre = false;
    bool xfer_up = false;
    bool xfer_writeback = false;
    bool xfer_byte = false;
    bool offset_is_reg = false;
    uint32_t offset_imm = 0;  // already scaled for Thumb
    ShiftedRegister offset_reg;

    // Block transfers (ldm/stm)
    uint8_t block_rn = 0;
    bool block_pre = false;
    bool block_up = false;
    bool block_user = false;
    bool block_writeback = false;
    bool block_load = false;
    uint16_t reglist = 0;

    uint32_t branch_target = 0;  // bl.hi: the value it puts into r14
    bool link = false;
    bool exchange = false;
    uint32_t swi_comment = 0;  // bl.lo: low offset x 2
    uint8_t msr_mask = 0;      // bit 0 c, 1 x, 2 s, 3 f
    bool psr_is_spsr = false;

    bool writes_pc = false;
    bool is_call = false;
    bool is_return = false;
    bool indirect = false;
    bool pc_from_data = false;
    bool undefined = false;  // only address, thumb, raw and cond are meaningful
};

DecodedInsn decode_arm(uint32_t raw, uint32_t address);
DecodedInsn decode_thumb(uint16_t raw, uint32_t address);

const char* cond_name(uint8_t cond);
const char* op_name(uint16_t op);
const char* shift_name(uint8_t shift_type);
// Base cycles of an op: branches and SWI 3, loads, LDM and SWP 2, the rest 1.
inline int op_base_cycles(uint16_t op)
{
    switch (op) {
    case kOpB:
    case kOpBl:
    case kOpBx:
    case kOpBlx:
    case kOpBlLo:
    case kOpSwi: return 3;
    case kOpLdr:
    case kOpLdrb:
    case kOpLdrh:
    case kOpLdrsb:
    case kOpLdrsh:
    case kOpLdm:
    case kOpSwp:
    case kOpSwpb: return 2;
    default: return 1;
    }
}

inline bool op_next_fetch_nonsequential(uint16_t op)
{
    return (op >= kOpLdr && op <= kOpStm) || (op >= kOpMul && op <= kOpSmlal);
}

// Multiplier array cycles (1-4) for the value of Rs, plus `extra`.
uint32_t arm_mul_cycles(uint32_t rs_value, bool signed_rule, uint32_t extra);

}  // namespace armv4t
