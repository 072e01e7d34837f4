// Block transfer lowering.
//
// The list is unrolled into straight-line word accesses at constant steps
// from one base read; registers always go in ascending order at ascending
// addresses whatever the mode. A load that lists R15 leaves the function:
// a jump, a return to a waiting host caller, or an exception return.
#include "armv4t/arm_codegen/lower_block.h"

#include "armv4t/arm_codegen/op_lowering.h"

namespace ostrel {

using namespace armv4t;

namespace {

struct BlockText : LoweringText {
    using LoweringText::LoweringText;

    std::string reg(uint32_t n) const { return "g_cpu.R[" + std::to_string(n) + "]"; }
    // The word address of the current transfer.
    std::string word_address() const { return name("_a") + " & ~3u"; }
};

unsigned list_count(uint16_t list)
{
    unsigned n = 0;
    for (unsigned i = 0; i < 16; ++i) n += (list >> i) & 1u;
    return n;
}

bool listed(uint16_t list, unsigned reg)
{
    return ((list >> reg) & 1u) != 0;
}

// What a store of R15 stores: ARM address + 12. Thumb stores R15 only for
// an empty list: STMIA address + 6, PUSH (address & ~2) + 8.
std::string stored_pc(const DecodedInsn& insn)
{
    if (insn.thumb && insn.block_up && !insn.block_pre) return u32_literal(insn.address + 6u);
    if (insn.thumb) return u32_literal((insn.address & ~2u) + 8u);
    return u32_literal(insn.address + 12u);
}

std::string trace_line(const BlockText& t, const std::string& value)
{
    return "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, " + u32_literal(t.insn.address) +
           ", " + t.word_address() + ", " + value + ", 4u);";
}

void store_word(const BlockText& t, const std::string& value)
{
    t.line(trace_line(t, value));
    t.line("bus_write_u32(" + t.word_address() + ", " + value + ");");
}

// Exception return of an S-bit load of R15, taken only in a privileged mode
// other than system; in user and system mode the load is an ordinary jump.
void exception_return_line(const BlockText& t)
{
    const std::string target = t.name("_pc") + " & ~1u";
    t.line("if (((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)) { " + t.cyc() +
           " += runtime_exception_return_refill(" + target + "); runtime_tick(" + t.cyc() +
           "); runtime_exception_return(" + target + "); return; }");
}

// The jump after a load of R15; a POP through R13 first asks whether a host
// caller waits for the address.
void leave_after_pc_load(const BlockText& t, bool stack_return)
{
    t.out += refill_line(t.insn.address, "g_cpu.R[15]", t.insn.thumb ? "1u" : "0u", t.indent);
    t.line("runtime_tick(" + t.cyc() + ");");
    if (stack_return) t.line("if (runtime_call_should_return(g_cpu.R[15])) return;");
    t.line("runtime_dispatch(g_cpu.R[15]);");
    t.line("return;");
}

// ---- Non-empty list ----

struct ListShape {
    unsigned count = 0;
    unsigned highest = 0;
    bool writeback_due = false;  // a load whose list holds its base writes nothing back
    bool pc_load = false;
};

ListShape list_shape(const DecodedInsn& insn)
{
    ListShape s;
    s.count = list_count(insn.reglist);
    for (unsigned i = 0; i < 16; ++i) {
        if (listed(insn.reglist, i)) s.highest = i;
    }
    s.writeback_due = insn.block_writeback && (!insn.block_load || !listed(insn.reglist, insn.block_rn));
    s.pc_load = insn.block_load && listed(insn.reglist, 15);
    return s;
}

void emit_list_head(const BlockText& t, const ListShape& s)
{
    const DecodedInsn& insn = t.insn;
    const std::string b = t.name("_b");
    const std::string bytes = std::to_string(4u * s.count) + "u";
    t.line("uint32_t " + b + " = " + t.reg(insn.block_rn) + ";");
    std::string start;
    if (insn.block_up) {
        start = insn.block_pre ? b + " + 4u" : b;
    } else {
        start = b + " - " + (insn.block_pre ? bytes : std::to_string(4u * s.count - 4u) + "u");
    }
    t.line("uint32_t " + t.name("_a") + " = " + start + ";");
    t.line("uint32_t " + t.name("_fb") + " = " + b + (insn.block_up ? " + " : " - ") + bytes + ";");
    t.line("uint32_t " + t.name("_lo") + " = " + t.name("_a") + ";");
    t.line("uint32_t " + t.name("_ba") + " = 0u;");
}

std::string stored_value(const BlockText& t, unsigned reg)
{
    const DecodedInsn& insn = t.insn;
    if (reg == 15) return stored_pc(insn);
    // The base stored after a lower register already moved it.
    const bool lower_listed = (insn.reglist & ((1u << reg) - 1u)) != 0;
    if (insn.block_writeback && reg == insn.block_rn && lower_listed) return t.name("_fb");
    if (insn.block_user) return "runtime_read_user_reg(" + std::to_string(reg) + "u)";
    return t.reg(reg);
}

// Returns true when it wrote the writeback itself (exception-return form).
bool load_word(const BlockText& t, const ListShape& s, unsigned reg)
{
    const DecodedInsn& insn = t.insn;
    const std::string read = "bus_read_u32(" + t.word_address() + ")";
    if (reg == 15) {
        t.line("uint32_t " + t.name("_pc") + " = " + read + ";");
        bool wrote_writeback = false;
        if (insn.block_user) {
            if (s.writeback_due) {
                t.line(t.reg(insn.block_rn) + " = " + t.name("_fb") + ";");
                wrote_writeback = true;
            }
            exception_return_line(t);
        }
        t.line("g_cpu.R[15] = " + t.name("_pc") + " & ~1u;");
        return wrote_writeback;
    }
    if (insn.block_user && !s.pc_load) {
        t.line("runtime_write_user_reg(" + std::to_string(reg) + "u, " + read + ");");
    } else {
        t.line(t.reg(reg) + " = " + read + ";");
    }
    return false;
}

// Word by word, each access through the bus functions.
void emit_words(const BlockText& t, const ListShape& s, bool& wrote_writeback)
{
    const DecodedInsn& insn = t.insn;
    const std::string ba = t.name("_ba");
    bool first = true;
    for (unsigned reg = 0; reg < 16; ++reg) {
        if (!listed(insn.reglist, reg)) continue;
        t.line(ba + " += runtime_mem_cycles(" + t.word_address() + ", 4u, " + (first ? "0u" : "1u") + ");");
        first = false;
        if (reg == s.highest) {
            // One charge and one prefetch adjustment for the whole transfer.
            t.line(t.cyc() + " += " + ba + ";");
            t.out += prefetch_adjust_line(insn, insn.block_load ? ba + " + 1u" : ba, t.name("_lo"), t.indent);
        }
        if (insn.block_load) {
            wrote_writeback = load_word(t, s, reg) || wrote_writeback;
        } else {
            store_word(t, stored_value(t, reg));
        }
        t.line(t.name("_a") + " += 4u;");
    }
}

// The whole list in one region of plain memory: one test for every word,
// the same cycles (one non-sequential access, the rest sequential), latches
// and access counts as word by word.
void emit_fused_words(const BlockText& t, const ListShape& s)
{
    const DecodedInsn& insn = t.insn;
    const std::string ba = t.name("_ba");
    const std::string hp = t.name("_hp");
    const std::string first = t.word_address();
    t.line(ba + " = guest_block_cycles(" + first + ", " + std::to_string(s.count) + "u);");
    t.line(t.cyc() + " += " + ba + ";");
    t.out += prefetch_adjust_line(insn, insn.block_load ? ba + " + 1u" : ba, t.name("_lo"), t.indent);
    if (insn.block_load) t.line("guest_block_loaded(" + first + ", " + std::to_string(s.count) + "u);");
    unsigned offset = 0;
    for (unsigned reg = 0; reg < 16; ++reg) {
        if (!listed(insn.reglist, reg)) continue;
        const std::string at = hp + " + " + std::to_string(offset) + "u";
        offset += 4;
        if (!insn.block_load) {
            t.line("guest_block_put(" + at + ", " + stored_value(t, reg) + ");");
        } else if (reg == 15) {
            t.line("g_cpu.R[15] = guest_block_word(" + at + ") & ~1u;");
        } else {
            t.line(t.reg(reg) + " = guest_block_word(" + at + ");");
        }
    }
    if (!insn.block_load) t.line("guest_block_stored(" + std::to_string(s.count) + "u);");
}

void emit_list(const BlockText& t)
{
    const DecodedInsn& insn = t.insn;
    const ListShape s = list_shape(insn);
    emit_list_head(t, s);
    bool wrote_writeback = false;
    if (s.count >= 2 && !insn.block_user) {
        // Stores go word by word while the trace records them.
        const std::string host = "guest_block_host(" + t.word_address() + ", " + std::to_string(4u * s.count) + "u, " +
                                 (insn.block_load ? "0u)" : "1u)");
        t.line("uint8_t* " + t.name("_hp") + " = " +
               (insn.block_load ? host : "runtime_trace_enabled() ? (uint8_t*)0 : " + host) + ";");
        t.line("if (" + t.name("_hp") + ") {");
        const std::string inner = t.indent + "    ";
        const BlockText in(t.out, insn, inner);
        emit_fused_words(in, s);
        t.line("} else {");
        emit_words(in, s, wrote_writeback);
        t.line("}");
    } else {
        emit_words(t, s, wrote_writeback);
    }
    if (s.writeback_due && !wrote_writeback) t.line(t.reg(insn.block_rn) + " = " + t.name("_fb") + ";");
    if (s.pc_load) leave_after_pc_load(t, insn.block_rn == 13);
}

// ---- Empty list: R15 alone, the base moves by 0x40 ----

void emit_empty_list(const BlockText& t)
{
    const DecodedInsn& insn = t.insn;
    const std::string b = t.name("_b");
    const std::string mc = t.name("_mc");
    t.line("uint32_t " + b + " = " + t.reg(insn.block_rn) + ";");
    std::string start;
    if (insn.block_up) {
        start = insn.block_pre ? b + " + 4u" : b;
    } else {
        start = b + (insn.block_pre ? " - 0x40u" : " - 0x3Cu");
    }
    t.line("uint32_t " + t.name("_a") + " = " + start + ";");
    t.line("uint32_t " + t.name("_fb") + " = " + b + (insn.block_up ? " + 0x40u;" : " - 0x40u;"));
    t.line("uint32_t " + mc + " = runtime_mem_cycles(" + t.word_address() + ", 4u, 0u);");
    t.line(t.cyc() + " += " + mc + ";");
    t.out += prefetch_adjust_line(insn, insn.block_load ? mc + " + 1u" : mc, t.name("_a"), t.indent);
    const std::string writeback = t.reg(insn.block_rn) + " = " + t.name("_fb") + ";";
    if (!insn.block_load) {
        store_word(t, stored_pc(insn));
        if (insn.block_writeback) t.line(writeback);
        return;
    }
    t.line("uint32_t " + t.name("_pc") + " = bus_read_u32(" + t.word_address() + ");");
    if (insn.block_writeback) t.line(writeback);
    if (insn.block_user) exception_return_line(t);
    t.line("g_cpu.R[15] = " + t.name("_pc") + " & ~1u;");
    leave_after_pc_load(t, false);
}

}  // namespace

void emit_block_transfer(std::string& out, const DecodedInsn& insn, const std::string& indent)
{
    const BlockText t(out, insn, indent);
    if (insn.reglist == 0) {
        emit_empty_list(t);
    } else {
        emit_list(t);
    }
}

bool lower_block_transfer(std::string& out, const LoweringRequest& request)
{
    if (request.insn.op != kOpLdm && request.insn.op != kOpStm) return false;
    emit_block_transfer(out, request.insn, request.indent);
    return true;
}

}  // namespace ostrel
