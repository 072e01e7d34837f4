/*
 * Checks the helpers that evaluate ARM conditions, set the CPSR flags, shift by a register amount
 * and count multiply cycles. The tests other than the multiply ones load g_cpu.cpsr with a known
 * start value, call one helper and compare the whole register, so a flag or control bit changed by
 * mistake fails as surely as a wrong result. Most cases sit in tables at the boundaries where
 * carry, overflow or the shift amount changes behaviour. The multiply tests need no CPU state and
 * compare two implementations with the same expected counts.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime_arm.h"

namespace {

// Short names keep the case tables below readable; a row lists its flags as, for example, N | V.
constexpr uint32_t N = CPSR_N_BIT;
constexpr uint32_t Z = CPSR_Z_BIT;
constexpr uint32_t C = CPSR_C_BIT;
constexpr uint32_t V = CPSR_V_BIT;
constexpr uint32_t kNzcv = N | Z | C | V;
constexpr uint32_t kControl = 0x000000FFu;  // I, F, T and SYS: must survive every helper

// Restores the CPSR after each test, because g_cpu is global and the tests overwrite all of its
// flags and control bits.
class FlagHelpersTest : public ::testing::Test {
protected:
    void SetUp() override { saved_cpsr_ = g_cpu.cpsr; }
    void TearDown() override { g_cpu.cpsr = saved_cpsr_; }

private:
    uint32_t saved_cpsr_ = 0;
};

// ---- Conditions -------------------------------------------------------------

struct CondCase {
    // The condition number as encoded in the top four bits of an ARM instruction. Only its low
    // four bits may count, which the last two rows of the table check.
    uint32_t cond;
    uint32_t flags;
    bool passes;
};

// FlagHelpersTest is already a testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CondPasses : public FlagHelpersTest, public ::testing::WithParamInterface<CondCase> {};

TEST_P(CondPasses, EvaluatesAgainstFlags)
{
    const CondCase& c = GetParam();
    // The control bits are all set, so a helper that looked at anything below the flags could give
    // a wrong answer here.
    g_cpu.cpsr = c.flags | kControl;
    EXPECT_EQ(arm_cond_passes(c.cond), c.passes) << "cond " << c.cond << " flags 0x" << std::hex << c.flags;
}

// Conditions 0 to 13 have both passing and failing rows. A failing row often sets the flags that
// must not matter: EQ fails with N, C and V all set because Z is clear. GE and LT compare N with
// V, so N | V counts as equal and passes GE, while either one alone passes LT. GT also needs Z
// clear, and LE is its opposite. AL passes and NV fails whatever the flags. In the last two rows
// 16 acts as EQ and 0xFFFFFFF1 as NE.
INSTANTIATE_TEST_SUITE_P(
    FlagHelpers, CondPasses,
    ::testing::Values(CondCase{0, Z, true}, CondCase{0, N | C | V, false},                     // EQ
                      CondCase{1, Z, false}, CondCase{1, 0, true},                             // NE
                      CondCase{2, C, true}, CondCase{2, N | Z | V, false},                     // CS
                      CondCase{3, C, false}, CondCase{3, 0, true},                             // CC
                      CondCase{4, N, true}, CondCase{4, Z | C | V, false},                     // MI
                      CondCase{5, N, false}, CondCase{5, 0, true},                             // PL
                      CondCase{6, V, true}, CondCase{6, N | Z | C, false},                     // VS
                      CondCase{7, V, false}, CondCase{7, 0, true},                             // VC
                      CondCase{8, C, true}, CondCase{8, C | Z, false}, CondCase{8, 0, false},  // HI
                      CondCase{9, C, false}, CondCase{9, C | Z, true}, CondCase{9, 0, true},   // LS
                      CondCase{10, N | V, true}, CondCase{10, 0, true}, CondCase{10, N, false},
                      CondCase{10, V, false},                                                    // GE
                      CondCase{11, N, true}, CondCase{11, V, true}, CondCase{11, N | V, false},  // LT
                      CondCase{12, N | V, true}, CondCase{12, N | V | Z, false}, CondCase{12, N, false},
                      CondCase{13, Z | N | V, true}, CondCase{13, V, true}, CondCase{13, 0, false},  // LE
                      CondCase{14, 0, true}, CondCase{14, kNzcv, true},                              // AL
                      CondCase{15, 0, false}, CondCase{15, kNzcv, false}, CondCase{15, Z, false},
                      CondCase{15, N | V, false},                                    // NV
                      CondCase{16 + 0, Z, true}, CondCase{0xFFFFFFF1u, Z, false}));  // cond & 15

// ---- N/Z and logical flags ----------------------------------------------------

TEST_F(FlagHelpersTest, SetNzKeepsCarryAndOverflow)
{
    // C and V start set and must stay so through both calls. The second call begins with the Z
    // left by the first and has to clear it while setting N.
    g_cpu.cpsr = C | V | kControl;
    arm_set_nz(0);
    EXPECT_EQ(g_cpu.cpsr, Z | C | V | kControl);
    arm_set_nz(0x80000000u);
    EXPECT_EQ(g_cpu.cpsr, N | C | V | kControl);
    // The opposite start: N and Z are set, C and V clear. A positive non-zero value must clear the
    // first two and leave the others clear.
    g_cpu.cpsr = N | Z | kControl;
    arm_set_nz(1);
    EXPECT_EQ(g_cpu.cpsr, kControl);
}

TEST_F(FlagHelpersTest, SetNzcLogicTakesCarryAsBooleanAndKeepsOverflow)
{
    g_cpu.cpsr = V | kControl;
    // A carry of 2 must set C: any non-zero value counts. Testing bit 0 alone, or shifting the
    // argument straight into the flag's position, would fail here.
    arm_set_nzc_logic(0, 2);
    EXPECT_EQ(g_cpu.cpsr, Z | C | V | kControl);
    // C is still set from the call above, so a carry of 0 has to clear it actively, not just leave
    // it alone.
    arm_set_nzc_logic(0xFFFFFFFFu, 0);
    EXPECT_EQ(g_cpu.cpsr, N | V | kControl);
    g_cpu.cpsr = C | kControl;
    arm_set_nzc_logic(5, 0);
    EXPECT_EQ(g_cpu.cpsr, kControl);
}

// ---- Arithmetic flags -------------------------------------------------------------

enum class Op { Add, Adc, Sub, Sbc };

struct ArithCase {
    const char* name;
    Op op;
    uint32_t a;
    uint32_t b;
    // Used by Adc and Sbc only; the Add and Sub rows leave it 0.
    uint32_t carry_in;
    // The exact flags expected afterwards. For subtraction, C set means that no borrow occurred,
    // as on ARM: 5 - 5 gives Z | C, and 0 - 1 gives N alone.
    uint32_t flags;
};

class ArithFlags : public FlagHelpersTest, public ::testing::WithParamInterface<ArithCase> {};

TEST_P(ArithFlags, SetsNzcvAtBoundaries)
{
    const ArithCase& c = GetParam();
    for (uint32_t start : {0u, kNzcv}) {  // every flag must be written, not just set or cleared
        g_cpu.cpsr = start | kControl;
        switch (c.op) {
        // The helpers take the 32-bit result, already wrapped, along with the operands, so carry
        // and overflow must be derived from these.
        case Op::Add: arm_set_nzcv_add(c.a, c.b, c.a + c.b); break;
        case Op::Adc: arm_set_nzcv_adc(c.a, c.b, c.carry_in, c.a + c.b + c.carry_in); break;
        case Op::Sub: arm_set_nzcv_sub(c.a, c.b, c.a - c.b); break;
        // A clear carry subtracts one more. SbcMinBorrowIn is 0x80000000 - 0 - 1 = 0x7FFFFFFF: no
        // borrow, so C is set, and the sign changed, so V is set too.
        case Op::Sbc: arm_set_nzcv_sbc(c.a, c.b, c.carry_in, c.a - c.b - (1u - c.carry_in)); break;
        }
        EXPECT_EQ(g_cpu.cpsr, c.flags | kControl) << "start flags 0x" << std::hex << start;
    }
}

// The carry-in rows catch shortcuts that work only without a carry. AdcAllOnesWithCarry gives
// 0xFFFFFFFF again, equal to the first operand, so testing for a result below it would miss the
// carry. SbcEqualBorrowIn is 7 - 7 - 1, which borrows although the operands are equal, so
// comparing them alone would wrongly set C. The names become test names, so they must be unique
// and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    FlagHelpers, ArithFlags,
    ::testing::Values(
        ArithCase{"AddPlain", Op::Add, 1, 1, 0, 0}, ArithCase{"AddSignedOverflow", Op::Add, 0x7FFFFFFFu, 1, 0, N | V},
        ArithCase{"AddUnsignedWrapToZero", Op::Add, 0xFFFFFFFFu, 1, 0, Z | C},
        ArithCase{"AddMinPlusMin", Op::Add, 0x80000000u, 0x80000000u, 0, Z | C | V},
        ArithCase{"AddMinusOnes", Op::Add, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, N | C},
        ArithCase{"AddZeros", Op::Add, 0, 0, 0, Z}, ArithCase{"AdcZeros", Op::Adc, 0, 0, 0, Z},
        ArithCase{"AdcCarryWrapsToZero", Op::Adc, 0xFFFFFFFFu, 0, 1, Z | C},
        ArithCase{"AdcCarryOverflows", Op::Adc, 0x7FFFFFFFu, 0, 1, N | V},
        ArithCase{"AdcAllOnesWithCarry", Op::Adc, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, N | C},
        ArithCase{"AdcMaxPositiveTwice", Op::Adc, 0x7FFFFFFFu, 0x7FFFFFFFu, 1, N | V},
        ArithCase{"AdcMinPlusMinusOne", Op::Adc, 0x80000000u, 0xFFFFFFFFu, 0, C | V},
        ArithCase{"SubZeros", Op::Sub, 0, 0, 0, Z | C}, ArithCase{"SubEqual", Op::Sub, 5, 5, 0, Z | C},
        ArithCase{"SubBorrow", Op::Sub, 0, 1, 0, N}, ArithCase{"SubMinMinusOne", Op::Sub, 0x80000000u, 1, 0, C | V},
        ArithCase{"SubMaxMinusMinusOne", Op::Sub, 0x7FFFFFFFu, 0xFFFFFFFFu, 0, N | V},
        ArithCase{"SubOneMinusMin", Op::Sub, 1, 0x80000000u, 0, N | V},
        ArithCase{"SubNoBorrow", Op::Sub, 0xFFFFFFFFu, 1, 0, N | C}, ArithCase{"SbcZerosBorrowIn", Op::Sbc, 0, 0, 0, N},
        ArithCase{"SbcZerosCarryIn", Op::Sbc, 0, 0, 1, Z | C}, ArithCase{"SbcPlain", Op::Sbc, 5, 3, 0, C},
        ArithCase{"SbcMinBorrowIn", Op::Sbc, 0x80000000u, 0, 0, C | V}, ArithCase{"SbcBorrowOut", Op::Sbc, 3, 5, 1, N},
        ArithCase{"SbcEqualBorrowIn", Op::Sbc, 7, 7, 0, N},
        ArithCase{"SbcMaxMinusMinusOne", Op::Sbc, 0x7FFFFFFFu, 0xFFFFFFFFu, 1, N | V}),
    [](const ::testing::TestParamInfo<ArithCase>& info) { return std::string(info.param.name); });

// ---- Register-amount shifters ------------------------------------------------------

enum class Shift { Lsl, Lsr, Asr, Ror };
// Distinct from the carry values 0 and 1: C must keep whatever it held before. It appears only in
// the rows that shift by 0.
constexpr int kUntouched = -1;

struct ShiftCase {
    const char* name;
    Shift kind;
    uint32_t v;
    // The full amount, which the helpers don't cut to its low byte: LslHuge passes 0x101 and
    // expects 0, where an amount of 1 would give 0xFFFFFFFE.
    uint32_t n;
    uint32_t result;
    int carry;  // 0, 1 or kUntouched
};

uint32_t do_shift(Shift kind, uint32_t v, uint32_t n, uint32_t set_carry)
{
    switch (kind) {
    case Shift::Lsl: return arm_shift_lsl(v, n, set_carry);
    case Shift::Lsr: return arm_shift_lsr(v, n, set_carry);
    case Shift::Asr: return arm_shift_asr(v, n, set_carry);
    case Shift::Ror: break;
    }
    // Ror leaves the switch to return here, so no path can reach the end of the function without a
    // value.
    return arm_shift_ror(v, n, set_carry);
}

class Shifter : public FlagHelpersTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(Shifter, ResultAndCarry)
{
    const ShiftCase& c = GetParam();
    // Starting with C both clear and set separates a carry that was written from one that merely
    // happened to match.
    for (uint32_t start : {kControl, kNzcv | kControl}) {
        g_cpu.cpsr = start;
        EXPECT_EQ(do_shift(c.kind, c.v, c.n, 1), c.result);
        uint32_t expected = start;
        // Only C may change; N, Z and V stay as they started, since the shifters don't set them.
        if (c.carry != kUntouched) expected = (start & ~C) | (c.carry ? C : 0u);
        EXPECT_EQ(g_cpu.cpsr, expected) << "carry update, start 0x" << std::hex << start;

        // The call above may have changed C, so the start value is loaded again. With set_carry at
        // 0 the result must be the same and the CPSR untouched.
        g_cpu.cpsr = start;
        EXPECT_EQ(do_shift(c.kind, c.v, c.n, 0), c.result);
        EXPECT_EQ(g_cpu.cpsr, start) << "no carry update, start 0x" << std::hex << start;
    }
}

// The carry is the last bit shifted out. For Lsl by 31 that is bit 1, set in 0x80000003 but clear
// in 0x80000001. At 32, Lsl and Lsr give 0 and still carry out bit 0 or bit 31; beyond that the
// carry is 0 as well. Asr from 32 up fills both result and carry with the sign. Ror wraps: 33 acts
// as 1 and 255 as 31, while 32 and 64 keep the value but copy bit 31 to C.
INSTANTIATE_TEST_SUITE_P(FlagHelpers, Shifter,
                         ::testing::Values(ShiftCase{"Lsl0", Shift::Lsl, 0x80000001u, 0, 0x80000001u, kUntouched},
                                           ShiftCase{"Lsl1", Shift::Lsl, 0x80000001u, 1, 0x00000002u, 1},
                                           ShiftCase{"Lsl31", Shift::Lsl, 0x80000003u, 31, 0x80000000u, 1},
                                           ShiftCase{"Lsl31NoCarry", Shift::Lsl, 0x80000001u, 31, 0x80000000u, 0},
                                           ShiftCase{"Lsl32", Shift::Lsl, 1, 32, 0, 1},
                                           ShiftCase{"Lsl32EvenValue", Shift::Lsl, 0xFFFFFFFEu, 32, 0, 0},
                                           ShiftCase{"Lsl33", Shift::Lsl, 1, 33, 0, 0},
                                           ShiftCase{"Lsl33AllOnes", Shift::Lsl, 0xFFFFFFFFu, 33, 0, 0},
                                           ShiftCase{"Lsl255", Shift::Lsl, 0xFFFFFFFFu, 255, 0, 0},
                                           ShiftCase{"LslHuge", Shift::Lsl, 0xFFFFFFFFu, 0x100u + 1, 0, 0},
                                           ShiftCase{"Lsr0", Shift::Lsr, 0x80000001u, 0, 0x80000001u, kUntouched},
                                           ShiftCase{"Lsr1", Shift::Lsr, 0x80000001u, 1, 0x40000000u, 1},
                                           ShiftCase{"Lsr31", Shift::Lsr, 0x80000001u, 31, 1, 0},
                                           ShiftCase{"Lsr31Carry", Shift::Lsr, 0xC0000000u, 31, 1, 1},
                                           ShiftCase{"Lsr32", Shift::Lsr, 0x80000000u, 32, 0, 1},
                                           ShiftCase{"Lsr32Positive", Shift::Lsr, 0x7FFFFFFFu, 32, 0, 0},
                                           ShiftCase{"Lsr33", Shift::Lsr, 0xFFFFFFFFu, 33, 0, 0},
                                           ShiftCase{"Lsr200", Shift::Lsr, 0xFFFFFFFFu, 200, 0, 0},
                                           ShiftCase{"LsrHuge", Shift::Lsr, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
                                           ShiftCase{"Asr0", Shift::Asr, 0x80000001u, 0, 0x80000001u, kUntouched},
                                           ShiftCase{"Asr1", Shift::Asr, 0x80000001u, 1, 0xC0000000u, 1},
                                           ShiftCase{"Asr1Positive", Shift::Asr, 0x40000002u, 1, 0x20000001u, 0},
                                           ShiftCase{"Asr31", Shift::Asr, 0x80000001u, 31, 0xFFFFFFFFu, 0},
                                           ShiftCase{"Asr31Positive", Shift::Asr, 0x40000000u, 31, 0, 1},
                                           ShiftCase{"Asr32", Shift::Asr, 0x80000000u, 32, 0xFFFFFFFFu, 1},
                                           ShiftCase{"Asr32Positive", Shift::Asr, 0x7FFFFFFFu, 32, 0, 0},
                                           ShiftCase{"Asr33", Shift::Asr, 0x80000000u, 33, 0xFFFFFFFFu, 1},
                                           ShiftCase{"Asr40", Shift::Asr, 0x80000000u, 40, 0xFFFFFFFFu, 1},
                                           ShiftCase{"AsrHugePositive", Shift::Asr, 0x7FFFFFFFu, 1000, 0, 0},
                                           ShiftCase{"Ror0", Shift::Ror, 0x80000001u, 0, 0x80000001u, kUntouched},
                                           ShiftCase{"Ror1", Shift::Ror, 0x80000001u, 1, 0xC0000000u, 1},
                                           ShiftCase{"Ror31", Shift::Ror, 0x80000001u, 31, 0x00000003u, 0},
                                           ShiftCase{"Ror32", Shift::Ror, 0x80000001u, 32, 0x80000001u, 1},
                                           ShiftCase{"Ror32Positive", Shift::Ror, 0x00000002u, 32, 0x00000002u, 0},
                                           ShiftCase{"Ror33", Shift::Ror, 0x80000001u, 33, 0xC0000000u, 1},
                                           ShiftCase{"Ror64", Shift::Ror, 0x80000001u, 64, 0x80000001u, 1},
                                           ShiftCase{"Ror255", Shift::Ror, 0x80000001u, 255, 0x00000003u, 0}),
                         [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.name); });

// ---- Multiply cycles -----------------------------------------------------------------

struct MulCase {
    uint32_t rs;
    // Added to the count taken from rs: 0x1234 has two significant bytes, so with base 1 both
    // forms expect 3.
    uint32_t base;
    uint32_t signed_cycles;
    uint32_t unsigned_cycles;
};

// Needs no CPSR fixture, as the cycle count depends only on the arguments.
class MulCycles : public ::testing::TestWithParam<MulCase> {};

TEST_P(MulCycles, CountsSignificantBytes)
{
    const MulCase& c = GetParam();
    // Signed counting also skips leading bytes of ones, while unsigned skips only zeros.
    // 0xFFFFFEFF therefore takes 2 signed, as its upper 16 bits are all ones, but 4 unsigned.
    EXPECT_EQ(runtime_mul_cycles(c.rs, 1, c.base), c.signed_cycles) << std::hex << c.rs;
    EXPECT_EQ(runtime_mul_cycles(c.rs, 7, c.base), c.signed_cycles) << "any non-zero selects signed";
    EXPECT_EQ(runtime_mul_cycles(c.rs, 0, c.base), c.unsigned_cycles) << std::hex << c.rs;
    // The inline form translated code calls agrees with it.
    EXPECT_EQ(runtime_mul_cycles_fast(c.rs, 1, c.base), c.signed_cycles) << std::hex << c.rs;
    // The inline form must also accept any non-zero value as signed, not just 1.
    EXPECT_EQ(runtime_mul_cycles_fast(c.rs, 7, c.base), c.signed_cycles);
    EXPECT_EQ(runtime_mul_cycles_fast(c.rs, 0, c.base), c.unsigned_cycles) << std::hex << c.rs;
}

// The rows step over each byte boundary: 0xFF takes 1 and 0x100 takes 2, 0xFFFF takes 2 and
// 0x10000 takes 3. 0xFEFFFFFF has a zero in its top byte, so even the signed form takes all 4. 0
// still costs 1, the minimum, and 0xFFFFFFFF with base 2 gives 1 + 2 signed and 4 + 2 unsigned.
INSTANTIATE_TEST_SUITE_P(FlagHelpers, MulCycles,
                         ::testing::Values(MulCase{0xFFFFFF00u, 0, 1, 4}, MulCase{0, 0, 1, 1}, MulCase{0xFFu, 0, 1, 1},
                                           MulCase{0x100u, 0, 2, 2}, MulCase{0xFFFFu, 0, 2, 2},
                                           MulCase{0x10000u, 0, 3, 3}, MulCase{0xFFFFFFu, 0, 3, 3},
                                           MulCase{0x1000000u, 0, 4, 4}, MulCase{0xFFFFFEFFu, 0, 2, 4},
                                           MulCase{0xFFFF0000u, 0, 2, 4}, MulCase{0xFF000000u, 0, 3, 4},
                                           MulCase{0xFEFFFFFFu, 0, 4, 4}, MulCase{0x80000000u, 0, 4, 4},
                                           MulCase{0xFFFFFFFFu, 2, 3, 6}, MulCase{0x1234u, 1, 3, 3}));

}  // namespace
