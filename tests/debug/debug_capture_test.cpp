// Sound, trace and capture commands on a real machine: counts and caps,
// ring starts, and the records as they come out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hardware/io/io.h"
#include "hardware/machine.h"
#include "runtime/core/exec_logs.h"
#include "support/text_search.h"
#include "tools/debug/debug_commands.h"

namespace {

// The value of a numeric key of a reply (-1 when absent).
long long number(const std::string& reply, const char* key)
{
    // The tag carries both quotes and the colon, so a key that is merely the tail of a longer name
    // does not match. The first occurrence in the text counts, even inside a nested object.
    const std::string tag = "\"" + std::string(key) + "\":";
    const size_t at = reply.find(tag);
    if (at == std::string::npos) return -1;
    // stoll stops at the first character that is no digit, so the rest of the reply may follow. It
    // throws when the value is not a number, such as a quoted string.
    return std::stoll(reply.substr(at + tag.size()));
}

// The text of a hex string key.
std::string hex_field(const std::string& reply, const char* key)
{
    // The opening quote of the value is part of the tag, so a key with a numeric value counts as
    // absent here.
    const std::string tag = "\"" + std::string(key) + "\":\"";
    const size_t at = reply.find(tag);
    // The marker differs from the empty string, so a test can tell a missing key from an empty
    // column. Its six characters also fail every size check of four digits per sample.
    if (at == std::string::npos) return "<none>";
    const size_t end = reply.find('"', at + tag.size());
    return reply.substr(at + tag.size(), end - at - tag.size());
}

using ostrel_test::count_of;

// Each test gets its own machine, with the bus as the one thing wired into the context. The tests
// fill the sound hardware's fields directly and read them back through command lines, so no guest
// code has to run.
class CaptureTest : public ::testing::Test {
protected:
    CaptureTest() : machine_(std::make_unique<gba::GbaMachine>()) { ctx_.bus = &machine_->bus; }

    std::string run(const std::string& line)
    {
        std::string reply;
        bool quit = false;
        // The line goes in as a pointer and a length, as the handler takes it. The quit flag is
        // dropped, since no command in these tests ends the session.
        ostrel::debug_server_handle_line(ctx_, line.data(), line.size(), reply, quit);
        return reply;
    }

    // One produced sample: its log record (mixed = value, ch1 = value + 1,
    // direct_b = -value) and its output.
    void produce(int16_t value)
    {
        // The two calls feed separate stores: log_sample fills the log that audio_cap reads,
        // push_output_sample the output that audio_samples drains. Distinct values per column show
        // a swapped column at once: for 1 they are 1, 2 and -1.
        gba::GbaApu& apu = machine_->bus.apu;
        gba::ApuSampleRecord record;
        record.mixed = value;
        record.ch1 = static_cast<int16_t>(value + 1);
        record.direct_b = static_cast<int16_t>(-value);
        apu.log_sample(record);
        apu.push_output_sample(value);
    }

