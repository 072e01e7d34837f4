// Branch and call lowering: in-function loops, direct calls, dispatch, the
// Thumb BL pair, probed calls and BX.
#include "armv4t/arm_codegen/lower_branch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_emitter.h"
#include "lowering_test_support.h"
#include "support/le_bytes.h"

namespace {

using armv4t::decode_arm;
using armv4t::decode_thumb;
using armv4t::DecodedInsn;
using namespace lowering_test;
using ostrel::emit_branch;
using ostrel::emit_insn;
using ostrel::EmitContext;

// This is the indentation that emit_branch is handed when a test calls it directly. It matches the
// depth at which emit_insn writes the body of an unconditional instruction. Lines inside a
// condition test sit four spaces deeper.
const std::string kIndent = "    ";

// One guest function and the analysis results the branch text depends on.
class BranchTest : public ::testing::Test {
protected:
    // Sets the address range and instruction set that decide whether a target counts as part of
    // the function. The end is one past the last instruction. The three result tables are left
    // alone, so a test can fill them before or after this call.
    void function(uint32_t entry, uint32_t end, bool thumb)
    {
        context_.entry = entry;
        context_.end = end;
        context_.thumb = thumb ? 1 : 0;
    }
    // Attaches the three tables by pointer on each call, so entries a test adds later are seen
    // without another setup step. A copy of the returned context still points at the same tables.
    // A test that wants one missing has to clear that pointer in its copy, because calling this
    // again on the member attaches it anew.
    EmitContext& context()
    {
        context_.known_entries = &known_;
        context_.idle_backedges = &idle_;
        context_.probed_calls = &probed_;
        return context_;
    }
    // The operation lines of an unconditional instruction (between the
    // cycle variable and the closing R15 store).
    std::string operation(const DecodedInsn& insn)
    {
        // The block opens with four fixed lines: the R15 store, the yield check, the trace check
        // and the cycle variable. It closes with two more, the R15 store and the tick. Cutting
        // these leaves the branch text alone. The closing pair is written even after a goto or a
        // return, so the cut is the same for each kind of branch.
        const std::vector<std::string> lines = lines_of(emit_insn(insn, context()));
        // Six is the four opening lines plus the two closing ones. The check is an EXPECT because
        // a gtest ASSERT cannot be used in a function that returns a value. The loop bound adds 2
        // to the index instead of subtracting from the size, so a short block gives empty text
        // rather than wrapping around.
        EXPECT_GE(lines.size(), 6u);
        std::string out;
        for (size_t i = 4; i + 2 < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }
    std::string thumb_op(uint16_t raw, uint32_t address) { return operation(decode_thumb(raw, address)); }
    std::string arm_op(uint32_t raw, uint32_t address) { return operation(decode_arm(raw, address)); }

    // Maps an address combined with its mode to the name of the host function to call. Both parts
    // go into the key, so ARM and Thumb code at one address are separate entries.
    ostrel::KnownEntryMap known_;
    // Holds the addresses of the branch instructions that close an idle loop, not the addresses
    // they jump to.
    ostrel::AddressSet idle_;
    // Maps the address of a BL to its target. For a Thumb pair the key is the address of the
    // second halfword.
    ostrel::ProbedCallMap probed_;
    EmitContext context_;
};

// ---- B ---------------------------------------------------------------------

TEST_F(BranchTest, ConditionalIdleBackEdgeToTheEntry)
{
    // The encoded offset 0xF6 is -10 halfwords, or -20 bytes. Added to the PC value 0x08000014 it
    // gives 0x08000000, the entry itself, which still counts as inside the function.
    function(0x08000000, 0x08000020, true);
    // The mark adds the runtime_idle_backedge line between the tick and the goto. The taken path
    // also replaces the untaken cost of 1 with 3 before it adds the refill, so the two costs do
    // not pile up. The tick has to come before the goto, since the jump skips the closing tick of
    // the block.
    idle_.insert(0x08000010);
    // bne 0x08000000 at 0x08000010
    EXPECT_EQ(emit_insn(decode_thumb(0xD1F6, 0x08000010), context()),
              indented_text({
                  "g_cpu.R[15] = 0x08000010u;",
                  "if (runtime_should_yield()) return;",
                  "if (g_runtime_insn_trace) runtime_insn_fp();",
                  "uint32_t _cyc_08000010 = 1u + (uint32_t)g_runtime_waits.s16[8];",
                  "if (arm_cond_passes(0x1u)) {",
                  "    _cyc_08000010 = 3u + (uint32_t)g_runtime_waits.s16[8];",
                  "    g_cpu.R[15] = 0x08000000u;",
                  "    _cyc_08000010 += (uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8];",
                  "    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000010u, "
                  "0x08000000u, 0u, 0u);",
                  "    runtime_tick(_cyc_08000010);",
                  "    runtime_idle_backedge(0x08000000u);",
                  "    goto L_08000000;",
                  "}",
                  "g_cpu.R[15] = 0x08000012u;",
                  "runtime_tick(_cyc_08000010);",
              }));
}

TEST_F(BranchTest, BackwardBranchWithoutIdleMark)
{
    // The offset 0xFFFFF2 is -14 words, or -56 bytes, from the PC value 0x03000048, which gives
    // 0x03000010. A target in region 3 adds no refill line, and without an idle mark the tick is
    // followed directly by the goto.
    function(0x03000000, 0x03000100, false);
    // b 0x03000010 at 0x03000040
    EXPECT_EQ(arm_op(0xEAFFFFF2, 0x03000040),
              indented_text({
                  "g_cpu.R[15] = 0x03000010u;",
                  "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x03000040u, 0x03000010u, "
                  "0u, 0u);",
                  "runtime_tick(_cyc_03000040);",
                  "goto L_03000010;",
              }));
}

TEST_F(BranchTest, ForwardBranchInsideTheFunctionDispatches)
{
    // The offset 0x16 is 22 halfwords, so 0x08000014 + 0x2C = 0x08000040. That lies between entry
    // and end, yet a goto is written just for targets at or before the branch. A forward target
    // leaves through the dispatcher, and the return after it keeps the closing lines of the block
    // from overwriting R15.
    function(0x08000000, 0x08000100, true);
    // b 0x08000040 at 0x08000010 (not a known entry)
    EXPECT_EQ(thumb_op(0xE016, 0x08000010),
              indented_text({
                  "g_cpu.R[15] = 0x08000040u;",
                  "_cyc_08000010 += (uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8];",
                  "runtime_tick(_cyc_08000010);",
                  "runtime_dispatch(0x08000040u);",
                  "return;",
              }));
}

TEST_F(BranchTest, BranchToAKnownEntryIsADirectCall)
{
    function(0x08000000, 0x08000100, true);
    // The same address is entered twice under different modes. If the lookup ignored the mode, the
    // Thumb branch could end up calling the ARM function.
    known_[ostrel::finder_key(0x08000200, 1)] = "gf_tfunc_08000200";
    known_[ostrel::finder_key(0x08000200, 0)] = "gf_afunc_08000200";  // the other mode: not this one
    // b 0x08000200 at 0x08000010
    EXPECT_EQ(thumb_op(0xE0F6, 0x08000010),
              indented_text({
                  "g_cpu.R[15] = 0x08000200u;",
                  "_cyc_08000010 += (uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8];",
                  "runtime_tick(_cyc_08000010);",
                  "runtime_host_call(gf_tfunc_08000200());",
                  "return;",
              }));
    // An overlay has no known entries: the same branch dispatches.
    EmitContext overlay = context();
    // Clearing the pointer in the copy does not touch the fixture, so the check after
    // known_.clear() still runs with a table attached. A null table and an empty one must both
    // lead to the dispatcher.
    overlay.known_entries = nullptr;
    EXPECT_TRUE(mentions(emit_insn(decode_thumb(0xE0F6, 0x08000010), overlay), "    runtime_dispatch(0x08000200u);\n"));
    known_.clear();
    EXPECT_TRUE(mentions(thumb_op(0xE0F6, 0x08000010), "    runtime_dispatch(0x08000200u);\n"));
}

TEST_F(BranchTest, BranchToItselfIsAnIdleBackEdgeToItsOwnLabel)
{
    // b . loops on its own label, at the entry as well as inside; no return
    // to the dispatch loop on each pass.
    struct Case {
        const char* what;
        // Each case carries its own range so that one row can place the branch on the entry and
        // the other can place it further in.
        uint32_t entry;
        uint32_t end;
        bool thumb;
        uint32_t raw;
        uint32_t address;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"Thumb, at the entry",
         0x08000000,
         0x08000004,
         true,
         0xE7FE,
         0x08000000,
         {"g_cpu.R[15] = 0x08000000u;",
          "_cyc_08000000 += (uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8];",
          "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000000u, 0x08000000u, 0u, 0u);",
          "runtime_tick(_cyc_08000000);", "runtime_idle_backedge(0x08000000u);", "goto L_08000000;"}},
        {"ARM, inside the function",
         0x03000000,
         0x03000010,
         false,
         0xEAFFFFFE,
         0x03000008,
         {"g_cpu.R[15] = 0x03000008u;",
          "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x03000008u, 0x03000008u, 0u, 0u);",
          "runtime_tick(_cyc_03000008);", "runtime_idle_backedge(0x03000008u);", "goto L_03000008;"}},
    };
    for (const Case& c : cases) {
        function(c.entry, c.end, c.thumb);
        // The fixture lives through the whole loop, so entries of the previous case have to be
        // removed before the next one is set up.
        known_.clear();
        idle_.clear();
        // In the Thumb case the branch target is itself a known entry. The expected goto therefore
        // shows that the test for a loop inside the function comes before the lookup of a direct
        // call. Swapping the two would turn the loop into a host call to the same function.
        known_[ostrel::finder_key(c.entry, c.thumb ? 1 : 0)] = "gf_self";
        idle_.insert(c.address);
        const std::string text = c.thumb ? thumb_op(static_cast<uint16_t>(c.raw), c.address) : arm_op(c.raw, c.address);
        EXPECT_EQ(text, indented_text(c.lines)) << c.what;
    }
}

TEST_F(BranchTest, BackwardBranchOutOfTheFunctionIsNoLoop)
{
    // The offset 0x7EE is -18 halfwords, so 0x08000114 - 0x24 = 0x080000F0. The target is backward
    // but lies 16 bytes below the entry, where this function has no label, so a goto would not
    // compile.
    function(0x08000100, 0x08000200, true);
    // b 0x080000F0 at 0x08000110: below the entry
    const std::string text = thumb_op(0xE7EE, 0x08000110);
    EXPECT_FALSE(mentions(text, "goto"));
    EXPECT_TRUE(has_line(text, "    runtime_dispatch(0x080000F0u);"));
}

TEST_F(BranchTest, RefillTermsByTargetRegion)
{
    // The wait table is indexed by bits 24 and up of the target, so 0x09000000 reads entry 9.
    // Thumb targets use the 16-bit waits and ARM targets the 32-bit ones. VRAM and palette RAM
    // cost a fixed 2 extra cycles from ARM and nothing extra from Thumb. Region 15 and addresses
    // from 0x10000000 up must not index the table.
    struct Case {
        const char* what;
        uint32_t target;
        bool thumb;
        const char* line;  // "" for none
    };
    const Case cases[] = {
        {"ROM from Thumb", 0x08001234, true,
         "_cyc_03000000 += (uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8];"},
        {"ROM from ARM", 0x09000000, false,
         "_cyc_03000000 += (uint32_t)g_runtime_waits.n32[9] + (uint32_t)g_runtime_waits.s32[9];"},
        {"EWRAM from Thumb", 0x02000100, true,
         "_cyc_03000000 += (uint32_t)g_runtime_waits.n16[2] + (uint32_t)g_runtime_waits.s16[2];"},
        {"save memory region from ARM", 0x0E000000, false,
         "_cyc_03000000 += (uint32_t)g_runtime_waits.n32[14] + (uint32_t)g_runtime_waits.s32[14];"},
        {"VRAM from ARM", 0x06000000, false, "_cyc_03000000 += 2u;"},
        {"palette RAM from ARM", 0x05000000, false, "_cyc_03000000 += 2u;"},
        {"VRAM from Thumb", 0x06000000, true, ""},
        {"IWRAM", 0x03000100, false, ""},
        {"BIOS", 0x00000008, false, ""},
        {"region 15", 0x0F000000, false, ""},
        {"above the bus", 0x10000000, false, ""},
        {"top of the address space", 0xFFFFFFF0, true, ""},
    };
    for (const Case& c : cases) {
        EmitContext ctx;
        ctx.thumb = c.thumb ? 1 : 0;
        // The branch is placed in region 3 while the targets vary, which shows that the refill
        // term follows the target and not the address of the branch. The two arguments after the
        // address ask for no link and give no return address.
        const std::string text = emit_branch(c.target, 0x03000000, false, 0, c.thumb, ctx, kIndent);
        const std::vector<std::string> lines = lines_of(text);
        ASSERT_GE(lines.size(), 3u) << c.what;
        // The first line is the R15 store, so a refill term can stand just in second place.
        if (*c.line) {
            EXPECT_EQ(lines[1], kIndent + c.line) << c.what;
        } else {
            // Without a term the tick moves up to second place. This also rules out a useless line
            // that adds zero.
            EXPECT_EQ(lines[1], "    runtime_tick(_cyc_03000000);") << c.what;
        }
    }
}

// ---- BL --------------------------------------------------------------------

TEST_F(BranchTest, ArmBlToAKnownEntry)
{
    // The offset 0xFA is 250 words, so 0x08000018 + 0x3E8 = 0x08000400. The return address is
    // pushed before control leaves. The cycle variable is zeroed after the tick because the
    // closing tick of the block runs when the callee comes back, and would otherwise count the
    // same cycles twice. If R15 is not the return address by then, the pushed entry is cancelled
    // and the function returns.
    function(0x08000000, 0x08000100, false);
    known_[ostrel::finder_key(0x08000400, 0)] = "gf_afunc_08000400";
    // bl 0x08000400 at 0x08000010
    EXPECT_EQ(arm_op(0xEB0000FA, 0x08000010),
              indented_text({
                  "g_cpu.R[14] = 0x08000014u;",
                  "g_cpu.R[15] = 0x08000400u;",
                  "_cyc_08000010 += (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8];",
                  "runtime_call_push_return(0x08000014u);",
                  "runtime_tick(_cyc_08000010);",
                  "_cyc_08000010 = 0u;",
                  "runtime_host_call(gf_afunc_08000400());",
                  "if (g_cpu.R[15] != 0x08000014u) { runtime_call_cancel_return(0x08000014u); return; }",
              }));
}

TEST_F(BranchTest, ArmBlToAnUnknownTargetDispatches)
{
    // This is the same instruction as in the previous test, but without a known entry. The host
    // call becomes a dispatch, while the check after the call must stay, because a dispatched
    // callee can also come back somewhere else.
    function(0x08000000, 0x08000100, false);
    const std::string text = arm_op(0xEB0000FA, 0x08000010);
    EXPECT_TRUE(has_line(text, "    runtime_dispatch(0x08000400u);"));
    EXPECT_TRUE(
        has_line(text, "    if (g_cpu.R[15] != 0x08000014u) { runtime_call_cancel_return(0x08000014u); return; }"));
}

TEST_F(BranchTest, ArmBlBackwardInsideTheFunctionIsStillACall)
{
    // The offset 0xFFFFFA is -6 words, so 0x08000018 - 0x18 lands on the entry. A plain branch
    // there would be a goto. With a link, the goto would skip the push of the return address.
    function(0x08000000, 0x08000100, false);
    // bl 0x08000000 at 0x08000010: a recursive call, not a loop
    const std::string text = arm_op(0xEBFFFFFA, 0x08000010);
    EXPECT_FALSE(mentions(text, "goto"));
    EXPECT_TRUE(has_line(text, "    runtime_call_push_return(0x08000014u);"));
    EXPECT_TRUE(has_line(text, "    runtime_dispatch(0x08000000u);"));
}

TEST_F(BranchTest, ArmBlToTheNextInstructionOnlyReadsThePc)
{
    // The offset -1 word from 0x08000108 gives 0x08000104, the address right after the BL.
    // Execution simply falls through to it, so nothing is pushed or dispatched and the link
    // register holds the address. The refill is still charged. The second store to R15 is the
    // normal closing line.
    function(0x08000100, 0x08000200, false);
    const std::string block = emit_insn(decode_arm(0xEBFFFFFF, 0x08000100), context());  // bl 0x08000104
    EXPECT_EQ(block, indented_text({
                         "g_cpu.R[15] = 0x08000100u;",
                         "if (runtime_should_yield()) return;",
                         "if (g_runtime_insn_trace) runtime_insn_fp();",
                         "uint32_t _cyc_08000100 = 3u + (uint32_t)g_runtime_waits.s32[8];",
                         "g_cpu.R[14] = 0x08000104u;",
                         "g_cpu.R[15] = 0x08000104u;",
                         "_cyc_08000100 += (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8];",
                         "g_cpu.R[15] = 0x08000104u;",
                         "runtime_tick(_cyc_08000100);",
                     }));
}

TEST_F(BranchTest, ConditionalArmBlIsIndentedInsideTheTest)
{
    function(0x08000000, 0x08000100, false);
    const std::vector<std::string> lines = lines_of(emit_insn(decode_arm(0x0B0000FA, 0x08000010), context()));  // bleq
    // The count is four opening lines, the condition, the taken cost, eight lines of call text,
    // the closing brace and two closing lines. The ASSERT keeps the indexing below within bounds.
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[4], "    if (arm_cond_passes(0x0u)) {");
    EXPECT_EQ(lines[6], "        g_cpu.R[14] = 0x08000014u;");
    EXPECT_EQ(lines[13],
              "        if (g_cpu.R[15] != 0x08000014u) { runtime_call_cancel_return(0x08000014u); return; }");
    // Both paths meet after this brace. A call that came back arrives with a zeroed cycle
    // variable, while a failed condition arrives with its untaken cost, so the shared closing tick
    // is right for both.
    EXPECT_EQ(lines[14], "    }");
}

