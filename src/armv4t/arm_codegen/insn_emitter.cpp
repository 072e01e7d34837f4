// Instruction emitter and cycle expressions.
#include "armv4t/arm_codegen/insn_emitter.h"

#include <cstdio>

#include "armv4t/arm_codegen/op_lowering.h"

namespace ostrel {

using namespace armv4t;

namespace {

// Writes the C source text for decoded guest instructions, either as one block each or as a fast
// path covering a run of them. Both forms share the same core: a cycle variable named after the
// instruction's address, an optional condition test, and the operation text from its lowering. The
// variable is declared first, so that the text helpers can add refill, swap and prefetch cycles to
// it, and is then spent by the block's tick or by the run's single sum. The cost helpers fold
// waits known at generation time into plain numbers and leave the others as reads of a runtime
// table.
const char* const kIndent4 = "    ";
const char* const kIndent8 = "        ";

std::string hex8(uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(value));
    return buf;
}

std::string decimal_u(uint32_t value)
{
    return std::to_string(value) + "u";
}

uint32_t next_address(const DecodedInsn& insn)
{
    return insn.address + (insn.thumb ? 2u : 4u);
}

// A plain decimal literal such as "3u"; false for anything else.
bool parse_decimal_literal(const std::string& text, uint32_t& value)
{
    // The size test refuses a lone "u", which has no digits.
    if (text.size() < 2 || text.back() != 'u') return false;
    uint64_t v = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps the value within 32 bits, so the next multiplication
        // cannot overflow the 64-bit accumulator.
        if (v > 0xFFFFFFFFu) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// Relies on the order of the op constants. The gap between the two ranges leaves out the compares
// TST, TEQ, CMP and CMN, which set flags but write no register.
bool writes_rd_by_data_or_load(uint16_t op)
{
    return (op >= kOpAnd && op <= kOpRsc) || (op >= kOpOrr && op <= kOpMvn) || op == kOpLdr || op == kOpLdrb ||
           op == kOpLdrh || op == kOpLdrsb || op == kOpLdrsh;
}

// The emitted return leaves the generated function, so the closing R15 store and tick of the block
// are not reached. Under a condition, both lines sit inside the if and a failed condition still
// falls through to the tick.
void append_unimplemented_call(std::string& out, const char* mnemonic, uint32_t pc, const std::string& indent)
{
    out += indent;
    out += "runtime_unimplemented_op(\"";
    out += mnemonic;
    out += "\", ";
    out += u32_literal(pc);
    out += ");\n";
    out += indent;
    out += "return;\n";
}

// Ends the function without an R15 store, yield test or tick; the address reaches the runtime as a
// literal argument.
void emit_undefined_block(std::string& out, const DecodedInsn& insn)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "    /* undefined instruction at 0x%x */\n", static_cast<unsigned>(insn.address));
    out += buf;
    out += "    runtime_unimplemented_op(\"undefined\", ";
    out += u32_literal(insn.address);
    out += ");\n";
    out += "    return;\n";
}

// The instruction does nothing but is still fetched, so it is traced and charged one cycle plus
// the sequential fetch wait.
void emit_never_block(std::string& out, const DecodedInsn& insn)
{
    out += "    /* cond NV: never executes */\n";
    out += "    g_cpu.R[15] = " + u32_literal(insn.address) + ";\n";
    out += "    if (g_runtime_insn_trace) runtime_insn_fp();\n";
    out += "    g_cpu.R[15] = " + u32_literal(next_address(insn)) + ";\n";
    out += "    runtime_tick(" + cycle_expr(1, insn.address, insn.thumb, true) + ");\n";
}

// The operation between the frame lines; the unimplemented-operation call
// when the op has no lowering or its lowering reports false.
void emit_operation(std::string& out, const DecodedInsn& insn, const EmitContext& context, const std::string& indent,
                    bool* unimplemented_out)
{
    // Whatever a lowering appended before reporting false is not removed here; the unimplemented
    // call follows it.
    const LoweringFn lower = lowering_for(op_lowering_kind(insn.op));
    if (lower) {
        const LoweringRequest request{insn, context, indent};
        if (lower(out, request)) return;
    }
    append_unimplemented_call(out, op_name(insn.op), insn.address, indent);
    if (unimplemented_out) *unimplemented_out = true;
}

