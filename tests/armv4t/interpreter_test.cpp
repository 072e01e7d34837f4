#include "armv4t/interpreter/interpreter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/decoder.h"
#include "support/flat_bus.h"

namespace {

using namespace armv4t;
using ostrel::test::BusOp;
using ostrel::test::FlatBus;

constexpr uint32_t kEwram = 0x02000000;
constexpr uint32_t kIwram = 0x03000000;
constexpr uint32_t kRom = 0x08000000;

constexpr uint8_t kUsr = 0x10;
constexpr uint8_t kFiq = 0x11;
constexpr uint8_t kIrq = 0x12;
constexpr uint8_t kSvc = 0x13;
constexpr uint8_t kAbt = 0x17;
constexpr uint8_t kUnd = 0x1B;
constexpr uint8_t kSys = 0x1F;

constexpr uint8_t kNzcv = kFlagN | kFlagZ | kFlagC | kFlagV;

uint8_t nzcv(bool n, bool z, bool c, bool v)
{
    return static_cast<uint8_t>((n ? kFlagN : 0) | (z ? kFlagZ : 0) | (c ? kFlagC : 0) | (v ? kFlagV : 0));
}

// One instruction at a time on a flat bus with the GBA reset wait states.
class StepTest : public ::testing::Test {
protected:
    void SetUp() override { cpu.mode = kSys; }

    InterpResult arm(uint32_t raw, uint32_t addr = kIwram + 0x100)
    {
        bus.poke32(addr, raw);
        cpu.R[15] = addr;
        insn = decode_arm(raw, addr);
        bus.clear_log();
        return interpreter_step(cpu, bus, insn, &cycles);
    }

    InterpResult thumb(uint16_t raw, uint32_t addr = kIwram + 0x100)
    {
        bus.poke16(addr, raw);
        cpu.R[15] = addr;
        cpu.thumb = 1;
        cpu.flags |= kFlagT;
        insn = decode_thumb(raw, addr);
        bus.clear_log();
        return interpreter_step(cpu, bus, insn, &cycles);
    }

    // Enters `mode` the way a CPSR write would, keeping the flags.
    void set_mode(uint8_t mode) { cpu.write_cpsr((cpu.cpsr() & ~0x1Fu) | mode); }

    std::vector<ostrel::test::BusAccess> data_log() const { return bus.data_accesses(); }

