// Data-processing lowering.
#include "armv4t/arm_codegen/lower_data.h"

#include <cstdio>

#include "armv4t/arm_codegen/flag_liveness.h"
#include "armv4t/arm_codegen/op_lowering.h"

namespace ostrel {

using namespace armv4t;

namespace {

// Temporaries of one instruction: a fixed prefix and the temporary suffix.
struct DataNames {
    // Each name ends in the suffix of the instruction's address, which keeps the temporaries of
    // different instructions apart in one generated function.
    explicit DataNames(uint32_t address)
        : rn("_rn" + temp_suffix(address)),
          r("_r" + temp_suffix(address)),
          rm("_rm" + temp_suffix(address)),
          cnt("_cnt" + temp_suffix(address)),
          op2("_op2" + temp_suffix(address)),
          co("_co" + temp_suffix(address)),
          imm("_imm" + temp_suffix(address)),
          pc("_pc" + temp_suffix(address)),
          cyc(cycle_var_name(address))
    {
    }
    std::string rn, r, rm, cnt, op2, co, imm, pc, cyc;
};

// What the shift lines of a register operand write into.
struct ShiftLines {
    const DataNames& n;
    const std::string& indent;
    std::string& out;

    void line(const std::string& text) { out += indent + text + "\n"; }
    // "OP2 = <value>;" and "CO = <carry>;" on two lines.
    void pair(const std::string& value, const std::string& carry)
    {
        // The value must be written before the carry: the carry text of a rotate reads bit 31 of
        // the finished operand 2.
        line(n.op2 + " = " + value + ";");
        line(n.co + " = " + carry + ";");
    }
};

bool is_compare(uint16_t op)
{
    // Relies on TST, TEQ, CMP and CMN having consecutive op numbers.
    return op >= kOpTst && op <= kOpCmn;
}

// Gives neither prefix nor padding: 0x08000100 becomes 8000100, and the caller adds the 0x and the
// u.
std::string lower_hex(uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(value));
    return buf;
}

// Register-specified shift: the count is the low byte of Rs.
void register_shift_lines(ShiftLines& s, const DecodedInsn& insn)
{
    const DataNames& n = s.n;
    // For a register-specified shift the amount field holds the number of Rs, not a count.
    const uint8_t rs = insn.op2.reg.amount;
    // R15 as Rs reads as address + 12 in ARM state and address + 8 in Thumb, written as a constant
    // because the address is known now.
    const std::string rs_value =
        rs == 15 ? u32_literal(insn.address + (insn.thumb ? 8u : 12u)) : "g_cpu.R[" + std::to_string(rs) + "]";
    // The count is known only when the generated code runs, so the lines below build an if chain
    // over it. Its separate cases also keep the host from shifting a 32-bit value by 32 or more,
    // which is undefined in C.
    s.line("uint32_t " + n.cnt + " = (" + rs_value + ") & 0xFFu;");

    // A count of zero passes Rm through and keeps the current C flag.
    const std::string first = "if (" + n.cnt + " == 0)      { " + n.op2 + " = " + n.rm + "; " + n.co + " = cpsr_c(); }";
    const std::string last_else = "else" + std::string(32, ' ') + "{ ";
    const std::string below_32 = "else if (" + n.cnt + " < 32) { ";
    const std::string at_32 = "else if (" + n.cnt + " == 32){ ";
    switch (insn.op2.reg.shift_type) {
    case kShiftLsl:
        s.line(first);
        // The carry is the last bit shifted out at the top: a count of 4 takes bit 28.
        s.line(below_32 + n.op2 + " = " + n.rm + " << " + n.cnt + "; " + n.co + " = (" + n.rm + " >> (32u - " + n.cnt +
               ")) & 1u; }");
        // With a count of exactly 32 the last bit out is bit 0. Beyond 32 both the value and the
        // carry are zero.
        s.line(at_32 + n.op2 + " = 0u; " + n.co + " = " + n.rm + " & 1u; }");
        s.line(last_else + n.op2 + " = 0u; " + n.co + " = 0u; }");
        break;
    case kShiftLsr:
        s.line(first);
        // The carry is the last bit shifted out at the bottom: a count of 4 takes bit 3.
        s.line(below_32 + n.op2 + " = " + n.rm + " >> " + n.cnt + "; " + n.co + " = (" + n.rm + " >> (" + n.cnt +
               " - 1u)) & 1u; }");
        s.line(at_32 + n.op2 + " = 0u; " + n.co + " = (" + n.rm + " >> 31) & 1u; }");
        s.line(last_else + n.op2 + " = 0u; " + n.co + " = 0u; }");
        break;
    case kShiftAsr:
        s.line(first);
        s.line(below_32 + n.op2 + " = (uint32_t)((int32_t)" + n.rm + " >> " + n.cnt + "); " + n.co + " = (" + n.rm +
               " >> (" + n.cnt + " - 1u)) & 1u; }");
        // From 32 upwards the result no longer depends on the count: value and carry are both
        // copies of the sign bit, so there is no separate case for 32.
        s.line(last_else + n.op2 + " = (" + n.rm + " & 0x80000000u) ? 0xFFFFFFFFu : 0u; " + n.co + " = (" + n.rm +
               " >> 31) & 1u; }");
        break;
    case kShiftRor:
        s.line(first);
        // A rotate uses the low five bits of the count: 36 rotates by 4. Counts of 32, 64 and so
        // on leave the value as it is but still set the carry from bit 31; treating them apart
        // also avoids a host shift by 32.
        s.line("else { uint32_t _n = " + n.cnt + " & 31u; if (_n == 0) { " + n.op2 + " = " + n.rm + "; " + n.co +
               " = (" + n.rm + " >> 31) & 1u; } else { " + n.op2 + " = (" + n.rm + " >> _n) | (" + n.rm +
               " << (32u - _n)); " + n.co + " = (" + n.op2 + " >> 31) & 1u; } }");
        break;
    case kShiftRrx:  // RRX exists only as ROR #0 by an immediate
        s.line("runtime_unimplemented_op(\"reg-shift RRX\", 0x" + lower_hex(insn.address) + "u);");
        // Both temporaries are assigned even here, so the lines that follow never read an
        // uninitialised value.
        s.line(n.op2 + " = 0u; " + n.co + " = 0u;");
        break;
    default: break;
    }
}

void rrx_lines(ShiftLines& s)
{
    // The old C flag enters at bit 31 and bit 0 becomes the new carry. With Rm = 3 and C set, the
    // value is 0x80000001 and the carry 1.
    s.pair("(" + s.n.rm + " >> 1) | (cpsr_c() << 31)", s.n.rm + " & 1u");
}

// Immediate-specified shift; LSR and ASR #0 mean #32, ROR #0 means RRX.
void immediate_shift_lines(ShiftLines& s, const DecodedInsn& insn)
{
    const DataNames& n = s.n;
    // The count is known while generating, so one case is picked here and the emitted code has no
    // branch on it.
    const uint32_t a = insn.op2.reg.amount;
    const std::string amount = std::to_string(a);
    const std::string sign_fill = "(" + n.rm + " & 0x80000000u) ? 0xFFFFFFFFu : 0u";
    const std::string bit31 = "(" + n.rm + " >> 31) & 1u";
    // Carry of a right shift by 1 to 31: the last bit shifted out, bit 3 for a count of 4. It
    // stays empty for zero, where a - 1 would wrap; the zero cases below do not use it.
    const std::string below = a != 0 ? "(" + n.rm + " >> " + std::to_string(a - 1) + ") & 1u" : std::string();
    switch (insn.op2.reg.shift_type) {
    case kShiftLsl:
        if (a == 0) {
            s.pair(n.rm, "cpsr_c()");
        } else {
            // A shift by 4 takes its carry from bit 28. The zero case is split off because it
            // would need a host shift by 32.
            s.pair(n.rm + " << " + amount, "(" + n.rm + " >> " + std::to_string(32 - a) + ") & 1u");
        }
        break;
    case kShiftLsr:
        if (a == 0) {
            s.pair("0u", bit31);
        } else {
            s.pair(n.rm + " >> " + amount, below);
        }
        break;
    case kShiftAsr:
        if (a == 0) {
            // ASR by 32 fills the whole word with the sign bit, and the carry is that same bit.
            s.pair(sign_fill, bit31);
        } else {
            s.pair("(uint32_t)((int32_t)" + n.rm + " >> " + amount + ")", below);
        }
        break;
    case kShiftRor:
        if (a == 0) {
            rrx_lines(s);
        } else {
            // ROR by 8 turns 0x000000FF into 0xFF000000; the carry is bit 31 of that result, here
            // 1.
            s.pair("(" + n.rm + " >> " + amount + ") | (" + n.rm + " << " + std::to_string(32 - a) + ")",
                   "(" + n.op2 + " >> 31) & 1u");
        }
        break;
    case kShiftRrx: rrx_lines(s); break;
    default: break;
    }
}

ShifterOperand immediate_operand(const DecodedInsn& insn, const AddressSet* thumb_alu_imm_sites,
                                 const std::string& indent)
{
    ShifterOperand result;
    // At a listed address the immediate is fetched from the runtime when the code runs, with the
    // decoded value passed along. Elsewhere it is a literal and the prelude stays empty.
    if (thumb_alu_imm_sites && thumb_alu_imm_sites->count(insn.address)) {
        const std::string imm = "_imm" + temp_suffix(insn.address);
        result.prelude = indent + "uint32_t " + imm + " = runtime_thumb_alu_immediate(" + u32_literal(insn.address) +
                         ", " + u32_literal(insn.op2.imm) + ");\n";
        result.operand = imm;
    } else {
        result.operand = u32_literal(insn.op2.imm);
    }
    // An immediate marked as leaving the carry alone reads the current C flag; otherwise the carry
    // is already known and becomes the constant 0 or 1.
    if (insn.op2.imm_carry == kImmCarryUnchanged) {
        result.carry = "cpsr_c()";
    } else {
        result.carry = (insn.op2.imm_carry & 1u) ? "1u" : "0u";
    }
    return result;
}

// An operand read of R15 by an ARM instruction with a register-specified
// shift sees the address + 12 (the shift takes an extra cycle).
bool reads_pc_plus_12(const DecodedInsn& insn)
{
    return !insn.thumb && insn.op2.is_reg && insn.op2.reg.by_reg;
}

std::string operand1_value(const DecodedInsn& insn)
{
    // ADD R0, PC, R1, LSL R2 at 0x08000000 therefore reads 0x0800000C for PC.
    if (insn.rn == 15 && reads_pc_plus_12(insn)) return u32_literal(insn.address + 12u);
    std::string value = reg_read_expr(insn.rn, insn.address, insn.thumb);
    // Thumb ADD Rd, PC, #imm adds to the word-aligned PC.
    if (insn.thumb && insn.rn == 15 && !insn.op2.is_reg) value += " & ~3u";
    return value;
}

// Builds the right-hand side for _r from the names or literals of the two operands. The text has
// no outer parentheses, so it must stand alone in an assignment. An op outside the sixteen gives
// an empty string.
std::string result_expr(uint16_t op, const std::string& n, const std::string& s)
{
    switch (op) {
    case kOpAnd:
    case kOpTst: return n + " & " + s;
    case kOpEor:
    case kOpTeq: return n + " ^ " + s;
    case kOpSub:
    case kOpCmp: return n + " - " + s;
    case kOpRsb: return s + " - " + n;
    case kOpAdd:
    case kOpCmn: return n + " + " + s;
    case kOpAdc: return n + " + " + s + " + cpsr_c()";
    // C is an inverted borrow, so a clear C subtracts one more: 5 - 3 with C = 0 gives 1.
    case kOpSbc: return n + " - " + s + " - (1u - cpsr_c())";
    case kOpRsc: return s + " - " + n + " - (1u - cpsr_c())";
    case kOpOrr: return n + " | " + s;
    case kOpMov: return s;
    case kOpBic: return n + " & ~(" + s + ")";
    case kOpMvn: return "~(" + s + ")";
    default: return {};
    }
}

// Reversed subtractions pass the operands swapped, matching result_expr. The C flag passed for
// ADC, SBC and RSC is still the one the result was computed with, since this call is the first to
// change the flags. Logical ops give an empty string; emit_flags sends them elsewhere.
std::string arithmetic_flags_call(uint16_t op, const std::string& n, const std::string& s, const std::string& r)
{
    switch (op) {
    case kOpSub:
    case kOpCmp: return "arm_set_nzcv_sub(" + n + ", " + s + ", " + r + ");";
    case kOpRsb: return "arm_set_nzcv_sub(" + s + ", " + n + ", " + r + ");";
    case kOpAdd:
    case kOpCmn: return "arm_set_nzcv_add(" + n + ", " + s + ", " + r + ");";
    case kOpAdc: return "arm_set_nzcv_adc(" + n + ", " + s + ", cpsr_c(), " + r + ");";
    case kOpSbc: return "arm_set_nzcv_sbc(" + n + ", " + s + ", cpsr_c(), " + r + ");";
    case kOpRsc: return "arm_set_nzcv_sbc(" + s + ", " + n + ", cpsr_c(), " + r + ");";
    default: return {};
    }
}

// Mode 0x10 is User and 0x1F is System, the two modes without an SPSR. The text opens a brace that
// the user of this constant has to close.
const char* const kPrivilegedModeTest = "if (((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)) {\n";

// The line context of one lowering.
struct DataEmit {
    std::string& out;
    const DecodedInsn& insn;
    const DataNames& n;
    const std::string& indent;