    std::unique_ptr<gba::GbaMachine> machine_;
    ostrel::DebugCommandContext ctx_;
};

TEST_F(CaptureTest, AudioSamplesDrainTheOutput)
{
    produce(1);
    produce(-2);
    produce(0x1234);
    // Samples come out as signed 16-bit values, low byte first: 1 is 0100, -2 is feff and 0x1234
    // is 3412.
    EXPECT_EQ(run("{\"cmd\":\"audio_samples\"}"),
              "{\"ok\":true,\"rate\":32768,\"count\":3,\"samples_generated\":3,\"data\":\"0100feff3412\"}");
    // Taken samples are gone; only the newer ones come next.
    produce(7);
    // samples_generated goes on counting across drains and reaches 4, while count covers just the
    // one sample taken by this call.
    EXPECT_EQ(run("{\"cmd\":\"audio_samples\"}"),
              "{\"ok\":true,\"rate\":32768,\"count\":1,\"samples_generated\":4,\"data\":\"0700\"}");
    EXPECT_EQ(number(run("{\"cmd\":\"audio_samples\"}"), "count"), 0);

    // The cases share these 10,000 samples and each takes its part away, so their order matters.
    // They also fix the precedence of the limits: max beats count, count beats samples, and with
    // none of them 4096 are taken. The last case gets the remaining 5893.
    for (int i = 0; i < 10000; ++i) produce(static_cast<int16_t>(i));
    const struct {
        const char* line;
        long long count;
    } cases[] = {
        {"{\"cmd\":\"audio_samples\",\"samples\":5}", 5},
        {"{\"cmd\":\"audio_samples\",\"count\":6,\"samples\":1}", 6},
        {"{\"cmd\":\"audio_samples\",\"max\":0,\"count\":6}", 0},
        {"{\"cmd\":\"audio_samples\"}", 4096},
        {"{\"cmd\":\"audio_samples\",\"max\":100000}", 10000 - 5 - 6 - 4096},
    };
    for (const auto& c : cases) {
        const std::string reply = run(c.line);
        EXPECT_EQ(number(reply, "count"), c.count) << c.line;
        EXPECT_EQ(hex_field(reply, "data").size(), static_cast<size_t>(4 * c.count)) << c.line;
    }
    // More than the ring holds: at most 16,384 samples.
    for (int i = 0; i < 20000; ++i) produce(static_cast<int16_t>(i));
    // The bounds accept a range instead of an exact fill level: 20,000 samples went in, and what
    // comes out must be close to the capacity without passing it.
    const std::string full = run("{\"cmd\":\"audio_samples\",\"max\":100000}");
    EXPECT_LE(number(full, "count"), 16384);
    EXPECT_GT(number(full, "count"), 16000);

    // The rate is worked out from the machine's clock of 16,777,216 cycles a second: divided by
    // 256 it gives 65,536, and by the 512 of the earlier replies 32,768.
    machine_->bus.apu.cycles_per_sample = 256;  // 65,536 Hz
    EXPECT_EQ(number(run("{\"cmd\":\"audio_samples\"}"), "rate"), 65536);
}

TEST_F(CaptureTest, AudioCapReadsTheSampleLog)
{
    produce(1);
    produce(2);
    produce(-1);
    // Fewer produced than asked for, no start: the log from sequence 0.
    const std::string reply = run("{\"cmd\":\"audio_cap\"}");
    // Each column holds the same three records in order. For the samples 1, 2 and -1, ch1 is 2, 3
    // and 0, and direct_b is -1, -2 and 1. ch4 was not set by produce and reads as zeros of the
    // same length.
    EXPECT_EQ(hex_field(reply, "mixed"), "01000200ffff");
    EXPECT_EQ(hex_field(reply, "ch1"), "020003000000");
    EXPECT_EQ(hex_field(reply, "direct_b"), "fffffeff0100");
    EXPECT_EQ(hex_field(reply, "ch4"), "000000000000");
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"rate\":32768,\"count\":3,\"first\":0,\"head\":3,\"oldest\":0,\"mixed\":", 0),
              0u)
        << reply;
    // The newest n without a start.
    const std::string last = run("{\"cmd\":\"audio_cap\",\"count\":1}");
    // With head at 3 and one record asked for, the window starts at 3 - 1 = 2, the record of
    // sample -1.
    EXPECT_EQ(number(last, "first"), 2);
    EXPECT_EQ(hex_field(last, "mixed"), "ffff");
    // A count of 0: empty columns.
    const std::string none = run("{\"cmd\":\"audio_cap\",\"max\":0}");
    EXPECT_EQ(number(none, "count"), 0);
    EXPECT_EQ(hex_field(none, "mixed"), "");
}

