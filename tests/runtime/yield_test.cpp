/*
 * Exercises the check that decides whether running guest code hands control back, and the report
 * written when the guest hangs. A frame boundary is pending while the count of vblank starts
 * differs from the count last yielded for, and it is taken only in user or system mode outside an
 * IRQ handler. The present hook then decides between going on in place and unwinding; without a
 * hook the boundary itself yields. A halted CPU, a break address, a stop request and the
 * interpreter hook can each yield without a vblank. These inputs are globals, so the fixture sets
 * a known state before each test and clears up afterwards.
 */
#include "runtime/flow/yield.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "platform/stop_request.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/dormant_modes.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/scheduler.h"
#include "support/temp_dir.h"

namespace {

// Resets the state the yield test reads, and puts it back afterwards.
class YieldTest : public testing::Test {
protected:
    void SetUp() override
    {
        // g_cpu is shared by the whole process; TearDown puts this copy back.
        saved_cpu_ = g_cpu;
        g_cpu = GuestCpuState{};
        g_cpu.cpsr = CPU_MODE_SYS;
        g_cpu.R[15] = 0x08000200u;
        g_runtime_vblank_starts = 0;
        g_runtime_last_yield_vblank = 0;
        g_runtime_irq_depth = 0;
        g_runtime_break_pc = 0;
        g_runtime_counting_only = 0;
        g_runtime_interp_pc_hook = nullptr;
        g_runtime_interp_hook_suppressed = 0;
        g_runtime_present_calls_limited = 0;
        // Setting the hook, even to an empty one, also drops a frame stop or an unwind request
        // that is still waiting.
        runtime_set_present_hook({});
        runtime_end_session();
    }

    void TearDown() override
    {
        // A hook may refer to locals of a test that has already returned, so the slot is emptied
        // before anything can call it.
        runtime_set_present_hook({});
        runtime_end_session();
        g_runtime_interp_pc_hook = nullptr;
        g_runtime_counting_only = 0;
        g_runtime_cooperative_unwind = 0;
        g_runtime_pending_return = 0;
        g_runtime_break_pc = 0;
        // Only tests that called use_bus have a bus to detach, and it must go while bus_ still
        // owns it.
        if (bus_) runtime_set_active_bus(nullptr);
        g_runtime_vblank_starts = 0;
        g_runtime_last_yield_vblank = 0;
        g_cpu = saved_cpu_;
    }

    // The fixture keeps ownership, so the reference is good until the end of the test.
    gba::GbaBus& use_bus()
    {
        bus_ = std::make_unique<gba::GbaBus>();
        runtime_set_active_bus(bus_.get());
        return *bus_;
    }

    // Replaces the guest call stack with `depth` equal entries. Only their number matters to the
    // check.
    static void set_call_depth(uint32_t depth)
    {
        std::vector<uint32_t> entries(depth, 0x08001000u);
        runtime_call_stack_restore(entries.data(), depth);
    }

