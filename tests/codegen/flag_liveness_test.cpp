// Flag liveness: which flag computations a function's text leaves out, the
// text it writes for them, and the mask file that lists them.
#include "armv4t/arm_codegen/flag_liveness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_emitter.h"

namespace {

using namespace ostrel;

constexpr uint32_t kBase = 0x08000000;

// ARM encodings.
constexpr uint32_t kAddsR0R1R2 = 0xE0910002;    // NZCV
constexpr uint32_t kMovsR3R4 = 0xE1B03004;      // N Z; LSL #0 keeps C
constexpr uint32_t kAdcR5R6Imm0 = 0xE2A65000;   // reads C
constexpr uint32_t kBneSkipOne = 0x1A000000;    // bne to the address + 8
constexpr uint32_t kMovR0R0Rrx = 0xE1A00060;    // reads C
constexpr uint32_t kLdrR0R1R2Rrx = 0xE7910062;  // the offset reads C
constexpr uint32_t kMulsR0R1R2 = 0xE0100291;    // N Z
constexpr uint32_t kBlForward = 0xEB00003E;     // a call
constexpr uint32_t kBxLr = 0xE12FFF1E;
constexpr uint32_t kAndsRotated = 0xE21104FF;   // ands r0, r1, #0xFF000000: N Z C
constexpr uint32_t kAndsPlain = 0xE21100FF;     // ands r0, r1, #0xFF: N Z, C kept
constexpr uint32_t kAndsRegShift = 0xE0110312;  // ands r0, r1, r2, lsl r3: a count of 0 keeps C
constexpr uint32_t kMovsPcLr = 0xE1B0F00E;
constexpr uint32_t kTstR0Imm1 = 0xE3100001;   // N Z
constexpr uint32_t kAddeq = 0x02800001;       // reads Z
constexpr uint32_t kSubsR0Imm1 = 0xE2500001;  // NZCV
constexpr uint32_t kAdcsR0R0R0 = 0xE0B00000;  // reads C, writes NZCV
constexpr uint32_t kMsrFlags = 0xE328F000;
constexpr uint32_t kNop = 0xE1A00000;     // mov r0, r0
constexpr uint32_t kSubseq = 0x02500001;  // subs, only when Z

constexpr uint8_t N = kFlagN, Z = kFlagZ, C = kFlagC, V = kFlagV;

std::vector<armv4t::DecodedInsn> arm_code(const std::vector<uint32_t>& words)
{
    std::vector<armv4t::DecodedInsn> out;
    for (size_t i = 0; i < words.size(); ++i) out.push_back(armv4t::decode_arm(words[i], kBase + 4 * uint32_t(i)));
    return out;
}

std::vector<armv4t::DecodedInsn> thumb_code(const std::vector<uint16_t>& halves)
{
    std::vector<armv4t::DecodedInsn> out;
    for (size_t i = 0; i < halves.size(); ++i) out.push_back(armv4t::decode_thumb(halves[i], kBase + 2 * uint32_t(i)));
    return out;
}

// Flags left out per instruction, in order.
std::vector<uint8_t> dropped(const std::vector<armv4t::DecodedInsn>& code, bool thumb)
{
    const uint32_t w = thumb ? 2u : 4u;
    const FlagLiveness live = solve_flag_liveness(code, kBase, kBase + w * uint32_t(code.size()), thumb);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < code.size(); ++i) out.push_back(plan_flag_update(code[i], live.live_after[i]).dropped);
    return out;
}

struct LivenessCase {
    const char* what;
    std::vector<uint32_t> code;
    std::vector<uint8_t> dropped;
};

