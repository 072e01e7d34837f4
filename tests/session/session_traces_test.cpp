// The memory change trace and the frame-phase ring.
#include "session/files/session_traces.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "support/temp_dir.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

// The constructor names the four variables that the tests of this class set or unset; at() and
// read(), used below for files in the test's folder, come from the base.
class TraceEnvTest : public ostrel_test::EnvTempDirTest {
protected:
    TraceEnvTest()
        : EnvTempDirTest({"OSTREL_WRAM_TRACE", "OSTREL_WRAM_TRACE_LO", "OSTREL_WRAM_TRACE_HI", "OSTREL_FRAME_PHASE"})
    {
    }
};

// ---- Memory change trace ----------------------------------------------------

TEST_F(TraceEnvTest, TraceWindowKeepsOnlyOverlappingRegions)
{
    auto bus = std::make_unique<gba::GbaBus>();
    setenv("OSTREL_WRAM_TRACE", "", 1);  // empty: the default file name
    // Both ends of the window belong to it: offset 0x10 is traced below and offset 0x11 is not.
    setenv("OSTREL_WRAM_TRACE_LO", "0x03000000", 1);
    setenv("OSTREL_WRAM_TRACE_HI", "0x03000010", 1);
    WramTrace trace;
    ASSERT_TRUE(wram_trace_setup(&trace));
    wram_trace_add_bus_regions(trace, *bus);
    ASSERT_EQ(trace.regions.size(), 1u);
    EXPECT_EQ(trace.regions[0].base, 0x03000000u);
    // The window picks whole regions: a region it overlaps by only 17 bytes is registered at its
    // full 0x8000, and addresses outside the window are dropped later, in the diff.
    EXPECT_EQ(trace.regions[0].size, 0x8000u);

    // The baseline is taken by the first diff, not at registration: this write comes after the
    // region was added, yet 0x11 shows up only as an old value. That diff writes no line and
    // counts as frame 0, so the next two are f 1 and f 2.
    bus->iwram()[3] = 0x11;  // taken as the baseline
    wram_trace_diff(trace);
    bus->iwram()[3] = 0x22;
    bus->iwram()[0x10] = 0xAB;
    bus->iwram()[0x11] = 0xCD;  // outside the window: no line
    bus->ewram()[0] = 1;        // not registered
    wram_trace_diff(trace);
    // The old value expected for this change is 0xab, so each diff has to store what it saw for
    // the next one to compare with.
    bus->iwram()[0x10] = 0xAC;
    wram_trace_diff(trace);
    trace.close();
    EXPECT_EQ(read(at("ostrel_trace.jsonl")),
              "{\"f\":1,\"adr\":\"0x03000003\",\"old\":\"0x11\",\"val\":\"0x22\"}\n"
              "{\"f\":1,\"adr\":\"0x03000010\",\"old\":\"0x00\",\"val\":\"0xab\"}\n"
              "{\"f\":2,\"adr\":\"0x03000010\",\"old\":\"0xab\",\"val\":\"0xac\"}\n");
}

TEST_F(TraceEnvTest, TraceRegistersAllSixRegionsByDefault)
{
    auto bus = std::make_unique<gba::GbaBus>();
    // With no LO or HI set, the window has to reach from EWRAM at 0x02000000 to OAM at 0x07000000.
    setenv("OSTREL_WRAM_TRACE", at("t.jsonl").c_str(), 1);
    WramTrace trace;
    ASSERT_TRUE(wram_trace_setup(&trace));
    wram_trace_add_bus_regions(trace, *bus);
    const uint32_t bases[] = {0x02000000, 0x03000000, 0x04000000, 0x05000000, 0x06000000, 0x07000000};
    const uint64_t sizes[] = {0x40000, 0x8000, 0x400, 0x400, 0x18000, 0x400};
    ASSERT_EQ(trace.regions.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(trace.regions[i].base, bases[i]);
        EXPECT_EQ(trace.regions[i].size, sizes[i]);
    }
    // The region points at the bus's own registers, so later writes are seen without registering
    // again, and the bus must outlive the trace's diffs.
    EXPECT_EQ(trace.regions[2].live, bus->io.regs);

    // Unset variable, or a file that cannot be opened: trace off.
    unsetenv("OSTREL_WRAM_TRACE");
    WramTrace off;
    EXPECT_FALSE(wram_trace_setup(&off));
    setenv("OSTREL_WRAM_TRACE", at("missing/t.jsonl").c_str(), 1);
    EXPECT_FALSE(wram_trace_setup(&off));
    EXPECT_FALSE(off.open());
}

