// Multiply, swap, status-register and software-interrupt lowerings.
#pragma once

#include <string>

#include "armv4t/arm_codegen/insn_emitter.h"

namespace ostrel {

// Each appends its lowering and returns true; false (nothing written) for an
// op outside its group.
bool emit_multiply(std::string& out, const DecodedInsn& insn, const std::string& indent);  // ops 35-40
// The same; N and Z are not computed when `flags_live_after` holds neither.
bool emit_multiply(std::string& out, const DecodedInsn& insn, const std::string& indent, uint8_t flags_live_after);
bool emit_swap(std::string& out, const DecodedInsn& insn, const std::string& indent);          // swp, swpb
bool emit_psr_transfer(std::string& out, const DecodedInsn& insn, const std::string& indent);  // mrs, msr
// Always writes its three lines: return address, runtime_swi, return.
void emit_swi(std::string& out, const DecodedInsn& insn, const std::string& indent);

}  // namespace ostrel