    FlatBus bus;
    InterpCpuState cpu;
    DecodedInsn insn;
    uint32_t cycles = 0;
};

// ---------------------------------------------------------------------------
// Helpers: conditions, shifter, CPU record

TEST(InterpCondition, EachConditionPassesAndFails)
{
    struct Case {
        uint8_t cond;
        uint8_t pass_flags;
        uint8_t fail_flags;
    };
    const Case cases[] = {
        {kCondEq, kFlagZ, 0},
        {kCondNe, 0, kFlagZ},
        {kCondCs, kFlagC, 0},
        {kCondCc, 0, kFlagC},
        {kCondMi, kFlagN, 0},
        {kCondPl, 0, kFlagN},
        {kCondVs, kFlagV, 0},
        {kCondVc, 0, kFlagV},
        {kCondHi, kFlagC, kFlagC | kFlagZ},
        {kCondLs, kFlagZ, kFlagC},
        {kCondGe, kFlagN | kFlagV, kFlagN},
        {kCondLt, kFlagV, kFlagN | kFlagV},
        {kCondGt, kFlagN | kFlagV, kFlagZ | kFlagN | kFlagV},
        {kCondLe, kFlagN, kFlagN | kFlagV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cond_name(c.cond));
        EXPECT_TRUE(interp_cond_passes(c.cond, c.pass_flags));
        EXPECT_FALSE(interp_cond_passes(c.cond, c.fail_flags));
    }
    EXPECT_TRUE(interp_cond_passes(kCondAl, 0));
    EXPECT_TRUE(interp_cond_passes(kCondAl, kNzcv));
    EXPECT_FALSE(interp_cond_passes(kCondNv, 0));
    EXPECT_FALSE(interp_cond_passes(kCondNv, kNzcv));
}

TEST(InterpShift, EdgeAmounts)
{
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t value;
        uint32_t amount;
        bool immediate_zero;
        bool carry_in;
        uint32_t result;
        bool carry;
    };
    const Case cases[] = {
        {"lsl #0 keeps value and carry", kShiftLsl, 0x80000001, 0, true, true, 0x80000001, true},
        {"lsl by register 0 keeps carry", kShiftLsl, 0x80000001, 0, false, false, 0x80000001, false},
        {"lsl 1", kShiftLsl, 0x80000001, 1, false, false, 0x00000002, true},
        {"lsl 31", kShiftLsl, 0x00000003, 31, false, false, 0x80000000, true},
        {"lsl 32 carries bit 0", kShiftLsl, 0x00000001, 32, false, false, 0, true},
        {"lsl 32 bit 0 clear", kShiftLsl, 0xFFFFFFFE, 32, false, true, 0, false},
        {"lsl 33", kShiftLsl, 0xFFFFFFFF, 33, false, true, 0, false},
        {"lsl 255", kShiftLsl, 0xFFFFFFFF, 255, false, true, 0, false},
        {"lsr #0 means 32", kShiftLsr, 0x80000000, 0, true, false, 0, true},
        {"lsr #0 means 32, bit 31 clear", kShiftLsr, 0x7FFFFFFF, 0, true, true, 0, false},
        {"lsr by register 0", kShiftLsr, 0x80000000, 0, false, true, 0x80000000, true},
        {"lsr 1", kShiftLsr, 0x00000003, 1, false, false, 0x00000001, true},
        {"lsr 31", kShiftLsr, 0xC0000000, 31, false, false, 0x00000001, true},
        {"lsr 32", kShiftLsr, 0x80000000, 32, false, false, 0, true},
        {"lsr 33", kShiftLsr, 0xFFFFFFFF, 33, false, true, 0, false},
        {"asr #0 means 32, negative", kShiftAsr, 0x80000000, 0, true, false, 0xFFFFFFFF, true},
        {"asr #0 means 32, positive", kShiftAsr, 0x7FFFFFFF, 0, true, true, 0, false},
        {"asr by register 0", kShiftAsr, 0x80000000, 0, false, false, 0x80000000, false},
        {"asr 4", kShiftAsr, 0x80000018, 4, false, false, 0xF8000001, true},
        {"asr 32", kShiftAsr, 0x80000000, 32, false, false, 0xFFFFFFFF, true},
        {"asr 200 positive", kShiftAsr, 0x40000000, 200, false, true, 0, false},
        {"ror 0 unchanged", kShiftRor, 0x80000001, 0, false, false, 0x80000001, false},
        {"ror 4", kShiftRor, 0x0000001F, 4, false, false, 0xF0000001, true},
        {"ror 32 keeps value, carry bit 31", kShiftRor, 0x80000001, 32, false, false, 0x80000001, true},
        {"ror 36 rotates by 4", kShiftRor, 0x00000010, 36, false, true, 0x00000001, false},
        {"rrx with carry in", kShiftRrx, 0x00000003, 0, true, true, 0x80000001, true},
        {"rrx without carry in", kShiftRrx, 0x80000002, 0, true, false, 0x40000001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShiftResult r = interp_shift(c.value, c.type, c.amount, c.immediate_zero, c.carry_in);
        EXPECT_EQ(r.value, c.result);
        EXPECT_EQ(r.carry, c.carry);
    }
}

TEST(InterpCpuRecord, CpsrPackingKeepsSpareBits)
{
    InterpCpuState s;
    s.flags = 0x80;
    s.mode = 0xE0 | kSvc;
    s.set_cpsr_bits(0xF00000FF);  // NZCV, I, F, T, SYS
    EXPECT_EQ(s.flags, 0x80 | kNzcv | kFlagI | kFlagF | kFlagT);
    EXPECT_EQ(s.mode, 0xE0 | kSys);
    EXPECT_EQ(s.thumb, 1);
    EXPECT_EQ(s.cpsr(), 0xF00000FFu);
    s.set_cpsr_bits(0x00000010);
    EXPECT_EQ(s.flags, 0x80);
    EXPECT_EQ(s.mode, 0xE0 | kUsr);
    EXPECT_EQ(s.thumb, 0);
    EXPECT_EQ(s.cpsr(), 0x10u);
}

TEST(InterpCpuRecord, BankIndexOfEveryMode)
{
    EXPECT_EQ(interp_bank_index(kUsr), 0u);
    EXPECT_EQ(interp_bank_index(kFiq), 1u);
    EXPECT_EQ(interp_bank_index(kIrq), 2u);
    EXPECT_EQ(interp_bank_index(kSvc), 3u);
    EXPECT_EQ(interp_bank_index(kAbt), 4u);
    EXPECT_EQ(interp_bank_index(kUnd), 5u);
    EXPECT_EQ(interp_bank_index(kSys), 0u);
    EXPECT_EQ(interp_bank_index(0x00), 0u);
    EXPECT_EQ(interp_bank_index(0xE0 | kIrq), 2u);
}

TEST(InterpCpuRecord, ResultNames)
{
    EXPECT_STREQ(interp_result_name(InterpResult::Continue), "Continue");
    EXPECT_STREQ(interp_result_name(InterpResult::Branch), "Branch");
    EXPECT_STREQ(interp_result_name(InterpResult::ModeChange), "ModeChange");
    EXPECT_STREQ(interp_result_name(InterpResult::Swi), "Swi");
    EXPECT_STREQ(interp_result_name(InterpResult::Undefined), "Undefined");
    EXPECT_STREQ(interp_result_name(InterpResult::NotImplemented), "NotImplemented");
}

// Every register of every bank holds (owner mode << 8) | n; USR and SYS share 0x10.
uint32_t bank_value(uint8_t mode, uint32_t n)
{
    uint8_t owner = kUsr;
    if (n >= 8 && n <= 12 && mode == kFiq) owner = kFiq;
    if (n >= 13 && mode != kUsr && mode != kSys) owner = mode;
    return (static_cast<uint32_t>(owner) << 8) | n;
}

InterpCpuState banked_state(uint8_t mode)
{
    InterpCpuState s;
    const uint8_t bank_modes[6] = {kUsr, kFiq, kIrq, kSvc, kAbt, kUnd};
    for (int b = 0; b < 6; ++b) {
        s.r13_bank[b] = bank_value(bank_modes[b], 13);
        s.r14_bank[b] = bank_value(bank_modes[b], 14);
        s.spsr_bank[b] = 0xA0u + b;
    }
    for (uint32_t i = 0; i < 5; ++i) {
        s.r8_r12_usr[i] = bank_value(kUsr, 8 + i);
        s.r8_r12_fiq[i] = bank_value(kFiq, 8 + i);
    }
    for (uint32_t n = 0; n < 16; ++n) s.R[n] = n < 8 ? n : bank_value(mode, n);
    s.mode = mode;
    s.flags = kFlagI | kFlagF;
    return s;
}

TEST(InterpCpuRecord, IrqAndSvcEntryThenReturn)
{
    InterpCpuState s = banked_state(kFiq);
    s.flags = kFlagC | kFlagT;
    s.thumb = 1;
    s.enter_irq(0x08000100);
    EXPECT_EQ(s.mode, kIrq);
    EXPECT_EQ(s.spsr_bank[2], 0x20000000u | 0x20u | kFiq);
    EXPECT_EQ(s.R[13], bank_value(kIrq, 13));
    EXPECT_EQ(s.R[14], 0x08000104u);
    EXPECT_EQ(s.R[15], 0x18u);
    EXPECT_EQ(s.flags, kFlagC | kFlagI);
    EXPECT_EQ(s.thumb, 0);
    for (uint32_t n = 8; n <= 12; ++n) EXPECT_EQ(s.R[n], bank_value(kUsr, n)) << n;
    EXPECT_EQ(s.r8_r12_fiq[0], bank_value(kFiq, 8));
    EXPECT_EQ(s.r13_bank[1], bank_value(kFiq, 13));

    // Returning restores FIQ mode with its own r8-r14 and the Thumb state.
    s.exception_return(s.R[14] - 4);
    EXPECT_EQ(s.mode, kFiq);
    EXPECT_EQ(s.thumb, 1);
    EXPECT_EQ(s.flags, kFlagC | kFlagT);
    EXPECT_EQ(s.R[15], 0x08000100u);
    for (uint32_t n = 8; n <= 14; ++n) EXPECT_EQ(s.R[n], bank_value(kFiq, n)) << n;

    InterpCpuState v = banked_state(kSys);
    v.enter_svc(0x08000200);
    EXPECT_EQ(v.mode, kSvc);
    EXPECT_EQ(v.spsr_bank[3], 0xC0u | kSys);
    EXPECT_EQ(v.R[13], bank_value(kSvc, 13));
    EXPECT_EQ(v.R[14], 0x08000200u);
    EXPECT_EQ(v.R[15], 0x08u);
    EXPECT_EQ(v.r13_bank[0], bank_value(kSys, 13));
}

TEST(InterpCpuRecord, ExceptionReturnInUserOrSystemOnlySetsPc)
{
    for (uint8_t mode : {kUsr, kSys}) {
        InterpCpuState s = banked_state(mode);
        s.spsr_bank[0] = 0xF0000011;
        s.exception_return(0x03000001);
        EXPECT_EQ(s.mode, mode);
        EXPECT_EQ(s.flags, kFlagI | kFlagF);
        EXPECT_EQ(s.R[15], 0x03000001u);
    }
}

TEST(InterpCpuRecord, UserRegisterView)
{
    InterpCpuState fiq = banked_state(kFiq);
    for (uint32_t n = 8; n <= 14; ++n) EXPECT_EQ(fiq.read_user_reg(n), bank_value(kUsr, n)) << n;
    fiq.write_user_reg(9, 0x99);
    fiq.write_user_reg(14, 0x1414);
    EXPECT_EQ(fiq.r8_r12_usr[1], 0x99u);
    EXPECT_EQ(fiq.r14_bank[0], 0x1414u);
    EXPECT_EQ(fiq.R[9], bank_value(kFiq, 9));

    InterpCpuState irq = banked_state(kIrq);
    EXPECT_EQ(irq.read_user_reg(8), bank_value(kUsr, 8));
    EXPECT_EQ(irq.read_user_reg(13), bank_value(kUsr, 13));
    irq.write_user_reg(13, 0x1313);
    EXPECT_EQ(irq.r13_bank[0], 0x1313u);
    EXPECT_EQ(irq.R[13], bank_value(kIrq, 13));

    InterpCpuState sys = banked_state(kSys);
    sys.write_user_reg(13, 0x77);
    EXPECT_EQ(sys.R[13], 0x77u);
}

// ---------------------------------------------------------------------------
// Mode switches through MSR

TEST_F(StepTest, MsrSwitchesBanksBetweenEveryPairOfModes)
{
    const uint8_t privileged[] = {kFiq, kIrq, kSvc, kAbt, kUnd, kSys};
    const uint8_t targets[] = {kUsr, kFiq, kIrq, kSvc, kAbt, kUnd, kSys};
    for (uint8_t from : privileged) {
        for (uint8_t to : targets) {
            SCOPED_TRACE(testing::Message() << std::hex << "from 0x" << int(from) << " to 0x" << int(to));
            cpu = banked_state(from);
            cpu.R[0] = 0xC0u | to;
            EXPECT_EQ(arm(0xE121F000), InterpResult::Continue);  // msr cpsr_c, r0
            EXPECT_EQ(cpu.mode, to);
            EXPECT_EQ(cpu.R[15], kIwram + 0x104);
            for (uint32_t n = 8; n <= 14; ++n) EXPECT_EQ(cpu.R[n], bank_value(to, n)) << "r" << n;
            if (to == kUsr) continue;
            // And back again: the first mode's registers come back intact.
            cpu.R[0] = 0xC0u | from;
            arm(0xE121F000);
            for (uint32_t n = 8; n <= 14; ++n) EXPECT_EQ(cpu.R[n], bank_value(from, n)) << "back r" << n;
        }
    }
}

TEST_F(StepTest, MsrInUserModeChangesOnlyTheFlags)
{
    cpu = banked_state(kUsr);
    cpu.R[0] = 0xF00000D3;
    EXPECT_EQ(arm(0xE12FF000), InterpResult::Continue);  // msr cpsr_fsxc, r0
    EXPECT_EQ(cpu.mode, kUsr);
    EXPECT_EQ(cpu.flags, kNzcv | kFlagI | kFlagF);
    EXPECT_EQ(cpu.R[13], bank_value(kUsr, 13));
}

TEST_F(StepTest, MsrAndMrsOnTheSpsr)
{
    cpu = banked_state(kSvc);
    cpu.spsr_bank[3] = 0x000000D3;
    cpu.R[0] = 0xF00000DF;
    arm(0xE169F000);  // msr spsr_fc, r0
    EXPECT_EQ(cpu.spsr_bank[3], 0xF00000DFu);
    EXPECT_EQ(cpu.spsr_bank[2], 0xA2u);
    EXPECT_EQ(cpu.mode, kSvc);
    arm(0xE14F0000);  // mrs r0, spsr
    EXPECT_EQ(cpu.R[0], 0xF00000DFu);
    arm(0xE10F0000);  // mrs r0, cpsr
    EXPECT_EQ(cpu.R[0], 0xD3u);
    arm(0xE328F20F);  // msr cpsr_f, #0xF0000000
    EXPECT_EQ(cpu.flags & kNzcv, kNzcv);
    EXPECT_EQ(cpu.mode, kSvc);
}

TEST_F(StepTest, MsrCanSetTheThumbBit)
{
    cpu.R[0] = 0x3F;  // SYS with T
    EXPECT_EQ(arm(0xE121F000), InterpResult::Continue);
    EXPECT_EQ(cpu.thumb, 1);
    EXPECT_NE(cpu.flags & kFlagT, 0);
    EXPECT_EQ(cpu.R[15], kIwram + 0x104);
}

// ---------------------------------------------------------------------------
// Data processing

TEST_F(StepTest, AddSubtractFlags)
{
    struct Case {
        const char* name;
        uint32_t raw;
        uint32_t a, b;
        bool carry_in;
        uint32_t result;
        uint8_t flags;
    };
    constexpr uint32_t adds = 0xE0910002, subs = 0xE0510002, adcs = 0xE0B10002, sbcs = 0xE0D10002;
    constexpr uint32_t rsbs = 0xE0710002, rscs = 0xE0F10002;
    const Case cases[] = {
        {"adds plain", adds, 1, 2, true, 3, 0},
        {"adds signed overflow", adds, 0x7FFFFFFF, 1, false, 0x80000000, nzcv(1, 0, 0, 1)},
        {"adds carry to zero", adds, 0xFFFFFFFF, 1, false, 0, nzcv(0, 1, 1, 0)},
        {"adds both negative overflow", adds, 0x80000000, 0x80000000, false, 0, nzcv(0, 1, 1, 1)},
        {"subs equal", subs, 5, 5, false, 0, nzcv(0, 1, 1, 0)},
        {"subs borrow", subs, 0, 1, true, 0xFFFFFFFF, nzcv(1, 0, 0, 0)},
        {"subs overflow to positive", subs, 0x80000000, 1, false, 0x7FFFFFFF, nzcv(0, 0, 1, 1)},
        {"subs overflow to negative", subs, 0x7FFFFFFF, 0xFFFFFFFF, false, 0x80000000, nzcv(1, 0, 0, 1)},
        {"adcs carry in makes zero", adcs, 0xFFFFFFFF, 0, true, 0, nzcv(0, 1, 1, 0)},
        {"adcs carry in overflows", adcs, 0x7FFFFFFF, 0, true, 0x80000000, nzcv(1, 0, 0, 1)},
        {"adcs no carry in", adcs, 1, 1, false, 2, 0},
        {"sbcs carry clear borrows one", sbcs, 5, 5, false, 0xFFFFFFFF, nzcv(1, 0, 0, 0)},
        {"sbcs carry set", sbcs, 5, 5, true, 0, nzcv(0, 1, 1, 0)},
        {"sbcs overflow", sbcs, 0x80000000, 0, false, 0x7FFFFFFF, nzcv(0, 0, 1, 1)},
        {"rsbs", rsbs, 1, 0, true, 0xFFFFFFFF, nzcv(1, 0, 0, 0)},
        {"rscs carry clear", rscs, 0, 0, false, 0xFFFFFFFF, nzcv(1, 0, 0, 0)},
        {"rscs carry set", rscs, 3, 5, true, 2, nzcv(0, 0, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.flags = c.carry_in ? kFlagC : 0;
        cpu.R[0] = 0xDEAD;
        cpu.R[1] = c.a;
        cpu.R[2] = c.b;
        EXPECT_EQ(arm(c.raw), InterpResult::Continue);
        EXPECT_EQ(cpu.R[0], c.result);
        EXPECT_EQ(cpu.flags & kNzcv, c.flags);
    }
}

TEST_F(StepTest, CompareAndTestWriteNoRegister)
{
    struct Case {
        const char* name;
        uint32_t raw;
        uint32_t a, b;
        uint8_t flags_in;
        uint8_t flags;
    };
    const Case cases[] = {
        {"cmp equal", 0xE1510002, 3, 3, 0, nzcv(0, 1, 1, 0)},
        {"cmp less", 0xE1510002, 2, 3, 0, nzcv(1, 0, 0, 0)},
        {"cmn wraps to zero", 0xE1710002, 0xFFFFFFFF, 1, 0, nzcv(0, 1, 1, 0)},
        {"tst keeps C and V", 0xE1110002, 0x80000000, 0x80000001, kFlagC | kFlagV, nzcv(1, 0, 1, 1)},
        {"teq equal", 0xE1310002, 0x1234, 0x1234, 0, nzcv(0, 1, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.flags = c.flags_in;
        cpu.R[0] = 0xDEAD;
        cpu.R[1] = c.a;
        cpu.R[2] = c.b;
        arm(c.raw);
        EXPECT_EQ(cpu.R[0], 0xDEADu);
        EXPECT_EQ(cpu.flags & kNzcv, c.flags);
    }
}

TEST_F(StepTest, LogicalOpsTakeCarryFromTheShifter)
{
    // Rotated immediate: C = bit 31 of the immediate; V untouched.
    cpu.flags = kFlagV;
    cpu.R[1] = 0xFFFFFFFF;
    arm(0xE211020F);  // ands r0, r1, #0xF0000000
    EXPECT_EQ(cpu.R[0], 0xF0000000u);
    EXPECT_EQ(cpu.flags & kNzcv, nzcv(1, 0, 1, 1));
    // Unrotated immediate: C unchanged.
    cpu.flags = kFlagC;
    arm(0xE3B00001);  // movs r0, #1
    EXPECT_EQ(cpu.flags & kNzcv, kFlagC);
    cpu.flags = 0;
    arm(0xE3B00001);
    EXPECT_EQ(cpu.flags & kNzcv, 0);
}

TEST_F(StepTest, ShiftsThroughInstructions)
{
    struct Case {
        const char* name;
        uint32_t raw;
        uint32_t r1, r2;
        bool carry_in;
        uint32_t result;
        bool carry;
        uint32_t cycles;
    };
    const Case cases[] = {
        {"lsl by 32 (low byte of 0x120)", 0xE1B00211, 0x00000001, 0x120, false, 0, true, 2},
        {"lsl by register 0 keeps carry", 0xE1B00211, 0x80000000, 0x100, true, 0x80000000, true, 2},
        {"lsr by 33", 0xE1B00231, 0xFFFFFFFF, 33, true, 0, false, 2},
        {"asr by 40", 0xE1B00251, 0x80000000, 40, false, 0xFFFFFFFF, true, 2},
        {"ror by 32", 0xE1B00271, 0x80000001, 32, false, 0x80000001, true, 2},
        {"lsr #32", 0xE1B00021, 0x80000000, 0, false, 0, true, 1},
        {"asr #32", 0xE1B00041, 0x80000000, 0, false, 0xFFFFFFFF, true, 1},
        {"rrx", 0xE1B00061, 0x00000001, 0, true, 0x80000000, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.flags = c.carry_in ? kFlagC : 0;
        cpu.R[1] = c.r1;
        cpu.R[2] = c.r2;
        arm(c.raw);
        EXPECT_EQ(cpu.R[0], c.result);
        EXPECT_EQ((cpu.flags & kFlagC) != 0, c.carry);
        EXPECT_EQ(cycles, c.cycles);
    }
}

TEST_F(StepTest, ArmPcOperandOffsets)
{
    const uint32_t a = kIwram + 0x10;
    struct Case {
        const char* name;
        uint32_t raw;
        uint32_t expected;
    };
    const Case cases[] = {
        {"mov r0, pc", 0xE1A0000F, a + 8},
        {"add r0, r1, pc", 0xE081000F, a + 8},
        {"add r0, pc, r1, lsl r2: Rn", 0xE08F0211, a + 12},
        {"add r0, r1, pc, lsl r2: Rm", 0xE081021F, a + 12},
        {"mov r0, r1, lsl pc: Rs low byte 0x1C", 0xE1A00F11, 1u << 0x1C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.R[1] = c.raw == 0xE1A00F11 ? 1 : 0;
        cpu.R[2] = 0;
        arm(c.raw, a);
        EXPECT_EQ(cpu.R[0], c.expected);
    }

    bus.poke32(a + 8, 0xCAFEF00D);
    arm(0xE59F0000, a);  // ldr r0, [pc]
    EXPECT_EQ(cpu.R[0], 0xCAFEF00Du);

    cpu.R[1] = kEwram;
    arm(0xE581F000, a);  // str pc, [r1]
    EXPECT_EQ(bus.peek32(kEwram), a + 12);
    bus.poke32(kEwram, 0);
    arm(0xE8818000, a);  // stmia r1, {pc}
    EXPECT_EQ(bus.peek32(kEwram), a + 12);
}

TEST_F(StepTest, ThumbPcOperandOffsets)
{
    const uint32_t a = kIwram + 0x102;  // bit 1 set: the aligned forms differ
    thumb(0x4678, a);                   // mov r0, pc
    EXPECT_EQ(cpu.R[0], a + 4);
    cpu.R[0] = 0x10;
    thumb(0x4478, a);  // add r0, pc
    EXPECT_EQ(cpu.R[0], 0x10 + a + 4);
    thumb(0xA001, a);  // add r0, pc, #4
    EXPECT_EQ(cpu.R[0], ((a + 4) & ~3u) + 4);
    bus.poke32(((a + 4) & ~3u) + 4, 0x12345678);
    thumb(0x4801, a);  // ldr r0, [pc, #4]
    EXPECT_EQ(cpu.R[0], 0x12345678u);
}

TEST_F(StepTest, FailedConditionCostsOneSequentialFetch)
{
    for (uint32_t addr : {kIwram + 0x100, kRom + 0x100}) {
        SCOPED_TRACE(addr);
        cpu.flags = kFlagZ;
        cpu.R[0] = 7;
        cpu.R[1] = 9;
        EXPECT_EQ(arm(0x11A00001, addr), InterpResult::Continue);  // movne r0, r1
        EXPECT_EQ(cpu.R[0], 7u);
        EXPECT_EQ(cpu.R[15], addr + 4);
        EXPECT_EQ(cycles, addr < kRom ? 1u : 1u + 5u);
        ASSERT_EQ(bus.log().size(), 1u);
        EXPECT_EQ(bus.log()[0].op, BusOp::WaitStates);
        EXPECT_TRUE(bus.log()[0].sequential);
    }
}

TEST_F(StepTest, MovsPcLrInIrqModeRestoresCpsr)
{
    cpu = banked_state(kIrq);
    cpu.R[14] = 0x08000123;
    cpu.spsr_bank[2] = 0x2000003F;  // C, T, SYS
    EXPECT_EQ(arm(0xE1B0F00E), InterpResult::ModeChange);
    EXPECT_EQ(cpu.R[15], 0x08000123u);  // no bit cleared
    EXPECT_EQ(cpu.mode, kSys);
    EXPECT_EQ(cpu.flags, kFlagC | kFlagT);
    EXPECT_EQ(cpu.thumb, 1);
    EXPECT_EQ(cpu.R[13], bank_value(kSys, 13));
    EXPECT_EQ(cpu.R[14], bank_value(kSys, 14));
    EXPECT_EQ(cpu.r13_bank[2], bank_value(kIrq, 13));
    EXPECT_EQ(cpu.r14_bank[2], 0x08000123u);
    // 1 + 2 for the pc write + refill in Thumb at ROM (n16 4 + s16 2).
    EXPECT_EQ(cycles, 1u + 2u + 4u + 2u);
}

TEST_F(StepTest, MovsPcLrInSystemModeSetsFlagsAndBranches)
{
    cpu.flags = kFlagC;
    cpu.R[14] = 0x03000207;
    EXPECT_EQ(arm(0xE1B0F00E), InterpResult::Branch);
    EXPECT_EQ(cpu.R[15], 0x03000204u);
    EXPECT_EQ(cpu.mode, kSys);
    EXPECT_EQ(cpu.flags & kNzcv, kFlagC);
}

// ARM tst/teq/cmp/cmn with Rd = 15 in a mode with an SPSR: the CPSR comes
// back from the SPSR, banks included, and execution runs on at the next
// instruction without a pc write (no refill in the cost).
TEST_F(StepTest, CompareWithRd15InPrivilegedModeRestoresTheCpsr)
{
    struct Case {
        const char* name;
        uint32_t raw;
        uint8_t mode;
        uint32_t spsr;
    };
    const Case cases[] = {
        {"tst in IRQ to SYS", 0xE110F001, kIrq, 0x9000001F},  // N V, SYS
        {"teq in SVC to IRQ", 0xE130F001, kSvc, 0x600000D2},  // Z C, I F, IRQ
        {"cmp in FIQ to SVC", 0xE150F001, kFiq, 0xF0000013},  // NZCV, SVC
        {"cmn in UND to FIQ", 0xE170F001, kUnd, 0x00000011},  // FIQ
        {"cmp #imm in ABT to USR", 0xE350F005, kAbt, 0x40000010},
    };
    const uint32_t a = kRom + 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu = banked_state(c.mode);
        cpu.spsr_bank[interp_bank_index(c.mode)] = c.spsr;
        cpu.R[0] = 5;
        cpu.R[1] = 5;  // the compare's own result would be Z C (or 0 for teq)
        EXPECT_EQ(arm(c.raw, a), InterpResult::ModeChange);
        EXPECT_EQ(cpu.R[15], a + 4);
        EXPECT_EQ(cpu.cpsr(), c.spsr);
        const uint8_t to = static_cast<uint8_t>(c.spsr & 0x1F);
        for (uint32_t n = 8; n <= 14; ++n) EXPECT_EQ(cpu.R[n], bank_value(to, n)) << n;
        EXPECT_EQ(cpu.r13_bank[interp_bank_index(c.mode)], bank_value(c.mode, 13));
        EXPECT_EQ(cycles, 1u + 5u);  // one cycle and the sequential ROM fetch
    }
}

TEST_F(StepTest, CompareWithRd15TakesTheSpsrStateBit)
{
    cpu = banked_state(kIrq);
    cpu.spsr_bank[2] = 0x2000003F;  // C, T, SYS
    EXPECT_EQ(arm(0xE150F001), InterpResult::ModeChange);
    EXPECT_EQ(cpu.R[15], kIwram + 0x104);
    EXPECT_EQ(cpu.thumb, 1);
    EXPECT_EQ(cpu.flags & kFlagT, kFlagT);
}

TEST_F(StepTest, CompareWithRd15InUserOrSystemModeSetsFlags)
{
    for (uint8_t mode : {kUsr, kSys}) {
        SCOPED_TRACE(mode);
        cpu = banked_state(mode);
        cpu.R[0] = 5;
        cpu.R[1] = 5;
        EXPECT_EQ(arm(0xE150F001), InterpResult::Continue);  // cmp r0, r1 with Rd = 15
        EXPECT_EQ(cpu.flags & kNzcv, nzcv(0, 1, 1, 0));
        EXPECT_EQ(cpu.R[15], kIwram + 0x104);
        EXPECT_EQ(cpu.mode, mode);
    }
}

TEST_F(StepTest, ThumbHighCompareOfPcSetsFlagsInPrivilegedMode)
{
    set_mode(kSvc);
    const uint32_t a = kIwram + 0x100;
    cpu.R[0] = a + 4;
    EXPECT_EQ(thumb(0x4587, a), InterpResult::Continue);  // cmp pc, r0
    EXPECT_EQ(cpu.flags & kNzcv, nzcv(0, 1, 1, 0));
    EXPECT_EQ(cpu.R[15], a + 2);
}

TEST_F(StepTest, DataProcessingPcWriteIsAligned)
{
    cpu.R[0] = 0x03000203;
    EXPECT_EQ(arm(0xE1A0F000), InterpResult::Branch);  // mov pc, r0
    EXPECT_EQ(cpu.R[15], 0x03000200u);
    cpu.R[0] = 0x03000203;
    EXPECT_EQ(thumb(0x4687), InterpResult::Branch);  // mov pc, r0
    EXPECT_EQ(cpu.R[15], 0x03000202u);
    EXPECT_EQ(cpu.thumb, 1);
}

// ---------------------------------------------------------------------------
// Branches

TEST_F(StepTest, BranchAndLink)
{
    const uint32_t a = kIwram + 0x100;
    EXPECT_EQ(arm(0xEA00003E, a), InterpResult::Branch);  // b a + 0x100
    EXPECT_EQ(cpu.R[15], a + 0x100);
    cpu.R[14] = 0;
    EXPECT_EQ(arm(0xEB00003E, a), InterpResult::Branch);  // bl a + 0x100
    EXPECT_EQ(cpu.R[15], a + 0x100);
    EXPECT_EQ(cpu.R[14], a + 4);
}

TEST_F(StepTest, BxToOddAddressEntersThumb)
{
    cpu.R[0] = 0x08000101;
    EXPECT_EQ(arm(0xE12FFF10), InterpResult::Branch);
    EXPECT_EQ(cpu.R[15], 0x08000100u);
    EXPECT_EQ(cpu.thumb, 1);
    EXPECT_NE(cpu.flags & kFlagT, 0);

    cpu.R[0] = 0x03000200;
    EXPECT_EQ(thumb(0x4700), InterpResult::Branch);  // bx r0
    EXPECT_EQ(cpu.R[15], 0x03000200u);
    EXPECT_EQ(cpu.thumb, 0);
    EXPECT_EQ(cpu.flags & kFlagT, 0);
}

TEST_F(StepTest, ThumbBlPair)
{
    struct Case {
        const char* name;
        uint16_t hi, lo;
        int32_t hi_offset;   // sign-extended offset_hi << 12
        uint32_t lo_offset;  // offset_lo * 2
    };
    const Case cases[] = {
        {"backwards", 0xF7FF, 0xF923, -0x1000, 0x246},
        {"forwards", 0xF001, 0xF800, 0x1000, 0},
        {"odd low half", 0xF000, 0xFFFF, 0, 0xFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t a = kRom + 0x10000;
        EXPECT_EQ(thumb(c.hi, a), InterpResult::Continue);
        const uint32_t lr = a + 4 + static_cast<uint32_t>(c.hi_offset);
        EXPECT_EQ(cpu.R[14], lr);
        EXPECT_EQ(cpu.R[15], a + 2);
        EXPECT_EQ(cycles, 1u + 2u);  // bl.hi: 1 + sequential ROM halfword fetch

        EXPECT_EQ(thumb(c.lo, a + 2), InterpResult::Branch);
        EXPECT_EQ(cpu.R[15], (lr + c.lo_offset) & ~1u);
        EXPECT_EQ(cpu.R[14], (a + 4) | 1u);
        EXPECT_EQ(cpu.thumb, 1);
        EXPECT_EQ(cycles, 3u + 2u + 4u + 2u);
    }
}

// ---------------------------------------------------------------------------
// Single transfers

TEST_F(StepTest, MisalignedLoads)
{
    struct Case {
        const char* name;
        uint32_t raw;
        uint32_t offset;
        uint32_t expected;
        BusOp op;
        uint32_t bus_addr;
    };
    constexpr uint32_t ldr = 0xE5910000, ldrh = 0xE1D100B0, ldrsh = 0xE1D100F0, ldrsb = 0xE1D100D0, ldrb = 0xE5D10000;
    const Case cases[] = {
        {"ldr +0", ldr, 0, 0x8899AABB, BusOp::Read32, kEwram},
        {"ldr +1", ldr, 1, 0xBB8899AA, BusOp::Read32, kEwram},
        {"ldr +2", ldr, 2, 0xAABB8899, BusOp::Read32, kEwram},
        {"ldr +3", ldr, 3, 0x99AABB88, BusOp::Read32, kEwram},
        {"ldrh +0", ldrh, 0, 0x0000AABB, BusOp::Read16, kEwram},
        {"ldrh +1", ldrh, 1, 0xBB0000AA, BusOp::Read16, kEwram},
        {"ldrh +2", ldrh, 2, 0x00008899, BusOp::Read16, kEwram + 2},
        {"ldrh +3", ldrh, 3, 0x99000088, BusOp::Read16, kEwram + 2},
        {"ldrsh +0", ldrsh, 0, 0xFFFFAABB, BusOp::Read16, kEwram},
        {"ldrsh +1", ldrsh, 1, 0xFFFFFFAA, BusOp::Read8, kEwram + 1},
        {"ldrsh +2", ldrsh, 2, 0xFFFF8899, BusOp::Read16, kEwram + 2},
        {"ldrsh +3", ldrsh, 3, 0xFFFFFF88, BusOp::Read8, kEwram + 3},
        {"ldrsb +1", ldrsb, 1, 0xFFFFFFAA, BusOp::Read8, kEwram + 1},
        {"ldrb +3", ldrb, 3, 0x00000088, BusOp::Read8, kEwram + 3},
    };
    bus.poke32(kEwram, 0x8899AABB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.R[1] = kEwram + c.offset;
        arm(c.raw);
        EXPECT_EQ(cpu.R[0], c.expected);
        const auto log = data_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].op, c.op);
        EXPECT_EQ(log[0].addr, c.bus_addr);
    }
}

TEST_F(StepTest, MisalignedStoresAlignTheAddress)
{
    cpu.R[0] = 0x11223344;
    cpu.R[1] = kEwram + 3;
    arm(0xE5810000);  // str r0, [r1]
    EXPECT_EQ(bus.peek32(kEwram), 0x11223344u);
    cpu.R[1] = kEwram + 0x11;
    arm(0xE1C100B0);  // strh r0, [r1]
    EXPECT_EQ(bus.peek32(kEwram + 0x10), 0x00003344u);
    cpu.R[1] = kEwram + 0x23;
    arm(0xE5C10000);  // strb r0, [r1]
    EXPECT_EQ(bus.peek32(kEwram + 0x20), 0x44000000u);
}

TEST_F(StepTest, PostIndexedWithBaseAsDataRegister)
{
    bus.poke32(kEwram + 0x10, 0xABCD);
    cpu.R[1] = kEwram + 0x10;
    arm(0xE4911004);  // ldr r1, [r1], #4
    EXPECT_EQ(cpu.R[1], 0xABCDu);

    cpu.R[1] = kEwram + 0x20;
    arm(0xE4811004);  // str r1, [r1], #4
    EXPECT_EQ(bus.peek32(kEwram + 0x20), kEwram + 0x20);
    EXPECT_EQ(cpu.R[1], kEwram + 0x24);
}

TEST_F(StepTest, AddressingModesAndWriteback)
{
    bus.poke32(kEwram + 0x0C, 0x0C0C);
    bus.poke32(kEwram + 0x10, 0x1010);
    cpu.R[1] = kEwram + 0x10;
    arm(0xE5310004);  // ldr r0, [r1, #-4]!
    EXPECT_EQ(cpu.R[0], 0x0C0Cu);
    EXPECT_EQ(cpu.R[1], kEwram + 0x0C);

    cpu.R[1] = kEwram;
    cpu.R[2] = 4;
    arm(0xE7910102);  // ldr r0, [r1, r2, lsl #2]
    EXPECT_EQ(cpu.R[0], 0x1010u);
    EXPECT_EQ(cpu.R[1], kEwram);
}

TEST_F(StepTest, LoadIntoPcBranchesWithoutStateChange)
{
    bus.poke32(kEwram, 0x03000307);
    cpu.R[1] = kEwram;
    EXPECT_EQ(arm(0xE591F000), InterpResult::Branch);  // ldr pc, [r1]
    EXPECT_EQ(cpu.R[15], 0x03000304u);
    EXPECT_EQ(cpu.thumb, 0);
}

// ---------------------------------------------------------------------------
// Block transfers

TEST_F(StepTest, StoreMultipleAddressingModes)
{
    struct Case {
        const char* name;
        uint32_t raw;
        uint32_t first;  // offset of the lowest word from the base
        uint32_t final_base;
    };
    const uint32_t base = kEwram + 0x100;
    const Case cases[] = {
        {"ia", 0xE8800026, 0x100, base}, {"ia!", 0xE8A00026, 0x100, base + 12},
        {"ib", 0xE9800026, 0x104, base}, {"ib!", 0xE9A00026, 0x104, base + 12},
        {"da", 0xE8000026, 0xF8, base},  {"da!", 0xE8200026, 0xF8, base - 12},
        {"db", 0xE9000026, 0xF4, base},  {"db!", 0xE9200026, 0xF4, base - 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t off = 0xF0; off < 0x110; off += 4) bus.poke32(kEwram + off, 0);
        cpu.R[0] = base;
        cpu.R[1] = 0x11;
        cpu.R[2] = 0x22;
        cpu.R[5] = 0x55;
        EXPECT_EQ(arm(c.raw), InterpResult::Continue);
        EXPECT_EQ(bus.peek32(kEwram + c.first), 0x11u);
        EXPECT_EQ(bus.peek32(kEwram + c.first + 4), 0x22u);
        EXPECT_EQ(bus.peek32(kEwram + c.first + 8), 0x55u);
        EXPECT_EQ(cpu.R[0], c.final_base);
        // One non-sequential access, then sequential ones.
        std::vector<bool> seq;
        for (const auto& a : bus.log())
            if (a.op == BusOp::AccessCycles) seq.push_back(a.sequential);
        EXPECT_EQ(seq, (std::vector<bool>{false, true, true}));
        EXPECT_EQ(bus.count(BusOp::Write32), 3u);
    }
}

TEST_F(StepTest, LoadMultipleWithWriteback)
{
    bus.poke32(kEwram, 1);
    bus.poke32(kEwram + 4, 2);
    bus.poke32(kEwram + 8, 3);
    cpu.R[0] = kEwram;
    EXPECT_EQ(arm(0xE8B00026), InterpResult::Continue);  // ldmia r0!, {r1, r2, r5}
    EXPECT_EQ(cpu.R[1], 1u);
    EXPECT_EQ(cpu.R[2], 2u);
    EXPECT_EQ(cpu.R[5], 3u);
    EXPECT_EQ(cpu.R[0], kEwram + 12);
    EXPECT_EQ(bus.count(BusOp::Read32), 3u);
}

TEST_F(StepTest, BaseInRegisterList)
{
    // STMDB r1!, {r0, r1}: r1 is not the lowest register, so it stores the final base.
    cpu.R[0] = 0xAA;
    cpu.R[1] = kEwram + 0x10;
    arm(0xE9210003);
    EXPECT_EQ(bus.peek32(kEwram + 0x08), 0xAAu);
    EXPECT_EQ(bus.peek32(kEwram + 0x0C), kEwram + 0x08);
    EXPECT_EQ(cpu.R[1], kEwram + 0x08);

    // STMDB r1!, {r1, r2}: lowest register, stores the original base.
    cpu.R[1] = kEwram + 0x30;
    cpu.R[2] = 0xBB;
    arm(0xE9210006);
    EXPECT_EQ(bus.peek32(kEwram + 0x28), kEwram + 0x30);
    EXPECT_EQ(bus.peek32(kEwram + 0x2C), 0xBBu);
    EXPECT_EQ(cpu.R[1], kEwram + 0x28);

    // LDMIA r1!, {r0, r1}: the loaded value wins over the writeback.
    bus.poke32(kEwram + 0x40, 0x1234);
    bus.poke32(kEwram + 0x44, 0x5678);
    cpu.R[1] = kEwram + 0x40;
    arm(0xE8B10003);
    EXPECT_EQ(cpu.R[0], 0x1234u);
    EXPECT_EQ(cpu.R[1], 0x5678u);
}

TEST_F(StepTest, EmptyRegisterList)
{
    bus.poke32(kEwram, 0x03000201);
    cpu.R[0] = kEwram;
    EXPECT_EQ(arm(0xE8B00000), InterpResult::Branch);  // ldmia r0!, {}
    EXPECT_EQ(cpu.R[15], 0x03000200u);
    EXPECT_EQ(cpu.R[0], kEwram + 0x40);

    struct Case {
        const char* name;
        uint32_t raw;
        int32_t address_offset;
        int32_t base_offset;
    };
    const Case cases[] = {
        {"stmia r0!", 0xE8A00000, 0, 0x40},      {"stmib r0!", 0xE9A00000, 4, 0x40},
        {"stmda r0!", 0xE8200000, -0x3C, -0x40}, {"stmdb r0!", 0xE9200000, -0x40, -0x40},
        {"stmda r0", 0xE8000000, -0x3C, 0},
    };
    const uint32_t base = kEwram + 0x100;
    const uint32_t a = kIwram + 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.R[0] = base;
        EXPECT_EQ(arm(c.raw, a), InterpResult::Continue);
        const auto log = data_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].op, BusOp::Write32);
        EXPECT_EQ(log[0].addr, base + static_cast<uint32_t>(c.address_offset));
        EXPECT_EQ(log[0].value, a + 12);
        EXPECT_EQ(cpu.R[0], base + static_cast<uint32_t>(c.base_offset));
        EXPECT_EQ(cycles, 1u + 6u);  // one non-sequential EWRAM word
    }
}

// Thumb STMIA with an empty list stores its address + 6 whichever halfword of
// the word it sits in, and moves the base by 0x40.
TEST_F(StepTest, ThumbEmptyRegisterListStores)
{
    struct Case {
        const char* name;
        uint16_t raw;
        uint32_t addr;
        uint32_t stored;
    };
    const uint32_t base = kEwram + 0x100;
    const Case cases[] = {
        {"stmia r3!, {} at a word", 0xC300, kIwram + 0x100, kIwram + 0x106},
        {"stmia r3!, {} at word + 2", 0xC300, kIwram + 0x102, kIwram + 0x108},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.R[3] = base;
        EXPECT_EQ(thumb(c.raw, c.addr), InterpResult::Continue);
        const auto log = data_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].op, BusOp::Write32);
        EXPECT_EQ(log[0].addr, base);
        EXPECT_EQ(log[0].value, c.stored);
        EXPECT_EQ(cpu.R[3], base + 0x40);
        EXPECT_EQ(cpu.R[15], c.addr + 2);
    }
}

