// Function emitter: analysis pass and function-level text.
#include "armv4t/arm_codegen/function_emitter.h"

#include <cstdarg>
#include <vector>

#include "armv4t/arm_codegen/flag_liveness.h"
#include "armv4t/disassembler.h"

namespace ostrel {

using namespace armv4t;

namespace {

uint32_t insn_width(bool thumb)
{
    return thumb ? 2u : 4u;
}

// Decodes the instruction whose bytes are at image offset `offset` and whose
// guest address is `address`; false when the bytes are not all in the image.
bool decode_at(const CodeImage& image, int64_t offset, uint32_t address, bool thumb, DecodedInsn& out)
{
    const uint32_t w = insn_width(thumb);
    // The sign test has to come before the cast: offset -2 would become 2^64 - 2, and adding a
    // width of 4 would wrap to 2 and pass the size test.
    if (!image.data || offset < 0 || static_cast<uint64_t>(offset) + w > image.size) return false;
    const uint8_t* p = image.data + offset;
    if (thumb) {
        // Instructions are stored little-endian: the bytes 70 47 make the halfword 0x4770.
        out = decode_thumb(static_cast<uint16_t>(p[0] | (p[1] << 8)), address);
    } else {
        const uint32_t word = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        out = decode_arm(word, address);
    }
    return true;
}

bool is_data_processing_with_rd(uint16_t op)
{
    // The two ranges depend on the order of the op constants; the gap between them holds the
    // compares, which write flags but no register.
    return (op >= kOpAnd && op <= kOpRsc) || (op >= kOpOrr && op <= kOpMvn);
}

bool is_compare(uint16_t op)
{
    return op >= kOpTst && op <= kOpCmn;
}

bool is_load(uint16_t op)
{
    return op == kOpLdr || op == kOpLdrb || op == kOpLdrh || op == kOpLdrsb || op == kOpLdrsh;
}

bool is_store(uint16_t op)
{
    return op == kOpStr || op == kOpStrb || op == kOpStrh;
}

bool is_long_multiply(uint16_t op)
{
    // These write two registers, rd and rn, which is why the holder and effect rules test both.
    return op >= kOpUmull && op <= kOpSmlal;
}

// Ops whose only register write is rd (for the link-holder and effect rules).
bool writes_only_rd(uint16_t op)
{
    return is_data_processing_with_rd(op) || is_load(op) || op == kOpMul || op == kOpMla || op == kOpMrs;
}

// An executing block whose closing tick the next instruction follows: no
// unconditional jump, call or return ends it.
bool falls_through(const DecodedInsn& d)
{
    if (d.undefined || d.cond == kCondNv || d.address < 0x4000u) return false;
    // A conditional instruction can fail its condition and go on to the next one, whatever it does
    // when it is taken.
    return d.cond != kCondAl || !(d.writes_pc || d.is_call || d.is_return || d.indirect || d.pc_from_data);
}

bool reg_operand_uses(const DecodedInsn& d, unsigned reg)
{
    // With by_reg set, amount is a register number: `lsl r14` reads r14, while `lsl #14` has the
    // same amount but reads only the shifted register.
    return d.op2.is_reg && (d.op2.reg.reg == reg || (d.op2.reg.by_reg && d.op2.reg.amount == reg));
}

// ---- BL probe --------------------------------------------------------------

struct LrProbe {
    CodeImage image;
    bool thumb = false;
    // Shared by both arms of a conditional branch, so code where the paths meet again is examined
    // once.
    std::unordered_set<uint32_t> visited;
    // Counts instructions over all paths together, not per path, which also bounds the recursion
    // in probe_path.
    int budget = 256;
};

bool in_probe_range(uint32_t address)
{
    return address < 0x4000u || (address >= 0x08000000u && address <= 0x0DFFFFFFu);
}

// kTrue means r14 is certainly overwritten before it is read, kFalse that it is read or that this
// cannot be shown, and kContinue that the next instruction has to decide.
enum class ProbeStep { kContinue, kTrue, kFalse };

// Rules for one instruction that is neither a branch nor a call.
ProbeStep probe_classify(const DecodedInsn& d)
{
    // A write of r14 counts only when unconditional; after a conditional one the old return
    // address may still be there, so the probe goes on.
    const bool always = d.cond == kCondAl;
    const uint16_t op = d.op;
    // Control may leave the path here, or, with MSR, the processor mode may change and with it the
    // banked r14, so nothing can be proved beyond this point.
    if (op == kOpBlLo || op == kOpSwi || op == kOpMsr || op == kOpBx || op == kOpBlx || d.writes_pc || d.pc_from_data) {
        return ProbeStep::kFalse;
    }
    if (is_data_processing_with_rd(op) && op != kOpMov && op != kOpMvn) {
        // Reads are tested before the write: `add lr, lr, #4` replaces r14 but uses the old value
        // first, so it must give kFalse.
        if (d.rn == 14 || reg_operand_uses(d, 14)) return ProbeStep::kFalse;
        return (always && d.rd == 14) ? ProbeStep::kTrue : ProbeStep::kContinue;
    }
    if (is_compare(op)) return (d.rn == 14 || reg_operand_uses(d, 14)) ? ProbeStep::kFalse : ProbeStep::kContinue;
    // Handled apart from the other operations because MOV and MVN have no first operand, so rn
    // says nothing about what they read.
    if (op == kOpMov || op == kOpMvn) {
        if (reg_operand_uses(d, 14)) return ProbeStep::kFalse;
        return (always && d.rd == 14) ? ProbeStep::kTrue : ProbeStep::kContinue;
    }
    const bool offset_lr = d.offset_is_reg && d.offset_reg.reg == 14;
    if (is_load(op)) {
        if (d.xfer_rn == 14 || offset_lr) return ProbeStep::kFalse;
        return (always && d.rd == 14) ? ProbeStep::kTrue : ProbeStep::kContinue;
    }
    // For a store rd is the value written out, so `str lr, [sp]` reads the return address.
    if (is_store(op)) return (d.rd == 14 || d.xfer_rn == 14 || offset_lr) ? ProbeStep::kFalse : ProbeStep::kContinue;
    const bool lists_lr = (d.reglist >> 14) & 1u;
    if (op == kOpLdm) {
        if (d.block_user || d.block_rn == 14) return ProbeStep::kFalse;
        return (lists_lr && always) ? ProbeStep::kTrue : ProbeStep::kContinue;
    }
    // An ordinary prologue such as `push {r4, lr}` ends here with kFalse: the callee saves the
    // return address and so needs it.
    if (op == kOpStm) return (d.block_user || d.block_rn == 14 || lists_lr) ? ProbeStep::kFalse : ProbeStep::kContinue;
    if (op == kOpSwp || op == kOpSwpb) {
        if (d.rn == 14 || d.rm == 14) return ProbeStep::kFalse;
        return (always && d.rd == 14) ? ProbeStep::kTrue : ProbeStep::kContinue;
    }
    if (op >= kOpMul && op <= kOpSmlal) {
        // Stricter than the rules above: r14 gives kFalse even where it is only the result.
        return (d.rd == 14 || d.rn == 14 || d.rs == 14 || d.rm == 14) ? ProbeStep::kFalse : ProbeStep::kContinue;
    }
    if (op == kOpMrs && always && d.rd == 14) return ProbeStep::kTrue;
    return ProbeStep::kContinue;
}

// Follows the code from `address` until r14 is shown to be overwritten or the proof fails. Running
// out of budget, leaving the probe range or the image, and an undefined instruction all give
// false, which leaves the call without an entry in probed_calls.
bool probe_path(LrProbe& probe, uint32_t address)
{
    const uint32_t w = insn_width(probe.thumb);
    for (;;) {
        // An address seen before, in a loop or where two paths join, is judged by its first visit.
        // Returning true here is sound because the arms are joined with &&, so a false from that
        // visit still fails the whole probe. A loop that never touches r14 therefore gives true.
        if (!probe.visited.insert(address).second) return true;
        if (probe.budget <= 0 || !in_probe_range(address)) return false;
        --probe.budget;
        DecodedInsn d;
        if (!decode_at(probe.image, static_cast<int64_t>(address) - probe.image.base, address, probe.thumb, d)) {
            return false;
        }
        if (d.undefined || d.op == kOpUnd) return false;
        if (d.op == kOpB) {
            if (d.cond == kCondAl) {
                address = d.branch_target;
                continue;
            }
            // Either arm may run, so both have to discard r14.
            return probe_path(probe, d.branch_target) && probe_path(probe, address + w);
        }
        // The first half of a Thumb BL already writes r14, so the old return address is gone
        // without looking at the second half.
        if (d.op == kOpBlHi) return true;
        // A BL puts its own return address into r14, but a conditional one may be skipped and
        // leave the old value in place.
        if (d.op == kOpBl) return d.cond == kCondAl;
        const ProbeStep step = probe_classify(d);
        if (step != ProbeStep::kContinue) return step == ProbeStep::kTrue;
        address += w;
    }
}

// ---- Analysis pass ---------------------------------------------------------

struct AnalysisWalk {
    // Only references are kept, so the record and the image must outlive the walk.
    AnalysisWalk(const FunctionRecord& r, const CodeImage& i) : record(r), image(i) {}

