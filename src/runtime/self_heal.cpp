/*
 * Keeps a log of missed guest addresses in one process-wide map, while the overlay queries give
 * fixed negative answers. Recording a miss or noting a top-level bridge creates the address's
 * record on demand; the read side only looks records up. A reset empties the log but leaves the
 * identity strings in place.
 */
#include "runtime/self_heal.h"

#include <map>

namespace ostrel {
namespace {

struct MissRecord {
    bool thumb = false;  // instruction set of the most recent miss
    uint64_t count = 0;
    bool top_level_logged = false;
};

struct MissLog {
    std::map<uint32_t, MissRecord> records;  // keyed by pc with bit 0 clear
    uint64_t interpreted = 0;
};

// Built on the first call, so it is usable even from another unit's static initialiser.
MissLog& miss_log()
{
    static MissLog log;
    return log;
}

struct Identity {
    std::string game;
    std::string code;
    std::string sha1;
};

Identity& identity()
{
    static Identity id;
    return id;
}

}  // namespace

void self_heal_init(const std::string&, const std::string&, const gba::GbaBiosImage*) {}

void self_heal_drain() {}

void self_heal_shutdown() {}

void self_heal_reset()
{
    miss_log().records.clear();
    miss_log().interpreted = 0;
}

void self_heal_set_identity(const char* game, const char* code, const char* sha1)
{
    // A std::string must not be built from a null pointer, hence the test on each argument.
    identity() = {game ? game : "", code ? code : "", sha1 ? sha1 : ""};
}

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

uint64_t self_heal_record_miss(uint32_t pc, bool thumb)
{
    // 0x08000101 and 0x08000100 share the record 0x08000100, so ARM and Thumb misses there add to
    // one count.
    MissRecord& record = miss_log().records[pc & ~1u];
    record.thumb = thumb;
    return record.count++;
}

bool self_heal_note_top_level_bridge(uint32_t pc)
{
    MissRecord& record = miss_log().records[pc & ~1u];
    if (record.top_level_logged) return false;
    record.top_level_logged = true;
    return true;
}

void self_heal_add_interpreted(uint64_t n)
{
    miss_log().interpreted += n;
}

SelfHealMissInfo self_heal_miss_info(uint32_t pc)
{
    const auto& records = miss_log().records;
    // Unlike operator[], find adds no record, so a query cannot raise the distinct count.
    auto it = records.find(pc & ~1u);
    if (it == records.end()) return {false, false, 0, false};
    return {true, it->second.thumb, it->second.count, it->second.top_level_logged};
}

uint64_t self_heal_distinct_misses()
{
    // Includes records created by a bridge note, whose count may still be 0.
    return miss_log().records.size();
}

uint64_t self_heal_interpreted_insns()
{
    return miss_log().interpreted;
}

}  // namespace ostrel