    std::unique_ptr<gba::GbaBus> bus_;
    GuestCpuState saved_cpu_{};
};

TEST_F(YieldTest, NothingPendingDoesNotYield)
{
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_FALSE(runtime_should_yield());
}

TEST_F(YieldTest, WithoutPresentHookEachVblankYieldsOnce)
{
    g_runtime_vblank_starts = 1;
    EXPECT_TRUE(runtime_should_yield());
    // Taking the boundary records the current count, which is why the next call has nothing
    // pending.
    EXPECT_EQ(g_runtime_last_yield_vblank, 1u);
    EXPECT_FALSE(runtime_should_yield());
    g_runtime_vblank_starts = 2;
    g_cpu.cpsr = CPU_MODE_USR;
    EXPECT_TRUE(runtime_should_yield());
    EXPECT_FALSE(runtime_should_yield());
}

// One CPU mode, and whether a pending vblank is taken in it.
struct ModeCase {
    uint32_t mode;
    bool takes_boundary;
};

class YieldModeTest : public YieldTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(YieldModeTest, OnlyUserAndSystemModeTakeTheBoundary)
{
    // The Thumb bit is set too, so the check has to pick out the mode bits rather than compare the
    // whole cpsr.
    g_cpu.cpsr = GetParam().mode | CPSR_T_BIT;
    g_runtime_vblank_starts = 1;
    EXPECT_EQ(runtime_should_yield(), GetParam().takes_boundary);
    // A refusal must leave the recorded count at 0, or the frame would be lost instead of waiting.
    EXPECT_EQ(g_runtime_last_yield_vblank, GetParam().takes_boundary ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, YieldModeTest,
                         testing::Values(ModeCase{CPU_MODE_USR, true}, ModeCase{CPU_MODE_SYS, true},
                                         ModeCase{CPU_MODE_FIQ, false}, ModeCase{CPU_MODE_IRQ, false},
                                         ModeCase{CPU_MODE_SVC, false}, ModeCase{CPU_MODE_ABT, false},
                                         ModeCase{CPU_MODE_UND, false}));

// Both conditions are needed: SYS mode at handler depth 1 refuses, and so does depth 0 in IRQ
// mode. The boundary is taken only once depth is 0 and the mode is user or system.
TEST_F(YieldTest, VblankInsideHandlerIsTakenAfterTheHandlerReturns)
{
    // The vblank starts while an IRQ handler runs (user code in SYS mode).
    g_runtime_irq_depth = 1;
    g_runtime_vblank_starts = 1;
    EXPECT_FALSE(runtime_should_yield());
    // Back in the BIOS return path: depth 0 but still IRQ mode.
    g_runtime_irq_depth = 0;
    g_cpu.cpsr = CPU_MODE_IRQ;
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_EQ(g_runtime_last_yield_vblank, 0u) << "the boundary stays pending";
    // First instruction of the interrupted user code.
    g_cpu.cpsr = CPU_MODE_SYS;
    EXPECT_TRUE(runtime_should_yield());
    EXPECT_FALSE(runtime_should_yield());
}

TEST_F(YieldTest, FrameStopWaitsForUserCodeThenYieldsOnce)
{
    // Requested while an IRQ handler runs in SYS mode, then in the BIOS
    // return path: neither yields, and the fast path keeps asking.
    g_runtime_irq_depth = 1;
    runtime_request_frame_stop();
    EXPECT_FALSE(runtime_should_yield());
    // The flag has to outlive a refused check. If it were cleared here, the fast path would stop
    // asking and the request would never be met.
    EXPECT_NE(g_runtime_yield_flag, 0);
    g_runtime_irq_depth = 0;
    g_cpu.cpsr = CPU_MODE_IRQ;
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_NE(g_runtime_yield_flag, 0);
    // The interrupted user code takes it, once.
    g_cpu.cpsr = CPU_MODE_USR;
    EXPECT_TRUE(runtime_should_yield());
    EXPECT_FALSE(runtime_should_yield());

    // A new present hook (a new session) drops a stop still waiting.
    g_cpu.cpsr = CPU_MODE_SVC;
    // SVC mode keeps this request waiting, so there is something for the new hook to drop.
    runtime_request_frame_stop();
    EXPECT_FALSE(runtime_should_yield());
    runtime_set_present_hook({});
    g_cpu.cpsr = CPU_MODE_SYS;
    EXPECT_FALSE(runtime_should_yield());
}

TEST_F(YieldTest, PresentHookAnsweringFalseContinuesInPlace)
{
    int calls = 0;
    runtime_set_present_hook([&] {
        ++calls;
        return false;
    });
    g_runtime_vblank_starts = 1;
    // The hook runs during this call and says to go on, so the check answers false. The boundary
    // still counts as taken, and the hook is not asked again until the next vblank start.
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_EQ(calls, 1);
    g_runtime_vblank_starts = 2;
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(g_runtime_present_calls_limited, 0u);
}

TEST_F(YieldTest, PresentHookAskingToUnwindKeepsYieldingUntilReset)
{
    runtime_set_present_hook([] { return true; });
    g_runtime_vblank_starts = 1;
    EXPECT_TRUE(runtime_should_yield());
    // The hook's answer is latched here. From now on the check yields without a new vblank, and
    // even in IRQ mode at depth 1, where a boundary would have to wait.
    EXPECT_EQ(g_runtime_unwind_requested, 1);
    EXPECT_TRUE(runtime_should_yield()) << "no new vblank, still unwinding";
    g_cpu.cpsr = CPU_MODE_IRQ;
    g_runtime_irq_depth = 1;
    EXPECT_TRUE(runtime_should_yield());
    g_cpu.cpsr = CPU_MODE_SYS;
    g_runtime_irq_depth = 0;

    runtime_set_present_hook({});
    // Setting a hook is what ends the unwinding.
    EXPECT_EQ(g_runtime_unwind_requested, 0);
    EXPECT_FALSE(runtime_should_yield());
}

TEST_F(YieldTest, PresentHookIsNotCalledOutsideUserAndSystemMode)
{
    int calls = 0;
    runtime_set_present_hook([&] {
        ++calls;
        return false;
    });
    // A boundary is pending, but the mode is tested before the hook is called.
    g_runtime_vblank_starts = 1;
    g_cpu.cpsr = CPU_MODE_SVC;
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_EQ(calls, 0);
}

TEST_F(YieldTest, DeepCallStackUnwindsFramesPresentedInPlace)
{
    EXPECT_EQ(runtime_present_call_depth_limit(), 512u);
    runtime_set_present_hook([] { return false; });
    // 600 is above the limit of 512, so the check answers true although the hook asks to go on in
    // place.
    set_call_depth(600);
    ASSERT_EQ(runtime_call_depth(), 600u);

    for (uint64_t frame = 1; frame <= 9; ++frame) {
        g_runtime_vblank_starts = frame;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(runtime_should_yield()) << "frame " << frame;
        const std::string err = testing::internal::GetCapturedStderr();
        // Each unwind is counted, but a line is printed only when the count is a power of two. n &
        // (n - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 is 4. So frames 1, 2, 4 and 8
        // print, and 3, 5, 6, 7 and 9 stay silent.
        const bool power_of_two = (frame & (frame - 1)) == 0;
        const std::string line =
            "runtime: present-in-place call-depth unwind depth=600 limit=512 count=" + std::to_string(frame) +
            " pc=0x08000200\n";
        EXPECT_EQ(err, power_of_two ? line : std::string()) << "frame " << frame;
        EXPECT_FALSE(runtime_should_yield()) << "the boundary is taken once";
    }
    EXPECT_EQ(g_runtime_present_calls_limited, 9u);
    // With the latch unset, the check goes back to false as soon as the boundary is taken.
    EXPECT_EQ(g_runtime_unwind_requested, 0) << "a depth unwind is not a hook unwind";
}

TEST_F(YieldTest, CallDepthLimitIsExclusive)
{
    runtime_set_present_hook([] { return false; });
    // 511 is the deepest stack that still goes on in place; a depth equal to the limit unwinds.
    set_call_depth(511);
    g_runtime_vblank_starts = 1;
    EXPECT_FALSE(runtime_should_yield());
    set_call_depth(512);
    g_runtime_vblank_starts = 2;
    // Keeps the unwind line of this first count out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(runtime_should_yield());
    testing::internal::GetCapturedStderr();
}

TEST_F(YieldTest, BreakAddressStopsEveryTimeItIsReached)
{
    g_runtime_break_pc = 0x08000200u;
    for (int pass = 0; pass < 3; ++pass) {
        // Unlike a vblank, the break address is not used up: leaving it and coming back stops
        // again.
        g_cpu.R[15] = 0x08000200u;
        EXPECT_TRUE(runtime_should_yield());
        g_cpu.R[15] = 0x08000204u;
        EXPECT_FALSE(runtime_should_yield());
    }
    // 0 means no break address, even at pc 0.
    g_runtime_break_pc = 0;
    g_cpu.R[15] = 0;
    EXPECT_FALSE(runtime_should_yield());
}

TEST_F(YieldTest, HaltedCpuYields)
{
    gba::GbaBus& bus = use_bus();
    // No vblank is pending, so the halt alone has to cause the yield.
    bus.io.halted = 1;
    EXPECT_TRUE(runtime_should_yield());
    bus.io.halted = 0;
    EXPECT_FALSE(runtime_should_yield());
}

TEST_F(YieldTest, StopRequestYieldsUntilCleared)
{
    EXPECT_FALSE(runtime_should_yield());
    ostrel::request_stop();
    EXPECT_TRUE(runtime_should_yield());
    // The check does not consume the request, so it keeps answering true until the request is
    // cleared.
    EXPECT_TRUE(runtime_should_yield());
    // The request is process-wide, and left set it could reach later tests.
    ostrel::clear_stop_request();
    EXPECT_FALSE(runtime_should_yield());
}

TEST_F(YieldTest, RefreshesTheBiosLatchWhileInTheBios)
{
    gba::GbaBus& bus = use_bus();
    gba::GbaBiosImage bios;
    bios.loaded = true;
    // Values go 3, 10, 17 and so on, and repeat only after 256 bytes, so a latch filled from a
    // nearby wrong address would not match.
    for (size_t i = 0; i < bios.data.size(); ++i) bios.data[i] = static_cast<uint8_t>(i * 7 + 3);
    bus.bios = &bios;

    // ARM at 0x100: the word two instructions ahead; Thumb at 0x100: the
    // halfword at 0x104 in both lanes.
    g_cpu.R[15] = 0x100;
    bus.bios_latch = 0;
    EXPECT_FALSE(runtime_should_yield());
    // The pc is 0x100 and an ARM instruction has 4 bytes, so two instructions ahead is 0x108.
    EXPECT_EQ(bus.bios_latch, bios.read32(0x108));
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    EXPECT_FALSE(runtime_should_yield());
    // Multiplying by 0x10001 copies a halfword into both halves of the word: 0x1234 becomes
    // 0x12341234.
    EXPECT_EQ(bus.bios_latch, bios.read16(0x104) * 0x10001u);

    // Outside the BIOS the latch keeps its value.
    bus.bios_latch = 0xDEADBEEFu;
    // The BIOS occupies 16 KB, so 0x4000 is the first address past it.
    g_cpu.R[15] = 0x4000;
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_EQ(bus.bios_latch, 0xDEADBEEFu);
    // The image is a local and dies before the bus, which must not keep pointing to it.
    bus.bios = nullptr;
}

// The hook leaves its arguments here for the test to inspect.
uint32_t g_hook_pc = 0;
uint32_t g_hook_thumb = 0;
// Asks for the interpreter at 0x08000300 and at no other address.
int interp_hook(uint32_t pc, uint32_t thumb)
{
    g_hook_pc = pc;
    g_hook_thumb = thumb;
    return pc == 0x08000300u;
}

TEST_F(YieldTest, InterpreterHookAsksForTheAddressUnlessSuppressed)
{
    g_runtime_interp_pc_hook = interp_hook;
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    // Bit 0 is set on purpose: the hook has to receive the address with it cleared, and the Thumb
    // state as a separate argument.
    g_cpu.R[15] = 0x08000301u;
    EXPECT_TRUE(runtime_should_yield());
    EXPECT_EQ(g_hook_pc, 0x08000300u);
    EXPECT_EQ(g_hook_thumb, 1u);
    g_cpu.R[15] = 0x08000304u;
    EXPECT_FALSE(runtime_should_yield());

    g_cpu.R[15] = 0x08000300u;
    // The hook would say yes to this address, so a false answer shows that it is overruled.
    g_runtime_interp_hook_suppressed = 1;
    EXPECT_FALSE(runtime_should_yield());
}

TEST_F(YieldTest, CountingOnlyModeAnswersFromItsOwnBlock)
{
    gba::GbaBus& bus = use_bus();
    runtime_arm_stop(0);
    runtime_clear_stop();  // forgets earlier checks: the first check lets the instruction run
    g_runtime_counting_only = 1;
    // Together with the break address and the halt below, this gives three reasons that would each
    // yield in normal mode.
    g_runtime_vblank_starts = 1;
    g_runtime_break_pc = g_cpu.R[15];
    bus.io.halted = 1;
    EXPECT_FALSE(runtime_should_yield()) << "no vblank, break or halt test in counting-only mode";
    // The vblank was not taken either, so it is still pending.
    EXPECT_EQ(g_runtime_last_yield_vblank, 0u);

    // A pending return (cooperative unwinding) answers true from the block.
    g_runtime_cooperative_unwind = 1;
    g_runtime_pending_return = 1;
    g_runtime_pending_return_pc = 0x08000400u;
    EXPECT_TRUE(runtime_should_yield());
    // Answering the pending return also moves the CPU to its target address.
    EXPECT_EQ(g_cpu.R[15], 0x08000400u);
    bus.io.halted = 0;
}

TEST_F(YieldTest, SettersReplaceAndEmptyTheSlots)
{
    int periodic = 0, frame = 0, vblank = 0;
    runtime_set_periodic_hook([&] { ++periodic; });
    runtime_set_frame_start_hook([&] { ++frame; });
    runtime_set_vblank_hook([&] { ++vblank; });
    ASSERT_TRUE(g_runtime_periodic_hook && g_runtime_frame_start_hook && g_runtime_vblank_hook);
    g_runtime_periodic_hook();
    g_runtime_frame_start_hook();
    // Called twice while the others are called once, so a frame hook stored in a wrong slot shows
    // up in the counts.
    g_runtime_frame_start_hook();
    g_runtime_vblank_hook();
    EXPECT_EQ(periodic, 1);
    EXPECT_EQ(frame, 2);
    EXPECT_EQ(vblank, 1);

    // The hooks refer to locals of this test, and the fixture itself empties only the present
    // hook's slot.
    runtime_set_periodic_hook({});
    runtime_set_frame_start_hook({});
    runtime_set_vblank_hook({});
    EXPECT_FALSE(g_runtime_periodic_hook);
    EXPECT_FALSE(g_runtime_frame_start_hook);
    EXPECT_FALSE(g_runtime_vblank_hook);
}

// ---- Hang dump -------------------------------------------------------------

std::string read_text(const std::filesystem::path& path)
{
    // Binary mode, so that line ends are compared exactly as written.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A newline at the end of the text adds no empty line, so the result has one element per row,
// header included.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
    return lines;
}

class HangDumpTest : public YieldTest {
protected:
    void SetUp() override
    {
        YieldTest::SetUp();
        old_cwd_ = std::filesystem::current_path();
        // The test's name is part of the path, which keeps the tests of this fixture out of each
        // other's files.
        dir_ = ostrel_test::process_temp_path(
            "hang_dump", std::string("_") + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
        // The fingerprint ring and the trace switch are globals that the base class does not
        // clear.
        runtime_insn_fp_reset();
        g_runtime_trace_on = 0;
        YieldTest::TearDown();
    }

    std::filesystem::path old_cwd_;
    std::filesystem::path dir_;
};

TEST_F(HangDumpTest, WritesNothingWithoutABus)
{
    testing::internal::CaptureStderr();
    // Nothing has attached a bus, so the dump must return before it prints or creates a file.
    runtime_hang_dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "hang_dump.log"));
}

TEST_F(HangDumpTest, ReportsStateRegistersObjectAndTails)
{
    gba::GbaBus& bus = use_bus();
    // Odd registers get 0x11110000 added to their number and even ones just the number, so the
    // values all differ: r5 is 0x11110005 and r12 is 0xC.
    for (uint32_t r = 0; r < 16; ++r) g_cpu.R[r] = 0x11110000u * (r & 1) + r;
    // Points 0x100 bytes into IWRAM, where the words written below lie, because the dump reads an
    // object through r0.
    g_cpu.R[0] = 0x03000100u;
    g_cpu.R[15] = 0x08001234u;
    g_cpu.cpsr = 0x6000001Fu;
    for (uint32_t off = 0; off < 0x60; off += 4) {
        // Each word carries its own offset, so the one at 0x5C reads 0xA000005C and a wrong stride
        // would show.
        const uint32_t v = 0xA0000000u | off;
        std::memcpy(bus.iwram() + 0x100 + off, &v, 4);
    }
    const uint64_t saved_cycles = g_runtime_cycles;
    g_runtime_cycles = 987654321;
    g_runtime_vblank_starts = 42;
    g_runtime_last_yield_vblank = 42;

    // The trace reset also empties the fingerprint ring and zeroes the clock.
    runtime_trace_reset();
    g_runtime_cycles = 987654321;
    // Gives the 3 records named in the message, and a file of four lines with its header.
    for (int i = 0; i < 3; ++i) runtime_insn_fp();
    g_runtime_trace_on = 1;
    runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000010u, 0x03000020u, 0xCAFEu, 2);
    runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000020u, 0x08000010u, 0, 0);

    // Taken from the bus itself, as the dump has to contain this text unchanged.
    std::string m4a;
    bus.sound_info_json(m4a);

    testing::internal::CaptureStderr();
    runtime_hang_dump();
    const std::string err = testing::internal::GetCapturedStderr();
    // Restored ahead of the checks, so a fatal failure below cannot skip it.
    g_runtime_cycles = saved_cycles;

    std::string regs;
    for (uint32_t r = 0; r < 16; ++r) {
        char buf[32];
        // Each register ends in a space, the last one too, so the expected line has a space before
        // its newline.
        std::snprintf(buf, sizeof(buf), "r%u=0x%08X ", r, g_cpu.R[r]);
        regs += buf;
    }
    // Words at r0 + 0, 4, ... are added while the text is shorter than 252
    // characters: the 58-character head plus 22 words of 9.
    std::string obj = "obj@r0=0x03000100  *(r0+0x5c)=0xA000005C  obj[0x00..0x60]:";
    // Before the 22nd word the text has 58 + 21 * 9 = 247 characters, so that word is still added.
    // It then has 256 and the loop stops, at offset 0x54 and short of the 0x60 in the label.
    for (uint32_t off = 0; off < 22 * 4; off += 4) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), " %08X", 0xA0000000u | off);
        obj += buf;
    }
    const std::string reason = "guest has not HALTed for several seconds — likely a busy-spin freeze";

    const std::string head = "\n[hang-watchdog] " + reason +
                             "\n  pc=0x08001234 cpsr=0x6000001F cycles=987654321 vblank_starts=42\n  " + regs + "\n  " +
                             obj + "\n  m4a=" + m4a + "\n";
    // Only the beginning is compared, since the messages about the written files follow it.
    EXPECT_EQ(err.substr(0, head.size()), head);
    EXPECT_NE(err.find("[hang-watchdog] wrote hang_fp_tail.csv (3 records); arm OSTREL_INSN_TRACE=1 if 0.\n"),
              std::string::npos);
    EXPECT_NE(err.find("[hang-watchdog] wrote hang_trace.csv (2 mem-write/branch records — frozen at spin "
                       "onset; find the corrupt-value writer here).\n"),
              std::string::npos);

    // The log holds the same facts as stderr, but as one key=value line each and without the
    // banner.
    EXPECT_EQ(read_text(dir_ / "hang_dump.log"),
              "reason=" + reason + "\npc=0x08001234\ncpsr=0x6000001F\ncycles=987654321\nvblank_starts=42\nregs=" +
                  regs + "\n" + obj + "\nm4a=" + m4a + "\n");

    const std::vector<std::string> fp = split_lines(read_text(dir_ / "hang_fp_tail.csv"));
    EXPECT_EQ(fp.size(), 4u);

    const std::vector<std::string> trace = split_lines(read_text(dir_ / "hang_trace.csv"));
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0], "seq,cycles,kind,pc,addr,value,aux,r0,r1,r2,r3,r4,r5,r12,sp,lr");
    // The kind is written as a number, 4 for the memory write and 5 for the branch. The cycle
    // count and the registers are those from the time of the event.
    EXPECT_EQ(trace[1],
              "1,987654321,4,0x08000010,0x03000020,0x0000CAFE,0x2,0x03000100,0x11110001,0x00000002,0x11110003,"
              "0x00000004,0x11110005,0x0000000C,0x1111000D,0x0000000E");
    // 37 characters reach just to the first digit of the value column, so the rest of this row is
    // not checked.
    EXPECT_EQ(trace[2].substr(0, 37), "2,987654321,5,0x08000020,0x08000010,0");
}

}  // namespace
