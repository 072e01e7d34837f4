// I/O block diagnostics: the MMIO capture ring and its queries, unhandled-
// access reports, the state hash and the status text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "hardware/io/io.h"
#include "hardware/io/io_internal.h"
#include "platform/env_switch.h"

namespace gba {

namespace {

// ---- MMIO capture ring --------------------------------------------------

struct MmioCapture {
    bool enabled = false;
    bool failed = false;
    MmioCaptureRecord* ring = nullptr;  // allocated on the first record, never freed
    uint64_t total = 0;
};

// The environment is read once, on the first call from anywhere, and the result is kept for the
// life of the process, so changing either variable later has no effect. An OSTREL_MMIO_DUMP that
// is set but empty does not turn capture on.
MmioCapture& capture_state()
{
    static MmioCapture state = [] {
        MmioCapture s;
        const std::optional<std::string> dump = ostrel::env_string("OSTREL_MMIO_DUMP");
        s.enabled = ostrel::env_flag("OSTREL_MMIO_CAP") || (dump.has_value() && !dump->empty());
        return s;
    }();
    return state;
}

}  // namespace

// Starts true so that the first write reaches mmio_capture_record, which finds out whether capture
// is on. Nothing here sets it back to true.
std::atomic<bool> g_mmio_capture_maybe_on{true};

void mmio_capture_record(const GbaIoClock& clock, uint32_t offset, uint32_t value, uint32_t width)
{
    MmioCapture& cap = capture_state();
    if (!cap.enabled || cap.failed) {
        g_mmio_capture_maybe_on.store(false, std::memory_order_relaxed);
        return;
    }
    // The ring is allocated on the first captured write, so a run without capture never pays for
    // it. If that fails, `failed` stops further attempts and `total` stays 0: mmio_capture_enabled
    // still returns true, but copies return nothing.
    if (cap.ring == nullptr) {
        cap.ring = static_cast<MmioCaptureRecord*>(std::calloc(kMmioCaptureSlots, sizeof(MmioCaptureRecord)));
        if (cap.ring == nullptr) {
            cap.failed = true;
            g_mmio_capture_maybe_on.store(false, std::memory_order_relaxed);
            return;
        }
    }
    // `total` is both the number of records taken and the index of the next one. The mask works as
    // a modulo because the slot count is a power of two: record 0x40000 lands in slot 0, over
    // record 0.
    MmioCaptureRecord& rec = cap.ring[cap.total & (kMmioCaptureSlots - 1)];
    rec.cycles = clock.now();
    rec.addr = 0x04000000u + offset;
    rec.value = value;
    rec.width = width;
    rec.pc = clock.guest_pc();
    ++cap.total;
}

// ---- Capture ring queries ---------------------------------------------------

bool mmio_capture_enabled()
{
    return capture_state().enabled;
}

uint64_t mmio_capture_total()
{
    return capture_state().total;
}

uint64_t mmio_capture_first()
{
    const MmioCapture& cap = capture_state();
    // Once the ring has wrapped, the oldest index held is `total` less the slot count: after
    // 0x40005 records it is 5. Before that it is 0.
    if (cap.enabled && cap.total > kMmioCaptureSlots - 1) return cap.total - kMmioCaptureSlots;
    return 0;
}

uint64_t mmio_capture_copy(uint64_t start, uint64_t max, MmioCaptureRecord* out, uint64_t* first_out)
{
    // Set before the early return, so a caller that gets 0 records still finds its own `start`
    // here.
    if (first_out != nullptr) *first_out = start;
    const MmioCapture& cap = capture_state();
    if (out == nullptr || max == 0 || !cap.enabled || cap.ring == nullptr || cap.total == 0) return 0;
    // Moves a start that has been overwritten up to the oldest record held. With 0x40005 records,
    // start 0 and max 10, this copies records 5 to 14 and reports 5; a start at or past `total`
    // copies nothing.
    const uint64_t first = std::max(start, mmio_capture_first());
    if (first_out != nullptr) *first_out = first;
    if (first >= cap.total) return 0;
    const uint64_t count = std::min(cap.total - first, max);
    for (uint64_t k = 0; k < count; ++k) out[k] = cap.ring[(first + k) & (kMmioCaptureSlots - 1)];
    return count;
}

// ---- Unhandled-access reports -------------------------------------------------

namespace {

constexpr size_t kMaxWarnKeys = 64;

struct UnhandledWarnings {
    uint64_t keys[kMaxWarnKeys] = {};
    size_t count = 0;
    bool suppressed_printed = false;
};

void warn_unhandled(const GbaIoClock& clock, uint32_t offset, uint32_t value, bool is_write, uint32_t width)
{
    static const bool verbose = ostrel::env_flag("OSTREL_VERBOSE_IO_WARNINGS");
    if (!verbose) return;
    static UnhandledWarnings warnings;
    // One report per register, width and direction; value and pc are left out, so a repeat with
    // other data stays silent. A write of width 2 at offset 0x04E gives 0x4E0201.
    const uint64_t key =
        (static_cast<uint64_t>(offset) << 16) | (static_cast<uint64_t>(width) << 8) | (is_write ? 1u : 0u);
    const uint64_t* begin = warnings.keys;
    const uint64_t* end = begin + warnings.count;
    if (std::find(begin, end, key) != end) return;
    if (warnings.count < kMaxWarnKeys) {
        warnings.keys[warnings.count++] = key;
        std::fprintf(stderr, "[gba:io] unhandled %s%u @ 0x%08x = 0x%x pc=0x%08x cycles=%llu\n", is_write ? "W" : "R",
                     width, 0x04000000u + offset, is_write ? value : 0u, clock.guest_pc(),
                     static_cast<unsigned long long>(clock.now()));
        return;
    }
    // The table is full: keys already in it returned above, and the first new one prints this
    // notice once. Later ones print nothing.
    if (!warnings.suppressed_printed) {
        warnings.suppressed_printed = true;
        std::fprintf(stderr,
                     "[gba:io] further unhandled-I/O warnings suppressed; the aggregate io_unhandled counter "
                     "remains available\n");
    }
}

}  // namespace

void GbaIo::report_unhandled(uint32_t offset, uint32_t value, bool is_write, uint32_t width)
{
    // Counted ahead of the verbose check and the duplicate filter, so the counter includes
    // accesses that print nothing.
    ++io_unhandled;
    warn_unhandled(clock, offset, value, is_write, width);
}

// ---- Diagnostics --------------------------------------------------------------

uint64_t GbaIo::state_hash() const
{
    // FNV-1a steps: xor a byte in, then multiply modulo 2^64, so the order of the fields is part
    // of the result. States that differ only in serial_active, serial_countdown or dma_busy_until_
    // hash alike.
    uint64_t h = 0x14650FB0739D0383ull;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 0x100000001B3ull;
    };
    for (uint32_t i = 0; i < kSize; ++i) {
        // A running timer's counter bytes in `regs` lag behind its clock, so they come from
        // timer_image instead. Offset 0x105 is timer 1's high byte: i & 1 shifts it down by 8.
        const uint8_t b = is_timer_image(i) ? static_cast<uint8_t>(timer_image(timer_of(i)) >> (8 * (i & 1))) : regs[i];
        mix(b);
    }
    mix(halted);
    // Low byte first, whatever the host's byte order.
    auto mix_n = [&mix](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) mix(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (uint16_t v : timer_reload) mix_n(v, 2);
    for (int t = 0; t < 4; ++t) mix_n(timer_count(t), 2);
    for (uint16_t v : timer_control) mix_n(v, 2);
    for (int t = 0; t < 4; ++t) mix_n(timer_accumulated(t), 4);
    for (uint32_t v : dma_next_source) mix_n(v, 4);
    for (uint32_t v : dma_next_dest) mix_n(v, 4);
    return h;
}

namespace {

// Appends one formatted piece while the text is shorter than the buffer;
// `len` stays the length of the text actually held.
struct StatusText {
    char* buffer;
    int length;
    int len = 0;

