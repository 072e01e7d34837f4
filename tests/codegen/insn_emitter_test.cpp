// Instruction emitter: block frame, cycle expressions and text helpers.
#include "armv4t/arm_codegen/insn_emitter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using armv4t::decode_arm;
using armv4t::decode_thumb;
using armv4t::DecodedInsn;
using ostrel::emit_insn;
using ostrel::EmitContext;

// Splits emitted text for checks by position. std::getline drops the newline and yields no extra
// empty line after a final one, so back() is the last emitted line. Empty text gives an empty
// vector.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The "uint32_t _cyc_... = ...;" line of a block, or "" when none.
std::string cycle_line(const std::string& block)
{
    for (const std::string& line : lines_of(block)) {
        // rfind with position 0 can only match at the start, so this is a prefix test. The four
        // spaces and the type leave out the indented assignment inside a condition and later "+="
        // lines.
        if (line.rfind("    uint32_t _cyc_", 0) == 0) return line;
    }
    // Blocks without a cycle variable, such as those of never-executing instructions, end up here.
    return "";
}

// Compares whole lines, indentation included. That lets a test tell a line inside the condition
// (eight spaces) from one in the outer frame (four spaces).
bool has_line(const std::string& block, const std::string& wanted)
{
    for (const std::string& line : lines_of(block)) {
        if (line == wanted) return true;
    }
    return false;
}

// Emits with a default context and without the optional unimplemented flag.
std::string block_of(const DecodedInsn& insn)
{
    return emit_insn(insn, EmitContext{});
}

// One instruction and the declaration line expected for it. The initial cost depends on the
// instruction, its instruction set and the memory region it is fetched from.
struct CycleCase {
    const char* what;
    bool thumb;
    // Holds an ARM word or a Thumb halfword; the loop narrows it to 16 bits for Thumb.
    uint32_t raw;
    // The top byte selects the region: 0x08000100 leads to index 8 of the wait tables. The full
    // address also becomes part of the variable name.
    uint32_t address;
    const char* line;
};

