/*
 * Ends a session in a fixed order and turns the outcome into the exit code. session_end detaches
 * the hooks, writes the dumps, closes the window, flushes save and input recording, and then
 * produces the final image, the summary and the exit reports. The helpers read the session's bus
 * and PPU, so they run before the function gives up the session. Steps whose result counts store a
 * flag instead of returning early, so one failure does not hold back the later output.
 */
#include "session/end/session_end.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/cart/rom_header.h"
#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "host/host_window.h"
#include "platform/env_switch.h"
#include "platform/printable_text.h"
#include "platform/standard_output.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/self_heal.h"
#include "runtime/runtime_arm.h"
#include "session/end/diagnostics.h"
#include "session/files/frame_dump.h"
#include "session/files/input_replay.h"
#include "session/files/save_flush.h"
#include "session/files/session_traces.h"
#include "session/files/state_files.h"
#include "session/record/session.h"
#include "tools/widescreen/ws_probe.h"
#include "tools/widescreen/ws_sidecar.h"

namespace ostrel {

namespace {

// Records are copied out in groups of this size, so memory use does not depend on how long the
// capture is.
constexpr uint64_t kMmioDumpBatch = 1024;

// Video registers of the vidregs line, in print order.
constexpr uint32_t kVidregOffsets[] = {
    0x00, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x14, 0x18, 0x1C, 0x12, 0x16, 0x1A, 0x1E,
    0x40, 0x42, 0x44, 0x46, 0x48, 0x4A, 0x50, 0x52, 0x54, 0x4C, 0x20, 0x26,
};

size_t count_nonzero(const uint8_t* bytes, size_t size)
{
    return static_cast<size_t>(std::count_if(bytes, bytes + size, [](uint8_t b) { return b != 0; }));
}

// Each report needs both its armed tool and a non-empty path variable; the two are independent of
// each other.
void write_widescreen_reports()
{
    if (ws_probe_armed()) {
        const std::optional<std::string> path = env_string("OSTREL_WS_PROBE_DUMP");
        if (path && !path->empty()) ws_probe_write_report(path->c_str(), g_view_margin_max);
    }
    if (ws_sidecar_armed()) {
        const std::optional<std::string> path = env_string("OSTREL_WS_SC_DUMP");
        if (path && !path->empty()) ws_sidecar_write_report(path->c_str(), g_view_margin_max);
    }
}

}  // namespace

void report_forced_end(gba::GbaBus& bus)
{
    const std::string text = runtime_forced_end_text(&bus);
    if (!text.empty()) std::fprintf(stderr, "[ostrel:runtime] %s\n", text.c_str());
}

void print_exit_summary(std::FILE* out, gba::GbaBus& bus, const gba::GbaPpu& ppu, const SessionCounters& counters)
{
    std::fprintf(out,
                 "\nfinal_pc=0x%08x unmapped=%zu io_unhandled=%zu steps=%llu cycles=%llu ppu_vcount=%u "
                 "ppu_frames=%llu frames_presented=%d\n",
                 g_cpu.R[15], static_cast<size_t>(bus.unmapped_accesses), static_cast<size_t>(bus.io.io_unhandled),
                 static_cast<unsigned long long>(counters.step_count),
                 static_cast<unsigned long long>(counters.halted_cycle_count), static_cast<unsigned>(ppu.vcount),
                 static_cast<unsigned long long>(ppu.frame_counter), counters.frames_presented);
    // The totals after the slashes are literal text and must be kept equal to the bus size
    // constants used for counting.
    std::fprintf(out, "pal_nonzero=%zu/1024 vram_nonzero=%zu/98304 oam_nonzero=%zu/1024\n",
                 count_nonzero(bus.palette(), gba::GbaBus::kPaletteSize),
                 count_nonzero(bus.vram(), gba::GbaBus::kVramSize), count_nonzero(bus.oam(), gba::GbaBus::kOamSize));
}

// Values are matched to labels by position alone, so the offset table and the format must change
// together. For instance v[5] to v[8] come from 0x10, 0x14, 0x18 and 0x1C and print as HOFS, while
// v[9], from 0x12, is the first VOFS value.
void print_vidregs(std::FILE* out, gba::GbaBus& bus)
{
    unsigned v[std::size(kVidregOffsets)];
    for (size_t i = 0; i < std::size(kVidregOffsets); ++i) v[i] = bus.read16(0x04000000u + kVidregOffsets[i]);
    std::fprintf(out,
                 "vidregs DISPCNT=%04X BGCNT=%04X %04X %04X %04X HOFS=%04X %04X %04X %04X VOFS=%04X %04X %04X %04X "
                 "WIN0H=%04X WIN1H=%04X WIN0V=%04X WIN1V=%04X WININ=%04X WINOUT=%04X BLDCNT=%04X BLDALPHA=%04X "
                 "BLDY=%04X MOSAIC=%04X BG2PA=%04X BG2PD=%04X\n",
                 v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15],
                 v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23], v[24]);
}

