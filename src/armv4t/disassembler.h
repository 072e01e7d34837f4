// One-line text rendering of a decoded ARMv4T instruction, in the compact
// house style used for people and for comments in generated source.
#pragma once

#include <string>

#include "armv4t/decoder.h"

namespace armv4t {

// "%08x A|T <op><cond><s> <operands>"; forms without a rendering show
// "raw=0x%08x" after the header.
std::string disassemble_insn(const DecodedInsn& insn);

// Appends the text of a data-processing second operand.
void format_operand2(std::string& out, const Operand2& op2);

}  // namespace armv4t
