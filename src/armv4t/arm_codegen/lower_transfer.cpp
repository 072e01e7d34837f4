// Single data transfer lowering.
//
// Every access goes through the bus when the code runs (literal pools
// included), so run-time changes to the ROM image are seen. The text is
// straight-line arithmetic on block-local temporaries that the compiler of
// the generated code folds for constant bases.
#include "armv4t/arm_codegen/lower_transfer.h"

#include "armv4t/arm_codegen/op_lowering.h"

namespace ostrel {

using namespace armv4t;

namespace {

struct TransferShape {
    uint32_t width = 0;  // bytes
    bool load = false;
};

bool transfer_shape(uint16_t op, TransferShape& shape)
{
    switch (op) {
    case kOpLdr: shape = {4, true}; return true;
    case kOpStr: shape = {4, false}; return true;
    case kOpLdrb: shape = {1, true}; return true;
    case kOpStrb: shape = {1, false}; return true;
    case kOpLdrh: shape = {2, true}; return true;
    case kOpStrh: shape = {2, false}; return true;
    case kOpLdrsb: shape = {1, true}; return true;
    case kOpLdrsh: shape = {2, true}; return true;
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

void emit_cycles(const LoweringText& t, const TransferShape& shape)
{
    const std::string mc = t.name("_mc");
    const std::string ea = t.name("_ea");
    t.line("uint32_t " + mc + " = runtime_mem_cycles(" + ea + ", " + decimal(shape.width) + "u, 0u);");
    t.line(cycle_var_name(t.insn.address) + " += " + mc + ";");
    // A load's internal cycle lets the prefetcher run one cycle more.
    t.out += prefetch_adjust_line(t.insn, shape.load ? mc + " + 1u" : mc, ea, t.indent);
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
    const std::string pc = u32_literal(insn.address);
    // A store of R15 stores its address plus 12.
    const std::string val = insn.rd == 15 ? u32_literal(insn.address + 12u) : "g_cpu.R[" + decimal(insn.rd) + "]";
    const std::string trace = "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, " + pc + ", ";
    switch (insn.op) {
    case kOpStr:
        t.line(trace + ea + " & ~3u, " + val + ", 4u);");
        t.line("bus_write_u32(" + ea + ", " + val + ");");
        break;
    case kOpStrb:
        t.line(trace + ea + ", (uint32_t)(" + val + " & 0xFFu), 1u);");
        t.line("bus_write_u8(" + ea + ", (uint8_t)(" + val + " & 0xFFu));");
        break;
    default:  // strh
        t.line(trace + ea + " & ~1u, (uint32_t)(" + val + " & 0xFFFFu), 2u);");
        t.line("bus_write_u16(" + ea + ", (uint16_t)(" + val + " & 0xFFFFu));");
        break;
    }
    // The value was read by the write line, so a base that is also the
    // source register was stored with its old value.
    if (insn.xfer_writeback || !insn.xfer_pre) {
        t.line("g_cpu.R[" + decimal(insn.xfer_rn) + "] = " + writeback_value(t) + ";");
    }
}

void emit_load_read(const LoweringText& t)
{
    const std::string ea = t.name("_ea");
    const std::string v = t.name("_v");
    switch (t.insn.op) {
    case kOpLdr:  // unaligned: the aligned word rotated right by 8 per byte
        t.line("{ uint32_t _w = bus_read_u32(" + ea + " & ~3u); uint32_t _rot = (" + ea + " & 3u) * 8u; " + v +
               " = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }");
        break;
    case kOpLdrb: t.line(v + " = bus_read_u8(" + ea + ");"); break;
    case kOpLdrh:  // odd address: the aligned halfword rotated right by 8
        t.line("{ uint32_t _h = bus_read_u16(" + ea + " & ~1u); if (" + ea + " & 1u) " + v +
               " = ((_h >> 8) | (_h << 24)); else " + v + " = _h; }");
        break;
    case kOpLdrsb: t.line(v + " = (uint32_t)(int32_t)(int8_t)bus_read_u8(" + ea + ");"); break;
    default:  // ldrsh; at an odd address the signed byte there
        t.line("if (" + ea + " & 1u) " + v + " = (uint32_t)(int32_t)(int8_t)bus_read_u8(" + ea + ");");
        t.line("else " + v + " = (uint32_t)(int32_t)(int16_t)bus_read_u16(" + ea + ");");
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
    TransferShape shape;
    if (!transfer_shape(insn.op, shape)) return false;
    const LoweringText t(out, insn, indent);
    emit_address(t);
    emit_cycles(t, shape);
    if (shape.load) {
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