TEST(WramTrace, RegionOverlapRule)
{
    struct Case {
        uint32_t lo, hi, base;
        uint64_t size;
        bool kept;
    };
    // A region is kept when its first byte is at or below hi and its last at or above lo. Here the
    // last byte is 0x06000000 + 0x18000 - 1 = 0x06017FFF, so a window starting one byte higher
    // misses it.
    const Case cases[] = {
        {0, 0xFFFFFFFF, 0x06000000, 0x18000, true},
        {0x06017FFF, 0x06017FFF, 0x06000000, 0x18000, true},  // last byte
        {0x06018000, 0x06020000, 0x06000000, 0x18000, false},
        {0x05000000, 0x05FFFFFF, 0x06000000, 0x18000, false},
        {0x05000000, 0x06000000, 0x06000000, 0x18000, true},  // first byte
    };
    // Only addresses and sizes are tested. The buffer is far shorter than the sizes given, so
    // these regions must not be passed to wram_trace_diff.
    uint8_t memory[16] = {};
    for (const Case& c : cases) {
        WramTrace t;
        t.lo = c.lo;
        t.hi = c.hi;
        wram_trace_add_region(t, c.base, memory, c.size);
        EXPECT_EQ(t.regions.size(), c.kept ? 1u : 0u) << std::hex << c.lo << ".." << c.hi;
    }
}

// ---- Frame-phase ring -------------------------------------------------------

TEST_F(TraceEnvTest, FramePhaseRecordsAndDumpsTheNewest)
{
    FramePhaseRing ring;
    frame_phase_setup(ring);
    EXPECT_FALSE(ring.on());
    frame_phase_record(ring, 1, 1, 2, 3, 4, 5, 6);  // off: nothing
    EXPECT_EQ(ring.count, 0u);

    setenv("OSTREL_FRAME_PHASE", at("phase.csv").c_str(), 1);
    frame_phase_setup(ring);
    ASSERT_TRUE(ring.on());
    // start, render, present, audio, pump, end (ns)
    const uint64_t first[6] = {10000000, 10002999, 10005000, 10004000, 10009000, 10019000};
    // Each duration is the gap between neighbouring stamps in whole microseconds: render is 2,999
    // ns, cut to 2. Present ends after audio does, so audio is held at 0 instead of wrapping,
    // while pump still counts from the audio stamp: 10,009,000 - 10,004,000 gives 5.
    frame_phase_record_with(ring, 100, first, 7000);
    const FramePhaseEntry& e = ring.entries[0];
    EXPECT_EQ(e.frame, 100u);
    EXPECT_EQ(e.guest_us, 0u);   // no previous frame
    EXPECT_EQ(e.render_us, 2u);  // truncated
    EXPECT_EQ(e.present_us, 2u);
    EXPECT_EQ(e.audio_us, 0u);  // went backwards
    EXPECT_EQ(e.pump_us, 5u);
    EXPECT_EQ(e.pacer_us, 10u);
    EXPECT_EQ(e.compile_us, 7u);
    const uint64_t second[6] = {10025000, 10025000, 10025000, 10025000, 10025000, 10026000};
    // Guest time runs from the previous frame's end to this start: 10,025,000 - 10,019,000 ns is 6
    // us. The last argument is a running total, so an unchanged 7000 means no compile time in this
    // frame.
    frame_phase_record_with(ring, 101, second, 7000);
    EXPECT_EQ(ring.entries[1].guest_us, 6u);
    EXPECT_EQ(ring.entries[1].compile_us, 0u);

    testing::internal::CaptureStderr();
    frame_phase_dump(ring);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[frame-phase] dumped 2 frames -> " + at("phase.csv") + "\n");
    EXPECT_EQ(read(at("phase.csv")),
              "frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us\n"
              "100,0,2,2,0,5,10,7\n"
              "101,6,0,0,0,0,1,0\n");
}

TEST_F(TraceEnvTest, FramePhaseRingKeepsTheLast16384)
{
    setenv("OSTREL_FRAME_PHASE", at("phase.csv").c_str(), 1);
    FramePhaseRing ring;
    frame_phase_setup(ring);
    // Six frames more than the ring holds: frames 0 to 16389 are recorded and 0 to 5 are
    // overwritten.
    for (uint64_t f = 0; f < kFramePhaseEntries + 6; ++f) {
        const uint64_t t[6] = {f * 1000 + 1, f * 1000 + 1, f * 1000 + 1, f * 1000 + 1, f * 1000 + 1, f * 1000 + 2};
        frame_phase_record_with(ring, f, t, 0);
    }
    testing::internal::CaptureStderr();
    frame_phase_dump(ring);
    testing::internal::GetCapturedStderr();
    std::istringstream csv(read(at("phase.csv")));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(csv, line)) lines.push_back(line);
    // One line is the CSV header, so the oldest kept frame is at index 1.
    ASSERT_EQ(lines.size(), kFramePhaseEntries + 1);
    EXPECT_EQ(lines[1].substr(0, 2), "6,");
    EXPECT_EQ(lines.back().substr(0, 6), "16389,");

    // An empty ring, or a file that cannot be created, writes nothing.
    FramePhaseRing empty;
    // The variable is still set, so this ring is on but holds no frames; the old dump is removed
    // first so that a new file would show.
    frame_phase_setup(empty);
    fs::remove(at("phase.csv"));
    frame_phase_dump(empty);
    EXPECT_FALSE(fs::exists(at("phase.csv")));
    ring.path = at("missing/phase.csv");
    testing::internal::CaptureStderr();
    frame_phase_dump(ring);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