// The cycle variable lines the emitter's own examples give, and its edge cases.
TEST(InsnEmitterCycles, InitialCycleVariable)
{
    // The cost is a base count plus the fetch wait. ROM, EWRAM and save memory look the wait up at
    // run time, while the other regions have a constant that is added in: an ARM fetch from VRAM
    // or palette RAM costs one more, so 1 + 1 is written as 2u. The n tables serve nonsequential
    // fetches, as after a load, and the s tables sequential ones. Loading R15 raises the cost, 4u
    // against 2u for the two Thumb pops, and an empty ldm list costs the same as loading R15. A
    // compare whose rd field is 15 writes no register and stays at 1u.
    const CycleCase cases[] = {
        {"Thumb add in IWRAM", true, 0x1888, 0x03000324, "    uint32_t _cyc_03000324 = 1u;"},
        {"ARM mov in ROM", false, 0xE1A00001, 0x08000100,
         "    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s32[8];"},
        {"Thumb ldrb in ROM", true, 0x7808, 0x08000200,
         "    uint32_t _cyc_08000200 = 2u + (uint32_t)g_runtime_waits.n16[8];"},
        {"ARM mov in VRAM", false, 0xE1A00001, 0x06000000, "    uint32_t _cyc_06000000 = 2u;"},
        {"Thumb mov in VRAM", true, 0x1C08, 0x06000010, "    uint32_t _cyc_06000010 = 1u;"},
        {"ARM mov in palette RAM", false, 0xE1A00001, 0x05000000, "    uint32_t _cyc_05000000 = 2u;"},
        {"Thumb add in palette RAM", true, 0x1888, 0x05000002, "    uint32_t _cyc_05000002 = 1u;"},
        {"above the bus", false, 0xE1A00001, 0x10000000, "    uint32_t _cyc_10000000 = 1u;"},
        {"ARM mov in EWRAM", false, 0xE1A00001, 0x02000000,
         "    uint32_t _cyc_02000000 = 1u + (uint32_t)g_runtime_waits.s32[2];"},
        {"ARM mov in save memory", false, 0xE1A00001, 0x0E000000,
         "    uint32_t _cyc_0E000000 = 1u + (uint32_t)g_runtime_waits.s32[14];"},
        {"ARM mov in BIOS", false, 0xE1A00001, 0x00000100, "    uint32_t _cyc_00000100 = 1u;"},
        {"Thumb swi in IWRAM", true, 0xDF05, 0x03000000, "    uint32_t _cyc_03000000 = 1u;"},
        {"conditional ARM swi in IWRAM", false, 0x0F000005, 0x03000000, "    uint32_t _cyc_03000000 = 1u;"},
        {"ldr into R15 in ROM", false, 0xE590F000, 0x08000100,
         "    uint32_t _cyc_08000100 = 4u + (uint32_t)g_runtime_waits.n32[8];"},
        {"ldm with an empty list", false, 0xE8900000, 0x03000000, "    uint32_t _cyc_03000000 = 4u;"},
        {"ldm that loads R15", true, 0xBD10, 0x03000000, "    uint32_t _cyc_03000000 = 4u;"},
        {"ldm without R15", true, 0xBC08, 0x03000000, "    uint32_t _cyc_03000000 = 2u;"},
        {"compare with rd 15", false, 0xE150F001, 0x03000000, "    uint32_t _cyc_03000000 = 1u;"},
        {"register-shifted register operand", false, 0xE0810312, 0x03000000, "    uint32_t _cyc_03000000 = 2u;"},
        {"swp fetches sequentially", false, 0xE1020091, 0x08000000,
         "    uint32_t _cyc_08000000 = 2u + (uint32_t)g_runtime_waits.s32[8];"},
        {"str is fixed 1 with an N fetch", true, 0x6008, 0x08000000,
         "    uint32_t _cyc_08000000 = 1u + (uint32_t)g_runtime_waits.n16[8];"},
        {"bl.hi is fixed 1", true, 0xF000, 0x08000000,
         "    uint32_t _cyc_08000000 = 1u + (uint32_t)g_runtime_waits.s16[8];"},
        {"bl.lo is fixed 3", true, 0xF800, 0x08000002,
         "    uint32_t _cyc_08000002 = 3u + (uint32_t)g_runtime_waits.s16[8];"},
        {"ARM mul in ROM", false, 0xE0000291, 0x08000000,
         "    uint32_t _cyc_08000000 = 1u + (uint32_t)g_runtime_waits.n32[8];"},
    };
    for (const CycleCase& c : cases) {
        // The address has to be given when decoding, since the emitter takes both region and
        // variable name from the decoded instruction.
        const DecodedInsn insn =
            c.thumb ? decode_thumb(static_cast<uint16_t>(c.raw), c.address) : decode_arm(c.raw, c.address);
        EXPECT_EQ(cycle_line(block_of(insn)), c.line) << c.what;
    }
}

// The variable starts with the cost of a failed condition and is overwritten, not added to, once
// the condition passes. The single tick at the end of the block can then charge either path.
TEST(InsnEmitterCycles, ConditionalInstructionChargesTheFailedCostFirst)
{
    // beq in ROM: one cycle plus the sequential fetch when the test fails,
    // the branch cost inside the test.
    const std::string block = block_of(decode_thumb(0xD0FE, 0x08000100));
    // The failed cost is 1 plus the sequential Thumb fetch. Inside the condition the same fetch
    // term comes with 3, the cost of the taken branch.
    EXPECT_EQ(cycle_line(block), "    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s16[8];");
    EXPECT_TRUE(has_line(block, "    if (arm_cond_passes(0x0u)) {"));
    EXPECT_TRUE(has_line(block, "        _cyc_08000100 = 3u + (uint32_t)g_runtime_waits.s16[8];"));
}