// The cycles of an instruction: `initial` when its condition fails (or it
// has no cost of its own), `cost` when it runs.
struct InsnCost {
    bool always = true;
    bool has_cost = false;
    std::string cost;
    std::string initial;
};

// An unconditional op with a cost starts at that cost. A conditional one starts at one cycle plus
// the sequential fetch, and takes its full cost only inside the condition test. An op without a
// cost of its own keeps the one-cycle start and an empty cost text.
InsnCost insn_cost(const DecodedInsn& insn)
{
    InsnCost c;
    c.always = insn.cond == kCondAl;
    c.has_cost = op_has_cycle_expr(insn.op);
    if (c.has_cost) {
        c.cost = cycle_expr(insn_fixed_cycles(insn), insn.address, insn.thumb, !op_next_fetch_nonsequential(insn.op));
    }
    c.initial = (c.always && c.has_cost) ? c.cost : cycle_expr(1, insn.address, insn.thumb, true);
    return c;
}

// The most an instruction of a run charges, passing or not. Data
// processing charges its fixed cycles (at least the one of a failed
// condition) and the same sequential fetch either way; a multiply charges
// its operand's multiplier cycles.
std::string insn_cost_bound(const DecodedInsn& insn)
{
    const InsnCost c = insn_cost(insn);
    // The failed and the passed cost may depend on waits known only at run time, so a conditional
    // multiply uses their sum, which is at least as large as either.
    if (insn.op >= kOpMul && insn.op <= kOpSmlal) {
        const std::string most = multiply_cycle_bound(insn);
        return c.always ? most : "(" + c.initial + ") + (" + most + ")";
    }
    // Empty for an op without a cost; insn_joins_run admits no such op outside the multiplies.
    return c.cost;
}

// The cycle variable, the condition test and the operation, at `indent`.
void emit_costed_operation(std::string& out, const DecodedInsn& insn, const EmitContext& context,
                           const std::string& indent, bool* unimplemented_out)
{
    // The variable is declared outside the condition so that the later tick or sum can read it on
    // both paths. The full cost is assigned before the operation, because lines of the lowering
    // add to it and a later assignment would lose their cycles.
    const InsnCost c = insn_cost(insn);
    const std::string cyc = cycle_var_name(insn.address);
    out += indent + "uint32_t " + cyc + " = " + c.initial + ";\n";
    if (!c.always) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "if (arm_cond_passes(0x%xu)) {\n", static_cast<unsigned>(insn.cond));
        out += indent + buf;
        if (c.has_cost) out += indent + kIndent4 + cyc + " = " + c.cost + ";\n";
    }
    emit_operation(out, insn, context, c.always ? indent : indent + kIndent4, unimplemented_out);
    if (!c.always) out += indent + "}\n";
}

// R15 is stored before the yield test, so a yield leaves it at this instruction, which has not run
// yet. The trace call comes after the test, so a yielded instruction is not traced twice when
// resumed. An operation that changes the flow must leave the block itself, as the closing store
// sets R15 to the next address.
void emit_executing_block(std::string& out, const DecodedInsn& insn, const EmitContext& context,
                          bool* unimplemented_out, const RunText& run)
{
    out += "    g_cpu.R[15] = " + u32_literal(insn.address) + ";\n";
    out += "    if (runtime_should_yield()) return;\n";
    out += "    if (g_runtime_insn_trace) runtime_insn_fp();\n";
    out += run.head;
    emit_costed_operation(out, insn, context, kIndent4, unimplemented_out);
    out += run.tail;
    out += "    g_cpu.R[15] = " + u32_literal(next_address(insn)) + ";\n";
    out += "    runtime_tick(" + cycle_var_name(insn.address) + ");\n";
}

}  // namespace

std::string temp_suffix(uint32_t address)
{
    return "_" + hex8(address);
}

std::string u32_literal(uint32_t value)
{
    return "0x" + hex8(value) + "u";
}

std::string cycle_var_name(uint32_t address)
{
    return "_cyc" + temp_suffix(address);
}

// While a block runs, g_cpu.R[15] holds the instruction's own address, not the value guest code
// sees, so R15 becomes a literal: at 0x08000100 it reads as 0x08000108 in ARM and 0x08000104 in
// Thumb.
std::string reg_read_expr(uint32_t reg, uint32_t address, bool thumb)
{
    if (reg == 15) return u32_literal(address + (thumb ? 4u : 8u));
    return "g_cpu.R[" + std::to_string(reg) + "]";
}

