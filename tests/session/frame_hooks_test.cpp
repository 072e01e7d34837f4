// The game's frame-start hook and vblank touch mapper as the session wraps
// them, and the synthetic touch geometry used before a window exists.
#include "session/loop/frame_hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hardware/io/io.h"
#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "host/touch_input.h"
#include "machine_fixture.h"
#include "runtime/flow/yield.h"
#include "session/files/state_files.h"
#include "session/loop/main_loop.h"
#include "session/record/session.h"
#include "session/run_game.h"
#include "session/start/rom_resolution.h"
#include "support/cart_image.h"
#include "support/sha1_hex.h"
#include "support/temp_dir.h"

namespace {

using ostrel_test::TestMachine;

// What the game's callbacks saw.
struct Seen {
    // The callbacks are plain function pointers whose one argument is the frame or touch data, so
    // what they record has to live in a global.
    std::vector<ostrel::GameFrameInfo> frames;
    std::vector<uint32_t> pc;  // R15 at each frame hook call
    std::vector<ostrel::TouchMapInput> touches;
    // Key bits are active low: 0x3FF means that none of the ten keys is pressed, and a cleared bit
    // is a press.
    uint16_t mapper_result = 0x3FF;
};
Seen g_seen;

void record_frame(const ostrel::GameFrameInfo* info)
{
    // Stores a copy of the structure and not the pointer, so an entry keeps the values of its own
    // call.
    g_seen.frames.push_back(*info);
    g_seen.pc.push_back(g_cpu.R[15]);
}

uint16_t record_touch(const ostrel::TouchMapInput* input)
{
    g_seen.touches.push_back(*input);
    return g_seen.mapper_result;
}

class FrameHooks : public ::testing::Test {
protected:
    // The record is global and would carry entries over from the test before, which would break
    // the exact counts below.
    void SetUp() override { g_seen = Seen{}; }
};

TEST_F(FrameHooks, FrameInfoDescribesTheViewAndTheLiveRegisters)
{
    TestMachine m({ostrel_test::kArmBranchSelf});
    // 30 extra columns on the left and 31 on the right widen the 240-pixel screen to 301; the
    // height stays at 160.
    m.ppu->set_margins(30, 31, 0, 0);
    m.ppu->frame_counter = 77;
    const ostrel::GameFrameInfo info = ostrel::make_game_frame_info(*m.ppu, *m.bus);
    EXPECT_EQ(info.frame, 77u);
    EXPECT_EQ(info.width, 301u);
    EXPECT_EQ(info.left, 30u);
    EXPECT_EQ(info.right, 31u);
    EXPECT_EQ(info.height, 160u);
    EXPECT_EQ(info.top, 0u);
    EXPECT_EQ(info.bottom, 0u);
    EXPECT_EQ(info.io_regs, m.bus->io.regs);
    EXPECT_EQ(info.io_size, 1024u);
    EXPECT_EQ(info.load_generation, g_runtime_load_generation);

    // Raising the counter between two calls shows that the structure takes its current value each
    // time. The counter keeps its raised value, so tests compare it with a value read beforehand
    // and not with a constant.
    g_runtime_load_generation += 1;
    EXPECT_EQ(ostrel::make_game_frame_info(*m.ppu, *m.bus).load_generation, info.load_generation + 1);
}

TEST_F(FrameHooks, FailedStateLoadKeepsTheGenerationAndReportsWhy)
{
    TestMachine m({ostrel_test::kArmBranchSelf});
    m.session.images.rom_sha1 = std::string(40, '0');
    const uint64_t generation = g_runtime_load_generation;
    std::string error;
    EXPECT_FALSE(ostrel::session_load_state_file(m.session, "missing.state", &error));
    EXPECT_EQ(error, "snapshot: cannot open for read: missing.state");
    // A load that cannot even open its file must leave the counter alone, since nothing in the
    // machine was replaced.
    EXPECT_EQ(g_runtime_load_generation, generation);
}

TEST_F(FrameHooks, FrameStartHookRunsAtEveryPpuFrameStart)
{
    TestMachine m({ostrel_test::kArmBranchSelf});
    m.options.frame_hook = &record_frame;
    // The runtime's slot holds a callable without arguments, so the lambda supplies the session
    // that call_game_frame_hook needs.
    runtime_set_frame_start_hook([&m] { ostrel::call_game_frame_hook(m.session); });
    // The test counts on a step of the halted machine reaching the next frame start, so three
    // steps give three hook calls.
    m.halt();
    for (int i = 0; i < 3; ++i) m.step();
    ASSERT_EQ(g_seen.frames.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        // The first call already reports frame 1: the PPU's counter has moved on by the time the
        // hook runs.
        EXPECT_EQ(g_seen.frames[i].frame, i + 1);
        EXPECT_EQ(g_seen.frames[i].io_regs, m.bus->io.regs);
    }

    // A game without a frame hook: the call does nothing.
    m.options.frame_hook = nullptr;
    ostrel::call_game_frame_hook(m.session);
    EXPECT_EQ(g_seen.frames.size(), 3u);
}

// One row of the table: what the mapper returns, whether a replay is running, and the auxiliary
// keys expected from that.
struct TouchCase {
    const char* name;
    bool replay;
    uint16_t mapper_result;
    uint16_t aux_keys;
    bool mapper_called;
};

// Found by GoogleTest through its name; it prints the case name in failure messages in place of
// the raw bytes of the structure.
void PrintTo(const TouchCase& c, std::ostream* os)
{
    *os << c.name;
}

class TouchKeys : public FrameHooks, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchKeys, MapperKeysBecomeTheAuxiliaryKeys)
{
    const TouchCase& c = GetParam();
    TestMachine m({ostrel_test::kArmBranchSelf});
    m.options.touch_mapper = &record_touch;
    g_seen.mapper_result = c.mapper_result;
    // 0x3F7 has bit 3 cleared, which is Start.
    m.bus->io.set_host_keys(0x3F7);  // Start held on the host
    m.ppu->frame_counter = 9;
    // With no window the geometry is derived from the PPU, so the mapper sees a 240-pixel view on
    // a drawable of 240 * 4 = 960.
    ostrel::touch_set_headless_geometry(nullptr, *m.ppu);
    m.session.replay_flag = c.replay;