TEST(InsnEmitterCycles, ConditionalSwiHasNoCostInsideTheTest)
{
    const std::string block = block_of(decode_arm(0x0F000005, 0x03000000));
    EXPECT_TRUE(has_line(block, "    if (arm_cond_passes(0x0u)) {"));
    for (const std::string& line : lines_of(block)) {
        // Fails on a line that starts with eight spaces and the cycle variable, so neither an
        // assignment nor an addition may appear inside the condition. The initial 1u then holds
        // for both outcomes.
        EXPECT_NE(line.rfind("        _cyc_", 0), 0u) << line;
    }
}

TEST(InsnEmitterBlocks, ConditionTestsAreWrittenInLowerCaseHex)
{
    // The condition is the top four bits of the ARM word, so 0xA1A00001 gives 0xa. Address
    // literals use upper-case digits, so the two formats must not be merged.
    EXPECT_TRUE(has_line(block_of(decode_arm(0xA1A00001, 0x03000000)), "    if (arm_cond_passes(0xau)) {"));
    EXPECT_TRUE(has_line(block_of(decode_arm(0x11A00001, 0x03000000)), "    if (arm_cond_passes(0x1u)) {"));
    EXPECT_TRUE(has_line(block_of(decode_arm(0xD1A00001, 0x03000000)), "    if (arm_cond_passes(0xdu)) {"));
}

TEST(InsnEmitterBlocks, FrameOfAnUnconditionalInstruction)
{
    const std::vector<std::string> lines = lines_of(block_of(decode_arm(0xE1A00001, 0x08000100)));
    // Four opening lines, at least one operation line and two closing lines make seven. The ASSERT
    // also protects the indexing below.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "    g_cpu.R[15] = 0x08000100u;");
    // The yield check comes after R15 holds this instruction's own address and before any work.
    // When the block returns here, the instruction has not run and R15 still points at it.
    EXPECT_EQ(lines[1], "    if (runtime_should_yield()) return;");
    EXPECT_EQ(lines[2], "    if (g_runtime_insn_trace) runtime_insn_fp();");
    EXPECT_EQ(lines[3], "    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s32[8];");
    EXPECT_EQ(lines[lines.size() - 2], "    g_cpu.R[15] = 0x08000104u;");
    // The tick is last, after R15 already holds the next address, 0x08000100 + 4.
    EXPECT_EQ(lines.back(), "    runtime_tick(_cyc_08000100);");
}

TEST(InsnEmitterBlocks, FrameOfAConditionalInstruction)
{
    // A Thumb conditional branch: the next address is + 2, the test closes
    // before the fall-through path's R15 store and tick.
    const std::vector<std::string> lines = lines_of(block_of(decode_thumb(0xD1FE, 0x03000010)));
    // Four opening lines, the condition, its cost line, the closing brace, the R15 store and the
    // tick make nine before any operation line.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "    g_cpu.R[15] = 0x03000010u;");
    EXPECT_EQ(lines[3], "    uint32_t _cyc_03000010 = 1u;");
    EXPECT_EQ(lines[4], "    if (arm_cond_passes(0x1u)) {");
    EXPECT_EQ(lines[5], "        _cyc_03000010 = 3u;");
    EXPECT_EQ(lines[lines.size() - 3], "    }");
    EXPECT_EQ(lines[lines.size() - 2], "    g_cpu.R[15] = 0x03000012u;");
    EXPECT_EQ(lines.back(), "    runtime_tick(_cyc_03000010);");
    // Visits only the lines between the taken cost and the closing brace. Writing i + 3 < size
    // avoids a subtraction that could wrap for an unsigned size; with exactly nine lines the loop
    // does nothing.
    for (size_t i = 6; i + 3 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("        ", 0), 0u) << "operation line not indented by eight: " << lines[i];
    }
}

