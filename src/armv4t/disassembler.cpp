// Disassembler: renders a DecodedInsn as one line of text.
#include "armv4t/disassembler.h"

#include <cstdarg>
#include <cstdio>

namespace armv4t {

namespace {

// Builds one line of text for a decoded record by appending pieces to a string in output order.
// disassemble_insn writes the address, state letter, mnemonic, condition and flag suffix, then
// either ends with the raw word for an undefined record or passes the record to format_operands,
// which picks an operand layout from the op. Numbers go through append, a printf-style helper with
// a fixed stack buffer, and no state is kept between calls.
__attribute__((format(printf, 2, 3))) void append(std::string& out, const char* fmt, ...)
{
    char buf[96];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a result of 96 or more means
    // truncation and only the 95 characters in the buffer are appended. A negative result appends
    // nothing.
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// uint32_t is not unsigned int on every toolchain, and the format attribute on append makes the
// compiler check arguments against %u and %x.
unsigned u(uint32_t v)
{
    return static_cast<unsigned>(v);
}

void append_raw(std::string& out, const DecodedInsn& d)
{
    append(out, "raw=0x%08x", u(d.raw));
}

void format_single_transfer(std::string& out, const DecodedInsn& d)
{
    append(out, "r%u,[r%u", u(d.rd), u(d.xfer_rn));
    // Where the bracket closes tells the two address modes apart: r0,[r1],#0x4 is post-indexed,
    // r0,[r1,#0x4]! is pre-indexed with writeback.
    if (!d.xfer_pre) out += ']';
    if (d.offset_is_reg) {
        append(out, ",%sr%u", d.xfer_up ? "+" : "-", u(d.offset_reg.reg));
    } else if (d.offset_imm != 0) {
        append(out, ",#%s0x%x", d.xfer_up ? "" : "-", u(d.offset_imm));
    }
    if (d.xfer_pre) {
        out += ']';
        if (d.xfer_writeback) out += '!';
    }
}

void format_block_transfer(std::string& out, const DecodedInsn& d)
{
    append(out, "r%u%s%s,{", u(d.block_rn), d.block_writeback ? "!" : "", d.block_user ? "^" : "");
    bool first = true;
    for (unsigned r = 0; r < 16; ++r) {
        // Registers come out in ascending order: 0x4003 gives {r0,r1,r14}, and an empty list gives
        // {}.
        if ((d.reglist >> r) & 1u) {
            if (!first) out += ',';
            append(out, "r%u", r);
            first = false;
        }
    }
    out += '}';
}

void format_msr(std::string& out, const DecodedInsn& d)
{
    out += d.psr_is_spsr ? "spsr_" : "cpsr_";
    static constexpr char kFields[4] = {'c', 'x', 's', 'f'};
    for (unsigned i = 0; i < 4; ++i) {
        // A mask of 9 has bits 0 and 3 set and gives the suffix "cf".
        if ((d.msr_mask >> i) & 1u) out += kFields[i];
    }
    out += ',';
    if (d.op2.is_reg) {
        append(out, "r%u", u(d.op2.reg.reg));
    } else {
        append(out, "#0x%x", u(d.op2.imm));
    }
}

void format_operands(std::string& out, const DecodedInsn& d)
{
    switch (d.op) {
    case kOpAnd:
    case kOpEor:
    case kOpSub:
    case kOpRsb:
    case kOpAdd:
    case kOpAdc:
    case kOpSbc:
    case kOpRsc:
    case kOpOrr:
    case kOpBic:
        append(out, "r%u,r%u,", u(d.rd), u(d.rn));
        format_operand2(out, d.op2);
        return;
    case kOpTst:
    case kOpTeq:
    case kOpCmp:
    case kOpCmn:
        append(out, "r%u,", u(d.rn));
        format_operand2(out, d.op2);
        return;
    case kOpMov:
    case kOpMvn:
        append(out, "r%u,", u(d.rd));
        format_operand2(out, d.op2);
        return;
    case kOpB:
    case kOpBl:
    case kOpBlHi: append(out, "0x%08x", u(d.branch_target)); return;
    // The real target adds r14 at run time, which the record cannot supply, so a constant zero is
    // printed.
    case kOpBlLo: append(out, "0x%08x", 0u); return;
    case kOpBx:
    case kOpBlx: append(out, "r%u", u(d.rm)); return;
    case kOpLdr:
    case kOpStr:
    case kOpLdrb:
    case kOpStrb:
    case kOpLdrh:
    case kOpStrh:
    case kOpLdrsb:
    case kOpLdrsh: format_single_transfer(out, d); return;
    case kOpLdm:
    case kOpStm: format_block_transfer(out, d); return;
    case kOpMul: append(out, "r%u,r%u,r%u", u(d.rd), u(d.rm), u(d.rs)); return;
    case kOpMla: append(out, "r%u,r%u,r%u,r%u", u(d.rd), u(d.rm), u(d.rs), u(d.rn)); return;
    case kOpSwi: append(out, "#0x%x", u(d.swi_comment)); return;
    case kOpMrs: append(out, "r%u,%s", u(d.rd), d.psr_is_spsr ? "spsr" : "cpsr"); return;
    case kOpMsr: format_msr(out, d); return;
    default:  // UND, swp, swpb, the long multiplies
        append_raw(out, d);
        return;
    }
}

}  // namespace

void format_operand2(std::string& out, const Operand2& op2)
{
    if (!op2.is_reg) {
        append(out, "#0x%x", u(op2.imm));
        return;
    }
    const ShiftedRegister& r = op2.reg;
    append(out, "r%u", u(r.reg));
    // Only LSL #0 is a plain register. LSR and ASR with amount 0 mean 32 and must stay visible;
    // they print as #0.
    if (r.shift_type == kShiftLsl && !r.by_reg && r.amount == 0) return;
    out += ',';
    out += shift_name(r.shift_type);
    // RRX is fixed at one bit, so it has no amount to print.
    if (r.shift_type == kShiftRrx) return;
    if (r.by_reg) {
        append(out, " r%u", u(r.amount));
    } else {
        append(out, " #%u", u(r.amount));
    }
}

std::string disassemble_insn(const DecodedInsn& insn)
{
    std::string out;
    out.reserve(48);
    append(out, "%08x %s %s%s%s ", u(insn.address), insn.thumb ? "T" : "A", op_name(insn.op), cond_name(insn.cond),
           insn.set_flags ? "s" : "");
    // The operand fields of an undefined record carry no meaning, so it must not reach
    // format_operands.
    if (insn.undefined) {
        append_raw(out, insn);
        return out;
    }
    format_operands(out, insn);
    return out;
}

}  // namespace armv4t