TEST_F(BranchTest, ThumbBlPair)
{
    function(0x08000100, 0x08000200, true);
    known_[ostrel::finder_key(0x08001000, 1)] = "gf_tfunc_08001000";  // never used by a Thumb BL
    // bl 0x08001000 from 0x08000100: hi 0xF000, lo 0xFF7E (offset 0xEFC)
    EXPECT_EQ(thumb_op(0xF000, 0x08000100), indented_text({"g_cpu.R[14] = 0x08000104u;"}));
    // The low half takes its target from R14 when the code runs: 0x08000104 + 0xEFC = 0x08001000.
    // The target must be saved before R14 is overwritten with the link. The link has bit 0 set for
    // Thumb, but the pushed address and the check afterwards use the even value, since R15 holds
    // no mode bit. The refill is computed at run time because the region is not known earlier.
    EXPECT_EQ(thumb_op(0xFF7E, 0x08000102),
              indented_text({
                  "uint32_t _blt_08000102 = (g_cpu.R[14] + 0x00000EFCu) & ~1u;",
                  "g_cpu.R[14] = 0x08000105u;",
                  "g_cpu.R[15] = _blt_08000102;",
                  "runtime_call_push_return(0x08000104u);",
                  "_cyc_08000102 += runtime_refill_cycles(_blt_08000102, 1u);",
                  "runtime_tick(_cyc_08000102);",
                  "_cyc_08000102 = 0u;",
                  "runtime_dispatch(_blt_08000102);",
                  "if (g_cpu.R[15] != 0x08000104u) { runtime_call_cancel_return(0x08000104u); return; }",
              }));
}

