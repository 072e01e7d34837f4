// Flag liveness and the flag update plan of one instruction.
#include "armv4t/arm_codegen/flag_liveness.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace ostrel {

using namespace armv4t;

// Works out which of N, Z, C and V can still be read after each instruction, and so which flag
// computations can be left out. flag_use sums up one instruction's effect; solve_flag_liveness
// spreads those summaries backward along the control flow until nothing changes; plan_flag_update
// weighs the result against what the instruction writes. Solver and planner share flag_use, so
// they agree on what is written. Doubtful cases count as live: a barrier, an edge out of the
// function or an unknown address keeps all four flags.
bool is_logical(uint16_t op)
{
    switch (op) {
    case armv4t::kOpAnd:
    case armv4t::kOpEor:
    case armv4t::kOpTst:
    case armv4t::kOpTeq:
    case armv4t::kOpOrr:
    case armv4t::kOpMov:
    case armv4t::kOpBic:
    case armv4t::kOpMvn: return true;
    default: return false;
    }
}

namespace {

bool is_data_processing(uint16_t op)
{
    // Relies on the opcode constants from kOpAnd to kOpMvn being contiguous, as the compare test
    // below does for its own range.
    return op >= kOpAnd && op <= kOpMvn;
}

bool is_compare(uint16_t op)
{
    return op >= kOpTst && op <= kOpCmn;
}

// A shifted register that reads C: RRX (ROR #0 by an immediate).
bool shift_reads_carry(const ShiftedRegister& r)
{
    // Accepts both forms of RRX. A rotate by a register count of 0 is different: it leaves C alone
    // rather than shifting it in.
    return !r.by_reg && (r.shift_type == kShiftRrx || (r.shift_type == kShiftRor && r.amount == 0));
}

// Whether a logical op's carry-out is a fresh value, not C itself.
bool logical_carry_is_fresh(const DecodedInsn& d)
{
    // An immediate whose encoding leaves the carry unchanged passes the old C through, so the
    // earlier C stays needed.
    if (!d.op2.is_reg) return d.op2.imm_carry != kImmCarryUnchanged;
    const ShiftedRegister& r = d.op2.reg;
    if (r.by_reg) return false;  // a count of 0 keeps C
    return !(r.shift_type == kShiftLsl && r.amount == 0);
}

// What one instruction does to the flags.
struct FlagUse {
    uint8_t reads = 0;
    uint8_t may_write = 0;  // when it executes
    // A subset of may_write. A flag in may_write but not here may keep its old value, so its
    // earlier computation must stay live across this instruction.
    uint8_t kills = 0;      // always written with a fresh value when it executes
    bool barrier = false;   // every flag is read here (calls, exits, status access)
};

FlagUse data_processing_use(const DecodedInsn& d)
{
    FlagUse u;
    if (d.op == kOpAdc || d.op == kOpSbc || d.op == kOpRsc) u.reads |= kFlagC;
    if (d.op2.is_reg) {
        if (d.op2.reg.by_reg && d.op2.reg.shift_type == kShiftRrx) u.barrier = true;
        if (shift_reads_carry(d.op2.reg)) u.reads |= kFlagC;
    }
    // Writing R15 leaves the straight path. A compare has no result to write, so its rd counts
    // only in ARM code with the flags set.
    if (d.rd == 15 && (!is_compare(d.op) || (d.set_flags && !d.thumb))) u.barrier = true;
    if (!d.set_flags) return u;
    if (is_logical(d.op)) {
        u.may_write = kFlagsNz;
        u.kills = kFlagsNz;
        if (d.op2.is_reg || d.op2.imm_carry != kImmCarryUnchanged) {
            const bool static_keep =
                d.op2.is_reg && !d.op2.reg.by_reg && d.op2.reg.shift_type == kShiftLsl && d.op2.reg.amount == 0;
            // Three cases: movs r0, r1 leaves C out of both masks; movs r0, r1, lsl r2 may write C
            // but does not kill it; movs r0, r1, lsr #1 does both.
            if (!static_keep) u.may_write |= kFlagC;
            if (logical_carry_is_fresh(d)) u.kills |= kFlagC;
        }
    } else {
        u.may_write = kFlagsAll;
        u.kills = kFlagsAll;
    }
    return u;
}

FlagUse flag_use(const DecodedInsn& d)
{
    FlagUse u;
    if (d.undefined) {
        u.barrier = true;
        return u;
    }
    // A never-executed instruction neither reads nor writes flags.
    if (d.cond == kCondNv) return u;
    if (is_data_processing(d.op)) {
        u = data_processing_use(d);
    } else {
        switch (d.op) {
        // Not a barrier, because the solver follows both edges of a branch itself.
        case kOpB:
        case kOpBlHi: break;
        case kOpLdr:
        case kOpStr:
        case kOpLdrb:
        case kOpStrb:
        case kOpLdrh:
        case kOpStrh:
        case kOpLdrsb:
        case kOpLdrsh:
            if (d.offset_is_reg && shift_reads_carry(d.offset_reg)) u.reads |= kFlagC;
            break;
        case kOpStm:
        case kOpSwp:
        case kOpSwpb: break;
        // Bit 15 of the list is the sign of the int16_t: 0x8010 turns negative and 0 is the empty
        // list, while 0x4010 stays positive and is no barrier.
        case kOpLdm:
            // R15 in the list, or the empty list that loads R15.
            if (static_cast<int16_t>(d.reglist) <= 0) u.barrier = true;
            break;
        case kOpMul:
        case kOpMla:
        case kOpUmull:
        case kOpUmlal:
        case kOpSmull:
        case kOpSmlal:
            // C and V are in neither mask, so their liveness passes through a multiply.
            if (d.set_flags) u.may_write = u.kills = kFlagsNz;
            break;
        default:  // bl, bx, blx, bl.lo, swi, mrs, msr, UND
            u.barrier = true;
            break;
        }
        if (d.op != kOpB && (d.writes_pc || d.pc_from_data)) u.barrier = true;
    }
    u.reads |= cond_flag_reads(d.cond);
    // A conditional instruction may be skipped, leaving the old flags in place, so it kills
    // nothing. may_write stays, since its own update can still be dropped.
    if (d.cond != kCondAl) u.kills = 0;
    return u;
}

}  // namespace

