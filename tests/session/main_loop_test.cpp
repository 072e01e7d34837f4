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
#include "runtime/runtime_arm.h"
#include "session/files/frame_dump.h"
#include "session/loop/frame_pacer.h"
#include "session/loop/frame_work.h"
#include "temp_dir.h"

namespace {

using ostrel_test::kArmBranchSelf;
using ostrel_test::TestMachine;

constexpr uint64_t kFrameCycles = 280896;        // 4 x 308 x 228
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
constexpr uint32_t kHandlerAddress = 0x080000C4;

// ---- run_one_step -------------------------------------------------------------

TEST(RunOneStep, HaltedCpuWithoutInterruptsAdvancesOneFramePerStep)
{
    TestMachine m({kArmBranchSelf});
    m.halt();
    for (uint64_t i = 1; i <= 3; ++i) {
        ostrel::run_one_step(m.step);
        EXPECT_EQ(m.counters.halted_step_count, i);
        EXPECT_EQ(m.counters.halted_cycle_count, i * kFrameCycles);
        EXPECT_EQ(m.counters.step_halted_cycles, kFrameCycles);
        EXPECT_EQ(m.counters.step_count, i);
        EXPECT_EQ(m.counters.step_frame, i);
        EXPECT_EQ(m.ppu->frame_counter, i);
    }
    EXPECT_EQ(g_cpu.R[15], 0x080000C0u) << "a halted step runs no guest code";
    EXPECT_EQ(g_runtime_cycles, 3 * kFrameCycles);
}

TEST(RunOneStep, HaltedStepEndsAtTheInterruptThatWakesTheCpu)
{
    TestMachine m(kSpinWithHandler);
    m.bus->write32(0x03007FFC, kHandlerAddress);
    m.bus->io.write16(gba::GbaIo::kDispstat, 0x0008);  // vblank IRQ
    m.bus->io.write16(gba::GbaIo::kIe, 0x0001);
    m.bus->io.write16(gba::GbaIo::kIme, 0x0001);
    m.halt();

    ostrel::run_one_step(m.step);
    EXPECT_EQ(m.bus->io.halted, 0);
    EXPECT_EQ(m.counters.halted_cycle_count, kVblankStartCycles);
    EXPECT_EQ(m.counters.step_halted_cycles, kVblankStartCycles);
    EXPECT_EQ(m.counters.halted_step_count, 1u);
    EXPECT_EQ(m.bus->io.if_flags() & 1u, 0u) << "the handler ran and acknowledged the vblank";
    EXPECT_EQ(m.ppu->frame_counter, 0u);

    // Awake: the next step runs one instruction instead of advancing time.
    const uint64_t halted_before = m.counters.halted_cycle_count;
    ostrel::run_one_step(m.step);
    EXPECT_EQ(m.counters.halted_cycle_count, halted_before);
    EXPECT_EQ(m.counters.step_halted_cycles, 0u);
    EXPECT_EQ(m.counters.halted_step_count, 1u);
    EXPECT_EQ(m.counters.step_count, 2u);
}

TEST(RunOneStep, RunningCpuExecutesOneInstructionInForceInterpretMode)
{
    TestMachine m({ostrel_test::kArmNop, ostrel_test::kArmNop, kArmBranchSelf});
    ostrel::run_one_step(m.step);
    EXPECT_EQ(g_cpu.R[15], 0x080000C4u);
    ostrel::run_one_step(m.step);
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

    TestMachine m;
    ostrel::SessionConfig config;
    ostrel::LoopState state;

    ostrel::LoopContext context(bool window = false)
    {
        state.step_limit = ostrel::loop_step_limit(config);
        state.start_frame = m.ppu->frame_counter;
        state.last_flush_frame = m.ppu->frame_counter;
        state.last_trace_frame = m.ppu->frame_counter;
        return ostrel::LoopContext{m.step, *m.bus, *m.ppu, config, state, m.counters.last_presented_frame, {}, window};
    }
};

TEST(MainLoop, StepsZeroRunsNoStep)
{
    LoopFixture f({kArmBranchSelf});
    f.config.steps_set = true;
    f.config.steps = 0;
    int replays = 0;
    ostrel::LoopContext ctx = f.context();
    ctx.hooks.replay_apply = [&] { ++replays; };
    ostrel::run_main_loop(ctx);
    EXPECT_EQ(f.m.counters.step_count, 0u);
    EXPECT_EQ(replays, 1) << "the replay is applied once before the first step";
}

TEST(MainLoop, HeadlessFrameLimitCountsFromTheStartFrame)
{
    LoopFixture f({kArmBranchSelf});
    f.m.halt();
    f.config.frames = 4;
    f.config.frames_set = true;
    ostrel::LoopContext ctx = f.context();
    ostrel::run_main_loop(ctx);
    EXPECT_EQ(f.m.ppu->frame_counter, 4u);
    EXPECT_EQ(f.m.counters.step_count, 4u);
    EXPECT_EQ(f.m.counters.halted_cycle_count, 4 * kFrameCycles);
}

TEST(MainLoop, DirtySaveIsFlushedAtMostEverySixtyFrames)
{
    for (const bool dirty : {true, false}) {
        LoopFixture f({kArmBranchSelf});
        f.m.halt();
        f.config.frames = 200;
        f.config.frames_set = true;
        std::vector<uint64_t> flush_frames;
        ostrel::LoopContext ctx = f.context();
        // A flush that fails leaves the memory dirty.
        ctx.hooks.save_flush = [&] {
            flush_frames.push_back(f.m.ppu->frame_counter);
            return false;
        };
        f.m.bus->save_memory.dirty = dirty ? 1 : 0;
        ostrel::run_main_loop(ctx);
        if (dirty) {
            EXPECT_EQ(flush_frames, (std::vector<uint64_t>{60, 120, 180}));
        } else {
            EXPECT_TRUE(flush_frames.empty());
        }
    }
}

TEST(MainLoop, ReplayReplacesDemoInputAndTraceRunsOncePerFrame)
{
    LoopFixture f({kArmBranchSelf});
    f.m.halt();
    f.config.steps_set = true;
    f.config.steps = 5;
    int replays = 0;
    int demos = 0;
    std::vector<uint64_t> trace_frames;
    ostrel::LoopContext ctx = f.context();
    ctx.hooks.replay_apply = [&] { ++replays; };
    ctx.hooks.demo_apply = [&] { ++demos; };
    ctx.hooks.memory_trace_diff = [&] { trace_frames.push_back(f.m.ppu->frame_counter); };
    ostrel::run_main_loop(ctx);
    EXPECT_EQ(replays, 6) << "once before the loop and after each of the 5 steps";
    EXPECT_EQ(demos, 0);
    EXPECT_EQ(trace_frames, (std::vector<uint64_t>{1, 2, 3, 4, 5}));

    // Without a replay the demo input runs after every step.
    LoopFixture g({kArmBranchSelf});
    g.config.steps_set = true;
    g.config.steps = 3;
    ostrel::LoopContext ctx2 = g.context();
    ctx2.hooks.demo_apply = [&] { ++demos; };
    ostrel::run_main_loop(ctx2);
    EXPECT_EQ(demos, 3);
}

TEST(MainLoop, PauseIsIgnoredHeadless)
{
    LoopFixture f({kArmBranchSelf});
    f.config.steps_set = true;
    f.config.steps = 3;
    f.state.paused = true;
    ostrel::LoopContext ctx = f.context();
    ostrel::run_main_loop(ctx);
    EXPECT_EQ(f.m.counters.step_count, 3u);
}

TEST(MainLoop, WindowPausePumpsAndPresentsUntilQuit)
{
    LoopFixture f({kArmBranchSelf});
    f.config.steps_set = true;
    f.config.steps = 3;
    f.state.paused = true;
    int pumps = 0;
    int presents = 0;
    ostrel::LoopContext ctx = f.context(true);
    ctx.hooks.host_pump = [&] {
        if (++pumps == 3) f.state.quit_requested = true;
    };
    ctx.hooks.present_paused = [&] { ++presents; };
    ostrel::run_main_loop(ctx);
    EXPECT_EQ(f.m.counters.step_count, 0u);
    EXPECT_EQ(pumps, 3);
    EXPECT_EQ(presents, 2);
}

TEST(MainLoop, WindowPumpsEvery512thStepAndAfterEachFrameWork)
{
    struct Case {
        uint64_t last_presented;  // differs from frame 0: the first step finds a frame to do
        int frame_works;
        int pumps;
    };
    // 1024 steps of `b .` stay inside frame 0.
    const Case cases[] = {{0, 0, 1 + 2}, {12345, 1, 1 + 1}};
    for (const Case& c : cases) {
        LoopFixture f({kArmBranchSelf});
        f.config.steps_set = true;
        f.config.steps = 1024;
        int pumps = 0;
        int works = 0;
        ostrel::LoopContext ctx = f.context(true);
        f.m.counters.last_presented_frame = c.last_presented;
        ctx.hooks.host_pump = [&] { ++pumps; };
        ctx.hooks.frame_work = [&] {
            ++works;
            f.m.counters.last_presented_frame = f.m.ppu->frame_counter;
        };
        ostrel::run_main_loop(ctx);
        EXPECT_EQ(f.m.ppu->frame_counter, 0u);
        EXPECT_EQ(works, c.frame_works);
        EXPECT_EQ(pumps, c.pumps) << "last presented " << c.last_presented;
    }
}

// ---- frame work ---------------------------------------------------------------

struct FrameWorkFixture {
    explicit FrameWorkFixture() : m({kArmBranchSelf}) {}