    const FunctionRecord& record;
    const CodeImage& image;
    // Guest address where the bytes are stored; it differs from the entry for code that is copied
    // before it runs.
    uint32_t source = 0;
    // Registers that hold this function's return address at the current point, tracked in address
    // order and not along each branch.
    bool link_holders[16] = {};
    // Address of the latest instruction with an effect. It is signed and starts at -1 so that it
    // is below every possible branch target, address 0 included.
    int64_t last_effect_pc = -1;
    DecodedInsn previous;
    bool previous_valid = false;
    FunctionAnalysis result;
};

void note_backward_branch(AnalysisWalk& walk, const DecodedInsn& d)
{
    const uint32_t t = d.branch_target;
    if (d.op != kOpB || t < walk.record.entry || t >= walk.record.end || t > d.address) return;
    walk.result.labels.insert(t);
    // No effect at or after the target means the loop only loads, computes and compares. With ldr
    // at 0x08000100, cmp at 0x08000102 and beq back to 0x08000100, the branch is an idle back
    // edge; a str in place of the cmp would set last_effect_pc to 0x08000102 and prevent it.
    if (walk.last_effect_pc < static_cast<int64_t>(t)) walk.result.idle_backedges.insert(d.address);
}

void probe_call(AnalysisWalk& walk, const DecodedInsn& d)
{
    if (walk.source != walk.record.entry) return;  // code copied to RAM is never probed
    const bool thumb = walk.record.thumb != 0;
    bool have_target = false;
    uint32_t target = 0;
    // A Thumb call is judged at its second half, so that is the address it has in probed_calls.
    // The first half is decoded again from the image, and without it there is no target.
    if (d.op == kOpBlLo) {
        DecodedInsn hi;
        const int64_t offset = static_cast<int64_t>(d.address) - 2 - walk.image.base;
        if (decode_at(walk.image, offset, d.address - 2, true, hi) && hi.op == kOpBlHi) {
            target = (hi.branch_target + d.swi_comment) & ~1u;
            have_target = true;
        }
    } else if (d.op == kOpBl) {
        target = d.branch_target;
        have_target = true;
    }
    // A call to the instruction right after it is left as an ordinary call.
    if (!have_target || target == d.address + insn_width(thumb)) return;
    if (!callee_discards_lr(walk.image.data, walk.image.size, walk.image.base, target, thumb)) return;
    walk.result.probed_calls[d.address] = target;
    // A callee inside this body at or before the call also needs a label, as the target of a
    // backward branch does.
    if (target >= walk.record.entry && target < walk.record.end && target <= d.address) {
        walk.result.labels.insert(target);
    }
}

void note_returning_bx(AnalysisWalk& walk, const DecodedInsn& d)
{
    if (d.op != kOpBx || d.rm >= 16) return;
    const DecodedInsn& p = walk.previous;
    // In `pop {r3}` then `bx r3` the branch goes to an address just taken off the stack. The pop
    // must come directly before the BX and its list must include the BX register.
    const bool after_pop = walk.previous_valid && p.op == kOpLdm && p.block_load && p.block_writeback &&
                           p.block_rn == 13 && ((p.reglist >> d.rm) & 1u);
    if (after_pop || walk.link_holders[d.rm]) walk.result.returning_bx.insert(d.address);
}

void clear_holder(AnalysisWalk& walk, unsigned reg)
{
    if (reg < 16) walk.link_holders[reg] = false;
}

void update_link_holders(AnalysisWalk& walk, const DecodedInsn& d)
{
    const ShiftedRegister& r = d.op2.reg;
    // An unshifted, unconditional register MOV copies the holder state, set or clear: after `mov
    // r3, lr` a later `bx r3` counts as a return. Other forms of MOV go on to the rules below and
    // clear rd.
    if (d.op == kOpMov && d.cond == kCondAl && d.op2.is_reg && !r.by_reg && r.shift_type == kShiftLsl &&
        r.amount == 0) {
        if (d.rd < 16 && r.reg < 16) walk.link_holders[d.rd] = walk.link_holders[r.reg];
        return;
    }
    // The register is cleared even when the instruction is conditional, since it may then hold
    // either value.
    if (writes_only_rd(d.op) || d.op == kOpSwp || d.op == kOpSwpb) {
        clear_holder(walk, d.rd);
    } else if (is_long_multiply(d.op)) {
        clear_holder(walk, d.rd);
        clear_holder(walk, d.rn);
    } else if (d.op == kOpBl || d.op == kOpBlHi || d.op == kOpBlLo) {
        // The call replaces r14 with its own return address, so r14 no longer leads back to this
        // function's caller. Copies made earlier in other registers stay valid.
        clear_holder(walk, 14);
    } else if (d.op == kOpLdm && d.block_load) {
        for (unsigned reg = 0; reg < 16; ++reg) {
            if ((d.reglist >> reg) & 1u) clear_holder(walk, reg);
        }
    }
}

// Compares count as no effect, nor do single loads, data processing or multiplies unless they
// write R15. Counting loads this way is what lets a loop that polls memory be idle. What is left,
// such as stores, block transfers, branches and calls, is an effect.
bool has_effect(const DecodedInsn& d)
{
    if (is_compare(d.op)) return false;
    if (writes_only_rd(d.op)) return d.rd == 15;
    if (is_long_multiply(d.op)) return d.rd == 15 || d.rn == 15;
    return true;
}

void analyse_insn(AnalysisWalk& walk, const DecodedInsn& d)
{
    // The first three steps judge the instruction by the state before it, and the rest then add it
    // to that state. A branch is itself an effect, so moving the last_effect_pc update up would
    // keep every backward branch from being idle.
    note_backward_branch(walk, d);
    probe_call(walk, d);
    note_returning_bx(walk, d);
    update_link_holders(walk, d);
    if (has_effect(d)) walk.last_effect_pc = d.address;
    walk.previous = d;
    walk.previous_valid = true;
}

uint32_t record_source(const FunctionRecord& record)
{
    // A source of 0 means the code runs where it is stored.
    return record.source != 0 ? record.source : record.entry;
}

// Image offset of the bytes of guest address `address` in `record`.
int64_t image_offset(const FunctionRecord& record, const CodeImage& image, uint64_t address)
{
    // For a body with entry 0x03000000 stored at 0x08001000 in an image based at 0x08000000,
    // address 0x03000010 gives 0x10 + 0x08001000 - 0x08000000 = 0x1010.
    return static_cast<int64_t>(address) - record.entry + record_source(record) - image.base;
}

// Calls `visit` for each instruction of the body, in order, until the body
// ends or its bytes leave the image.
template <typename Visit>
void for_each_insn(const FunctionRecord& record, const CodeImage& image, Visit visit)
{
    const bool thumb = record.thumb != 0;
    const uint32_t w = insn_width(thumb);
    // The counter has 64 bits because a 32-bit one could wrap to 0 just below 4 GiB and never
    // reach the end.
    for (uint64_t pc = record.entry; pc < record.end; pc += w) {
        DecodedInsn d;
        if (!decode_at(image, image_offset(record, image, pc), static_cast<uint32_t>(pc), thumb, d)) return;
        visit(d);
    }
}

FunctionAnalysis run_analysis(const FunctionRecord& record, const CodeImage& image)
{
    AnalysisWalk walk(record, image);
    walk.source = record_source(record);
    // On entry the return address is in r14 and in no other register known here.
    walk.link_holders[14] = true;
    const uint32_t w = insn_width(record.thumb != 0);
    const int64_t source_offset = static_cast<int64_t>(walk.source) - image.base;
    if (source_offset >= w) {
        // The instruction stored before the entry is loaded as the previous one, so a body that
        // starts with `bx r3` right after a `pop {r3}` is still seen as returning. If there are no
        // bytes before it, previous_valid stays false.
        walk.previous_valid = decode_at(image, source_offset - w, record.entry - w, record.thumb != 0, walk.previous);
    }
    for_each_insn(record, image, [&walk](const DecodedInsn& d) { analyse_insn(walk, d); });
    return std::move(walk.result);
}

// ---- Emission --------------------------------------------------------------

// Disassembly goes into a block comment: keep it printable and unable to
// close the comment early.
std::string comment_safe(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Works for signed and unsigned char: a byte of 0x80 or more is either negative, so below
        // 0x20, or above 0x7E.
        if (c < 0x20 || c > 0x7E) {
            out += '?';
        } else if (c == '/' && !out.empty() && out.back() == '*') {
            out += " /";
        } else {
            out += c;
        }
    }
    return out;
}

void emit_resume_switch(std::string& out, const FunctionRecord& record)
{
    if (record.interior_entries.empty()) return;
    out += "    if (g_runtime_resume_pc) {\n";
    // The generated code clears the global before it jumps, so that a function called later does
    // not take the same resume address for its own.
    out += "        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;\n";
    out += "        switch (_resume) {\n";
    // Each goto needs the label that emit_body writes, so every interior entry must be the address
    // of an instruction decoded from this body. An address that is not listed takes the default
    // case and runs the function from its start.
    for (const uint32_t a : record.interior_entries) {
        text_appendf(out, "        case 0x%08Xu: goto L_%08X;\n", static_cast<unsigned>(a), static_cast<unsigned>(a));
    }
    out += "        default: break;\n";
    out += "        }\n    }\n";
}

void emit_entry_hooks(std::string& out, const FunctionRecord& record, const FunctionEmitOptions& options)
{
    const unsigned entry = record.entry;
    // When the generated hook call returns true, the guest function returns at once and its body
    // is skipped. The key includes the mode, so a hook for the ARM entry does not fire for a Thumb
    // entry at the same address.
    if (options.mod_hook_entries && options.mod_hook_entries->count(finder_key(record.entry, record.thumb))) {
        text_appendf(out, "    if (gba_mod_function_entry(0x%08Xu, %du, &g_cpu)) return;\n", entry,
                     record.thumb ? 1 : 0);
    }
    text_appendf(out, "    if (g_runtime_fn_entry_hook) runtime_host_call(g_runtime_fn_entry_hook(0x%08Xu));\n", entry);
}

void emit_body(std::string& out, const FunctionRecord& record, const CodeImage& image,
               const FunctionEmitOptions& options, const FunctionAnalysis& analysis)
{
    const AddressSet interior(record.interior_entries.begin(), record.interior_entries.end());
    EmitContext context;
    context.known_entries = options.known_entries;
    context.entry = record.entry;
    context.end = record.end;
    context.thumb = record.thumb ? 1 : 0;
    context.idle_backedges = &analysis.idle_backedges;
    context.thumb_alu_imm_sites = options.thumb_alu_imm_sites;
    context.probed_calls = &analysis.probed_calls;
    const FlagLiveness flags = analyse_flag_liveness(record, image);
    std::vector<DecodedInsn> insns;
    for_each_insn(record, image, [&insns](const DecodedInsn& d) { insns.push_back(d); });
    // Runs of instructions that only compute. A run's fast path sits in the
    // tail of the block before it when that falls through to it, else in
    // the head of its first block (a run of two or more); it goes on at the
    // instruction after the run, which gets a label.
    const uint32_t w = insn_width(record.thumb != 0);
    // For each instruction, the index just after the run it belongs to. 0 means no run, which is
    // unambiguous because a real end is at least 1.
    std::vector<size_t> run_end(insns.size(), 0);
    // Going backwards lets each instruction take over the end found for the next one: if 3, 4 and
    // 5 join and 6 does not, all three get 6.
    for (size_t i = insns.size(); i-- > 0;) {
        if (!insn_joins_run(insns[i], context)) continue;
        const bool next_joins = i + 1 < insns.size() && insns[i + 1].address == insns[i].address + w && run_end[i + 1];
        run_end[i] = next_joins ? run_end[i + 1] : i + 1;
    }
    AddressSet run_targets;
    std::vector<RunText> runs(insns.size());
    for (size_t i = 0; i < insns.size(); ++i) {
        const size_t end = run_end[i];
        // Skipped are instructions outside a run, runs that reach the end of the list and so have
        // no instruction to go on at, and instructions that are not the first of their run.
        if (end == 0 || end >= insns.size() || (i > 0 && run_end[i - 1] != 0)) continue;
        const std::vector<DecodedInsn> run(insns.begin() + static_cast<std::ptrdiff_t>(i),
                                           insns.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<uint8_t> live;
        for (const DecodedInsn& d : run) live.push_back(flags.at(d.address));
        const DecodedInsn* before = i > 0 ? &insns[i - 1] : nullptr;
        if (before && falls_through(*before)) {
            // The tail belongs to the block before, so it is given the name of that block's cycle
            // variable.
            runs[i - 1].tail = emit_run(run, live, context, cycle_var_name(before->address));
        } else if (end >= i + 2) {
            runs[i].head = emit_run(run, live, context);
        } else {
            continue;
        }
        // Only runs that got text reach this line; a single instruction with no block falling into
        // it needs no label.
        run_targets.insert(insns[end].address);
    }
    // A jump to a label may not cross the temporaries of the blocks before
    // it (C++): with runs, every block has braces.
    const bool braces = !record.interior_entries.empty() || !run_targets.empty();
    for (size_t i = 0; i < insns.size(); ++i) {
        const DecodedInsn& d = insns[i];
        const unsigned pc = d.address;
        // One instruction may be wanted by a backward branch, a resume and a run at once; the
        // combined test writes its label only once, as C++ demands.
        if (analysis.labels.count(d.address) || interior.count(d.address) || run_targets.count(d.address)) {
            text_appendf(out, "L_%08X:\n", pc);
        }
        text_appendf(out, "    /* %08X  %s */\n", pc, comment_safe(disassemble_insn(d)).c_str());
        // The context is shared by the whole loop, so these two per-instruction fields must be set
        // again before each emit_insn.
        context.returning_bx = analysis.returning_bx.count(d.address) ? 1 : 0;
        context.flags_live_after = flags.at(d.address);
        if (braces) out += "    {\n";
        out += emit_insn(d, context, nullptr, runs[i]);
        if (braces) out += "    }\n";
    }
}

// Into the next function: with direct_fall_through called at once when it is
// another known entry in this mode, as a branch to it is.
void emit_fall_through(std::string& out, const FunctionRecord& record, const FunctionEmitOptions& options)
{
    const unsigned end = record.end;
    text_appendf(out, "    /* fall-through to 0x%08X */\n    g_cpu.R[15] = 0x%08Xu;\n", end, end);
    // For an empty body the end is the function's own entry, and a direct call would make it call
    // itself without end.
    if (options.direct_fall_through && options.known_entries && record.end != record.entry) {
        const auto it = options.known_entries->find(finder_key(record.end, record.thumb));
        if (it != options.known_entries->end()) {
            text_appendf(out, "    runtime_host_call(%s());\n    return;\n", it->second.c_str());
            return;
        }
    }
    // Without a known entry in this mode the address is looked up at run time instead.
    text_appendf(out, "    runtime_dispatch(0x%08Xu);\n    return;\n", end);
}

}  // namespace

void text_appendf(std::string& text, const char* format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second attempt needs its own copy, taken
    // beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the full length without the terminator: 511 characters still fit the
    // buffer, while 512 take the second pass with an exact allocation. A negative result, an
    // encoding error, appends nothing.
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        text.append(buf, static_cast<size_t>(n));
    } else if (n >= 0) {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        const int m = std::vsnprintf(big.data(), big.size(), format, again);
        if (m == n) text.append(big.data(), static_cast<size_t>(m));
    }
    va_end(again);
}

