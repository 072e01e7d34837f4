/*
 * Checks how present timings are converted, stored in a ring and reported as a summary line or as
 * CSV. Each test owns the ring and a running count. cadence_record advances the count for every
 * record stored, and both reports need that same pair to find the newest rows. The count keeps
 * growing past the ring size, so it also gives the index of each present. Report text is compared
 * character for character, so a change of format must be made here too.
 */
#include "host/present_cadence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// The result is clamped to 32 bits, not wrapped: at 1 MHz, 4294967295 ticks still fit exactly and
// one more tick gives the same value. The largest tick count at 1 Hz also covers a product that
// would overflow 64 bits. A frequency of zero gives 0 instead of a division by zero.
TEST(PresentCadence, TicksToMicrosecondsSaturates)
{
    struct Case {
        uint64_t ticks, frequency;
        uint32_t want;
    } cases[] = {
        {0, 1000000000, 0},
        {1000000000, 1000000000, 1000000},
        {1500, 1000000000, 1},  // 1.5 us truncates
        {4294967295ull, 1000000, 0xFFFFFFFFu},
        {4294967296ull, 1000000, 0xFFFFFFFFu},
        {5000000000000ull, 1000000000, 0xFFFFFFFFu},  // 5000 s
        {~0ull, 1, 0xFFFFFFFFu},
        {123, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cadence_ticks_to_us(c.ticks, c.frequency), c.want) << c.ticks << " / " << c.frequency;
}

// Summary of the newest 360 records; 360 older records that would spoil every
// figure come first.
TEST(PresentCadence, SummaryCoversOnlyTheLast360Records)
{
    std::vector<PresentCadenceRecord> ring(kCadenceRing);
    uint64_t count = 0;
    for (int i = 0; i < 360; ++i) {
        PresentCadenceRecord stale;
        // Any of these leaking into the summary would show: max would become 99999 and fs would
        // exceed 50.
        stale.block_us = 99999;
        stale.gap_us = 7;
        stale.refresh = 1000 + 50 * i;
        stale.fullscreen = 1;
        cadence_record(ring.data(), &count, stale);
    }
    uint64_t refresh = 0;
    for (int i = 0; i < 360; ++i) {
        PresentCadenceRecord r;
        // 7 and 360 share no factor, so each value occurs once and a sorted value equals its
        // index. That gives p50=179 and p95=341.
        r.block_us = static_cast<uint32_t>((i * 7) % 360);  // a permutation of 0..359
        // A gap of 0 means no earlier present and is left out of the rate: 359 gaps over 717,000
        // us give 500.70 fps.
        r.gap_us = i == 0 ? 0 : (i % 2 ? 1000 : 3000);
        r.fullscreen = i < 50 ? 1 : 0;
        // 0..9 unknown; 10 starts at 100; 11..20 one refresh apart; then
        // deltas 0, 2, 3, 4, 5, 9 and a step backwards; then unknown again.
        if (i == 10)
            refresh = 100;
        else if (i >= 11 && i <= 20)
            refresh += 1;
        else if (i == 22)
            refresh += 2;
        else if (i == 23)
            refresh += 3;
        else if (i == 24)
            refresh += 4;
        else if (i == 25)
            refresh += 5;
        else if (i == 26)
            refresh += 9;
        else if (i == 27)
            refresh -= 1;
        // Record 21 matches no branch above and so repeats the refresh, the single delta of 0. The
        // step backwards is counted under 5+ with the deltas 5 and 9. na counts the 342 records
        // whose refresh is 0. Record 10 has a refresh but no earlier one to compare with, so it
        // falls in no bucket.
        r.refresh = (i >= 10 && i <= 27) ? refresh : 0;
        cadence_record(ring.data(), &count, r);
    }
    ASSERT_EQ(count, 720u);
    char line[256];
    // n is the count of all presents so far, 720, while the other figures cover the last 360.
    cadence_summary_line(ring.data(), count, 0.0, line, sizeof line);
    // fps: 359 gaps summing to 180 x 1000 + 179 x 3000 us.
    EXPECT_STREQ(line,
                 "[present-cadence] n=720 fps=500.70 block_us p50=179 p95=341 max=359 gap_us p50=1000 "
                 "rdel{0:1 1:10 2:1 3:1 4:1 5+:3 na:342} dwm_hz=0.00 fs=50/360\n");
}

TEST(PresentCadence, SummaryWithoutGapsReportsZeroFps)
{
    std::vector<PresentCadenceRecord> ring(kCadenceRing);
    uint64_t count = 0;
    for (int i = 0; i < 360; ++i) cadence_record(ring.data(), &count, PresentCadenceRecord{});
    char line[256];
    cadence_summary_line(ring.data(), count, 59.94, line, sizeof line);
    EXPECT_STREQ(line,
                 "[present-cadence] n=360 fps=0.00 block_us p50=0 p95=0 max=0 gap_us p50=0 "
                 "rdel{0:0 1:0 2:0 3:0 4:0 5+:0 na:360} dwm_hz=59.94 fs=0/360\n");
}

// Writes the CSV to a temporary file and reads it back line by line. The newline stays on each
// string, so the tests also check the line ends.
std::vector<std::string> csv_lines(const std::vector<PresentCadenceRecord>& ring, uint64_t count, uint64_t frequency,
                                   uint64_t* written)
{
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    *written = cadence_write_csv(f, ring.data(), count, frequency);
    // The file position is at the end after writing; without this the read would find nothing.
    std::rewind(f);
    std::vector<std::string> lines;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
    std::fclose(f);
    return lines;
}

TEST(PresentCadence, CsvKeepsTheNewestRingAfterWrapping)
{
    std::vector<PresentCadenceRecord> ring(kCadenceRing);
    uint64_t count = 0;
    const uint64_t total = kCadenceRing + 1;  // 16,385 presents
    for (uint64_t idx = 0; idx < total; ++idx) {
        PresentCadenceRecord r;
        r.t = 5000 + 1000 * idx;  // 1 ms apart at 1 MHz
        r.gap_us = idx ? 1000 : 0;
        r.block_us = static_cast<uint32_t>(idx % 17);
        // Odd presents have no refresh, and rdelta looks past them to the last known one: present
        // 4 has 12, present 2 had 11, so its rdelta is 1.
        r.refresh = idx % 2 ? 0 : 10 + idx / 2;  // even presents: one refresh apart
        r.fullscreen = idx >= total - 2 ? 1 : 0;
        cadence_record(ring.data(), &count, r);
    }
    uint64_t written = 0;
    const std::vector<std::string> lines = csv_lines(ring, count, 1000000, &written);
    EXPECT_EQ(written, kCadenceRing);
    ASSERT_EQ(lines.size(), kCadenceRing + 1);
    EXPECT_EQ(lines[0], "idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen\n");
    // idx 0 was overwritten; idx 2 has no earlier refresh among the rows.
    EXPECT_EQ(lines[1], "1,0.000,1000,1,0,-1,0\n");
    EXPECT_EQ(lines[2], "2,1.000,1000,2,11,-1,0\n");
    EXPECT_EQ(lines[3], "3,2.000,1000,3,0,-1,0\n");
    EXPECT_EQ(lines[4], "4,3.000,1000,4,12,1,0\n");
    // Times count from the oldest row kept, present 1 at t = 6000. Present 16384 is at 16,389,000
    // ticks, which is 16383.000 ms later.
    EXPECT_EQ(lines.back(), "16384,16383.000,1000,13,8202,1,1\n");
    for (size_t i = 1; i < lines.size(); ++i) {
        // stoull stops at the comma, so this compares the idx column alone.
        ASSERT_EQ(std::stoull(lines[i]), i) << lines[i];
    }
}

TEST(PresentCadence, CsvOfNoPresentsIsOnlyTheHeader)
{
    std::vector<PresentCadenceRecord> ring(kCadenceRing);
    // Starts at a wrong value so that the 0 expected below has to come from the writer.
    uint64_t written = 1;
    const std::vector<std::string> lines = csv_lines(ring, 0, 1000000, &written);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace ostrel
