// The run-time recompilation tests' machine: the heal ROM (heal_rom.s) on
// the whole machine with the empty guest tables, so every guest function
// misses; a fresh cache folder per test; and the calls a session makes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hardware/machine.h"
#include "runtime/heal/miss_log.h"
#include "runtime/heal/self_heal.h"
#include "support/runtime_machine.h"
#include "support/temp_dir.h"

namespace heal_test {

// heal_rom.s
inline constexpr uint32_t kSumPlusSeven = 0x08000100u;  // Thumb: r0 + r1 + 7, through a call
inline constexpr uint32_t kAddSeven = 0x08000140u;      // Thumb: r0 + 7
inline constexpr uint32_t kArmScaledAdd = 0x08000180u;  // ARM: r0 + r1 * 4
inline constexpr uint32_t kRamDoubleAdd = 0x080001C0u;  // Thumb: r0 * 2 + r1, 3 instructions
inline constexpr uint32_t kRamDoubleAddSize = 6;
inline constexpr uint32_t kLoopSum = 0x08000200u;     // Thumb: r0 + r1 + ... + 1, a loop
inline constexpr uint32_t kLoopHead = kLoopSum + 4;   // its loop head
inline constexpr uint32_t kLoopExit = kLoopSum + 10;  // and the code after it
// Where the tests return to: no code, in neither ROM nor RAM.
inline constexpr uint32_t kReturn = 0x0E000000u;
inline constexpr const char* kSha1 = "0123456789abcdef0123456789abcdef01234567";

inline std::vector<std::string> heal_switches()
{
    return {"OSTREL_SELFHEAL_RECOMPILE", "OSTREL_STRICT_STATIC",    "OSTREL_HEAL_CACHE",
            "OSTREL_HEAL_BACKEND",       "OSTREL_HEAL_TCC",         "OSTREL_HEAL_CXX",
            "OSTREL_SYNC_OVERLAY_HEAL",  "OSTREL_RAM_OVERLAY_HEAL", "OSTREL_SELFHEAL_VERBOSE"};
}

// Runs a command and returns its standard output.
inline std::string command_output(const std::string& command)
{
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Names of the dynamic symbols `nm -D` lists with `flags`, versions cut off;
// only those of the given types when `types` is not empty.
inline std::set<std::string> dynamic_symbols(const std::string& path, const std::string& flags,
                                             const std::string& types = "")
{
    std::set<std::string> names;
    const std::string text = command_output("nm -D " + flags + " '" + path + "' 2>/dev/null");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // "<value or blanks> <type> <name>"
        const size_t name_at = line.rfind(' ');
        if (name_at == std::string::npos || name_at < 2) continue;
        const char type = line[name_at - 1];
        if (!types.empty() && types.find(type) == std::string::npos) continue;
        std::string name = line.substr(name_at + 1);
        name = name.substr(0, name.find('@'));
        names.insert(name);
    }
    return names;
}

class HealMachineTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        unset_switches();
        rom = ostrel::test::read_binary(OSTREL_HEAL_ROM);
        ASSERT_GE(rom.size(), 0x240u) << OSTREL_HEAL_ROM;
        rom.resize(0x400, 0);
        bus->attach_rom(rom.data(), rom.size());
        ostrel::test::make_machine_current(*machine);
        ostrel::test::begin_clean_session(*bus);
        cache = at("cache");
        setenv("OSTREL_HEAL_CACHE", cache.c_str(), 1);
    }

    void TearDown() override
    {
        ostrel::self_heal_shutdown();
        ostrel::test::end_machine_session();
        unset_switches();
        TempDirTest::TearDown();
    }

    static void unset_switches()
    {
        for (const std::string& name : heal_switches()) unsetenv(name.c_str());
    }

    // self_heal_init as the session calls it; returns what it printed.
    std::string init(const std::vector<std::pair<const char*, const char*>>& env = {})
    {
        for (const auto& [name, value] : env) setenv(name, value, 1);
        ::testing::internal::CaptureStdout();
        ostrel::self_heal_init("recomp_cache", kSha1, nullptr);
        return ::testing::internal::GetCapturedStdout();
    }

    // The session ends and the next one starts with the same cache.
    std::string next_session(const std::vector<std::pair<const char*, const char*>>& env = {})
    {
        ostrel::self_heal_shutdown();
        ostrel::test::begin_clean_session(*bus);
        return init(env);
    }

    // Calls the guest function at pc with r0, r1 as a translated caller
    // would and returns r0.
    uint32_t call(uint32_t pc, bool thumb, uint32_t r0, uint32_t r1)
    {
        g_cpu.cpsr = CPU_MODE_SYS | (thumb ? CPSR_T_BIT : 0u);
        g_cpu.R[0] = r0;
        g_cpu.R[1] = r1;
        g_cpu.R[13] = 0x03007F00u;
        g_cpu.R[14] = kReturn | (thumb ? 1u : 0u);
        runtime_call_push_return(kReturn);
        runtime_dispatch(pc | (thumb ? 1u : 0u));
        EXPECT_EQ(runtime_call_depth(), 0u) << "the call at " << std::hex << pc << " did not return";
        EXPECT_EQ(g_cpu.R[15] & ~1u, kReturn);
        return g_cpu.R[0];
    }

    // Drains until no compile is in flight.
    static void wait_for_compiles()
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            ostrel::self_heal_drain();
            uint64_t inflight = 0;
            ostrel::self_heal_stats(nullptr, nullptr, &inflight, nullptr);
            if (inflight == 0) return;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "compiles never finished";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static uint64_t misses(uint32_t pc) { return ostrel::self_heal_miss_info(pc).count; }

    // The chosen backend's cache folder of this test.
    std::string cache_dir(int backend) const { return ostrel::overlay_cache_dir(cache + "/" + kSha1, backend); }

    // Makes the missing folders of dir as the program makes cache folders:
    // mode 0700, whatever the umask.
    static void make_private_dirs(const std::string& dir)
    {
        std::filesystem::path made;
        for (const std::filesystem::path& part : std::filesystem::path(dir)) {
            made /= part;
            if (std::filesystem::exists(made)) continue;
            std::filesystem::create_directory(made);
            ::chmod(made.c_str(), 0700);
        }
    }

    // Files of the folder whose names end in suffix.
    static std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(e.path().string());
        }
        return out;
    }

    // Copies ram_double_add (or `size` bytes of another function) from the
    // ROM to a RAM or VRAM address.
    void copy_ram_function(uint32_t address, uint32_t from = kRamDoubleAdd, uint32_t size = kRamDoubleAddSize)
    {
        uint8_t* area = address >= 0x06000000u   ? bus->vram() + (address - 0x06000000u)
                        : address >= 0x03000000u ? bus->iwram() + (address - 0x03000000u)
                                                 : bus->ewram() + (address - 0x02000000u);
        std::memcpy(area, rom.data() + (from - 0x08000000u), size);
    }

    std::unique_ptr<gba::GbaMachine> machine = std::make_unique<gba::GbaMachine>();
    gba::GbaBus* const bus = &machine->bus;
    std::vector<uint8_t> rom;
    std::string cache;
};

}  // namespace heal_test