bool callee_discards_lr(const uint8_t* image, uint64_t image_size, uint32_t image_base, uint32_t target, bool thumb)
{
    // False, also for a missing image, means not proven, and the caller then records nothing for
    // the call.
    if (!image || !in_probe_range(target)) return false;
    LrProbe probe;
    probe.image = CodeImage{image, image_size, image_base};
    probe.thumb = thumb;
    // Bit 0 of the address is dropped, and the mode comes from the parameter alone.
    return probe_path(probe, target & ~1u);
}

FlagLiveness analyse_flag_liveness(const FunctionRecord& record, const CodeImage& image)
{
    std::vector<DecodedInsn> insns;
    for_each_insn(record, image, [&insns](const DecodedInsn& d) { insns.push_back(d); });
    return solve_flag_liveness(insns, record.entry, record.end, record.thumb != 0);
}

std::vector<DroppedFlags> function_dropped_flags(const FunctionRecord& record, const CodeImage& image)
{
    std::vector<DecodedInsn> insns;
    for_each_insn(record, image, [&insns](const DecodedInsn& d) { insns.push_back(d); });
    // Solved from the same instructions as the liveness emit_body uses, so the reported masks rest
    // on the same facts as the emitted text.
    const FlagLiveness liveness = solve_flag_liveness(insns, record.entry, record.end, record.thumb != 0);
    std::vector<DroppedFlags> drops;
    for (size_t i = 0; i < insns.size(); ++i) {
        // live_after runs parallel to insns, so the index serves both and no address lookup is
        // needed.
        const FlagPlan plan = plan_flag_update(insns[i], liveness.live_after[i]);
        if (plan.dropped != 0) drops.push_back({insns[i].address, record.thumb != 0, plan.dropped});
    }
    return drops;
}