// Condition field 15 never passes, so the block has no yield check, no condition and no cycle
// variable. It still traces, moves R15 on and charges the cost of a failed condition, passed
// straight to runtime_tick.
TEST(InsnEmitterBlocks, NeverExecutingInstruction)
{
    const std::string block = block_of(decode_arm(0xF1A00001, 0x08000100));
    EXPECT_EQ(block,
              "    /* cond NV: never executes */\n"
              "    g_cpu.R[15] = 0x08000100u;\n"
              "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
              "    g_cpu.R[15] = 0x08000104u;\n"
              "    runtime_tick(1u + (uint32_t)g_runtime_waits.s32[8]);\n");
}

TEST(InsnEmitterBlocks, UndefinedInstruction)
{
    DecodedInsn insn = decode_thumb(0xB100, 0x0800ABC0);  // the Thumb undefined space
    ASSERT_TRUE(insn.undefined);
    // Starts as true so that the check below proves the call cleared it. An undefined encoding is
    // reported through the same runtime call but does not count as an unimplemented operation.
    bool unimplemented = true;
    // The block has no R15 store and no tick. The address appears twice in different forms:
    // unpadded lower case in the comment, eight upper-case digits in the call.
    EXPECT_EQ(emit_insn(insn, EmitContext{}, &unimplemented),
              "    /* undefined instruction at 0x800abc0 */\n"
              "    runtime_unimplemented_op(\"undefined\", 0x0800ABC0u);\n"
              "    return;\n");
    EXPECT_FALSE(unimplemented);
}

TEST(InsnEmitterBlocks, BlxBecomesTheUnimplementedOperationCall)
{
    // Filled in by hand, since ARMv4T has no BLX encoding to decode. Fields not set here keep
    // their defaults, and the s32 table expected below shows that this means ARM state.
    DecodedInsn insn;
    insn.address = 0x08000200;
    insn.op = armv4t::kOpBlx;
    insn.cond = armv4t::kCondAl;
    insn.rm = 3;
    bool unimplemented = false;
    const std::string block = emit_insn(insn, EmitContext{}, &unimplemented);
    EXPECT_TRUE(unimplemented);
    const std::vector<std::string> lines = lines_of(block);
    // Four opening lines, the call, the return, and the two closing lines, which are still written
    // after the return.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3], "    uint32_t _cyc_08000200 = 3u + (uint32_t)g_runtime_waits.s32[8];");
    EXPECT_EQ(lines[4], "    runtime_unimplemented_op(\"blx\", 0x08000200u);");
    EXPECT_EQ(lines[5], "    return;");
}

TEST(InsnEmitterBlocks, OperationsWithoutMeaningUseTheirMnemonic)
{
    struct OpCase {
        uint16_t op;
        const char* call;
    };
    // The first row has a mnemonic of its own. kOpCount and 999 lie outside the named operations
    // and must fall back to "?" rather than index past a name table.
    const OpCase cases[] = {
        {armv4t::kOpUnd, "    runtime_unimplemented_op(\"UND\", 0x03000000u);"},
        {armv4t::kOpCount, "    runtime_unimplemented_op(\"?\", 0x03000000u);"},
        {999, "    runtime_unimplemented_op(\"?\", 0x03000000u);"},
    };
    for (const OpCase& c : cases) {
        // cond is left at its default. The expected call is indented by four spaces, so that
        // default must produce an unconditional block.
        DecodedInsn insn;
        insn.address = 0x03000000;
        insn.op = c.op;
        bool unimplemented = false;
        const std::string block = emit_insn(insn, EmitContext{}, &unimplemented);
        EXPECT_TRUE(has_line(block, c.call)) << block;
        EXPECT_TRUE(unimplemented) << c.op;
    }
}

