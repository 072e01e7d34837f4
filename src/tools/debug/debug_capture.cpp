// Sound, trace and capture commands: they read the diagnostic rings of the
// runtime and the hardware model. Only audio_samples consumes what it reads.
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/io/io.h"
#include "runtime/core/exec_logs.h"
#include "tools/debug/debug_commands.h"

namespace ostrel {

namespace {

// Answers debug commands by copying a bounded number of records out of a diagnostic ring and
// appending them to the reply as JSON. The commands share one path: a count is read from the
// request line and capped, a vector of that size is allocated, the ring's reader fills it, and the
// number it reports controls the output loop. Logs that can be read from a chosen position also go
// through ring_start. A missing source or required field gives an error reply, while a count of
// zero gives a normal reply with empty data.
constexpr uint64_t kApuClock = 16777216;

// The first of the keys present, else the default; then at most `cap`.
uint64_t request_count(std::string_view line, std::initializer_list<const char*> keys, uint64_t fallback, uint64_t cap)
{
    // The order of the keys is their precedence: if a request holds several, the first one in the
    // list wins. The cap matters because callers size their buffers by the result, so it bounds
    // the allocation a request can cause.
    uint64_t n = fallback;
    for (const char* key : keys)
        if (debug_find_number(line, key, &n)) break;
    return std::min(n, cap);
}

uint32_t apu_rate(const gba::GbaApu& apu)
{
    // Whole samples per second, rounded down: 512 cycles per sample gives 16777216 / 512 = 32768.
    // Zero cycles gives a rate of 0 instead of a division by zero.
    return apu.cycles_per_sample != 0 ? static_cast<uint32_t>(kApuClock / apu.cycles_per_sample) : 0;
}

// Signed 16-bit values as two bytes each, low byte first.
void append_samples_hex(std::string& reply, const int16_t* values, size_t n, size_t stride = 1)
{
    // n counts output samples, not input values. With a stride above 1 the input must reach index
    // (n - 1) * stride.
    std::vector<uint8_t> bytes(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps the bit pattern of negative values, so -2 becomes 0xFFFE and is stored as
        // FE, FF.
        const auto v = static_cast<uint16_t>(values[i * stride]);
        bytes[2 * i] = static_cast<uint8_t>(v);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    debug_append_hex(reply, bytes.data(), n * 2);
}

// Where a ring read starts: the requested start, else the newest `want`
// records, else the oldest held.
uint64_t ring_start(std::string_view line, uint64_t want, uint64_t head, uint64_t oldest)
{
    uint64_t start = 0;
    // A requested start is returned as given, even if it lies outside the records held; callers
    // pass it on to the ring's reader and report the position that comes back in first.
    if (debug_find_number(line, "\"start\"", &start)) return start;
    // With head 10000 and want 4096 the read starts at 5904. If no more than want records were
    // ever made, the subtraction would give zero or wrap around, so the oldest one is used.
    return want < head ? head - want : oldest;
}

// uint64_t is unsigned long on some platforms, while %llu needs exactly unsigned long long in a
// variable argument list.
unsigned long long ull(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

}  // namespace

void debug_cmd_audio_samples(gba::GbaBus* bus, std::string_view line, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    gba::GbaApu& apu = bus->apu;
    const uint64_t n = request_count(line, {"\"max\"", "\"count\"", "\"samples\""}, 4096, gba::GbaApu::kRingSize);
    std::vector<int16_t> samples(n);
    // Popping removes the samples from the ring, so a repeated request continues with later ones,
    // and any other reader of the same ring will not see these.
    const size_t got = n != 0 ? apu.pop_samples(samples.data(), n) : 0;
    debug_appendf(reply, "{\"ok\":true,\"rate\":%u,\"count\":%llu,\"samples_generated\":%llu,\"data\":", apu_rate(apu),
                  ull(got), ull(apu.samples_generated));
    append_samples_hex(reply, samples.data(), got);
    reply += '}';
}

// Reads the sample log by position, without consuming it, so the same range can be asked for again
// while it is still held. The reply carries head and oldest so that a client can choose its next
// start.
void debug_cmd_audio_cap(gba::GbaBus* bus, std::string_view line, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    const gba::GbaApu& apu = bus->apu;
    uint64_t n = 8192;
    for (const char* key : {"\"count\"", "\"max\""})
        if (debug_find_number(line, key, &n)) break;
    const uint64_t head = apu.samples_generated;
    // Positions count from the first sample ever generated. Once kLogSize + 5 samples exist, the
    // oldest one held is number 5; before the log has filled, it is 0.
    const uint64_t oldest = head >= gba::GbaApu::kLogSize ? head - gba::GbaApu::kLogSize : 0;
    const uint64_t want = std::min<uint64_t>(n, gba::GbaApu::kLogSize);
    const uint64_t start = ring_start(line, want, head, oldest);
    std::vector<gba::ApuSampleRecord> records(want);
    // Preset so that the reply still has a meaningful position when want is 0 and the log is not
    // read.
    uint64_t first = start;
    const size_t got = want != 0 ? apu.read_sample_log(start, want, records.data(), &first) : 0;
    debug_appendf(reply, "{\"ok\":true,\"rate\":%u,\"count\":%llu,\"first\":%llu,\"head\":%llu,\"oldest\":%llu",
                  apu_rate(apu), ull(got), ull(first), ull(head), ull(oldest));
    // The loop below views the records as one flat array of 16-bit values. This stops the build if
    // a field is added or padding appears, either of which would shift the columns.
    static_assert(sizeof(gba::ApuSampleRecord) == 7 * sizeof(int16_t));
    static const char* const kColumns[7] = {"mixed", "ch1", "ch2", "ch3", "ch4", "direct_a", "direct_b"};
    const auto* values = reinterpret_cast<const int16_t*>(records.data());
    for (size_t c = 0; c < 7; ++c) {
        debug_appendf(reply, ",\"%s\":", kColumns[c]);
        // Column c starts at value c and takes every seventh one: "ch2" is column 2 and reads
        // values 2, 9, 16 and so on. The order of kColumns must therefore match the field order of
        // the record.
        append_samples_hex(reply, values + c, got, 7);
    }
    reply += '}';
}

void debug_cmd_audio_state(gba::GbaBus* bus, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    const gba::GbaApu& apu = bus->apu;
    const uint32_t rate = apu_rate(apu);
    debug_appendf(reply,
                  "{\"ok\":true,\"rate\":%u,\"samples_generated\":%llu,\"soundbias\":%u,\"cycles_per_sample\":%u,"
                  "\"samples_per_event\":%u,\"cycle_accumulator\":%u,\"cycles_until_event\":%u",
                  rate, ull(apu.samples_generated), apu.soundbias,
                  rate != 0 ? static_cast<uint32_t>(kApuClock / rate) : 0, apu.samples_per_event(),
                  apu.cycle_accumulator, apu.cycles_until_event());
    for (int f = 0; f < 2; ++f) {
        // The flag selects the second FIFO, which must agree with the name chosen in the output
        // below.
        const gba::ApuFifoStatus s = apu.fifo_status(f == 1);
        debug_appendf(reply,
                      ",\"%s\":{\"write\":%u,\"read\":%u,\"count\":%u,\"shift_word\":%u,\"bytes_remaining\":%u,"
                      "\"samples\":[",
                      f == 0 ? "fifo_a" : "fifo_b", s.write, s.read, s.count, s.shift_word, s.bytes_remaining);
        for (int i = 0; i < 16; ++i) debug_appendf(reply, i == 0 ? "%d" : ",%d", s.samples[i]);
        reply += "]}";
    }
    const gba::GbaIo& io = bus->io;
    // Only channels 1 and 2 are listed, since these are the GBA's DMA channels that can feed the
    // sound FIFOs.
    for (int d = 1; d <= 2; ++d)
        debug_appendf(reply, ",\"dma%d\":{\"next_source\":%u,\"next_dest\":%u,\"runs\":%llu,\"words\":%llu}", d,
                      io.dma_next_source[d], io.dma_next_dest[d], ull(io.dma_runs[d]), ull(io.dma_words[d]));
    reply += '}';
}

void debug_cmd_audio_trace(gba::GbaBus* bus, std::string_view line, std::string& reply)
{
    if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
    const gba::GbaApu& apu = bus->apu;
    const uint64_t n = request_count(line, {"\"max\"", "\"count\""}, 128, gba::GbaApu::kTraceSize);
    // Copied once, so that the number shown and the loop bounds agree with each other.
    const uint32_t total = apu.trace_count;
    const auto shown = static_cast<uint32_t>(std::min<uint64_t>(n, total));
    // Assigns instead of appending, so earlier content of reply is dropped. Entries are listed
    // even when tracing is off, and the enabled flag tells the client which case it has.
    reply = gba::apu_fifo_trace_enabled() ? "{\"ok\":true,\"enabled\":true,\"entries\":["
                                          : "{\"ok\":true,\"enabled\":false,\"entries\":[";
    // Runs from older to newer using running entry numbers: with 300 traced and 128 wanted, it
    // shows 172 to 299. As i does not start at 0, the comma test compares with the first index.
    for (uint32_t i = total - shown; i < total; ++i) {
        const gba::ApuFifoTraceEntry e = apu.fifo_trace_entry(i);
        debug_appendf(reply,
                      "%s{\"base\":%llu,\"fifo\":%u,\"until\":%u,\"start\":%u,\"slots\":%u,\"count\":%u,"
                      "\"remaining\":%u,\"sample\":%d}",
                      i == total - shown ? "" : ",", ull(e.base), e.fifo, e.until, e.start, e.slots, e.count,
                      e.remaining, static_cast<int8_t>(e.sample));
    }
    reply += "]}";
}

void debug_cmd_runtime_trace(DebugCommandContext& ctx, std::string_view line, std::string& reply)
{
    // The trace comes through a callback in the context, which may be unset.
    if (!ctx.runtime_trace) return debug_reply_error(reply, "runtime trace unavailable");
    const auto n = static_cast<unsigned>(request_count(line, {"\"max\"", "\"count\""}, 128, 4096));
    std::vector<RuntimeTraceEntry> entries(n);
    // The returned number is limited to n again, so the loop below cannot run past the vector
    // whatever the callback reports.
    const unsigned got = n != 0 ? std::min(ctx.runtime_trace(entries.data(), n), n) : 0;
    debug_appendf(reply, "{\"ok\":true,\"enabled\":%s,\"count\":%u,\"entries\":[",
                  g_runtime_trace_on != 0 ? "true" : "false", got);
    for (unsigned i = 0; i < got; ++i) {
        const RuntimeTraceEntry& e = entries[i];
        debug_appendf(reply,
                      "%s{\"seq\":%u,\"cycles\":%llu,\"kind\":%u,\"pc\":%u,\"cpsr\":%u,\"addr\":%u,\"value\":%u,"
                      "\"aux\":%u,\"r0\":%u,\"r1\":%u,\"r2\":%u,\"r3\":%u,\"r4\":%u,\"r5\":%u,\"r12\":%u,\"r13\":%u,"
                      "\"r14\":%u}",
                      i == 0 ? "" : ",", e.seq, ull(e.cycles), e.kind, e.pc, e.cpsr, e.addr, e.value, e.aux, e.r0, e.r1,
                      e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
    }
    reply += "]}";
}

// Lists the cycle stamps recorded for one instruction address. The address is required, as there
// is no sensible default.
void debug_cmd_cyc_anchor(std::string_view line, std::string& reply)
{
    uint64_t pc = 0;
    if (!debug_find_number(line, "\"pc\"", &pc)) return debug_reply_error(reply, "missing pc");
    const auto n = static_cast<uint32_t>(request_count(line, {"\"hits\"", "\"count\"", "\"max\""}, 256, 65536));
    std::vector<uint64_t> stamps(n);
    const uint32_t got = n != 0 ? runtime_insn_fp_cycles_at(static_cast<uint32_t>(pc), n, stamps.data()) : 0;
    // The armed flag and the overall fp_count help a client tell an address that was not hit from
    // a trace that was not running.
    debug_appendf(reply, "{\"ok\":true,\"pc\":%llu,\"armed\":%u,\"fp_count\":%u,\"count\":%u,\"cyc\":[", ull(pc),
                  g_runtime_insn_trace != 0 ? 1u : 0u, runtime_insn_fp_count(), got);
    for (uint32_t i = 0; i < got; ++i) debug_appendf(reply, i == 0 ? "%llu" : ",%llu", ull(stamps[i]));
    reply += "]}";
}

void debug_cmd_irq_cap(std::string_view line, std::string& reply)
{
    const auto n = static_cast<uint32_t>(request_count(line, {"\"count\"", "\"max\""}, 256, 65536));
    std::vector<IrqLogEntry> entries(n);
    const uint32_t got = n != 0 ? runtime_irq_log_copy_last(entries.data(), n) : 0;
    // total is the log's own counter, while count is how many entries follow, so a client can see
    // when it received only part of the log.
    debug_appendf(reply, "{\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", runtime_irq_log_count(), got);
    for (uint32_t i = 0; i < got; ++i) {
        const IrqLogEntry& e = entries[i];
        debug_appendf(reply, "%s{\"cycle\":%llu,\"src\":%u,\"ret\":%u,\"cpsr\":%u,\"from_halt\":%u}", i == 0 ? "" : ",",
                      ull(e.cycles), e.src, e.ret, e.cpsr, e.from_halt);
    }
    reply += "]}";
}

// Works like the sample log command: a start position or the newest records, with total and oldest
// reported for paging. Addresses and values are printed in decimal because JSON has no hexadecimal
// numbers.
void debug_cmd_mmio_cap(std::string_view line, std::string& reply)
{
    uint64_t n = 4096;
    for (const char* key : {"\"count\"", "\"max\""})
        if (debug_find_number(line, key, &n)) break;
    const uint64_t total = gba::mmio_capture_total();
    const uint64_t oldest = gba::mmio_capture_first();
    // Limits one reply to 65536 records; a client reads a longer capture in pieces by sending
    // start.
    const uint64_t want = std::min<uint64_t>(n, 65536);
    const uint64_t start = ring_start(line, want, total, oldest);
    std::vector<gba::MmioCaptureRecord> records(want);
    uint64_t first = start;
    const uint64_t got = want != 0 ? gba::mmio_capture_copy(start, want, records.data(), &first) : 0;
    debug_appendf(reply,
                  "{\"ok\":true,\"enabled\":%s,\"total\":%llu,\"oldest\":%llu,\"first\":%llu,\"count\":%llu,"
                  "\"entries\":[",
                  gba::mmio_capture_enabled() ? "true" : "false", ull(total), ull(oldest), ull(first), ull(got));
    for (uint64_t i = 0; i < got; ++i) {
        const gba::MmioCaptureRecord& r = records[i];
        debug_appendf(reply, "%s{\"cycle\":%llu,\"addr\":%llu,\"value\":%llu,\"size\":%u,\"pc\":%llu}",
                      i == 0 ? "" : ",", ull(r.cycles), ull(r.addr), ull(r.value), r.width, ull(r.pc));
    }
    reply += "]}";
}

}  // namespace ostrel
