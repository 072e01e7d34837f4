// Data-processing lowering: the text of the ALU operations, the barrel
// shifter, the flag updates and the writes of R15.
#include "armv4t/arm_codegen/lower_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowering_test_support.h"

namespace {

using armv4t::decode_arm;
using armv4t::decode_thumb;
using armv4t::DecodedInsn;
using namespace lowering_test;
using ostrel::AddressSet;
using ostrel::emit_data_processing;

// The lowering puts this in front of each line it writes. Nested lines, such as the body of the
// mode test, add four more spaces of their own.
const std::string kIndent = "    ";

// Lowers one decoded instruction without the block that emit_insn puts around it, so the cycle
// variable can be used in the text without being declared there. The check on the result makes an
// operation that the lowering does not handle fail in the test that uses it. Leaving out the sites
// means that no immediate is read at run time.
std::string lower(const DecodedInsn& insn, const AddressSet* sites = nullptr)
{
    std::string out;
    EXPECT_TRUE(emit_data_processing(out, insn, sites, kIndent)) << insn.op;
    return out;
}

// The address becomes the suffix of each local variable, so the default gives names such as
// _r_03000000. Tests that depend on the PC value pass their own address.
std::string arm(uint32_t raw, uint32_t address = 0x03000000)
{
    return lower(decode_arm(raw, address));
}

// Thumb instructions go through the same lowering function as ARM ones. Differences in the text
// come from what the decoder recorded.
std::string thumb(uint16_t raw, uint32_t address = 0x03000000)
{
    return lower(decode_thumb(raw, address));
}

// The low five bits of the CPSR are the processor mode. User (0x10) and System (0x1F) have no
// SPSR, so nothing can be restored there and the instruction takes its ordinary path. In the other
// modes a write of R15 with the S bit becomes an exception return. The doubled parentheses are
// part of the expected text.
const char* const kModeTest = "if (((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)) {";

// ---- Writes of R15 -------------------------------------------------------

TEST(DataProcessingPc, MovsPcLrReturnsFromAnExceptionOrJumps)
{
    // movs pc, lr
    EXPECT_EQ(arm(0xE1B0F00E, 0x08000100), indented_text({
                                               "uint32_t _rm_08000100 = g_cpu.R[14];",
                                               "uint32_t _op2_08000100;",
                                               "uint32_t _co_08000100;",
                                               "_op2_08000100 = _rm_08000100;",
                                               "_co_08000100 = cpsr_c();",
                                               "uint32_t _r_08000100;",
                                               "_r_08000100 = _op2_08000100;",
                                               kModeTest,
                                               "    _cyc_08000100 += runtime_exception_return_refill(_r_08000100);",
                                               "    runtime_tick(_cyc_08000100);",
                                               "    runtime_exception_return(_r_08000100);",
                                               "    return;",
                                               "}",
                                               "arm_set_nzc_logic(_r_08000100, _co_08000100);",
                                               "uint32_t _pc_08000100 = _r_08000100 & ~3u;",
                                               "g_cpu.R[15] = _pc_08000100;",
                                               "_cyc_08000100 += runtime_refill_cycles(_pc_08000100, 0u);",
                                               "runtime_tick(_cyc_08000100);",
                                               "if (runtime_call_should_return(_pc_08000100)) return;",
                                               "runtime_dispatch(_pc_08000100);",
                                               "return;",
                                           }));
}

// Thumb clears just bit 0, while an ARM write of R15 clears the low two bits. The second argument
// of the refill call is 1 here for the same reason: the target is fetched as Thumb code. The carry
// is worked out by the shared operand text, but no flag line uses it.
TEST(DataProcessingPc, ThumbMovPcLrClearsBitZeroAndStaysInThumb)
{
    // mov pc, lr (high-register form, no flags)
    EXPECT_EQ(thumb(0x46F7, 0x08000200), indented_text({
                                             "uint32_t _rm_08000200 = g_cpu.R[14];",
                                             "uint32_t _op2_08000200;",
                                             "uint32_t _co_08000200;",
                                             "_op2_08000200 = _rm_08000200;",
                                             "_co_08000200 = cpsr_c();",
                                             "uint32_t _r_08000200;",
                                             "_r_08000200 = _op2_08000200;",
                                             "uint32_t _pc_08000200 = _r_08000200 & ~1u;",
                                             "g_cpu.R[15] = _pc_08000200;",
                                             "_cyc_08000200 += runtime_refill_cycles(_pc_08000200, 1u);",
                                             "runtime_tick(_cyc_08000200);",
                                             "if (runtime_call_should_return(_pc_08000200)) return;",
                                             "runtime_dispatch(_pc_08000200);",
                                             "return;",
                                         }));
}

// No jump follows, because a compare has no result to store. The flags of the subtraction are
// written first and the restore comes after them, so in a mode with an SPSR the restored CPSR has
// the last word. In User and System mode the flags of the compare remain.
TEST(DataProcessingPc, CompareIntoPcRestoresTheCpsrInPrivilegedModes)
{
    // cmp r0, r1 with Rd 15 (the S bit is implied)
    EXPECT_EQ(arm(0xE150F001, 0x03000010), indented_text({
                                               "uint32_t _rm_03000010 = g_cpu.R[1];",
                                               "uint32_t _op2_03000010;",
                                               "uint32_t _co_03000010;",
                                               "_op2_03000010 = _rm_03000010;",
                                               "_co_03000010 = cpsr_c();",
                                               "uint32_t _rn_03000010 = g_cpu.R[0];",
                                               "uint32_t _r_03000010;",
                                               "_r_03000010 = _rn_03000010 - _op2_03000010;",
                                               "arm_set_nzcv_sub(_rn_03000010, _op2_03000010, _r_03000010);",
                                               kModeTest,
                                               "    runtime_restore_cpsr_from_spsr();",
                                               "}",
                                           }));
}

// Register 15 is the first operand here, not a destination, and reads as 0x03000010 + 4. Taking it
// for the ARM form with Rd 15 would add the mode test and restore the CPSR by mistake.
TEST(DataProcessingPc, ThumbCompareOfPcIsAnOrdinaryCompare)
{
    // cmp pc, r0 (high-register form): flags only, in every mode.
    EXPECT_EQ(thumb(0x4587, 0x03000010), indented_text({
                                             "uint32_t _rm_03000010 = g_cpu.R[0];",
                                             "uint32_t _op2_03000010;",
                                             "uint32_t _co_03000010;",
                                             "_op2_03000010 = _rm_03000010;",
                                             "_co_03000010 = cpsr_c();",
                                             "uint32_t _rn_03000010 = 0x03000014u;",
                                             "uint32_t _r_03000010;",
                                             "_r_03000010 = _rn_03000010 - _op2_03000010;",
                                             "arm_set_nzcv_sub(_rn_03000010, _op2_03000010, _r_03000010);",
                                         }));
}

TEST(DataProcessingPc, OnlyMovPcLrTestsTheCallReturnStack)
{
    // The rule looks at the form of the instruction and not at the value it yields. An add of zero
    // to R14 gives the same address as a plain move, yet it gets no return test. A shift of R14,
    // whether by a register or by a constant, also rules the test out.
    struct Case {
        const char* what;
        uint32_t raw;
        bool returns;
    };
    const Case cases[] = {
        {"mov pc, lr", 0xE1A0F00E, true},      {"add pc, pc, r0 (jump table)", 0xE08FF000, false},
        {"mov pc, r0", 0xE1A0F000, false},     {"mov pc, lr, lsl r1", 0xE1A0F11E, false},
        {"add pc, lr, #0", 0xE28EF000, false}, {"mov pc, lr, lsl #2", 0xE1A0F10E, false},
    };
    for (const Case& c : cases) {
        const std::string text = arm(c.raw, 0x08000000);
        // The comparison with the expected flag covers both directions, so a missing test and an
        // extra one fail alike.
        EXPECT_EQ(has_line(text, "    if (runtime_call_should_return(_pc_08000000)) return;"), c.returns) << c.what;
        // The dispatch is there even when the return test is written, because that test can fail
        // when the code runs and the jump must then still be made.
        EXPECT_TRUE(has_line(text, "    runtime_dispatch(_pc_08000000);")) << c.what;
        EXPECT_TRUE(has_line(text, "    return;")) << c.what;
        // Without the S bit there is no exception-return test.
        EXPECT_FALSE(mentions(text, "runtime_exception_return")) << c.what;
        // An ARMv4T data-processing write of R15 does not switch between ARM and Thumb. That takes
        // a BX.
        EXPECT_FALSE(mentions(text, "g_cpu.cpsr |=")) << c.what;  // the T bit is never touched
    }
}

TEST(DataProcessingPc, ArithmeticIntoPcWithFlags)
{
    // subs pc, lr, #4: the IRQ return.
    const std::string text = arm(0xE25EF004, 0x00000138);
    const std::vector<std::string> lines = lines_of(text);
    // The immediate needs no shifter lines, so the text starts with operand 1. Three lines compute
    // the result, six make up the mode test with its body, one sets the flags and six carry out
    // the jump. There is no return test among the last six, since this is a subtraction.
    ASSERT_EQ(lines.size(), 16u) << text;
    EXPECT_EQ(lines[0], "    uint32_t _rn_00000138 = g_cpu.R[14];");
    EXPECT_EQ(lines[2], "    _r_00000138 = _rn_00000138 - 0x00000004u;");
    EXPECT_EQ(lines[3], kIndent + kModeTest);
    // The refill of the exception return is added before the tick inside the block, which ends
    // with its own return. The jump below therefore adds its refill separately and the two are not
    // both charged.
    EXPECT_EQ(lines[4], "        _cyc_00000138 += runtime_exception_return_refill(_r_00000138);");
    EXPECT_EQ(lines[8], "    }");
    // The flags are set after the mode block, so they are reached just in User and System mode.
    // Setting them earlier would change the CPSR before the exception return had run.
    EXPECT_EQ(lines[9], "    arm_set_nzcv_sub(_rn_00000138, 0x00000004u, _r_00000138);");
    EXPECT_EQ(lines[10], "    uint32_t _pc_00000138 = _r_00000138 & ~3u;");
}

// ---- Operand reads of R15 --------------------------------------------------

TEST(DataProcessingOperands, ProgramCounterReads)
{
    // ARM code normally reads R15 as its own address + 8. When the shift count comes from a
    // register, the read happens one step later and gives + 12, for operand 1, for the shifted
    // register and for the count alike. Thumb reads + 4. Just the form with an immediate also
    // rounds down to a word: at 0x08000102 it reads 0x08000106 and uses 0x08000104.
    struct Case {
        const char* what;
        bool is_thumb;
        uint32_t raw;
        uint32_t address;
        const char* line;
    };
    const Case cases[] = {
        {"add r0, pc, r1, lsl r2: operand 1 is + 12", false, 0xE08F0211, 0x08000100,
         "    uint32_t _rn_08000100 = 0x0800010Cu;"},
        {"add r0, pc, r1, lsl #2: operand 1 is + 8", false, 0xE08F0101, 0x08000100,
         "    uint32_t _rn_08000100 = 0x08000108u;"},
        {"mov r0, pc, lsl r1: the shifted PC is + 12", false, 0xE1A0011F, 0x08000100,
         "    uint32_t _rm_08000100 = 0x0800010Cu;"},
        {"mov r0, pc: + 8", false, 0xE1A0000F, 0x08000100, "    uint32_t _rm_08000100 = 0x08000108u;"},
        {"mov r0, r1, lsl pc: the count register is + 12", false, 0xE1A00F11, 0x08000100,
         "    uint32_t _cnt_08000100 = (0x0800010Cu) & 0xFFu;"},
        {"add r0, r1, #4: rn 1", false, 0xE2810004, 0x08000100, "    uint32_t _rn_08000100 = g_cpu.R[1];"},
        {"Thumb add r0, pc, #8 is word aligned", true, 0xA002, 0x08000102,
         "    uint32_t _rn_08000102 = 0x08000106u & ~3u;"},
        {"Thumb add r0, sp, #8", true, 0xA802, 0x08000102, "    uint32_t _rn_08000102 = g_cpu.R[13];"},
        {"Thumb add r0, pc (high registers) is + 4 unaligned", true, 0x4478, 0x08000102,
         "    uint32_t _rm_08000102 = 0x08000106u;"},
        {"Thumb add pc, r1: operand 1 is + 4", true, 0x448F, 0x08000102, "    uint32_t _rn_08000102 = 0x08000106u;"},
    };
    for (const Case& c : cases) {
        // The table stores both instruction sets in one 32-bit field, so a Thumb encoding is
        // narrowed back to its halfword.
        const std::string text = c.is_thumb ? thumb(static_cast<uint16_t>(c.raw), c.address) : arm(c.raw, c.address);
        EXPECT_TRUE(has_line(text, c.line)) << c.what << "\n" << text;
    }
}

// The PC value is already a constant in the text, while the rounding to a word is left as an
// expression. No flag line follows, because this Thumb form leaves the flags alone.
TEST(DataProcessingOperands, ThumbAddPcImmediate)
{
    // add r0, pc, #8 at 0x08000102: (0x08000106 & ~3) + 8 = 0x0800010C.
    EXPECT_EQ(thumb(0xA002, 0x08000102), indented_text({
                                             "uint32_t _rn_08000102 = 0x08000106u & ~3u;",
                                             "uint32_t _r_08000102;",
                                             "_r_08000102 = _rn_08000102 + 0x00000008u;",
                                             "g_cpu.R[0] = _r_08000102;",
                                         }));
}

TEST(DataProcessingOperands, ImmediateCarry)
{
    // The carry of an immediate is known when the text is written. Without a rotation the old C is
    // kept. With one, C becomes bit 31 of the rotated value. For 0xE3B00C01 the byte 1 is rotated
    // right by 24, giving 0x100, whose bit 31 is clear, so the text holds 0u.
    struct Case {
        const char* what;
        uint32_t raw;
        const char* flags;
    };
    const Case cases[] = {
        {"movs r0, #5: no rotation keeps C", 0xE3B00005, "    arm_set_nzc_logic(_r_03000000, cpsr_c());"},
        {"movs r0, #0x80000000: bit 31 of the rotated value", 0xE3B00102, "    arm_set_nzc_logic(_r_03000000, 1u);"},
        {"movs r0, #0x100: rotated, bit 31 clear", 0xE3B00C01, "    arm_set_nzc_logic(_r_03000000, 0u);"},
        {"ands r0, r1, #0xFF000000: rotated, bit 31 set", 0xE21104FF, "    arm_set_nzc_logic(_r_03000000, 1u);"},
    };
    for (const Case& c : cases) {
        const std::string text = arm(c.raw);
        EXPECT_TRUE(has_line(text, c.flags)) << c.what << "\n" << text;
    }
    // The immediate stands in the operation as a literal.
    EXPECT_TRUE(has_line(arm(0xE3B00102), "    _r_03000000 = 0x80000000u;"));
}

TEST(DataProcessingOperands, ThumbAluImmediateSiteIsComputedWhenTheCodeRuns)
{
    const DecodedInsn insn = decode_thumb(0x3005, 0x08000010);  // adds r0, #5
    // The set names the instructions whose immediate must be fetched when the code runs. The
    // encoded 5 is still passed along with the address. The fetched value is stored in a local
    // once, so the sum and the flags are computed from the same number.
    const AddressSet sites = {0x08000010};
    EXPECT_EQ(lower(insn, &sites),
              indented_text({
                  "uint32_t _imm_08000010 = runtime_thumb_alu_immediate(0x08000010u, 0x00000005u);",
                  "uint32_t _rn_08000010 = g_cpu.R[0];",
                  "uint32_t _r_08000010;",
                  "_r_08000010 = _rn_08000010 + _imm_08000010;",
                  "arm_set_nzcv_add(_rn_08000010, _imm_08000010, _r_08000010);",
                  "g_cpu.R[0] = _r_08000010;",
              }));
    // This address is the next halfword. A site must match the instruction exactly, and a set
    // without a match gives the same text as no set at all.
    const AddressSet other = {0x08000012};
    const std::string plain = lower(insn, &other);
    EXPECT_FALSE(mentions(plain, "runtime_thumb_alu_immediate"));
    EXPECT_TRUE(has_line(plain, "    _r_08000010 = _rn_08000010 + 0x00000005u;"));
    EXPECT_EQ(plain, lower(insn));
}

// ---- The barrel shifter ----------------------------------------------------

TEST(DataProcessingShifter, RegisterSpecifiedShifts)
{
    // The count is the low byte of the register, so it ranges from 0 to 255. Zero is handled
    // first: the value passes through and C keeps its old state. This also keeps the later
    // expressions from shifting by 32 - 0 or by 0 - 1, which C++ leaves undefined.
    const std::string head = indented_text({
        "uint32_t _rm_03000000 = g_cpu.R[1];",
        "uint32_t _op2_03000000;",
        "uint32_t _co_03000000;",
        "uint32_t _cnt_03000000 = (g_cpu.R[2]) & 0xFFu;",
        "if (_cnt_03000000 == 0)      { _op2_03000000 = _rm_03000000; _co_03000000 = cpsr_c(); }",
    });
    // The padding lines this branch up with the others in the emitted text. It is compared
    // character by character, so a changed space fails the test.
    const std::string last_else = "else                                { ";
    struct Case {
        const char* what;
        uint32_t raw;
        std::vector<std::string> lines;
    };
    // LSL and LSR need a case of their own for 32, where the last bit shifted out still reaches C.
    // From 33 up both value and carry are zero. ASR gives the same answer from 32 up, so it has
    // one case fewer. ROR reduces the count modulo 32: a count of 32 leaves the value alone and
    // puts bit 31 in C, while 36 rotates by 4.
    const Case cases[] = {
        {"lsl r2",
         0xE1A00211,
         {
             "else if (_cnt_03000000 < 32) { _op2_03000000 = _rm_03000000 << _cnt_03000000; _co_03000000 = "
             "(_rm_03000000 >> (32u - _cnt_03000000)) & 1u; }",
             "else if (_cnt_03000000 == 32){ _op2_03000000 = 0u; _co_03000000 = _rm_03000000 & 1u; }",
             last_else + "_op2_03000000 = 0u; _co_03000000 = 0u; }",
         }},
        {"lsr r2",
         0xE1A00231,
         {
             "else if (_cnt_03000000 < 32) { _op2_03000000 = _rm_03000000 >> _cnt_03000000; _co_03000000 = "
             "(_rm_03000000 >> (_cnt_03000000 - 1u)) & 1u; }",
             "else if (_cnt_03000000 == 32){ _op2_03000000 = 0u; _co_03000000 = (_rm_03000000 >> 31) & 1u; }",
             last_else + "_op2_03000000 = 0u; _co_03000000 = 0u; }",
         }},
        {"asr r2",
         0xE1A00251,
         {
             "else if (_cnt_03000000 < 32) { _op2_03000000 = (uint32_t)((int32_t)_rm_03000000 >> _cnt_03000000); "
             "_co_03000000 = (_rm_03000000 >> (_cnt_03000000 - 1u)) & 1u; }",
             last_else + "_op2_03000000 = (_rm_03000000 & 0x80000000u) ? 0xFFFFFFFFu : 0u; _co_03000000 = "
                         "(_rm_03000000 >> 31) & 1u; }",
         }},
        {"ror r2",
         0xE1A00271,
         {
             "else { uint32_t _n = _cnt_03000000 & 31u; if (_n == 0) { _op2_03000000 = _rm_03000000; _co_03000000 = "
             "(_rm_03000000 >> 31) & 1u; } else { _op2_03000000 = (_rm_03000000 >> _n) | (_rm_03000000 << (32u - "
             "_n)); _co_03000000 = (_op2_03000000 >> 31) & 1u; } }",
         }},
    };
    for (const Case& c : cases) {
        // These moves have no S bit, so _co_ is computed but no flag line reads it. The shifter
        // text does not depend on whether the flags are wanted.
        const std::string expected = head + indented_text(c.lines) +
                                     indented_text({
                                         "uint32_t _r_03000000;",
                                         "_r_03000000 = _op2_03000000;",
                                         "g_cpu.R[0] = _r_03000000;",
                                     });
        EXPECT_EQ(arm(c.raw), expected) << c.what;
    }
    // 32 spaces between "else" and the brace.
    EXPECT_EQ(last_else.size(), 4u + 32u + 2u);
}

TEST(DataProcessingShifter, RegisterSpecifiedRrxStopsWhenItRuns)
{
    // The address contains letters on purpose. The message prints it as 0x800abc0, in lower case
    // and without the leading zero, while the variable names use upper case and eight digits.
    DecodedInsn insn = decode_arm(0xE1A00271, 0x0800ABC0);  // mov r0, r1, ror r2
    insn.op2.reg.shift_type = armv4t::kShiftRrx;            // a form the decoder never makes
    const std::string text = lower(insn);
    EXPECT_TRUE(has_line(text, "    uint32_t _cnt_0800ABC0 = (g_cpu.R[2]) & 0xFFu;"));
    EXPECT_TRUE(has_line(text, "    runtime_unimplemented_op(\"reg-shift RRX\", 0x800abc0u);"));
    // Both variables still receive a value, so the lines that follow do not read uninitialised
    // locals if the runtime call comes back.
    EXPECT_TRUE(has_line(text, "    _op2_0800ABC0 = 0u; _co_0800ABC0 = 0u;"));
}

TEST(DataProcessingShifter, ImmediateShifts)
{
    struct Case {
        const char* what;
        uint32_t raw;
        const char* op2;
        const char* carry;
    };
    // A constant amount needs no cases at run time, so each shift becomes one expression. The
    // encoded amount 0 has its own meaning for each type: no shift for LSL, 32 for LSR and ASR,
    // and RRX for ROR. For LSL #5 the last bit out is bit 32 - 5 = 27. LSR by 32 is written as the
    // constant 0, because a C++ shift by 32 is undefined.
    const Case cases[] = {
        {"lsl #0", 0xE1B00001, "_rm_03000000", "cpsr_c()"},
        {"lsl #5", 0xE1B00281, "_rm_03000000 << 5", "(_rm_03000000 >> 27) & 1u"},
        {"lsl #31", 0xE1B00F81, "_rm_03000000 << 31", "(_rm_03000000 >> 1) & 1u"},
        {"lsr #1", 0xE1B000A1, "_rm_03000000 >> 1", "(_rm_03000000 >> 0) & 1u"},
        {"lsr #32 (encoded #0)", 0xE1B00021, "0u", "(_rm_03000000 >> 31) & 1u"},
        {"asr #31", 0xE1B00FC1, "(uint32_t)((int32_t)_rm_03000000 >> 31)", "(_rm_03000000 >> 30) & 1u"},
        {"asr #32 (encoded #0)", 0xE1B00041, "(_rm_03000000 & 0x80000000u) ? 0xFFFFFFFFu : 0u",
         "(_rm_03000000 >> 31) & 1u"},
        {"ror #8", 0xE1B00461, "(_rm_03000000 >> 8) | (_rm_03000000 << 24)", "(_op2_03000000 >> 31) & 1u"},
        {"rrx (ror #0)", 0xE1B00061, "(_rm_03000000 >> 1) | (cpsr_c() << 31)", "_rm_03000000 & 1u"},
    };
    for (const Case& c : cases) {
        const std::string text = arm(c.raw);
        EXPECT_TRUE(has_line(text, kIndent + "_op2_03000000 = " + c.op2 + ";")) << c.what << "\n" << text;
        // The rotate takes its carry from _op2_, so that variable has to be assigned before _co_.
        // RRX reads C for its new top bit and takes the carry from the unshifted _rm_.
        EXPECT_TRUE(has_line(text, kIndent + "_co_03000000 = " + c.carry + ";")) << c.what << "\n" << text;
        EXPECT_TRUE(has_line(text, "    arm_set_nzc_logic(_r_03000000, _co_03000000);")) << c.what;
    }
    // Type 4 is RRX whatever the amount says.
    DecodedInsn rrx = decode_arm(0xE1B00061, 0x03000000);
    // Confirms that the decoder itself turned ROR #0 into RRX. Otherwise the changed amount below
    // would be tried on an ordinary rotate.
    ASSERT_EQ(rrx.op2.reg.shift_type, armv4t::kShiftRrx);
    rrx.op2.reg.amount = 7;
    EXPECT_TRUE(has_line(lower(rrx), "    _op2_03000000 = (_rm_03000000 >> 1) | (cpsr_c() << 31);"));
    // A type beyond RRX writes no shift line.
    DecodedInsn odd = decode_arm(0xE1B00001, 0x03000000);
    // The search text ends in " = ", so the bare declaration of _op2_ does not count as a match.
    odd.op2.reg.shift_type = 5;
    EXPECT_FALSE(mentions(lower(odd), "_op2_03000000 = "));
}

// ---- Operations and flags --------------------------------------------------

TEST(DataProcessingOps, EveryOperationWithAndWithoutFlags)
{
    // The reversed subtractions swap the operands in the result and in the flag call alike.
    // Swapping them in one place alone would give a borrow that does not fit the result. The forms
    // with carry subtract 1 - C, because on ARM a clear C means that a borrow is pending.
    struct Case {
        const char* what;
        uint32_t opcode;  // bits 21-24
        const char* result;
        const char* flags;
    };
    // <op>s r0, r1, r2 and the same without S.
    const Case cases[] = {
        {"and", 0x0, "_rn_03000000 & _op2_03000000", "arm_set_nzc_logic(_r_03000000, _co_03000000);"},
        {"eor", 0x1, "_rn_03000000 ^ _op2_03000000", "arm_set_nzc_logic(_r_03000000, _co_03000000);"},
        {"sub", 0x2, "_rn_03000000 - _op2_03000000", "arm_set_nzcv_sub(_rn_03000000, _op2_03000000, _r_03000000);"},
        {"rsb", 0x3, "_op2_03000000 - _rn_03000000", "arm_set_nzcv_sub(_op2_03000000, _rn_03000000, _r_03000000);"},
        {"add", 0x4, "_rn_03000000 + _op2_03000000", "arm_set_nzcv_add(_rn_03000000, _op2_03000000, _r_03000000);"},
        {"adc", 0x5, "_rn_03000000 + _op2_03000000 + cpsr_c()",
         "arm_set_nzcv_adc(_rn_03000000, _op2_03000000, cpsr_c(), _r_03000000);"},
        {"sbc", 0x6, "_rn_03000000 - _op2_03000000 - (1u - cpsr_c())",
         "arm_set_nzcv_sbc(_rn_03000000, _op2_03000000, cpsr_c(), _r_03000000);"},
        {"rsc", 0x7, "_op2_03000000 - _rn_03000000 - (1u - cpsr_c())",
         "arm_set_nzcv_sbc(_op2_03000000, _rn_03000000, cpsr_c(), _r_03000000);"},
        {"tst", 0x8, "_rn_03000000 & _op2_03000000", "arm_set_nzc_logic(_r_03000000, _co_03000000);"},
        {"teq", 0x9, "_rn_03000000 ^ _op2_03000000", "arm_set_nzc_logic(_r_03000000, _co_03000000);"},
        {"cmp", 0xA, "_rn_03000000 - _op2_03000000", "arm_set_nzcv_sub(_rn_03000000, _op2_03000000, _r_03000000);"},
        {"cmn", 0xB, "_rn_03000000 + _op2_03000000", "arm_set_nzcv_add(_rn_03000000, _op2_03000000, _r_03000000);"},
        {"orr", 0xC, "_rn_03000000 | _op2_03000000", "arm_set_nzc_logic(_r_03000000, _co_03000000);"},
        {"mov", 0xD, "_op2_03000000", "arm_set_nzc_logic(_r_03000000, _co_03000000);"},
        {"bic", 0xE, "_rn_03000000 & ~(_op2_03000000)", "arm_set_nzc_logic(_r_03000000, _co_03000000);"},
        {"mvn", 0xF, "~(_op2_03000000)", "arm_set_nzc_logic(_r_03000000, _co_03000000);"},
    };
    // The operand is a plain register, which is a shift by zero. It is passed through and C is
    // kept, so this opening is the same for the sixteen operations.
    const std::string prelude = indented_text({
        "uint32_t _rm_03000000 = g_cpu.R[2];",
        "uint32_t _op2_03000000;",
        "uint32_t _co_03000000;",
        "_op2_03000000 = _rm_03000000;",
        "_co_03000000 = cpsr_c();",
    });
    for (const Case& c : cases) {
        const bool compare = c.opcode >= 0x8 && c.opcode <= 0xB;
        const bool unary = c.opcode == 0xD || c.opcode == 0xF;
        for (const bool s : {true, false}) {
            if (compare && !s) continue;  // a compare without S is another instruction
            // The base encodes Rn 1, Rd 0 and Rm 2. The operation goes in from bit 21 and the S
            // bit is bit 20. For adds that gives 0xE0010002 | 0x00800000 | 0x00100000 =
            // 0xE0910002.
            const uint32_t raw = 0xE0010002u | (c.opcode << 21) | (s ? 1u << 20 : 0u);
            const DecodedInsn insn = decode_arm(raw, 0x03000000);
            // The decoder numbers the operations from 1 in the order of the opcode field, so add,
            // opcode 4, is operation 5. A shift in that numbering fails here before the text is
            // compared.
            ASSERT_EQ(insn.op, c.opcode + 1u) << c.what;
            std::vector<std::string> body;
            // MOV and MVN ignore the first operand, so its register must not be read or declared.
            if (!unary) body.push_back("uint32_t _rn_03000000 = g_cpu.R[1];");
            body.push_back("uint32_t _r_03000000;");
            body.push_back(std::string("_r_03000000 = ") + c.result + ";");
            // The flag line stands before the write of the destination, and the compares stop
            // after it because they store no result.
            if (s) body.push_back(c.flags);
            if (!compare) body.push_back("g_cpu.R[0] = _r_03000000;");
            EXPECT_EQ(lower(insn), prelude + indented_text(body)) << c.what << (s ? "s" : "");
        }
    }
}

TEST(DataProcessingOps, OtherOperationsWriteOnlyTheDeclarations)
{
    // Starting from a real add gives the operands valid contents, so the one thing out of place is
    // the operation number.
    DecodedInsn insn = decode_arm(0xE0810002, 0x03000000);  // add r0, r1, r2 ...
    insn.op = armv4t::kOpLdr;                               // ... relabelled
    std::string out;
    // The function reports false but does not take back what it has already written. The operand
    // text comes before the choice of operation, so a caller that sees false finds the
    // declarations in its output and no line that assigns _r_.
    EXPECT_FALSE(emit_data_processing(out, insn, nullptr, kIndent));
    EXPECT_EQ(out, indented_text({
                       "uint32_t _rm_03000000 = g_cpu.R[2];",
                       "uint32_t _op2_03000000;",
                       "uint32_t _co_03000000;",
                       "_op2_03000000 = _rm_03000000;",
                       "_co_03000000 = cpsr_c();",
                       "uint32_t _rn_03000000 = g_cpu.R[1];",
                       "uint32_t _r_03000000;",
                   }));
    insn.op = armv4t::kOpUnd;
    out.clear();
    EXPECT_FALSE(emit_data_processing(out, insn, nullptr, kIndent));
}

TEST(DataProcessingOps, ThumbForms)
{
    // Thumb forms map onto the ARM operations, but the roles of the registers can differ. A
    // register shift such as asrs r2, r3 shifts its destination register and takes the count from
    // the second one. NEG is a reverse subtraction from the constant 0, so the flag call has 0 as
    // its first operand. The stack pointer forms count in words: 0xB004 holds 4, which becomes 16.
    struct Case {
        const char* what;
        uint16_t raw;
        std::vector<std::string> lines;  // lines the text holds, in any order
    };
    const Case cases[] = {
        {"lsls r0, r1, #3",
         0x00C8,
         {"_op2_03000000 = _rm_03000000 << 3;", "_co_03000000 = (_rm_03000000 >> 29) & 1u;",
          "arm_set_nzc_logic(_r_03000000, _co_03000000);", "g_cpu.R[0] = _r_03000000;"}},
        {"lsrs r0, r1, #32 (encoded #0)", 0x0808, {"_op2_03000000 = 0u;", "_co_03000000 = (_rm_03000000 >> 31) & 1u;"}},
        {"asrs r2, r3: shifts r2 by r3",
         0x411A,
         {"uint32_t _rm_03000000 = g_cpu.R[2];", "uint32_t _cnt_03000000 = (g_cpu.R[3]) & 0xFFu;",
          "arm_set_nzc_logic(_r_03000000, _co_03000000);", "g_cpu.R[2] = _r_03000000;"}},
        {"rors r2, r3", 0x41DA, {"uint32_t _cnt_03000000 = (g_cpu.R[3]) & 0xFFu;"}},
        {"negs r0, r1",
         0x4248,
         {"uint32_t _rn_03000000 = g_cpu.R[1];", "_r_03000000 = 0x00000000u - _rn_03000000;",
          "arm_set_nzcv_sub(0x00000000u, _rn_03000000, _r_03000000);"}},
        {"mvns r0, r1", 0x43C8, {"_r_03000000 = ~(_op2_03000000);", "g_cpu.R[0] = _r_03000000;"}},
        {"adcs r0, r1",
         0x4148,
         {"_r_03000000 = _rn_03000000 + _op2_03000000 + cpsr_c();",
          "arm_set_nzcv_adc(_rn_03000000, _op2_03000000, cpsr_c(), _r_03000000);"}},
        {"tst r0, r1", 0x4208, {"_r_03000000 = _rn_03000000 & _op2_03000000;"}},
        {"subs r0, r1, #7",
         0x1FC8,
         {"_r_03000000 = _rn_03000000 - 0x00000007u;", "arm_set_nzcv_sub(_rn_03000000, 0x00000007u, _r_03000000);"}},
        {"add r8, r9 (no flags)", 0x44C8, {"uint32_t _rn_03000000 = g_cpu.R[8];", "g_cpu.R[8] = _r_03000000;"}},
        {"cmp r8, r9", 0x45C8, {"arm_set_nzcv_sub(_rn_03000000, _op2_03000000, _r_03000000);"}},
        {"add sp, #16", 0xB004, {"uint32_t _rn_03000000 = g_cpu.R[13];", "g_cpu.R[13] = _r_03000000;"}},
        {"sub sp, #16", 0xB084, {"_r_03000000 = _rn_03000000 - 0x00000010u;"}},
        {"movs r3, #200", 0x23C8, {"_r_03000000 = 0x000000C8u;", "arm_set_nzc_logic(_r_03000000, cpsr_c());"}},
    };
    for (const Case& c : cases) {
        const std::string text = thumb(c.raw);
        for (const std::string& line : c.lines) {
            // Each line is searched for on its own, so a failure names the exact line that is
            // missing and prints the whole text beside it.
            EXPECT_TRUE(has_line(text, kIndent + line)) << c.what << ": " << line << "\n" << text;
        }
    }
    // No flags for the high-register add and for add sp.
    EXPECT_FALSE(mentions(thumb(0x44C8), "arm_set_"));
    EXPECT_FALSE(mentions(thumb(0xB004), "arm_set_"));
    // No destination for the compares.
    EXPECT_FALSE(mentions(thumb(0x4208), "g_cpu.R[0] ="));
    // The register in each search is the one that the instruction would have written if it stored
    // its result.
    EXPECT_FALSE(mentions(thumb(0x45C8), "g_cpu.R[8] ="));
}

// ---- In the instruction block ----------------------------------------------

TEST(DataProcessingBlock, ConditionalWriteOfPcInsideTheTest)
{
    // movne pc, lr in ROM: the jump and its tick sit inside the condition test.
    const std::string block = ostrel::emit_insn(decode_arm(0x11A0F00E, 0x08000100), ostrel::EmitContext{});
    // The lines are indexed because their place matters here. The untaken cost is declared before
    // the condition and the taken cost replaces it inside. If the cycle variable were declared
    // inside the braces, the closing tick could not see it.
    const std::vector<std::string> lines = lines_of(block);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[3], "    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s32[8];");
    EXPECT_EQ(lines[4], "    if (arm_cond_passes(0x1u)) {");
    EXPECT_EQ(lines[5], "        _cyc_08000100 = 3u + (uint32_t)g_runtime_waits.s32[8];");
    // The jump was indented by one more level, so it is skipped together with the condition.
    EXPECT_TRUE(has_line(block, "        _cyc_08000100 += runtime_refill_cycles(_pc_08000100, 0u);"));
    EXPECT_TRUE(has_line(block, "        if (runtime_call_should_return(_pc_08000100)) return;"));
    EXPECT_FALSE(mentions(block, "runtime_unimplemented_op"));
    // The third line from the end is the closing brace. After it come the R15 store and the tick
    // for the case where the condition fails. The taken path has already returned, so its cycles
    // are not ticked again.
    EXPECT_EQ(lines[lines.size() - 3], "    }");
}

TEST(DataProcessingBlock, ExceptionReturnTestIsIndentedInsideTheCondition)
{
    // movsne pc, lr
    const std::string block = ostrel::emit_insn(decode_arm(0x11B0F00E, 0x03000000), ostrel::EmitContext{});
    // Two tests are nested here, so the indentation grows in steps: 8 spaces for the mode test
    // inside the condition, 12 for its body and 8 again for its closing brace. The lowering must
    // build the inner depth from the indentation it is given and not from a fixed width.
    EXPECT_TRUE(has_line(block, std::string("        ") + kModeTest));
    EXPECT_TRUE(has_line(block, "            runtime_exception_return(_r_03000000);"));
    EXPECT_TRUE(has_line(block, "        }"));
}

}  // namespace
