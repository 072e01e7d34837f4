// The guest step, the main loop and the per-frame work of window sessions.
#include "session/loop/main_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "hardware/ppu/ppu.h"
#include "host/host_window.h"
#include "machine_fixture.h"
#include "platform/stop_request.h"
#include "runtime/runtime_arm.h"
#include "session/files/frame_dump.h"
#include "session/files/scripted_input.h"
#include "session/loop/frame_work.h"
#include "session/record/frame_pacer.h"
#include "session/record/session.h"
#include "support/temp_dir.h"

namespace {

using ostrel_test::kArmBranchSelf;
using ostrel_test::TestMachine;

constexpr uint64_t kFrameCycles = 280896;        // 4 x 308 x 228
// 1232 is the 4 x 308 cycles of one line, so the vblank starts after 160 of the 228 lines and
// leaves 68 x 1232 = 83776 cycles until the frame ends.
constexpr uint64_t kVblankStartCycles = 197120;  // 160 lines of 1232 cycles

// A `b .` loop at the entry, then an IRQ handler at 0x080000C4 that
// acknowledges every pending flag.
const std::vector<uint32_t> kSpinWithHandler = {
    kArmBranchSelf,
    0xE3A00301,  // mov r0, #0x04000000
    0xE2800C02,  // add r0, r0, #0x200
    0xE1D010B2,  // ldrh r1, [r0, #2]
    0xE1C010B2,  // strh r1, [r0, #2]
    ostrel_test::kArmBxLr,
};
// The code is entered at 0x080000C0, as the R[15] checks below show, and the `b .` fills one
// 4-byte word, so the handler starts at 0x080000C4. A word added before the handler moves this
// address.
constexpr uint32_t kHandlerAddress = 0x080000C4;

// ---- run_one_step -------------------------------------------------------------

TEST(RunOneStep, HaltedCpuWithoutInterruptsAdvancesOneFramePerStep)
{
    // No interrupt is enabled here, so nothing can wake the CPU and each step runs to its upper
    // bound of one whole frame.
    TestMachine m({kArmBranchSelf});
    m.halt();
    for (uint64_t i = 1; i <= 3; ++i) {
        m.step();
        EXPECT_EQ(m.counters.halted_step_count, i);
        EXPECT_EQ(m.counters.halted_cycle_count, i * kFrameCycles);
        // Unlike halted_cycle_count, which grows to 2 x 280896 at the second step, this counter
        // holds the latest step's share alone.
        EXPECT_EQ(m.counters.step_halted_cycles, kFrameCycles);
        EXPECT_EQ(m.counters.step_count, i);
        EXPECT_EQ(m.counters.step_frame, i);
        EXPECT_EQ(m.ppu->frame_counter, i);
    }
    EXPECT_EQ(g_cpu.R[15], 0x080000C0u) << "a halted step runs no guest code";
    EXPECT_EQ(g_runtime_cycles, 3 * kFrameCycles);
}

// The halted step has to stop at the vblank, 197120 cycles in, instead of at the frame's end at
// 280896, and to deliver the interrupt within the same step.
TEST(RunOneStep, HaltedStepEndsAtTheInterruptThatWakesTheCpu)
{
    TestMachine m(kSpinWithHandler);
    // The GBA BIOS interrupt dispatcher jumps through the pointer stored at 0x03007FFC, so the
    // handler has to be there before the interrupt arrives.
    m.bus->write32(0x03007FFC, kHandlerAddress);
    m.bus->io.write16(gba::GbaIo::kDispstat, 0x0008);  // vblank IRQ
    // Three switches must agree before the CPU takes the interrupt: the vblank enable in DISPSTAT,
    // bit 0 of IE for the vblank source, and the master enable in IME.
    m.bus->io.write16(gba::GbaIo::kIe, 0x0001);
    m.bus->io.write16(gba::GbaIo::kIme, 0x0001);
    m.halt();

    m.step();
    EXPECT_EQ(m.bus->io.halted, 0);
    EXPECT_EQ(m.counters.halted_cycle_count, kVblankStartCycles);
    EXPECT_EQ(m.counters.step_halted_cycles, kVblankStartCycles);
    EXPECT_EQ(m.counters.halted_step_count, 1u);
    // The handler reads IF at 0x04000202 and writes the same value back. Writing a 1 to an IF bit
    // clears it, so a bit 0 still set here would mean that the handler never ran.
    EXPECT_EQ(m.bus->io.if_flags() & 1u, 0u) << "the handler ran and acknowledged the vblank";
    EXPECT_EQ(m.ppu->frame_counter, 0u);

    // Awake: the next step runs one instruction instead of advancing time.
    const uint64_t halted_before = m.counters.halted_cycle_count;
    m.step();
    EXPECT_EQ(m.counters.halted_cycle_count, halted_before);
    // The step's own count returns to 0 when the CPU is awake, while the two running totals around
    // it keep the values of the halted step.
    EXPECT_EQ(m.counters.step_halted_cycles, 0u);
    EXPECT_EQ(m.counters.halted_step_count, 1u);
    EXPECT_EQ(m.counters.step_count, 2u);
}

TEST(RunOneStep, RunningCpuExecutesOneInstructionInForceInterpretMode)
{
    // The two nops move R[15] from 0x080000C0 to 0x080000C4 and then to 0x080000C8, one 4-byte
    // instruction for each step. The closing `b .` gives the program a place to stay.
    TestMachine m({ostrel_test::kArmNop, ostrel_test::kArmNop, kArmBranchSelf});
    m.step();
    EXPECT_EQ(g_cpu.R[15], 0x080000C4u);
    m.step();
    EXPECT_EQ(g_cpu.R[15], 0x080000C8u);
    EXPECT_EQ(m.counters.step_count, 2u);
    EXPECT_EQ(m.counters.halted_step_count, 0u);
}

// ---- step limit ---------------------------------------------------------------

TEST(LoopStepLimit, FollowsTheStepsOption)
{
    struct Case {
        bool set;
        int32_t steps;
        uint64_t limit;
    };
    // Without steps_set the number is ignored, so {false, 10} still means no limit. A negative
    // count is held to 0: -5 converted straight to uint64_t would be 18446744073709551611, in
    // effect an endless run.
    const Case cases[] = {{false, 0, UINT64_MAX}, {false, 10, UINT64_MAX}, {true, 10, 10}, {true, 0, 0}, {true, -5, 0}};
    for (const Case& c : cases) {
        ostrel::SessionConfig config;
        config.steps_set = c.set;
        config.steps = c.steps;
        EXPECT_EQ(ostrel::loop_step_limit(config), c.limit) << c.set << " " << c.steps;
    }
}

// ---- main loop ----------------------------------------------------------------

struct LoopFixture {
    explicit LoopFixture(const std::vector<uint32_t>& code) : m(code) {}

