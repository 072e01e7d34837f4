// Switches read once per process: each test here runs in its own process
// with its own environment (yield_env.cmake).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "hardware/bus/gba_bus.h"
#include "runtime/core/exec_logs.h"
#include "runtime/flow/yield.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/idle_elision.h"
#include "runtime/time/scheduler.h"
#include "support/temp_dir.h"

namespace {

// Puts the CPU in system mode, where a frame boundary may be taken, and makes the two vblank
// counts equal so that none is pending.
void reset_guest()
{
    g_cpu = GuestCpuState{};
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x08000200u;
    g_runtime_vblank_starts = 0;
    g_runtime_last_yield_vblank = 0;
}

TEST(YieldSwitch, VblankYields)
{
    reset_guest();
    // One more vblank start than was last yielded for makes a boundary pending. The first check
    // takes it, so the second answers false.
    g_runtime_vblank_starts = 1;
    EXPECT_TRUE(runtime_should_yield());
    EXPECT_FALSE(runtime_should_yield());
}

TEST(YieldSwitch, VblankDoesNotYield)
{
    reset_guest();
    g_runtime_vblank_starts = 1;
    // The guest state is the same as in VblankYields; only the environment of this process
    // differs.
    EXPECT_FALSE(runtime_should_yield());
    int calls = 0;
    runtime_set_present_hook([&] {
        ++calls;
        return true;
    });
    EXPECT_FALSE(runtime_should_yield());
    EXPECT_EQ(calls, 0) << "no frame boundary, no present hook";
    // The hook refers to the local `calls`, so it has to be gone before the test returns.
    runtime_set_present_hook({});
}

TEST(YieldSwitch, CallDepthLimitIs512)
{
    // This test and the next two expect different results from the same call, which works only
    // because each process reads the limit once from its own environment.
    EXPECT_EQ(runtime_present_call_depth_limit(), 512u);
}

TEST(YieldSwitch, CallDepthLimitIs16)
{
    EXPECT_EQ(runtime_present_call_depth_limit(), 16u);
}

TEST(YieldSwitch, CallDepthLimitIs1023)
{
    EXPECT_EQ(runtime_present_call_depth_limit(), 1023u);
}

TEST(SwiLogSwitch, RecordsAndWritesTheCsv)
{
    ASSERT_TRUE(runtime_swi_log_enabled());
    g_runtime_cycles = 4242;
    // The cycle count comes from the clock at the time of the call. In the file seq, cycles and
    // imm are decimal, so 0x050000 appears as 327680, and the other columns are hex with eight
    // digits.
    runtime_swi_log_append(0x050000, 0x08000ABCu, 1, 0xFFFFFFFFu, 3, 0x08000AB9u, 0x0001);
    g_runtime_cycles = 4300;
    runtime_swi_log_append(6, 0x0800FF02u, 10, 20, 30, 40, 0);
    EXPECT_EQ(runtime_swi_log_count(), 2u);

    const std::string path = ostrel_test::process_temp_path("swi_log", ".csv");
    ASSERT_EQ(runtime_swi_log_write_csv(path.c_str()), 2u);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(path.c_str());
    EXPECT_EQ(ss.str(),
              "seq,cycles,imm,ret,r0,r1,r2,lr,iwflags\n"
              "0,4242,327680,0x08000abc,0x00000001,0xffffffff,0x00000003,0x08000ab9,0x00000001\n"
              "1,4300,6,0x0800ff02,0x0000000a,0x00000014,0x0000001e,0x00000028,0x00000000\n");
}

// ---- Hang watchdog (OSTREL_HANG_WATCHDOG=1, OSTREL_HANG_SECONDS=1) --------

class HangWatchdog : public testing::Test {
protected:
    // The dump goes to fixed file names in the current directory, so each test moves into an
    // emptied directory of its own. A file left by an earlier run would otherwise count as a dump.
    void SetUp() override
    {
        reset_guest();
        bus_ = std::make_unique<gba::GbaBus>();
        runtime_set_active_bus(bus_.get());
        old_cwd_ = std::filesystem::current_path();
        dir_ = ostrel_test::process_temp_path("hang_watchdog", "");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        // Leave the directory first, as it is deleted next.
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
        // Detached while the bus still exists: bus_ is freed only when the fixture is destroyed.
        runtime_set_active_bus(nullptr);
    }

    bool dumped() const { return std::filesystem::exists(dir_ / "hang_dump.log"); }

    // Calls the yield test until the dump appears or `seconds` have passed;
    // `each` runs every 65,536 calls.
    template <typename Fn>
    bool spin_for(double seconds, Fn each)
    {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 1;; ++i) {
            // The answer is ignored, because only the watchdog that runs inside the check matters
            // here.
            runtime_should_yield();
            // Looking at the file system and the clock just once in 65,536 calls keeps the loop
            // close to a real busy spin.
            if ((i & 0xFFFF) == 0) {
                each();
                if (dumped()) return true;
                const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
                if (t.count() >= seconds) return false;
            }
        }
    }

    std::unique_ptr<gba::GbaBus> bus_;
    std::filesystem::path old_cwd_;
    std::filesystem::path dir_;
};

TEST_F(HangWatchdog, DumpsOnceAfterTheSecondsWithoutProgress)
{
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // The 30 seconds are only a ceiling; the call returns at the first look that finds the dump.
    const bool fired = spin_for(30.0, [] {});
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fired);
    EXPECT_GE(waited.count(), 1.0);
    EXPECT_NE(err.find("\n[hang-watchdog] guest has not HALTed for several seconds"), std::string::npos);
    // Either result will do: a fingerprint file, or the message that there were 0 records.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "hang_fp_tail.csv") ||
                err.find("hang_fp_tail.csv (0 records)") != std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "hang_trace.csv"));

    // Once per process.
    std::filesystem::remove(dir_ / "hang_dump.log");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(spin_for(2.5, [] {}));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[hang-watchdog]"), std::string::npos);
}

TEST_F(HangWatchdog, HaltedCpuIsProgress)
{
    // A halted CPU counts as progress, so 2.5 seconds, over twice the limit of one second, must
    // pass without a dump.
    bus_->io.halted = 1;
    EXPECT_FALSE(spin_for(2.5, [] {}));
}

TEST_F(HangWatchdog, ProgressNeedsBothSpinSkipsAndVblanks)
{
    // Both counts moving: no dump.
    EXPECT_FALSE(spin_for(2.5, [] {
        // Both counts move each time `each` runs, so the watchdog keeps seeing progress.
        ++g_runtime_vcount_spin_skips;
        ++g_runtime_vblank_starts;
    }));
    // Frames alone are not progress.
    testing::internal::CaptureStderr();
    // The skip count now stands still and the watchdog must fire. This also relies on the first
    // half staying quiet, since the dump comes once per process.
    const bool fired = spin_for(30.0, [] { ++g_runtime_vblank_starts; });
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fired);
}

}  // namespace
