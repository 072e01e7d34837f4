// Run-time recompilation (self-heal stage 2): with OSTREL_SELFHEAL_RECOMPILE
// on, a guest function without a translated host function is compiled
// whole, loop heads included, into an overlay library (in the background,
// or at once for code in RAM or VRAM or with OSTREL_SYNC_OVERLAY_HEAL) and
// from then on run natively instead of through the interpreter bridge, at
// any of its instructions. An overlay of RAM or VRAM code runs only while
// that memory still holds the bytes it was compiled from; other bytes there
// retire it, and the next miss heals them. The miss log and its exit reports
// are in miss_log.h.
//
// The healed map, the in-flight and failed sets, the counters and the flags
// belong to the guest thread; the compile worker reaches them only through
// its two queues.
#ifndef OSTREL_RUNTIME_SELF_HEAL_H
#define OSTREL_RUNTIME_SELF_HEAL_H

#include <cstdint>
#include <string>
#include <unordered_set>

#include "runtime/heal/overlay_toolchain.h"

namespace gba {
class GbaBiosImage;
}

namespace ostrel {

// Heal key of (pc, thumb): (pc & ~1) * 2 + thumb.
constexpr uint64_t self_heal_key(uint32_t pc, bool thumb)
{
    return (static_cast<uint64_t>(pc & ~1u) << 1) + (thumb ? 1u : 0u);
}

// Session calls: configure (and warm-load the cache), install finished
// background compiles at the start of a step, stop the worker.
void self_heal_init(const std::string& cache_root, const std::string& rom_sha1, const gba::GbaBiosImage* bios);
void self_heal_drain();
void self_heal_shutdown();

// Runs the healed function that holds (pc & ~1, thumb), entered there, and
// returns 1; else returns 0 (retiring a RAM overlay whose code changed).
int self_heal_run_healed(uint32_t pc, bool thumb);
// After a recorded miss: true when a healed function exists now (compiled
// at once if need be); false means the miss is bridged.
bool self_heal_try_sync(uint32_t pc, bool thumb);
// Inserts or replaces the healed entry of key, with no calls counted.
void self_heal_install(uint64_t key, const HealResult& result);
// Copies the EWRAM, IWRAM or VRAM holding pc into the job
// (OSTREL_RAM_OVERLAY_HEAL).
bool self_heal_ram_snapshot(uint32_t pc, HealJob& job);
// Installs every current overlay of one backend's cache folder; keys in
// seen (shared by the two folders) are not tried again. Returns the count.
int self_heal_warm_load(const std::string& cache_dir, int backend, std::unordered_set<uint64_t>& seen);

bool self_heal_enabled();
bool self_heal_active();
// Whether (pc, thumb) has a healed overlay; *calls gets its call count.
bool self_heal_is_healed(uint32_t pc, bool thumb, uint64_t* calls);
// Whether self_heal_run_healed would run something for (pc, thumb) now.
bool self_heal_has_healed(uint32_t pc, bool thumb);
// Each non-null pointer gets a counter: healed entries, calls through them,
// compiles in flight, keys given up.
void self_heal_stats(uint64_t* healed_native, uint64_t* native_calls, uint64_t* inflight, uint64_t* failed);
// Healed entries and the calls through them, of BIOS code (below 0x4000) or
// of the rest.
void self_heal_region_stats(bool bios, uint64_t* healed, uint64_t* calls);
uint64_t self_heal_compile_time_ns();
// The cache folder of a backend for this session.
std::string self_heal_cache_dir(int backend);

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_SELF_HEAL_H
