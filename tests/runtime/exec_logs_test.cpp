/*
 * Checks the runtime's fingerprint ring, IRQ log and SWI log by appending known records and
 * reading them back. Values go in through the guest globals (g_cpu, g_runtime_cycles,
 * g_runtime_from_halt) or as arguments, and come out through the count, copy and lookup calls or
 * by parsing the saved binary and CSV files. The logs are shared by the whole process: the
 * fingerprint fixture resets its ring around each test, while the IRQ tests must hold whatever
 * records earlier tests left behind.
 */
#include "runtime/core/exec_logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/time/scheduler.h"
#include "support/temp_dir.h"

namespace {

std::string temp_path(const std::string& name)
{
    return ostrel_test::process_temp_path("exec_logs", "_" + name);
}

// A file that can't be opened gives an empty vector, the same as an empty file; the test for an
// empty ring relies on this.
std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Binary mode keeps a carriage return in the line, so CRLF output would fail the exact
// comparisons. The newline after the last row adds no extra entry: a header and 100 rows give 101
// lines.
std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

template <typename T>
T load_le(const std::vector<uint8_t>& bytes, size_t offset)
{
    // Copied with memcpy because a field's offset need not be aligned for T. Nothing checks the
    // range, so callers assert the file's size first.
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

// Appends one fingerprint of a CPU state derived from i.
void record_fp(uint32_t i, uint32_t pc)
{
    g_runtime_cycles = 1000ull + i;
    // Every register gets a value that names both record and register: record 9 has 0x903 in r3. A
    // swapped register or a neighbouring record then shows up as a mismatch.
    for (uint32_t r = 0; r < 15; ++r) g_cpu.R[r] = (i << 8) | r;
    g_cpu.R[15] = pc;
    g_cpu.cpsr = 0x6000001Fu;
    runtime_insn_fp();
}

// Saves the guest CPU and clock that the tests overwrite, and empties the ring on both sides so
// that no records pass from one test to the next.
class FingerprintRing : public testing::Test {
protected:
    void SetUp() override
    {
        saved_cpu_ = g_cpu;
        saved_cycles_ = g_runtime_cycles;
        runtime_insn_fp_reset();
    }
    void TearDown() override
    {
        runtime_insn_fp_reset();
        g_cpu = saved_cpu_;
        g_runtime_cycles = saved_cycles_;
    }

    GuestCpuState saved_cpu_{};
    uint64_t saved_cycles_ = 0;
};

TEST_F(FingerprintRing, TenRecordsMakeAn816ByteGfp1File)
{
    for (uint32_t i = 0; i < 10; ++i) record_fp(i, 0x08000100u + 2 * i);
    EXPECT_EQ(runtime_insn_fp_count(), 10u);

    const std::string path = temp_path("ten.gfp");
    ASSERT_EQ(runtime_insn_fp_save(path.c_str()), 10u);
    const std::vector<uint8_t> f = read_bytes(path);
    // 16 header bytes plus 10 records of 80. This is an ASSERT because the reads below would run
    // past the end of a shorter file.
    ASSERT_EQ(f.size(), 816u);
    EXPECT_EQ(0, std::memcmp(f.data(), "GFP1", 4));
    // The header is the magic, a 32-bit record size at offset 4 and a 64-bit record count at
    // offset 8.
    EXPECT_EQ(load_le<uint32_t>(f, 4), 80u);
    EXPECT_EQ(load_le<uint64_t>(f, 8), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        // Within a record, the cycles are at 0, the pc at 8, the cpsr at 12 and the sixteen
        // registers from 16 on: 16 + 16 x 4 = 80 bytes.
        const size_t rec = 16 + 80 * i;
        EXPECT_EQ(load_le<uint64_t>(f, rec), 1000ull + i);
        EXPECT_EQ(load_le<uint32_t>(f, rec + 8), 0x08000100u + 2 * i);  // pc
        EXPECT_EQ(load_le<uint32_t>(f, rec + 12), 0x6000001Fu);         // cpsr
        EXPECT_EQ(load_le<uint32_t>(f, rec + 16 + 4 * 3), (i << 8) | 3u);
        EXPECT_EQ(load_le<uint32_t>(f, rec + 16 + 4 * 15), 0x08000100u + 2 * i);  // r15 again
    }
    std::remove(path.c_str());
}

TEST_F(FingerprintRing, FullRingKeepsTheNewestRecordsOldestFirst)
{
    const uint32_t extra = 5;
    // Five records more than the ring holds, so numbers 0 to 4 are overwritten. The clock doubles
    // as the record number, which lets the file show which ones survived.
    for (uint32_t i = 0; i < kInsnFpRingSize + extra; ++i) {
        g_runtime_cycles = i;
        g_cpu.R[15] = i;
        runtime_insn_fp();
    }
    EXPECT_EQ(runtime_insn_fp_count(), kInsnFpRingSize);

    const std::string path = temp_path("full.gfp");
    ASSERT_EQ(runtime_insn_fp_save(path.c_str()), kInsnFpRingSize);
    const std::vector<uint8_t> f = read_bytes(path);
    // Removed before the size check, since a failing ASSERT returns at once and would leave the
    // file behind.
    std::remove(path.c_str());
    ASSERT_EQ(f.size(), 16u + 80ull * kInsnFpRingSize);
    EXPECT_EQ(load_le<uint64_t>(f, 8), kInsnFpRingSize);
    // The oldest surviving record is number `extra`; they stay in order across
    // the wrap point of the storage.
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t(kInsnFpRingSize - extra - 1),
                       uint64_t(kInsnFpRingSize - extra), uint64_t(kInsnFpRingSize - 1)}) {
        // Position 0 holds number 5. The two middle positions hold numbers kInsnFpRingSize - 1 and
        // kInsnFpRingSize, the neighbours on either side of the wrap.
        EXPECT_EQ(load_le<uint64_t>(f, 16 + 80 * k), k + extra) << "record " << k;
    }
}

