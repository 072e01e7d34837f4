// Branch and call lowering.
#include "armv4t/arm_codegen/lower_branch.h"

#include <cstdio>

#include "armv4t/arm_codegen/op_lowering.h"

namespace ostrel {

using namespace armv4t;

namespace {

// The goto in emit_branch uses this name, so the label at the target must be spelled the same way:
// eight upper-case hex digits, zero-padded. 0x08000100 gives L_08000100, 10 characters and a
// terminator in the 16-byte buffer.
std::string label_name(uint32_t address)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "L_%08X", static_cast<unsigned>(address));
    return buf;
}

// Lines of one branch lowering.
struct BranchText {
    // A reference, so the caller's indent string must outlive this object; each user here is a
    // local of one function call.
    const std::string& indent;
    std::string out;

    void line(const std::string& text) { out += indent + text + "\n"; }
};

// The refill of a branch target: N + S fetch waits of its region in the
// width of the current state.
void refill_terms(BranchText& t, uint32_t target, uint32_t address, bool thumb)
{
    if (target >= 0x10000000u) return;
    const uint32_t region = target >> 24;
    const std::string cyc = cycle_var_name(address);
    if (region == 2 || (region >= 8 && region <= 14)) {
        t.line(cyc + " += " + fetch_wait_expr(target, thumb, false) + " + " + fetch_wait_expr(target, thumb, true) +
               ";");
    } else if ((region == 5 || region == 6) && !thumb) {
        // In ARM state a refill makes two 32-bit fetches, and in regions 5 and 6 each costs one
        // cycle more than a 16-bit one. Thumb fetches there add nothing.
        t.line(cyc + " += 2u;");
    }
}

// The lookup key joins the target with the context's Thumb state, so an entry known in the other
// state is not found. The result points into the map; it is null when there is no map or no such
// entry.
const std::string* known_entry_name(const EmitContext& context, uint32_t target)
{
    if (!context.known_entries) return nullptr;
    const auto it = context.known_entries->find(finder_key(target, context.thumb));
    return it == context.known_entries->end() ? nullptr : &it->second;
}

// Keyed by the address of the call instruction, not by its target. A hit replaces the decoded
// target in lower_branch.
const uint32_t* probed_target(const EmitContext& context, uint32_t address)
{
    if (!context.probed_calls) return nullptr;
    const auto it = context.probed_calls->find(address);
    return it == context.probed_calls->end() ? nullptr : &it->second;
}

// bl.lo without a probe: the callee is reached through dispatch with the
// target the first half left in R14.
std::string thumb_call_sequence(const DecodedInsn& insn, const std::string& indent)
{
    BranchText t{indent, {}};
    // The return address has bit 0 set to record Thumb state: a second half at 0x08000102 returns
    // to 0x08000105. Comparisons with R15 use the even form, 0x08000104.
    const uint32_t ret = (insn.address | 1u) + 2u;
    const std::string r = u32_literal(ret);
    const std::string r_even = u32_literal(ret & ~1u);
    const std::string blt = "_blt" + temp_suffix(insn.address);
    const std::string cyc = cycle_var_name(insn.address);
    // R14 still holds the first half's value here, so the target must be taken before the next
    // line overwrites R14 with the return address.
    t.line("uint32_t " + blt + " = (g_cpu.R[14] + " + u32_literal(insn.swi_comment) + ") & ~1u;");
    t.line("g_cpu.R[14] = " + r + ";");
    t.line("g_cpu.R[15] = " + blt + ";");
    t.line("runtime_call_push_return(" + r_even + ");");
    t.out += refill_line(insn.address, blt, "1u", indent);
    t.line("runtime_tick(" + cyc + ");");
    // Execution continues in line after the callee returns, so cycles already handed to
    // runtime_tick are cleared to keep them from being charged twice.
    t.line(cyc + " = 0u;");
    t.line("runtime_dispatch(" + blt + ");");
    // A callee that comes back with another R15 did not return to this call. The pushed return is
    // withdrawn and the function left, so that the caller follows R15.
    t.line("if (g_cpu.R[15] != " + r_even + ") { runtime_call_cancel_return(" + r_even + "); return; }");
    return std::move(t.out);
}

std::string bx_sequence(const DecodedInsn& insn, const EmitContext& context, const std::string& indent)
{
    BranchText t{indent, {}};
    const std::string bxt = "_bxt" + temp_suffix(insn.address);
    const std::string cyc = cycle_var_name(insn.address);
    // The register is copied first, because the next line overwrites R15 and the raw bit 0 is
    // still needed. A value of 0x08000101 sets R15 to 0x08000100 and turns the T bit on.
    t.line("uint32_t " + bxt + " = " + reg_read_expr(insn.rm, insn.address, insn.thumb) + ";");
    t.line("g_cpu.R[15] = " + bxt + " & ~1u;");
    t.line("if (" + bxt + " & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;");
    t.out += refill_line(insn.address, bxt + " & ~1u", bxt + " & 1u", indent);
    t.line("runtime_tick(" + cyc + ");");
    // BX LR, or a BX the context marks as returning, may end a call made from host code. In that
    // case a host return replaces the dispatch.
    if (insn.rm == 14 || context.returning_bx) t.line("if (runtime_call_should_return(g_cpu.R[15])) return;");
    t.line("runtime_dispatch_with_exchange(" + bxt + ");");
    t.line("return;");
    return std::move(t.out);
}

