// States whose interrupt handler never returns: the handler pointer at
// 0x03007FFC aimed at the test BIOS's halt loop, or SP_irq aimed where the
// handler's stack cannot hold. Each is made here (the demo game run 120
// frames in this process, the word changed, the state saved) and loaded by
// the native runner and by ostrel-run with the bridge; the session still
// ends at its frame limit, at a stop signal and at the debug server's quit,
// with its save flushed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/cpu_state.h"
#include "runtime/time/bus_interface.h"
#include "support/cart_image.h"
#include "support/demo_state.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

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

// A line-at-a-time client of the debug server on 127.0.0.1.
class DebugClient {
public:
    explicit DebugClient(uint16_t port)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~DebugClient()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // The reply line to one request line; empty when the server went away.
    std::string ask(const std::string& request)
    {
        const std::string line = request + "\n";
        if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
        std::string reply;
        char c = 0;
        while (recv(fd_, &c, 1, 0) == 1 && c != '\n') reply += c;
        return reply;
    }

private:
    int fd_ = -1;
};

// A port nothing listens on now.
uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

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
        for (const Runner& r : kRunners) fs::copy_file(r.exe, at(r.name));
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

    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    // Waits until `path` holds `text`; false when the program ended first.
    static bool wait_for_text(pid_t pid, const std::string& path, const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ostrel_test::read_whole_file(path).find(text) != std::string::npos) return true;
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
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
            const size_t at = r.out.find(" ppu_frames=");
            ASSERT_NE(at, std::string::npos) << name;
            const uint64_t frames = std::strtoull(r.out.c_str() + at + 12, nullptr, 10);
            EXPECT_GE(frames, kSaveFrame + 60) << name;
            EXPECT_LE(frames, kSaveFrame + 62) << name;
        }
    }

    std::string rom, bios, rom_sha1;
};

TEST_F(StuckHandlerTest, HandlerHaltedInTheBiosEndsAtTheFrameLimit)
{
    expect_frame_limit_ends(make_state("halt.state", aim_handler_at_bios_halt), "halt loop");
}

// Within a second of the signal, with no frame limit near.
TEST_F(StuckHandlerTest, HandlerHaltedInTheBiosEndsAtAStopSignal)
{
    const std::string state = make_state("halt.state", aim_handler_at_bios_halt);
    for (const Runner& runner : kRunners) {
        const ostrel_test::ProcessSpec spec = spec_for(runner, state, {"--frames", "1000000000"});
        const pid_t pid = ostrel_test::start_process(spec);
        ASSERT_GT(pid, 0);
        const bool loaded = wait_for_text(pid, spec.out_path, "savestate_loaded ");
        // Some frames into the stuck handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto signalled = std::chrono::steady_clock::now();
        if (loaded) kill(pid, SIGTERM);
        const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
        const auto took = std::chrono::steady_clock::now() - signalled;
        ASSERT_TRUE(loaded) << runner.name << "\n" << r.out << r.err;
        EXPECT_LT(took, std::chrono::seconds(1)) << runner.name;
        expect_normal_end(r, runner.name);
    }
}

// The debug server's quit, with the guest running the stuck handler.
TEST_F(StuckHandlerTest, HandlerHaltedInTheBiosEndsAtTheDebugServersQuit)
{
    const std::string state = make_state("halt.state", aim_handler_at_bios_halt);
    for (const Runner& runner : kRunners) {
        const uint16_t port = free_port();
        const ostrel_test::ProcessSpec spec = spec_for(runner, state, {"--tcp", std::to_string(port)});
        const pid_t pid = ostrel_test::start_process(spec);
        ASSERT_GT(pid, 0);
        {
            DebugClient client(port);
            ASSERT_TRUE(client.connected()) << runner.name;
            EXPECT_EQ(client.ask("{\"cmd\":\"continue\"}").substr(0, 10), "{\"ok\":true") << runner.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(client.ask("{\"cmd\":\"quit\"}"), "{\"ok\":true,\"bye\":true}") << runner.name;
        }
        const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
        expect_normal_end(r, runner.name, true);
    }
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

}  // namespace