TEST_F(FingerprintRing, CsvWritesTheLastNRecordsInUpperCaseHex)
{
    for (uint32_t i = 0; i < 100; ++i) record_fp(i, 0x0800ABC0u + 4 * i);

    const std::string path = temp_path("fp.csv");
    // Asking for more records than exist is allowed: the result is the 100 available, not 16384.
    EXPECT_EQ(runtime_insn_fp_write_csv(path.c_str(), 16384), 100u);
    std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "idx,cycles,pc,cpsr,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,sp,lr,r15");
    EXPECT_EQ(lines[1],
              "0,1000,0x0800ABC0,0x6000001F,0x00000000,0x00000001,0x00000002,0x00000003,0x00000004,"
              "0x00000005,0x00000006,0x00000007,0x00000008,0x00000009,0x0000000A,0x0000000B,0x0000000C,"
              "0x0000000D,0x0000000E,0x0800ABC0");

    // n = 0 writes all of them; a smaller n the newest n, indexed from 0.
    EXPECT_EQ(runtime_insn_fp_write_csv(path.c_str(), 0), 100u);
    EXPECT_EQ(read_lines(path).size(), 101u);
    EXPECT_EQ(runtime_insn_fp_write_csv(path.c_str(), 3), 3u);
    lines = read_lines(path);
    ASSERT_EQ(lines.size(), 4u);
    // Record 97: cycles 1000 + 97, pc 0x0800ABC0 + 4 x 97 = 0x0800AD44. The idx column restarts at
    // 0 for the rows written, and the four lines show that the longer file before it was replaced.
    EXPECT_EQ(lines[1].substr(0, 23), "0,1097,0x0800AD44,0x600");
    EXPECT_EQ(lines[3].substr(0, 23), "2,1099,0x0800AD4C,0x600");
    std::remove(path.c_str());
}

TEST_F(FingerprintRing, CyclesAtReturnsTheOldestMatches)
{
    // The first address is recorded at i = 1, 5, 9, 13 and 17, five times in all. A limit of 3
    // therefore stops at cycle 1009, and a limit of 8 returns just 5.
    for (uint32_t i = 0; i < 20; ++i) record_fp(i, (i % 4 == 1) ? 0x08000200u : 0x08000300u);
    uint64_t out[8] = {};
    EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000200u, 3, out), 3u);
    EXPECT_EQ(out[0], 1001u);
    EXPECT_EQ(out[1], 1005u);
    EXPECT_EQ(out[2], 1009u);
    EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000200u, 8, out), 5u);
    EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000204u, 8, out), 0u);
    EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000200u, 0, out), 0u);
    EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000200u, 3, nullptr), 0u);
}

