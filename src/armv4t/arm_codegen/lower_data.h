// Data-processing lowering: the sixteen ALU operations of ARM and the Thumb
// instructions decoded onto them, with the barrel shifter, the flag updates
// and the three ways of writing R15 (jump, exception return, CPSR restore).
#pragma once

#include <string>

#include "armv4t/arm_codegen/insn_emitter.h"

namespace ostrel {

// Operand 2 after the barrel shifter.
struct ShifterOperand {
    std::string prelude;  // lines written before the operation
    std::string operand;  // the operand-2 expression
    std::string carry;    // the shifter carry-out expression
};

ShifterOperand emit_shifter_operand(const DecodedInsn& insn, const AddressSet* thumb_alu_imm_sites,
                                    const std::string& indent);

// Writes the lowering of ops 1-16 and returns true. For any other op only
// the shifter prelude and the operand/result declarations are written, and
// the result is false.
bool emit_data_processing(std::string& out, const DecodedInsn& insn, const AddressSet* thumb_alu_imm_sites,
                          const std::string& indent);
// The same; flags outside `flags_live_after` (an NZCV nibble: the flags a
// later instruction may read) are not computed where that saves work.
bool emit_data_processing(std::string& out, const DecodedInsn& insn, const AddressSet* thumb_alu_imm_sites,
                          const std::string& indent, uint8_t flags_live_after);

}  // namespace ostrel