    // Members are initialised in the order of their declaration, so the machine has to stand
    // before the three references, which reach into its session.
    TestMachine m;
    ostrel::Session& s = m.session;
    ostrel::SessionConfig& config = s.config();
    ostrel::LoopState& state = s.loop;

    // The loop's start as the session prepares it.
    void run(bool window = false)
    {
        // The step limit is derived from the config at this point, so a test has to set its steps
        // before it calls run; a later change of config.steps would not reach the loop.
        config.window = window;
        state.step_limit = ostrel::loop_step_limit(config);
        // The frame limit, the save flush and the trace measure from these marks. Taking all three
        // from the current frame keeps the starting frame from counting as a new one.
        state.start_frame = m.ppu->frame_counter;
        state.last_flush_frame = m.ppu->frame_counter;
        state.last_trace_frame = m.ppu->frame_counter;
        ostrel::run_main_loop(s);
    }

    // An event pairs a frame with the key register value to apply from it. The GBA key bits are
    // active low: 0x3FF is no key, 0x3FE clears bit 0 and so presses one.
    void replay(std::vector<ostrel::ReplayEvent> events)
    {
        s.input.replay.events = std::move(events);
        s.input.replay.active = true;
    }

    void demo(const char* mode)
    {
        s.input.demo.active = true;
        s.input.demo.mode = mode;
    }
};

TEST(MainLoop, StepsZeroRunsNoStep)
{
    // A limit of zero must end the loop before its first step, yet the input for the starting
    // frame is already applied by then, which the key value 0x3F7 shows.
    LoopFixture f({kArmBranchSelf});
    f.config.steps_set = true;
    f.config.steps = 0;
    f.replay({{0, 0x3F7}});
    f.run();
    EXPECT_EQ(f.m.counters.step_count, 0u);
    EXPECT_EQ(f.m.bus->io.host_keys, 0x3F7) << "the replay is applied once before the first step";
}

TEST(MainLoop, HeadlessFrameLimitCountsFromTheStartFrame)
{
    LoopFixture f({kArmBranchSelf});
    // Halted, the machine covers a whole frame in each step, so the frame limit of 4 is reached in
    // exactly 4 steps. A running `b .` would need a step for each instruction.
    f.m.halt();
    f.config.frames = 4;
    f.config.frames_set = true;
    f.run();
    EXPECT_EQ(f.m.ppu->frame_counter, 4u);
    EXPECT_EQ(f.m.counters.step_count, 4u);
    EXPECT_EQ(f.m.counters.halted_cycle_count, 4 * kFrameCycles);
}

class MainLoopSave : public ostrel_test::TempDirTest {};

TEST_F(MainLoopSave, DirtySaveIsFlushedAtMostEverySixtyFrames)
{
    // A regular file where the save's folder should be: every flush fails
    // and leaves the memory dirty.
    const std::string blocker = write("blocker", "x");
    // The same run is made with dirty and with clean save memory, so the second pass shows that
    // the flush depends on the dirty mark and not on the passing of 60 frames alone.
    for (const bool dirty : {true, false}) {
        LoopFixture f({kArmBranchSelf});
        f.m.halt();
        f.config.frames = 200;
        f.config.frames_set = true;
        f.config.save_path = blocker + "/game.sav";
        f.m.bus->save_memory.init_sram(32768);
        // Set after init_sram, so that the value under test stands whatever the initialisation
        // does to the mark.
        f.m.bus->save_memory.dirty = dirty ? 1 : 0;
        testing::internal::CaptureStderr();
        f.run();
        const std::string err = testing::internal::GetCapturedStderr();
        size_t flushes = 0;
        // Counts the message by searching on from one character past the last hit. The count tells
        // how often the failure was printed, not how often a flush was tried.
        for (size_t at = err.find("could not create save directory"); at != std::string::npos;
             at = err.find("could not create save directory", at + 1)) {
            ++flushes;
        }
        if (dirty) {
            // Tried at frames 60, 120 and 180; the same failure is said once.
            EXPECT_EQ(flushes, 1u) << err;
            // The mark moves on even when the flush fails: 60, 120, then 180, with the next try
            // due at 240, past the limit of 200. If it stayed behind, the loop would try again at
            // every frame after the 60th.
            EXPECT_EQ(f.state.last_flush_frame, 180u);
            // rfind with position 0 can match only at the start, so this asks whether the
            // session's error begins with the text.
            EXPECT_EQ(f.s.error.rfind("could not create save directory", 0), 0u) << f.s.error;
        } else {
            EXPECT_EQ(flushes, 0u) << err;
            EXPECT_EQ(f.state.last_flush_frame, 0u);
        }
    }
}

// Runs the loop twice: first with a replay and a demo input both active, where the replay has to
// win, then with the demo input alone.
TEST_F(MainLoopSave, ReplayReplacesDemoInputAndTraceRunsOncePerFrame)
{
    const std::string trace_path = at("trace.jsonl");
    LoopFixture f({kArmBranchSelf});
    f.m.halt();
    f.config.steps_set = true;
    f.config.steps = 5;
    f.replay({{0, 0x3FE}});
    f.demo("walk");
    f.s.trace.file = std::fopen(trace_path.c_str(), "w");
    ASSERT_NE(f.s.trace.file, nullptr);
    f.run();
    EXPECT_EQ(f.m.bus->io.host_keys, 0x3FE) << "the replay's keys, not the walk pattern";
    // UINT64_MAX is the value from before any demo pass. It could not survive one, because a pass
    // stores the frame it ran for, as the second run shows with 0.
    EXPECT_EQ(f.s.input.demo.last_frame, UINT64_MAX) << "the demo input never ran";
    EXPECT_EQ(f.s.trace.trace_frame, 5u) << "one trace pass for each of the frames 1 to 5";

    // Without a replay the demo input runs; 3 steps of `b .` stay in frame 0,
    // so the trace finds no new frame to record.
    LoopFixture g({kArmBranchSelf});
    g.config.steps_set = true;
    g.config.steps = 3;
    g.demo("walk");
    g.s.trace.file = std::fopen(trace_path.c_str(), "w");
    ASSERT_NE(g.s.trace.file, nullptr);
    g.run();
    EXPECT_EQ(g.m.counters.step_count, 3u);
    EXPECT_EQ(g.s.input.demo.last_frame, 0u);
    // The expected keys are computed for frame 0 with the session's own strategy value, so the
    // check follows the pattern if its keys are changed.
    EXPECT_EQ(g.m.bus->io.host_keys, ostrel::demo_input_keys("walk", g.s.input.demo.boss_strategy, 0));
    // 0x3FF is the idle value with no key down. Without this check the line above would also hold
    // for a pattern that presses nothing, and could not show that the demo input ran.
    EXPECT_NE(g.m.bus->io.host_keys, 0x3FF);
    EXPECT_EQ(g.s.trace.trace_frame, 0u);
}

TEST(MainLoop, PauseIsIgnoredHeadless)
{
    LoopFixture f({kArmBranchSelf});
    f.config.steps_set = true;
    f.config.steps = 3;
    // A loop that obeyed the pause here would never reach its three steps, since a headless run
    // has no window from which the pause could be lifted.
    f.state.paused = true;
    f.run();
    EXPECT_EQ(f.m.counters.step_count, 3u);
}

TEST(MainLoop, WindowPausePumpsAndPresentsUntilQuit)
{
    LoopFixture f({kArmBranchSelf});
    f.config.window = true;
    f.state.paused = true;
    // Nothing shown yet: a pass pumps but has no frame to re-show.
    EXPECT_TRUE(ostrel::pause_pass(f.s));
    EXPECT_EQ(f.s.pump_count, 1u);
    EXPECT_EQ(f.s.paused_presents, 0u);
    // 240 x 160 pixels of 3 bytes make one picture. Its content does not matter: a buffer that is
    // no longer empty is what lets the pass show something again.
    f.s.frame_buffer.assign(240 * 160 * 3, 0);
    // i starts at 2 because the pass above has already pumped once. That pass had no picture to
    // show, so the count of presents stays one behind the pumps.
    for (uint64_t i = 2; i <= 3; ++i) {
        EXPECT_TRUE(ostrel::pause_pass(f.s));
        EXPECT_EQ(f.s.pump_count, i);
        EXPECT_EQ(f.s.paused_presents, i - 1);
    }
    f.state.quit_requested = true;
    EXPECT_FALSE(ostrel::pause_pass(f.s));
    EXPECT_EQ(f.s.pump_count, 3u) << "a quit ends the pause before the pump";
    EXPECT_EQ(f.s.paused_presents, 2u) << "and before the re-show";

    // The loop then ends without a step, after its one pump before the first.
    f.config.steps_set = true;
    f.config.steps = 3;
    f.state.quit_requested = false;
    f.state.paused = true;
    f.s.pump_count = 0;
    // The stop is requested before the loop starts, so the paused loop has a way out; otherwise it
    // would wait in its pause for good.
    ostrel::request_stop();
    f.run(true);
    // The request belongs to the process and not to this session. Left standing, it would end the
    // loops of the tests that run after this one.
    ostrel::clear_stop_request();
    EXPECT_EQ(f.m.counters.step_count, 0u);
    EXPECT_EQ(f.s.pump_count, 1u);
}

TEST(MainLoop, WindowPumpsEvery512thStepAndAfterEachFrameWork)
{
    struct Case {
        uint64_t last_presented;  // differs from frame 0: the first step finds a frame to do
        int frame_works;
        uint64_t pumps;
    };
    // 1024 steps of `b .` stay inside frame 0. The frame work pumps the host
    // itself and starts the 512-step count again.
    const Case cases[] = {{0, 0, 1 + 2}, {12345, 1, 1 + 1 + 1}};
    // In the first case the loop pumps before the first step and after steps 512 and 1024, which
    // makes 3. In the second the frame work pumps at the first step and restarts the count, so the
    // next pump comes 512 steps later and another would fall beyond step 1024. Without the restart
    // there would be 4.
    for (const Case& c : cases) {
        LoopFixture f({kArmBranchSelf});
        f.config.steps_set = true;
        f.config.steps = 1024;
        f.config.frames = -1;
        f.m.counters.last_presented_frame = c.last_presented;
        f.run(true);
        EXPECT_EQ(f.m.ppu->frame_counter, 0u);
        EXPECT_EQ(f.m.counters.frames_presented, c.frame_works);
        EXPECT_EQ(f.m.counters.last_presented_frame, 0u);
        EXPECT_EQ(f.s.pump_count, c.pumps) << "last presented " << c.last_presented;
    }
}

// ---- frame work ---------------------------------------------------------------

struct FrameWorkFixture {
    explicit FrameWorkFixture() : m({kArmBranchSelf}) {}

