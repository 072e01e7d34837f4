// States whose interrupt handler never returns: the handler pointer at
// 0x03007FFC aimed at the test BIOS's halt loop or at a branch to itself in
// IWRAM, or SP_irq aimed where the handler's stack cannot hold; and states
// whose DMA keeps the bus (repeating hblank and vblank transfers longer
// than the time to their next trigger). Each is made here (the demo game
// run 120 frames in this process, the words changed, the state saved) and
// loaded by the native runner, by ostrel-run with the bridge and by
// ostrel-run interpreting everything; the session still ends at its frame
// limit, at a stop signal and at the debug server's quit, with its save
// flushed, says so when its end had to be forced, and the debug server
// answers the requests that wait for the guest.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "debug_test_support.h"
#include "hardware/bus/gba_bus.h"
#include "runtime/core/cpu_state.h"
#include "runtime/time/bus_interface.h"
#include "support/cart_image.h"
#include "support/demo_state.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace {

namespace fs = std::filesystem;

using ostrel_test::contains;

constexpr uint64_t kSaveFrame = 120;
constexpr uint32_t kHandlerPointer = 0x03007FFC;
constexpr uint32_t kBiosHaltLoop = 0x0000040C;
// A byte of SRAM the demo game leaves alone, written with each change: the
// loaded session has a save to flush that only the state holds.
constexpr uint32_t kSramMarkOffset = 0x100;
constexpr uint8_t kSramMark = 0x5A;

// A program that runs the state: the translated demo game, or the
// interpreter runner with the bridge.
struct Runner {
    const char* name;
    const char* exe;
    std::vector<std::string> env;
};

const Runner kRunners[] = {
    {"native", OSTREL_NATIVE_DEMO_EXE, {}},
    {"bridge", OSTREL_RUN_EXE, {"OSTREL_FORCE_INTERP=0"}},
};

// Every runner, the interpreter alone among them.
const Runner kAllRunners[] = {
    kRunners[0],
    kRunners[1],
    {"interp", OSTREL_RUN_EXE, {"OSTREL_FORCE_INTERP=1"}},
};

// SP_irq of the interrupted session (IRQ bank 2).
void set_sp_irq(uint32_t sp)
{
    if ((g_cpu.cpsr & CPSR_MODE_MASK) == CPU_MODE_IRQ) {
        g_cpu.R[13] = sp;
    } else {
        g_cpu.r13_bank[2] = sp;
    }
}

void aim_handler_at_bios_halt()
{
    bus_write_u32(kHandlerPointer, kBiosHaltLoop);
}

// An ARM `b .` in IWRAM the demo game leaves alone, the handler aimed at it.
void aim_handler_at_iwram_spin()
{
    constexpr uint32_t kSpin = 0x03007000;
    bus_write_u32(kSpin, 0xEAFFFFFE);
    bus_write_u32(kHandlerPointer, kSpin);
}

using ostrel_test::DebugClient;

// Long enough for a runner to start and load the state.
constexpr std::chrono::seconds kConnectWait{30};
// The processor time from a stop signal to the process's exit, the
// sanitizers' exit checks included.
constexpr std::chrono::seconds kExitAfterStop{10};

class StuckHandlerTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        rom = at("demo_game.gba");
        fs::copy_file(ostrel_test::cart_image("demo_game"), rom);
        bios = at("bios.bin");
        fs::copy_file(OSTREL_TEST_BIOS, bios);
        rom_sha1 = ostrel_test::file_sha1(rom);
        for (const Runner& r : kAllRunners) fs::copy_file(r.exe, at(r.name));
    }

    // The demo game run to the save frame in this process, `change` and the
    // SRAM mark made, the state saved as `name`.
    std::string make_state(const std::string& name, const std::function<void()>& change)
    {
        ostrel_test::StateRequest request;
        request.rom = rom;
        request.rom_sha1 = rom_sha1;
        request.bios = bios;
        request.save_path = at("first.sav");
        request.state_path = at(name);
        request.frame = kSaveFrame;
        request.change = [&change] {
            change();
            bus_write_u8(0x0E000000 + kSramMarkOffset, kSramMark);
        };
        EXPECT_TRUE(ostrel_test::make_state(request)) << name;
        return request.state_path;
    }

    ostrel_test::ProcessSpec spec_for(const Runner& runner, const std::string& state,
                                      const std::vector<std::string>& extra)
    {
        fs::remove(at("stdout.txt"));
        fs::remove(at("stderr.txt"));
        fs::remove(at("game.sav"));
        ostrel_test::ProcessSpec spec;
        spec.args = {at(runner.name), "--rom",        rom,  "--rom-sha1", rom_sha1, "--bios", bios, "--save-path",
                     at("game.sav"),  "--load-state", state};
        spec.args.insert(spec.args.end(), extra.begin(), extra.end());
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.env.insert(spec.env.end(), runner.env.begin(), runner.env.end());
        spec.out_path = at("stdout.txt");
        spec.err_path = at("stderr.txt");
        spec.timeout = std::chrono::seconds(60);
        spec.name = runner.name;
        return spec;
    }

    // The run of `state` with no frame limit near, sent SIGTERM some frames
    // in; *took is the processor time the program used from the signal to
    // the session's end, its save flushed and its summary out. Processor
    // time, not wall time: a machine busy with other tests' disk writes
    // makes the save's sync wait for seconds while the session does no more
    // work. A session that never ends is caught by the run's own timeout.
    ostrel_test::ProcessResult run_to_stop_signal(const Runner& runner, const std::string& state,
                                                  std::chrono::nanoseconds* took)
    {
        const ostrel_test::ProcessSpec spec = spec_for(runner, state, {"--frames", "1000000000"});
        const pid_t pid = ostrel_test::start_process(spec);
        EXPECT_GT(pid, 0) << runner.name;
        const bool loaded = pid > 0 && ostrel_test::wait_for_text(pid, spec.out_path, "savestate_loaded ");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        *took = std::chrono::nanoseconds::max();
        const std::optional<std::chrono::nanoseconds> signalled = ostrel_test::process_cpu_time(pid);
        if (loaded && signalled) {
            kill(pid, SIGTERM);
            ostrel_test::wait_for_text(pid, spec.out_path, "\nfinal_pc=0x");
            const std::optional<std::chrono::nanoseconds> ended = ostrel_test::process_cpu_time(pid);
            if (ended) *took = *ended - *signalled;
            if (ostrel_test::wait_for_exit(pid)) {
                const std::optional<std::chrono::nanoseconds> exited = ostrel_test::process_cpu_time(pid);
                EXPECT_LT(exited.value_or(std::chrono::nanoseconds::max()) - *signalled, kExitAfterStop) << runner.name;
            }
        }
        const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
        EXPECT_TRUE(loaded) << runner.name << "\n" << r.out << r.err;
        EXPECT_TRUE(signalled.has_value()) << runner.name;
        return r;
    }

    // The summary's ppu_frames; 0 without a summary.
    static uint64_t frames_run(const ostrel_test::ProcessResult& r)
    {
        const size_t at = r.out.find(" ppu_frames=");
        return at == std::string::npos ? 0 : std::strtoull(r.out.c_str() + at + 12, nullptr, 10);
    }

    // The session ended as a normal end: exit 0, summary, and the state's
    // save (with its mark) flushed. TCP mode prints neither line.
    void expect_normal_end(const ostrel_test::ProcessResult& r, const std::string& what, bool tcp = false)
    {
        EXPECT_EQ(r.code, 0) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.signal, 0) << what;
        if (!tcp) {
            EXPECT_TRUE(contains(r.out, "\nfinal_pc=0x")) << what << "\n" << r.out;
            EXPECT_TRUE(contains(r.out, "save_flushed path=\"" + at("game.sav") + "\" size=32768\n")) << what << "\n"
                                                                                                      << r.out;
        }
        const std::string sav = ostrel_test::read_whole_file(at("game.sav"));
        ASSERT_EQ(sav.size(), 32768u) << what;
        EXPECT_EQ(static_cast<uint8_t>(sav[kSramMarkOffset]), kSramMark) << what;
    }

    // A session of 60 frames ends by itself, about where its limit is.
    void expect_frame_limit_ends(const std::string& state, const std::string& what)
    {
        for (const Runner& runner : kRunners) {
            const std::string name = what + " " + runner.name;
            const ostrel_test::ProcessResult r = ostrel_test::run_process(spec_for(runner, state, {"--frames", "60"}));
            EXPECT_TRUE(contains(r.out, "savestate_loaded path=\"" + state + "\" pc=0x")) << name << r.out;
            expect_normal_end(r, name);
            const uint64_t frames = frames_run(r);
            EXPECT_GE(frames, kSaveFrame + 60) << name;
            EXPECT_LE(frames, kSaveFrame + 62) << name;
        }
    }

    // Under --tcp, each request that waits for the guest is answered, cut
    // short with the frames that passed and why no more did, and a quit on
    // the same connection then ends the session normally.
    void expect_stuck_requests_answered(const std::string& state, const std::string& what)
    {
        const struct {
            const char* request;
            const char* answer_start;
        } requests[] = {
            {"{\"cmd\":\"run_frames\",\"n\":10}", "{\"ok\":false,\"frames\":"},
            {"{\"cmd\":\"step\"}", "{\"ok\":false,\"frame\":"},
            {"{\"cmd\":\"step_inst\"}", "{\"ok\":false,\"frame\":"},
        };
        for (const Runner& runner : kRunners) {
            for (const auto& r : requests) {
                const std::string name = what + " " + runner.name + " " + r.request;
                const uint16_t port = ostrel_test::free_loopback_port();
                const ostrel_test::ProcessSpec spec = spec_for(runner, state, {"--tcp", std::to_string(port)});
                const pid_t pid = ostrel_test::start_process(spec);
                ASSERT_GT(pid, 0);
                {
                    DebugClient client(port, kConnectWait);
                    EXPECT_TRUE(client.connected()) << name;
                    const std::string answer = client.ask(r.request);
                    EXPECT_EQ(answer.rfind(r.answer_start, 0), 0u) << name << " -> " << answer;
                    EXPECT_TRUE(contains(answer, ",\"error\":\"not finished after ")) << name << " -> " << answer;
                    const std::string bye = client.ask("{\"cmd\":\"quit\"}");
                    EXPECT_EQ(bye, "{\"ok\":true,\"bye\":true}") << name;
                    // A quit never read: ended now, not at the process timeout.
                    if (bye != "{\"ok\":true,\"bye\":true}") kill(pid, SIGKILL);
                }
                const ostrel_test::ProcessResult result = ostrel_test::finish_process(pid, spec);
                expect_normal_end(result, name, true);
                EXPECT_TRUE(contains(result.err, "[ostrel:runtime] the session was ended by force at pc=0x"))
                    << name << "\n"
                    << result.err;
            }
        }
    }

    std::string rom, bios, rom_sha1;
};