    TestMachine m;
    ostrel::SessionConfig config;
    ostrel::HostWindow window;
    std::vector<uint8_t> frame_buffer;
    bool quit = false;
    bool fast_forward = false;
    int32_t multiplier = 4;
    std::optional<ostrel::FramePacer> pacer;
    ostrel::FrameDumpSettings dump;
    ostrel::FramePhaseRing phase;

    ostrel::FrameWorkContext context()
    {
        return ostrel::FrameWorkContext{*m.ppu,
                                        *m.bus,
                                        config,
                                        window,
                                        frame_buffer,
                                        m.counters.last_presented_frame,
                                        m.counters.frames_presented,
                                        quit,
                                        fast_forward,
                                        multiplier,
                                        pacer,
                                        dump,
                                        {},
                                        {},
                                        {},
                                        phase};
    }

    void fill_front(uint8_t value)
    {
        std::memset(m.ppu->front_buffer.data(), value, m.ppu->frame_bytes());
        m.ppu->frame_ready = 1;
    }
};

TEST(FramePicture, CopiesTheCompletedFrameUnlessTheViewChangedOrNoneIsReady)
{
    FrameWorkFixture f;
    ostrel::FrameWorkContext ctx = f.context();
    std::vector<uint8_t> rendered(f.m.ppu->frame_bytes());
    f.m.ppu->render_frame(rendered.data(), f.m.bus->io.read16(0), f.m.bus->io.regs, f.m.bus->vram(), f.m.bus->oam(),
                          f.m.bus->palette());
    ASSERT_NE(rendered[0], 0x5A);

    f.fill_front(0x5A);
    ASSERT_TRUE(ostrel::frame_picture(ctx, 1));
    EXPECT_EQ(f.frame_buffer, std::vector<uint8_t>(f.m.ppu->frame_bytes(), 0x5A));

    ctx.resize_view_update = [] { return true; };
    ASSERT_TRUE(ostrel::frame_picture(ctx, 2));
    EXPECT_EQ(f.frame_buffer, rendered);

    ctx.resize_view_update = {};
    f.m.ppu->frame_ready = 0;
    std::fill(f.frame_buffer.begin(), f.frame_buffer.end(), 0x11);
    ASSERT_TRUE(ostrel::frame_picture(ctx, 3));
    EXPECT_EQ(f.frame_buffer, rendered);
}

TEST(LoopFrameWork, FastForwardPresentsEveryNthFrameAndDropsSound)
{
    FrameWorkFixture f;
    f.fast_forward = true;
    f.multiplier = 4;
    f.config.frames = -1;
    ostrel::FrameWorkContext ctx = f.context();
    std::vector<uint64_t> presented_at;
    for (uint64_t frame = 1; frame <= 12; ++frame) {
        f.m.ppu->frame_counter = frame;
        const int before = f.m.counters.frames_presented;
        f.m.bus->apu.ring_write = (f.m.bus->apu.ring_read + 100) % gba::GbaApu::kRingSize;
        ostrel::loop_frame_work(ctx);
        EXPECT_EQ(f.m.counters.last_presented_frame, frame);
        EXPECT_EQ(f.m.bus->apu.ring_read, f.m.bus->apu.ring_write) << "samples are drained every frame";
        if (f.m.counters.frames_presented != before) presented_at.push_back(frame);
    }
    EXPECT_EQ(presented_at, (std::vector<uint64_t>{4, 8, 12}));
    EXPECT_FALSE(f.quit);
}

TEST(LoopFrameWork, WindowFrameLimitCountsPresentedFramesOnly)
{
    FrameWorkFixture f;
    f.fast_forward = true;
    f.multiplier = 2;
    f.config.frames = 2;
    ostrel::FrameWorkContext ctx = f.context();
    for (uint64_t frame = 1; frame <= 3; ++frame) {
        f.m.ppu->frame_counter = frame;
        ostrel::loop_frame_work(ctx);
    }
    EXPECT_EQ(f.m.counters.frames_presented, 1);
    EXPECT_FALSE(f.quit);
    f.m.ppu->frame_counter = 4;
    ostrel::loop_frame_work(ctx);
    EXPECT_EQ(f.m.counters.frames_presented, 2);
    EXPECT_TRUE(f.quit);
}

class FrameDumpWork : public ostrel_test::TempDirTest {};

TEST_F(FrameDumpWork, LoopDumpsItsFramesAndEndsAfterTheCountWhileTheHookDumpsNone)
{
    FrameWorkFixture f;
    f.dump.enabled = true;
    f.dump.folder = make_dir("frames");
    f.dump.count = 3;
    f.fill_front(0x20);
    ostrel::FrameWorkContext ctx = f.context();

    // Frames presented in place are never dumped.
    for (uint64_t frame = 1; frame <= 2; ++frame) {
        f.m.ppu->frame_counter = frame;
        EXPECT_FALSE(ostrel::windowed_present_hook(ctx));
    }
    EXPECT_TRUE(std::filesystem::is_empty(f.dump.folder));

    for (uint64_t frame = 5; frame <= 7; ++frame) {
        f.m.ppu->frame_counter = frame;
        ostrel::loop_frame_work(ctx);
    }
    EXPECT_TRUE(f.quit);
    for (const char* name : {"f_000005.png", "f_000006.png", "f_000007.png"}) {
        EXPECT_TRUE(std::filesystem::exists(f.dump.folder + "/" + name)) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dump.folder), {}), 3);
}