    TestMachine m;
    ostrel::Session& s = m.session;
    ostrel::SessionConfig& config = s.config();

    // Fills the completed frame with one byte value and marks it ready. A uniform picture is easy
    // to tell from a rendered one, so a test can see which of the two frame_picture delivered.
    void fill_front(uint8_t value)
    {
        std::memset(m.ppu->front_buffer.data(), value, m.ppu->frame_bytes());
        m.ppu->frame_ready = 1;
    }
};

TEST(FramePicture, CopiesTheCompletedFrameUnlessTheViewChangedOrNoneIsReady)
{
    FrameWorkFixture f;
    std::vector<uint8_t> rendered(f.m.ppu->frame_bytes());
    f.m.ppu->render_frame(rendered.data(), f.m.bus->io.read16(0), f.m.bus->io.regs, f.m.bus->vram(), f.m.bus->oam(),
                          f.m.bus->palette());
    // The rest of the test tells copy from rendering by their bytes. If the rendered picture began
    // with 0x5A as well, the comparisons would prove nothing, so the test stops here.
    ASSERT_NE(rendered[0], 0x5A);

    f.fill_front(0x5A);
    ASSERT_TRUE(ostrel::frame_picture(f.s, 1));
    EXPECT_EQ(f.s.frame_buffer, std::vector<uint8_t>(f.m.ppu->frame_bytes(), 0x5A));

    // The third argument says that the view has changed. The ready frame of 0x5A bytes is then
    // passed over and the picture is drawn from the registers.
    ASSERT_TRUE(ostrel::frame_picture(f.s, 2, true));
    EXPECT_EQ(f.s.frame_buffer, rendered);

    f.m.ppu->frame_ready = 0;
    // Overwrites the rendered picture left by the previous call; without this the last comparison
    // would pass even if frame_picture wrote nothing.
    std::fill(f.s.frame_buffer.begin(), f.s.frame_buffer.end(), 0x11);
    ASSERT_TRUE(ostrel::frame_picture(f.s, 3));
    EXPECT_EQ(f.s.frame_buffer, rendered);
}

TEST(LoopFrameWork, FastForwardPresentsEveryNthFrameAndDropsSound)
{
    FrameWorkFixture f;
    f.s.loop.fast_forward_active = true;
    f.s.loop.fast_forward_multiplier = 4;
    f.config.frames = -1;
    std::vector<uint64_t> presented_at;
    for (uint64_t frame = 1; frame <= 12; ++frame) {
        f.m.ppu->frame_counter = frame;
        const int before = f.m.counters.frames_presented;
        // Puts the write position 100 places ahead of the read position, wrapped at the ring's
        // end, so that there is sound to drop in each frame, shown or not.
        f.m.bus->apu.ring_write = (f.m.bus->apu.ring_read + 100) % gba::GbaApu::kRingSize;
        ostrel::loop_frame_work(f.s);
        // The frame counts as dealt with even when fast forward skips its picture. Otherwise the
        // loop would take the same frame for new work again.
        EXPECT_EQ(f.m.counters.last_presented_frame, frame);
        EXPECT_EQ(f.m.bus->apu.ring_read, f.m.bus->apu.ring_write) << "samples are drained every frame";
        if (f.m.counters.frames_presented != before) presented_at.push_back(frame);
    }
    EXPECT_EQ(presented_at, (std::vector<uint64_t>{4, 8, 12}));
    EXPECT_FALSE(f.s.loop.quit_requested);
}

// With a multiplier of 2, frames 1 to 3 present only frame 2, so the limit of 2 is not yet reached
// although three frames have passed. Frame 4 is the second one presented and sets the quit.
TEST(LoopFrameWork, WindowFrameLimitCountsPresentedFramesOnly)
{
    FrameWorkFixture f;
    f.s.loop.fast_forward_active = true;
    f.s.loop.fast_forward_multiplier = 2;
    f.config.frames = 2;
    for (uint64_t frame = 1; frame <= 3; ++frame) {
        f.m.ppu->frame_counter = frame;
        ostrel::loop_frame_work(f.s);
    }
    EXPECT_EQ(f.m.counters.frames_presented, 1);
    EXPECT_FALSE(f.s.loop.quit_requested);
    f.m.ppu->frame_counter = 4;
    ostrel::loop_frame_work(f.s);
    EXPECT_EQ(f.m.counters.frames_presented, 2);
    EXPECT_TRUE(f.s.loop.quit_requested);
}

class FrameDumpWork : public ostrel_test::TempDirTest {};

// Both paths present frames, but only the loop's own frame work writes pictures. The hook runs
// first, on an empty folder, so a file written by it could not hide among the loop's three.
TEST_F(FrameDumpWork, LoopDumpsItsFramesAndEndsAfterTheCountWhileTheHookDumpsNone)
{
    FrameWorkFixture f;
    ostrel::FrameDumpSettings& dump = f.s.dump;
    dump.enabled = true;
    dump.folder = make_dir("frames");
    dump.count = 3;
    f.fill_front(0x20);

    // Frames presented in place are never dumped.
    for (uint64_t frame = 1; frame <= 2; ++frame) {
        f.m.ppu->frame_counter = frame;
        EXPECT_FALSE(ostrel::windowed_present_hook(f.s));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dump.folder));

