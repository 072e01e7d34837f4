// What each operation kind means to the code generator: which lowering writes
// its text and whether it carries a cycle expression. The fixed cycle count
// and the fetch kind come from the decoder's op_base_cycles and
// op_next_fetch_nonsequential.
//
// Every lowering has one entry function of the LoweringFn shape; the
// instruction emitter looks it up by op kind and writes the
// unimplemented-operation call when it reports false.
#pragma once

#include <cstdint>
#include <string>

#include "armv4t/decoder.h"

namespace ostrel {

using armv4t::DecodedInsn;

struct EmitContext;  // defined in insn_emitter.h

enum class LoweringKind : uint8_t {
    kNone,            // no lowering: the unimplemented-operation call
    kDataProcessing,  // ops 1-16
    kBranch,          // b, bl, bx, bl.hi, bl.lo
    kSingleTransfer,  // ldr, str, ldrb, strb, ldrh, strh, ldrsb, ldrsh
    kBlockTransfer,   // ldm, stm
    kSwap,            // swp, swpb
    kMultiply,        // mul, mla and the long multiplies
    kSwi,
    kPsrTransfer,  // mrs, msr
};

struct LoweringRequest {
    const DecodedInsn& insn;
    const EmitContext& context;
    const std::string& indent;  // four spaces, or eight inside a condition test
};

// Appends the operation's lines to `out`; false when it has written no
// complete lowering (the emitter then writes the unimplemented-operation call).
using LoweringFn = bool (*)(std::string& out, const LoweringRequest& request);

LoweringKind op_lowering_kind(uint16_t op);
// False only for swi, whose lowering charges its own cycles.
bool op_has_cycle_expr(uint16_t op);
// Null for LoweringKind::kNone.
LoweringFn lowering_for(LoweringKind kind);

// Entry functions of the lowerings, one per kind.
bool lower_data_processing(std::string& out, const LoweringRequest& request);
bool lower_branch(std::string& out, const LoweringRequest& request);
bool lower_single_transfer(std::string& out, const LoweringRequest& request);
bool lower_block_transfer(std::string& out, const LoweringRequest& request);
bool lower_swap(std::string& out, const LoweringRequest& request);
bool lower_multiply(std::string& out, const LoweringRequest& request);
// The most cycles a multiply's lowering charges, as text.
std::string multiply_cycle_bound(const DecodedInsn& insn);
bool lower_swi(std::string& out, const LoweringRequest& request);
bool lower_psr_transfer(std::string& out, const LoweringRequest& request);

}  // namespace ostrel
