// What the session record keeps of its files: the memory change trace, the
// frame-phase timing ring, the periodic frame dump's settings and the sound
// dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ostrel {

// ---- Memory change trace ----------------------------------------------------

struct WramTraceRegion {
    uint32_t base = 0;
    const uint8_t* live = nullptr;
    uint64_t size = 0;
    std::vector<uint8_t> shadow;  // zero-filled at start
};

struct WramTrace {
    std::FILE* file = nullptr;
    uint32_t lo = 0;
    uint32_t hi = 0xFFFFFFFFu;
    bool has_baseline = false;
    uint64_t trace_frame = 0;
    std::vector<WramTraceRegion> regions;

    WramTrace() = default;
    WramTrace(const WramTrace&) = delete;
    WramTrace& operator=(const WramTrace&) = delete;
    ~WramTrace();
    void close();
    bool open() const { return file != nullptr; }
};

// ---- Frame-phase timing -----------------------------------------------------

inline constexpr size_t kFramePhaseEntries = 16384;

struct FramePhaseEntry {
    uint64_t frame = 0;
    uint32_t guest_us = 0;
    uint32_t render_us = 0;
    uint32_t present_us = 0;
    uint32_t audio_us = 0;
    uint32_t pump_us = 0;
    uint32_t pacer_us = 0;
    uint32_t compile_us = 0;
};

struct FramePhaseRing {
    std::vector<FramePhaseEntry> entries;
    uint64_t count = 0;
    uint64_t previous_end_ns = 0;
    uint64_t previous_compile_ns = 0;
    std::string path;  // empty: timing off

    bool on() const { return !path.empty(); }
};

// ---- Periodic frame dump (window loop) --------------------------------------

struct FrameDumpSettings {
    bool enabled = false;  // OSTREL_FRAMEDUMP_DIR is set
    std::string folder;
    uint64_t start = 0;
    uint64_t count = 200;
    uint64_t written = 0;
    bool warned_long_path = false;
    bool warned_write = false;  // a frame could not be written
};

// ---- Sound dump (window loop) -----------------------------------------------

struct SoundDump {
    std::FILE* file = nullptr;  // null: off, or ended by a failed write
    std::string path;

    SoundDump() = default;
    SoundDump(const SoundDump&) = delete;
    SoundDump& operator=(const SoundDump&) = delete;
    ~SoundDump();
};

}  // namespace ostrel