// Regions 2 and 8 to 14 read their wait from the runtime table: a sequential Thumb fetch at
// 0x08000100 uses s16[8]. Regions 5 and 6 have a 16-bit bus, so a 32-bit fetch there costs one
// more cycle. Other addresses add nothing.
std::string fetch_wait_expr(uint32_t address, bool halfword, bool sequential)
{
    if (address >= 0x10000000u) return "0u";
    const uint32_t region = address >> 24;
    if (region == 2 || (region >= 8 && region <= 14)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "(uint32_t)g_runtime_waits.%c%s[%u]", sequential ? 's' : 'n',
                      halfword ? "16" : "32", static_cast<unsigned>(region));
        return buf;
    }
    if (!halfword && (region == 5 || region == 6)) return "1u";
    return "0u";
}

// A literal wait is folded in: one fixed cycle for ARM code at 0x06000000 gives "2u". Otherwise
// the result is an unparenthesized sum, which a caller must wrap before multiplying.
std::string cycle_expr(uint32_t fixed, uint32_t address, bool thumb, bool sequential)
{
    const std::string wait = fetch_wait_expr(address, thumb, sequential);
    uint32_t folded = 0;
    if (parse_decimal_literal(wait, folded)) return decimal_u(fixed + folded);
    return decimal_u(fixed) + " + " + wait;
}

// Adds to the cycle variable, so the line must follow its declaration and come before the tick.
std::string refill_line(uint32_t address, const std::string& target, const std::string& thumb_expr,
                        const std::string& indent)
{
    return indent + cycle_var_name(address) + " += runtime_refill_cycles(" + target + ", " + thumb_expr + ");\n";
}

// Decided by where the instruction lies, not by the data address. Outside regions 8 to 13 the text
// is empty, so callers can append it without a test.
std::string prefetch_adjust_line(const DecodedInsn& insn, const std::string& cost, const std::string& address_expr,
                                 const std::string& indent)
{
    const uint32_t region = insn.address >> 24;
    if (region < 0x08 || region > 0x0D) return {};
    return indent + cycle_var_name(insn.address) + " += runtime_prefetch_adjust(" + cost + ", " + address_expr + ", " +
           u32_literal(insn.address) + ", " + (insn.thumb ? "1u" : "0u") + ");\n";
}

// A swap reads and then writes the same address, so one measured access is charged twice and
// adjusted once for each access. For words the mask is pasted behind the address text without
// parentheses, so that text must bind tighter than &.
std::string swap_cycle_lines(const DecodedInsn& insn, const std::string& address_expr, uint32_t width,
                             const std::string& indent)
{
    const std::string sa = "_sa" + temp_suffix(insn.address);
    const std::string address = width == 4 ? address_expr + " & ~3u" : address_expr;
    std::string out;
    out += indent + "uint32_t " + sa + " = runtime_mem_cycles(" + address + ", " + std::to_string(width) + "u, 0u);\n";
    out += indent + cycle_var_name(insn.address) + " += 2u * " + sa + ";\n";
    out += prefetch_adjust_line(insn, sa + " + 1u", address_expr, indent);
    out += prefetch_adjust_line(insn, sa, address_expr, indent);
    return out;
}

void append_line(std::string& out, const std::string& indent, const std::string& text)
{
    out += indent;
    out += text;
    out += '\n';
}

// The additions stack: a register-shifted data operation into R15 costs its base plus 3. For LDM
// the list is tested as a signed 16-bit number: 0x8001 is negative because of the R15 bit, and an
// empty list is 0, so both add 2, while 0x00FF adds nothing.
uint32_t insn_fixed_cycles(const DecodedInsn& insn)
{
    uint32_t fixed = static_cast<uint32_t>(op_base_cycles(insn.op));
    if (insn.op2.is_reg && insn.op2.reg.by_reg) fixed += 1;
    if (insn.rd == 15 && writes_rd_by_data_or_load(insn.op)) fixed += 2;
    // R15 in the list, or the empty list that loads R15.
    if (insn.op == kOpLdm && static_cast<int16_t>(insn.reglist) <= 0) fixed += 2;
    return fixed;
}