    template <typename... Args>
    void add(const char* fmt, Args... args)
    {
        // Also covers a zero or negative length, so the size passed to snprintf is always at least
        // 1.
        if (buffer == nullptr || len >= length) return;
        const int n = std::snprintf(buffer + len, static_cast<size_t>(length - len), fmt, args...);
        if (n < 0) return;
        // snprintf returns the length the whole piece would have had, so a cut piece must be
        // clamped: length 10, len 6 and n 8 give 9, not 14. Later pieces then have room only for
        // the terminator.
        len = std::min(len + n, length - 1);
    }
};

}  // namespace

int GbaIo::format_status(char* buffer, int length) const
{
    StatusText text{buffer, length};
    text.add("ie %04x if %04x ime %d dispstat %04x waitcnt %04x halted %d", ie(), if_flags(), static_cast<int>(ime()),
             dispstat(), reg16(kWaitcnt), static_cast<int>(halted));
    for (int t = 0; t < 4; ++t) {
        text.add(" t%d_cnt %04x t%d_rld %04x t%d_ctl %04x t%d_acc %08x", t, timer_count(t), t, timer_reload[t], t,
                 timer_control[t], t, timer_accumulated(t));
    }
    for (int c = 0; c < 4; ++c) text.add(" d%d_src %08x d%d_dst %08x", c, dma_next_source[c], c, dma_next_dest[c]);
    text.add("%s", "\n");
    // Excludes the terminator; 0 for a null buffer.
    return text.len;
}

}  // namespace gba