TEST_F(CaptureTest, AudioCapStartsAtTheOldestHeld)
{
    const uint64_t log = gba::GbaApu::kLogSize;
    // Ten records more than the log holds push out sequences 0 to 9, so the oldest held is 10 and
    // head is 262154. The cast wraps for large i, which does no harm because the values checked
    // below are those of sequences 10 and 11.
    for (uint64_t i = 0; i < log + 10; ++i) produce(static_cast<int16_t>(i));
    // A start before the oldest record moves up to 10. A start near the head is cut to what
    // exists: 262154 - 262150 = 4 records. A start at or past the head is echoed as first with a
    // count of 0. Without a start, the last five begin at 262154 - 5 = 262149.
    const struct {
        const char* line;
        long long first;
        long long count;
    } cases[] = {
        {"{\"cmd\":\"audio_cap\",\"start\":0,\"count\":4}", 10, 4},
        {"{\"cmd\":\"audio_cap\",\"start\":262150,\"count\":100}", 262150, 4},
        {"{\"cmd\":\"audio_cap\",\"start\":262154,\"count\":100}", 262154, 0},
        {"{\"cmd\":\"audio_cap\",\"start\":999999999}", 999999999, 0},
        {"{\"cmd\":\"audio_cap\",\"count\":5}", 262149, 5},
    };
    for (const auto& c : cases) {
        const std::string reply = run(c.line);
        EXPECT_EQ(number(reply, "first"), c.first) << c.line;
        EXPECT_EQ(number(reply, "count"), c.count) << c.line;
        EXPECT_EQ(number(reply, "oldest"), 10) << c.line;
        EXPECT_EQ(number(reply, "head"), static_cast<long long>(log + 10)) << c.line;
        EXPECT_EQ(hex_field(reply, "ch2").size(), static_cast<size_t>(4 * c.count)) << c.line;
    }
    // The records from the oldest: sample 10 is the first held.
    EXPECT_EQ(hex_field(run("{\"cmd\":\"audio_cap\",\"start\":0,\"count\":2}"), "mixed"), "0a000b00");
}

TEST_F(CaptureTest, AudioState)
{
    gba::GbaIo& io = machine_->bus.io;
    // Addresses are printed in decimal: 0x08001000 is 134221824 and 0x040000A0 is 67109024.
    // Channel 2 stays untouched and has to show zeros.
    io.dma_next_source[1] = 0x08001000;
    io.dma_next_dest[1] = 0x040000A0;
    io.dma_runs[1] = 3;
    io.dma_words[1] = 12;
    io.dma_runs[0] = 99;  // not a sound channel
    gba::GbaApu& apu = machine_->bus.apu;
    apu.cycle_accumulator = 100;
    apu.fifo_a.samples[0] = -5;
    apu.fifo_b.samples[15] = 7;
    const std::string reply = run("{\"cmd\":\"audio_state\"}");
    // The time to the next event is one event's length less what has already accumulated: 2
    // samples of 512 cycles make 1024, less 100 leaves 924. The compared prefix stops where the
    // samples of the first FIFO begin.
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"rate\":32768,\"samples_generated\":0,\"soundbias\":512,"
                          "\"cycles_per_sample\":512,\"samples_per_event\":2,\"cycle_accumulator\":100,"
                          "\"cycles_until_event\":924,\"fifo_a\":{\"write\":0,\"read\":0,\"count\":0,\"shift_word\":0,"
                          "\"bytes_remaining\":0,\"samples\":[",
                          0),
              0u)
        << reply;
    EXPECT_NE(reply.find("\"fifo_b\":{"), std::string::npos) << reply;
    EXPECT_NE(reply.find(",\"dma1\":{\"next_source\":134221824,\"next_dest\":67109024,\"runs\":3,\"words\":12},"
                         "\"dma2\":{\"next_source\":0,\"next_dest\":0,\"runs\":0,\"words\":0}}"),
              std::string::npos)
        << reply;
    EXPECT_EQ(count_of(reply, "\"samples\":["), 2u);
}

TEST_F(CaptureTest, AudioTraceShowsTheNewestOldestFirst)
{
    gba::GbaApu& apu = machine_->bus.apu;
    const std::string empty = run("{\"cmd\":\"audio_trace\"}");
    EXPECT_NE(empty.find("\"entries\":[]}"), std::string::npos) << empty;
    // Five events recorded in a ring whose head is past its end once.
    apu.trace = std::make_unique<gba::ApuFifoTraceEntry[]>(gba::GbaApu::kTraceSize);
    // The slots written are the last two of the ring and then 0, 1 and 2. Samples start at 0xFE
    // and wrap as bytes, so read as signed values they run -2, -1, 0, 1, 2.
    for (uint32_t i = 0; i < 5; ++i) {
        gba::ApuFifoTraceEntry& e = apu.trace[(gba::GbaApu::kTraceSize - 2 + i) % gba::GbaApu::kTraceSize];
        e.base = 100 + i;
        e.fifo = i & 1;
        e.sample = static_cast<uint8_t>(0xFE + i);
    }
    // Head is the slot after the newest entry, which sits in slot 2. Going back five from 3
    // crosses the start of the ring and lands on kTraceSize - 2, where base 100 was stored.
    apu.trace_head = 3;
    apu.trace_count = 5;
    const std::string reply = run("{\"cmd\":\"audio_trace\",\"max\":2}");
    EXPECT_NE(reply.find("\"entries\":[{\"base\":103,\"fifo\":1,\"until\":0,\"start\":0,\"slots\":0,\"count\":0,"
                         "\"remaining\":0,\"sample\":1},{\"base\":104,\"fifo\":0,\"until\":0,\"start\":0,\"slots\":0,"
                         "\"count\":0,\"remaining\":0,\"sample\":2}]}"),
              std::string::npos)
        << reply;
    // A count above what was recorded is cut to trace_count, so unused slots do not appear.
    const std::string all = run("{\"cmd\":\"audio_trace\",\"count\":100}");
    EXPECT_EQ(count_of(all, "\"base\":"), 5u);
    EXPECT_NE(all.find("{\"base\":100,\"fifo\":0,\"until\":0,\"start\":0,\"slots\":0,\"count\":0,\"remaining\":0,"
                       "\"sample\":-2}"),
              std::string::npos)
        << all;
    EXPECT_EQ(count_of(run("{\"cmd\":\"audio_trace\",\"max\":0}"), "\"base\":"), 0u);
}