TEST_F(StepTest, LoadMultiplePcClearsOnlyBitZero)
{
    bus.poke32(kEwram, 0x03000103);
    cpu.R[0] = kEwram;
    EXPECT_EQ(arm(0xE8908000), InterpResult::Branch);  // ldmia r0, {pc}
    EXPECT_EQ(cpu.R[15], 0x03000102u);
    EXPECT_EQ(cpu.thumb, 0);
}

TEST_F(StepTest, LoadMultipleWithPcAndSBitRestoresCpsr)
{
    cpu = banked_state(kIrq);
    cpu.R[13] = kIwram + 0x7FA0;
    cpu.spsr_bank[2] = 0x3F;  // SYS, Thumb
    bus.poke32(kIwram + 0x7FA0, 0x1111);
    bus.poke32(kIwram + 0x7FA4, 0x08000201);
    EXPECT_EQ(arm(0xE8FD8001), InterpResult::ModeChange);  // ldmfd sp!, {r0, pc}^
    EXPECT_EQ(cpu.R[0], 0x1111u);
    EXPECT_EQ(cpu.R[15], 0x08000200u);
    EXPECT_EQ(cpu.mode, kSys);
    EXPECT_EQ(cpu.thumb, 1);
    // The writeback went to the IRQ stack pointer, not the restored mode's.
    EXPECT_EQ(cpu.r13_bank[2], kIwram + 0x7FA8);
    EXPECT_EQ(cpu.R[13], bank_value(kSys, 13));

    // In SYS mode the same instruction is an ordinary branch.
    cpu.R[13] = kIwram + 0x7FA0;
    EXPECT_EQ(arm(0xE8FD8001), InterpResult::Branch);
    EXPECT_EQ(cpu.mode, kSys);
    EXPECT_EQ(cpu.R[13], kIwram + 0x7FA8);
}

