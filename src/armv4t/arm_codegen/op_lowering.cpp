// Op kind -> lowering table, and the lowering entry functions.
#include "armv4t/arm_codegen/op_lowering.h"

namespace ostrel {

using namespace armv4t;

// Sorts an op number into the group whose lowering writes it; lowering_for then turns that group
// into a function pointer. An op without a lowering yields kNone, and there a null pointer, so
// test the pointer before calling it.
LoweringKind op_lowering_kind(uint16_t op)
{
    // The sixteen data-processing ops are numbered without a gap, so a range test replaces sixteen
    // cases; this relies on no other op being numbered between them.
    if (op >= kOpAnd && op <= kOpMvn) return LoweringKind::kDataProcessing;
    switch (op) {
    case kOpB:
    case kOpBl:
    case kOpBx:
    case kOpBlHi:
    case kOpBlLo: return LoweringKind::kBranch;
    case kOpLdr:
    case kOpStr:
    case kOpLdrb:
    case kOpStrb:
    case kOpLdrh:
    case kOpStrh:
    case kOpLdrsb:
    case kOpLdrsh: return LoweringKind::kSingleTransfer;
    case kOpLdm:
    case kOpStm: return LoweringKind::kBlockTransfer;
    case kOpSwp:
    case kOpSwpb: return LoweringKind::kSwap;
    case kOpMul:
    case kOpMla:
    case kOpUmull:
    case kOpUmlal:
    case kOpSmull:
    case kOpSmlal: return LoweringKind::kMultiply;
    case kOpSwi: return LoweringKind::kSwi;
    case kOpMrs:
    case kOpMsr: return LoweringKind::kPsrTransfer;
    default:  // UND, blx and anything beyond the vocabulary
        return LoweringKind::kNone;
    }
}

bool op_has_cycle_expr(uint16_t op)
{
    return op != kOpSwi;
}

LoweringFn lowering_for(LoweringKind kind)
{
    // There is no default case, so a compiler that checks enum switches can report a kind added
    // without a lowering.
    switch (kind) {
    case LoweringKind::kDataProcessing: return lower_data_processing;
    case LoweringKind::kBranch: return lower_branch;
    case LoweringKind::kSingleTransfer: return lower_single_transfer;
    case LoweringKind::kBlockTransfer: return lower_block_transfer;
    case LoweringKind::kSwap: return lower_swap;
    case LoweringKind::kMultiply: return lower_multiply;
    case LoweringKind::kSwi: return lower_swi;
    case LoweringKind::kPsrTransfer: return lower_psr_transfer;
    case LoweringKind::kNone: break;
    }
    return nullptr;
}

}  // namespace ostrel