TEST_F(StuckHandlerTest, HandlerHaltedInTheBiosEndsAtTheFrameLimit)
{
    expect_frame_limit_ends(make_state("halt.state", aim_handler_at_bios_halt), "halt loop");
}

// Within a second of processor time from the signal, with no frame limit near.
TEST_F(StuckHandlerTest, HandlerHaltedInTheBiosEndsAtAStopSignal)
{
    const std::string state = make_state("halt.state", aim_handler_at_bios_halt);
    for (const Runner& runner : kRunners) {
        std::chrono::nanoseconds took{};
        const ostrel_test::ProcessResult r = run_to_stop_signal(runner, state, &took);
        EXPECT_LT(took, std::chrono::seconds(1)) << runner.name;
        expect_normal_end(r, runner.name);
    }
}

// The debug server's quit, with the guest running the stuck handler.
TEST_F(StuckHandlerTest, HandlerHaltedInTheBiosEndsAtTheDebugServersQuit)
{
    const std::string state = make_state("halt.state", aim_handler_at_bios_halt);
    for (const Runner& runner : kRunners) {
        const uint16_t port = ostrel_test::free_loopback_port();
        const ostrel_test::ProcessSpec spec = spec_for(runner, state, {"--tcp", std::to_string(port)});
        const pid_t pid = ostrel_test::start_process(spec);
        ASSERT_GT(pid, 0);
        {
            DebugClient client(port, kConnectWait);
            ASSERT_TRUE(client.connected()) << runner.name;
            EXPECT_EQ(client.ask("{\"cmd\":\"continue\"}").substr(0, 10), "{\"ok\":true") << runner.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(client.ask("{\"cmd\":\"quit\"}"), "{\"ok\":true,\"bye\":true}") << runner.name;
        }
        const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
        expect_normal_end(r, runner.name, true);
    }
}

TEST_F(StuckHandlerTest, HandlerHaltedInTheBiosLeavesTheDebugServerAnswering)
{
    expect_stuck_requests_answered(make_state("halt.state", aim_handler_at_bios_halt), "halt loop");
}

TEST_F(StuckHandlerTest, HandlerSpinningInIwramLeavesTheDebugServerAnswering)
{
    expect_stuck_requests_answered(make_state("spin.state", aim_handler_at_iwram_spin), "iwram spin");
}

// SP_irq where the handler's pushes land in the BIOS, past IWRAM's end, in
// the I/O registers or in palette RAM.
TEST_F(StuckHandlerTest, HandlerStackOutOfPlaceEndsAtTheFrameLimit)
{
    for (const uint32_t sp : {0x1Fu, 0x1Cu, 0x03008000u, 0x04000000u, 0x05000000u}) {
        char name[32];
        std::snprintf(name, sizeof name, "sp_%08X.state", sp);
        expect_frame_limit_ends(make_state(name, [sp] { set_sp_irq(sp); }), name);
    }
}