TEST_F(BranchTest, ProbedThumbBlIsALinkPlusAPlainBranch)
{
    function(0x08000100, 0x08000200, true);
    // This entry serves the second of the three probed calls. The first stays inside the function
    // and the third targets an address without an entry.
    known_[ostrel::finder_key(0x08000400, 1)] = "gf_tfunc_08000400";
    // Backward inside the function: a loop.
    probed_[0x08000122] = 0x08000104;
    // The target comes from the table instead of R14, so it is a constant and the refill can be
    // written out in full. The offset in the halfword itself is zero and plays no part.
    EXPECT_EQ(thumb_op(0xF800, 0x08000122),
              indented_text({
                  "g_cpu.R[14] = 0x08000125u;",
                  "g_cpu.R[15] = 0x08000104u;",
                  "_cyc_08000122 += (uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8];",
                  "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000122u, 0x08000104u, "
                  "0u, 0u);",
                  "runtime_tick(_cyc_08000122);",
                  "goto L_08000104;",
              }));
    // Elsewhere: a direct call or a dispatch, then return; nothing is pushed.
    probed_[0x08000132] = 0x08000400;
    EXPECT_EQ(thumb_op(0xF800, 0x08000132),
              indented_text({
                  "g_cpu.R[14] = 0x08000135u;",
                  "g_cpu.R[15] = 0x08000400u;",
                  "_cyc_08000132 += (uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8];",
                  "runtime_tick(_cyc_08000132);",
                  "runtime_host_call(gf_tfunc_08000400());",
                  "return;",
              }));
    probed_[0x08000142] = 0x08000500;
    const std::string unknown = thumb_op(0xF800, 0x08000142);
    EXPECT_TRUE(has_line(unknown, "    runtime_dispatch(0x08000500u);"));
    EXPECT_FALSE(mentions(unknown, "runtime_call_push_return"));
}

