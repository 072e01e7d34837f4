#include "armv4t/disassembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "armv4t/decoder.h"

namespace armv4t {
namespace {

struct LineCase {
    uint32_t raw;
    uint32_t address;
    const char* line;
};

// clang-format off
const LineCase kArmLines[] = {
    {0xEA00002E, 0x08000000, "08000000 A b 0x080000c0"},
    {0xEBFFFFFC, 0x08000000, "08000000 A bl 0x07fffff8"},
    {0x0A000000, 0x08000000, "08000000 A beq 0x08000008"},
    {0xE12FFF1E, 0x03000010, "03000010 A bx r14"},
    {0xEF123456, 0x00000008, "00000008 A swi #0x123456"},
    {0xE8BD8070, 0x08000000, "08000000 A ldm r13!,{r4,r5,r6,r15}"},
    {0xE92D4070, 0x08000000, "08000000 A stm r13!,{r4,r5,r6,r14}"},
    {0xE8900000, 0x08000000, "08000000 A ldm r0,{}"},
    {0xE8D10004, 0x08000000, "08000000 A ldm r1^,{r2}"},
    {0xE8F0FFFF, 0x08000000, "08000000 A ldm r0!^,{r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,r13,r14,r15}"},
    {0xE0000291, 0x08000000, "08000000 A mul r0,r1,r2"},
    {0xE0336594, 0x08000000, "08000000 A mlas r3,r4,r5,r6"},
    {0xE0810392, 0x08000000, "08000000 A umull raw=0xe0810392"},
    {0xE0B54796, 0x08000000, "08000000 A umlals raw=0xe0b54796"},
    {0xE0C10392, 0x08000000, "08000000 A smull raw=0xe0c10392"},
    {0xE0E98B9A, 0x08000000, "08000000 A smlal raw=0xe0e98b9a"},
    {0xE1020091, 0x08000000, "08000000 A swp raw=0xe1020091"},
    {0xE1453094, 0x08000000, "08000000 A swpb raw=0xe1453094"},
    {0xE1D103B4, 0x08000000, "08000000 A ldrh r0,[r1,#0x34]"},
    {0xE12320B4, 0x08000000, "08000000 A strh r2,[r3,-r4]!"},
    {0xE05100D3, 0x08000000, "08000000 A ldrsb r0,[r1],#-0x3"},
    {0xE19650F7, 0x08000000, "08000000 A ldrsh r5,[r6,+r7]"},
    {0xE10F0000, 0x08000000, "08000000 A mrs r0,cpsr"},
    {0xE14F1000, 0x08000000, "08000000 A mrs r1,spsr"},
    {0xE129F000, 0x08000000, "08000000 A msr cpsr_cf,r0"},
    {0xE12FF000, 0x08000000, "08000000 A msr cpsr_cxsf,r0"},
    {0xE368F20F, 0x08000000, "08000000 A msr spsr_f,#0xf0000000"},
    {0xE0010002, 0x08000000, "08000000 A and r0,r1,r2"},
    {0xE23100FF, 0x08000000, "08000000 A eors r0,r1,#0xff"},
    {0xE0432184, 0x08000000, "08000000 A sub r2,r3,r4,lsl #3"},
    {0xE2610000, 0x08000000, "08000000 A rsb r0,r1,#0x0"},
    {0xE0810312, 0x08000000, "08000000 A add r0,r1,r2,lsl r3"},
    {0xE0A10FC2, 0x08000000, "08000000 A adc r0,r1,r2,asr #31"},
    {0xE0C10472, 0x08000000, "08000000 A sbc r0,r1,r2,ror r4"},
    {0xE2E10FFF, 0x08000000, "08000000 A rsc r0,r1,#0x3fc"},
    {0xE3100001, 0x08000000, "08000000 A tsts r0,#0x1"},
    {0xE1300001, 0x08000000, "08000000 A teqs r0,r1"},
    {0xE1500001, 0x08000000, "08000000 A cmps r0,r1"},
    {0xE3700004, 0x08000000, "08000000 A cmns r0,#0x4"},
    {0xE18100A2, 0x08000000, "08000000 A orr r0,r1,r2,lsr #1"},
    {0xE1A0F00E, 0x08000000, "08000000 A mov r15,r14"},
    {0xE1B00061, 0x08000000, "08000000 A movs r0,r1,rrx"},
    {0xE1A00021, 0x08000000, "08000000 A mov r0,r1,lsr #0"},
    {0x11B00001, 0x08000000, "08000000 A movnes r0,r1"},
    {0xE3C00102, 0x08000000, "08000000 A bic r0,r0,#0x80000000"},
    {0xE3E00000, 0x08000000, "08000000 A mvn r0,#0x0"},
    {0xE5310004, 0x08000000, "08000000 A ldr r0,[r1,#-0x4]!"},
    {0xE4910004, 0x08000000, "08000000 A ldr r0,[r1],#0x4"},
    {0xE5910000, 0x08000000, "08000000 A ldr r0,[r1]"},
    {0xE7110102, 0x08000000, "08000000 A ldr r0,[r1,-r2]"},
    {0xE6410042, 0x08000000, "08000000 A strb r0,[r1],-r2"},
    {0xE5D10001, 0x08000000, "08000000 A ldrb r0,[r1,#0x1]"},
    {0xE5A10000, 0x08000000, "08000000 A str r0,[r1]!"},
    {0x15910000, 0x08000000, "08000000 A ldrne r0,[r1]"},
    {0xE6000010, 0x08000000, "08000000 A UND raw=0xe6000010"},
    {0x0E000000, 0x08000000, "08000000 A UNDeq raw=0x0e000000"},
};

const LineCase kThumbLines[] = {
    {0x2000, 0x080000C0, "080000c0 T movs r0,#0x0"},
    {0x0148, 0x08000000, "08000000 T movs r0,r1,lsl #5"},
    {0x081A, 0x08000000, "08000000 T movs r2,r3,lsr #0"},
    {0x1888, 0x08000000, "08000000 T adds r0,r1,r2"},
    {0x1E5A, 0x08000000, "08000000 T subs r2,r3,#0x1"},
    {0x409A, 0x08000000, "08000000 T movs r2,r2,lsl r3"},
    {0x4248, 0x08000000, "08000000 T rsbs r0,r1,#0x0"},
    {0x4348, 0x08000000, "08000000 T muls r0,r0,r1"},
    {0x4770, 0x08000000, "08000000 T bx r14"},
    {0x4488, 0x08000000, "08000000 T add r8,r8,r1"},
    {0x4548, 0x08000000, "08000000 T cmps r0,r9"},
    {0x4803, 0x08000000, "08000000 T ldr r0,[r15,#0xc]"},
    {0x5088, 0x08000000, "08000000 T str r0,[r1,+r2]"},
    {0x5E88, 0x08000000, "08000000 T ldrsh r0,[r1,+r2]"},
    {0x6800, 0x08000000, "08000000 T ldr r0,[r0]"},
    {0x8048, 0x08000000, "08000000 T strh r0,[r1,#0x2]"},
    {0xA002, 0x08000000, "08000000 T add r0,r15,#0x8"},
    {0xB0FF, 0x08000000, "08000000 T sub r13,r13,#0x1fc"},
    {0xB530, 0x08000000, "08000000 T stm r13!,{r4,r5,r14}"},
    {0xBD10, 0x08000000, "08000000 T ldm r13!,{r4,r15}"},
    {0xC800, 0x08000000, "08000000 T ldm r0!,{}"},
    {0xDF12, 0x08000000, "08000000 T swi #0x12"},
    {0xD002, 0x08000000, "08000000 T beq 0x08000008"},
    {0xDE00, 0x08000000, "08000000 T b 0x08000004"},
    {0xF001, 0x08000000, "08000000 T bl.hi 0x08001004"},
    {0xFFFF, 0x08000002, "08000002 T bl.lo 0x00000000"},
    {0xE800, 0x08000100, "08000100 T UND raw=0x0000e800"},
    {0xBE00, 0x08000000, "08000000 T UND raw=0x0000be00"},
};
// clang-format on

TEST(Disassembler, ArmLines)
{
    for (const LineCase& c : kArmLines) {
        EXPECT_EQ(disassemble_insn(decode_arm(c.raw, c.address)), c.line) << std::hex << c.raw;
    }
}

TEST(Disassembler, ThumbLines)
{
    for (const LineCase& c : kThumbLines) {
        EXPECT_EQ(disassemble_insn(decode_thumb(static_cast<uint16_t>(c.raw), c.address)), c.line) << std::hex << c.raw;
    }
}

TEST(Disassembler, RecordsNoDecoderProduces)
{
    DecodedInsn blx;
    blx.op = kOpBlx;
    blx.rm = 3;
    EXPECT_EQ(disassemble_insn(blx), "00000000 A blx r3");

    DecodedInsn unknown;
    unknown.op = 50;
    unknown.raw = 0x1234;
    unknown.cond = 20;
    EXPECT_EQ(disassemble_insn(unknown), "00000000 A ??? raw=0x00001234");
}

Operand2 reg_operand(uint8_t reg, uint8_t type, uint8_t amount, bool by_reg)
{
    Operand2 op;
    op.is_reg = true;
    op.reg.reg = reg;
    op.reg.shift_type = type;
    op.reg.amount = amount;
    op.reg.by_reg = by_reg;
    return op;
}

TEST(FormatOperand2, ImmediatesAndShiftedRegisters)
{
    struct Row {
        Operand2 op2;
        const char* text;
    };
    Operand2 imm_zero;
    Operand2 imm_high;
    imm_high.imm = 0xFF000000;
    imm_high.imm_carry = 1;
    const Row rows[] = {
        {imm_zero, "#0x0"},
        {imm_high, "#0xff000000"},
        {reg_operand(3, kShiftLsl, 0, false), "r3"},
        {reg_operand(3, kShiftLsl, 0, true), "r3,lsl r0"},
        {reg_operand(3, kShiftLsl, 31, false), "r3,lsl #31"},
        {reg_operand(12, kShiftAsr, 0, false), "r12,asr #0"},
        {reg_operand(3, kShiftRor, 4, false), "r3,ror #4"},
        {reg_operand(3, kShiftRor, 15, true), "r3,ror r15"},
        {reg_operand(3, kShiftRrx, 0, false), "r3,rrx"},
        {reg_operand(3, 7, 2, false), "r3,? #2"},
    };
    for (const Row& r : rows) {
        std::string out = "x:";
        format_operand2(out, r.op2);
        EXPECT_EQ(out, std::string("x:") + r.text);
    }
}

TEST(Disassembler, EveryThumbHalfwordGivesOneLineWithItsHeader)
{
    for (uint32_t hw = 0; hw <= 0xFFFF; ++hw) {
        const DecodedInsn d = decode_thumb(static_cast<uint16_t>(hw), 0x03007F00);
        const std::string line = disassemble_insn(d);
        const std::string head =
            std::string("03007f00 T ") + op_name(d.op) + cond_name(d.cond) + (d.set_flags ? "s" : "") + " ";
        ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
        ASSERT_GT(line.size(), head.size()) << line;
        ASSERT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace armv4t
