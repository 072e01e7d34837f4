// Single data transfer lowering.
//
// Every access goes through the bus when the code runs (literal pools
// included), so run-time changes to the ROM image are seen: one call of the
// runtime's guest_load_*/guest_store_* reaches the memory and charges the
// access's cycles and prefetch correction. The text is straight-line
// arithmetic on block-local temporaries that the compiler of the generated
// code folds for constant bases.
#include "armv4t/arm_codegen/lower_transfer.h"

#include "armv4t/arm_codegen/op_lowering.h"

namespace ostrel {

using namespace armv4t;

namespace {

// Ops of this lowering; `load` tells which way the data goes.
bool transfer_kind(uint16_t op, bool& load)
{
    switch (op) {
    case kOpLdr:
    case kOpLdrb:
    case kOpLdrh:
    case kOpLdrsb:
    case kOpLdrsh: load = true; return true;
    case kOpStr:
    case kOpStrb:
    case kOpStrh: load = false; return true;
    default: return false;
    }
}

std::string decimal(uint32_t value)
{
    return std::to_string(value);
}

// The offset after the shift. The carry flag never changes here; RRX reads it.
std::string shifted_offset_expr(const std::string& rm, uint8_t shift_type, uint32_t amount)
{
    const std::string rrx = "(" + rm + " >> 1) | (cpsr_c() << 31)";
    switch (shift_type) {
    case kShiftLsl:
        if (amount == 0) return rm;
        if (amount >= 32) return "0u";
        return rm + " << " + decimal(amount);
    case kShiftLsr:  // LSR #0 encodes LSR #32
        if (amount == 0 || amount >= 32) return "0u";
        return rm + " >> " + decimal(amount);
    case kShiftAsr:  // ASR #0 encodes ASR #32
        if (amount == 0 || amount >= 32) return "(" + rm + " & 0x80000000u) ? 0xFFFFFFFFu : 0u";
        return "(uint32_t)((int32_t)" + rm + " >> " + decimal(amount) + ")";
    case kShiftRor: {
        if (amount == 0) return rrx;  // ROR #0 encodes RRX
        const uint32_t s = amount % 32;
        if (s == 0) return rm;
        return "(" + rm + " >> " + decimal(s) + ") | (" + rm + " << " + decimal(32 - s) + ")";
    }
    default: return rrx;
    }
}

void emit_address(const LoweringText& t)
{
    const DecodedInsn& insn = t.insn;
    const std::string base = t.name("_base");
    const std::string off = t.name("_off");
    std::string base_value = reg_read_expr(insn.xfer_rn, insn.address, insn.thumb);
    // The Thumb PC-relative load uses the word-aligned PC.
    if (insn.xfer_rn == 15 && insn.thumb) base_value += " & ~3u";
    t.line("uint32_t " + base + " = " + base_value + ";");
    t.line("uint32_t " + off + ";");
    if (!insn.offset_is_reg) {
        t.line(off + " = " + u32_literal(insn.offset_imm) + ";");
    } else {
        const std::string rm = t.name("_morm");
        t.line("uint32_t " + rm + " = " + reg_read_expr(insn.offset_reg.reg, insn.address, insn.thumb) + ";");
        t.line(off + " = " + shifted_offset_expr(rm, insn.offset_reg.shift_type, insn.offset_reg.amount) + ";");
    }
    const std::string sum = base + (insn.xfer_up ? " + " : " - ") + off;
    t.line("uint32_t " + t.name("_ea") + " = " + (insn.xfer_pre ? sum : base) + ";");
    t.line("uint32_t " + t.name("_post") + " = " + sum + ";");
}

// The arguments after the address that every access passes: the cycle
// variable it charges, and the instruction's address and state (its latch,
// and its prefetch correction in ROM code).
struct AccessArgs {
    std::string cycles;  // "&_cyc_XXXXXXXX"
    std::string site;    // "0xXXXXXXXXu, 1u"
};

AccessArgs access_args(const DecodedInsn& insn)
{
    return {"&" + cycle_var_name(insn.address), u32_literal(insn.address) + (insn.thumb ? ", 1u" : ", 0u")};
}

std::string load_call(const char* fn, const AccessArgs& a, const std::string& address)
{
    return std::string(fn) + "(" + a.cycles + ", " + address + ", " + a.site + ")";
}

// The base writeback value: the address when pre-indexed, base +/- offset
// when post-indexed.
std::string writeback_value(const LoweringText& t)
{
    return t.insn.xfer_pre ? t.name("_ea") : t.name("_post");
}

void emit_store(const LoweringText& t)
{
    const DecodedInsn& insn = t.insn;
    const std::string ea = t.name("_ea");
    const AccessArgs a = access_args(insn);
    // A store of R15 stores its address plus 12.
    const std::string val = insn.rd == 15 ? u32_literal(insn.address + 12u) : "g_cpu.R[" + decimal(insn.rd) + "]";
    const char* fn = insn.op == kOpStr ? "guest_store_u32" : insn.op == kOpStrb ? "guest_store_u8" : "guest_store_u16";
    t.line(std::string(fn) + "(" + a.cycles + ", " + ea + ", " + val + ", " + a.site + ");");
    // The value was read by the store, so a base that is also the source
    // register was stored with its old value.
    if (insn.xfer_writeback || !insn.xfer_pre) {
        t.line("g_cpu.R[" + decimal(insn.xfer_rn) + "] = " + writeback_value(t) + ";");
    }
}

void emit_load_read(const LoweringText& t)
{
    const std::string ea = t.name("_ea");
    const std::string v = t.name("_v");
    const AccessArgs a = access_args(t.insn);
    switch (t.insn.op) {
    case kOpLdr:  // unaligned: the aligned word rotated right by 8 per byte
        t.line("{ uint32_t _w = " + load_call("guest_load_u32", a, ea + " & ~3u") + "; uint32_t _rot = (" + ea +
               " & 3u) * 8u; " + v + " = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }");
        break;
    case kOpLdrb: t.line(v + " = " + load_call("guest_load_u8", a, ea) + ";"); break;
    case kOpLdrh:  // odd address: the aligned halfword rotated right by 8
        t.line("{ uint32_t _h = " + load_call("guest_load_u16", a, ea + " & ~1u") + "; if (" + ea + " & 1u) " + v +
               " = ((_h >> 8) | (_h << 24)); else " + v + " = _h; }");
        break;
    case kOpLdrsb: t.line(v + " = (uint32_t)(int32_t)(int8_t)" + load_call("guest_load_u8", a, ea) + ";"); break;
    default:  // ldrsh; at an odd address the signed byte there, at the halfword's cost
        t.line("if (" + ea + " & 1u) " + v + " = (uint32_t)(int32_t)(int8_t)" + load_call("guest_load_u8", a, ea) +
               ";");
        t.line("else " + v + " = (uint32_t)(int32_t)(int16_t)" + load_call("guest_load_u16", a, ea) + ";");
        break;
    }
}

void emit_load(const LoweringText& t)
{
    const DecodedInsn& insn = t.insn;
    const std::string v = t.name("_v");
    t.line("uint32_t " + v + ";");
    emit_load_read(t);
    // Writeback first, so a destination that is also the base keeps the
    // loaded value; the register test is a constant the compiler folds.
    if (insn.xfer_writeback || !insn.xfer_pre) {
        t.line("if (" + decimal(insn.xfer_rn) + "u != " + decimal(insn.rd) + "u) g_cpu.R[" + decimal(insn.xfer_rn) +
               "] = " + writeback_value(t) + ";");
    }
    if (insn.rd != 15) {
        t.line("g_cpu.R[" + decimal(insn.rd) + "] = " + v + ";");
        return;
    }
    // A load into R15 never changes the state; the jump leaves the function.
    const std::string target = v + " & ~1u";
    t.line("g_cpu.R[15] = " + target + ";");
    t.out += refill_line(insn.address, target, insn.thumb ? "1u" : "0u", t.indent);
    t.line("runtime_tick(" + cycle_var_name(insn.address) + ");");
    t.line("runtime_dispatch(" + target + ");");
    t.line("return;");
}

}  // namespace

bool emit_single_transfer(std::string& out, const DecodedInsn& insn, const std::string& indent)
{
    bool load = false;
    if (!transfer_kind(insn.op, load)) return false;
    const LoweringText t(out, insn, indent);
    emit_address(t);
    if (load) {
        emit_load(t);
    } else {
        emit_store(t);
    }
    return true;
}

bool lower_single_transfer(std::string& out, const LoweringRequest& request)
{
    return emit_single_transfer(out, request.insn, request.indent);
}

}  // namespace ostrel
