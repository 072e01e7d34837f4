// Multiply, swap, status-register and software-interrupt lowerings.
#include "armv4t/arm_codegen/lower_misc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowering_test_support.h"

namespace {

using armv4t::decode_arm;
using armv4t::decode_thumb;
using armv4t::DecodedInsn;
using namespace lowering_test;

// Decodes hand-picked ARM and Thumb opcodes, lowers them to C++ source text and compares that text
// with expected lines. The decoded instruction reaches an emitter through lower_with, by a direct
// call for software interrupts and refusals, or through emit_insn when the surrounding condition
// test matters. The address shapes the result: it is the suffix of temporaries such as
// _mw_03000000, and multiplies and swaps in ROM at 0x08000000 and up expect prefetch lines that
// those at 0x03000000 do not. The generated text is never run, so line order stands in for the
// order of reads and writes.
std::string multiply(uint32_t raw, uint32_t address = 0x03000000)
{
    return lower_with(ostrel::emit_multiply, decode_arm(raw, address));
}

// R15 has to hold the next instruction's address before the handler is called, so the store comes
// first. A Thumb instruction is two bytes long: 0x080ECD34 + 2 = 0x080ECD36. The call number is
// the low byte of 0xDF12, which gives 0x12.
TEST(LowerMiscGolden, ThumbSwi)
{
    std::string out;
    ostrel::emit_swi(out, decode_thumb(0xDF12, 0x080ECD34), "    ");
    EXPECT_EQ(lines_of(out), indented({"g_cpu.R[15] = 0x080ECD36u;", "runtime_swi(0x00000012u);", "return;"}));
}

// In ARM state the number is the low 24 bits, 0xEF123456 & 0x00FFFFFF = 0x123456, not a single
// byte as in Thumb. The next instruction is four bytes on, at 0x03000104.
TEST(LowerMiscSwi, ArmSwiPassesTheWholeCommentField)
{
    std::string out;
    ostrel::emit_swi(out, decode_arm(0xEF123456, 0x03000100), "    ");
    EXPECT_EQ(lines_of(out), indented({"g_cpu.R[15] = 0x03000104u;", "runtime_swi(0x00123456u);", "return;"}));
}

TEST(LowerMiscSwi, ConditionalSwiFallsThroughWhenTheTestFails)
{
    // swieq 0x05 through the instruction emitter: no cost inside the test,
    // the emitter's R15 store and tick after it.
    const std::string block = ostrel::emit_insn(decode_arm(0x0F000005, 0x03000000), ostrel::EmitContext{});
    // The same R15 value is stored in two places because the taken path returns before the closing
    // lines. The condition code is the top nibble of the opcode, 0 for EQ here, and the starting
    // cost of 1 is ticked only when the condition fails.
    EXPECT_TRUE(has_lines_in_order(block, {
                                              "    uint32_t _cyc_03000000 = 1u;",
                                              "    if (arm_cond_passes(0x0u)) {",
                                              "        g_cpu.R[15] = 0x03000004u;",
                                              "        runtime_swi(0x00000005u);",
                                              "        return;",
                                              "    }",
                                              "    g_cpu.R[15] = 0x03000004u;",
                                              "    runtime_tick(_cyc_03000000);",
                                          }));
    // runtime_swi charges the cycles: no tick of its own.
    std::string out;
    ostrel::emit_swi(out, decode_thumb(0xDF00, 0x08000000), "    ");
    // The block above does contain a tick, but emit_insn wrote it. Calling emit_swi alone shows
    // that the tick does not come from there.
    EXPECT_TRUE(lacks_fragment(out, "runtime_tick"));
    EXPECT_TRUE(lacks_fragment(out, "_cyc_"));
}

// The first argument of runtime_mul_cycles is the multiplier register, whose value decides how
// early the multiply ends. The last argument grows with the work: 0 for MUL, 1 for MLA and for a
// plain long multiply, 2 for a long multiply that accumulates.
TEST(LowerMiscMultiply, ShortMultiplies)
{
    EXPECT_EQ(
        lines_of(multiply(0xE0000291)),  // mul r0, r1, r2
        indented({"uint32_t _mw_03000000 = runtime_mul_cycles(g_cpu.R[2], 1u, 0u);", "_cyc_03000000 += _mw_03000000;",
                  "uint32_t _r_03000000 = g_cpu.R[1] * g_cpu.R[2];", "g_cpu.R[0] = _r_03000000;"}));
    // The wait is kept in _mw because ROM code uses it twice, once as cycles and once as input to
    // the prefetch adjustment. That call has 0u where a swap passes its data address, and its last
    // argument is 0u for ARM and 1u for Thumb.
    EXPECT_EQ(
        lines_of(multiply(0xE0303291, 0x08000010)),  // mlas r0, r1, r2, r3 in ROM
        indented({"uint32_t _mw_08000010 = runtime_mul_cycles(g_cpu.R[2], 1u, 1u);", "_cyc_08000010 += _mw_08000010;",
                  "_cyc_08000010 += runtime_prefetch_adjust(_mw_08000010, 0u, 0x08000010u, 0u);",
                  "uint32_t _r_08000010 = g_cpu.R[1] * g_cpu.R[2] + g_cpu.R[3];", "g_cpu.R[0] = _r_08000010;",
                  "arm_set_nz(_r_08000010);"}));
    // MULS touches only N and Z.
    const std::string muls = multiply(0xE0100291);
    EXPECT_TRUE(has_line(muls, "    arm_set_nz(_r_03000000);"));
    EXPECT_TRUE(lacks_fragment(muls, "g_cpu.cpsr"));
}

// The cycle line reads r0, so it must stay ahead of the line that overwrites r0. With r0 = 2 and
// r1 = 0x10000 the count has to be based on 2, not on the product 0x20000. The flag line is
// expected although the Thumb opcode has no S bit.
TEST(LowerMiscMultiply, ThumbMulCountsTheDestinationsOldValue)
{
    // mul r0, r1 (Thumb): r0 = r0 * r1, early termination on r0.
    EXPECT_EQ(
        lines_of(lower_with(ostrel::emit_multiply, decode_thumb(0x4348, 0x08000020))),
        indented({"uint32_t _mw_08000020 = runtime_mul_cycles(g_cpu.R[0], 1u, 0u);", "_cyc_08000020 += _mw_08000020;",
                  "_cyc_08000020 += runtime_prefetch_adjust(_mw_08000020, 0u, 0x08000020u, 1u);",
                  "uint32_t _r_08000020 = g_cpu.R[0] * g_cpu.R[1];", "g_cpu.R[0] = _r_08000020;",
                  "arm_set_nz(_r_08000020);"}));
}

// These opcodes name r1 as the high and r0 as the low destination, r2 and r3 as the factors. The
// cycle count is taken from r3.
TEST(LowerMiscMultiply, LongMultiplies)
{
    // Each row completes these two prefixes with its own 64-bit expression, so the closing
    // parenthesis is in the row's text.
    const std::string lo = "g_cpu.R[0] = (uint32_t)(";
    const std::string hi = "g_cpu.R[1] = (uint32_t)(";
    struct LongCase {
        const char* what;
        uint32_t raw;
        std::vector<std::string> lines;
    };
    // Signed forms cast to int32_t before widening, so that the sign fills the upper half:
    // 0xFFFFFFFF times 2 is 0xFFFFFFFFFFFFFFFE signed but 0x1FFFFFFFE unsigned. Accumulating forms
    // read both old halves into _acc before either is replaced; r1 = 1 and r0 = 2 give
    // 0x100000002. The sum is unsigned in both, so it wraps at 64 bits.
    const LongCase cases[] = {
        {"umull r0, r1, r2, r3",
         0xE0810392,
         {"uint32_t _mw_03000000 = runtime_mul_cycles(g_cpu.R[3], 0u, 1u);", "_cyc_03000000 += _mw_03000000;",
          "uint64_t _p_03000000 = (uint64_t)g_cpu.R[2] * (uint64_t)g_cpu.R[3];", lo + "_p_03000000 & 0xFFFFFFFFu);",
          hi + "_p_03000000 >> 32);"}},
        {"umlal r0, r1, r2, r3",
         0xE0A10392,
         {"uint32_t _mw_03000000 = runtime_mul_cycles(g_cpu.R[3], 0u, 2u);", "_cyc_03000000 += _mw_03000000;",
          "uint64_t _p_03000000 = (uint64_t)g_cpu.R[2] * (uint64_t)g_cpu.R[3];",
          "uint64_t _acc_03000000 = ((uint64_t)g_cpu.R[1] << 32) | g_cpu.R[0];",
          "uint64_t _sum_03000000 = _acc_03000000 + _p_03000000;", lo + "_sum_03000000 & 0xFFFFFFFFu);",
          hi + "_sum_03000000 >> 32);"}},
        {"smull r0, r1, r2, r3",
         0xE0C10392,
         {"uint32_t _mw_03000000 = runtime_mul_cycles(g_cpu.R[3], 1u, 1u);", "_cyc_03000000 += _mw_03000000;",
          "int64_t _p_03000000 = (int64_t)(int32_t)g_cpu.R[2] * (int64_t)(int32_t)g_cpu.R[3];",
          lo + "(uint64_t)_p_03000000 & 0xFFFFFFFFu);", hi + "(uint64_t)_p_03000000 >> 32);"}},
        {"smlal r0, r1, r2, r3",
         0xE0E10392,
         {"uint32_t _mw_03000000 = runtime_mul_cycles(g_cpu.R[3], 1u, 2u);", "_cyc_03000000 += _mw_03000000;",
          "int64_t _p_03000000 = (int64_t)(int32_t)g_cpu.R[2] * (int64_t)(int32_t)g_cpu.R[3];",
          "uint64_t _acc_03000000 = ((uint64_t)g_cpu.R[1] << 32) | g_cpu.R[0];",
          "uint64_t _sum_03000000 = _acc_03000000 + (uint64_t)_p_03000000;", lo + "_sum_03000000 & 0xFFFFFFFFu);",
          hi + "_sum_03000000 >> 32);"}},
    };
    // The full line list is compared, so an extra line such as a flag update would fail these
    // rows, none of which has the S bit set.
    for (const LongCase& c : cases) {
        EXPECT_EQ(lines_of(multiply(c.raw)), indented(c.lines)) << c.what;
    }
}

TEST(LowerMiscMultiply, LongMultiplyFlagsFromAll64Bits)
{
    // N comes from bit 63 and Z from the whole result. A product of 0x100000000 has a zero low
    // word, yet Z must stay clear. The other status bits are carried over through the mask.
    const auto flags = [](const std::string& top, const std::string& whole) {
        return "    { uint32_t _c = g_cpu.cpsr & ~(CPSR_N_BIT|CPSR_Z_BIT); if (" + top +
               " >> 63) _c |= CPSR_N_BIT; if (" + whole + " == 0) _c |= CPSR_Z_BIT; g_cpu.cpsr = _c; }";
    };
    // Setting bit 20 of the plain opcodes turns on S, for example 0xE0810392 becomes 0xE0910392.
    // Taking the last line also fixes the flag update after both register writes. The accumulating
    // forms test the sum, not the product.
    EXPECT_EQ(lines_of(multiply(0xE0910392)).back(), flags("_p_03000000", "_p_03000000"));            // umulls
    EXPECT_EQ(lines_of(multiply(0xE0D10392)).back(), flags("(uint64_t)_p_03000000", "_p_03000000"));  // smulls
    EXPECT_EQ(lines_of(multiply(0xE0B10392)).back(), flags("_sum_03000000", "_sum_03000000"));        // umlals
    EXPECT_EQ(lines_of(multiply(0xE0F10392)).back(), flags("_sum_03000000", "_sum_03000000"));        // smlals
    // Without S no flag line; RdLo is written before RdHi.
    const std::vector<std::string> plain = lines_of(multiply(0xE0810392));
    EXPECT_EQ(plain.back(), "    g_cpu.R[1] = (uint32_t)(_p_03000000 >> 32);");
    EXPECT_TRUE(lacks_fragment(multiply(0xE0E10392), "cpsr"));
}

// A swap pays for two accesses, hence 2u * _sa, and gets two prefetch adjustments, the first one
// with an extra cycle. The word form aligns the address and rotates what it read: at an address
// ending in 1, 0x44332211 becomes 0x11443322. A zero rotation is skipped because shifting by 32 is
// undefined in C++. The byte form needs no rotation, and its uint8_t value is zero-extended into
// r0.
TEST(LowerMiscSwap, WordAndByteSwaps)
{
    // The instruction address is fixed in this prefix, so both swaps have to be decoded at
    // 0x08000040. The rest of the event gives the data address, the value and the width in bytes.
    const std::string trace = "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000040u, ";
    // swp r0, r1, [r2] in ROM.
    EXPECT_EQ(lines_of(lower_with(ostrel::emit_swap, decode_arm(0xE1020091, 0x08000040))),
              indented({
                  "uint32_t _a_08000040 = g_cpu.R[2];",
                  "uint32_t _sa_08000040 = runtime_mem_cycles(_a_08000040 & ~3u, 4u, 0u);",
                  "_cyc_08000040 += 2u * _sa_08000040;",
                  "_cyc_08000040 += runtime_prefetch_adjust(_sa_08000040 + 1u, _a_08000040, 0x08000040u, 0u);",
                  "_cyc_08000040 += runtime_prefetch_adjust(_sa_08000040, _a_08000040, 0x08000040u, 0u);",
                  "uint32_t _o_08000040 = bus_read_u32(_a_08000040 & ~3u);",
                  "{ uint32_t _rot = (_a_08000040 & 3u) * 8u; if (_rot) _o_08000040 = (_o_08000040 >> _rot) | "
                  "(_o_08000040 << (32u - _rot)); }",
                  trace + "_a_08000040 & ~3u, g_cpu.R[1], 4u);",
                  "bus_write_u32(_a_08000040 & ~3u, g_cpu.R[1]);",
                  "g_cpu.R[0] = _o_08000040;",
              }));
    // swpb r0, r1, [r2] in ROM.
    EXPECT_EQ(lines_of(lower_with(ostrel::emit_swap, decode_arm(0xE1420091, 0x08000040))),
              indented({
                  "uint32_t _a_08000040 = g_cpu.R[2];",
                  "uint32_t _sa_08000040 = runtime_mem_cycles(_a_08000040, 1u, 0u);",
                  "_cyc_08000040 += 2u * _sa_08000040;",
                  "_cyc_08000040 += runtime_prefetch_adjust(_sa_08000040 + 1u, _a_08000040, 0x08000040u, 0u);",
                  "_cyc_08000040 += runtime_prefetch_adjust(_sa_08000040, _a_08000040, 0x08000040u, 0u);",
                  "uint8_t _o_08000040 = bus_read_u8(_a_08000040);",
                  trace + "_a_08000040, (uint32_t)(g_cpu.R[1] & 0xFFu), 1u);",
                  "bus_write_u8(_a_08000040, (uint8_t)(g_cpu.R[1] & 0xFFu));",
                  "g_cpu.R[0] = _o_08000040;",
              }));
}

TEST(LowerMiscSwap, DestinationEqualToSourceStoresTheOldRegister)
{
    // swp r1, r1, [r2] in IWRAM: no prefetch lines; write reads r1 before r1 is replaced.
    const std::string text = lower_with(ostrel::emit_swap, decode_arm(0xE1021091, 0x03000000));
    // With r1 = 5 and 9 in memory, the read saves 9 in _o, the write stores 5, and then r1 becomes
    // 9. Moving the last line up would write 9 back to memory and lose the 5.
    EXPECT_TRUE(has_lines_in_order(
        text, indented({"uint32_t _o_03000000 = bus_read_u32(_a_03000000 & ~3u);",
                        "bus_write_u32(_a_03000000 & ~3u, g_cpu.R[1]);", "g_cpu.R[1] = _o_03000000;"})));
    EXPECT_TRUE(lacks_fragment(text, "runtime_prefetch_adjust"));
}

// The two opcodes differ in bit 22, which picks SPSR when set. The whole text is compared, line
// break included, so one call is all that may be generated.
TEST(LowerMiscPsr, MrsReadsCpsrOrSpsr)
{
    EXPECT_EQ(lower_with(ostrel::emit_psr_transfer, decode_arm(0xE10F3000, 0x03000000)),
              "    g_cpu.R[3] = runtime_mrs_cpsr();\n");
    EXPECT_EQ(lower_with(ostrel::emit_psr_transfer, decode_arm(0xE14F3000, 0x03000000)),
              "    g_cpu.R[3] = runtime_mrs_spsr();\n");
}

TEST(LowerMiscPsr, MsrEveryFieldMaskBothRegisters)
{
    for (uint32_t spsr = 0; spsr < 2; ++spsr) {
        // A mask of 0 selects no field but still has to produce the call with 0u. As an example,
        // spsr = 1 and mask = 9 build 0xE169F005 and expect runtime_msr_spsr with 9u.
        for (uint32_t mask = 0; mask < 16; ++mask) {
            // msr <psr>_<mask>, r5
            const uint32_t raw = 0xE120F005u | (spsr << 22) | (mask << 16);
            const std::string call = spsr ? "runtime_msr_spsr(" : "runtime_msr_cpsr(";
            EXPECT_EQ(lines_of(lower_with(ostrel::emit_psr_transfer, decode_arm(raw, 0x03000000))),
                      indented({"uint32_t _msrv_03000000;", "_msrv_03000000 = g_cpu.R[5];",
                                call + "_msrv_03000000, " + std::to_string(mask) + "u);"}))
                << "spsr " << spsr << " mask " << mask;
        }
    }
}

// The immediate is eight bits rotated right by twice the four-bit rotate field. In 0xE328F20F that
// is 0x0F rotated by 4, giving 0xF0000000; in 0xE369F01F the rotation is 0 and 0x1F stays as it
// is. The rotation is done while lowering, so the generated code holds a finished constant.
TEST(LowerMiscPsr, MsrImmediatePassesTheRotatedValue)
{
    // msr cpsr_f, #0xF0000000 and msr spsr_fc, #0x1F
    EXPECT_EQ(lines_of(lower_with(ostrel::emit_psr_transfer, decode_arm(0xE328F20F, 0x03000000))),
              indented({"uint32_t _msrv_03000000;", "_msrv_03000000 = 0xF0000000u;",
                        "runtime_msr_cpsr(_msrv_03000000, 8u);"}));
    EXPECT_EQ(lines_of(lower_with(ostrel::emit_psr_transfer, decode_arm(0xE369F01F, 0x03000000))),
              indented({"uint32_t _msrv_03000000;", "_msrv_03000000 = 0x0000001Fu;",
                        "runtime_msr_spsr(_msrv_03000000, 9u);"}));
}

TEST(LowerMiscFrame, CyclesAndRefusedOps)
{
    // MRS and MSR add nothing to the fixed cost.
    EXPECT_TRUE(lacks_fragment(lower_with(ostrel::emit_psr_transfer, decode_arm(0xE129F000, 0x08000000)), "_cyc_"));
    // A conditional multiply is written inside the test.
    const std::string block = ostrel::emit_insn(decode_arm(0x10000291, 0x03000000), ostrel::EmitContext{});
    // Indentation tells the two levels apart: the multiply's lines have eight spaces and so belong
    // to the condition's braces. A failed condition must skip both the extra multiply cycles and
    // the write to r0.
    EXPECT_TRUE(has_lines_in_order(block, {"    if (arm_cond_passes(0x1u)) {",
                                           "        uint32_t _mw_03000000 = runtime_mul_cycles(g_cpu.R[2], 1u, 0u);",
                                           "        g_cpu.R[0] = _r_03000000;", "    }"}));
    // The four refusals share one string, so the final check on it also proves that no emitter
    // left partial text behind before returning false.
    std::string out;
    const DecodedInsn mov = decode_arm(0xE1A00001, 0x03000000);
    EXPECT_FALSE(ostrel::emit_multiply(out, mov, "    "));
    EXPECT_FALSE(ostrel::emit_swap(out, mov, "    "));
    EXPECT_FALSE(ostrel::emit_psr_transfer(out, mov, "    "));
    // SWP has the same 1001 pattern in bits 4 to 7 as the multiplies, which makes it the closest
    // opcode to mistake for one.
    EXPECT_FALSE(ostrel::emit_multiply(out, decode_arm(0xE1020091, 0x03000000), "    "));  // swp
    EXPECT_TRUE(out.empty());
}

}  // namespace