// A mask smaller than what the condition tests would let a needed flag be dropped. HI, for
// instance, tests C set and Z clear, so it needs both.
uint8_t cond_flag_reads(uint8_t cond)
{
    switch (cond) {
    case kCondEq:
    case kCondNe: return kFlagZ;
    case kCondCs:
    case kCondCc: return kFlagC;
    case kCondMi:
    case kCondPl: return kFlagN;
    case kCondVs:
    case kCondVc: return kFlagV;
    case kCondHi:
    case kCondLs: return kFlagC | kFlagZ;
    case kCondGe:
    case kCondLt: return kFlagN | kFlagV;
    case kCondGt:
    case kCondLe: return kFlagN | kFlagZ | kFlagV;
    default: return 0;  // AL, NV
    }
}

FlagPlan plan_flag_update(const DecodedInsn& insn, uint8_t live_after)
{
    FlagPlan plan;
    const FlagUse use = flag_use(insn);
    if (use.barrier || use.may_write == 0) return plan;
    // For an adds with only Z live afterwards, needed is Z: the plan becomes kNz and drops C and
    // V. With C live the default plan is returned.
    const uint8_t needed = use.may_write & live_after;
    if (needed == 0) {
        plan.update = FlagUpdate::kNone;
    } else if ((needed & ~kFlagsNz) == 0 && (use.may_write & ~kFlagsNz) != 0) {
        plan.update = FlagUpdate::kNz;
    } else {
        return plan;
    }
    plan.dropped = plan.update == FlagUpdate::kNone ? use.may_write : (use.may_write & ~kFlagsNz);
    return plan;
}

uint8_t FlagLiveness::at(uint32_t address) const
{
    // The binary search needs ascending addresses, which the solver gets from instructions listed
    // in code order.
    const auto it = std::lower_bound(addresses.begin(), addresses.end(), address);
    if (it == addresses.end() || *it != address) return kFlagsAll;
    return live_after[static_cast<size_t>(it - addresses.begin())];
}