// Expected masks follow the flag reads and writes of each instruction: a
// flag is left out when every path from the instruction writes it again
// before reading it, and the function's end reads every flag.
TEST(FlagLiveness, ArmFunctionsLeaveOutOnlyFlagsNoLaterInstructionReads)
{
    const LivenessCase cases[] = {
        {"adc reads C past an N Z rewrite; subs rewrites all",
         {kAddsR0R1R2, kMovsR3R4, kAdcR5R6Imm0, kSubsR0Imm1, kBxLr},
         {0, N | Z, 0, 0, 0}},
        {"C read at a branch target keeps the whole update on both paths",
         {kAddsR0R1R2, kBneSkipOne, kSubsR0Imm1, kAdcR5R6Imm0, kSubsR0Imm1, kBxLr},
         {0, 0, 0, 0, 0, 0}},
        {"a branch that reads only Z leaves C and V of the adds out",
         {kAddsR0R1R2, kBneSkipOne, kSubsR0Imm1, kNop, kSubsR0Imm1, kBxLr},
         {C | V, 0, N | Z | C | V, 0, 0, 0}},
        {"rrx of a data operand reads C",
         {kSubsR0Imm1, kMovsR3R4, kMovR0R0Rrx, kSubsR0Imm1, kBxLr},
         {0, N | Z, 0, 0, 0}},
        {"rrx of a load offset reads C",
         {kSubsR0Imm1, kMovsR3R4, kLdrR0R1R2Rrx, kSubsR0Imm1, kBxLr},
         {0, N | Z, 0, 0, 0}},
        {"a call reads every flag", {kAddsR0R1R2, kBlForward, kSubsR0Imm1, kBxLr}, {0, 0, 0, 0}},
        {"without the call the adds is dead", {kAddsR0R1R2, kNop, kSubsR0Imm1, kBxLr}, {N | Z | C | V, 0, 0, 0}},
        {"msr reads every flag", {kAddsR0R1R2, kMsrFlags, kBxLr}, {0, 0, 0}},
        {"an exception return reads every flag", {kAddsR0R1R2, kMovsPcLr}, {0, 0}},
        {"the end of the function reads every flag", {kAddsR0R1R2, kMovsR3R4}, {0, 0}},
        {"a later adcs reads C and rewrites all", {kAddsR0R1R2, kAdcsR0R0R0, kBxLr}, {0, 0, 0}},
        {"a conditional rewrite does not kill", {kAddsR0R1R2, kSubseq, kBxLr}, {0, 0, 0}},
        {"a rotated immediate gives a fresh C that adc reads",
         {kAndsRotated, kTstR0Imm1, kAdcR5R6Imm0, kSubsR0Imm1, kBxLr},
         {0, N | Z, 0, 0, 0}},
        {"an unrotated immediate keeps C: nothing of the ands is read",
         {kAndsPlain, kTstR0Imm1, kAdcR5R6Imm0, kSubsR0Imm1, kBxLr},
         {N | Z, N | Z, 0, 0, 0}},
        {"a fresh carry-out kills the C of the adds",
         {kAddsR0R1R2, kAndsRotated, kAdcR5R6Imm0, kSubsR0Imm1, kBxLr},
         {N | Z | C | V, 0, 0, 0, 0}},
        {"a register-count shift may keep C, so the C of the adds stays",
         {kAddsR0R1R2, kAndsRegShift, kAdcR5R6Imm0, kSubsR0Imm1, kBxLr},
         {0, 0, 0, 0, 0}},
        {"a condition reads its flags", {kTstR0Imm1, kAddeq, kSubsR0Imm1, kBxLr}, {0, 0, 0, 0}},
        {"muls sets N and Z only", {kMulsR0R1R2, kSubsR0Imm1, kBxLr}, {N | Z, 0, 0}},
    };
    for (const LivenessCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dropped(arm_code(c.code), false), c.dropped);
    }
}

TEST(FlagLiveness, ThumbLoopsAndBranches)
{
    constexpr uint16_t kAdds = 0x1888;      // adds r0, r1, r2
    constexpr uint16_t kMovs5 = 0x2305;     // movs r3, #5: N Z
    constexpr uint16_t kAdcs = 0x414B;      // adcs r3, r1
    constexpr uint16_t kSubs1 = 0x3801;     // subs r0, #1
    constexpr uint16_t kBneBack2 = 0xD1FD;  // bne to the address - 2 (the subs)
    constexpr uint16_t kBx = 0x4770;
    // movs' N Z are rewritten by adcs; adds' C is read by adcs.
    EXPECT_EQ(dropped(thumb_code({kAdds, kMovs5, kAdcs, kBx}), true), (std::vector<uint8_t>{0, N | Z, 0, 0}));
    // A loop of subs and bne: the bne reads the subs' Z on every pass; the
    // movs before the loop is rewritten by the subs before anything reads it.
    EXPECT_EQ(dropped(thumb_code({kMovs5, kSubs1, kBneBack2, kBx}), true), (std::vector<uint8_t>{N | Z, 0, 0, 0}));
}