    void line(const std::string& text) { out += indent + text + "\n"; }
};

// Flag updates. False when the lowering ends here (a compare into R15).
bool emit_flags(DataEmit& e, const ShifterOperand& shifter, uint8_t flags_live_after)
{
    const DataNames& n = e.n;
    const uint16_t op = e.insn.op;
    const bool into_pc = e.insn.rd == 15;
    const std::string inner = e.indent + "    ";
    if (into_pc && !is_compare(op)) {
        // In a mode with an SPSR this is an exception return.
        e.out += e.indent + kPrivilegedModeTest;
        // The emitted block ends in a return, so the flag update and the plain R15 write that
        // follow are reached only in User or System mode. The refill and the tick come before the
        // exception return, which changes the processor state.
        e.out += inner + n.cyc + " += runtime_exception_return_refill(" + n.r + ");\n";
        e.out += inner + "runtime_tick(" + n.cyc + ");\n";
        e.out += inner + "runtime_exception_return(" + n.r + ");\n";
        e.out += inner + "return;\n";
        e.line("}");
    }
    const FlagUpdate update = plan_flag_update(e.insn, flags_live_after).update;
    // The cheaper update, which computes N and Z alone.
    if (update == FlagUpdate::kNz) {
        e.line("arm_set_nz(" + n.r + ");");
    } else if (update == FlagUpdate::kNone) {
        // No later instruction reads the flags before they are written again.
    } else if (is_logical(op)) {
        // Logical operations take C from the shifter and leave V alone.
        e.line("arm_set_nzc_logic(" + n.r + ", " + shifter.carry + ");");
    } else {
        e.line(arithmetic_flags_call(op, n.rn, shifter.operand, n.r));
    }
    // ARM only: a Thumb CMP PC, Rm is an ordinary compare in every mode.
    if (into_pc && is_compare(op) && !e.insn.thumb) {
        // The SPSR replaces the CPSR after the compare has set its flags, so in a privileged mode
        // the restored flags are the ones that remain.
        e.out += e.indent + kPrivilegedModeTest;
        e.out += inner + "runtime_restore_cpsr_from_spsr();\n";
        e.line("}");
        return false;
    }
    return true;
}

// MOV PC, LR: the one data-processing form that may return to a host caller.
bool is_mov_pc_lr(const DecodedInsn& insn)
{
    // The destination is not tested here: the one caller, emit_pc_write, is reached only when Rd
    // is R15.
    const ShiftedRegister& r = insn.op2.reg;
    return insn.op == kOpMov && insn.op2.is_reg && r.reg == 14 && !r.by_reg && r.amount == 0;
}

// A data-processing write of R15: a jump in the current state.
void emit_pc_write(DataEmit& e)
{
    const DataNames& n = e.n;
    const bool thumb = e.insn.thumb;
    // The state does not change, so the target is aligned to its instruction width: 0x08000103
    // becomes 0x08000100 in ARM and 0x08000102 in Thumb.
    e.line("uint32_t " + n.pc + " = " + n.r + (thumb ? " & ~1u;" : " & ~3u;"));
    e.line("g_cpu.R[15] = " + n.pc + ";");
    e.out += refill_line(e.insn.address, n.pc, thumb ? "1u" : "0u", e.indent);
    e.line("runtime_tick(" + n.cyc + ");");
    // This test comes after R15 is stored and the cycles are ticked, so a host caller resumes with
    // both up to date.
    if (is_mov_pc_lr(e.insn)) e.line("if (runtime_call_should_return(" + n.pc + ")) return;");
    e.line("runtime_dispatch(" + n.pc + ");");
    e.line("return;");
}

}  // namespace

