/*
 * Writes three independent diagnostics: memory changes as JSON lines, the time spent in each phase
 * of a frame as CSV, and the sound as raw samples. Each is switched on by an environment variable
 * read in its setup, and its other calls return early when it is off. The memory trace needs setup
 * before its regions are added, because the address range decides which are kept, and then one
 * diff per frame. Frame timings stay in a ring in memory until the dump, while sound goes to its
 * file as it arrives.
 */
#include "session/files/session_traces.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "hardware/bus/gba_bus.h"
#include "platform/env_switch.h"
#include "platform/printable_text.h"
#include "runtime/heal/self_heal.h"

namespace ostrel {

namespace {

uint32_t us_between(uint64_t from, uint64_t to)
{
    // Rounds down, so 1999 ns gives 1. Stamps in reverse order give 0 instead of a huge unsigned
    // difference.
    return to > from ? static_cast<uint32_t>((to - from) / 1000) : 0;
}

}  // namespace

// ---- Memory change trace ----------------------------------------------------

bool wram_trace_setup(WramTrace* trace)
{
    trace->close();
    const std::optional<std::string> name = env_string("OSTREL_WRAM_TRACE");
    if (!name) return false;
    // A variable that is set but empty still turns the trace on, under the default name.
    trace->file = std::fopen(!name->empty() ? name->c_str() : "ostrel_trace.jsonl", "w");
    if (trace->file == nullptr) return false;
    const uint64_t lo = env_leading_number("OSTREL_WRAM_TRACE_LO", 0);
    const uint64_t hi = env_leading_number("OSTREL_WRAM_TRACE_HI", 0xFFFFFFFFu);
    // Clamped before narrowing: 0x100000000 becomes 0xFFFFFFFF, where a bare cast would give 0.
    trace->lo = static_cast<uint32_t>(lo > 0xFFFFFFFFu ? 0xFFFFFFFFu : lo);
    trace->hi = static_cast<uint32_t>(hi > 0xFFFFFFFFu ? 0xFFFFFFFFu : hi);
    trace->has_baseline = false;
    trace->trace_frame = 0;
    return true;
}

void wram_trace_add_region(WramTrace& trace, uint32_t base, const uint8_t* live, uint64_t size)
{
    // `hi` is inclusive and the region's end is not: a region at 0x02000000 of size 0x40000 is
    // skipped when `lo` is 0x02040000. The 64-bit sum cannot wrap. A region that overlaps only in
    // part is kept whole, and the diff filters its addresses.
    if (trace.hi < base || uint64_t{trace.lo} >= uint64_t{base} + size) return;
    WramTraceRegion r;
    r.base = base;
    // Only the pointer is kept, so the memory must outlive the region's use in the trace.
    r.live = live;
    r.size = size;
    r.shadow.assign(size, 0);
    trace.regions.push_back(std::move(r));
}

// Call after wram_trace_setup, which sets the range tested here. The order of these calls is the
// order of the lines within a frame.
void wram_trace_add_bus_regions(WramTrace& trace, gba::GbaBus& bus)
{
    wram_trace_add_region(trace, 0x02000000, bus.ewram(), gba::GbaBus::kEwramSize);
    wram_trace_add_region(trace, 0x03000000, bus.iwram(), gba::GbaBus::kIwramSize);
    wram_trace_add_region(trace, 0x04000000, bus.io.regs, gba::GbaIo::kSize);
    wram_trace_add_region(trace, 0x05000000, bus.palette(), gba::GbaBus::kPaletteSize);
    wram_trace_add_region(trace, 0x06000000, bus.vram(), gba::GbaBus::kVramSize);
    wram_trace_add_region(trace, 0x07000000, bus.oam(), gba::GbaBus::kOamSize);
}

void wram_trace_diff(WramTrace& trace)
{
    if (trace.file == nullptr) return;
    constexpr uint64_t kChunk = 64;
    for (WramTraceRegion& r : trace.regions) {
        for (uint64_t at = 0; at < r.size; at += kChunk) {
            const uint64_t n = r.size - at < kChunk ? r.size - at : kChunk;
            // Most memory is unchanged between frames, so equal chunks are passed over with one
            // comparison. The last chunk may be short: size 100 is compared as 64 and 36 bytes.
            if (std::memcmp(r.live + at, r.shadow.data() + at, n) == 0) continue;
            for (uint64_t i = at; i < at + n; ++i) {
                const uint8_t live = r.live[i];
                if (live == r.shadow[i]) continue;
                const uint64_t addr = uint64_t{r.base} + i;
                // The first diff compares with a shadow of zeros and writes no lines; it only
                // takes the starting contents.
                if (trace.has_baseline && trace.lo <= addr && addr <= trace.hi) {
                    std::fprintf(trace.file, "{\"f\":%llu,\"adr\":\"0x%08x\",\"old\":\"0x%02x\",\"val\":\"0x%02x\"}\n",
                                 static_cast<unsigned long long>(trace.trace_frame), static_cast<unsigned>(addr),
                                 r.shadow[i], live);
                }
                // Updated even for bytes that are not logged, or they would differ again on each
                // later diff.
                r.shadow[i] = live;
            }
        }
    }
    trace.has_baseline = true;
    // The baseline pass counts as frame 0, so the earliest logged changes carry f = 1.
    trace.trace_frame += 1;
    // Hands the frame's lines to the system now, so they survive if the process dies later.
    std::fflush(trace.file);
}

// ---- Frame-phase timing -----------------------------------------------------

uint64_t frame_phase_now_ns()
{
    // The steady clock does not follow changes to the wall clock, so differences between stamps
    // stay meaningful.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void frame_phase_setup(FramePhaseRing& ring)
{
    ring = FramePhaseRing{};
    const std::optional<std::string> path = env_string("OSTREL_FRAME_PHASE");
    if (!path || path->empty()) return;
    ring.path = *path;
    // Allocated once here, so recording a frame never has to grow the ring.
    ring.entries.assign(kFramePhaseEntries, FramePhaseEntry{});
}

void frame_phase_record_with(FramePhaseRing& ring, uint64_t frame, const uint64_t t[6], uint64_t compile_ns)
{
    // The size test guards the index below, which assumes a full-sized ring.
    if (!ring.on() || ring.entries.size() != kFramePhaseEntries) return;
    FramePhaseEntry& e = ring.entries[ring.count % kFramePhaseEntries];
    e.frame = frame;
    // Guest time is the gap between the end of the previous record and the start of this one. An
    // end at 5,000,000 ns and a start at 9,000,000 ns give 4000 us; the first record has no
    // earlier end and gets 0.
    e.guest_us = ring.previous_end_ns != 0 ? us_between(ring.previous_end_ns, t[0]) : 0;
    e.render_us = us_between(t[0], t[1]);
    e.present_us = us_between(t[1], t[2]);
    e.audio_us = us_between(t[2], t[3]);
    e.pump_us = us_between(t[3], t[4]);
    e.pacer_us = us_between(t[4], t[5]);
    // compile_ns is a running total, so this frame's share is its growth since the last record.
    e.compile_us = us_between(ring.previous_compile_ns, compile_ns);
    ring.previous_end_ns = t[5];
    ring.previous_compile_ns = compile_ns;
    ring.count += 1;
}

void frame_phase_record(FramePhaseRing& ring, uint64_t frame, uint64_t t_start, uint64_t t_render, uint64_t t_present,
                        uint64_t t_audio, uint64_t t_pump, uint64_t t_end)
{
    if (!ring.on()) return;
    const uint64_t stamps[6] = {t_start, t_render, t_present, t_audio, t_pump, t_end};
    frame_phase_record_with(ring, frame, stamps, self_heal_compile_time_ns());
}

void frame_phase_dump(FramePhaseRing& ring)
{
    // With no frames recorded, a file already at the path is left untouched.
    if (!ring.on() || ring.count == 0) return;
    std::FILE* f = std::fopen(ring.path.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us\n");
    const uint64_t n = ring.count < kFramePhaseEntries ? ring.count : kFramePhaseEntries;
    // Oldest first: `count` never wraps to the ring size, so after five more records than the ring
    // holds, the loop starts at slot 5 and finishes at slot 4.
    for (uint64_t i = ring.count - n; i < ring.count; ++i) {
        const FramePhaseEntry& e = ring.entries[i % kFramePhaseEntries];
        std::fprintf(f, "%llu,%u,%u,%u,%u,%u,%u,%u\n", static_cast<unsigned long long>(e.frame), e.guest_us,
                     e.render_us, e.present_us, e.audio_us, e.pump_us, e.pacer_us, e.compile_us);
    }
    std::fclose(f);
    std::fprintf(stderr, "[frame-phase] dumped %llu frames -> %s\n", static_cast<unsigned long long>(n),
                 printable_text(ring.path).c_str());
    std::fflush(stderr);
}

// ---- Sound dump -------------------------------------------------------------

namespace {

// The caller passes errno as an argument, so it is read before the calls in here can change it.
void sound_dump_fail(SoundDump& dump, const char* what, int error)
{
    std::fprintf(stderr, "[ostrel:runtime] %s: could not %s the sound dump: %s\n", printable_text(dump.path).c_str(),
                 what, std::strerror(error));
}

}  // namespace

void sound_dump_setup(SoundDump& dump)
{
    sound_dump_close(dump);
    const std::optional<std::string> path = env_string("OSTREL_AUDIO_DUMP");
    if (!path || path->empty()) return;
    // Stored before the open so that the failure message can name it.
    dump.path = *path;
    dump.file = std::fopen(path->c_str(), "wb");
    if (dump.file == nullptr) sound_dump_fail(dump, "open", errno);
}

void sound_dump_write(SoundDump& dump, const int16_t* samples, size_t count)
{
    if (dump.file == nullptr) return;
    uint8_t bytes[2 * 512];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, sizeof bytes / 2);
        for (size_t i = 0; i < n; ++i) {
            // Bytes are split by hand, low byte first, so the file is the same on any host: -2 is
            // written as FE FF.
            const auto v = static_cast<uint16_t>(samples[done + i]);
            bytes[2 * i] = static_cast<uint8_t>(v);
            bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        // After a failed write the file is closed and cleared, so later calls return at the top
        // and the failure is printed once.
        if (std::fwrite(bytes, 2, n, dump.file) != n) {
            sound_dump_fail(dump, "write", errno);
            std::fclose(dump.file);
            dump.file = nullptr;
            return;
        }
        done += n;
    }
}

void sound_dump_close(SoundDump& dump)
{
    if (dump.file == nullptr) return;
    // fclose writes out what is still buffered, so a full disk may show up only here. The pointer
    // is dropped either way, since the stream cannot be used after fclose even when it fails.
    if (std::fclose(dump.file) != 0) sound_dump_fail(dump, "close", errno);
    dump.file = nullptr;
}

}  // namespace ostrel
