// Miss log: every guest pc the runtime had to run without a translated host
// function, the targets and jump tables the interpreter bridge reached in
// game code that has none, with its exit reports (coverage line and lists on
// standard output, the translator proposal file and the coverage JSON). BIOS
// addresses, which the interpreter runs by design, are reported apart from
// the game's code.
//
// Process-wide state, filled by the miss handler and the interpreter bridge
// on the guest thread. A mutex guards the log so the debug server may build
// the coverage summary from its own thread.
#ifndef OSTREL_RUNTIME_MISS_LOG_H
#define OSTREL_RUNTIME_MISS_LOG_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

struct MissRecord {
    uint8_t thumb = 0;  // CPSR.T at the most recent miss of the pc
    uint64_t count = 0;
    uint8_t top_level_logged = 0;
};

// One entry of the flattened log, in ascending pc order.
struct MissListEntry {
    uint32_t pc;
    uint8_t thumb;
    uint64_t count;
};

// A table dispatch the bridge ran: LDR pc (or a register BX or MOV then
// branches to) from base + index * 4.
struct JumpTableSighting {
    uint8_t thumb = 0;   // mode of the dispatching code
    uint8_t via_bx = 0;  // each entry's bit 0 gives its mode
    uint32_t site = 0;   // the dispatching instruction
    // The entries up to the largest index seen, each a plausible target:
    // address with bit 0 set for Thumb.
    std::vector<uint32_t> targets;
};

// [first, end) of the miss list; candidate marks a likely jump table.
struct MissRun {
    uint64_t first;
    uint64_t end;
    uint8_t candidate;
};

// Miss path. record_miss: finds or creates the entry of pc (bit 0 cleared),
// sets its mode, counts the miss and returns the count before it.
uint64_t self_heal_record_miss(uint32_t pc, bool thumb);
// Finds or creates the entry (a new one has count 0, ARM), marks its
// top-level bridge message; true the first time for the pc.
bool self_heal_note_top_level_bridge(uint32_t pc);
// Adds instructions executed by the interpreter bridge, `bios` of them below
// 0x4000.
void self_heal_add_interpreted(uint64_t n, uint64_t bios = 0);
// The bridge ran a transfer to game code (pc, thumb) that has no translated
// function, one the finder cannot follow from the misses (a computed jump,
// call or return). BIOS addresses are not recorded.
void self_heal_note_reached(uint32_t pc, bool thumb);
// The bridge ran a table dispatch through the table at base; the sighting
// with the most entries is kept.
void self_heal_note_table(uint32_t base, const JumpTableSighting& sighting);

// Session calls.
// Empties the log and the interpreted-instruction counter.
void self_heal_reset();
// ROM header title, ROM header game code, ROM SHA-1 text; null is stored as "".
void self_heal_set_identity(const char* game, const char* code, const char* sha1);
// Coverage line and per-pc list on standard output; writes the proposal to
// proposal_path (null: none) when the log is not empty.
void self_heal_exit_report(const char* proposal_path);
// The coverage summary, one JSON object on one line.
std::string self_heal_coverage_json();
// Writes the summary and a newline to path; false on a null path or when the
// file cannot be opened.
bool self_heal_write_coverage(const char* path);

// Accessors.
bool self_heal_has_misses();
uint32_t self_heal_miss_count();
uint64_t self_heal_interpreted_insns();
// The part of self_heal_interpreted_insns run in the BIOS.
uint64_t self_heal_interpreted_bios_insns();

// The log flattened in ascending pc order (a copy).
std::vector<MissListEntry> miss_log_list();
// The reached targets in ascending pc order: (pc, thumb).
std::vector<std::pair<uint32_t, bool>> self_heal_reached_list();
// Splits the list into runs of same-mode entries at most max_gap bytes apart;
// runs of at least min_run entries are candidates.
std::vector<MissRun> miss_group_runs(const std::vector<MissListEntry>& list, uint32_t max_gap, uint64_t min_run);

// Read side of single entries (diagnostics, tests).
struct SelfHealMissInfo {
    bool found;
    bool thumb;
    uint64_t count;
    bool top_level_logged;
};
SelfHealMissInfo self_heal_miss_info(uint32_t pc);
uint64_t self_heal_distinct_misses();

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_MISS_LOG_H
