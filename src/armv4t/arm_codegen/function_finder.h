// Function finder: turns a guest code image plus seed addresses into the list
// of straight-line guest functions the code generator translates.
//
// A function is keyed by (address * 2 + mode), mode 1 Thumb, 0 ARM. Every
// branch target, return point, jump-table case and scanned code pointer
// starts a record of its own; records are clipped at the next entry of the
// same mode, so together they partition the reachable code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "armv4t/arm_codegen/function_record.h"

namespace ostrel {

using FinderKey = uint64_t;

constexpr FinderKey finder_key(uint32_t address, uint8_t thumb)
{
    return (static_cast<uint64_t>(address) << 1) + (thumb != 0 ? 1u : 0u);
}

// One seed or queued target.
struct FinderSeed {
    uint32_t address = 0;
    uint8_t thumb = 0;
    std::string name;         // empty: the finder names it
    uint32_t source = 0;      // where the entry's instruction is stored; 0: map the address
    uint8_t speculative = 0;  // found by a scan: dropped whole if its walk meets data
    uint8_t forced = 0;       // must stay an entry; inside another function it becomes interior
};

struct FinderWorkItem : FinderSeed {
    uint8_t required = 0;  // in the closure of the configured seeds: walked whatever the limit
};

struct DataRange {
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
    std::string name;
};

// Code that runs at run_address but is stored at load_address.
struct CodeCopyRegion {
    uint32_t run_address = 0;
    uint32_t load_address = 0;
    uint32_t size = 0;
    std::string name;
};

struct DataRangeConflict {
    uint32_t address = 0;
    uint32_t owner = 0;  // entry of the walking function, 0 for a seed
    std::string owner_name;
    std::string reason;  // "seed" or "branch"
    uint32_t start = 0;
    uint32_t end = 0;
    std::string name;
};

struct JumpTableRecord {
    uint32_t base = 0;
    uint32_t entry_size = 4;
    uint32_t count = 0;
    uint32_t site = 0;  // the dispatching instruction
    uint8_t thumb = 0;
    uint8_t via_bx = 0;
    uint8_t bounded = 0;
};

struct FinderStats {
    uint64_t functions = 0;
    uint64_t arm_functions = 0;
    uint64_t thumb_functions = 0;
    uint64_t indirect_branches = 0;
    uint64_t targets_noted = 0;
    uint64_t undefined_insns = 0;
    uint64_t tables_emitted = 0;
    uint64_t table_cases = 0;
    uint64_t table_candidates = 0;
    uint64_t tables_rejected_unbounded = 0;
    uint64_t tables_rejected_bounded = 0;
    uint64_t tables_overlap = 0;
    uint64_t configured_seeds = 0;
    uint64_t discovered_only = 0;
    uint64_t configured_and_reached = 0;
    uint64_t configured_only = 0;
    uint64_t excluded_removed = 0;
    uint64_t literal_pointers_seen = 0;
    uint64_t literal_pointer_seeds = 0;
    uint64_t table_seeds_with_prologue = 0;
    uint64_t pointer_tables_used = 0;
    uint64_t table_seeds_without_prologue = 0;
    uint64_t prologue_scan_seeds = 0;
    uint64_t interior_entries_total = 0;
    uint64_t functions_with_interior = 0;
};

// A register bound known on entry to the function at some address.
struct EntryRegisterBound {
    uint8_t reg = 0;
    uint32_t max_index = 0;
};

struct FunctionFinder {
    FunctionFinder(const uint8_t* image, uint64_t image_size, uint32_t base);

    const uint8_t* image = nullptr;  // not owned; must outlive the finder
    uint64_t image_size = 0;
    uint32_t base = 0;
    std::vector<FinderSeed> seeds;
    std::vector<FunctionRecord> results;
    std::unordered_map<FinderKey, uint64_t> discovered;
    std::unordered_set<FinderKey> forced_keys;
    std::vector<JumpTableRecord> jump_tables;
    std::unordered_set<uint32_t> sized_table_bases;
    std::unordered_map<uint32_t, EntryRegisterBound> entry_register_bounds;
    FinderStats stats;
    std::vector<DataRange> data_ranges;
    std::vector<CodeCopyRegion> code_copy_regions;
    std::vector<DataRangeConflict> conflicts;
    std::unordered_set<uint32_t> excluded_entries;
    std::unordered_map<uint32_t, std::string> exclusion_notes;
    std::vector<FinderSeed> other_mode_seeds;
    std::vector<FinderSeed> literal_pointer_seeds;
    std::vector<FinderSeed> pointer_table_seeds;
    std::unordered_set<uint32_t> scanned_pointer_tables;
    std::unordered_set<FinderKey> pointer_table_keys;
    uint8_t literal_pointers = 1;
    uint8_t all_resume_points = 0;
    uint32_t code_pointer_low = 0;   // [low, high) for pointer-table entries;
    uint32_t code_pointer_high = 0;  // empty switches the pointer-table scan off
    uint8_t current_speculative = 0;
    uint8_t speculative_failed = 0;
};

// Configuration.
void finder_add_seed(FunctionFinder& f, const FinderSeed& seed);
void finder_add_data_range(FunctionFinder& f, uint32_t start, uint32_t end, const std::string& name);
void finder_add_code_copy(FunctionFinder& f, uint32_t run_address, uint32_t load_address, uint32_t size,
                          const std::string& name);
void finder_exclude_function(FunctionFinder& f, uint32_t address, const std::string& note);

// Address helpers. Addresses inside a code-copy region map to their stored copy.
bool finder_map_address(const FunctionFinder& f, uint32_t address, uint32_t* out);
bool finder_has_bytes(const FunctionFinder& f, uint32_t address, uint64_t n);
bool finder_in_data_range(const FunctionFinder& f, uint32_t address);
const DataRange* finder_find_data_range(const FunctionFinder& f, uint32_t address);
// Little-endian reads; 0 for bytes the image does not hold.
uint32_t finder_read_u32(const FunctionFinder& f, uint32_t address);
uint16_t finder_read_u16(const FunctionFinder& f, uint32_t address);
uint32_t finder_read_u32_or_zero(const FunctionFinder& f, uint32_t address);

void finder_note_conflict(FunctionFinder& f, uint32_t address, uint32_t owner, const std::string& owner_name,
                          const std::string& reason);

// Runs discovery from the seeds; `limit` is a function count that only cuts
// items outside the closure of the configured seeds.
void finder_run(FunctionFinder& f, size_t limit);

// Walks one function from one work item (at most one new record).
void finder_discover_function(FunctionFinder& f, uint32_t entry, uint8_t thumb, const std::string& name,
                              uint32_t source, uint8_t speculative);

// Probes and speculative scans.
bool finder_plausible_entry(const FunctionFinder& f, uint32_t address, uint8_t thumb, int strict);
bool finder_probe_code(const FunctionFinder& f, uint32_t address, uint8_t thumb, int n);
bool finder_arm_push_lr_at(const FunctionFinder& f, uint32_t address);
bool finder_thumb_push_lr_at(const FunctionFinder& f, uint32_t address);
std::vector<FinderSeed> finder_scan_copy_prologues(const FunctionFinder& f);
void finder_note_literal_pointer(FunctionFinder& f, uint32_t value);
void finder_scan_pointer_table(FunctionFinder& f, uint32_t value);

}  // namespace ostrel