// A caller may reuse one flag for several instructions, so a value left from an earlier call must
// be overwritten even when the block has no operation.
TEST(InsnEmitterBlocks, UnimplementedFlagIsClearedOnEntry)
{
    bool unimplemented = true;
    emit_insn(decode_arm(0xF1A00001, 0x03000000), EmitContext{}, &unimplemented);  // NV: no operation
    EXPECT_FALSE(unimplemented);
}

TEST(InsnEmitterBlocks, SequenceJoinsBlocksAndCounts)
{
    DecodedInsn blx;
    blx.address = 0x03000008;
    blx.op = armv4t::kOpBlx;
    const std::vector<DecodedInsn> insns = {decode_arm(0xF1A00001, 0x03000000), decode_arm(0xF1A00001, 0x03000004)};
    const auto plain = ostrel::emit_insn_sequence(insns, EmitContext{});
    EXPECT_EQ(plain.count, 2u);
    EXPECT_EQ(plain.any_unimplemented, 0u);
    // Blocks are joined as they are, with no separator or header between them.
    EXPECT_EQ(plain.text, block_of(insns[0]) + block_of(insns[1]));

    const auto with_blx = ostrel::emit_insn_sequence({insns[0], blx}, EmitContext{});
    EXPECT_EQ(with_blx.count, 2u);
    // One unimplemented instruction is enough to set the flag for the sequence, even after a block
    // without one.
    EXPECT_EQ(with_blx.any_unimplemented, 1u);
    EXPECT_TRUE(ostrel::emit_insn_sequence({}, EmitContext{}).text.empty());
}

TEST(InsnEmitterHelpers, NamesAndLiterals)
{
    // Eight digits with leading zeros keep the temporaries of different instructions apart within
    // one function.
    EXPECT_EQ(ostrel::temp_suffix(0x0800ABCD), "_0800ABCD");
    EXPECT_EQ(ostrel::u32_literal(0x1F), "0x0000001Fu");
    EXPECT_EQ(ostrel::u32_literal(0xFFFFFFFF), "0xFFFFFFFFu");
    EXPECT_EQ(ostrel::cycle_var_name(0x03000324), "_cyc_03000324");
    // R15 reads ahead of the instruction, by 4 in Thumb state and 8 in ARM state, so it is written
    // as a constant: 0x08000102 + 4 = 0x08000106. Other registers are read from g_cpu at run time.
    EXPECT_EQ(ostrel::reg_read_expr(15, 0x08000102, true), "0x08000106u");
    EXPECT_EQ(ostrel::reg_read_expr(15, 0x08000100, false), "0x08000108u");
    EXPECT_EQ(ostrel::reg_read_expr(7, 0x08000100, false), "g_cpu.R[7]");
    EXPECT_EQ(ostrel::reg_read_expr(14, 0x08000100, true), "g_cpu.R[14]");
}

TEST(InsnEmitterHelpers, FetchWaitAndCycleExpressions)
{
    // After the address come the Thumb flag and then the sequential flag. Together they choose
    // among s16, n16, s32 and n32, and the top byte of the address gives the index.
    EXPECT_EQ(ostrel::fetch_wait_expr(0x08001234, true, true), "(uint32_t)g_runtime_waits.s16[8]");
    EXPECT_EQ(ostrel::fetch_wait_expr(0x0D000000, false, false), "(uint32_t)g_runtime_waits.n32[13]");
    EXPECT_EQ(ostrel::fetch_wait_expr(0x02000000, true, false), "(uint32_t)g_runtime_waits.n16[2]");
    EXPECT_EQ(ostrel::fetch_wait_expr(0x06000000, false, true), "1u");
    EXPECT_EQ(ostrel::fetch_wait_expr(0x06000000, true, true), "0u");
    EXPECT_EQ(ostrel::fetch_wait_expr(0x07000000, false, true), "0u");
    EXPECT_EQ(ostrel::fetch_wait_expr(0x04000000, false, false), "0u");
    // The top byte here is 0xFF, far above the highest region index, so the result must be a
    // constant and not a table access.
    EXPECT_EQ(ostrel::fetch_wait_expr(0xFFFFFFFF, false, false), "0u");
    // A constant wait is folded into the count, 3 + 0 here and 1 + 1 on the next line; only a
    // table lookup stays as a visible sum.
    EXPECT_EQ(ostrel::cycle_expr(3, 0x03000000, false, true), "3u");
    EXPECT_EQ(ostrel::cycle_expr(1, 0x05000000, false, true), "2u");
    EXPECT_EQ(ostrel::cycle_expr(3, 0x08000000, true, true), "3u + (uint32_t)g_runtime_waits.s16[8]");
}