TEST(WindowedPresentHook, DoesEachFrameOnceAndAppliesTheReplay)
{
    FrameWorkFixture f;
    f.config.frames = 3;
    int pumps = 0;
    int replays = 0;
    ostrel::FrameWorkContext ctx = f.context();
    ctx.host_pump = [&] { ++pumps; };
    ctx.replay_apply = [&] { ++replays; };

    f.m.ppu->frame_counter = 1;
    EXPECT_FALSE(ostrel::windowed_present_hook(ctx));
    EXPECT_FALSE(ostrel::windowed_present_hook(ctx)) << "same frame: nothing to do";
    EXPECT_EQ(pumps, 1);
    EXPECT_EQ(replays, 1);
    EXPECT_EQ(f.m.counters.last_presented_frame, 1u);
    EXPECT_EQ(f.m.counters.frames_presented, 1);

    f.m.ppu->frame_counter = 2;
    EXPECT_FALSE(ostrel::windowed_present_hook(ctx));
    f.m.ppu->frame_counter = 3;
    EXPECT_TRUE(ostrel::windowed_present_hook(ctx)) << "the frame limit asks to unwind";
    EXPECT_TRUE(ostrel::windowed_present_hook(ctx)) << "and keeps asking for the same frame";
    EXPECT_EQ(pumps, 3);
}

TEST(HeadlessPresentHook, UnwindsOnceTheFrameLimitIsReached)
{
    gba::GbaPpu ppu;
    ostrel::SessionConfig config;
    uint64_t start = 10;
    const ostrel::HeadlessPresentClosure closure{ppu, start, config};

    config.frames = 0;
    ppu.frame_counter = 10;
    EXPECT_TRUE(ostrel::headless_present_hook(closure)) << "frames 0 unwinds at the first boundary";

    config.frames = 3;
    for (uint64_t frame : {10u, 11u, 12u}) {
        ppu.frame_counter = frame;
        EXPECT_FALSE(ostrel::headless_present_hook(closure)) << frame;
    }
    ppu.frame_counter = 13;
    EXPECT_TRUE(ostrel::headless_present_hook(closure));
}

}  // namespace
