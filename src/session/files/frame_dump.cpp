#include "session/files/frame_dump.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "hardware/bus/gba_bus.h"
#include "hardware/digest.h"
#include "runtime/heal/self_heal.h"

namespace ostrel {

namespace {

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_le16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le32(std::vector<uint8_t>& out, uint32_t v)
{
    put_le16(out, v & 0xFFFF);
    put_le16(out, v >> 16);
}

// length, type, data, CRC-32 of type and data.
void put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size)
{
    put_be32(out, static_cast<uint32_t>(size));
    const size_t crc_from = out.size();
    out.insert(out.end(), type, type + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    put_be32(out, gba::crc32(out.data() + crc_from, out.size() - crc_from));
}

// zlib header, stored deflate blocks of at most 65,535 bytes, Adler-32.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw)
{
    constexpr size_t kBlock = 65535;
    std::vector<uint8_t> z;
    z.reserve(raw.size() + (raw.size() / kBlock + 1) * 5 + 6);
    z.push_back(0x78);
    z.push_back(0x01);
    size_t pos = 0;
    do {
        const size_t len = raw.size() - pos < kBlock ? raw.size() - pos : kBlock;
        const bool last = pos + len == raw.size();
        z.push_back(last ? 1 : 0);
        put_le16(z, static_cast<uint32_t>(len));
        put_le16(z, static_cast<uint32_t>(len) ^ 0xFFFF);
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
    } while (pos < raw.size());
    put_be32(z, adler32(raw.data(), raw.size()));
    return z;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

uint64_t env_unsigned_auto(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    if (v == nullptr) return fallback;
    return std::strtoull(v, nullptr, 0);
}

uint32_t us_between(uint64_t from, uint64_t to)
{
    return to > from ? static_cast<uint32_t>((to - from) / 1000) : 0;
}

}  // namespace

// ---- Image writers ----------------------------------------------------------

uint32_t adler32(const uint8_t* data, size_t size)
{
    constexpr uint32_t kMod = 65521;
    uint32_t a = 1;
    uint32_t b = 0;
    while (size > 0) {
        // 5552 bytes keep both sums below 2^32 before the reduction.
        const size_t n = size < 5552 ? size : 5552;
        for (size_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        a %= kMod;
        b %= kMod;
        data += n;
        size -= n;
    }
    return (b << 16) | a;
}

std::vector<uint8_t> png_encode_rgb24(const uint8_t* rgb, uint32_t width, uint32_t height)
{
    const size_t row = size_t{width} * 3;
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        if (row > 0) raw.insert(raw.end(), rgb + y * row, rgb + (y + 1) * row);
    }

    std::vector<uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    const std::vector<uint8_t> z = zlib_stored(raw);
    put_chunk(png, "IDAT", z.data(), z.size());
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

bool png_write_rgb24(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height)
{
    if (rgb == nullptr && width != 0 && height != 0) return false;
    return write_file(path, png_encode_rgb24(rgb, width, height));
}

std::vector<uint8_t> bmp_encode_rgb24(const uint8_t* rgb, uint32_t width, int32_t height)
{
    const uint32_t rows = height > 0 ? static_cast<uint32_t>(height) : 0;
    const uint32_t stride = (3 * width + 3) & ~3u;
    const uint32_t pixels = stride * rows;
    std::vector<uint8_t> bmp;
    bmp.reserve(size_t{pixels} + 54);
    bmp.push_back('B');
    bmp.push_back('M');
    put_le32(bmp, pixels + 54);
    put_le16(bmp, 0);
    put_le16(bmp, 0);
    put_le32(bmp, 54);
    put_le32(bmp, 40);
    put_le32(bmp, width);
    put_le32(bmp, static_cast<uint32_t>(height));
    put_le16(bmp, 1);
    put_le16(bmp, 24);
    put_le32(bmp, 0);
    put_le32(bmp, pixels);
    put_le32(bmp, 2835);
    put_le32(bmp, 2835);
    put_le32(bmp, 0);
    put_le32(bmp, 0);
    for (uint32_t y = rows; y-- > 0;) {
        const uint8_t* p = rgb + size_t{y} * width * 3;
        for (uint32_t x = 0; x < width; ++x, p += 3) {
            bmp.push_back(p[2]);
            bmp.push_back(p[1]);
            bmp.push_back(p[0]);
        }
        for (uint32_t pad = 3 * width; pad < stride; ++pad) bmp.push_back(0);
    }
    return bmp;
}

bool bmp_write_rgb24(const std::string& path, const uint8_t* rgb, uint32_t width, int32_t height)
{
    // Negative heights would mean top-down rows, which these frames never use.
    if (height < 0 || (rgb == nullptr && width != 0 && height != 0)) return false;
    return write_file(path, bmp_encode_rgb24(rgb, width, height));
}

// ---- Periodic frame dump ----------------------------------------------------

FrameDumpSettings frame_dump_settings_from_env()
{
    FrameDumpSettings s;
    if (const char* dir = std::getenv("OSTREL_FRAMEDUMP_DIR")) {
        s.enabled = true;
        s.folder = dir;
    }
    s.start = env_unsigned_auto("OSTREL_FRAMEDUMP_START", 0);
    if (const char* count = std::getenv("OSTREL_FRAMEDUMP_COUNT")) {
        const long long n = std::strtoll(count, nullptr, 10);
        s.count = n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    return s;
}

bool frame_dump_path(const std::string& folder, uint64_t frame, std::string* path)
{
    char name[32];
    std::snprintf(name, sizeof name, "/f_%06llu.png", static_cast<unsigned long long>(frame));
    if (folder.size() + std::strlen(name) > kFrameDumpPathMax) return false;
    *path = folder + name;
    return true;
}

bool frame_dump_periodic(FrameDumpSettings& dump, uint64_t frame, const uint8_t* rgb, uint32_t width, uint32_t height)
{
    if (!dump.enabled || frame < dump.start || dump.written >= dump.count) return false;
    std::string path;
    if (frame_dump_path(dump.folder, frame, &path)) {
        png_write_rgb24(path, rgb, width, height);
    } else if (!dump.warned_long_path) {
        // Never cut the name down into some other path.
        std::fprintf(stderr, "[ostrel:runtime] frame dump folder path too long, frames not dumped: %s\n",
                     dump.folder.c_str());
        dump.warned_long_path = true;
    }
    dump.written += 1;
    return dump.written >= dump.count;
}

// ---- Memory change trace ----------------------------------------------------

WramTrace::~WramTrace()
{
    close();
}

void WramTrace::close()
{
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    regions.clear();
}

bool wram_trace_setup(WramTrace* trace)
{
    trace->close();
    const char* name = std::getenv("OSTREL_WRAM_TRACE");
    if (name == nullptr) return false;
    trace->file = std::fopen(name[0] != '\0' ? name : "ostrel_trace.jsonl", "w");
    if (trace->file == nullptr) return false;
    const uint64_t lo = env_unsigned_auto("OSTREL_WRAM_TRACE_LO", 0);
    const uint64_t hi = env_unsigned_auto("OSTREL_WRAM_TRACE_HI", 0xFFFFFFFFu);
    trace->lo = static_cast<uint32_t>(lo > 0xFFFFFFFFu ? 0xFFFFFFFFu : lo);
    trace->hi = static_cast<uint32_t>(hi > 0xFFFFFFFFu ? 0xFFFFFFFFu : hi);
    trace->has_baseline = false;
    trace->trace_frame = 0;
    return true;
}

void wram_trace_add_region(WramTrace& trace, uint32_t base, const uint8_t* live, uint64_t size)
{
    if (trace.hi < base || uint64_t{trace.lo} >= uint64_t{base} + size) return;
    WramTraceRegion r;
    r.base = base;
    r.live = live;
    r.size = size;
    r.shadow.assign(size, 0);
    trace.regions.push_back(std::move(r));
}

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
            if (std::memcmp(r.live + at, r.shadow.data() + at, n) == 0) continue;
            for (uint64_t i = at; i < at + n; ++i) {
                const uint8_t live = r.live[i];
                if (live == r.shadow[i]) continue;
                const uint64_t addr = uint64_t{r.base} + i;
                if (trace.has_baseline && trace.lo <= addr && addr <= trace.hi) {
                    std::fprintf(trace.file, "{\"f\":%llu,\"adr\":\"0x%08x\",\"old\":\"0x%02x\",\"val\":\"0x%02x\"}\n",
                                 static_cast<unsigned long long>(trace.trace_frame), static_cast<unsigned>(addr),
                                 r.shadow[i], live);
                }
                r.shadow[i] = live;
            }
        }
    }
    trace.has_baseline = true;
    trace.trace_frame += 1;
    std::fflush(trace.file);
}

// ---- Frame-phase timing -----------------------------------------------------

uint64_t frame_phase_now_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void frame_phase_setup(FramePhaseRing& ring)
{
    ring = FramePhaseRing{};
    const char* path = std::getenv("OSTREL_FRAME_PHASE");
    if (path == nullptr || path[0] == '\0') return;
    ring.path = path;
    ring.entries.assign(kFramePhaseEntries, FramePhaseEntry{});
}

void frame_phase_record_with(FramePhaseRing& ring, uint64_t frame, const uint64_t t[6], uint64_t compile_ns)
{
    if (!ring.on() || ring.entries.size() != kFramePhaseEntries) return;
    FramePhaseEntry& e = ring.entries[ring.count % kFramePhaseEntries];
    e.frame = frame;
    e.guest_us = ring.previous_end_ns != 0 ? us_between(ring.previous_end_ns, t[0]) : 0;
    e.render_us = us_between(t[0], t[1]);
    e.present_us = us_between(t[1], t[2]);
    e.audio_us = us_between(t[2], t[3]);
    e.pump_us = us_between(t[3], t[4]);
    e.pacer_us = us_between(t[4], t[5]);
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
    if (!ring.on() || ring.count == 0) return;
    std::FILE* f = std::fopen(ring.path.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us\n");
    const uint64_t n = ring.count < kFramePhaseEntries ? ring.count : kFramePhaseEntries;
    for (uint64_t i = ring.count - n; i < ring.count; ++i) {
        const FramePhaseEntry& e = ring.entries[i % kFramePhaseEntries];
        std::fprintf(f, "%llu,%u,%u,%u,%u,%u,%u,%u\n", static_cast<unsigned long long>(e.frame), e.guest_us,
                     e.render_us, e.present_us, e.audio_us, e.pump_us, e.pacer_us, e.compile_us);
    }
    std::fclose(f);
    std::fprintf(stderr, "[frame-phase] dumped %llu frames -> %s\n", static_cast<unsigned long long>(n),
                 ring.path.c_str());
    std::fflush(stderr);
}

}  // namespace ostrel
