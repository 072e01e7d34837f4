// Single data transfer lowering: addressing forms, widths, writeback, R15.
#include "armv4t/arm_codegen/lower_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowering_test_support.h"

namespace {

using armv4t::decode_arm;
using armv4t::decode_thumb;
using armv4t::DecodedInsn;
using namespace lowering_test;

// Lowers single loads and stores to C++ text and checks how the address, the memory access and the
// register updates are written and ordered. Opcodes are decoded, in a few cases edited by hand to
// reach a field combination directly, and passed to emit_single_transfer through lower;
// conditional forms go through emit_insn instead. The generated steps build on each other: base
// and offset give _ea and _post, the guest access uses _ea, and writeback stores one of the two.
// Tables of LineCase rows go through expect_cases, which looks for chosen lines in order, while
// the golden cases compare the complete output.
std::string lower(const DecodedInsn& insn)
{
    return lower_with(ostrel::emit_single_transfer, insn);
}

// The default address matters to callers, since their expected strings contain the suffix 03000000
// and the matching address argument.
std::string lower_arm(uint32_t raw, uint32_t address = 0x03000000)
{
    return lower(decode_arm(raw, address));
}

// Base and destination are both r0, which works because the base is copied to a local before the
// load replaces it. A zero offset is still written out, and _post is declared although this form
// has no writeback. The final 1u marks Thumb state.
TEST(LowerTransferGolden, ThumbLdrbImmediate)
{
    const DecodedInsn insn = decode_thumb(0x7800, 0x080B203A);  // ldrb r0, [r0, #0]
    EXPECT_EQ(lines_of(lower(insn)), indented({
                                         "uint32_t _base_080B203A = g_cpu.R[0];",
                                         "uint32_t _off_080B203A;",
                                         "_off_080B203A = 0x00000000u;",
                                         "uint32_t _ea_080B203A = _base_080B203A + _off_080B203A;",
                                         "uint32_t _post_080B203A = _base_080B203A + _off_080B203A;",
                                         "uint32_t _v_080B203A;",
                                         "_v_080B203A = guest_load_u8(&_cyc_080B203A, _ea_080B203A, 0x080B203Au, 1u);",
                                         "g_cpu.R[0] = _v_080B203A;",
                                     }));
}

// A loaded value of 0x08000201 must continue at 0x08000200. The order of the last lines matters:
// refill cycles are added before runtime_tick charges the total, and the tick comes before the
// dispatch because the function returns right after it. Cycles added later would not be charged.
TEST(LowerTransferGolden, LoadIntoR15ClearsBitZeroAndLeaves)
{
    const DecodedInsn insn = decode_arm(0xE591F000, 0x08000100);  // ldr pc, [r1]
    EXPECT_EQ(lines_of(lower(insn)),
              indented({
                  "uint32_t _base_08000100 = g_cpu.R[1];",
                  "uint32_t _off_08000100;",
                  "_off_08000100 = 0x00000000u;",
                  "uint32_t _ea_08000100 = _base_08000100 + _off_08000100;",
                  "uint32_t _post_08000100 = _base_08000100 + _off_08000100;",
                  "uint32_t _v_08000100;",
                  "{ uint32_t _w = guest_load_u32(&_cyc_08000100, _ea_08000100 & ~3u, 0x08000100u, 0u); "
                  "uint32_t _rot = (_ea_08000100 & 3u) * 8u; "
                  "_v_08000100 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }",
                  "g_cpu.R[15] = _v_08000100 & ~1u;",
                  "_cyc_08000100 += runtime_refill_cycles(_v_08000100 & ~1u, 0u);",
                  "runtime_tick(_cyc_08000100);",
                  "runtime_dispatch(_v_08000100 & ~1u);",
                  "return;",
              }));
}

// One table row: an opcode, where it is placed, and the output lines the row is about. raw has
// room for an ARM opcode; a Thumb row uses its low 16 bits.
struct LineCase {
    const char* what;
    bool thumb;
    uint32_t raw;
    uint32_t address;
    std::vector<std::string> lines;  // in order, each with the four-space indent added
};

// Because the rows list selected lines, a pass says nothing about further lines in the output.
// Callers that need something to be absent check it with lacks_fragment. The label is printed on a
// mismatch, and the loop then goes on to the next row.
void expect_cases(const std::vector<LineCase>& cases)
{
    for (const LineCase& c : cases) {
        const DecodedInsn insn =
            c.thumb ? decode_thumb(static_cast<uint16_t>(c.raw), c.address) : decode_arm(c.raw, c.address);
        EXPECT_TRUE(has_lines_in_order(lower(insn), indented(c.lines))) << c.what;
    }
}

TEST(LowerTransferBase, ProgramCounterBases)
{
    // Thumb reads R15 as the address plus 4 and rounds it down to a word. From 0x080B2038 that
    // gives 0x080B203C, and from 0x080B203A it gives 0x080B203E & ~3 = 0x080B203C too, so both
    // loads share one base. ARM reads R15 as the address plus 8 without rounding: 0x08000100
    // becomes 0x08000108. In the Thumb forms with a word-scaled immediate, a field of 1 means an
    // offset of 4.
    expect_cases({
        {"Thumb PC-relative load, word-aligned address",
         true,
         0x4801,
         0x080B2038,
         {"uint32_t _base_080B2038 = 0x080B203Cu & ~3u;", "_off_080B2038 = 0x00000004u;",
          "{ uint32_t _w = guest_load_u32(&_cyc_080B2038, _ea_080B2038 & ~3u, 0x080B2038u, 1u); "
          "uint32_t _rot = (_ea_080B2038 & 3u) * 8u; "
          "_v_080B2038 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }"}},
        {"Thumb PC-relative load at an address ending in 2",
         true,
         0x4801,
         0x080B203A,
         {"uint32_t _base_080B203A = 0x080B203Eu & ~3u;"}},
        {"ARM base R15 is address + 8 unmasked",
         false,
         0xE59F0008,
         0x08000100,
         {"uint32_t _base_08000100 = 0x08000108u;", "_off_08000100 = 0x00000008u;"}},
        {"ARM register offset R15 is address + 8",
         false,
         0xE791000F,
         0x08000100,
         {"uint32_t _base_08000100 = g_cpu.R[1];", "uint32_t _morm_08000100 = 0x08000108u;",
          "_off_08000100 = _morm_08000100;"}},
        {"Thumb register offset",
         true,
         0x5888,
         0x03000010,
         {"uint32_t _base_03000010 = g_cpu.R[1];", "uint32_t _off_03000010;", "uint32_t _morm_03000010 = g_cpu.R[2];",
          "_off_03000010 = _morm_03000010;"}},
        {"Thumb SP-relative store scales the offset",
         true,
         0x9001,
         0x03000010,
         {"uint32_t _base_03000010 = g_cpu.R[13];", "_off_03000010 = 0x00000004u;"}},
    });
    // The Thumb mask applies to R15 only.
    EXPECT_TRUE(lacks_fragment(lower(decode_thumb(0x5888, 0x03000010)), "& ~3u;"));
}

// ldr r0, [r1, r2, <shift> #amount]
uint32_t ldr_shifted(uint32_t type, uint32_t amount)
{
    // type runs from 0 to 3 for LSL, LSR, ASR and ROR, and amount from 0 to 31. Neither is masked:
    // an amount of 32 would set bit 12 and change the destination register instead of the shift.
    return 0xE7910002u | (amount << 7) | (type << 5);
}

TEST(LowerTransferOffset, EveryShiftForm)
{
    const std::string m = "_morm_03000000";
    struct ShiftCase {
        const char* what;
        uint32_t raw;
        std::string line;
    };
    // An amount of 0 has a special meaning for three of the four types, and those rows avoid a C++
    // shift by 32, which is undefined. LSR gives 0, ASR fills the word with the sign bit, and RRX
    // puts the carry in bit 31 above the value shifted right by one. Ordinary rotations combine
    // two shifts that add up to 32, as in 8 and 24.
    const ShiftCase cases[] = {
        {"LSL #0", ldr_shifted(0, 0), "_off_03000000 = " + m + ";"},
        {"LSL #5", ldr_shifted(0, 5), "_off_03000000 = " + m + " << 5;"},
        {"LSL #31", ldr_shifted(0, 31), "_off_03000000 = " + m + " << 31;"},
        {"LSR #0 means LSR #32", ldr_shifted(1, 0), "_off_03000000 = 0u;"},
        {"LSR #3", ldr_shifted(1, 3), "_off_03000000 = " + m + " >> 3;"},
        {"ASR #0 means ASR #32", ldr_shifted(2, 0), "_off_03000000 = (" + m + " & 0x80000000u) ? 0xFFFFFFFFu : 0u;"},
        {"ASR #7", ldr_shifted(2, 7), "_off_03000000 = (uint32_t)((int32_t)" + m + " >> 7);"},
        {"ROR #0 means RRX", ldr_shifted(3, 0), "_off_03000000 = (" + m + " >> 1) | (cpsr_c() << 31);"},
        {"ROR #8", ldr_shifted(3, 8), "_off_03000000 = (" + m + " >> 8) | (" + m + " << 24);"},
        {"ROR #1", ldr_shifted(3, 1), "_off_03000000 = (" + m + " >> 1) | (" + m + " << 31);"},
    };
    for (const ShiftCase& c : cases) {
        const std::string text = lower_arm(c.raw);
        // The register is copied to _morm before the shift, since the rotate and RRX forms need
        // its value more than once or next to the carry.
        EXPECT_TRUE(has_lines_in_order(text, {"    uint32_t _morm_03000000 = g_cpu.R[2];", "    " + c.line})) << c.what;
        // The offset shift never touches the carry flag.
        EXPECT_TRUE(lacks_fragment(text, "arm_shift_")) << c.what;
        // RRX does read the carry, but through cpsr_c(), so this fragment stays absent from that
        // row as well.
        EXPECT_TRUE(lacks_fragment(text, "g_cpu.cpsr")) << c.what;
    }

    // RRX written as its own shift type, whatever the amount field holds.
    DecodedInsn rrx = decode_arm(ldr_shifted(0, 0), 0x03000000);
    // Editing the decoded fields makes the case independent of how the decoder represents ROR #0.
    // The amount of 5 must not show up in the result, because RRX shifts by exactly one.
    rrx.offset_reg.shift_type = armv4t::kShiftRrx;
    rrx.offset_reg.amount = 5;
    EXPECT_TRUE(has_line(lower(rrx), "    _off_03000000 = (" + m + " >> 1) | (cpsr_c() << 31);"));
}

TEST(LowerTransferAddressing, IndexingAndWriteback)
{
    // _ea is the address used for the access and _post the moved base. They are equal when the
    // offset is applied first; in post-indexed forms _ea is the untouched base.
    const std::string ea_plus = "uint32_t _ea_03000000 = _base_03000000 + _off_03000000;";
    const std::string ea_minus = "uint32_t _ea_03000000 = _base_03000000 - _off_03000000;";
    const std::string ea_base = "uint32_t _ea_03000000 = _base_03000000;";
    const std::string post_plus = "uint32_t _post_03000000 = _base_03000000 + _off_03000000;";
    const std::string post_minus = "uint32_t _post_03000000 = _base_03000000 - _off_03000000;";
    // With r1 = 0x100 and an offset of 4, the pre-indexed load reads 0x104 and leaves r1 at 0x104,
    // while the post-indexed one going down reads 0x100 and leaves 0xFC. Loads write the base back
    // before the destination register, stores after the memory write. The guard 1u != 0u compares
    // the base register's number with the destination's.
    expect_cases({
        {"pre-indexed up with writeback",
         false,
         0xE5B10004,
         0x03000000,
         {ea_plus, post_plus, "if (1u != 0u) g_cpu.R[1] = _ea_03000000;", "g_cpu.R[0] = _v_03000000;"}},
        {"post-indexed down",
         false,
         0xE4110004,
         0x03000000,
         {ea_base, post_minus, "if (1u != 0u) g_cpu.R[1] = _post_03000000;", "g_cpu.R[0] = _v_03000000;"}},
        {"store post-indexed up",
         false,
         0xE4810004,
         0x03000000,
         {ea_base, post_plus, "guest_store_u32(&_cyc_03000000, _ea_03000000, g_cpu.R[0], 0x03000000u, 0u);",
          "g_cpu.R[1] = _post_03000000;"}},
        {"store pre-indexed with writeback",
         false,
         0xE5A10004,
         0x03000000,
         {ea_plus, "guest_store_u32(&_cyc_03000000, _ea_03000000, g_cpu.R[0], 0x03000000u, 0u);",
          "g_cpu.R[1] = _ea_03000000;"}},
        {"halfword post-indexed immediate",
         false,
         0xE0D100B2,
         0x03000000,
         {"_off_03000000 = 0x00000002u;", ea_base, post_plus, "if (1u != 0u) g_cpu.R[1] = _post_03000000;"}},
        {"halfword register offset",
         false,
         0xE19100B2,
         0x03000000,
         {"uint32_t _morm_03000000 = g_cpu.R[2];", "_off_03000000 = _morm_03000000;", ea_plus}},
    });

    // Pre-indexed without W: the post value is still declared, nothing is written back.
    const std::string plain = lower_arm(0xE5110004);  // ldr r0, [r1, #-4]
    EXPECT_TRUE(has_lines_in_order(plain, {"    " + ea_minus, "    " + post_minus}));
    // The fragment includes the equals sign, so reading r1 as the base does not match; an
    // assignment to it would.
    EXPECT_TRUE(lacks_fragment(plain, "g_cpu.R[1] ="));

    // Post-indexed always writes back, with or without the W bit.
    DecodedInsn load = decode_arm(0xE4110004, 0x03000000);
    // Clearing the flag by hand covers the combination directly, whatever value the decoder gives
    // it for a post-indexed opcode.
    load.xfer_writeback = false;
    EXPECT_TRUE(has_line(lower(load), "    if (1u != 0u) g_cpu.R[1] = _post_03000000;"));
    DecodedInsn store = decode_arm(0xE4810004, 0x03000000);
    store.xfer_writeback = false;
    // A store has no guard on its writeback, since no loaded value competes for the base register.
    EXPECT_TRUE(has_line(lower(store), "    g_cpu.R[1] = _post_03000000;"));
}

TEST(LowerTransferAddressing, BaseEqualToTransferRegister)
{
    // ldr r1, [r1, #4]!: writeback first, then the loaded value wins.
    const std::string load = lower_arm(0xE5B11004);
    // The guard 1u != 1u is false, so the writeback line has no effect when the generated code
    // runs. With r1 = 0x100, r1 ends up with the word read from 0x104, not with 0x104 itself.
    EXPECT_TRUE(
        has_lines_in_order(load, {"    if (1u != 1u) g_cpu.R[1] = _ea_03000000;", "    g_cpu.R[1] = _v_03000000;"}));
    // str r1, [r1, #4]!: the old base is stored, then the base moves.
    const std::string store = lower_arm(0xE5A11004);
    // With r1 = 0x100 the value 0x100 goes to address 0x104, and r1 becomes 0x104 afterwards.
    // Writing back first would store the new base instead.
    EXPECT_TRUE(
        has_lines_in_order(store, {"    guest_store_u32(&_cyc_03000000, _ea_03000000, g_cpu.R[1], 0x03000000u, 0u);",
                                   "    g_cpu.R[1] = _ea_03000000;"}));
}

TEST(LowerTransferLoads, ReadLinesByWidthAndSign)
{
    const std::string ea = "_ea_03000000";
    const std::string v = "_v_03000000";
    // Every load passes the cycle variable, then the instruction's address and state.
    const auto call = [](const std::string& fn, const std::string& address) {
        // The closing 0u is the ARM state flag, which is why the Thumb row below spells out its
        // call instead of using this helper.
        return fn + "(&_cyc_03000000, " + address + ", 0x03000000u, 0u)";
    };
    // Unaligned reads use the aligned address and then rotate. At an address ending in 2, the word
    // 0x44332211 becomes 0x22114433; at an odd address, the halfword 0x2211 becomes 0x11000022.
    // The signed forms narrow first and then widen, so the byte 0x80 turns into 0xFFFFFF80. LDRSH
    // needs no address mask, because its halfword branch is reached only when bit 0 is clear.
    expect_cases({
        {"ldr rotates an unaligned word",
         false,
         0xE5910000,
         0x03000000,
         {"uint32_t _v_03000000;",
          "{ uint32_t _w = " + call("guest_load_u32", ea + " & ~3u") + "; uint32_t _rot = (" + ea + " & 3u) * 8u; " +
              v + " = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }",
          "g_cpu.R[0] = " + v + ";"}},
        {"ldrb", false, 0xE5D10000, 0x03000000, {v + " = " + call("guest_load_u8", ea) + ";"}},
        {"ldrh rotates an odd halfword",
         false,
         0xE1D100B2,
         0x03000000,
         {"{ uint32_t _h = " + call("guest_load_u16", ea + " & ~1u") + "; if (" + ea + " & 1u) " + v +
          " = ((_h >> 8) | (_h << 24)); else " + v + " = _h; }"}},
        {"ldrsb",
         false,
         0xE1D100D2,
         0x03000000,
         {v + " = (uint32_t)(int32_t)(int8_t)" + call("guest_load_u8", ea) + ";"}},
        {"ldrsh reads the signed byte at an odd address",
         false,
         0xE1D100F2,
         0x03000000,
         {"if (" + ea + " & 1u) " + v + " = (uint32_t)(int32_t)(int8_t)" + call("guest_load_u8", ea) + ";",
          "else " + v + " = (uint32_t)(int32_t)(int16_t)" + call("guest_load_u16", ea) + ";"}},
        {"Thumb ldrsh with a register offset",
         true,
         0x5E88,
         0x03000000,
         {"uint32_t _morm_03000000 = g_cpu.R[2];", "if (" + ea + " & 1u) " + v +
                                                       " = (uint32_t)(int32_t)(int8_t)guest_load_u8(&_cyc_03000000, " +
                                                       ea + ", 0x03000000u, 1u);"}},
    });
    // The access charges its own cycles: no cost lines, no trace line.
    const std::string text = lower_arm(0xE5910000);
    EXPECT_TRUE(lacks_fragment(text, "runtime_mem_cycles"));
    EXPECT_TRUE(lacks_fragment(text, "runtime_prefetch_adjust"));
    EXPECT_TRUE(lacks_fragment(text, "runtime_trace"));
}

TEST(LowerTransferStores, OneCallByWidth)
{
    const auto call = [](const std::string& fn, const std::string& value) {
        return fn + "(&_cyc_03000000, _ea_03000000, " + value + ", 0x03000000u, 0u);";
    };
    // Stores hand over the address unmasked and the full register even for bytes and halfwords, so
    // the generated line does no aligning or narrowing itself. Storing R15 uses a constant 12 past
    // the instruction, 0x03000000 + 12 = 0x0300000C, while R15 as a base is only 8 past it.
    expect_cases({
        {"str", false, 0xE5810000, 0x03000000, {call("guest_store_u32", "g_cpu.R[0]")}},
        {"strb", false, 0xE5C10000, 0x03000000, {call("guest_store_u8", "g_cpu.R[0]")}},
        {"strh", false, 0xE1C100B2, 0x03000000, {call("guest_store_u16", "g_cpu.R[0]")}},
        {"str of R15 stores the address plus 12",
         false,
         0xE581F000,
         0x03000000,
         {call("guest_store_u32", "0x0300000Cu")}},
        {"Thumb strb with a register offset",
         true,
         0x5488,
         0x03000000,
         {"guest_store_u8(&_cyc_03000000, _ea_03000000, g_cpu.R[0], 0x03000000u, 1u);"}},
    });
    // A store reads nothing and writes no register; its trace event is the runtime's.
    const std::string text = lower_arm(0xE5810000);
    EXPECT_TRUE(lacks_fragment(text, "guest_load"));
    // The _v temporary belongs to loads, so finding its prefix here would mean load code had
    // leaked into a store.
    EXPECT_TRUE(lacks_fragment(text, "_v_"));
    EXPECT_TRUE(lacks_fragment(text, "runtime_trace"));
}

TEST(LowerTransferFrame, ConditionalTransferInsideTheTest)
{
    // ldreq r0, [r1] in ROM through the instruction emitter.
    const std::string block = ostrel::emit_insn(decode_arm(0x05910000, 0x08000100), ostrel::EmitContext{});
    // The transfer's own lines are indented by eight spaces, inside the condition, while the R15
    // store and the tick have four and so run on both paths. Cycles charged through the pointer
    // are therefore included in the final tick when the load takes place.
    EXPECT_TRUE(has_lines_in_order(block, {
                                              "    if (arm_cond_passes(0x0u)) {",
                                              "        uint32_t _base_08000100 = g_cpu.R[1];",
                                              "        { uint32_t _w = guest_load_u32(&_cyc_08000100, "
                                              "_ea_08000100 & ~3u, 0x08000100u, 0u); uint32_t _rot = "
                                              "(_ea_08000100 & 3u) * 8u; _v_08000100 = (_rot == 0u) ? _w : "
                                              "((_w >> _rot) | (_w << (32u - _rot))); }",
                                              "        g_cpu.R[0] = _v_08000100;",
                                              "    }",
                                              "    g_cpu.R[15] = 0x08000104u;",
                                              "    runtime_tick(_cyc_08000100);",
                                          }));
    // ldrne pc, [r1]: the jump ticks and returns inside the test; the
    // emitter's closing lines are the path where the condition fails.
    const std::string jump = ostrel::emit_insn(decode_arm(0x1591F000, 0x03000000), ostrel::EmitContext{});
    // The cycle variable is assigned 4 inside the condition, not increased, so this line has to
    // come before anything is added to it. The failing path skips the assignment and keeps the
    // starting cost.
    EXPECT_TRUE(has_lines_in_order(jump, {
                                             "        _cyc_03000000 = 4u;",
                                             "        g_cpu.R[15] = _v_03000000 & ~1u;",
                                             "        runtime_dispatch(_v_03000000 & ~1u);",
                                             "        return;",
                                             "    }",
                                             "    g_cpu.R[15] = 0x03000004u;",
                                         }));
    // Both paths tick the same variable, and the eight-space indent picks the tick of the taken
    // path. It must lie before the closing brace, because the return there means the emitter's own
    // tick is not reached after a jump.
    EXPECT_LT(line_index(jump, "        runtime_tick(_cyc_03000000);"), line_index(jump, "    }"));
}

TEST(LowerTransferFrame, OtherOpsAreRefused)
{
    // Both refusals write to one string, so the last check shows that an instruction is turned
    // down before any text is added.
    std::string out;
    EXPECT_FALSE(ostrel::emit_single_transfer(out, decode_arm(0xE1A00001, 0x03000000), "    "));  // mov
    // LDM also reads memory, but it moves a list of registers, so it is not a single transfer and
    // must be refused like the move.
    EXPECT_FALSE(ostrel::emit_single_transfer(out, decode_arm(0xE8BD0001, 0x03000000), "    "));  // ldm
    EXPECT_TRUE(out.empty());
}

}  // namespace