FunctionAnalysis analyse_function(const FunctionRecord& record, const CodeImage& image)
{
    return run_analysis(record, image);
}

std::string emit_function(const FunctionRecord& record, const CodeImage& image, const FunctionEmitOptions& options)
{
    const FunctionAnalysis analysis = analyse_function(record, image);
    std::string out;
    // The function's locals come first: every path (a resumed call too) passes them.
    text_appendf(out, "    GUEST_FN_LOCALS(%du);\n", record.thumb ? 1 : 0);
    // The switch comes before the hooks, so a resumed call that jumps to its label does not run
    // them a second time.
    emit_resume_switch(out, record);
    emit_entry_hooks(out, record, options);
    emit_body(out, record, image, options, analysis);
    emit_fall_through(out, record, options);
    return out;
}

std::string emit_function(const FunctionRecord& record, const uint8_t* image, uint64_t image_size, uint32_t image_base,
                          const KnownEntryMap* known_entries, const AddressSet* thumb_alu_imm_sites,
                          const EntryKeySet* mod_hook_entries)
{
    return emit_function(record, CodeImage{image, image_size, image_base},
                         FunctionEmitOptions{known_entries, thumb_alu_imm_sites, mod_hook_entries});
}

void emit_function_to_file(std::FILE* file, const FunctionRecord& record, const CodeImage& image,
                           const FunctionEmitOptions& options)
{
    if (!file) return;
    // The whole text is built in memory first and then written in one call, by length.
    const std::string text = emit_function(record, image, options);
    std::fwrite(text.data(), 1, text.size(), file);
}

void emit_function_to_file(std::FILE* file, const FunctionRecord& record, const uint8_t* image, uint64_t image_size,
                           uint32_t image_base, const KnownEntryMap* known_entries,
                           const AddressSet* thumb_alu_imm_sites, const EntryKeySet* mod_hook_entries)
{
    emit_function_to_file(file, record, CodeImage{image, image_size, image_base},
                          FunctionEmitOptions{known_entries, thumb_alu_imm_sites, mod_hook_entries});
}

}  // namespace ostrel