TEST_F(StepTest, BlockTransfersWithSBitUseTheUserBank)
{
    cpu = banked_state(kFiq);
    cpu.R[0] = kEwram;
    arm(0xE8C07F00);  // stmia r0, {r8-r14}^
    for (uint32_t n = 8; n <= 14; ++n) EXPECT_EQ(bus.peek32(kEwram + 4 * (n - 8)), bank_value(kUsr, n)) << n;

    for (uint32_t n = 8; n <= 14; ++n) bus.poke32(kEwram + 0x40 + 4 * (n - 8), 0x9900 + n);
    cpu.R[0] = kEwram + 0x40;
    EXPECT_EQ(arm(0xE8D07F00), InterpResult::Continue);  // ldmia r0, {r8-r14}^
    for (uint32_t n = 8; n <= 14; ++n) EXPECT_EQ(cpu.R[n], bank_value(kFiq, n)) << n;
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(cpu.r8_r12_usr[i], 0x9908 + i);
    EXPECT_EQ(cpu.r13_bank[0], 0x990Du);
    EXPECT_EQ(cpu.r14_bank[0], 0x990Eu);
    EXPECT_EQ(cpu.mode, kFiq);

    // From IRQ, r8-r12 are shared and only r13/r14 come from the user bank.
    cpu = banked_state(kIrq);
    cpu.R[0] = kEwram + 0x80;
    arm(0xE8C07F00);
    for (uint32_t n = 8; n <= 14; ++n) EXPECT_EQ(bus.peek32(kEwram + 0x80 + 4 * (n - 8)), bank_value(kUsr, n)) << n;
}