TEST_F(BranchTest, ProbedArmBl)
{
    function(0x08000000, 0x08000100, false);
    // The table gives the same target that the instruction encodes. The text therefore differs
    // from the unprobed BL because of the probe alone: the link is written, but there is no push
    // and no check of R15, and the function returns after the dispatch.
    probed_[0x08000010] = 0x08000400;
    EXPECT_EQ(arm_op(0xEB0000FA, 0x08000010),
              indented_text({
                  "g_cpu.R[14] = 0x08000014u;",
                  "g_cpu.R[15] = 0x08000400u;",
                  "_cyc_08000010 += (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8];",
                  "runtime_tick(_cyc_08000010);",
                  "runtime_dispatch(0x08000400u);",
                  "return;",
              }));
}

TEST_F(BranchTest, LinkFromThumbSetsBitZeroOfTheReturnAddress)
{
    function(0x08000000, 0x08000100, true);
    // The link flag and the even return address 0x08000014 are passed directly. R14 receives
    // 0x08000015 so that a later BX goes back to Thumb, while the push and the comparison keep the
    // even form.
    const std::string text = emit_branch(0x08000400, 0x08000010, true, 0x08000014, true, context(), kIndent);
    EXPECT_TRUE(has_line(text, "    g_cpu.R[14] = 0x08000015u;"));
    EXPECT_TRUE(has_line(text, "    runtime_call_push_return(0x08000014u);"));
    EXPECT_TRUE(
        has_line(text, "    if (g_cpu.R[15] != 0x08000014u) { runtime_call_cancel_return(0x08000014u); return; }"));
}

