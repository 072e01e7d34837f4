// Block transfer lowering: LDM and STM in all four addressing modes, with
// writeback and the S bit, and the Thumb PUSH, POP, LDMIA and STMIA.
#pragma once

#include <string>

#include "armv4t/arm_codegen/insn_emitter.h"

namespace ostrel {

// Appends the lowering of one ldm or stm; every list, the empty one
// included, is lowered.
void emit_block_transfer(std::string& out, const DecodedInsn& insn, const std::string& indent);

}  // namespace ostrel