// A probed call: R14 gets the return address, then a plain branch.
std::string probed_call(uint32_t ret, uint32_t target, const DecodedInsn& insn, const EmitContext& context,
                        const std::string& indent)
{
    // The link argument is false, so emit_branch neither writes R14 nor pushes a return; R14 has
    // to be set here. Control does not come back in line after this branch.
    return indent + "g_cpu.R[14] = " + u32_literal(ret) + ";\n" +
           emit_branch(target, insn.address, false, 0, insn.thumb, context, indent);
}

}  // namespace

std::string emit_branch(uint32_t target, uint32_t address, bool link, uint32_t return_address, bool thumb,
                        const EmitContext& context, const std::string& indent)
{
    BranchText t{indent, {}};
    const std::string cyc = cycle_var_name(address);
    // For Thumb, bit 0 is added to the stored link value; the pushed and compared return address
    // further down has it cleared.
    if (link) t.line("g_cpu.R[14] = " + u32_literal(return_address | (thumb ? 1u : 0u)) + ";");
    t.line("g_cpu.R[15] = " + u32_literal(target) + ";");
    refill_terms(t, target, address, thumb);

    // A backward branch inside the function (or to itself): its target
    // carries a label.
    if (target <= address && !link && target >= context.entry && target < context.end) {
        t.line("if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, " + u32_literal(address) + ", " +
               u32_literal(target) + ", 0u, 0u);");
        t.line("runtime_tick(" + cyc + ");");
        // The set holds addresses of branch instructions, not of loop heads.
        if (context.idle_backedges && context.idle_backedges->count(address)) {
            t.line("runtime_idle_backedge(" + u32_literal(target) + ");");
        }
        t.line("goto " + label_name(target) + ";");
        return std::move(t.out);
    }
    // BL to the next instruction reads the PC: execution simply goes on.
    if (link && target == return_address) return std::move(t.out);

    const std::string r = u32_literal(return_address & ~1u);
    if (link) t.line("runtime_call_push_return(" + r + ");");
    t.line("runtime_tick(" + cyc + ");");
    if (link) t.line(cyc + " = 0u;");
    // An unlinked branch to the function's own entry that did not become a goto gets no call and
    // no dispatch: R15 already holds the target and the return below hands it to the caller.
    if (link || target != context.entry) {
        if (const std::string* name = known_entry_name(context, target)) {
            t.line("runtime_host_call(" + *name + "());");
        } else {
            t.line("runtime_dispatch(" + u32_literal(target) + ");");
        }
    }
    if (link) {
        t.line("if (g_cpu.R[15] != " + r + ") { runtime_call_cancel_return(" + r + "); return; }");
    } else {
        t.line("return;");
    }
    // The string is a member of a local, which a plain return would copy; the explicit move avoids
    // that.
    return std::move(t.out);
}

// Returns false and leaves the output untouched for an op that is not a branch.
bool lower_branch(std::string& out, const LoweringRequest& request)
{
    const DecodedInsn& insn = request.insn;
    const EmitContext& context = request.context;
    const std::string& indent = request.indent;
    switch (insn.op) {
    case kOpB: out += emit_branch(insn.branch_target, insn.address, false, 0, insn.thumb, context, indent); return true;
    case kOpBl:
        if (const uint32_t* target = probed_target(context, insn.address)) {
            out += probed_call(insn.address + 4u, *target, insn, context, indent);
        } else {
            out += emit_branch(insn.branch_target, insn.address, true, insn.address + 4u, insn.thumb, context, indent);
        }
        return true;
    // The first half of the Thumb pair only parks its partial target in R14. The second half adds
    // its own offset to it, so nothing between the two may change R14.
    case kOpBlHi: out += indent + "g_cpu.R[14] = " + u32_literal(insn.branch_target) + ";\n"; return true;
    case kOpBlLo:
        if (const uint32_t* target = probed_target(context, insn.address)) {
            out += probed_call((insn.address | 1u) + 2u, *target, insn, context, indent);
        } else {
            out += thumb_call_sequence(insn, indent);
        }
        return true;
    case kOpBx: out += bx_sequence(insn, context, indent); return true;
    default: return false;
    }
}

}  // namespace ostrel