// ---------------------------------------------------------------------------
// Swaps and multiplies

TEST_F(StepTest, Swap)
{
    bus.poke32(kEwram, 0x44332211);
    cpu.R[1] = kEwram + 1;
    cpu.R[2] = 0x99;
    arm(0xE1010092);  // swp r0, r2, [r1]
    EXPECT_EQ(cpu.R[0], 0x11443322u);
    EXPECT_EQ(bus.peek32(kEwram), 0x99u);
    auto log = data_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].op, BusOp::Read32);
    EXPECT_EQ(log[0].addr, kEwram);
    EXPECT_EQ(log[1].op, BusOp::Write32);
    EXPECT_EQ(log[1].addr, kEwram);
    EXPECT_EQ(cycles, 2u + 2u * 6u);

    bus.poke32(kEwram, 0x44332211);
    cpu.R[1] = kEwram + 2;
    cpu.R[2] = 0x1AB;
    arm(0xE1410092);  // swpb r0, r2, [r1]
    EXPECT_EQ(cpu.R[0], 0x33u);
    EXPECT_EQ(bus.peek32(kEwram), 0x44AB2211u);
    EXPECT_EQ(cycles, 2u + 2u * 3u);

    bus.poke32(kEwram, 0x5555);
    cpu.R[0] = 0x6666;
    cpu.R[1] = kEwram;
    arm(0xE1010090);  // swp r0, r0, [r1]
    EXPECT_EQ(cpu.R[0], 0x5555u);
    EXPECT_EQ(bus.peek32(kEwram), 0x6666u);
}