    ostrel::apply_touch_keys(m.session);
    EXPECT_EQ(m.bus->io.aux_keys, c.aux_keys);
    // Because pressed keys are zero bits, AND joins the presses of both sources: 0x3F7 & 0x3FE is
    // 0x3F6, with Start and A held together.
    EXPECT_EQ(m.bus->io.read16(gba::GbaIo::kKeyinput), 0x3F7 & c.aux_keys);
    ASSERT_EQ(g_seen.touches.size(), c.mapper_called ? 1u : 0u);
    if (c.mapper_called) {
        const ostrel::TouchMapInput& in = g_seen.touches[0];
        EXPECT_EQ(in.frame, 9u);
        // The mapper is given the host keys as they were before its own result is mixed in.
        EXPECT_EQ(in.host_keys, 0x3F7);
        EXPECT_EQ(in.view_w, 240);
        EXPECT_EQ(in.drawable_w, 960);
        EXPECT_EQ(in.pad_visible, 0);
        EXPECT_EQ(in.event_count, 0u);
    }
    // The history lives in a singleton shared by the tests, so only its newest entry is looked at.
    // An entry is added during a replay too, with 0x3FF as the synthetic keys.
    const std::vector<ostrel::KeySynthSample> history = ostrel::TouchInput::instance()->key_synth_history();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().frame, 9u);
    EXPECT_EQ(history.back().host, 0x3F7);
    EXPECT_EQ(history.back().synth, c.aux_keys);
    EXPECT_EQ(history.back().composed, 0x3F7 & c.aux_keys);
}