ShifterOperand emit_shifter_operand(const DecodedInsn& insn, const AddressSet* thumb_alu_imm_sites,
                                    const std::string& indent)
{
    if (!insn.op2.is_reg) return immediate_operand(insn, thumb_alu_imm_sites, indent);
    const DataNames n(insn.address);
    ShifterOperand result;
    const uint8_t rm = insn.op2.reg.reg;
    const std::string value = (rm == 15 && reads_pc_plus_12(insn)) ? u32_literal(insn.address + 12u)
                                                                   : reg_read_expr(rm, insn.address, insn.thumb);
    std::string& out = result.prelude;
    // The prelude declares three temporaries and the shift lines assign the last two. Operand and
    // carry are then plain names, which the result and the flag call can repeat without shifting
    // again.
    out += indent + "uint32_t " + n.rm + " = " + value + ";\n";
    out += indent + "uint32_t " + n.op2 + ";\n";
    out += indent + "uint32_t " + n.co + ";\n";
    ShiftLines lines{n, indent, out};
    if (insn.op2.reg.by_reg) {
        register_shift_lines(lines, insn);
    } else {
        immediate_shift_lines(lines, insn);
    }
    result.operand = n.op2;
    result.carry = n.co;
    return result;
}

bool emit_data_processing(std::string& out, const DecodedInsn& insn, const AddressSet* thumb_alu_imm_sites,
                          const std::string& indent, uint8_t flags_live_after)
{
    const DataNames n(insn.address);
    DataEmit e{out, insn, n, indent};
    const ShifterOperand shifter = emit_shifter_operand(insn, thumb_alu_imm_sites, indent);
    out += shifter.prelude;
    const uint16_t op = insn.op;
    // MOV and MVN have no first operand, so _rn is neither declared nor read for them.
    if (op != kOpMov && op != kOpMvn) e.line("uint32_t " + n.rn + " = " + operand1_value(insn) + ";");
    e.line("uint32_t " + n.r + ";");
    // The sixteen operations are numbered consecutively from AND to MVN.
    if (op < kOpAnd || op > kOpMvn) return false;

    e.line(n.r + " = " + result_expr(op, n.rn, shifter.operand) + ";");
    // Flags come before the register write. The result waits in its temporary and Rn in another,
    // so an instruction such as ADDS R0, R0, R1 still gives the flag call its old operand.
    if (insn.set_flags && !emit_flags(e, shifter, flags_live_after)) return true;
    if (is_compare(op)) return true;
    if (insn.rd != 15) {
        e.line("g_cpu.R[" + std::to_string(insn.rd) + "] = " + n.r + ";");
    } else {
        emit_pc_write(e);
    }
    return true;
}

bool emit_data_processing(std::string& out, const DecodedInsn& insn, const AddressSet* thumb_alu_imm_sites,
                          const std::string& indent)
{
    // 15 has all four NZCV bits set: every flag is treated as live.
    return emit_data_processing(out, insn, thumb_alu_imm_sites, indent, 15);
}

bool lower_data_processing(std::string& out, const LoweringRequest& request)
{
    return emit_data_processing(out, request.insn, request.context.thumb_alu_imm_sites, request.indent,
                                request.context.flags_live_after);
}

}  // namespace ostrel
