#include "runtime/core/profilers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hardware/ppu/ppu.h"
#include "platform/env_switch.h"
#include "runtime/core/globals.h"
#include "runtime/core/symbols.h"
#include "runtime/runtime_arm.h"

extern "C" {

int32_t g_runtime_phase_prof = 0;
uint64_t g_runtime_phase_render_ns = 0;
uint64_t g_runtime_phase_render_calls = 0;

}  // extern "C"

namespace {

using SampleMap = std::unordered_map<uint32_t, uint64_t>;

// The guest thread writes these words plainly; the sampler only ever reads
// them, through atomic views, and never makes the guest wait.
template <typename T>
T peek(T& word)
{
    return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}

// What the report header shows.
struct GuestView {
    uint32_t pc = 0;
    uint32_t cpsr = 0;
    uint64_t cycles = 0;
    bool has_ppu = false;
    uint64_t ppu_frame = 0;
    uint32_t vcount = 0;
};

GuestView live_view()
{
    GuestView v;
    v.pc = peek(g_cpu.R[15]);
    v.cpsr = peek(g_cpu.cpsr);
    // Another thread: the fast path's unsettled cycles are added as read.
    v.cycles = peek(g_runtime_cycles) +
               static_cast<uint64_t>(int64_t{peek(g_runtime_tick_armed)} - peek(g_runtime_tick_credit));
    if (gba::GbaPpu* ppu = peek(g_runtime_active_ppu)) {
        v.has_ppu = true;
        v.ppu_frame = peek(ppu->frame_counter);
        v.vcount = peek(ppu->line);
    }
    return v;
}

// Values copied at the end of a session, for the exit report.
struct SessionEndCopy {
    std::atomic<bool> valid{false};
    std::atomic<uint32_t> pc{0};
    std::atomic<uint32_t> cpsr{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<bool> has_ppu{false};
    std::atomic<uint64_t> ppu_frame{0};
    std::atomic<uint32_t> vcount{0};

    GuestView view() const
    {
        GuestView v;
        v.pc = pc.load();
        v.cpsr = cpsr.load();
        v.cycles = cycles.load();
        v.has_ppu = has_ppu.load();
        v.ppu_frame = ppu_frame.load();
        v.vcount = vcount.load();
        return v;
    }
};

// The thread, its running flag and its map. The map is touched by the
// sampler thread only, and by the exit report after the join.
struct SamplerState {
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};
    std::thread thread;
    SampleMap* samples = nullptr;  // created at start-up, never freed
    SessionEndCopy session_end;