TEST_F(FingerprintRing, WritersReturnZeroWithoutRecordsPathOrFile)
{
    const std::string path = temp_path("empty.gfp");
    // A file left from an earlier run would make the check that nothing was written fail.
    std::remove(path.c_str());
    EXPECT_EQ(runtime_insn_fp_save(path.c_str()), 0u);
    EXPECT_EQ(runtime_insn_fp_write_csv(path.c_str(), 0), 0u);
    EXPECT_TRUE(read_bytes(path).empty()) << "nothing is written for an empty ring";

    // With a record in the ring, the zeros below can come only from the path, not from an empty
    // ring.
    record_fp(0, 0x08000000u);
    EXPECT_EQ(runtime_insn_fp_save(nullptr), 0u);
    EXPECT_EQ(runtime_insn_fp_write_csv(nullptr, 0), 0u);
    const std::string bad = testing::TempDir() + "no_such_dir/x/fp.gfp";
    EXPECT_EQ(runtime_insn_fp_save(bad.c_str()), 0u);
    EXPECT_EQ(runtime_insn_fp_write_csv(bad.c_str(), 0), 0u);

    // The GFP1 file is written only as a regular file: a link at its name
    // is refused and its target left alone.
    const std::string victim = temp_path("victim.gfp");
    const std::string link = temp_path("link.gfp");
    // symlink() fails when the name already exists, so a leftover link has to go first.
    std::remove(link.c_str());
    {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the save is tried.
        std::ofstream(victim) << "kept";
    }
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(runtime_insn_fp_save(link.c_str()), 0u);
    const std::vector<uint8_t> kept = read_bytes(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "kept");
    std::remove(link.c_str());
    std::remove(victim.c_str());
}

TEST_F(FingerprintRing, ResetEmptiesTheRingAndCountsFromOne)
{
    record_fp(0, 0x08000000u);
    record_fp(1, 0x08000004u);
    runtime_insn_fp_reset();
    EXPECT_EQ(runtime_insn_fp_count(), 0u);
    g_cpu.R[15] = 0x08000010u;
    // The call returns the number of the record it adds, which starts again at 1 after a reset.
    EXPECT_EQ(runtime_insn_fp(), 1u);
    uint64_t out[2] = {};
    EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000000u, 2, out), 0u) << "records before the reset are gone";
}

TEST(ExecLogs, CurrentPcIsR15)
{
    const uint32_t saved = g_cpu.R[15];
    // An odd address, so any alignment of the pc on the way out would be noticed.
    g_cpu.R[15] = 0x0800F00Du;
    EXPECT_EQ(runtime_current_pc(), 0x0800F00Du);
    g_cpu.R[15] = saved;
}

// The IRQ log is never emptied, so these tests look at the newest records.
TEST(IrqLog, CopyLastReturnsTheNewestOldestFirst)
{
    const uint32_t before = runtime_irq_log_count();
    for (uint32_t i = 0; i < 5; ++i) runtime_irq_log_record(500 + i, 1u << i, 0x08000100u + i, 0x1F, i & 1);
    // The count stops at kIrqLogSize, so it need not grow by 5 when earlier tests have nearly
    // filled the log.
    EXPECT_EQ(runtime_irq_log_count(), std::min<uint32_t>(before + 5, kIrqLogSize));

    IrqLogEntry out[3] = {};
    ASSERT_EQ(runtime_irq_log_copy_last(out, 3), 3u);
    // The last three of the five are i = 2, 3 and 4: cycles 502 to 504, src 1 << 2 = 4 for the
    // first, and from_halt set only for i = 3.
    EXPECT_EQ(out[0].cycles, 502u);
    EXPECT_EQ(out[0].src, 4u);
    EXPECT_EQ(out[2].cycles, 504u);
    EXPECT_EQ(out[2].ret, 0x08000104u);
    EXPECT_EQ(out[2].from_halt, 0u);
    EXPECT_EQ(out[1].from_halt, 1u);

    EXPECT_EQ(runtime_irq_log_copy_last(nullptr, 3), 0u);
    EXPECT_EQ(runtime_irq_log_copy_last(out, 0), 0u);
}