TEST(InsnEmitterHelpers, RefillPrefetchAndSwapLines)
{
    // The target and the Thumb flag are passed as expression text and copied as they stand. The
    // caller also supplies the indentation, eight spaces for a line inside a condition.
    EXPECT_EQ(ostrel::refill_line(0x08000010, "_bxt_08000010 & ~1u", "_bxt_08000010 & 1u", "    "),
              "    _cyc_08000010 += runtime_refill_cycles(_bxt_08000010 & ~1u, _bxt_08000010 & 1u);\n");
    EXPECT_EQ(ostrel::refill_line(0x03000000, "_blt_03000000", "1u", "        "),
              "        _cyc_03000000 += runtime_refill_cycles(_blt_03000000, 1u);\n");

    const DecodedInsn rom = decode_thumb(0x7808, 0x08000020);
    EXPECT_EQ(ostrel::prefetch_adjust_line(rom, "2u", "_addr_08000020", "    "),
              "    _cyc_08000020 += runtime_prefetch_adjust(2u, _addr_08000020, 0x08000020u, 1u);\n");
    // An ARM instruction at the top of the 0x0D region still gets the line. The same helper
    // returns nothing for 0x0E000000 and for IWRAM, so it is the instruction's own address, not
    // the data address, that decides.
    EXPECT_EQ(ostrel::prefetch_adjust_line(decode_arm(0xE1A00001, 0x0DFFFFFC), "1u", "a", ""),
              "_cyc_0DFFFFFC += runtime_prefetch_adjust(1u, a, 0x0DFFFFFCu, 0u);\n");
    EXPECT_EQ(ostrel::prefetch_adjust_line(decode_thumb(0x7808, 0x03000020), "2u", "a", "    "), "");
    EXPECT_EQ(ostrel::prefetch_adjust_line(decode_thumb(0x7808, 0x0E000000), "2u", "a", "    "), "");

    const DecodedInsn swp = decode_arm(0xE1020091, 0x08000040);
    // A swap reads and writes the same address, so one access cost is computed and charged twice.
    // Word swaps mask the address to a multiple of 4, and byte swaps below leave it alone. Each
    // access gets its own prefetch adjustment, the first with one more cycle.
    EXPECT_EQ(ostrel::swap_cycle_lines(swp, "_a_08000040", 4, "    "),
              "    uint32_t _sa_08000040 = runtime_mem_cycles(_a_08000040 & ~3u, 4u, 0u);\n"
              "    _cyc_08000040 += 2u * _sa_08000040;\n"
              "    _cyc_08000040 += runtime_prefetch_adjust(_sa_08000040 + 1u, _a_08000040, 0x08000040u, 0u);\n"
              "    _cyc_08000040 += runtime_prefetch_adjust(_sa_08000040, _a_08000040, 0x08000040u, 0u);\n");
    const DecodedInsn swpb = decode_arm(0xE1420091, 0x03000040);
    // The same swap in IWRAM keeps the doubled access cost but has no prefetch lines.
    EXPECT_EQ(ostrel::swap_cycle_lines(swpb, "_a_03000040", 1, "    "),
              "    uint32_t _sa_03000040 = runtime_mem_cycles(_a_03000040, 1u, 0u);\n"
              "    _cyc_03000040 += 2u * _sa_03000040;\n");
}

}  // namespace
