// Multiply, swap, status-register and software-interrupt lowerings.
#include "armv4t/arm_codegen/lower_misc.h"

#include "armv4t/arm_codegen/flag_liveness.h"
#include "armv4t/arm_codegen/op_lowering.h"

namespace ostrel {

using namespace armv4t;

namespace {

// The text serves both as a value and as an assignment target.
std::string reg(uint32_t n)
{
    return "g_cpu.R[" + std::to_string(n) + "]";
}

// ---- Multiply ----

struct MulTiming {
    // Literal for the second argument of runtime_mul_cycles. It is 0u for the unsigned long forms;
    // the others use the signed rule, under which leading ones can end a multiply early as leading
    // zeros do.
    const char* signed_rule;
    // Internal cycles on top of the multiplier's own: one for a long result and one for
    // accumulating, so MLA has 1 and SMLAL 2.
    uint32_t extra;
};

MulTiming mul_timing(uint16_t op)
{
    switch (op) {
    case kOpMul: return {"1u", 0};
    case kOpMla: return {"1u", 1};
    case kOpUmull: return {"0u", 1};
    case kOpUmlal: return {"0u", 2};
    case kOpSmull: return {"1u", 1};
    default: return {"1u", 2};  // smlal
    }
}

// Must be emitted before the product, because the destination may be the very register whose old
// value decides the cycle count.
void emit_mul_cycles(const LoweringText& t)
{
    const DecodedInsn& insn = t.insn;
    const std::string mw = t.name("_mw");
    // Early termination looks at the multiplier operand: Rs in ARM, the
    // destination's old value in Thumb (decoded into rm).
    const uint32_t operand = insn.thumb ? insn.rm : insn.rs;
    const MulTiming timing = mul_timing(insn.op);
    t.line("uint32_t " + mw + " = runtime_mul_cycles(" + reg(operand) + ", " + timing.signed_rule + ", " +
           std::to_string(timing.extra) + "u);");
    t.line(t.cyc() + " += " + mw + ";");
    // No data access: the prefetcher runs through all internal cycles.
    t.out += prefetch_adjust_line(insn, mw, "0u", t.indent);
}

// N from bit 63 and Z from all 64 bits; C and V keep their values.
std::string long_flags_line(const std::string& top, const std::string& whole)
{
    // The braces give _c its own scope, so several multiplies can share one generated function.
    return "{ uint32_t _c = g_cpu.cpsr & ~(CPSR_N_BIT|CPSR_Z_BIT); if (" + top + " >> 63) _c |= CPSR_N_BIT; if (" +
           whole + " == 0) _c |= CPSR_Z_BIT; g_cpu.cpsr = _c; }";
}

void emit_short_multiply(const LoweringText& t, bool set_flags)
{
    const DecodedInsn& insn = t.insn;
    const std::string r = t.name("_r");
    // The low 32 bits of a product are the same for signed and unsigned operands, so MUL and MLA
    // need no casts.
    std::string product = reg(insn.rm) + " * " + reg(insn.rs);
    if (insn.op == kOpMla) product += " + " + reg(insn.rn);
    t.line("uint32_t " + r + " = " + product + ";");
    t.line(reg(insn.rd) + " = " + r + ";");
    if (set_flags) t.line("arm_set_nz(" + r + ");");
}

void emit_long_multiply(const LoweringText& t, bool set_flags)
{
    const DecodedInsn& insn = t.insn;
    const bool is_signed = insn.op == kOpSmull || insn.op == kOpSmlal;
    const bool accumulate = insn.op == kOpUmlal || insn.op == kOpSmlal;
    const std::string p = t.name("_p");
    // In the long forms the rn field names RdLo and rd names RdHi.
    const std::string lo = reg(insn.rn);
    const std::string hi = reg(insn.rd);
    if (is_signed) {
        // The inner cast sign-extends each operand before the 64-bit multiply. 0xFFFFFFFF times 2
        // gives a high word of 0xFFFFFFFF here, but 1 in the unsigned form; the low word is
        // 0xFFFFFFFE in both.
        t.line("int64_t " + p + " = (int64_t)(int32_t)" + reg(insn.rm) + " * (int64_t)(int32_t)" + reg(insn.rs) + ";");
    } else {
        t.line("uint64_t " + p + " = (uint64_t)" + reg(insn.rm) + " * (uint64_t)" + reg(insn.rs) + ";");
    }
    if (accumulate) {
        const std::string acc = t.name("_acc");
        const std::string sum = t.name("_sum");
        // Both halves of the accumulator are read into a temporary before either register is
        // overwritten.
        t.line("uint64_t " + acc + " = ((uint64_t)" + hi + " << 32) | " + lo + ";");
        // The signed product is added as unsigned, so an overflow wraps modulo 2^64 instead of
        // being undefined in C.
        t.line("uint64_t " + sum + " = " + acc + " + " + (is_signed ? "(uint64_t)" + p : p) + ";");
        // RdLo first, then RdHi.
        t.line(lo + " = (uint32_t)(" + sum + " & 0xFFFFFFFFu);");
        t.line(hi + " = (uint32_t)(" + sum + " >> 32);");
        if (set_flags) t.line(long_flags_line(sum, sum));
        return;
    }
    const std::string bits = is_signed ? "(uint64_t)" + p : p;
    t.line(lo + " = (uint32_t)(" + bits + " & 0xFFFFFFFFu);");
    t.line(hi + " = (uint32_t)(" + bits + " >> 32);");
    if (set_flags) t.line(long_flags_line(bits, p));
}

}  // namespace

// Returns a C expression for an upper limit on what emit_mul_cycles and the fetch can charge, for
// use before the operand is known. For UMLAL it counts the fixed cycles plus 4 plus 2.
std::string multiply_cycle_bound(const DecodedInsn& insn)
{
    // The multiplier takes at most four cycles. The GamePak prefetch
    // correction of its internal cycles c is max(c, t) - c + s16 - n16 - t
    // with c, t >= 1 (the buffer model), at most s16 - 1: with the
    // prefetcher on the lines charge at most fetch + c + s16 - 1, with it
    // off fetch + c.
    std::string bound =
        cycle_expr(insn_fixed_cycles(insn) + 4u + mul_timing(insn.op).extra, insn.address, insn.thumb, false);
    const uint32_t region = insn.address >> 24;
    // Regions 8 to 0x0D are the GamePak windows; code elsewhere has no prefetch term. Adding the
    // full s16 instead of s16 - 1 leaves one cycle of slack and cannot go below zero.
    if (region >= 0x08 && region <= 0x0D) bound += " + (uint32_t)g_runtime_waits.s16[" + std::to_string(region) + "]";
    return bound;
}

bool emit_multiply(std::string& out, const DecodedInsn& insn, const std::string& indent, uint8_t flags_live_after)
{
    // The range test relies on consecutive op numbers from MUL to SMLAL and comes before any
    // output, so a false result leaves the text unchanged.
    if (insn.op < kOpMul || insn.op > kOpSmlal) return false;
    const LoweringText t(out, insn, indent);
    emit_mul_cycles(t);
    // Flags are set as a pair, N and Z together, or dropped when the plan finds that neither is
    // needed.
    const bool set_flags = insn.set_flags && plan_flag_update(insn, flags_live_after).update != FlagUpdate::kNone;
    if (insn.op == kOpMul || insn.op == kOpMla) {
        emit_short_multiply(t, set_flags);
    } else {
        emit_long_multiply(t, set_flags);
    }
    return true;
}

bool emit_multiply(std::string& out, const DecodedInsn& insn, const std::string& indent)
{
    // Treats all four flags as live.
    return emit_multiply(out, insn, indent, 15);
}

bool emit_swap(std::string& out, const DecodedInsn& insn, const std::string& indent)
{
    if (insn.op != kOpSwp && insn.op != kOpSwpb) return false;
    const LoweringText t(out, insn, indent);
    const bool word = insn.op == kOpSwp;
    const std::string a = t.name("_a");
    const std::string o = t.name("_o");
    const std::string pc = u32_literal(insn.address);
    // Rm is not copied: the emitted store reads it directly, which works because Rd is written
    // last.
    const std::string source = reg(insn.rm);
    const std::string trace = "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, " + pc + ", ";
    t.line("uint32_t " + a + " = " + reg(insn.rn) + ";");
    out += swap_cycle_lines(insn, a, word ? 4u : 1u, indent);
    // Read before write, destination last: Rd == Rm stores the old register.
    if (word) {
        t.line("uint32_t " + o + " = bus_read_u32(" + a + " & ~3u);");
        // A misaligned word address rotates the loaded word: with address bits 01, 0x11223344
        // becomes 0x44112233. The test for zero avoids a host shift by 32. The store further down
        // is not rotated.
        t.line("{ uint32_t _rot = (" + a + " & 3u) * 8u; if (_rot) " + o + " = (" + o + " >> _rot) | (" + o +
               " << (32u - _rot)); }");
        t.line(trace + a + " & ~3u, " + source + ", 4u);");
        t.line("bus_write_u32(" + a + " & ~3u, " + source + ");");
    } else {
        // The byte is held unsigned, so Rd receives it zero-extended.
        t.line("uint8_t " + o + " = bus_read_u8(" + a + ");");
        t.line(trace + a + ", (uint32_t)(" + source + " & 0xFFu), 1u);");
        t.line("bus_write_u8(" + a + ", (uint8_t)(" + source + " & 0xFFu));");
    }
    t.line(reg(insn.rd) + " = " + o + ";");
    return true;
}

bool emit_psr_transfer(std::string& out, const DecodedInsn& insn, const std::string& indent)
{
    if (insn.op == kOpMrs) {
        append_line(out, indent,
                    reg(insn.rd) + " = " + (insn.psr_is_spsr ? "runtime_mrs_spsr();" : "runtime_mrs_cpsr();"));
        return true;
    }
    if (insn.op != kOpMsr) return false;
    // Field masking, the user-mode restriction and bank switches are the runtime's.
    const std::string v = "_msrv" + temp_suffix(insn.address);
    append_line(out, indent, "uint32_t " + v + ";");
    append_line(out, indent, v + " = " + (insn.op2.is_reg ? reg(insn.op2.reg.reg) : u32_literal(insn.op2.imm)) + ";");
    append_line(out, indent,
                std::string(insn.psr_is_spsr ? "runtime_msr_spsr(" : "runtime_msr_cpsr(") + v + ", " +
                    std::to_string(insn.msr_mask) + "u);");
    return true;
}

void emit_swi(std::string& out, const DecodedInsn& insn, const std::string& indent)
{
    // runtime_swi charges the interrupt's cycles itself.
    append_line(out, indent, "g_cpu.R[15] = " + u32_literal(insn.address + (insn.thumb ? 2u : 4u)) + ";");
    // R15 already points past the SWI when the runtime takes over, 4 bytes on in ARM state and 2
    // in Thumb.
    append_line(out, indent, "runtime_swi(" + u32_literal(insn.swi_comment) + ");");
    // The generated function ends here; where execution goes on depends on the R15 the runtime
    // leaves.
    append_line(out, indent, "return;");
}

bool lower_swap(std::string& out, const LoweringRequest& request)
{
    return emit_swap(out, request.insn, request.indent);
}

bool lower_multiply(std::string& out, const LoweringRequest& request)
{
    return emit_multiply(out, request.insn, request.indent, request.context.flags_live_after);
}

bool lower_swi(std::string& out, const LoweringRequest& request)
{
    // emit_swi does not test the op itself, so the check is made here.
    if (request.insn.op != kOpSwi) return false;
    emit_swi(out, request.insn, request.indent);
    return true;
}

bool lower_psr_transfer(std::string& out, const LoweringRequest& request)
{
    return emit_psr_transfer(out, request.insn, request.indent);
}

}  // namespace ostrel