    for (uint64_t frame = 5; frame <= 7; ++frame) {
        f.m.ppu->frame_counter = frame;
        ostrel::loop_frame_work(f.s);
    }
    // This test sets no frame limit of its own: the quit follows from the third dumped picture, as
    // dump.count is 3.
    EXPECT_TRUE(f.s.loop.quit_requested);
    for (const char* name : {"f_000005.png", "f_000006.png", "f_000007.png"}) {
        EXPECT_TRUE(std::filesystem::exists(dump.folder + "/" + name)) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dump.folder), {}), 3);
}

TEST(WindowedPresentHook, DoesEachFrameOnceAndAppliesTheReplay)
{
    FrameWorkFixture f;
    f.config.window = true;  // the host pump serves window sessions only
    f.config.frames = 3;
    f.s.input.replay.events = {{1, 0x3FE}};
    f.s.input.replay.active = true;

    f.m.ppu->frame_counter = 1;
    EXPECT_FALSE(ostrel::windowed_present_hook(f.s));
    EXPECT_EQ(f.m.bus->io.host_keys, 0x3FE) << "the replay's keys for frame 1";
    // Replaces the replay's keys by the idle value, so a second replay pass for the same frame
    // would show as 0x3FE.
    f.m.bus->io.set_host_keys(0x3FF);
    EXPECT_FALSE(ostrel::windowed_present_hook(f.s)) << "same frame: nothing to do";
    EXPECT_EQ(f.m.bus->io.host_keys, 0x3FF) << "no replay either";
    EXPECT_EQ(f.s.pump_count, 1u);
    EXPECT_EQ(f.m.counters.last_presented_frame, 1u);
    EXPECT_EQ(f.m.counters.frames_presented, 1);

    f.m.ppu->frame_counter = 2;
    EXPECT_FALSE(ostrel::windowed_present_hook(f.s));
    f.m.ppu->frame_counter = 3;
    EXPECT_TRUE(ostrel::windowed_present_hook(f.s)) << "the frame limit asks to unwind";
    EXPECT_TRUE(ostrel::windowed_present_hook(f.s)) << "and keeps asking for the same frame";
    // Five calls give three pumps, one each for frames 1, 2 and 3. The repeated calls for frames 1
    // and 3 return their answer without pumping again.
    EXPECT_EQ(f.s.pump_count, 3u);
}

TEST(HeadlessPresentHook, UnwindsOnceTheFrameLimitIsReached)
{
    FrameWorkFixture f;
    gba::GbaPpu& ppu = *f.m.ppu;
    // A start frame other than 0 shows that the limit is measured from it: with frames at 3 the
    // hook asks to unwind at 10 + 3 = 13, not at frame 3.
    f.s.loop.start_frame = 10;

    f.config.frames = 0;
    ppu.frame_counter = 10;
    EXPECT_TRUE(ostrel::headless_present_hook(f.s)) << "frames 0 unwinds at the first boundary";

    f.config.frames = 3;
    for (uint64_t frame : {10u, 11u, 12u}) {
        ppu.frame_counter = frame;
        EXPECT_FALSE(ostrel::headless_present_hook(f.s)) << frame;
    }
    ppu.frame_counter = 13;
    EXPECT_TRUE(ostrel::headless_present_hook(f.s));

    f.config.frames = -1;
    ppu.frame_counter = 1000;
    EXPECT_FALSE(ostrel::headless_present_hook(f.s)) << "no frame limit: never";
}

}  // namespace
