// Single data transfer lowering: LDR, STR, LDRB, STRB, LDRH, STRH, LDRSB and
// LDRSH in ARM and Thumb state, every addressing form.
#pragma once

#include <string>

#include "armv4t/arm_codegen/insn_emitter.h"

namespace ostrel {

// Appends the lowering of ops 23-30 to `out`; false (nothing written) for
// any other op.
bool emit_single_transfer(std::string& out, const DecodedInsn& insn, const std::string& indent);

}  // namespace ostrel