// Only an executing block takes in the run text; the other two kinds drop it, so a run must not be
// attached to them.
std::string emit_insn(const DecodedInsn& insn, const EmitContext& context, bool* unimplemented_out, const RunText& run)
{
    if (unimplemented_out) *unimplemented_out = false;
    std::string out;
    if (insn.undefined) {
        emit_undefined_block(out, insn);
    } else if (insn.cond == kCondNv) {
        emit_never_block(out, insn);
    } else {
        emit_executing_block(out, insn, context, unimplemented_out, run);
    }
    return out;
}

bool insn_joins_run(const DecodedInsn& insn, const EmitContext& context)
{
    // Undefined and never-executing instructions have block shapes of their own that a run does
    // not write.
    if (insn.undefined || insn.cond == kCondNv || insn.address < 0x4000u) return false;
    // The run ends in a jump to a fixed label, so none of its instructions may change the flow.
    if (insn.rd == 15 || insn.writes_pc || insn.pc_from_data) return false;
    if (insn.op >= kOpMul && insn.op <= kOpSmlal) {
        // The lines read their registers from g_cpu.R, R15 included, which
        // a run does not store: none of them may be R15.
        const bool long_form = insn.op >= kOpUmull;
        const bool reads_rn = insn.op == kOpMla || long_form;
        return insn.rm != 15 && insn.rs != 15 && !(reads_rn && insn.rn == 15);
    }
    // Here the range includes the compares, which are free to join.
    if (insn.op < kOpAnd || insn.op > kOpMvn || !op_has_cycle_expr(insn.op)) return false;
    if (insn.op2.is_reg && insn.op2.reg.by_reg && insn.op2.reg.shift_type == kShiftRrx) return false;
    return !(context.thumb_alu_imm_sites && context.thumb_alu_imm_sites->count(insn.address));
}

// The run must not be empty and needs one flags entry per instruction. The context is a copy, so
// setting the live flags for each instruction leaves the caller's untouched.
std::string emit_run(const std::vector<DecodedInsn>& run, const std::vector<uint8_t>& flags_live_after,
                     EmitContext context, const std::string& lead)
{
    std::string bound = lead;
    for (const DecodedInsn& insn : run) {
        if (!bound.empty()) bound += " + ";
        bound += insn_cost_bound(insn);
    }
    // Nothing in the run reads the credit: it spends the sum once.
    const std::string in8 = kIndent8;
    // The cycle variables live inside these braces, so the same names in the ordinary blocks do
    // not clash.
    std::string out = "    if (guest_run_fits(" + bound + ")) {\n";
    std::string spent = lead;
    for (size_t i = 0; i < run.size(); ++i) {
        context.flags_live_after = flags_live_after[i];
        emit_costed_operation(out, run[i], context, in8, nullptr);
        // Sums what was really charged, which may be less than the bound, for instance when a
        // multiply's condition fails.
        spent += (spent.empty() ? "" : " + ") + cycle_var_name(run[i].address);
    }
    out += in8 + "guest_run_spend(" + spent + ");\n";
    const uint32_t next = next_address(run.back());
    // The first instruction of a run at a block's head has passed its yield test.
    const size_t counted = lead.empty() ? run.size() - 1 : run.size();
    // R15 is stored once for the whole run, since its instructions do not store it themselves.
    out += in8 + "g_cpu.R[15] = " + u32_literal(next) + ";\n";
    // A run of three counts 2 at the head of a block and 3 behind a lead instruction.
    out += in8 + "guest_run_done(" + decimal_u(static_cast<uint32_t>(counted)) + ");\n";
    // The enclosing function must define this label, even when the run is the last thing before
    // it.
    out += in8 + "goto L_" + hex8(next) + ";\n";
    out += "    }\n";
    return out;
}

// The context goes unchanged to each instruction, so its live flags and returning mark apply to
// the whole sequence. Undefined instructions are counted but do not set the unimplemented mark.
InsnSequenceText emit_insn_sequence(const std::vector<DecodedInsn>& insns, const EmitContext& context)
{
    InsnSequenceText result;
    for (const DecodedInsn& insn : insns) {
        bool unimplemented = false;
        result.text += emit_insn(insn, context, &unimplemented);
        if (unimplemented) result.any_unimplemented = 1;
        ++result.count;
    }
    return result;
}

}  // namespace ostrel
