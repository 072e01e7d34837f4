// Branch and call lowering: B, the ARM BL, both halves of the Thumb BL pair
// and BX. Backward branches inside the function become gotos; every other
// branch stores R15 and calls the target's host function or dispatches it.
#pragma once

#include <cstdint>
#include <string>

#include "armv4t/arm_codegen/insn_emitter.h"

namespace ostrel {

// The branch writer of b, bl and probed calls. `link` pushes
// `return_address` (bit 0 set for Thumb) and continues in line when the
// callee comes back to it.
std::string emit_branch(uint32_t target, uint32_t address, bool link, uint32_t return_address, bool thumb,
                        const EmitContext& context, const std::string& indent);

}  // namespace ostrel