TEST_F(CaptureTest, RuntimeTraceAsksForTheCappedCount)
{
    EXPECT_EQ(run("{\"cmd\":\"runtime_trace\"}"), "{\"ok\":false,\"error\":\"runtime trace unavailable\"}");
    unsigned asked = 0;
    // The fake notes the limit it was handed and fills at most two records, staying within max
    // because out has room for no more than that is known to be given.
    ctx_.runtime_trace = [&](RuntimeTraceEntry* out, unsigned max) {
        asked = max;
        for (unsigned i = 0; i < 2 && i < max; ++i) {
            out[i] = RuntimeTraceEntry{};
            out[i].seq = 10 + i;
            // A cycle count above 32 bits shows that the reply keeps the full width.
            out[i].cycles = 5000000000ull + i;
            out[i].kind = RUNTIME_TRACE_SWI;
            out[i].pc = 0x08000100;
            out[i].r12 = 12;
            out[i].sp = 13;
            out[i].lr = 14;
        }
        return std::min(max, 2u);
    };
    const struct {
        const char* line;
        unsigned asked;
    } cases[] = {
        {"{\"cmd\":\"runtime_trace\"}", 128},
        {"{\"cmd\":\"runtime_trace\",\"count\":5000}", 4096},
        {"{\"cmd\":\"runtime_trace\",\"max\":3,\"count\":9}", 3},
    };
    for (const auto& c : cases) {
        run(c.line);
        EXPECT_EQ(asked, c.asked) << c.line;
    }
    const std::string reply = run("{\"cmd\":\"runtime_trace\"}");
    // sp and lr of the record appear under the names r13 and r14. Members the fake left at zero
    // are printed too.
    EXPECT_NE(reply.find("\"count\":2,\"entries\":[{\"seq\":10,\"cycles\":5000000000,\"kind\":3,\"pc\":134217984,"
                         "\"cpsr\":0,\"addr\":0,\"value\":0,\"aux\":0,\"r0\":0,\"r1\":0,\"r2\":0,\"r3\":0,\"r4\":0,"
                         "\"r5\":0,\"r12\":12,\"r13\":13,\"r14\":14},{\"seq\":11,"),
              std::string::npos)
        << reply;
    EXPECT_EQ(reply.substr(reply.size() - 2), "]}");
}

TEST_F(CaptureTest, CycleAnchorAndIrqLog)
{
    EXPECT_EQ(run("{\"cmd\":\"cyc_anchor\",\"count\":4}"), "{\"ok\":false,\"error\":\"missing pc\"}");
    // The address is echoed at its full 64-bit value, 4429185024, and not cut to 32 bits.
    const std::string anchor = run("{\"cmd\":\"cyc_anchor\",\"pc\":\"0x108000000\"}");
    EXPECT_EQ(anchor.rfind("{\"ok\":true,\"pc\":4429185024,\"armed\":", 0), 0u) << anchor;
    EXPECT_NE(anchor.find("\"cyc\":["), std::string::npos);

    // The interrupt log is reached through free functions and not through this machine, so the
    // total is compared relative to its count before the test.
    const uint32_t before = runtime_irq_log_count();
    runtime_irq_log_record(111, 1, 0x08000010, 0x1F, 0);
    runtime_irq_log_record(222, 2, 0x08000020, 0x3F, 1);
    runtime_irq_log_record(333, 4, 0x08000030, 0x1F, 0);
    const std::string irq = run("{\"cmd\":\"irq_cap\",\"count\":2}");
    EXPECT_EQ(irq, "{\"ok\":true,\"total\":" + std::to_string(before + 3) +
                       ",\"count\":2,\"entries\":[{\"cycle\":222,\"src\":2,\"ret\":134217760,\"cpsr\":63,"
                       "\"from_halt\":1},{\"cycle\":333,\"src\":4,\"ret\":134217776,\"cpsr\":31,\"from_halt\":0}]}");
    EXPECT_EQ(number(run("{\"cmd\":\"irq_cap\",\"max\":0}"), "count"), 0);
}