// ---- BX --------------------------------------------------------------------

TEST_F(BranchTest, BxLrTestsTheCallReturnStack)
{
    // Bit 0 of the register selects the mode, so it is masked out of R15 and copied into the T bit
    // before anything is dispatched. The dispatcher receives the unmasked value. When the address
    // matches a pending call, the function returns to its host caller instead of dispatching.
    function(0x08000000, 0x08000100, true);
    EXPECT_EQ(thumb_op(0x4770, 0x08000010),
              indented_text({
                  "uint32_t _bxt_08000010 = g_cpu.R[14];",
                  "g_cpu.R[15] = _bxt_08000010 & ~1u;",
                  "if (_bxt_08000010 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;",
                  "_cyc_08000010 += runtime_refill_cycles(_bxt_08000010 & ~1u, _bxt_08000010 & 1u);",
                  "runtime_tick(_cyc_08000010);",
                  "if (runtime_call_should_return(g_cpu.R[15])) return;",
                  "runtime_dispatch_with_exchange(_bxt_08000010);",
                  "return;",
              }));
}

TEST_F(BranchTest, BxOfAnotherRegisterTestsOnlyWhenItReturns)
{
    function(0x08000000, 0x08000100, false);
    const char* const test_line = "    if (runtime_call_should_return(g_cpu.R[15])) return;";
    const DecodedInsn bx_r0 = decode_arm(0xE12FFF10, 0x08000010);
    EXPECT_FALSE(has_line(arm_op(0xE12FFF10, 0x08000010), test_line));
    // The flag is set in a copy, so the lines further down that use the fixture still see the
    // context without it. It is what allows a BX of a register other than R14 to test for a
    // return.
    EmitContext returning = context();
    returning.returning_bx = 1;
    EXPECT_TRUE(has_line(emit_insn(bx_r0, returning), test_line));
    // bx pc reads the address + 8 in ARM, + 4 in Thumb.
    EXPECT_TRUE(has_line(arm_op(0xE12FFF1F, 0x08000010), "    uint32_t _bxt_08000010 = 0x08000018u;"));
    // The context still describes an ARM function here, yet the value is the address + 4. The PC
    // offset therefore follows the decoded instruction and not the context.
    EXPECT_TRUE(has_line(thumb_op(0x4778, 0x08000012), "    uint32_t _bxt_08000012 = 0x08000016u;"));
}