// Writes the half-open range from first to total in batches. With first 5000 and total 7500 the
// requests are for 1024, 1024 and 452 records, provided each is met in full. A file that cannot be
// opened ends the dump without a message.
void mmio_capture_dump(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    std::fputs("idx,cycle,pc,addr,value,size\n", f);
    const uint64_t first = gba::mmio_capture_first();
    const uint64_t total = gba::mmio_capture_total();
    std::vector<gba::MmioCaptureRecord> batch(kMmioDumpBatch);
    uint64_t index = first;
    while (index < total) {
        // The copy may report a start other than the one asked for. Numbering the rows and
        // advancing from got_first keeps idx tied to the record itself.
        uint64_t got_first = index;
        const uint64_t n =
            gba::mmio_capture_copy(index, std::min(kMmioDumpBatch, total - index), batch.data(), &got_first);
        // Without this stop, an empty copy would leave index where it is and the loop would not
        // end.
        if (n == 0) break;
        for (uint64_t i = 0; i < n; ++i) {
            const gba::MmioCaptureRecord& r = batch[i];
            std::fprintf(f, "%llu,%llu,0x%08x,0x%08x,0x%x,%u\n", static_cast<unsigned long long>(got_first + i),
                         static_cast<unsigned long long>(r.cycles), r.pc, r.addr, r.value, r.width);
        }
        index = got_first + n;
    }
    std::fclose(f);
    std::fprintf(stderr, "[mmio-dump] wrote %llu..%llu -> %s\n", static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(total), printable_text(path).c_str());
}

// Uses the PPU's finished front buffer when there is one and otherwise renders the picture from
// the current video memory and registers. With no dump requested it succeeds without touching the
// PPU.
bool dump_final_frame(const SessionConfig& config, gba::GbaBus& bus, gba::GbaPpu& ppu)
{
    if (config.dump_bmp.empty() && config.dump_png.empty()) return true;
    const uint32_t width = ppu.frame_width();
    const uint32_t height = ppu.frame_height();
    std::vector<uint8_t> frame(ppu.frame_bytes(), 0);
    bool draw = !ppu.frame_ready;
    // From 241 pixels on, the view is wider than the GBA's own 240. The sidecar cache is filled
    // first and the frame then drawn again even if one was ready, since a copied front buffer
    // would predate that fill.
    if (ws_sidecar_armed() && config.view_width >= 241 && ws_sidecar_active()) {
        ws_sidecar_fill_cache();
        draw = true;
    }
    if (draw) {
        ppu.render_frame(frame.data(), bus.io.read16(0), bus.io.regs, bus.vram(), bus.oam(), bus.palette());
    } else {
        // Copies frame_bytes() bytes, so the front buffer must hold at least that many.
        std::copy_n(ppu.front_buffer.begin(), frame.size(), frame.begin());
    }
    bool written = true;
    std::string error;
    // BMP and PNG are tried separately: a failed BMP still lets the PNG be written, and either
    // failure makes the result false.
    if (!config.dump_bmp.empty() &&
        !bmp_write_rgb24(config.dump_bmp, frame.data(), width, static_cast<int32_t>(height), &error)) {
        std::fprintf(stderr, "[ostrel:runtime] failed to write %s\n", printable_text(error).c_str());
        written = false;
    }
    if (!config.dump_png.empty() && !png_write_rgb24(config.dump_png, frame.data(), width, height, &error)) {
        std::fprintf(stderr, "[ostrel:runtime] failed to write %s\n", printable_text(error).c_str());
        written = false;
    }
    return written;
}

int session_end(Session& s)
{
    const SessionConfig& c = s.config();
    gba::GbaBus& bus = s.bus();
    gba::GbaPpu& ppu = s.ppu();
    // Empty hooks go in first, so that nothing later in the shutdown can call back into the
    // present or periodic handlers.
    runtime_set_present_hook({});
    runtime_set_periodic_hook({});
    report_forced_end(bus);
    frame_phase_dump(s.phase);
    sound_dump_close(s.sound_dump);
    if (const std::optional<std::string> path = env_string("OSTREL_MMIO_DUMP"); path && !path->empty()) {
        mmio_capture_dump(*path);
    }
    if (c.window) {
        // Has to come before the close, while the window is still open.
        observe_server_stop(s);
        s.window.close();
    }
    const bool flushed = session_save_flush(s);
    const bool recorded = input_record_flush(s.input.record);
    // When a suspend state was saved on the way out, the pending one is left in place for the next
    // start.
    if (!s.suspend_saved_at_exit) suspend_clear_pending(c);
    session_diagnostics_write(s.options, "exit", ppu.frame_counter);
    const bool dumped = dump_final_frame(c, bus, ppu);

    print_exit_summary(stdout, bus, ppu, s.counters);
    if (env_is_set("OSTREL_VIDREGS")) print_vidregs(stdout, bus);
    if (bus.matrix_mapper.active) {
        std::printf("matrix_maps=%u matrix_highest_physical_end=0x%08x\n", bus.matrix_mapper.apply_count,
                    bus.matrix_mapper.mapped_end);
    }
    // Sends the summary out ahead of the reports below; only the last flush feeds the exit code.
    flush_stdout();
    write_widescreen_reports();
    self_heal_shutdown();
    // Runs before runtime_end_session, because the reports still draw on the runtime's logs and
    // the bus.
    session_exit_reports(s.images.header, bus);
    runtime_end_session();
    // A standard output that lost its reader lost the result lines too.
    const bool printed = flush_stdout();
    // `&&` binds tighter than `?:`, so 0 needs all four: save flush, input recording, requested
    // images and standard output. Failures in the diagnostics, the MMIO dump or the exit reports
    // do not count here.
    return flushed && recorded && dumped && printed ? 0 : 1;
}

}  // namespace ostrel