// A small ARM function in an image, emitted whole.
std::string emit(const std::vector<uint32_t>& words)
{
    static std::vector<uint8_t> bytes;
    bytes.clear();
    for (const uint32_t w : words) {
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
    FunctionRecord record;
    record.entry = kBase;
    record.end = kBase + 4 * uint32_t(words.size());
    record.thumb = 0;
    return emit_function(record, CodeImage{bytes.data(), bytes.size(), kBase});
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(FlagLiveness, TextLeavesOutDeadUpdatesAndKeepsEveryInstructionFrame)
{
    // adds: only Z is read (bne) -> N and Z through arm_set_nz; the first
    // subs is dead on both paths -> no update; the last subs is read by the
    // end of the function -> the whole update.
    const std::string text = emit({kAddsR0R1R2, kBneSkipOne, kSubsR0Imm1, kNop, kSubsR0Imm1, kBxLr});
    EXPECT_EQ(count(text, "    arm_set_nz(_r_08000000);\n"), 1u) << text;
    EXPECT_EQ(count(text, "arm_set_nzcv_add("), 0u) << text;
    EXPECT_EQ(count(text, "arm_set_nzcv_sub(_rn_08000008"), 0u) << text;
    // In its block and in the fast path of its run (after the bne).
    EXPECT_EQ(count(text, "    arm_set_nzcv_sub(_rn_08000010, 0x00000001u, _r_08000010);\n"), 2u) << text;
    // Every instruction keeps its frame.
    EXPECT_EQ(count(text, "    if (runtime_should_yield()) return;\n"), 6u);
    EXPECT_EQ(count(text, "    if (g_runtime_insn_trace) runtime_insn_fp();\n"), 6u);
    for (const char* r15 : {"0x08000000u", "0x08000004u", "0x08000008u", "0x0800000Cu", "0x08000010u", "0x08000014u"}) {
        EXPECT_EQ(count(text, std::string("    g_cpu.R[15] = ") + r15 + ";\n    if (runtime_should_yield()) return;\n"),
                  1u)
            << r15;
    }
    for (uint32_t pc = kBase; pc < kBase + 24; pc += 4) {
        char closing[96];
        std::snprintf(closing, sizeof closing, "    g_cpu.R[15] = 0x%08Xu;\n    runtime_tick(_cyc_%08X);\n", pc + 4,
                      pc);
        EXPECT_EQ(count(text, closing), 1u) << closing;
    }
    // The dead multiply keeps its product and cycles, without the flags (in
    // its block and in the fast path of its run with the subs).
    const std::string mul = emit({kMulsR0R1R2, kSubsR0Imm1, kBxLr});
    EXPECT_EQ(count(mul, "arm_set_nz("), 0u) << mul;
    EXPECT_EQ(count(mul, "runtime_mul_cycles("), 2u) << mul;
    EXPECT_EQ(count(mul, "g_cpu.R[0] = _r_08000000;"), 2u) << mul;
}

TEST(FlagLiveness, MaskTextIsSortedAndMergesAnInstructionOfSeveralFunctions)
{
    const std::string text = flag_mask_text({{0x08000010, false, C | V},
                                             {0x08000002, true, N | Z},
                                             {0x08000010, false, N},
                                             {0x08000004, false, 0},
                                             {0x08000002, false, Z | V}});
    const std::string body = text.substr(text.find("\n08") + 1);
    EXPECT_EQ(body, "08000002 A ZV\n08000002 T NZ\n08000010 A NCV\n");
    EXPECT_EQ(text.rfind("# ", 0), 0u);
}

}  // namespace