// Backward dataflow over the decoded instructions of one function, which
// start at `entry` and follow each other in steps of the instruction width.
FlagLiveness solve_flag_liveness(const std::vector<DecodedInsn>& insns, uint32_t entry, uint32_t end, bool thumb)
{
    const uint32_t w = thumb ? 2u : 4u;
    const size_t n = insns.size();
    FlagLiveness result;
    result.addresses.reserve(n);
    for (const DecodedInsn& d : insns) result.addresses.push_back(d.address);
    std::vector<FlagUse> uses(n);
    for (size_t i = 0; i < n; ++i) uses[i] = flag_use(insns[i]);

    // Index of the instruction at `address`, or -1 when it is none of ours.
    const auto index_of = [&](uint64_t address) -> int64_t {
        // Testing against entry first keeps the unsigned subtraction from wrapping.
        if (address < entry || address >= end || (address - entry) % w != 0) return -1;
        // Holds only if insns has no gaps: in Thumb code, entry + 6 must be element 3.
        const uint64_t i = (address - entry) / w;
        return i < n ? static_cast<int64_t>(i) : -1;
    };
    struct Succ {
        // a is the fall-through and b the branch target. exit is set when a path leaves the
        // decoded range, even if the other stays inside.
        int64_t a = -1, b = -1;
        bool exit = false;
    };
    std::vector<Succ> succ(n);
    for (size_t i = 0; i < n; ++i) {
        const DecodedInsn& d = insns[i];
        Succ& s = succ[i];
        if (uses[i].barrier) {
            s.exit = true;
            continue;
        }
        const bool branch = d.op == kOpB && !d.undefined && d.cond != kCondNv;
        if (!branch || d.cond != kCondAl) {
            // The 64-bit sum keeps an instruction at the top of the address space from wrapping
            // round to 0.
            s.a = index_of(uint64_t{d.address} + w);
            if (s.a < 0) s.exit = true;
        }
        if (branch) {
            s.b = index_of(d.branch_target);
            if (s.b < 0) s.exit = true;
        }
    }

    // Starts with nothing live. The masks can only gain bits, so the loop below ends.
    std::vector<uint8_t> live_in(n, 0);
    result.live_after.assign(n, 0);
    for (bool changed = true; changed;) {
        changed = false;
        // Going backward settles straight code in one sweep; backward branches can need more. With
        // n at 0 the body never runs.
        for (size_t k = n; k-- > 0;) {
            const Succ& s = succ[k];
            uint8_t out = s.exit ? kFlagsAll : 0;
            if (s.a >= 0) out |= live_in[static_cast<size_t>(s.a)];
            if (s.b >= 0) out |= live_in[static_cast<size_t>(s.b)];
            const FlagUse& u = uses[k];
            // An adc that sets flags kills all four but reads C, so just C is live before it.
            const uint8_t in = u.barrier ? kFlagsAll : static_cast<uint8_t>(u.reads | (out & ~u.kills));
            if (out != result.live_after[k] || in != live_in[k]) {
                result.live_after[k] = out;
                live_in[k] = in;
                changed = true;
            }
        }
    }
    return result;
}

std::string flag_mask_text(std::vector<DroppedFlags> drops)
{
    // Merges repeated entries for one instruction and sorts by address, ARM before Thumb, so the
    // text does not depend on the order of drops.
    std::map<std::pair<uint32_t, bool>, uint8_t> merged;
    for (const DroppedFlags& d : drops) {
        if (d.flags != 0) merged[{d.address, d.thumb}] |= d.flags;
    }
    std::string out =
        "# ostrel-gen flag mask 1\n"
        "# Flag computations the translation leaves out: no later instruction of the\n"
        "# function reads them before they are written again. One line per\n"
        "# instruction: address, A (ARM) or T (Thumb), the flags left out.\n";
    for (const auto& [key, flags] : merged) {
        char line[32];
        std::snprintf(line, sizeof line, "%08X %c %s%s%s%s\n", static_cast<unsigned>(key.first), key.second ? 'T' : 'A',
                      (flags & kFlagN) ? "N" : "", (flags & kFlagZ) ? "Z" : "", (flags & kFlagC) ? "C" : "",
                      (flags & kFlagV) ? "V" : "");
        out += line;
    }
    return out;
}

}  // namespace ostrel