// In the second case 0xFDFE keeps its lower ten bits, 0x1FE, so bits 0 and 9 are pressed. During a
// replay touch must not alter the replayed input, so the mapper is not called and the auxiliary
// keys read as released.
INSTANTIATE_TEST_SUITE_P(Cases, TouchKeys,
                         ::testing::Values(TouchCase{"MapperPressesA", false, 0x3FE, 0x3FE, true},
                                           TouchCase{"BitsAboveNineAreDropped", false, 0xFDFE, 0x1FE, true},
                                           TouchCase{"ReplayKeepsTheMapperOut", true, 0x3FE, 0x3FF, false}),
                         [](const ::testing::TestParamInfo<TouchCase>& info) { return std::string(info.param.name); });

TEST_F(FrameHooks, PadVisibleComesFromTheSessionsWindow)
{
    TestMachine m({ostrel_test::kArmBranchSelf});
    m.options.touch_mapper = &record_touch;
    ostrel::Session& s = m.session;
    ostrel::apply_touch_keys(s);  // no window yet
    ASSERT_TRUE(s.window.open(1, 240, 160, "ostrel-pad-visible", nullptr, false, false, false, false))
        << "needs SDL_VIDEODRIVER=dummy";
    ostrel::apply_touch_keys(s);  // open, but not the session's window yet
    // From here on the mapper can see the pad. The value is read through host_window and not
    // through the window member, which is why the call before this line still reported 0.
    s.host_window = &s.window;
    s.window.impl()->pad_visible = 0;
    ostrel::apply_touch_keys(s);
    s.window.impl()->pad_visible = 1;
    ostrel::apply_touch_keys(s);
    s.window.close();
    // host_window still points at the closed window here, so the lookup has to cope with a window
    // that is no longer open.
    ostrel::apply_touch_keys(s);  // closed: no pad
    s.host_window = nullptr;

    std::vector<int> seen;
    for (const ostrel::TouchMapInput& in : g_seen.touches) seen.push_back(in.pad_visible);
    // One entry for each of the five calls; only the fourth, with an open window attached and its
    // pad shown, reports 1.
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 1, 0}));
}

TEST_F(FrameHooks, ViewPixelsPerMillimetreFollowTheLayout)
{
    TestMachine m({ostrel_test::kArmBranchSelf});
    m.options.touch_mapper = &record_touch;

    ostrel::TouchViewGeometry g{};
    g.view_w = 300;
    g.view_h = 160;
    g.px_per_mm = 8.0f;
    // Without a layout width there is no ratio to scale by, and the expected result is a quarter
    // of the density: 8 / 4 = 2.
    g.layout_w = 0;
    ostrel::TouchInput::instance()->set_view_geometry(g);
    ostrel::apply_touch_keys(m.session);
    // Now the density is scaled by view width over layout width: 8 * 300 / 960 = 2.5. With the
    // layout at 480 below it doubles to 5.
    g.layout_w = 960;
    ostrel::TouchInput::instance()->set_view_geometry(g);
    ostrel::apply_touch_keys(m.session);

    ASSERT_EQ(g_seen.touches.size(), 2u);
    EXPECT_FLOAT_EQ(g_seen.touches[0].view_px_per_mm, 2.0f);
    EXPECT_FLOAT_EQ(g_seen.touches[1].view_px_per_mm, 2.5f);
    g.layout_w = 480;
    ostrel::TouchInput::instance()->set_view_geometry(g);
    ostrel::apply_touch_keys(m.session);
    EXPECT_FLOAT_EQ(g_seen.touches[2].view_px_per_mm, 5.0f);
}