TEST(IrqLog, AppendTakesTheClockAndTheHaltWake)
{
    const uint64_t saved_cycles = g_runtime_cycles;
    const uint32_t saved_halt = g_runtime_from_halt;
    g_runtime_cycles = 777;
    g_runtime_from_halt = 1;
    // Unlike runtime_irq_log_record, this call takes no cycles or halt flag; both must come from
    // the globals set above.
    runtime_irq_log_append(0x0001, 0x08001234u, 0x6000003Fu);
    IrqLogEntry e{};
    ASSERT_EQ(runtime_irq_log_copy_last(&e, 1), 1u);
    EXPECT_EQ(e.cycles, 777u);
    EXPECT_EQ(e.src, 1u);
    EXPECT_EQ(e.ret, 0x08001234u);
    EXPECT_EQ(e.cpsr, 0x6000003Fu);
    EXPECT_EQ(e.from_halt, 1u);
    g_runtime_cycles = saved_cycles;
    g_runtime_from_halt = saved_halt;
}

TEST(IrqLog, CountSaturatesAtTheRingSize)
{
    // More records than the log holds push out everything older, so the result doesn't depend on
    // earlier tests. Numbers 0 to 9 are lost and 10 is the oldest left.
    for (uint32_t i = 0; i < kIrqLogSize + 10; ++i) runtime_irq_log_record(i, 1, 0, 0, 0);
    EXPECT_EQ(runtime_irq_log_count(), kIrqLogSize);
    IrqLogEntry first{};
    std::vector<IrqLogEntry> all(kIrqLogSize + 1);
    EXPECT_EQ(runtime_irq_log_copy_last(all.data(), kIrqLogSize + 1), kIrqLogSize);
    first = all[0];
    EXPECT_EQ(first.cycles, 10u);
    EXPECT_EQ(all[kIrqLogSize - 1].cycles, kIrqLogSize + 9u);
}

TEST(IrqLog, CsvHasLowerCaseHexAndEveryRecord)
{
    // The cycle count needs more than 32 bits, so a truncated column would show.
    runtime_irq_log_record(123456789012ull, 0x2001, 0x0800ABCDu, 0x6000001Fu, 1);
    const uint32_t count = runtime_irq_log_count();
    const std::string path = temp_path("irq.csv");
    ASSERT_EQ(runtime_irq_log_write_csv(path.c_str()), count);
    const std::vector<std::string> lines = read_lines(path);
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), count + 1u);
    EXPECT_EQ(lines[0], "seq,cycles,src,ret,cpsr,from_halt");
    // seq is the row's position in the file, so the newest record has count - 1 even when the log
    // has wrapped. src is padded to four hex digits, ret and cpsr to eight.
    EXPECT_EQ(lines.back(), std::to_string(count - 1) + ",123456789012,0x2001,0x0800abcd,0x6000001f,1");
    EXPECT_EQ(runtime_irq_log_write_csv(nullptr), 0u);
}

// Without OSTREL_SWI_LOG in the environment the SWI log records nothing; the
// switched-on case runs in its own process (yield_env.cmake).
TEST(SwiLog, OffWithoutTheSwitch)
{
    if (std::getenv("OSTREL_SWI_LOG")) GTEST_SKIP() << "OSTREL_SWI_LOG is set for this run";
    EXPECT_FALSE(runtime_swi_log_enabled());
    // Must be dropped without a trace: the count stays 0 and the CSV writer reports no rows.
    runtime_swi_log_append(5, 0x08000100u, 1, 2, 3, 4, 5);
    EXPECT_EQ(runtime_swi_log_count(), 0u);
    const std::string path = temp_path("swi_off.csv");
    EXPECT_EQ(runtime_swi_log_write_csv(path.c_str()), 0u);
}

}  // namespace