// ---- Whole functions ---------------------------------------------------------

using ostrel_test::le_halves;

// Every goto has its label, and every label is the target of a goto or a
// resume case.
void expect_labels_match(const std::string& text)
{
    // A label line is exactly 11 characters, "L_" plus eight hex digits and a colon, with no
    // indentation. Ten characters are kept on each side so that both sets hold the same spelling.
    std::set<std::string> labels, targets;
    const std::string go = "goto ";
    for (const std::string& line : lines_of(text)) {
        if (line.size() == 11 && line.rfind("L_", 0) == 0 && line.back() == ':') labels.insert(line.substr(0, 10));
        const size_t at = line.find(go);
        if (at != std::string::npos) targets.insert(line.substr(at + go.size(), 10));
    }
    // Two empty sets would compare equal, so text without a single goto must fail here first.
    EXPECT_FALSE(targets.empty());
    EXPECT_EQ(labels, targets) << text;
}

TEST(BranchFunctions, ThumbFunctionWithLoopsCallsAndReturns)
{
    // 0x08000000: movs r0, #8
    // 0x08000002: subs r0, #1           <- idle loop head
    // 0x08000004: bne 0x08000002
    // 0x08000006: mov lr, r1            <- probed loop head (writes LR first)
    // 0x08000008: adds r2, #1
    // 0x0800000A: cmp r2, #3
    // 0x0800000C: beq 0x08000016
    // 0x0800000E: bl 0x08000006         (hi, lo): the callee discards LR
    // 0x08000012: bl 0x08000020         (hi, lo): a real call
    // 0x08000016: mov r2, lr
    // 0x08000018: bx r2                 no return: lr no longer holds the link
    // 0x0800001A: pop {r3}
    // 0x0800001C: bx r3                 returns (after a pop)
    // 0x0800001E: bx lr
    // 0x08000020: callee: push {lr}; pop {pc}
    const std::vector<uint16_t> code = {0x2008, 0x3801, 0xD1FD, 0x468E, 0x3201, 0x2A03, 0xD003, 0xF7FF, 0xFFFA,
                                        0xF000, 0xF805, 0x4672, 0x4710, 0xBC08, 0x4718, 0x4770, 0xB500, 0xBD00};
    const std::vector<uint8_t> image = le_halves(code);
    ostrel::FunctionRecord record;
    record.entry = 0x08000000;
    // The range stops before the callee at 0x08000020, although its two halfwords are in the
    // image. The callee thus counts as a separate function.
    record.end = 0x08000020;
    record.thumb = 1;
    record.name = "tfunc_08000000";
    ostrel::KnownEntryMap known;
    // The second BL goes to this entry, yet the text below expects a dispatch through
    // _blt_08000014, since an unprobed Thumb BL finds its target at run time.
    known[ostrel::finder_key(0x08000020, 1)] = "gf_tfunc_08000020";
    const std::string text = ostrel::emit_function(record, ostrel::CodeImage{image.data(), image.size(), 0x08000000},
                                                   ostrel::FunctionEmitOptions{&known, nullptr, nullptr});
    expect_labels_match(text);
    EXPECT_TRUE(has_line(text, "L_08000002:"));
    EXPECT_TRUE(has_line(text, "L_08000006:"));
    EXPECT_TRUE(has_line(text, "        runtime_idle_backedge(0x08000002u);"));
    // The four-space depth tells this unconditional jump from the idle loop's goto, which sits
    // deeper inside its condition test.
    EXPECT_TRUE(has_line(text, "    goto L_08000006;"));                        // the probed BL
    EXPECT_TRUE(has_line(text, "    g_cpu.R[14] = 0x08000013u;"));              // its link
    EXPECT_TRUE(has_line(text, "    runtime_call_push_return(0x08000016u);"));  // the real call
    EXPECT_TRUE(has_line(text, "    runtime_dispatch(_blt_08000014);"));
    // The target 0x08000016 is inside the function, but it lies ahead of the branch and so gets no
    // goto and no label.
    EXPECT_TRUE(has_line(text, "        runtime_dispatch(0x08000016u);"));  // the forward beq
    // bx r2 after mov r2, lr: lr was overwritten by the calls, so no return
    // test; bx r3 after pop {r3} and bx lr test it.
    const std::string bx_r2 =
        text.substr(text.find("/* 08000018"), text.find("/* 0800001A") - text.find("/* 08000018"));
    EXPECT_TRUE(mentions(bx_r2, "runtime_dispatch_with_exchange(_bxt_08000018);"));
    EXPECT_FALSE(mentions(bx_r2, "runtime_call_should_return"));
    // The text from here to the end covers the BX at 0x0800001C and the one at 0x0800001E, which
    // explains the count of two below.
    const std::string rest = text.substr(text.find("/* 0800001C"));
    size_t tests = 0;
    for (size_t at = rest.find("runtime_call_should_return(g_cpu.R[15])"); at != std::string::npos;
         at = rest.find("runtime_call_should_return(g_cpu.R[15])", at + 1)) {
        ++tests;
    }
    EXPECT_EQ(tests, 2u);
    EXPECT_FALSE(mentions(text, "runtime_unimplemented_op(\"b"));
}

