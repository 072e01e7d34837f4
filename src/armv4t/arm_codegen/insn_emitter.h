// Instruction emitter: the source text block of one decoded guest instruction
// inside a generated function, and the small text helpers every lowering uses.
//
// The block frame (R15 store, yield test, trace hook, cycle variable,
// condition test, next-address store, tick) is written here; the operation in
// between comes from the lowering that op_lowering.h assigns to the op kind.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "armv4t/arm_codegen/function_finder.h"
#include "armv4t/decoder.h"

namespace ostrel {

using armv4t::DecodedInsn;

// Entry key (finder_key: address * 2 + mode) -> host function name.
using KnownEntryMap = std::unordered_map<FinderKey, std::string>;
using AddressSet = std::unordered_set<uint32_t>;
using EntryKeySet = std::unordered_set<FinderKey>;
// BL site -> call target, for calls whose callee discards the return address.
using ProbedCallMap = std::unordered_map<uint32_t, uint32_t>;

// Per-function context handed to every instruction and every lowering.
struct EmitContext {
    const KnownEntryMap* known_entries = nullptr;
    uint32_t entry = 0;
    uint32_t end = 0;
    uint8_t thumb = 0;
    uint8_t returning_bx = 0;  // set before each instruction: this BX returns
    const AddressSet* idle_backedges = nullptr;
    const AddressSet* thumb_alu_imm_sites = nullptr;
    const ProbedCallMap* probed_calls = nullptr;
    // Set before each instruction: the NZCV flags (N 8, Z 4, C 2, V 1) that a
    // later instruction may read; flag updates outside it are left out.
    uint8_t flags_live_after = 15;
};

// The fast path of a run of computing instructions (emit_run) inside the
// block of another instruction: `head` after the yield and trace tests,
// `tail` before the closing R15 store and tick.
struct RunText {
    std::string head;
    std::string tail;
};

// The block of one instruction. `unimplemented_out`, when given, is cleared
// and then set when the block holds the unimplemented-operation call of an
// unsupported operation (not for an undefined instruction).
std::string emit_insn(const DecodedInsn& insn, const EmitContext& context, bool* unimplemented_out = nullptr,
                      const RunText& run = {});

// Data processing into a register other than R15, outside the BIOS, with
// nothing called: consecutive such instructions can tick as one run.
bool insn_joins_run(const DecodedInsn& insn, const EmitContext& context);

// The run's fast path: when the credit exceeds the most the run can cost,
// every instruction of it spends its cycles without a tick test (the yield
// tests between them would all pass), and the path goes on at the label of
// the instruction after the run; otherwise the instructions run one by one
// as usual. With `lead` (the cycle variable of the instruction before the
// run, for the tail of its block) that instruction's tick joins the test;
// without, the text is for the head of the run's first block.
// `flags_live_after` holds the live flags after each instruction of the run.
std::string emit_run(const std::vector<DecodedInsn>& run, const std::vector<uint8_t>& flags_live_after,
                     EmitContext context, const std::string& lead = {});

struct InsnSequenceText {
    std::string text;
    uint8_t any_unimplemented = 0;
    uint64_t count = 0;
};

// Blocks of all instructions in order, without labels, comments or braces.
InsnSequenceText emit_insn_sequence(const std::vector<DecodedInsn>& insns, const EmitContext& context);

// ---- Text helpers shared by the lowerings ---------------------------------

std::string temp_suffix(uint32_t address);     // "_%08X"
std::string u32_literal(uint32_t value);       // "0x%08Xu"
std::string cycle_var_name(uint32_t address);  // "_cyc_%08X"
// R15 reads as address + 4 (Thumb) or + 8 (ARM); other registers as g_cpu.R[n].
std::string reg_read_expr(uint32_t reg, uint32_t address, bool thumb);
std::string fetch_wait_expr(uint32_t address, bool halfword, bool sequential);
std::string cycle_expr(uint32_t fixed, uint32_t address, bool thumb, bool sequential);
std::string refill_line(uint32_t address, const std::string& target, const std::string& thumb_expr,
                        const std::string& indent);
std::string prefetch_adjust_line(const DecodedInsn& insn, const std::string& cost, const std::string& address_expr,
                                 const std::string& indent);
std::string swap_cycle_lines(const DecodedInsn& insn, const std::string& address_expr, uint32_t width,
                             const std::string& indent);

// Appends one emitted line: indent, text, newline.
void append_line(std::string& out, const std::string& indent, const std::string& text);

// Where one instruction's lowering writes: its lines go to `out` at
// `indent`; its block-local temporaries are a prefix plus its suffix.
struct LoweringText {
    LoweringText(std::string& text, const DecodedInsn& decoded, const std::string& line_indent)
        : out(text), insn(decoded), indent(line_indent), sfx(temp_suffix(decoded.address))
    {
    }

    std::string& out;
    const DecodedInsn& insn;
    const std::string& indent;
    std::string sfx;  // temporary suffix

    void line(const std::string& text) const { append_line(out, indent, text); }
    std::string name(const char* prefix) const { return prefix + sfx; }
    std::string cyc() const { return cycle_var_name(insn.address); }
};

// The fixed cycle count of an instruction: the op's base count plus the
// register-shift, R15-write and empty/PC-list additions.
uint32_t insn_fixed_cycles(const DecodedInsn& insn);

}  // namespace ostrel