TEST_F(FrameHooks, HeadlessGeometryIsAFourTimesDrawable)
{
    gba::GbaPpu ppu;
    ostrel::touch_set_headless_geometry(nullptr, ppu);
    ostrel::TouchViewGeometry g = ostrel::TouchInput::instance()->view_geometry();
    EXPECT_EQ(g.view_w, 240);
    EXPECT_EQ(g.view_h, 160);
    EXPECT_EQ(g.drawable_w, 960);
    EXPECT_EQ(g.drawable_h, 640);
    EXPECT_EQ(g.layout_x, 0);
    EXPECT_EQ(g.layout_y, 0);
    EXPECT_EQ(g.layout_w, 960);
    EXPECT_EQ(g.layout_h, 640);
    EXPECT_EQ(g.scale, 4);
    // 16 drawable pixels per millimetre at a scale of 4 come to 4 view pixels per millimetre.
    EXPECT_FLOAT_EQ(g.px_per_mm, 16.0f);
    EXPECT_EQ(g.insets[0] + g.insets[1] + g.insets[2] + g.insets[3], 0);

    ppu.set_margins(30, 31, 0, 0);
    ostrel::touch_set_headless_geometry(nullptr, ppu);
    g = ostrel::TouchInput::instance()->view_geometry();
    EXPECT_EQ(g.view_w, 301);
    // The margins widen the drawable too: 301 * 4 = 1204.
    EXPECT_EQ(g.drawable_w, 1204);
    EXPECT_EQ(g.margin_left, 30);
    EXPECT_EQ(g.margin_right, 31);

    // With a window the window owns the geometry.
    ostrel::HostWindow window;
    // This PPU has no margins, so if the call did write a geometry the view width would change
    // from 301 to 240.
    gba::GbaPpu other;
    ostrel::touch_set_headless_geometry(&window, other);
    EXPECT_EQ(ostrel::TouchInput::instance()->view_geometry().view_w, 301);
}

// The whole session: the hook runs once before any guest code, then at
// every frame start.
class FrameHookSession : public ostrel_test::TempDirTest {};

TEST_F(FrameHookSession, HookRunsAtSetUpAndAtEveryFrameStart)
{
    // This fixture does not derive from FrameHooks, so the record has to be cleared here.
    g_seen = Seen{};
    const std::string rom = ostrel_test::cart_image("session_halt");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ostrel::read_file_bytes(rom, bytes, nullptr));
    // The hash is taken from the cartridge image itself. The options keep a bare pointer into this
    // string, so it has to outlive the run_game call.
    const std::string sha1 = ostrel_test::sha1_hex(bytes);
    ostrel::RunOptions options;
    options.title = "halt";
    options.rom_sha1 = sha1.c_str();
    options.frame_hook = &record_frame;

    std::vector<std::string> args = {at("ostrel-run"), "--rom", rom,       "--bios",      OSTREL_TEST_BIOS,
                                     "--frames",       "3",     "--quiet", "--save-path", at("halt.sav")};
    // run_game takes writable char pointers like main does. They point into the strings of args,
    // so args must not change after this.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    setenv("OSTREL_FORCE_INTERP", "1", 1);
    const int result = ostrel::run_game(static_cast<int>(argv.size()), argv.data(), options);
    unsetenv("OSTREL_FORCE_INTERP");
    EXPECT_EQ(result, 0);

    // One call at set-up and one for each of the three frames requested with --frames.
    ASSERT_EQ(g_seen.frames.size(), 4u);
    // 0x08000000 is where cartridge ROM begins on the GBA. Had any guest instruction run before,
    // R15 would have moved on.
    EXPECT_EQ(g_seen.pc[0], 0x08000000u) << "the first call comes before any guest instruction";
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_seen.frames[i].frame, i);
        EXPECT_EQ(g_seen.frames[i].width, 240u);
        EXPECT_EQ(g_seen.frames[i].height, 160u);
    }
    EXPECT_FALSE(g_runtime_frame_start_hook) << "the session empties the slot at the end";
}

}  // namespace
