// Run-time recompilation (self-heal), switched off in this program: the
// overlay lookup answers "nothing healed" and the session calls do nothing.
// What stays live is the per-pc miss count and the bridge's bookkeeping, so
// the miss path prints its first-miss diagnostics once per pc.
#ifndef OSTREL_RUNTIME_SELF_HEAL_H
#define OSTREL_RUNTIME_SELF_HEAL_H

#include <cstdint>
#include <string>

namespace gba {
class GbaBiosImage;
}

namespace ostrel {

// Session calls: configure, install finished compiles, stop. No-ops here.
void self_heal_init(const std::string& cache_root, const std::string& rom_sha1,
                    const gba::GbaBiosImage* bios);
void self_heal_drain();
void self_heal_shutdown();

// Empties the miss log and the interpreted-instruction counter (session
// start, right after the CPU reset).
void self_heal_reset();
// Copies of the ROM title, game code and SHA-1 text (null is stored as "").
void self_heal_set_identity(const char* game, const char* code, const char* sha1);

// Overlay lookup: runs a healed function for (pc & ~1, thumb) and returns 1,
// else returns 0 without side effects. Nothing is ever healed here.
int self_heal_run_healed(uint32_t pc, bool thumb);
// Whether an overlay for (pc, thumb) exists now or could be compiled at once.
bool self_heal_try_sync(uint32_t pc, bool thumb);
bool self_heal_enabled();
// Whether (pc, thumb) has a healed overlay; *calls gets its call count.
bool self_heal_is_healed(uint32_t pc, bool thumb, uint64_t* calls);
// Each non-null pointer gets a counter of the healed set (all 0 here).
void self_heal_stats(uint64_t* healed_native, uint64_t* native_calls, uint64_t* inflight,
                     uint64_t* failed);
uint64_t self_heal_compile_time_ns();

// Miss log. record_miss: records one miss of pc (bit 0 cleared) in the given
// instruction set and returns the count before this miss (0 on the first).
uint64_t self_heal_record_miss(uint32_t pc, bool thumb);
// Marks the top-level bridge message of pc as printed; true the first time.
// Creates the record (count 0, ARM) when the pc has none.
bool self_heal_note_top_level_bridge(uint32_t pc);
// Adds instructions executed by the interpreter bridge.
void self_heal_add_interpreted(uint64_t n);

// Read side of the miss log (reports, tests).
struct SelfHealMissInfo {
    bool found;
    bool thumb;
    uint64_t count;
    bool top_level_logged;
};
SelfHealMissInfo self_heal_miss_info(uint32_t pc);
// Number of distinct missed pcs, and the interpreted-instruction counter.
uint64_t self_heal_distinct_misses();
uint64_t self_heal_interpreted_insns();

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_SELF_HEAL_H