    ~SamplerState()
    {
        // Normally joined by sampler_stop_and_report already.
        running.store(false);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

// Constructed at the runtime initialiser's step (sampler_init), so it is
// destroyed, and the thread joined, in the reverse order at exit.
SamplerState& sampler()
{
    static SamplerState state;
    return state;
}

thread_local bool t_on_sampler_thread = false;

SampleMap& samples()
{
    SamplerState& s = sampler();
    if (!s.samples) s.samples = new SampleMap();
    return *s.samples;
}

void print_entry(uint32_t pc, uint64_t count, uint64_t total)
{
    char suffix[320] = "";
    int32_t offset = 0;
    if (const char* name = guest_symbol_lookup(pc, &offset)) {
        std::snprintf(suffix, sizeof(suffix), " <%s+0x%X>", name, static_cast<uint32_t>(offset));
    }
    const double share = 100.0 * static_cast<double>(count) / static_cast<double>(total);
    std::fprintf(stderr, "  0x%08X%s  %5.2f%%  (%llu)\n", pc, suffix, share, static_cast<unsigned long long>(count));
}

uint64_t monotonic_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

namespace ostrel {

void phase_profiler_init()
{
    // On when set to anything but exactly "0" (an empty value counts as on).
    g_runtime_phase_prof = env_is_set("OSTREL_PHASE_PROF") && env_default_on("OSTREL_PHASE_PROF") ? 1 : 0;
    if (g_runtime_phase_prof) std::atexit(phase_profile_report);
}

void sampler_init()
{
    samples();
}

void sampler_maybe_start()
{
    static const bool wanted = env_is_set("OSTREL_SAMPLE");
    if (!wanted) return;
    SamplerState& s = sampler();
    // Once per process: a bus made current again (or cleared at exit after
    // the report) starts nothing.
    if (s.started.exchange(true)) return;
    samples();
    s.running.store(true);
    s.thread = std::thread(sampler_thread);
    std::atexit(sampler_stop_and_report);
}

bool sampler_running()
{
    return sampler().running.load();
}

void sampler_take_sample()
{
    ++samples()[peek(g_cpu.R[15])];
}

void sampler_clear_samples()
{
    samples().clear();
}

void sampler_note_session_begin()
{
    sampler().session_end.valid.store(false);
}

void sampler_note_session_end()
{
    SessionEndCopy& c = sampler().session_end;
    const GuestView v = live_view();
    c.pc.store(v.pc);
    c.cpsr.store(v.cpsr);
    c.cycles.store(v.cycles);
    c.has_ppu.store(v.has_ppu);
    c.ppu_frame.store(v.ppu_frame);
    c.vcount.store(v.vcount);
    c.valid.store(true);
}

}  // namespace ostrel

extern "C" {

void sampler_thread(void)
{
    t_on_sampler_thread = true;
    SamplerState& s = sampler();
    const int64_t period_s = ostrel::env_decimal("OSTREL_SAMPLE_LIVE_SECONDS").value_or(0);
    const bool live = period_s >= 1;
    const uint64_t period_ns = live ? static_cast<uint64_t>(period_s) * 1000000000ull : 0;
    uint64_t deadline = monotonic_ns() + period_ns;
    while (s.running.load()) {
        ostrel::sampler_take_sample();
        if (live && monotonic_ns() >= deadline) {
            sample_report("live");
            deadline = monotonic_ns() + period_ns;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(ostrel::kSampleIntervalMicros));
    }
}

void sample_report(const char* name)
{
    SamplerState& s = sampler();
    if (s.running.load() && !t_on_sampler_thread) return;
    std::vector<std::pair<uint32_t, uint64_t>> hot(samples().begin(), samples().end());
    uint64_t total = 0;
    for (const auto& e : hot) total += e.second;
    if (total == 0) return;
    std::sort(hot.begin(), hot.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

    const char* tag = name ? name : "dump";
    const bool at_exit = !t_on_sampler_thread && s.session_end.valid.load();
    const GuestView v = at_exit ? s.session_end.view() : live_view();
    std::fprintf(stderr, "[sample] %s samples=%llu current_pc=0x%08X cpsr=0x%08X cycles=%llu", tag,
                 static_cast<unsigned long long>(total), v.pc, v.cpsr, static_cast<unsigned long long>(v.cycles));
    if (v.has_ppu) {
        std::fprintf(stderr, " ppu_frame=%llu vcount=%u", static_cast<unsigned long long>(v.ppu_frame), v.vcount);
    }
    std::fputc('\n', stderr);
    const size_t lines = std::min<size_t>(ostrel::kSampleReportLines, hot.size());
    for (size_t i = 0; i < lines; ++i) print_entry(hot[i].first, hot[i].second, total);
    std::fflush(stderr);
}

void sampler_stop_and_report(void)
{
    SamplerState& s = sampler();
    s.running.store(false);
    if (s.thread.joinable()) {
        // From the sampler thread itself this raises std::system_error.
        s.thread.join();
        s.thread = std::thread();
    }
    sample_report("exit");
}

void phase_profile_report(void)
{
    const uint64_t ns = g_runtime_phase_render_ns;
    const uint64_t calls = g_runtime_phase_render_calls;
    const double avg = calls ? static_cast<double>(ns) / static_cast<double>(calls) : 0.0;
    std::fprintf(stderr, "[phase] render_scanline: %llu ns over %llu calls (avg %.1f ns/call)\n",
                 static_cast<unsigned long long>(ns), static_cast<unsigned long long>(calls), avg);
}

}  // extern "C"
