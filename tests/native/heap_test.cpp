// Heap in use must not grow with time: the bench_loop cartridge, translated
// into this test and run in-process by run_game headless, is sampled by a
// game frame hook at two frame counts far apart. Anything the session keeps
// per frame shows up as the difference.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/exec_logs.h"
#include "session/loop/frame_hooks.h"
#include "session/run_game.h"
#include "support/cart_image.h"
#include "support/sha1_hex.h"
#include "support/temp_dir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_HEAP_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_HEAP_TEST_ASAN 1
#endif

#if defined(OSTREL_HEAP_TEST_ASAN)
// The sanitizer runtime's own count (its header is not installed with gcc).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kEarlyFrame = 2000;
constexpr uint64_t kLateFrame = 10000;
constexpr int64_t kTolerance = 4096;

// Bytes handed out by the allocator and not yet freed: the arenas' chunks
// in use and the large blocks malloc maps by themselves (a record that grew
// past the mapping threshold would otherwise vanish from the count). The
// sanitizer's allocator replaces malloc's, so it is asked instead.
uint64_t heap_in_use()
{
#if defined(OSTREL_HEAP_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Anonymous resident memory of this process in KiB (-1 when unreadable).
long resident_anonymous_kib()
{
    const std::string status = ostrel_test::TempDirTest::read("/proc/self/status");
    const size_t at = status.find("RssAnon:");
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + 8, nullptr, 10);
}

// Written by the frame hook on the session's thread, read after the join.
struct HeapSamples {
    uint64_t early = 0;
    uint64_t late = 0;
    uint64_t last_frame = 0;
};
HeapSamples g_samples;

void sample_heap(const ostrel::GameFrameInfo* info)
{
    g_samples.last_frame = info->frame;
    if (info->frame == kEarlyFrame) g_samples.early = heap_in_use();
    if (info->frame == kLateFrame) g_samples.late = heap_in_use();
}

struct SessionCall {
    std::vector<std::string> args;
    ostrel::RunOptions options;
    int result = -1;
};

void* session_thread(void* arg)
{
    SessionCall* call = static_cast<SessionCall*>(arg);
    std::vector<char*> argv;
    for (std::string& a : call->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    call->result = ostrel::run_game(static_cast<int>(call->args.size()), argv.data(), call->options);
    return nullptr;
}

// run_game keeps the machine in its frame and nests guest calls as host
// calls: it gets a thread with a large stack, as the programs give it.
int run_session(SessionCall* call)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setstacksize(&attr, size_t{64} << 20);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, session_thread, call);
    pthread_attr_destroy(&attr);
    if (rc != 0) return -1;
    pthread_join(thread, nullptr);
    return call->result;
}

using ostrel_test::file_sha1;

class NativeHeapTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The session reads its switches from the environment; none of the
        // caller's may reach it (OSTREL_FORCE_INTERP would leave the
        // translation unused).
        std::vector<std::string> names;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "OSTREL_", 7) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
        }
        for (const std::string& name : names) unsetenv(name.c_str());
    }
};

// Both shapes of the headless loop: frames finished in place inside the
// guest (the default), and every frame unwinding to the loop.
TEST_F(NativeHeapTest, HeapInUseIsTheSameAfterTwoThousandAndTenThousandFrames)
{
    const std::string rom = at("bench_loop.gba");
    fs::copy_file(ostrel_test::cart_image("bench_loop"), rom);
    const std::string bios = at("bios.bin");
    fs::copy_file(OSTREL_TEST_BIOS, bios);

    struct Case {
        const char* name;
        bool in_place;
    };
    for (const Case c : {Case{"present in place", true}, Case{"unwinding every frame", false}}) {
#if defined(OSTREL_HEAP_TEST_ASAN)
        // Translated code leaves the guest's jumps to sibling calls, which
        // the sanitizer build does not make: a session that never unwinds
        // runs out of stack after some thousand frames there.
        if (c.in_place) continue;
#endif
        if (c.in_place) {
            unsetenv("OSTREL_PRESENT_IN_PLACE");
        } else {
            setenv("OSTREL_PRESENT_IN_PLACE", "0", 1);
        }
        SessionCall call;
        // The program folder (bios.cfg, rom.cfg) is the test folder.
        call.args = {at("ostrel-run-native"), "--rom", rom, "--rom-sha1", file_sha1(rom), "--bios", bios};
        call.args.insert(call.args.end(),
                         {"--bios-sha1", file_sha1(bios), "--frames", std::to_string(kLateFrame + 10)});
        call.args.push_back("--quiet");
        call.options.frame_hook = sample_heap;
        g_samples = {};
        ASSERT_EQ(run_session(&call), 0) << c.name;

        ASSERT_GE(g_samples.last_frame, kLateFrame) << c.name;
        ASSERT_NE(g_samples.early, 0u) << c.name;
        ASSERT_NE(g_samples.late, 0u) << c.name;
        const int64_t growth = static_cast<int64_t>(g_samples.late) - static_cast<int64_t>(g_samples.early);
        EXPECT_LE(growth, kTolerance) << c.name << ": heap grew from " << g_samples.early << " to " << g_samples.late
                                      << " bytes";
        EXPECT_GE(growth, -kTolerance) << c.name << ": heap shrank from " << g_samples.early << " to " << g_samples.late
                                       << " bytes";
    }
}

// The IRQ log takes one record per interrupt entry, so at least one a frame
// for a game that waits for vblank. Its storage is fixed; once the first
// record is in, filling the rest must not add resident memory a record at
// a time.
TEST(IrqLogFootprint, FillingTheRingAddsNoResidentMemory)
{
    runtime_irq_log_record(0, 1, 0x08000000u, 0x1F, 0);
    const long before = resident_anonymous_kib();
    ASSERT_GT(before, 0);
    for (uint32_t i = 1; i < kIrqLogSize; ++i) runtime_irq_log_record(i, 1, 0x08000000u, 0x1F, 0);
    const long after = resident_anonymous_kib();
    EXPECT_EQ(runtime_irq_log_count(), kIrqLogSize);
    // The whole ring is 3 MiB; a quarter of a MiB leaves room for noise.
    static_assert(kIrqLogSize * sizeof(IrqLogEntry) == 3u << 20);
    EXPECT_LE(after - before, 256) << "resident memory grew from " << before << " to " << after << " KiB";
}

}  // namespace
