// Run-time recompilation (self-heal), switched off in this program: the
// overlay lookup answers "nothing healed", the session calls do nothing and
// every healed counter is 0. The miss log and its exit reports, which the
// miss path and the session use either way, are in miss_log.h.
#ifndef OSTREL_RUNTIME_SELF_HEAL_H
#define OSTREL_RUNTIME_SELF_HEAL_H

#include <cstdint>
#include <string>

namespace gba {
class GbaBiosImage;
}

namespace ostrel {

// Session calls: configure, install finished compiles, stop. No-ops here.
void self_heal_init(const std::string& cache_root, const std::string& rom_sha1, const gba::GbaBiosImage* bios);
void self_heal_drain();
void self_heal_shutdown();

// Overlay lookup: runs a healed function for (pc & ~1, thumb) and returns 1,
// else returns 0 without side effects. Nothing is ever healed here.
int self_heal_run_healed(uint32_t pc, bool thumb);
// Whether an overlay for (pc, thumb) exists now or could be compiled at once.
bool self_heal_try_sync(uint32_t pc, bool thumb);
bool self_heal_enabled();
// Whether (pc, thumb) has a healed overlay; *calls gets its call count.
bool self_heal_is_healed(uint32_t pc, bool thumb, uint64_t* calls);
// Each non-null pointer gets a counter of the healed set (all 0 here).
void self_heal_stats(uint64_t* healed_native, uint64_t* native_calls, uint64_t* inflight, uint64_t* failed);
uint64_t self_heal_compile_time_ns();

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_SELF_HEAL_H
