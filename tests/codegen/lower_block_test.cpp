// Block transfer lowering: the four modes, writeback, the S bit, R15 and
// the empty list.
#include "armv4t/arm_codegen/lower_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/op_lowering.h"
#include "lowering_test_support.h"

namespace {

using armv4t::decode_arm;
using armv4t::decode_thumb;
using armv4t::DecodedInsn;
using namespace lowering_test;

// Returns only what the block lowering appends, with four spaces in front of its outermost lines.
// The text uses _cyc_ but does not declare it; that declaration belongs to the surrounding
// instruction frame, which the last test covers.
std::string lower(const DecodedInsn& insn)
{
    std::string out;
    ostrel::emit_block_transfer(out, insn, "    ");
    return out;
}

// The address matters because it becomes the suffix of the generated locals and decides whether
// prefetch lines appear. With the default 0x03000000 there are none, as the empty-list golden
// shows; tests about ROM timing pass an address from 0x08000000 up.
std::string lower_arm(uint32_t raw, uint32_t address = 0x03000000)
{
    return lower(decode_arm(raw, address));
}

// No default address here: the Thumb cases run both in ROM and at 0x03000000, and a stored R15
// depends on the exact halfword address.
std::string lower_thumb(uint16_t raw, uint32_t address)
{
    return lower(decode_thumb(raw, address));
}

// The trace line and the write of one stored word at 0x03000000.
std::vector<std::string> store_lines(const std::string& value, const std::string& sfx = "_03000000",
                                     const std::string& pc = "0x03000000u")
{
    // Element 0 is the trace line and element 1 the bus write. Callers pick them by index, so the
    // order must stay as it is. The lines carry no indent, and value is pasted into both as text,
    // so it may be a register, a constant or a runtime call.
    return {"if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, " + pc + ", _a" + sfx +
                " & ~3u, " + value + ", 4u);",
            "bus_write_u32(_a" + sfx + " & ~3u, " + value + ");"};
}

// Pins the full text of a multi-word load, both the host-block branch and the word-by-word branch.
// Three words make 12 bytes, so the final base is SP + 12 and R15 comes from offset 8. Both
// branches add their cycles before R15 is loaded, and both pass one cycle more than the memory
// total to the prefetch adjustment. After they join, the base is written back, then the refill is
// charged, the ticks are flushed and the return test runs.
TEST(LowerBlockGolden, ThumbPopWithPc)
{
    EXPECT_EQ(lines_of(lower_thumb(0xBD30, 0x080ED124)),  // pop {r4, r5, pc}
              indented({
                  "uint32_t _b_080ED124 = g_cpu.R[13];",
                  "uint32_t _a_080ED124 = _b_080ED124;",
                  "uint32_t _fb_080ED124 = _b_080ED124 + 12u;",
                  "uint32_t _lo_080ED124 = _a_080ED124;",
                  "uint32_t _ba_080ED124 = 0u;",
                  "uint8_t* _hp_080ED124 = guest_block_host(_a_080ED124 & ~3u, 12u, 0u);",
                  "if (_hp_080ED124) {",
                  "    _ba_080ED124 = guest_block_cycles(_a_080ED124 & ~3u, 3u);",
                  "    _cyc_080ED124 += _ba_080ED124;",
                  "    _cyc_080ED124 += runtime_prefetch_adjust(_ba_080ED124 + 1u, _lo_080ED124, 0x080ED124u, 1u);",
                  "    guest_block_loaded(_a_080ED124 & ~3u, 3u);",
                  "    g_cpu.R[4] = guest_block_word(_hp_080ED124 + 0u);",
                  "    g_cpu.R[5] = guest_block_word(_hp_080ED124 + 4u);",
                  "    g_cpu.R[15] = guest_block_word(_hp_080ED124 + 8u) & ~1u;",
                  "} else {",
                  "    _ba_080ED124 += runtime_mem_cycles(_a_080ED124 & ~3u, 4u, 0u);",
                  "    g_cpu.R[4] = bus_read_u32(_a_080ED124 & ~3u);",
                  "    _a_080ED124 += 4u;",
                  "    _ba_080ED124 += runtime_mem_cycles(_a_080ED124 & ~3u, 4u, 1u);",
                  "    g_cpu.R[5] = bus_read_u32(_a_080ED124 & ~3u);",
                  "    _a_080ED124 += 4u;",
                  "    _ba_080ED124 += runtime_mem_cycles(_a_080ED124 & ~3u, 4u, 1u);",
                  "    _cyc_080ED124 += _ba_080ED124;",
                  "    _cyc_080ED124 += runtime_prefetch_adjust(_ba_080ED124 + 1u, _lo_080ED124, 0x080ED124u, 1u);",
                  "    uint32_t _pc_080ED124 = bus_read_u32(_a_080ED124 & ~3u);",
                  "    g_cpu.R[15] = _pc_080ED124 & ~1u;",
                  "    _a_080ED124 += 4u;",
                  "}",
                  "g_cpu.R[13] = _fb_080ED124;",
                  "_cyc_080ED124 += runtime_refill_cycles(g_cpu.R[15], 1u);",
                  "runtime_tick(_cyc_080ED124);",
                  "if (runtime_call_should_return(g_cpu.R[15])) return;",
                  "runtime_dispatch(g_cpu.R[15]);",
                  "return;",
              }));
}

// For this descending store the start and the final base are the same value, SP - 20, and the
// words are then written upwards from there. R13 changes only after both branches have finished,
// so the stores see the old registers.
TEST(LowerBlockGolden, ThumbPushDescendsAndWritesBackLast)
{
    // push {r0-r3, lr} in ROM: stmdb sp!, five words from SP - 20.
    const std::string s = "_08000200";
    // The trace call takes the instruction address as a literal, while the locals carry it as a
    // bare suffix, so both spellings are needed.
    const std::string pc = "0x08000200u";
    // The fixed head of the text. The host pointer is forced to null while tracing is on, which
    // sends the store through the else branch, where each word has its own trace line. A store
    // passes the plain memory total to the prefetch adjustment, without the extra cycle a load
    // adds.
    std::vector<std::string> want = {
        "uint32_t _b_08000200 = g_cpu.R[13];",
        "uint32_t _a_08000200 = _b_08000200 - 20u;",
        "uint32_t _fb_08000200 = _b_08000200 - 20u;",
        "uint32_t _lo_08000200 = _a_08000200;",
        "uint32_t _ba_08000200 = 0u;",
        "uint8_t* _hp_08000200 = runtime_trace_enabled() ? (uint8_t*)0 : guest_block_host(_a_08000200 & ~3u, 20u, 1u);",
        "if (_hp_08000200) {",
        "    _ba_08000200 = guest_block_cycles(_a_08000200 & ~3u, 5u);",
        "    _cyc_08000200 += _ba_08000200;",
        "    _cyc_08000200 += runtime_prefetch_adjust(_ba_08000200, _lo_08000200, 0x08000200u, 1u);",
    };
    // Register numbers in transfer order; the position in this array fixes the offset, so R14
    // lands at 4 * 4 = 16.
    const unsigned regs[] = {0, 1, 2, 3, 14};
    for (unsigned i = 0; i < 5; ++i) {
        want.push_back("    guest_block_put(_hp_08000200 + " + std::to_string(4 * i) + "u, g_cpu.R[" +
                       std::to_string(regs[i]) + "]);");
    }
    want.push_back("    guest_block_stored(5u);");
    want.push_back("} else {");
    // Only the first access passes 0u as its last argument, for a non-sequential access; the four
    // after it pass 1u.
    for (unsigned i = 0; i < 5; ++i) {
        want.push_back("    _ba_08000200 += runtime_mem_cycles(_a_08000200 & ~3u, 4u, " + std::string(i ? "1u" : "0u") +
                       ");");
        // The summed cycles are charged just before the last word is transferred, not after it, so
        // these two lines sit between its timing line and its store.
        if (i == 4) {
            want.push_back("    _cyc_08000200 += _ba_08000200;");
            want.push_back(
                "    _cyc_08000200 += runtime_prefetch_adjust(_ba_08000200, _lo_08000200, 0x08000200u, 1u);");
        }
        // Four more spaces because these lines sit inside the else block; the outer four are added
        // by indented() at the end.
        for (const std::string& line : store_lines("g_cpu.R[" + std::to_string(regs[i]) + "]", s, pc)) {
            want.push_back("    " + line);
        }
        // The address also moves on after the last word, ending at SP here. That is why the
        // prefetch adjustment uses the saved _lo_ and the writeback uses the precomputed _fb_
        // instead of this running address.
        want.push_back("    _a_08000200 += 4u;");
    }
    want.push_back("}");
    want.push_back("g_cpu.R[13] = _fb_08000200;");
    EXPECT_EQ(lines_of(lower_thumb(0xB50F, 0x08000200)), indented(want));
}

// An empty register list still transfers one word, to R15, and the base moves by 0x40, as far as
// sixteen registers of four bytes would move it. There is no host-block branch for the single
// word, and the writeback comes before R15 is set and the code dispatches.
TEST(LowerBlockGolden, EmptyListLoadMovesTheBaseBy0x40)
{
    EXPECT_EQ(lines_of(lower_arm(0xE8B00000)),  // ldmia r0!, {}
              indented({
                  "uint32_t _b_03000000 = g_cpu.R[0];",
                  "uint32_t _a_03000000 = _b_03000000;",
                  "uint32_t _fb_03000000 = _b_03000000 + 0x40u;",
                  "uint32_t _mc_03000000 = runtime_mem_cycles(_a_03000000 & ~3u, 4u, 0u);",
                  "_cyc_03000000 += _mc_03000000;",
                  "uint32_t _pc_03000000 = bus_read_u32(_a_03000000 & ~3u);",
                  "g_cpu.R[0] = _fb_03000000;",
                  "g_cpu.R[15] = _pc_03000000 & ~1u;",
                  "_cyc_03000000 += runtime_refill_cycles(g_cpu.R[15], 0u);",
                  "runtime_tick(_cyc_03000000);",
                  "runtime_dispatch(g_cpu.R[15]);",
                  "return;",
              }));
}

// One table row: an opcode and the lines its lowering must contain in the given order. The lines
// are written without indent, and the loops add it.
struct ModeCase {
    // Printed when the row fails, since the loop itself does not tell the rows apart.
    const char* what;
    uint32_t raw;
    std::vector<std::string> lines;
};

// With n registers the start is base, base + 4, base - 4(n - 1) or base - 4n for the ia, ib, da
// and db modes, and the final base is base plus or minus 4n. Most rows have W clear, so they also
// show that _fb_ is declared when nothing is written back.
TEST(LowerBlockModes, StartAndFinalBase)
{
    // The list 0x000E holds r1 to r3, so n is 3: da starts at 12 - 4 = 8 below the base and db at
    // 12 below. With one register the da offset is 0, and the text keeps the plain "- 0u" without
    // folding it away.
    const ModeCase cases[] = {
        {"ldmia, three registers",
         0xE890000E,
         {"uint32_t _a_03000000 = _b_03000000;", "uint32_t _fb_03000000 = _b_03000000 + 12u;"}},
        {"ldmib",
         0xE990000E,
         {"uint32_t _a_03000000 = _b_03000000 + 4u;", "uint32_t _fb_03000000 = _b_03000000 + 12u;"}},
        {"ldmda starts at base - 8",
         0xE810000E,
         {"uint32_t _a_03000000 = _b_03000000 - 8u;", "uint32_t _fb_03000000 = _b_03000000 - 12u;"}},
        {"ldmdb starts at base - 12",
         0xE910000E,
         {"uint32_t _a_03000000 = _b_03000000 - 12u;", "uint32_t _fb_03000000 = _b_03000000 - 12u;"}},
        {"stmib starts at base + 4",
         0xE9800002,
         {"uint32_t _a_03000000 = _b_03000000 + 4u;", "uint32_t _fb_03000000 = _b_03000000 + 4u;"}},
        {"stmda of one register starts at the base",
         0xE8000002,
         {"uint32_t _a_03000000 = _b_03000000 - 0u;", "uint32_t _fb_03000000 = _b_03000000 - 4u;"}},
        {"all sixteen registers descending",
         0xE92DFFFF,
         {"uint32_t _a_03000000 = _b_03000000 - 64u;", "uint32_t _fb_03000000 = _b_03000000 - 64u;"}},
    };
    for (const ModeCase& c : cases) {
        EXPECT_TRUE(has_lines_in_order(lower_arm(c.raw), indented(c.lines))) << c.what;
    }
}

// A descending mode changes only the start address. Once that is computed, the generated code
// counts upwards as for an ascending mode, so register order does not depend on the mode.
TEST(LowerBlockModes, RegistersAscendAtAscendingAddresses)
{
    // ldmdb r0, {r1, r2, r3}: the lowest register at the lowest address,
    // in one block and word by word.
    const std::string text = lower_arm(0xE910000E);
    // In the host-block branch the address is not advanced; each register has a constant offset of
    // 4 times its place in the list.
    EXPECT_TRUE(has_lines_in_order(text, indented({
                                             "uint32_t _lo_03000000 = _a_03000000;",
                                             "if (_hp_03000000) {",
                                             "    g_cpu.R[1] = guest_block_word(_hp_03000000 + 0u);",
                                             "    g_cpu.R[2] = guest_block_word(_hp_03000000 + 4u);",
                                             "    g_cpu.R[3] = guest_block_word(_hp_03000000 + 8u);",
                                             "} else {",
                                         })));
    // The second argument to indented() is the deeper indent of the else block. The expected order
    // also places the cycle charge after the third timing line and before the third read.
    EXPECT_TRUE(has_lines_in_order(text, indented(
                                             {
                                                 "_ba_03000000 += runtime_mem_cycles(_a_03000000 & ~3u, 4u, 0u);",
                                                 "g_cpu.R[1] = bus_read_u32(_a_03000000 & ~3u);",
                                                 "_a_03000000 += 4u;",
                                                 "_ba_03000000 += runtime_mem_cycles(_a_03000000 & ~3u, 4u, 1u);",
                                                 "g_cpu.R[2] = bus_read_u32(_a_03000000 & ~3u);",
                                                 "_a_03000000 += 4u;",
                                                 "_ba_03000000 += runtime_mem_cycles(_a_03000000 & ~3u, 4u, 1u);",
                                                 "_cyc_03000000 += _ba_03000000;",
                                                 "g_cpu.R[3] = bus_read_u32(_a_03000000 & ~3u);",
                                                 "_a_03000000 += 4u;",
                                             },
                                             "        ")));
}

// The expected lines are at the outer indent, because a single register is transferred directly
// and not inside a host-block if/else. The first word is also the last one, so the cycle charge
// comes right after the only timing line.
TEST(LowerBlockLoads, PopOfOneRegister)
{
    // pop {r1} in ROM: one non-sequential word, the load's extra cycle, SP + 4.
    EXPECT_TRUE(has_lines_in_order(
        lower_thumb(0xBC02, 0x08000300),
        indented({
            "uint32_t _fb_08000300 = _b_08000300 + 4u;",
            "_ba_08000300 += runtime_mem_cycles(_a_08000300 & ~3u, 4u, 0u);",
            "_cyc_08000300 += _ba_08000300;",
            "_cyc_08000300 += runtime_prefetch_adjust(_ba_08000300 + 1u, _lo_08000300, 0x08000300u, 1u);",
            "g_cpu.R[1] = bus_read_u32(_a_08000300 & ~3u);",
            "_a_08000300 += 4u;",
            "g_cpu.R[13] = _fb_08000300;",
        })));
}

// Which ending is generated depends on the base register: a load of R15 through R13 may be a
// function return and gets the call-return test, while one through R0 goes straight to the
// dispatcher.
TEST(LowerBlockLoads, PcLoadThroughAnotherBaseDispatchesWithoutTheReturnTest)
{
    // ldmia r0, {r1, pc}
    const std::string text = lower_arm(0xE8908002);
    // R15 is second in the list {r1, pc}, hence offset 4. Bit 0 is masked off in both branches, so
    // they leave the same value in R15 for the refill and the dispatch after them.
    EXPECT_TRUE(has_lines_in_order(text, indented({
                                             "    g_cpu.R[15] = guest_block_word(_hp_03000000 + 4u) & ~1u;",
                                             "} else {",
                                             "    uint32_t _pc_03000000 = bus_read_u32(_a_03000000 & ~3u);",
                                             "    g_cpu.R[15] = _pc_03000000 & ~1u;",
                                             "}",
                                             "_cyc_03000000 += runtime_refill_cycles(g_cpu.R[15], 0u);",
                                             "runtime_tick(_cyc_03000000);",
                                             "runtime_dispatch(g_cpu.R[15]);",
                                             "return;",
                                         })));
    EXPECT_TRUE(lacks_fragment(text, "runtime_call_should_return"));
    // The check is for an assignment to R0; the text still reads R0 into _b_ at the start.
    EXPECT_TRUE(lacks_fragment(text, "g_cpu.R[0] ="));  // no writeback without W
    // The same through R13 (ldmia sp!, {r1, pc}) asks the call-return stack.
    EXPECT_TRUE(has_lines_in_order(
        lower_arm(0xE8BD8002),
        indented({"g_cpu.R[13] = _fb_03000000;", "runtime_tick(_cyc_03000000);",
                  "if (runtime_call_should_return(g_cpu.R[15])) return;", "runtime_dispatch(g_cpu.R[15]);"})));
}

// Bit 0 of the popped word is dropped and has no effect on the processor state: a Thumb pop stays
// in Thumb. The 1u given to the refill call marks Thumb code, where ARM code passes 0u.
TEST(LowerBlockLoads, ThumbPopPcKeepsThumbState)
{
    const std::string text = lower_thumb(0xBD00, 0x08000400);  // pop {pc}
    EXPECT_TRUE(has_lines_in_order(text, indented({
                                             "g_cpu.R[15] = _pc_08000400 & ~1u;",
                                             "g_cpu.R[13] = _fb_08000400;",
                                             "_cyc_08000400 += runtime_refill_cycles(g_cpu.R[15], 1u);",
                                             "runtime_tick(_cyc_08000400);",
                                             "if (runtime_call_should_return(g_cpu.R[15])) return;",
                                             "runtime_dispatch(g_cpu.R[15]);",
                                             "return;",
                                         })));
    // Absence checks would also hold for empty text, so they rely on the positive check above
    // having found the lowered pop.
    EXPECT_TRUE(lacks_fragment(text, "CPSR_T_BIT"));
    EXPECT_TRUE(lacks_fragment(text, "with_exchange"));
}

// A base that is also in the list needs separate rules. A load drops the writeback, so the loaded
// value wins. A store with writeback depends on position: as the lowest register the base is
// stored with its old value, otherwise with its final value.
TEST(LowerBlockWriteback, BaseInTheList)
{
    // ldmia r1!, {r1, r2}: the loaded value stays, nothing written back.
    const std::string load = lower_arm(0xE8B10006);
    // Both branches must load R1, so the word-by-word line and the host-block line are checked one
    // after the other.
    EXPECT_TRUE(has_line(load, "        g_cpu.R[1] = bus_read_u32(_a_03000000 & ~3u);"));
    EXPECT_TRUE(has_line(load, "        g_cpu.R[1] = guest_block_word(_hp_03000000 + 0u);"));
    // The fragment matches an assignment from _fb_, not its declaration, which may stay in the
    // text.
    EXPECT_TRUE(lacks_fragment(load, "= _fb_03000000;"));
    // Thumb ldmia r1!, {r1, r2} is the same.
    EXPECT_TRUE(lacks_fragment(lower_thumb(0xC906, 0x03000000), "= _fb_03000000;"));
    // ...while ldmia r1!, {r2, r3} writes back.
    EXPECT_TRUE(has_line(lower_thumb(0xC90C, 0x03000000), "    g_cpu.R[1] = _fb_03000000;"));

    // stmia r1!, {r1, r2}: the base is the lowest register, the old base is stored.
    EXPECT_TRUE(has_lines_in_order(
        lower_arm(0xE8A10006), indented({"    guest_block_put(_hp_03000000 + 0u, g_cpu.R[1]);",
                                         "    guest_block_put(_hp_03000000 + 4u, g_cpu.R[2]);", "} else {",
                                         "    " + store_lines("g_cpu.R[1]")[1], "    " + store_lines("g_cpu.R[2]")[1],
                                         "}", "g_cpu.R[1] = _fb_03000000;"})));
    // stmia r2!, {r1, r2}: a lower register goes first, the final base is stored.
    EXPECT_TRUE(has_lines_in_order(
        lower_arm(0xE8A20006), indented({"    guest_block_put(_hp_03000000 + 0u, g_cpu.R[1]);",
                                         "    guest_block_put(_hp_03000000 + 4u, _fb_03000000);", "} else {",
                                         "    " + store_lines("g_cpu.R[1]")[1], "    " + store_lines("_fb_03000000")[0],
                                         "    " + store_lines("_fb_03000000")[1], "}", "g_cpu.R[2] = _fb_03000000;"})));
    // Without writeback the base is stored as it is.
    EXPECT_TRUE(has_line(lower_arm(0xE8820006), "        " + store_lines("g_cpu.R[2]")[1]));
    // The same store in the host-block branch. For the {r1, r2} list with W set, this slot holds
    // _fb_, which is base + 8; with W clear it holds R2 itself.
    EXPECT_TRUE(has_line(lower_arm(0xE8820006), "        guest_block_put(_hp_03000000 + 4u, g_cpu.R[2]);"));
}

// A stored R15 is a constant worked out when the code is generated: 0x03000000 + 12 = 0x0300000C.
// Both branches must use it, because g_cpu.R[15] is not what the instruction should store.
TEST(LowerBlockStores, EveryWordIsTracedAndPcStoresAddressPlus12)
{
    // stmia r0, {r3, pc}: while the trace is on, word by word.
    EXPECT_TRUE(has_lines_in_order(
        lower_arm(0xE8808008),
        indented({
            "uint8_t* _hp_03000000 = runtime_trace_enabled() ? (uint8_t*)0 : guest_block_host(_a_03000000 & ~3u, "
            "8u, 1u);",
            "    guest_block_put(_hp_03000000 + 4u, 0x0300000Cu);",
            "} else {",
            "    " + store_lines("g_cpu.R[3]")[0],
            "    " + store_lines("g_cpu.R[3]")[1],
            "    " + store_lines("0x0300000Cu")[0],
            "    " + store_lines("0x0300000Cu")[1],
        })));
    // A store never leaves the function.
    EXPECT_TRUE(lacks_fragment(lower_arm(0xE8808008), "return;"));
}

// When the S bit is set and the list does not load R15, registers go through the user-register
// calls instead of g_cpu.R. These transfers are expected at the outer indent, so they run word by
// word without a host-block branch.
TEST(LowerBlockUserBank, SBitTransfersTheUserRegisters)
{
    // ldmia r0, {r8, r9}^: user-bank load.
    EXPECT_TRUE(has_lines_in_order(lower_arm(0xE8D00300),
                                   indented({"runtime_write_user_reg(8u, bus_read_u32(_a_03000000 & ~3u));",
                                             "runtime_write_user_reg(9u, bus_read_u32(_a_03000000 & ~3u));"})));
    // stmia r0, {r13, r14}^: user-bank store.
    EXPECT_TRUE(has_lines_in_order(lower_arm(0xE8C06000), indented({store_lines("runtime_read_user_reg(13u)")[0],
                                                                    store_lines("runtime_read_user_reg(13u)")[1],
                                                                    store_lines("runtime_read_user_reg(14u)")[1]})));
}

// With S set and R15 in a load, the instruction returns from an exception instead of using the
// user bank. The generated code decides at run time, from the current mode, whether that return
// happens.
TEST(LowerBlockUserBank, SBitLoadOfPcIsAnExceptionReturn)
{
    // One generated line. Modes 0x10 and 0x1F are User and System, which have no saved status
    // register, so they skip this block and go on as a plain load of R15. In the other modes the
    // refill is charged, the ticks are flushed, and the function returns after
    // runtime_exception_return.
    const std::string ret =
        "if (((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)) { _cyc_03000000 += "
        "runtime_exception_return_refill(_pc_03000000 & ~1u); runtime_tick(_cyc_03000000); "
        "runtime_exception_return(_pc_03000000 & ~1u); return; }";
    // ldmia r0!, {r1, pc}^: the current bank for r1, writeback before the return test.
    const std::string text = lower_arm(0xE8F08002);
    // The writeback has to stand between the read of the return address and the mode test. The
    // test can leave the function, and a writeback after it would be lost on that path.
    EXPECT_TRUE(has_lines_in_order(text, indented({
                                             "g_cpu.R[1] = bus_read_u32(_a_03000000 & ~3u);",
                                             "uint32_t _pc_03000000 = bus_read_u32(_a_03000000 & ~3u);",
                                             "g_cpu.R[0] = _fb_03000000;",
                                             ret,
                                             "g_cpu.R[15] = _pc_03000000 & ~1u;",
                                             "_a_03000000 += 4u;",
                                             "_cyc_03000000 += runtime_refill_cycles(g_cpu.R[15], 0u);",
                                             "runtime_tick(_cyc_03000000);",
                                             "runtime_dispatch(g_cpu.R[15]);",
                                             "return;",
                                         })));
    // R1 is loaded directly into g_cpu.R, since R15 in the list rules out the user-bank meaning of
    // S.
    EXPECT_TRUE(lacks_fragment(text, "runtime_write_user_reg"));
    // The writeback is written once.
    const std::vector<std::string> lines = lines_of(text);
    // The early writeback replaces the usual one at the end of the transfer. The ordered check
    // above would still pass if both were present, so the exact lines are counted.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "    g_cpu.R[0] = _fb_03000000;"), 1);

    // Without writeback (ldmfd sp, {pc}^) the return test follows the read.
    EXPECT_TRUE(
        has_lines_in_order(lower_arm(0xE8DD8000), indented({"uint32_t _pc_03000000 = bus_read_u32(_a_03000000 & ~3u);",
                                                            ret, "g_cpu.R[15] = _pc_03000000 & ~1u;"})));
    // Empty list with S: writeback, then the return test.
    EXPECT_TRUE(has_lines_in_order(lower_arm(0xE8F00000),
                                   indented({"uint32_t _pc_03000000 = bus_read_u32(_a_03000000 & ~3u);",
                                             "g_cpu.R[0] = _fb_03000000;", ret, "g_cpu.R[15] = _pc_03000000 & ~1u;"})));
}

// The start addresses follow the normal rules with n taken as 16: da starts at 4 * 15 = 0x3C below
// the base and db at 0x40 below. Only one word is transferred there, and a store writes the R15
// value.
TEST(LowerBlockEmptyList, StartAddressesAndStoredPc)
{
    // The first row also pins the order of timing, trace, write and writeback. The later rows
    // check the addresses, and the last one is a load without W that still goes to R15.
    const ModeCase cases[] = {
        {"stmia r0!, {}",
         0xE8A00000,
         {"uint32_t _a_03000000 = _b_03000000;", "uint32_t _fb_03000000 = _b_03000000 + 0x40u;",
          "uint32_t _mc_03000000 = runtime_mem_cycles(_a_03000000 & ~3u, 4u, 0u);", "_cyc_03000000 += _mc_03000000;",
          store_lines("0x0300000Cu")[0], store_lines("0x0300000Cu")[1], "g_cpu.R[0] = _fb_03000000;"}},
        {"stmib r0!, {}",
         0xE9A00000,
         {"uint32_t _a_03000000 = _b_03000000 + 4u;", "uint32_t _fb_03000000 = _b_03000000 + 0x40u;"}},
        {"stmda r0!, {}",
         0xE8200000,
         {"uint32_t _a_03000000 = _b_03000000 - 0x3Cu;", "uint32_t _fb_03000000 = _b_03000000 - 0x40u;"}},
        {"stmdb r0!, {}",
         0xE9200000,
         {"uint32_t _a_03000000 = _b_03000000 - 0x40u;", "uint32_t _fb_03000000 = _b_03000000 - 0x40u;"}},
        {"ldmdb r0, {}",
         0xE9100000,
         {"uint32_t _a_03000000 = _b_03000000 - 0x40u;", "uint32_t _pc_03000000 = bus_read_u32(_a_03000000 & ~3u);",
          "g_cpu.R[15] = _pc_03000000 & ~1u;"}},
    };
    for (const ModeCase& c : cases) {
        EXPECT_TRUE(has_lines_in_order(lower_arm(c.raw), indented(c.lines))) << c.what;
    }
    // Without W nothing is written back.
    EXPECT_TRUE(lacks_fragment(lower_arm(0xE8800000), "g_cpu.R[0] ="));
    // This load changes only R15, so R0 must not appear as a target.
    EXPECT_TRUE(lacks_fragment(lower_arm(0xE9100000), "g_cpu.R[0] ="));
    // The empty-list load never tests the call-return stack, even through SP.
    EXPECT_TRUE(lacks_fragment(lower_arm(0xE8BD0000), "runtime_call_should_return"));
    // Thumb stmia r0!, {} stores its address + 6 at either halfword of a word.
    EXPECT_TRUE(has_line(lower_thumb(0xC000, 0x03000000), "    bus_write_u32(_a_03000000 & ~3u, 0x03000006u);"));
    // The sum is not rounded to a word boundary: 0x03000002 + 6 gives 0x03000008, where 0x03000000
    // + 6 gives 0x03000006.
    EXPECT_TRUE(has_line(lower_thumb(0xC000, 0x03000002), "    bus_write_u32(_a_03000002 & ~3u, 0x03000008u);"));
    // In ROM the single access gets the prefetch adjustment, one more cycle for a load.
    EXPECT_TRUE(
        has_line(lower_arm(0xE8900000, 0x08000000),
                 "    _cyc_08000000 += runtime_prefetch_adjust(_mc_08000000 + 1u, _a_08000000, 0x08000000u, 0u);"));
    // The start address serves directly as the low address here, because a single access does not
    // advance it.
    EXPECT_TRUE(has_line(lower_arm(0xE8800000, 0x08000000),
                         "    _cyc_08000000 += runtime_prefetch_adjust(_mc_08000000, _a_08000000, 0x08000000u, 0u);"));
}

// Covers what surrounds the lowering: the frame declares the cycle counter, tests the condition,
// and puts the block transfer inside the if.
TEST(LowerBlockFrame, ConditionalPopInsideTheTest)
{
    // ldmfdne sp!, {r4, pc} through the instruction emitter.
    const std::string block = ostrel::emit_insn(decode_arm(0x18BD8010, 0x03000000), ostrel::EmitContext{});
    // The strings include their full indent, as emit_insn supplies the outer one. The taken path
    // ends in a return, so the lines after the closing brace run only when the condition fails:
    // they set R15 to the next instruction, 0x03000004, and tick the one cycle.
    EXPECT_TRUE(has_lines_in_order(block, {
                                              "    uint32_t _cyc_03000000 = 1u;",
                                              "    if (arm_cond_passes(0x1u)) {",
                                              "        _cyc_03000000 = 4u;",
                                              "        uint32_t _b_03000000 = g_cpu.R[13];",
                                              "        if (runtime_call_should_return(g_cpu.R[15])) return;",
                                              "        return;",
                                              "    }",
                                              "    g_cpu.R[15] = 0x03000004u;",
                                              "    runtime_tick(_cyc_03000000);",
                                          }));
    // The lowering entry of the op table takes both block ops.
    std::string out;
    const ostrel::EmitContext context{};
    const std::string indent = "    ";
    // Both calls append to the same string, first ldmia sp!, {r0} and then the Thumb push {r0},
    // and each reports success.
    EXPECT_TRUE(ostrel::lower_block_transfer(out, {decode_arm(0xE8BD0001, 0x03000000), context, indent}));
    EXPECT_TRUE(ostrel::lower_block_transfer(out, {decode_thumb(0xB401, 0x03000000), context, indent}));
    const size_t written = out.size();
    // mov r0, r1 is no block transfer. The entry must return false and leave the output untouched,
    // which the size recorded before the call shows.
    EXPECT_FALSE(ostrel::lower_block_transfer(out, {decode_arm(0xE1A00001, 0x03000000), context, indent}));
    EXPECT_EQ(out.size(), written);
    // Confirms that the accepted ARM load really produced code and did not just return true.
    EXPECT_GE(line_index(out, "    g_cpu.R[0] = bus_read_u32(_a_03000000 & ~3u);"), 0);
}

}  // namespace