TEST_F(StepTest, Multiplies)
{
    struct Case {
        const char* name;
        uint32_t raw;
        uint32_t rm, rs, lo, hi;    // r2, r3, r0, r1 before
        uint32_t want_lo, want_hi;  // r0, r1 after
        uint32_t cycles;            // in IWRAM: 1 + multiplier cycles
    };
    constexpr uint32_t umull = 0xE0810392, umlal = 0xE0A10392, smull = 0xE0C10392, smlal = 0xE0E10392;
    constexpr uint32_t mul = 0xE0000392, mla = 0xE0201392;
    const Case cases[] = {
        {"umull max", umull, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0x00000001, 0xFFFFFFFE, 1 + 4 + 1},
        {"umull small", umull, 2, 3, 7, 7, 6, 0, 1 + 1 + 1},
        {"umlal carries into the high word", umlal, 0x10, 0x100, 0xFFFFFFFF, 1, 0x00000FFF, 2, 1 + 2 + 2},
        {"smull negative", smull, 0xFFFFFFFE, 3, 0, 0, 0xFFFFFFFA, 0xFFFFFFFF, 1 + 1 + 1},
        {"smull large", smull, 0x7FFFFFFF, 0x80000000, 0, 0, 0x80000000, 0xC0000000, 1 + 4 + 1},
        {"smull small negative rs", smull, 2, 0xFFFFFF80, 0, 0, 0xFFFFFF00, 0xFFFFFFFF, 1 + 1 + 1},
        {"smlal to zero", smlal, 0xFFFFFFFF, 1, 1, 0, 0, 0, 1 + 1 + 2},
        {"mul low word", mul, 0x10000, 0x10000, 9, 0x77, 0, 0x77, 1 + 3},
        {"mla", mla, 3, 5, 9, 7, 22, 7, 1 + 1 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.R[2] = c.rm;
        cpu.R[3] = c.rs;
        cpu.R[0] = c.lo;
        cpu.R[1] = c.hi;
        EXPECT_EQ(arm(c.raw), InterpResult::Continue);
        EXPECT_EQ(cpu.R[0], c.want_lo);
        EXPECT_EQ(cpu.R[1], c.want_hi);
        EXPECT_EQ(cycles, c.cycles);
    }
}

TEST_F(StepTest, MultiplyFlags)
{
    cpu.flags = kFlagN | kFlagC | kFlagV;
    cpu.R[2] = 0;
    cpu.R[3] = 5;
    arm(0xE0910392);  // umulls r0, r1, r2, r3: zero product
    EXPECT_EQ(cpu.flags & kNzcv, nzcv(0, 1, 1, 1));

    cpu.flags = 0;
    cpu.R[2] = 0xFFFFFFFF;
    cpu.R[3] = 1;
    arm(0xE0D10392);  // smulls: -1
    EXPECT_EQ(cpu.flags & kNzcv, kFlagN);

    cpu.flags = kFlagZ;
    cpu.R[2] = 1;
    cpu.R[3] = 0;
    cpu.R[0] = 0;
    cpu.R[1] = 1;     // high word only: not zero
    arm(0xE0B10392);  // umlals
    EXPECT_EQ(cpu.flags & kNzcv, 0);
}

TEST_F(StepTest, ThumbMulTimesOnItsDestination)
{
    cpu.R[0] = 0x100;       // Rd, old value: 2 multiplier cycles
    cpu.R[1] = 0x01000000;  // Rs would take 4
    thumb(0x4348);          // muls r0, r1
    EXPECT_EQ(cpu.R[0], 0u);
    EXPECT_NE(cpu.flags & kFlagZ, 0);
    EXPECT_EQ(cycles, 1u + 2u);
}

// ---------------------------------------------------------------------------
// Records the interpreter does not execute

TEST_F(StepTest, UndefinedAndNotImplementedLeaveStateAlone)
{
    cpu.R[0] = 0x1234;
    const InterpCpuState before = cpu;
    EXPECT_EQ(arm(0xEE000000), InterpResult::Undefined);  // coprocessor space
    EXPECT_EQ(cycles, 1u);
    EXPECT_EQ(cpu.R[15], kIwram + 0x100);
    EXPECT_EQ(thumb(0xE800), InterpResult::Undefined);
    EXPECT_EQ(cycles, 1u);
    EXPECT_EQ(cpu.R[15], kIwram + 0x100);

    for (uint16_t op : {uint16_t(kOpBlx), uint16_t(kOpUnd), uint16_t(kOpCount)}) {
        SCOPED_TRACE(op);
        cpu = before;
        cpu.R[15] = kIwram + 0x100;
        DecodedInsn d;
        d.address = kIwram + 0x100;
        d.op = op;
        d.rm = 0;
        cycles = 99;
        EXPECT_EQ(interpreter_step(cpu, bus, d, &cycles), InterpResult::NotImplemented);
        EXPECT_EQ(cycles, 1u);
        EXPECT_EQ(cpu.R[15], kIwram + 0x100);
        EXPECT_EQ(cpu.R[0], 0x1234u);
    }
}

TEST_F(StepTest, SwiStaysPut)
{
    for (uint32_t a : {kIwram + 0x100, kRom + 0x100}) {
        EXPECT_EQ(arm(0xEF000012, a), InterpResult::Swi);
        EXPECT_EQ(cpu.R[15], a);
        EXPECT_EQ(cycles, a < kRom ? 3u : 3u + 5u);
    }
    EXPECT_EQ(thumb(0xDF12, kRom + 0x200), InterpResult::Swi);
    EXPECT_EQ(cpu.R[15], kRom + 0x200);
    EXPECT_EQ(cycles, 3u + 2u);
}

// ---------------------------------------------------------------------------
// Cost rule

constexpr uint32_t kTarget = 0xFFFF0001;  // stands for code base + 0x201

struct CostCase {
    const char* name;
    bool is_thumb;
    uint32_t raw;
    uint32_t r0, r1, r3;
    uint32_t iwram_cycles;
    uint32_t rom_cycles;
};

// ROM code at the reset wait states: ARM fetch 7 (N) / 5 (S), Thumb 4 / 2;
// EWRAM data 6 per word and 3 per halfword or byte, IWRAM 1.
const CostCase kCostCases[] = {
    {"add", false, 0xE0810002, 0, 0, 0, 1, 1 + 5},
    {"add, shift by register", false, 0xE0810312, 0, 0, 0, 2, 2 + 5},
    {"mov pc", false, 0xE1A0F000, kTarget, 0, 0, 3, 3 + 5 + 7 + 5},
    {"ldr ewram", false, 0xE5910000, 0, kEwram, 0, 8, 8 + 7},
    {"ldr rom data", false, 0xE5910000, 0, kRom + 0x4000, 0, 2 + 8, 2 + 8 + 7},
    {"ldr sram", false, 0xE5910000, 0, 0x0E000000, 0, 2 + 5, 2 + 5 + 7},
    {"ldr pc", false, 0xE591F000, 0, kEwram, 0, 10, 10 + 7 + 12},
    {"str", false, 0xE5810000, 0, kEwram, 0, 7, 7 + 7},
    {"strh", false, 0xE1C100B0, 0, kEwram, 0, 4, 4 + 7},
    {"ldrb", false, 0xE5D10000, 0, kEwram, 0, 5, 5 + 7},
    {"ldmia 3", false, 0xE8B0000E, kEwram, 0, 0, 2 + 18, 2 + 18 + 7},
    {"ldmia 3 + pc", false, 0xE8B0800E, kEwram, 0, 0, 2 + 24 + 2, 2 + 24 + 2 + 7 + 12},
    {"stmia 3", false, 0xE8800026, kEwram, 0, 0, 1 + 18, 1 + 18 + 7},
    {"swp", false, 0xE1010092, 0, kEwram, 0, 14, 14 + 5},
    {"mul, m = 2", false, 0xE0000392, 0, 0, 0x1234, 3, 3 + 7},
    {"umlal, m = 4 + 2", false, 0xE0A10392, 0, 0, 0x12345678, 7, 7 + 7},
    {"b", false, 0xEA00003E, 0, 0, 0, 3, 3 + 5 + 12},
    {"bl", false, 0xEB00003E, 0, 0, 0, 3, 3 + 5 + 12},
    {"bx to thumb", false, 0xE12FFF10, kTarget, 0, 0, 3, 3 + 5 + 4 + 2},
    {"mrs", false, 0xE10F0000, 0, 0, 0, 1, 1 + 5},
    {"msr flags", false, 0xE328F20F, 0, 0, 0, 1, 1 + 5},
    {"thumb add", true, 0x1888, 0, 0, 0, 1, 1 + 2},
    {"thumb ldr ewram", true, 0x6808, 0, kEwram, 0, 8, 8 + 4},
    {"thumb b", true, 0xE01E, 0, 0, 0, 3, 3 + 2 + 4 + 2},
    {"thumb push", true, 0xB510, 0, 0, 0, 1 + 2, 1 + 2 + 4},
    {"thumb pop pc", true, 0xBD00, 0, 0, 0, 2 + 1 + 2, 2 + 1 + 2 + 4 + 6},
    {"thumb bx to arm", true, 0x4700, kTarget - 1, 0, 0, 3, 3 + 2 + 7 + 5},
};

class CostTest : public StepTest, public ::testing::WithParamInterface<CostCase> {};

TEST_P(CostTest, IwramAndRom)
{
    const CostCase& c = GetParam();
    for (uint32_t base : {kIwram, kRom}) {
        SCOPED_TRACE(base == kIwram ? "IWRAM" : "ROM");
        auto resolve = [base](uint32_t v) { return v == kTarget ? base + 0x201 : v == kTarget - 1 ? base + 0x200 : v; };
        cpu = InterpCpuState{};
        cpu.mode = kSys;
        cpu.R[0] = resolve(c.r0);
        cpu.R[1] = resolve(c.r1);
        cpu.R[3] = resolve(c.r3);
        cpu.R[13] = kIwram + 0x7F00;
        for (uint32_t off = 0; off < 0x20; off += 4) {
            bus.poke32(kEwram + off, base + 0x201);
            bus.poke32(kIwram + 0x7F00 + off, base + 0x201);
        }
        const uint32_t addr = base + 0x1000;
        if (c.is_thumb)
            thumb(static_cast<uint16_t>(c.raw), addr);
        else
            arm(c.raw, addr);
        EXPECT_EQ(cycles, base == kIwram ? c.iwram_cycles : c.rom_cycles);
    }
}

INSTANTIATE_TEST_SUITE_P(Interp, CostTest, ::testing::ValuesIn(kCostCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST_F(StepTest, PrefetchCorrectionForDataBelowRom)
{
    struct Call {
        uint32_t cycles, pc;
        bool thumb;
    };
    std::vector<Call> calls;
    bus.set_prefetch_hook([&calls](uint32_t c, uint32_t pc, bool t) {
        calls.push_back({c, pc, t});
        return c - 1;
    });
    const uint32_t a = kRom + 0x100;

    struct Case {
        const char* name;
        bool is_thumb;
        uint32_t raw;
        uint32_t r0, r1;
        std::vector<uint32_t> inputs;  // cycles handed to prefetch_adjust
        uint32_t cycles;
    };
    const Case cases[] = {
        {"ldr: access + 1", false, 0xE5910000, 0, kEwram, {7}, 15 - 1},
        {"str: access", false, 0xE5810000, 0, kEwram, {6}, 14 - 1},
        {"ldr of rom data: none", false, 0xE5910000, 0, kRom + 0x4000, {}, 17},
        {"ldmia: sum + 1", false, 0xE8B0000E, kEwram, 0, {19}, 27 - 1},
        {"stmia: sum", false, 0xE8800026, kEwram, 0, {18}, 26 - 1},
        {"swp: twice", false, 0xE1010092, 0, kEwram, {7, 6}, 19 - 2},
        {"thumb ldr", true, 0x6808, 0, kEwram, {7}, 12 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        cpu.R[0] = c.r0;
        cpu.R[1] = c.r1;
        if (c.is_thumb)
            thumb(static_cast<uint16_t>(c.raw), a);
        else
            arm(c.raw, a);
        ASSERT_EQ(calls.size(), c.inputs.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].cycles, c.inputs[i]);
            EXPECT_EQ(calls[i].pc, a);
            EXPECT_EQ(calls[i].thumb, c.is_thumb);
        }
        EXPECT_EQ(cycles, c.cycles);
        cpu.thumb = 0;
        cpu.flags = 0;
    }

    // Multiplier cycles are corrected wherever the code runs.
    calls.clear();
    cpu.R[3] = 0x1234;
    arm(0xE0000392, kIwram + 0x100);  // mul r0, r2, r3: m = 2
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cycles, 2u);
    EXPECT_EQ(cycles, 1u + 2u - 1u);
}

TEST_F(StepTest, WithoutCyclesNoCostIsAsked)
{
    bus.poke32(kEwram, 0x77);
    cpu.R[1] = kEwram;
    const DecodedInsn d = decode_arm(0xE5910000, kRom + 0x100);  // ldr r0, [r1]
    cpu.R[15] = kRom + 0x100;
    EXPECT_EQ(interpreter_step(cpu, bus, d, nullptr), InterpResult::Continue);
    EXPECT_EQ(cpu.R[0], 0x77u);
    EXPECT_EQ(cpu.R[15], kRom + 0x104);
    ASSERT_EQ(bus.log().size(), 1u);
    EXPECT_EQ(bus.log()[0].op, BusOp::Read32);
}

// ---------------------------------------------------------------------------
// Assembled programs

struct Placement {
    const char* name;
    uint32_t base;
};

const Placement kPlacements[] = {{"iwram", kIwram}, {"rom", kRom}};

struct RunOutcome {
    InterpResult result = InterpResult::Continue;
    DecodedInsn last;
    uint64_t cycles = 0;
    size_t steps = 0;
};

// Fetches, decodes and steps until anything but Continue/Branch/ModeChange.
RunOutcome run(FlatBus& bus, InterpCpuState& cpu, size_t max_steps)
{
    RunOutcome out;
    while (out.steps < max_steps) {
        const uint32_t pc = cpu.R[15];
        out.last = cpu.thumb ? decode_thumb(bus.peek16(pc), pc) : decode_arm(bus.peek32(pc), pc);
        uint32_t c = 0;
        out.result = interpreter_step(cpu, bus, out.last, &c);
        out.cycles += c;
        ++out.steps;
        if (out.result != InterpResult::Continue && out.result != InterpResult::Branch &&
            out.result != InterpResult::ModeChange)
            break;
    }
    return out;
}

class SnippetTest : public ::testing::TestWithParam<Placement> {
protected:
    // Loads <name>_<placement>.bin at the placement's base and starts there.
    void load(const std::string& name, bool start_thumb)
    {
        const Placement& p = GetParam();
        const std::string path = std::string(OSTREL_SNIPPET_DIR) + "/" + name + "_" + p.name + ".bin";
        ASSERT_TRUE(bus.load_file(p.base, path)) << path;
        bus.set_logging(false);
        cpu.mode = kSys;
        cpu.R[15] = p.base;
        if (start_thumb) {
            cpu.thumb = 1;
            cpu.flags = kFlagT;
        }
    }

    // Runs to the closing SWI and checks its comment.
    RunOutcome finish(uint32_t swi_comment)
    {
        const RunOutcome out = run(bus, cpu, 10000);
        EXPECT_EQ(out.result, InterpResult::Swi);
        EXPECT_EQ(out.last.swi_comment, swi_comment);
        return out;
    }

    void check_results(const std::vector<uint32_t>& expected)
    {
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(bus.peek32(kEwram + 4 * static_cast<uint32_t>(i)), expected[i]) << "result " << i;
    }

    FlatBus bus;
    InterpCpuState cpu;
};

TEST_P(SnippetTest, ArmOperations)
{
    load("arm_ops", false);
    finish(0x42);
    check_results({
        0x00F000F0, 0xFF00FF00, 0xE100E100, 0x1EFF1F00, 0x00E100E0, 0x00E100E1, 0xE100E0FF,
        0x1EFF1EFF, 0x2,        0x5,        0x0,        0x2,  // tst teq cmp cmn flags
        0xFFF0FFF0, 0x0F0F0F0F, 0xF000F000, 0xF00FF00F,       // orr mov bic mvn
        0x55,       0,          0x77,       0,                // b bl bx
        0x80FF7F01, 0x7F,       0x00000001, 0x80FF,     0x00007F01, 0xFFFFFF80, 0xFFFF80FF,
        1,          0x02000104, 1,          0x02000100, 2,          3,          0x02000108,  // ldmib
        0x11223344, 0x99,       0x44,                                                        // swp swpb
        0x242D2080, 0x366176F8,                                                              // mul mla
        0x242D2080, 0x0B00EA4E, 0x485A4100, 0x1601D49C,                                      // umull umlal
        0x242D2080, 0xF8CC93D6, 0x485A4100, 0xF19927AC,                                      // smull smlal
        0xF000001F,                                                                          // mrs
    });
}

TEST_P(SnippetTest, ThumbOperations)
{
    load("thumb_ops", true);
    finish(0x24);
    EXPECT_EQ(cpu.thumb, 1);
    check_results({
        0x110,      0,          0x40000008, 0xF8000001, 0,          6, 0xFFFFFFFF,     // shifts
        0x80000014, 0x8000000E, 0x80000018, 0,          6,                             // add/sub
        200,        8,          300,        250,                                       // immediates
        0x80000000, 0x7F00FF11, 0x18,       0x10000002, 0xF0000002,                    // and eor lsl lsr asr
        0x80000015, 0x8000000D, 0x00FF00FF, 8,          0xFFFFFFFD, 8, 3,          9,  // adc sbc ror tst neg cmp cmn
        0xFF00FF11, 0x80000033, 0x7F00FF00, 0x00FF00FF,                                // orr mul bic mvn
        0x80000014, 2,                                                                 // high registers
        0x80000011, 0x11,       0x11,       0xFFFFFF80, 0xFFFF8000,                    // register offsets
        0xFF00FF00, 0xFF,       3,          0xFF00,                                    // immediate offsets
        3,          0x02000108, 0,          0x0200010C,                                // sp, address forms
        0x44,       0x55,       0x0200010C, 0x66,       0x44,                          // push/pop
        0,          0x44,       0x02000108,                                            // ldmia
        2,          2,          0,                                                     // branches, bl
    });
}

TEST_P(SnippetTest, BankedRegistersAcrossModeSwitches)
{
    load("banks", false);
    finish(0x33);
    std::vector<uint32_t> expected;
    auto dump = [&expected](uint8_t mode, bool spsr) {
        for (uint32_t n = 8; n <= 14; ++n) expected.push_back(bank_value(mode, n));
        if (spsr) expected.push_back((static_cast<uint32_t>(mode) << 24) | mode);
    };
    dump(kSys, false);
    dump(kUnd, true);
    dump(kAbt, true);
    dump(kSvc, true);
    dump(kIrq, true);
    dump(kFiq, true);
    dump(kUsr, false);  // stm^ from FIQ
    dump(kSys, false);
    dump(kUsr, false);
    expected.push_back(0xF00000D0);
    check_results(expected);

    EXPECT_EQ(cpu.mode, kUsr);
    const uint8_t bank_modes[6] = {kUsr, kFiq, kIrq, kSvc, kAbt, kUnd};
    for (int b = 1; b < 6; ++b) {
        EXPECT_EQ(cpu.r13_bank[b], bank_value(bank_modes[b], 13)) << b;
        EXPECT_EQ(cpu.r14_bank[b], bank_value(bank_modes[b], 14)) << b;
    }
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(cpu.r8_r12_fiq[i], bank_value(kFiq, 8 + i));
}

TEST_P(SnippetTest, LoopCycles)
{
    struct Case {
        const char* snippet;
        bool thumb;
        uint64_t iwram, rom;
    };
    // ARM, IWRAM: mov 1, literal ldr 3, mul 1+4, 3 x (ldr 8 + str 7 + subs 1),
    //   2 taken bne 3, last bne 1, swi 3.
    // ARM, ROM: mov 6, literal ldr 2+8+7, mul 1+4+7, 3 x (15 + 14 + 6),
    //   2 x (3+5+7+5), 5+1, 3+5.
    // Thumb, IWRAM: movs 1, literal ldr 3, movs 1, lsls 1, muls 1+2, loop as ARM.
    // Thumb, ROM: movs 3, literal ldr 2+8+4, movs 3, lsls 3, muls 1+2+4,
    //   3 x (12 + 11 + 3), 2 x (3+2+4+2), 2+1, 3+2.
    const Case cases[] = {
        {"cycles_arm", false, 1 + 3 + 5 + 3 * 16 + 2 * 3 + 1 + 3, 6 + 17 + 12 + 3 * 35 + 2 * 20 + 6 + 8},
        {"cycles_thumb", true, 1 + 3 + 1 + 1 + 3 + 3 * 16 + 2 * 3 + 1 + 3,
         3 + 14 + 3 + 3 + 7 + 3 * 26 + 2 * 11 + 3 + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snippet);
        bus = FlatBus{};
        cpu = InterpCpuState{};
        load(c.snippet, c.thumb);
        bus.poke32(kEwram, 0x5A5A);
        const RunOutcome out = finish(0);
        EXPECT_EQ(out.cycles, GetParam().base == kIwram ? c.iwram : c.rom);
        EXPECT_EQ(cpu.R[0], 0u);
        EXPECT_EQ(bus.peek32(kEwram + 4), 0x5A5Au);
    }
}

INSTANTIATE_TEST_SUITE_P(Interp, SnippetTest, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
