#include "runtime/heal/self_heal.h"

namespace ostrel {

void self_heal_init(const std::string&, const std::string&, const gba::GbaBiosImage*) {}

void self_heal_drain() {}

void self_heal_shutdown() {}

int self_heal_run_healed(uint32_t, bool)
{
    return 0;
}

bool self_heal_try_sync(uint32_t, bool)
{
    return false;
}

bool self_heal_enabled()
{
    return false;
}

bool self_heal_is_healed(uint32_t, bool, uint64_t*)
{
    return false;
}

void self_heal_stats(uint64_t* healed_native, uint64_t* native_calls, uint64_t* inflight, uint64_t* failed)
{
    for (uint64_t* counter : {healed_native, native_calls, inflight, failed}) {
        if (counter) *counter = 0;
    }
}

uint64_t self_heal_compile_time_ns()
{
    return 0;
}

}  // namespace ostrel