TEST(BranchFunctions, ResumePointsKeepEveryLabelMatched)
{
    // ARM: a loop with a forward exit, every instruction a resume point.
    // 0x03000000: mov r0, #4
    // 0x03000004: subs r0, r0, #1
    // 0x03000008: beq 0x03000010
    // 0x0300000C: b 0x03000004
    // 0x03000010: bx lr
    const std::vector<uint32_t> code = {0xE3A00004, 0xE2500001, 0x0A000000, 0xEAFFFFFC, 0xE12FFF1E};
    const std::vector<uint8_t> image = ostrel_test::le_words(code);
    ostrel::FunctionRecord record;
    record.entry = 0x03000000;
    record.end = 0x03000014;
    record.thumb = 0;
    record.name = "afunc_03000000";
    // The list starts one instruction after the entry, so it holds the four addresses from
    // 0x03000004 to 0x03000010.
    for (uint32_t a = 0x03000004; a < record.end; a += 4) record.interior_entries.push_back(a);
    const std::string text = ostrel::emit_function(record, ostrel::CodeImage{image.data(), image.size(), 0x03000000});
    expect_labels_match(text);
    EXPECT_TRUE(has_line(text, "    goto L_03000004;"));
    // The beq inside the loop body is a branch: no idle back-edge.
    EXPECT_FALSE(mentions(text, "runtime_idle_backedge"));
    // The address 0x03000010 has a label here because it is a resume point. The forward branch
    // still dispatches, so having a label does not change how a branch is lowered.
    EXPECT_TRUE(has_line(text, "        runtime_dispatch(0x03000010u);"));
    EXPECT_TRUE(has_line(text, "    if (runtime_call_should_return(g_cpu.R[15])) return;"));
    for (uint32_t a = 0x03000004; a < record.end; a += 4) {
        // The label takes 11 characters and a terminating zero, which fits in the 16 bytes.
        char label[16];
        std::snprintf(label, sizeof label, "L_%08X:", a);
        EXPECT_TRUE(has_line(text, label)) << label;
    }
}

}  // namespace