// Run twice: once as it comes (capture off) and once with OSTREL_MMIO_CAP on.
TEST(DebugMmioCapture, StartsAndCounts)
{
    auto machine = std::make_unique<gba::GbaMachine>();
    ostrel::DebugCommandContext ctx;
    ctx.bus = &machine->bus;
    auto run = [&](const std::string& line) {
        std::string reply;
        bool quit = false;
        ostrel::debug_server_handle_line(ctx, line.data(), line.size(), reply, quit);
        return reply;
    };
    // The setting is read from the process, so one run covers one branch. With capture off, the
    // single check is the empty reply and the rest is skipped.
    if (!gba::mmio_capture_enabled()) {
        EXPECT_EQ(run("{\"cmd\":\"mmio_cap\"}"),
                  "{\"ok\":true,\"enabled\":false,\"total\":0,\"oldest\":0,\"first\":0,\"count\":0,\"entries\":[]}");
        return;
    }
    const uint64_t base = gba::mmio_capture_total();
    const uint64_t slots = gba::kMmioCaptureSlots;
    // Twenty writes more than the ring has slots make it wrap, so the oldest record still held is
    // total - slots.
    for (uint64_t i = 0; i < slots + 20; ++i) machine->bus.io.write16(0x10, static_cast<uint16_t>(i));  // BG0HOFS
    const uint64_t total = gba::mmio_capture_total();
    // One write16 must add exactly one record. The sequence numbers expected below rest on this,
    // so a mismatch ends the test here.
    ASSERT_EQ(total, base + slots + 20);
    const uint64_t oldest = total - slots;
    const std::string newest = run("{\"cmd\":\"mmio_cap\",\"count\":1}");
    // The last value written was slots + 19, cut to 16 bits by the register write. Cycle and pc
    // are 0 because no guest code ran.
    EXPECT_EQ(newest, "{\"ok\":true,\"enabled\":true,\"total\":" + std::to_string(total) +
                          ",\"oldest\":" + std::to_string(oldest) + ",\"first\":" + std::to_string(total - 1) +
                          ",\"count\":1,\"entries\":[{\"cycle\":0,\"addr\":67108880,\"value\":" +
                          std::to_string((slots + 19) & 0xFFFF) + ",\"size\":2,\"pc\":0}]}");
    // Start and count follow the rules of audio_cap: too early a start moves up to the oldest, and
    // a start at total yields nothing. One reply carries at most 65,536 records, so 100000 is cut
    // to that.
    const struct {
        std::string line;
        uint64_t first;
        uint64_t count;
    } cases[] = {
        {"{\"cmd\":\"mmio_cap\",\"start\":0,\"count\":3}", oldest, 3},
        {"{\"cmd\":\"mmio_cap\",\"start\":" + std::to_string(total - 2) + "}", total - 2, 2},
        {"{\"cmd\":\"mmio_cap\",\"start\":" + std::to_string(total) + "}", total, 0},
        {"{\"cmd\":\"mmio_cap\",\"count\":100000}", total - 65536, 65536},
        {"{\"cmd\":\"mmio_cap\",\"max\":0}", total, 0},
    };
    for (const auto& c : cases) {
        const std::string reply = run(c.line);
        EXPECT_EQ(number(reply, "first"), static_cast<long long>(c.first)) << c.line;
        EXPECT_EQ(number(reply, "count"), static_cast<long long>(c.count)) << c.line;
        EXPECT_EQ(count_of(reply, "{\"cycle\":"), c.count) << c.line;
    }
}

}  // namespace
