// Function emitter: function-level text and the analysis pass.
#include "armv4t/arm_codegen/function_emitter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "armv4t/disassembler.h"

namespace {

using ostrel::CodeImage;
using ostrel::FunctionRecord;

// A little-endian code image at a guest base address.
struct Image {
    // Guest address of bytes[0]. Every write subtracts it, so an address below it would wrap to a
    // huge offset.
    uint32_t base = 0;
    std::vector<uint8_t> bytes;

    // The bytes start as zeros, so code may be placed at scattered addresses. A size of 0 leaves
    // the image empty until the first write, which lets a test end the bytes exactly after its
    // last instruction.
    Image(uint32_t b, size_t size = 0) : base(b), bytes(size, 0) {}

    // Stores the low byte first and grows the image when the halfword ends past it. With base
    // 0x08000000, address 0x08000100 gives offset 0x100, so at least 0x102 bytes must exist before
    // the two stores.
    void put16(uint32_t address, uint16_t v)
    {
        const size_t at = address - base;
        if (bytes.size() < at + 2) bytes.resize(at + 2, 0);
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // The low halfword goes to the lower address, so 0xE12FFF1E lies in memory as 1E FF 2F E1.
    void put32(uint32_t address, uint32_t v)
    {
        put16(address, static_cast<uint16_t>(v));
        put16(address + 2, static_cast<uint16_t>(v >> 16));
    }
    // Thumb halfwords from `address` on.
    void thumb(uint32_t address, std::initializer_list<uint16_t> code)
    {
        for (const uint16_t h : code) {
            put16(address, h);
            address += 2;
        }
    }
    void arm(uint32_t address, std::initializer_list<uint32_t> code)
    {
        for (const uint32_t w : code) {
            put32(address, w);
            address += 4;
        }
    }
    // Hands out the vector's current data pointer. A later write that grows the vector can move
    // its storage, so a view belongs after the last write it should show.
    CodeImage view() const { return CodeImage{bytes.data(), bytes.size(), base}; }
};

// Thumb encodings used below.
constexpr uint16_t kPushR4Lr = 0xB510;
constexpr uint16_t kPopR3 = 0xBC08;
constexpr uint16_t kBxR3 = 0x4718;
constexpr uint16_t kBxR2 = 0x4710;
constexpr uint16_t kBxR0 = 0x4700;
constexpr uint16_t kBxLr = 0x4770;
// Copies lr to r2 without changing lr. The BL probe counts this as a read of lr, and the BX
// analysis takes r2 as holding the return address from here on.
constexpr uint16_t kMovR2Lr = 0x4672;
// Overwrites lr without reading it first, which is what makes a callee discard its return address.
// For the BX analysis the same write means that a later bx lr is no return.
constexpr uint16_t kMovLrR0 = 0x4686;
constexpr uint16_t kAddsR2One = 0x3201;
constexpr uint16_t kLdrR0R1 = 0x6808;
constexpr uint16_t kStrR0R1 = 0x6008;
constexpr uint16_t kAddsR0One = 0x3001;
constexpr uint16_t kCmpR0Ten = 0x280A;
constexpr uint16_t kMulR0R1 = 0x4348;
// This is add r0, r0, #0, the Thumb encoding for a move between low registers. It writes r0 and
// the flags and leaves lr alone, so it serves as filler.
constexpr uint16_t kMovsR0R0 = 0x1C00;

// Encodes an unconditional Thumb branch. The offset counts halfwords from the address + 4, and the
// unsigned difference wraps for backward targets until the mask cuts it to 11 bits. A branch to
// itself gives -4, halved to -2, so 0x7FE and the halfword 0xE7FE. The range is not checked.
uint16_t thumb_b(uint32_t from, uint32_t to)
{
    return static_cast<uint16_t>(0xE000 | (((to - from - 4) >> 1) & 0x7FF));
}

// The condition sits in bits 8 to 11 and the halfword offset in the low 8 bits. Condition 1 (NE)
// from 0x08000008 to 0x08000002 gives -10, halved to -5, so 0xFB and the halfword 0xD1FB.
uint16_t thumb_bcond(unsigned cond, uint32_t from, uint32_t to)
{
    return static_cast<uint16_t>(0xD000 | (cond << 8) | (((to - from - 4) >> 1) & 0xFF));
}

// The two halves of a Thumb BL at `from` calling `to`.
std::pair<uint16_t, uint16_t> thumb_bl(uint32_t from, uint32_t to)
{
    // The halfword offset counts from the first half's address + 4 and is split into a high and a
    // low part of 11 bits. From 0x08000002 to 0x08000100 it is 0xFA / 2 = 0x7D, which gives 0xF000
    // and 0xF87D.
    const uint32_t off = (to - from - 4) >> 1;
    return {static_cast<uint16_t>(0xF000 | ((off >> 11) & 0x7FF)), static_cast<uint16_t>(0xF800 | (off & 0x7FF))};
}

// Places the pair at `from` and `from` + 2. The analysis keys a Thumb call by the address of the
// second half, so a BL put at 0x08000002 is looked up as 0x08000004.
void put_thumb_bl(Image& image, uint32_t from, uint32_t to)
{
    const auto [hi, lo] = thumb_bl(from, to);
    image.thumb(from, {hi, lo});
}

// Builds a record for code that runs where it is stored. `end` is exclusive, so a function whose
// entry equals its end has no instructions.
FunctionRecord record(uint32_t entry, uint32_t end, bool thumb, std::vector<uint32_t> interior = {})
{
    FunctionRecord r;
    r.entry = entry;
    // Source and entry are equal here. The tests of copied code change one of them afterwards,
    // which separates the address the bytes are read at from the address they run at.
    r.source = entry;
    r.thumb = thumb ? 1 : 0;
    r.end = end;
    // std::to_string writes decimal, so entry 0x08000100 becomes afunc_134217984 and not the
    // hexadecimal form used in the known-entry map below.
    r.name = (thumb ? "tfunc_" : "afunc_") + std::to_string(entry);
    r.interior_entries = std::move(interior);
    return r;
}

// Builds the expected comment of an instruction by decoding and disassembling the same bytes the
// emitter reads. The exact-text tests then pin the frame around the disassembly without pinning
// its wording. The address must lie in the image with a full instruction behind it.
std::string comment_line(uint32_t address, bool thumb, const Image& image)
{
    const size_t at = address - image.base;
    // The top byte is widened to unsigned before its shift, because a value such as 0xF1 shifted
    // left by 24 does not fit in a signed int.
    const armv4t::DecodedInsn d =
        thumb ? armv4t::decode_thumb(static_cast<uint16_t>(image.bytes[at] | (image.bytes[at + 1] << 8)), address)
              : armv4t::decode_arm(static_cast<uint32_t>(image.bytes[at]) | (image.bytes[at + 1] << 8) |
                                       (image.bytes[at + 2] << 16) | (static_cast<uint32_t>(image.bytes[at + 3]) << 24),
                                   address);
    char head[32];
    // The address comes first, then two spaces. The disassembler's own text begins with the
    // address again, so it appears twice in each comment line.
    std::snprintf(head, sizeof head, "    /* %08X  ", static_cast<unsigned>(address));
    return head + armv4t::disassemble_insn(d) + " */\n";
}

// The block of an ARM "movnv r0, r1": fully fixed by the never-executes form.
std::string nv_block(uint32_t address)
{
    // The block moves R15 from the instruction to the next one and charges one fetch, with no
    // yield test in between. The wait index is the constant 8, so the helper fits code at
    // 0x08000000 and up, not code at 0x03000000.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "    /* cond NV: never executes */\n"
                  "    g_cpu.R[15] = 0x%08Xu;\n"
                  "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
                  "    g_cpu.R[15] = 0x%08Xu;\n"
                  "    runtime_tick(1u + (uint32_t)g_runtime_waits.s32[8]);\n",
                  static_cast<unsigned>(address), static_cast<unsigned>(address + 4));
    return buf;
}

const std::string kFallThrough0108 =
    "    /* fall-through to 0x08000108 */\n"
    "    g_cpu.R[15] = 0x08000108u;\n"
    "    runtime_dispatch(0x08000108u);\n"
    "    return;\n";

// Pins the whole text of a function that can be entered in the middle. The resume switch stands
// before both hooks, so resuming at 0x08000104 jumps to its label without running them again. The
// resume address is cleared before the switch, so the next normal call starts at the top, and an
// address with no case also falls out to the top.
TEST(FunctionEmitterText, InteriorEntriesGetResumeSwitchLabelsAndBraces)
{
    Image image(0x08000000, 0x200);
    image.arm(0x08000100, {0xF1A00001, 0xF1A00001});
    const FunctionRecord r = record(0x08000100, 0x08000108, false, {0x08000104});
    // The key joins the address with the mode, 0 for ARM and 1 for Thumb. A hook therefore belongs
    // to one mode of an address.
    const ostrel::EntryKeySet hooks = {ostrel::finder_key(0x08000100, 0)};
    const std::string text = ostrel::emit_function(r, image.view(), {nullptr, nullptr, &hooks});
    const std::string expected =
        "    GUEST_FN_LOCALS(0u);\n"
        "    if (g_runtime_resume_pc) {\n"
        "        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;\n"
        "        switch (_resume) {\n"
        "        case 0x08000104u: goto L_08000104;\n"
        "        default: break;\n"
        "        }\n    }\n"
        "    if (gba_mod_function_entry(0x08000100u, 0u, &g_cpu)) return;\n"
        "    if (g_runtime_fn_entry_hook) runtime_host_call(g_runtime_fn_entry_hook(0x08000100u));\n" +
        comment_line(0x08000100, false, image) + "    {\n" + nv_block(0x08000100) + "    }\n" + "L_08000104:\n" +
        comment_line(0x08000104, false, image) + "    {\n" + nv_block(0x08000104) + "    }\n" + kFallThrough0108;
    EXPECT_EQ(text, expected);
}

// The same two instructions as in the test above, now with no interior entry and no mod hook. No
// jump enters the body, so the resume switch, the label and the braces around each block all go.
TEST(FunctionEmitterText, WithoutInteriorEntriesBlocksStandBare)
{
    Image image(0x08000000, 0x200);
    image.arm(0x08000100, {0xF1A00001, 0xF1A00001});
    const std::string text = ostrel::emit_function(record(0x08000100, 0x08000108, false), image.view());
    const std::string expected =
        "    GUEST_FN_LOCALS(0u);\n"
        "    if (g_runtime_fn_entry_hook) runtime_host_call(g_runtime_fn_entry_hook(0x08000100u));\n" +
        comment_line(0x08000100, false, image) + nv_block(0x08000100) + comment_line(0x08000104, false, image) +
        nv_block(0x08000104) + kFallThrough0108;
    EXPECT_EQ(text, expected);
}

// Entry and end are equal, so the text is the hooks and the fall-through alone, which isolates
// their order. The mod hook can return before the entry hook runs. It receives 1u for Thumb, the
// same mode value as in its key.
TEST(FunctionEmitterText, ModHookWithoutInteriorEntriesComesBeforeTheEntryHook)
{
    Image image(0x08000000, 0x10);
    const ostrel::EntryKeySet hooks = {ostrel::finder_key(0x08000004, 1)};
    const std::string text =
        ostrel::emit_function(record(0x08000004, 0x08000004, true), image.view(), {nullptr, nullptr, &hooks});
    EXPECT_EQ(text,
              "    GUEST_FN_LOCALS(1u);\n"
              "    if (gba_mod_function_entry(0x08000004u, 1u, &g_cpu)) return;\n"
              "    if (g_runtime_fn_entry_hook) runtime_host_call(g_runtime_fn_entry_hook(0x08000004u));\n"
              "    /* fall-through to 0x08000004 */\n"
              "    g_cpu.R[15] = 0x08000004u;\n"
              "    runtime_dispatch(0x08000004u);\n"
              "    return;\n");
    // The same entry in the other mode is not hooked.
    EXPECT_EQ(ostrel::emit_function(record(0x08000004, 0x08000004, false), image.view(), {nullptr, nullptr, &hooks})
                  .find("gba_mod_function_entry"),
              std::string::npos);
}

TEST(FunctionEmitterText, EmptyFunctionIsEntryHookAndFallThroughToItself)
{
    Image image(0x08000000, 0x10);
    EXPECT_EQ(ostrel::emit_function(record(0x08000008, 0x08000008, false), image.view()),
              "    GUEST_FN_LOCALS(0u);\n"
              "    if (g_runtime_fn_entry_hook) runtime_host_call(g_runtime_fn_entry_hook(0x08000008u));\n"
              "    /* fall-through to 0x08000008 */\n"
              "    g_cpu.R[15] = 0x08000008u;\n"
              "    runtime_dispatch(0x08000008u);\n"
              "    return;\n");
    // With interior entries the resume switch comes first after the locals.
    const std::string resumed =
        ostrel::emit_function(record(0x08000008, 0x08000008, false, {0x0800000C}), image.view());
    // A search backwards from position 0 can match only at position 0, so this tests that the text
    // starts with these lines.
    EXPECT_EQ(resumed.rfind("    GUEST_FN_LOCALS(0u);\n    if (g_runtime_resume_pc) {\n", 0), 0u);
}

// The record claims four instructions up to 0x08000010 but the image holds one. Decoding stops
// with the bytes, while the fall-through still goes to the recorded end and not to 0x08000004,
// where the bytes stop.
TEST(FunctionEmitterText, BytesRunningOutEndTheBodyButNotTheFallThrough)
{
    Image image(0x08000000);
    image.arm(0x08000000, {0xF1A00001});  // the image holds one instruction
    const std::string text = ostrel::emit_function(record(0x08000000, 0x08000010, false), image.view());
    EXPECT_EQ(text,
              "    GUEST_FN_LOCALS(0u);\n"
              "    if (g_runtime_fn_entry_hook) runtime_host_call(g_runtime_fn_entry_hook(0x08000000u));\n" +
                  comment_line(0x08000000, false, image) + nv_block(0x08000000) +
                  "    /* fall-through to 0x08000010 */\n    g_cpu.R[15] = 0x08000010u;\n"
                  "    runtime_dispatch(0x08000010u);\n    return;\n");
    // No image at all: the body is the fall-through alone.
    const std::string none = ostrel::emit_function(record(0x08000000, 0x08000010, false), CodeImage{});
    // Instruction comments open with the address, whose first digit here is 0. The fall-through
    // comment opens with a word, so this search finds instructions alone.
    EXPECT_EQ(none.find("/* 0"), std::string::npos);
    EXPECT_NE(none.find("runtime_dispatch(0x08000010u);"), std::string::npos);
}

// The empty CodeImage leaves just the fall-through in the text, so each search below looks at the
// choice between a direct call and a dispatch.
TEST(FunctionEmitterText, FallThroughCallsAKnownNextEntryOfItsModeDirectly)
{
    Image image(0x08000000, 0x10);
    ostrel::KnownEntryMap known;
    known[ostrel::finder_key(0x08000010, 0)] = "gf_afunc_08000010";
    known[ostrel::finder_key(0x08000020, 1)] = "gf_tfunc_08000020";
    // The last member turns direct calls on. The map alone is not enough, as the final case of
    // this test shows with the same map and no switch.
    const ostrel::FunctionEmitOptions options{&known, nullptr, nullptr, true};
    // End 0x08000010 is in the map for ARM, the mode of the record, so the call names the
    // function. R15 is still set to the target first, as it is before a dispatch.
    const std::string direct = ostrel::emit_function(record(0x08000000, 0x08000010, false), CodeImage{}, options);
    EXPECT_NE(direct.find("    /* fall-through to 0x08000010 */\n    g_cpu.R[15] = 0x08000010u;\n"
                          "    runtime_host_call(gf_afunc_08000010());\n    return;\n"),
              std::string::npos)
        << direct;
    EXPECT_EQ(direct.find("runtime_dispatch("), std::string::npos);
    // The next entry in the other mode, none known there, or the function's own entry: dispatch decides.
    for (const uint32_t end : {0x08000020u, 0x08000030u, 0x08000010u}) {
        // Address 0x08000020 is known for Thumb alone and 0x08000030 is not known. For 0x08000010
        // the entry is set to the end, so the known function is the one being written and a direct
        // call would make it call itself.
        const std::string text =
            ostrel::emit_function(record(end == 0x08000010u ? end : 0x08000000u, end, false), CodeImage{}, options);
        EXPECT_NE(text.find("    runtime_dispatch(" + ostrel::u32_literal(end) + ");\n    return;\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("runtime_host_call(gf_"), std::string::npos);
    }
    // Without the switch (overlays) the next entry is dispatched.
    const std::string dispatched = ostrel::emit_function(record(0x08000000, 0x08000010, false), CodeImage{},
                                                         ostrel::FunctionEmitOptions{&known, nullptr, nullptr});
    EXPECT_NE(dispatched.find("    runtime_dispatch(0x08000010u);\n    return;\n"), std::string::npos) << dispatched;
}

TEST(FunctionEmitterText, CopiedCodeIsReadAtItsSourceAndWrittenAtItsRunAddress)
{
    Image image(0x08000000, 0x200);
    image.arm(0x08000100, {0xF1A00001});
    FunctionRecord r = record(0x03000000, 0x03000004, false);
    // The bytes come from 0x08000100 while every address in the text counts from the entry,
    // 0x03000000. The assertions look for the run address in the comment and in the R15 update.
    r.source = 0x08000100;
    const std::string text = ostrel::emit_function(r, image.view());
    EXPECT_NE(text.find("    /* 03000000  03000000 A movnv r0,r1 */\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    g_cpu.R[15] = 0x03000004u;\n"), std::string::npos);
}

// The branch at 0x08000008 goes back to 0x08000002, which gets a label. The branch at 0x08000004
// goes forward to 0x08000008, which gets none. With no interior entry and no run there are also no
// braces and no resume switch.
TEST(FunctionEmitterText, LabelsOnlyAtBackwardBranchTargets)
{
    Image image(0x08000000, 0x40);
    // 00: ldr  02: str  04: b 08 (forward)  06: cmp  08: bne 02 (backward);
    // no computing run (whose end would get a label).
    image.thumb(0x08000000, {kLdrR0R1, kStrR0R1, thumb_b(0x08000004, 0x08000008), kCmpR0Ten,
                             thumb_bcond(1, 0x08000008, 0x08000002)});
    const std::string text = ostrel::emit_function(record(0x08000000, 0x0800000A, true), image.view());
    EXPECT_NE(text.find("L_08000002:\n"), std::string::npos);
    EXPECT_EQ(text.find("L_08000008:"), std::string::npos);
    EXPECT_EQ(text.find("L_08000000:"), std::string::npos);
    EXPECT_EQ(text.find("    {\n"), std::string::npos);
    EXPECT_EQ(text.find("g_runtime_resume_pc"), std::string::npos);
}

// Occurrences of `what` in `text`.
size_t count_of(const std::string& text, const std::string& what)
{
    // Continues each search after the whole match, so overlapping matches count once. `what` must
    // not be empty, since the search would then never advance.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The adds, adds and movs at 02 to 06 form a run between a load and a store. The fast path checks
// once that all their cycles fit, does the three, spends the sum and jumps to 0x08000008. When the
// cycles do not fit, control goes on into the separate blocks of the same instructions.
TEST(FunctionEmitterText, ComputingRunTicksOnceAndGoesOnAfterIt)
{
    Image image(0x08000000, 0x40);
    // 00: ldr  02: adds  04: adds  06: movs  08: str  0A: cmp
    image.thumb(0x08000000, {kLdrR0R1, kAddsR0One, kAddsR2One, kMovsR0R0, kStrR0R1, kCmpR0Ten});
    const std::string text = ostrel::emit_function(record(0x08000000, 0x0800000C, true), image.view());
    // One fast path, in the tail of the load's block: its bound covers the
    // load's tick and the three, which then spend their cycles at once and
    // are counted.
    EXPECT_EQ(count_of(text, "guest_run_fits("), 1u);
    // The bound has four parts: the load's cycles, already in _cyc_08000000, and one fetch of 1 +
    // s16[8] for each of the three instructions. The cycle variables of the run are declared
    // inside the fast path, so they do not clash with those of the slow blocks.
    const size_t fits = text.find(
        "    if (guest_run_fits(_cyc_08000000 + 1u + (uint32_t)g_runtime_waits.s16[8] + 1u + "
        "(uint32_t)g_runtime_waits.s16[8] + 1u + (uint32_t)g_runtime_waits.s16[8])) {\n"
        "        uint32_t _cyc_08000002 = 1u + (uint32_t)g_runtime_waits.s16[8];\n");
    ASSERT_NE(fits, std::string::npos);
    // The fast path must come after the load's work and before the load's own tick. It spends the
    // load's cycles as part of its sum, and its goto skips that tick, so they are charged once on
    // either path.
    EXPECT_GT(fits, text.find("/* 08000000"));
    EXPECT_LT(fits, text.find("/* 08000002"));
    EXPECT_LT(fits, text.find("    g_cpu.R[15] = 0x08000002u;\n    runtime_tick(_cyc_08000000);\n"));
    // A jump to the run's end crosses no temporaries: the blocks have braces.
    EXPECT_NE(text.find("    {\n" + std::string("    g_cpu.R[15] = 0x08000000u;\n")), std::string::npos);
    // After the single spend, R15 names the instruction after the run, and guest_run_done gets 3
    // for the instructions at 02, 04 and 06. The load is not in that count, although its cycles
    // are in the sum.
    EXPECT_NE(text.find("        guest_run_spend(_cyc_08000000 + _cyc_08000002 + _cyc_08000004 + _cyc_08000006);\n"
                        "        g_cpu.R[15] = 0x08000008u;\n"
                        "        guest_run_done(3u);\n"
                        "        goto L_08000008;\n"
                        "    }\n"),
              std::string::npos);
    // The run's end gets a label even though no guest branch goes there, because the fast path's
    // goto needs it.
    EXPECT_NE(text.find("L_08000008:\n" + comment_line(0x08000008, true, image)), std::string::npos);
    // The instructions still have their own blocks for the slow path.
    EXPECT_EQ(count_of(text, "runtime_tick(_cyc_08000004);"), 1u);
    // The compare at the end makes no run: no instruction follows it.
    EXPECT_EQ(count_of(text, "guest_run_spend("), 1u);
    EXPECT_EQ(text.find("L_0800000C:"), std::string::npos);
}

// With no earlier instruction to carry it, the fast path opens inside the first block, after that
// block's yield test and trace line. The bound therefore starts with the first instruction's own
// cost and no _cyc_ variable.
TEST(FunctionEmitterText, RunAtTheHeadOfItsFirstBlock)
{
    Image image(0x08000000, 0x40);
    // addne r0, r0, #1; add r1, r1, #1; ldr r0, [r1]: nothing before the run.
    image.arm(0x08000000, {0x12800001, 0xE2811001, 0xE5910000});
    const std::string text = ostrel::emit_function(record(0x08000000, 0x0800000C, false), image.view());
    // The conditional instruction costs the same passing or not; the first
    // instruction was counted by its yield test.
    const size_t fits = text.find(
        "    if (runtime_should_yield()) return;\n"
        "    if (g_runtime_insn_trace) runtime_insn_fp();\n"
        "    if (guest_run_fits(1u + (uint32_t)g_runtime_waits.s32[8] + 1u + (uint32_t)g_runtime_waits.s32[8])) {\n");
    ASSERT_NE(fits, std::string::npos);
    EXPECT_LT(fits, text.find("/* 08000004"));
    // The run holds two instructions but reports one, since the yield test that was already passed
    // has counted the first. Going on at 0x08000008 skips both slow blocks.
    EXPECT_NE(text.find("guest_run_done(1u);\n        goto L_08000008;"), std::string::npos);
    // A single instruction at the head makes no run.
    image.arm(0x08000000, {0xE2811001, 0xE5910000, 0xE5910000});
    // The leading add already has its own yield test and is followed by a load, so a fast path
    // would save nothing. In the tail of another block a single instruction does make a run, as
    // the next test shows.
    EXPECT_EQ(ostrel::emit_function(record(0x08000000, 0x0800000C, false), image.view()).find("guest_run_fits"),
              std::string::npos);
}

TEST(FunctionEmitterText, RunsOnlyWhereTheyCanGoOn)
{
    // In the BIOS every yield test runs in full.
    Image bios(0x00000000, 0x200);
    // A load, two adds and a load would give a run at a GamePak address, so the address alone
    // decides this case.
    bios.thumb(0x00000100, {kLdrR0R1, kAddsR0One, kAddsR2One, kLdrR0R1});
    EXPECT_EQ(ostrel::emit_function(record(0x00000100, 0x00000108, true), bios.view()).find("guest_run_fits"),
              std::string::npos);
    // A run that reaches the end of the function has no instruction to go on at.
    Image rom(0x08000000, 0x40);
    rom.thumb(0x08000000, {kLdrR0R1, kAddsR0One, kAddsR2One});
    EXPECT_EQ(ostrel::emit_function(record(0x08000000, 0x08000006, true), rom.view()).find("guest_run_fits"),
              std::string::npos);
    // Loads, stores, block transfers and branches end runs; an instruction
    // after an unconditional jump stands alone.
    rom.thumb(0x08000000, {kAddsR0One, kLdrR0R1, kAddsR0One, kStrR0R1, kAddsR0One, kPushR4Lr, kAddsR0One,
                           thumb_b(0x0800000E, 0x08000012), kAddsR0One, kLdrR0R1});
    // The adds at 04, 08 and 0C each follow a load, store or push and run in its tail, with a
    // count of 1. The adds at 00 stands alone at the head, and the one at 10 comes after the jump
    // at 0E, so neither makes a run. That leaves three.
    const std::string text = ostrel::emit_function(record(0x08000000, 0x08000014, true), rom.view());
    EXPECT_EQ(count_of(text, "guest_run_fits("), 3u);
    EXPECT_EQ(count_of(text, "guest_run_done(1u);"), 3u);
    for (const char* lead :
         {"guest_run_fits(_cyc_08000002 + ", "guest_run_fits(_cyc_08000006 + ", "guest_run_fits(_cyc_0800000A + "}) {
        EXPECT_EQ(count_of(text, lead), 1u) << lead;
    }
}

// The bound is tested before the condition is known, so it takes 2 cycles for the addne, its cost
// when it passes. The spend line uses the _cyc_ variables, which hold what the instructions cost
// in fact. In IWRAM the fetches are plain constants with no wait table.
TEST(FunctionEmitterText, ConditionalRunBoundTakesTheLargerCost)
{
    Image image(0x03000000, 0x40);
    // ldr r0, [r1]; addne r0, r0, r1, lsl r2; tst r0, #1; ldr r0, [r1] in IWRAM.
    image.arm(0x03000000, {0xE5910000, 0x10800211, 0xE3100001, 0xE5910000});
    const std::string text = ostrel::emit_function(record(0x03000000, 0x03000010, false), image.view());
    // The register shift costs a cycle when the condition passes; the
    // compare joins the run.
    EXPECT_NE(text.find("    if (guest_run_fits(_cyc_03000000 + 2u + 1u)) {\n"), std::string::npos) << text;
    EXPECT_NE(text.find("        guest_run_spend(_cyc_03000000 + _cyc_03000004 + _cyc_03000008);\n"
                        "        g_cpu.R[15] = 0x0300000Cu;\n"
                        "        guest_run_done(2u);\n"),
              std::string::npos)
        << text;
}

// A multiply's cycles depend on an operand's value, which is not known when the text is written.
// The bound therefore assumes the most it can cost, and the fast path then works out the real
// count and spends that.
TEST(FunctionEmitterText, MultipliesJoinRunsWithTheirMostCycles)
{
    Image image(0x08000000, 0x40);
    // 00: ldr  02: muls r0, r1  04: adds  06: str, in the GamePak.
    image.thumb(0x08000000, {kLdrR0R1, kMulR0R1, kAddsR0One, kStrR0R1});
    const std::string text = ostrel::emit_function(record(0x08000000, 0x08000008, true), image.view());
    // At most four multiplier cycles, and the prefetch correction of those
    // adds at most the sequential wait.
    const size_t fits = text.find(
        "    if (guest_run_fits(_cyc_08000000 + 5u + (uint32_t)g_runtime_waits.n16[8] + "
        "(uint32_t)g_runtime_waits.s16[8] + 1u + (uint32_t)g_runtime_waits.s16[8])) {\n");
    ASSERT_NE(fits, std::string::npos) << text;
    // The run spends what the multiply's own lines charge.
    const size_t mul = text.find("        uint32_t _mw_08000002 = runtime_mul_cycles(g_cpu.R[0], 1u, 0u);\n", fits);
    // The two searches start at the bound, so the slow block's lines before it cannot match. The
    // multiplier cycles must be computed ahead of the spend, because the spend adds up the
    // variable they go into.
    const size_t spend = text.find("        guest_run_spend(_cyc_08000000 + _cyc_08000002 + _cyc_08000004);\n", fits);
    EXPECT_LT(mul, spend);
    EXPECT_NE(text.find("        _cyc_08000002 += runtime_prefetch_adjust(_mw_08000002, 0u, 0x08000002u, 1u);\n", mul),
              std::string::npos);
    // A failed search returns the largest size_t, which would satisfy the comparison of `mul` with
    // `spend` above. This check rules that out.
    EXPECT_NE(spend, std::string::npos);
    EXPECT_NE(text.find("guest_run_done(2u);\n        goto L_08000006;"), std::string::npos);

    // ARM in IWRAM: mla r0, r1, r2, r0 (one more cycle), then smlalne
    // r3, r4, r1, r2 (two more; either cost when conditional), then a load.
    Image iwram(0x03000000, 0x40);
    iwram.arm(0x03000000, {0xE5910000, 0xE0200291, 0x10E43291, 0xE5910000});
    const std::string arm = ostrel::emit_function(record(0x03000000, 0x03000010, false), iwram.view());
    // The mla adds at most 1 + 1 + 4 = 6. The conditional smlal puts in both of its costs, 1 when
    // skipped and 1 + 2 + 4 = 7 when it passes, so the bound adds 14 where the two can spend 13 at
    // most.
    EXPECT_NE(arm.find("    if (guest_run_fits(_cyc_03000000 + 6u + (1u) + (7u))) {\n"), std::string::npos) << arm;
    EXPECT_NE(arm.find("guest_run_done(2u);\n        goto L_0300000C;"), std::string::npos) << arm;
}

// In the run text above, g_cpu.R[15] is set at the end, after the spend. A multiply that takes an
// operand from there needs the value its own block sets, so it keeps that block and splits the
// code around it.
TEST(FunctionEmitterText, MultipliesReadingR15StayOutOfRuns)
{
    Image image(0x03000000, 0x40);
    // ldr; mul r0, r15, r1 (R15 read from g_cpu.R); add; ldr.
    image.arm(0x03000000, {0xE5910000, 0xE000019F, 0xE2811001, 0xE5910000});
    const std::string text = ostrel::emit_function(record(0x03000000, 0x03000010, false), image.view());
    // The instruction after the load at 00 is the multiply, so nothing can run in the load's tail.
    EXPECT_EQ(text.find("guest_run_fits(_cyc_03000000"), std::string::npos) << text;
    // The add after it forms a run of its own in the multiply's tail.
    EXPECT_NE(text.find("guest_run_fits(_cyc_03000004 + 1u)"), std::string::npos) << text;
}

TEST(FunctionEmitterText, CommentsCannotCloseEarly)
{
    // Whatever the disassembler renders, the comment stays one comment.
    Image image(0x08000000, 0x10);
    for (uint32_t word : {0xE1A00001u, 0xE8BD4010u, 0xEF123456u, 0x06000010u}) {
        image.arm(0x08000000, {word});
        const std::string text = ostrel::emit_function(record(0x08000000, 0x08000004, false), image.view());
        const size_t open = text.find("/* 08000000");
        ASSERT_NE(open, std::string::npos);
        const size_t close = text.find("*/", open);
        // The first line end after the opening must come directly after the first closing mark.
        // This catches both a closing mark inside the disassembly and a line break in it.
        EXPECT_EQ(text.find('\n', open), close + 2);
    }
}

// The interior entry brings the resume switch, a label and braces into the text, so the comparison
// of the two outputs covers those parts too.
TEST(FunctionEmitterText, ToFileWritesTheSameText)
{
    Image image(0x08000000, 0x10);
    image.arm(0x08000000, {0xF1A00001, 0xF1A00001});
    const FunctionRecord r = record(0x08000000, 0x08000008, false, {0x08000004});
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ostrel::emit_function_to_file(file, r, image.view());
    // Going from writing to reading on the same stream needs a repositioning call in between, and
    // the reading has to start at the first byte.
    std::rewind(file);
    std::string read;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) read.append(buf, n);
    std::fclose(file);
    EXPECT_EQ(read, ostrel::emit_function(r, image.view()));
}

// Checks that formatted text is appended at any length. The 511 characters and their terminator
// fill 512 bytes exactly, and 512 characters need one byte more, so the last two calls lie on
// either side of that size. The 2000-character argument goes far beyond it, and the leading x
// shows that existing text stays.
TEST(FunctionEmitterText, AppendfGrowsPastItsBuffer)
{
    std::string text = "x";
    const std::string long_arg(2000, 'a');
    ostrel::text_appendf(text, "<%s|%d>", long_arg.c_str(), 42);
    EXPECT_EQ(text, "x<" + long_arg + "|42>");
    std::string exact;
    const std::string arg511(511, 'b');
    ostrel::text_appendf(exact, "%s", arg511.c_str());
    EXPECT_EQ(exact, arg511);
    const std::string arg512(512, 'c');
    ostrel::text_appendf(exact, "%s", arg512.c_str());
    EXPECT_EQ(exact, arg511 + arg512);
}

// ---- Analysis pass ---------------------------------------------------------

struct LoopCase {
    const char* what;
    uint16_t body;  // instruction in the loop body
    // Whether the loop's closing branch should be listed as idle with this body.
    bool idle;
};

// Puts one instruction at a time between a load and a compare in a loop from 0x08000010 to
// 0x08000016. Loads and register work leave the loop idle; a store, a branch, a swi or a bx does
// not. The store at 0x0800000E lies before the label and shows that the scan starts at the branch
// target.
TEST(FunctionAnalysis, IdleBackEdgesHoldOnlyRegisterWork)
{
    Image probe_target(0x08000000, 0x100);
    const LoopCase cases[] = {
        {"load", kLdrR0R1, true},     {"arithmetic", kAddsR0One, true},
        {"multiply", kMulR0R1, true}, {"compare", kCmpR0Ten, true},
        {"store", kStrR0R1, false},   {"branch", thumb_b(0x08000012, 0x08000014), false},
        {"swi", 0xDF01, false},       {"bx", kBxR0, false},
    };
    for (const LoopCase& c : cases) {
        Image image(0x08000000, 0x40);
        // 10: ldr  12: <body>  14: cmp  16: bne 10. A store before the loop does not count.
        image.thumb(0x0800000E, {kStrR0R1, kLdrR0R1, c.body, kCmpR0Ten, thumb_bcond(1, 0x08000016, 0x08000010)});
        const auto a = ostrel::analyse_function(record(0x0800000E, 0x08000018, true), image.view());
        // The set must hold the loop head alone. In the branch case the body jumps forward from 12
        // to 14, and that target gets no label.
        EXPECT_EQ(a.labels, ostrel::AddressSet{0x08000010}) << c.what;
        // An idle back edge is recorded under the address of the branch, not of its target.
        EXPECT_EQ(a.idle_backedges.count(0x08000016), c.idle ? 1u : 0u) << c.what;
    }
}

TEST(FunctionAnalysis, CallInsideALoopIsAnEffect)
{
    Image image(0x08000000, 0x200);
    image.thumb(0x08000000, {kLdrR0R1});
    put_thumb_bl(image, 0x08000002, 0x08000100);
    image.thumb(0x08000006, {thumb_bcond(1, 0x08000006, 0x08000000)});
    // The callee saves lr, so the BL stays a call and is not taken as a jump. The call then counts
    // as an effect between the label at 00 and the branch at 06.
    image.thumb(0x08000100, {kPushR4Lr});
    const auto a = ostrel::analyse_function(record(0x08000000, 0x08000008, true), image.view());
    EXPECT_TRUE(a.labels.count(0x08000000));
    EXPECT_TRUE(a.idle_backedges.empty());
}

TEST(FunctionAnalysis, BranchToItselfIsAnIdleBackEdgeWithALabel)
{
    // b . has nothing between its label and itself, so an effect just before
    // it (a store) does not count.
    struct Case {
        const char* what;
        bool thumb;
        uint32_t entry;
        uint32_t end;
        uint32_t branch;
        // Label as it stands in the text, with its colon. The goto search below cuts the colon
        // off.
        std::string label;
    };
    const Case cases[] = {
        {"Thumb at the entry", true, 0x08000000, 0x08000002, 0x08000000, "L_08000000:"},
        {"Thumb after a store", true, 0x08000000, 0x08000004, 0x08000002, "L_08000002:"},
        {"ARM after a store", false, 0x08000000, 0x08000008, 0x08000004, "L_08000004:"},
    };
    for (const Case& c : cases) {
        Image image(0x08000000, 0x20);
        if (c.thumb) {
            // The store is written first on purpose: when the branch is at the entry, the next
            // line overwrites it, and otherwise it stays just before the branch.
            image.thumb(0x08000000, {kStrR0R1});
            image.thumb(c.branch, {0xE7FE});
        } else {
            // The ARM offset counts words from the address + 8, so -2 words lead back to the
            // branch itself.
            image.arm(0x08000000, {0xE5801000u, 0xEAFFFFFEu});  // str r1, [r0]; b .
        }
        const FunctionRecord r = record(c.entry, c.end, c.thumb);
        const auto a = ostrel::analyse_function(r, image.view());
        EXPECT_EQ(a.labels, ostrel::AddressSet{c.branch}) << c.what;
        EXPECT_EQ(a.idle_backedges, ostrel::AddressSet{c.branch}) << c.what;
        char pc[16];
        std::snprintf(pc, sizeof pc, "0x%08Xu", c.branch);
        const std::string text = ostrel::emit_function(r, image.view());
        // Each search starts where the one before it matched, so together they demand the order
        // label, idle call, goto. If one fails, the next starts at npos and fails as well.
        const size_t label = text.find("\n" + c.label + "\n");
        const size_t idle = text.find(std::string("runtime_idle_backedge(") + pc + ");\n", label);
        const size_t jump = text.find("goto " + c.label.substr(0, c.label.size() - 1) + ";\n", idle);
        EXPECT_NE(label, std::string::npos) << c.what << "\n" << text;
        EXPECT_NE(idle, std::string::npos) << c.what << "\n" << text;
        EXPECT_NE(jump, std::string::npos) << c.what << "\n" << text;
    }
}

// The branch at 0x08000012 goes backward, but to 0x08000000, before the entry at 0x08000010. The
// target is in the image, so the function's range is what excludes it.
TEST(FunctionAnalysis, BranchTargetsOutsideTheFunctionGetNoLabel)
{
    Image image(0x08000000, 0x40);
    image.thumb(0x08000010, {kLdrR0R1, thumb_b(0x08000012, 0x08000000)});
    const auto a = ostrel::analyse_function(record(0x08000010, 0x08000014, true), image.view());
    EXPECT_TRUE(a.labels.empty());
    EXPECT_TRUE(a.idle_backedges.empty());
}

struct ProbeCase {
    const char* what;
    std::vector<uint16_t> callee;
    bool probed;
};

// The caller holds a BL at 0x08000002 to a callee at 0x08000100. When every path through the
// callee overwrites lr before using it, nothing can return through it, and the BL is listed as a
// jump.
TEST(FunctionAnalysis, ThumbBlIsAJumpOnlyWhenTheCalleeDiscardsLr)
{
    // A path is settled by the first instruction that touches lr. The conditional cases branch
    // from 0x100 to 0x106, so both the code at 0x102 and that at 0x106 must write lr, and one bx
    // lr on either side is enough to refuse. A callee that spins never reads lr, so it counts as
    // discarding it.
    const ProbeCase cases[] = {
        {"push lists lr", {kPushR4Lr, kMovLrR0}, false},
        {"writes lr first", {kMovsR0R0, kMovLrR0}, true},
        {"calls first", {0xF000, 0xF800}, true},
        {"reads lr first", {kMovR2Lr, kMovLrR0}, false},
        {"returns through lr", {kBxLr}, false},
        {"spins forever", {thumb_b(0x08000100, 0x08000100)}, true},
        {"both paths write lr", {thumb_bcond(0, 0x08000100, 0x08000106), kMovLrR0, kBxLr, kMovLrR0}, true},
        {"one path reads lr", {thumb_bcond(0, 0x08000100, 0x08000106), kMovLrR0, kBxLr, kBxLr}, false},
        {"undefined", {0xB100}, false},
        {"swi", {0xDF00, kMovLrR0}, false},
    };
    for (const ProbeCase& c : cases) {
        Image image(0x08000000, 0x200);
        image.thumb(0x08000000, {kLdrR0R1});
        put_thumb_bl(image, 0x08000002, 0x08000100);
        image.thumb(0x08000006, {kBxLr});
        uint32_t at = 0x08000100;
        for (const uint16_t h : c.callee) {
            image.put16(at, h);
            at += 2;
        }
        const auto a = ostrel::analyse_function(record(0x08000000, 0x08000008, true), image.view());
        if (c.probed) {
            ASSERT_EQ(a.probed_calls.size(), 1u) << c.what;
            // The map goes from the address of the second BL half to the target.
            EXPECT_EQ(a.probed_calls.at(0x08000004), 0x08000100u) << c.what;
        } else {
            EXPECT_TRUE(a.probed_calls.empty()) << c.what;
        }
    }
}

// The target at 04 overwrites lr first, so the callee rule alone would accept this BL. It is
// refused because the target is the instruction after the call, in Thumb and in ARM.
TEST(FunctionAnalysis, BlToTheNextInstructionIsNeverProbed)
{
    Image image(0x08000000, 0x40);
    put_thumb_bl(image, 0x08000000, 0x08000004);
    image.thumb(0x08000004, {kMovLrR0, kBxLr});
    const auto a = ostrel::analyse_function(record(0x08000000, 0x08000008, true), image.view());
    EXPECT_TRUE(a.probed_calls.empty());

    Image arm(0x08000000, 0x40);
    arm.arm(0x08000000, {0xEBFFFFFF /* bl 0x08000004 */, 0xE1A0E000 /* mov lr, r0 */});
    EXPECT_TRUE(ostrel::analyse_function(record(0x08000000, 0x08000008, false), arm.view()).probed_calls.empty());
}

TEST(FunctionAnalysis, BackwardProbedCallTargetGetsALabel)
{
    Image image(0x08000000, 0x40);
    // 00: mov lr, r0 (discards lr)   02: ldr   04/06: bl 00
    image.thumb(0x08000000, {kMovLrR0, kLdrR0R1});
    // The halves lie at 04 and 06, so the call is listed under 0x08000006. Its target is behind it
    // and inside the function, and since the call becomes a jump there, the target needs a label
    // like that of any backward branch.
    put_thumb_bl(image, 0x08000004, 0x08000000);
    const auto a = ostrel::analyse_function(record(0x08000000, 0x08000008, true), image.view());
    EXPECT_EQ(a.probed_calls.at(0x08000006), 0x08000000u);
    EXPECT_TRUE(a.labels.count(0x08000000));
}

// An ARM call is one word and is listed under its own address. The offset 0x3E counts words from
// the address + 8, so the target is 0x8 + 0xF8 = 0x100 past the start.
TEST(FunctionAnalysis, ArmBlProbe)
{
    Image image(0x08000000, 0x200);
    image.arm(0x08000000, {0xEB00003E /* bl 0x08000100 */, 0xE12FFF1E /* bx lr */});
    image.arm(0x08000100, {0xE590E000 /* ldr lr, [r0] */});
    auto a = ostrel::analyse_function(record(0x08000000, 0x08000008, false), image.view());
    EXPECT_EQ(a.probed_calls.at(0x08000000), 0x08000100u);
    // Replaces the callee by one that stores lr. The caller is unchanged, so the callee's code
    // alone turns the jump back into a call.
    image.arm(0x08000100, {0xE92D4010 /* push {r4, lr} */});
    a = ostrel::analyse_function(record(0x08000000, 0x08000008, false), image.view());
    EXPECT_TRUE(a.probed_calls.empty());
}

// The first assertion shows that the BL is listed when the code runs in place. Then the same bytes
// are given the entry 0x03000000, where the BL's relative target is 0x03000100, outside the image,
// and nothing is listed.
TEST(FunctionAnalysis, CopiedCodeIsNeverProbed)
{
    Image image(0x08000000, 0x200);
    put_thumb_bl(image, 0x08000000, 0x08000100);
    image.thumb(0x08000100, {kMovLrR0});
    FunctionRecord r = record(0x08000000, 0x08000004, true);
    EXPECT_EQ(ostrel::analyse_function(r, image.view()).probed_calls.size(), 1u);
    r.entry = 0x03000000;
    r.end = 0x03000004;
    r.source = 0x08000000;
    EXPECT_TRUE(ostrel::analyse_function(r, image.view()).probed_calls.empty());
}

struct BxCase {
    const char* what;
    std::vector<uint16_t> code;  // the BX is the last halfword
    bool returns;
};

// A BX returns when its register still holds the return address: popped by the instruction before
// it, copied from lr, or lr itself. Writing to the holder ends that, so adds r2 after mov r2, lr
// and mov lr, r0 before bx lr both give no return, while a load into r0 leaves r2 valid.
TEST(FunctionAnalysis, ReturningBx)
{
    const BxCase cases[] = {
        {"bx r3 after pop {r3}", {kPopR3, kBxR3}, true},
        {"bx r2 after mov r2, lr", {kMovR2Lr, kBxR2}, true},
        {"bx r2 after mov r2, lr; adds r2", {kMovR2Lr, kAddsR2One, kBxR2}, false},
        {"bx r2 after mov r2, lr and other work", {kMovR2Lr, kLdrR0R1, kBxR2}, true},
        {"bx r0 after a load", {kLdrR0R1, kBxR0}, false},
        {"bx lr untouched", {kLdrR0R1, kBxLr}, true},
        {"bx r0 after pop {r3}", {kPopR3, kBxR0}, false},
        {"bx lr after mov lr, r0", {kMovLrR0, kBxLr}, false},
    };
    for (const BxCase& c : cases) {
        Image image(0x08000000, 0x40);
        uint32_t at = 0x08000010;
        for (const uint16_t h : c.code) {
            image.put16(at, h);
            at += 2;
        }
        // After the loop `at` is one halfword past the BX. It also serves as the exclusive end of
        // the function.
        const uint32_t bx = at - 2;
        const auto a = ostrel::analyse_function(record(0x08000010, at, true), image.view());
        EXPECT_EQ(a.returning_bx.count(bx), c.returns ? 1u : 0u) << c.what;
    }
}

// The entry is the BX at 0x08000012 and the pop lies just before it, outside the function. The
// analysis still looks at that instruction when the image holds it.
TEST(FunctionAnalysis, PopBeforeTheEntryCounts)
{
    Image image(0x08000000, 0x40);
    image.thumb(0x08000010, {kPopR3, kBxR3});
    const auto a = ostrel::analyse_function(record(0x08000012, 0x08000014, true), image.view());
    EXPECT_TRUE(a.returning_bx.count(0x08000012));
    // Entry at the image start: no previous instruction.
    Image edge(0x08000012, 0x10);
    // The image begins at the entry here, so looking back must stop without reading before the
    // first byte.
    edge.thumb(0x08000012, {kBxR3});
    EXPECT_TRUE(ostrel::analyse_function(record(0x08000012, 0x08000014, true), edge.view()).returning_bx.empty());
}

// The BL overwrites lr with an address inside this function, so the bx lr after it does not go
// back to the caller. The callee pushes lr, which keeps the BL a call.
TEST(FunctionAnalysis, CallClearsTheLinkHolder)
{
    Image image(0x08000000, 0x200);
    put_thumb_bl(image, 0x08000000, 0x08000100);
    image.thumb(0x08000004, {kBxLr});
    image.thumb(0x08000100, {kPushR4Lr});
    const auto a = ostrel::analyse_function(record(0x08000000, 0x08000006, true), image.view());
    EXPECT_TRUE(a.returning_bx.empty());
}

// ---- The BL probe on its own -------------------------------------------------

TEST(CalleeDiscardsLr, ArmRules)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> code;
        bool discards;
    };
    // Many cases that expect false end with ldr lr, [r0], which alone would give true, so the
    // result shows that the first instruction already stopped the walk. A conditional write does
    // not settle the path, because lr survives when it is skipped: bx lr after it gives false,
    // while an unconditional write after it gives true.
    const Case cases[] = {
        {"ldr lr", {0xE590E000}, true},
        {"ldr from lr", {0xE59E0000, 0xE590E000}, false},
        {"str lr", {0xE58DE000, 0xE590E000}, false},
        {"add uses lr", {0xE28E0001, 0xE590E000}, false},
        {"add into lr", {0xE280E001}, true},
        {"shift by lr", {0xE1A00E11, 0xE590E000}, false},
        {"cmp lr", {0xE35E0000, 0xE590E000}, false},
        {"conditional mov into lr, then bx lr", {0x11A0E000, 0xE12FFF1E}, false},
        {"ldmia sp!, {lr}", {0xE8BD4000}, true},
        {"conditional ldm of lr, then ldr lr", {0x18BD4000, 0xE590E000}, true},
        {"ldm with user bit", {0xE8DD4000}, false},
        {"stmdb sp!, {lr}", {0xE92D4000}, false},
        {"stm without lr, then ldr lr", {0xE92D0010, 0xE590E000}, true},
        {"mrs lr", {0xE10FE000}, true},
        {"msr", {0xE129F000, 0xE590E000}, false},
        {"swi", {0xEF000000, 0xE590E000}, false},
        {"bx r0", {0xE12FFF10}, false},
        {"bl", {0xEB000000}, true},
        {"conditional bl", {0x1B000000, 0xE590E000}, false},
        {"mul by lr", {0xE0000E91, 0xE590E000}, false},
        {"mov pc", {0xE1A0F000}, false},
        {"swp with lr", {0xE10E0091, 0xE590E000}, false},
        {"swp into lr", {0xE102E091}, true},
        {"undefined", {0xE7F000F0}, false},
    };
    for (const Case& c : cases) {
        Image image(0x08000000, 0x100);
        uint32_t at = 0x08000010;
        for (const uint32_t w : c.code) {
            image.put32(at, w);
            at += 4;
        }
        // The code starts 0x10 into the image, so a target offset taken from the wrong base would
        // read zeros or leave the image.
        EXPECT_EQ(ostrel::callee_discards_lr(image.bytes.data(), image.bytes.size(), image.base, 0x08000010, false),
                  c.discards)
            << c.what;
    }
}

TEST(CalleeDiscardsLr, LimitsAndRanges)
{
    Image image(0x08000000, 0x1000);
    // 300 register moves, then a write of lr: past the 256-instruction budget.
    for (uint32_t i = 0; i < 300; ++i) image.put16(0x08000000 + 2 * i, kMovsR0R0);
    // The moves fill offsets 0 to 598, so the write is instruction 301 when the walk starts at 0.
    // Starting at offset 90 skips 45 moves and leaves 255, which makes the write number 256, the
    // last one the budget allows.
    image.put16(0x08000000 + 600, kMovLrR0);
    EXPECT_FALSE(ostrel::callee_discards_lr(image.bytes.data(), image.bytes.size(), image.base, 0x08000000, true));
    // 255 moves and the write fit.
    EXPECT_TRUE(ostrel::callee_discards_lr(image.bytes.data(), image.bytes.size(), image.base, 0x08000000 + 90, true));
    // Bit 0 of the target is ignored.
    EXPECT_TRUE(ostrel::callee_discards_lr(image.bytes.data(), image.bytes.size(), image.base, 0x08000000 + 91, true));
    // Running off the image end.
    EXPECT_FALSE(ostrel::callee_discards_lr(image.bytes.data(), image.bytes.size(), image.base, 0x08000FFE, true));
    // No image; targets outside the BIOS and the ROM.
    EXPECT_FALSE(ostrel::callee_discards_lr(nullptr, 0, 0x08000000, 0x08000000, true));
    Image ram(0x03000000, 0x10);
    ram.thumb(0x03000000, {kMovLrR0});
    // The callee's first instruction overwrites lr and the image holds it, so the address range is
    // what refuses it. The same halfword in the BIOS at address 0 is accepted below.
    EXPECT_FALSE(ostrel::callee_discards_lr(ram.bytes.data(), ram.bytes.size(), ram.base, 0x03000000, true));
    Image bios(0x00000000, 0x10);
    bios.thumb(0x00000000, {kMovLrR0});
    EXPECT_TRUE(ostrel::callee_discards_lr(bios.bytes.data(), bios.bytes.size(), bios.base, 0x00000000, true));
}

}  // namespace