// DMA channel `channel`'s count and control halfwords as a state's I/O
// registers hold them, written past the control register's latch: the
// channel runs from the addresses it held.
void set_dma_registers(int channel, uint16_t count, uint16_t control)
{
    uint8_t* regs = runtime_active_bus()->io.regs + 0xB8 + 12 * channel;
    regs[0] = static_cast<uint8_t>(count);
    regs[1] = static_cast<uint8_t>(count >> 8);
    regs[2] = static_cast<uint8_t>(control);
    regs[3] = static_cast<uint8_t>(control >> 8);
}

// 12,906 halfwords each hblank, both addresses stepping down: a transfer of
// more than 20 lines.
constexpr uint16_t kLongCount = 0xB26A;
constexpr uint16_t kHblankRepeat = 0xAAAB;
constexpr uint16_t kVblankRepeat = 0x9AAB;

// What a state's session says about its end on standard error.
enum class EndLine {
    kNone,     // a healthy end: no line about it
    kHandler,  // the guest in an interrupt handler that did not return
    kDma,      // ended by force while DMA held the bus
};

struct EndCase {
    const char* name;
    void (*change)();
    EndLine line;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionEndTable : public StuckHandlerTest, public testing::WithParamInterface<EndCase> {
protected:
    // The end of one run of the state: normal, and said in the one line the
    // case expects. A stop signal's moment is the host's: the guest may not
    // have been stuck for a frame yet, and then says nothing.
    void expect_end(const ostrel_test::ProcessResult& r, const std::string& name, bool line_required)
    {
        expect_normal_end(r, name);
        const size_t at = r.err.find("[ostrel:runtime] the session ");
        const std::string line = at == std::string::npos ? "" : r.err.substr(at, r.err.find('\n', at) - at);
        if (line.empty() && !line_required && GetParam().line != EndLine::kNone) return;
        switch (GetParam().line) {
        case EndLine::kNone: EXPECT_EQ(line, "") << name; break;
        case EndLine::kHandler:
            EXPECT_TRUE(contains(line, " at pc=0x") && contains(line, "interrupt handler")) << name << "\n" << r.err;
            break;
        case EndLine::kDma:
            EXPECT_TRUE(contains(line, "ended by force at pc=0x") && contains(line, "DMA")) << name << "\n" << r.err;
            break;
        }
    }
};

// Each runner, at a frame limit of 60 and at a stop signal with no limit
// near: the session ends within a few seconds of processor time, its save
// flushed.
TEST_P(SessionEndTable, EndsAtItsFrameLimitAndAtAStopSignal)
{
    const EndCase& c = GetParam();
    const std::string state = make_state(std::string(c.name) + ".state", c.change);
    for (const Runner& runner : kAllRunners) {
        const std::string name = std::string(c.name) + " " + runner.name;
        ostrel_test::ProcessSpec spec = spec_for(runner, state, {"--frames", "60"});
        // Under a second of processor time here, sanitizers included; the
        // wall time a loaded machine adds bounds only a hang.
        spec.timeout = std::chrono::seconds(120);
        const ostrel_test::ProcessResult r = ostrel_test::run_process(spec);
        EXPECT_LT(r.cpu, std::chrono::seconds(10)) << name;
        expect_end(r, name + " --frames 60", true);
        EXPECT_GE(frames_run(r), kSaveFrame + 59) << name;
        EXPECT_LE(frames_run(r), kSaveFrame + 62) << name;

        std::chrono::nanoseconds took{};
        const ostrel_test::ProcessResult t = run_to_stop_signal(runner, state, &took);
        EXPECT_LT(took, std::chrono::seconds(2)) << name;
        expect_end(t, name + " SIGTERM", false);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, SessionEndTable,
    testing::Values(
        EndCase{"unchanged", [] {}, EndLine::kNone},
        EndCase{"dma0_hblank_repeat", [] { set_dma_registers(0, kLongCount, kHblankRepeat); }, EndLine::kNone},
        EndCase{"dma3_hblank_repeat", [] { set_dma_registers(3, kLongCount, kHblankRepeat); }, EndLine::kNone},
        EndCase{"dma0_vblank_repeat", [] { set_dma_registers(0, kLongCount, kVblankRepeat); }, EndLine::kNone},
        // Between them the four keep the bus: the CPU gets no turn.
        EndCase{"dma_all_channels_hblank_repeat",
                [] {
                    for (int ch = 0; ch < 4; ++ch) set_dma_registers(ch, kLongCount, kHblankRepeat);
                },
                EndLine::kDma},
        EndCase{"handler_at_the_halt_loop", aim_handler_at_bios_halt, EndLine::kHandler},
        EndCase{"handler_spinning_in_iwram", aim_handler_at_iwram_spin, EndLine::kHandler}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
